#include "common/archive/zn_install_ini.h"

#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/foundation/zn_file_path_utils.h"

namespace ZnLib {

namespace {

// A default no ini holds: the profile functions tell a missing key only by
// giving back the default.
const wchar_t kAbsent[] = L"\x01zn-absent\x02";
constexpr DWORD kMaxUnits = 1u << 20;
std::atomic<long> g_headerWriteLimit(-1);

// Writes `bytes` at the end of `file`, or leaves the file as it was: a
// write that fails part way is cut back to where the file ended.
bool AppendWhole(HANDLE file, LARGE_INTEGER end, const std::string& bytes) {
  LARGE_INTEGER at = {};
  if (!SetFilePointerEx(file, end, &at, FILE_BEGIN)) return false;
  const long limit = g_headerWriteLimit.load();
  const DWORD wanted = static_cast<DWORD>(bytes.size());
  const DWORD allowed = limit >= 0 && static_cast<unsigned long>(limit) < wanted ? static_cast<DWORD>(limit) : wanted;
  DWORD written = 0;
  const bool whole = WriteFile(file, bytes.data(), allowed, &written, nullptr) != FALSE && written == wanted;
  if (whole) return true;
  if (SetFilePointerEx(file, end, &at, FILE_BEGIN)) SetEndOfFile(file);
  return false;
}

// "[section]" on a line of its own at the end of `file`, in the file's own
// encoding (as the profile functions read it: UTF-16 or UTF-8 by its mark,
// the system's code page without one). The profile functions write no
// header alone, and a key written to make one and removed again would stay
// in the user's file if its removal failed. False leaves the file as it
// was.
bool AppendSectionHeader(const std::wstring& path, const std::wstring& section) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size = {};
  bool done = false;
  if (GetFileSizeEx(file, &size) && size.QuadPart < (1ll << 30)) {
    unsigned char head[3] = {0};
    DWORD got = 0;
    ReadFile(file, head, sizeof(head), &got, nullptr);
    const bool utf16 = got >= 2 && head[0] == 0xFF && head[1] == 0xFE;
    const bool utf16Big = got >= 2 && head[0] == 0xFE && head[1] == 0xFF;
    const bool utf8 = got >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF;
    // Whether the last line is ended already.
    bool ended = size.QuadPart == 0 || (utf16 || utf16Big ? size.QuadPart == 2 : utf8 && size.QuadPart == 3);
    if (!ended) {
      const int unit = utf16 || utf16Big ? 2 : 1;
      LARGE_INTEGER last = {};
      last.QuadPart = size.QuadPart - unit;
      unsigned char tail[2] = {0};
      got = 0;
      if (SetFilePointerEx(file, last, nullptr, FILE_BEGIN) && ReadFile(file, tail, unit, &got, nullptr) &&
          static_cast<int>(got) == unit) {
        ended = utf16 ? tail[0] == '\n' && tail[1] == 0 : utf16Big ? tail[1] == '\n' && tail[0] == 0 : tail[0] == '\n';
      }
    }
    const std::wstring line = (ended ? L"" : L"\r\n") + (L"[" + section + L"]\r\n");
    std::string bytes;
    if (utf16 || utf16Big) {
      for (wchar_t c : line) {
        const char low = static_cast<char>(c & 0xFF), high = static_cast<char>((c >> 8) & 0xFF);
        bytes.push_back(utf16 ? low : high);
        bytes.push_back(utf16 ? high : low);
      }
    } else {
      const UINT page = utf8 ? CP_UTF8 : CP_ACP;
      const int length =
          WideCharToMultiByte(page, 0, line.c_str(), static_cast<int>(line.size()), nullptr, 0, nullptr, nullptr);
      if (length > 0) {
        bytes.resize(static_cast<size_t>(length));
        WideCharToMultiByte(page, 0, line.c_str(), static_cast<int>(line.size()), &bytes[0], length, nullptr,
                            nullptr);
      }
    }
    done = !bytes.empty() && AppendWhole(file, size, bytes);
  }
  CloseHandle(file);
  return done;
}

}  // namespace

void ZNInstallIni::SetHeaderWriteLimitForTesting(long bytes) { g_headerWriteLimit = bytes; }

bool ZNInstallIni::Read(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                        std::wstring& value) {
  for (DWORD units = 256; units <= kMaxUnits; units *= 4) {
    std::vector<wchar_t> buffer(units, L'\0');
    const DWORD got = GetPrivateProfileStringW(section.c_str(), key.c_str(), kAbsent, buffer.data(), units,
                                               file.c_str());
    // A value that fills the buffer may have been cut.
    if (got + 1 >= units) continue;
    value.assign(buffer.data(), got);
    return value != kAbsent;
  }
  return false;
}

bool ZNInstallIni::HasSection(const std::wstring& file, const std::wstring& section) {
  for (DWORD units = 1024; units <= kMaxUnits; units *= 4) {
    std::vector<wchar_t> buffer(units, L'\0');
    const DWORD got = GetPrivateProfileSectionNamesW(buffer.data(), units, file.c_str());
    if (got + 2 >= units) continue;
    for (const wchar_t* name = buffer.data(); *name != L'\0'; name += wcslen(name) + 1) {
      if (_wcsicmp(name, section.c_str()) == 0) return true;
    }
    return false;
  }
  return false;
}

ZNInstallJournal::IniValue ZNInstallIni::Before(const std::wstring& file, const std::wstring& section,
                                                const std::wstring& key, const std::wstring& value) {
  ZNInstallJournal::IniValue out;
  out.file = file;
  out.section = section;
  out.key = key;
  out.written = value;
  out.sectionExisted = HasSection(file, section);
  out.existed = out.sectionExisted && Read(file, section, key, out.old);
  if (!out.existed) out.old.clear();
  return out;
}

std::vector<ZNInstallJournal::IniValue> ZNInstallIni::BeforeRemoval(const std::wstring& file,
                                                                   const std::wstring& section,
                                                                   const wchar_t* key) {
  std::vector<std::wstring> keys;
  if (key != nullptr) {
    keys.push_back(key);
  } else {
    // No key name asks for the names of all the section's keys.
    for (DWORD units = 1024; units <= kMaxUnits; units *= 4) {
      std::vector<wchar_t> buffer(units, L'\0');
      const DWORD got =
          GetPrivateProfileStringW(section.c_str(), nullptr, L"", buffer.data(), units, file.c_str());
      if (got + 2 >= units) continue;
      for (const wchar_t* name = buffer.data(); *name != L'\0'; name += wcslen(name) + 1) keys.push_back(name);
      break;
    }
  }
  std::vector<ZNInstallJournal::IniValue> out;
  // A section that holds no key is there all the same (a header the user or
  // another program relies on): kept as a removal of no key whose section
  // existed. An older uninstaller takes such an entry for a key that was
  // absent, and leaves it.
  if (key == nullptr && keys.empty() && HasSection(file, section)) {
    ZNInstallJournal::IniValue bare;
    bare.file = file;
    bare.section = section;
    bare.removed = true;
    bare.sectionExisted = true;
    out.push_back(bare);
  }
  for (size_t i = keys.size(); i-- > 0;) {
    ZNInstallJournal::IniValue value;
    value.file = file;
    value.section = section;
    value.key = keys[i];
    value.removed = true;
    value.existed = Read(file, section, keys[i], value.old);
    value.sectionExisted = value.existed;
    if (value.existed) out.push_back(value);
  }
  return out;
}

bool ZNInstallIni::DropSectionIfEmpty(const std::wstring& file, const std::wstring& section) {
  wchar_t probe[4] = {0};
  if (GetPrivateProfileSectionW(section.c_str(), probe, 4, file.c_str()) != 0) return true;
  return WritePrivateProfileStringW(section.c_str(), nullptr, nullptr, file.c_str()) != FALSE;
}

bool ZNInstallIni::UndoBareSection(const ZNInstallJournal::IniValue& value) {
  // Where it is there again (a key written into it since), it is as whoever
  // wrote it left it.
  if (!value.sectionExisted || HasSection(value.file, value.section)) return true;
  const wchar_t* file = value.file.c_str();
  // What the system holds of the file is written first, and read again
  // after: the header is written past the profile functions.
  WritePrivateProfileStringW(nullptr, nullptr, nullptr, file);
  const bool written = AppendSectionHeader(value.file, value.section);
  WritePrivateProfileStringW(nullptr, nullptr, nullptr, file);
  return written && HasSection(value.file, value.section);
}

bool ZNInstallIni::Undo(const ZNInstallJournal::IniValue& value) {
  // A file removed since is given back by no one.
  if (!ZNFilePathUtils::IsExistsFile(value.file)) return true;
  if (value.removed && value.key.empty()) return UndoBareSection(value);
  std::wstring now;
  const bool there = Read(value.file, value.section, value.key, now);
  // A key removed is left as it was left, absent; one written by anyone
  // since is theirs. A key written is ours while it holds what was written.
  if (value.removed ? there || !value.existed : !there || now != value.written) return true;
  const wchar_t* file = value.file.c_str();
  bool written = WritePrivateProfileStringW(value.section.c_str(), value.key.c_str(),
                                            value.existed ? value.old.c_str() : nullptr, file) != FALSE;
  if (written && !value.sectionExisted) written = DropSectionIfEmpty(value.file, value.section);
  WritePrivateProfileStringW(nullptr, nullptr, nullptr, file);
  if (!written) return false;
  // Read again: the system caches a profile, and may say it wrote one it
  // could not.
  std::wstring after;
  const bool back = Read(value.file, value.section, value.key, after);
  return value.existed ? back && after == value.old : !back;
}

}  // namespace ZnLib
