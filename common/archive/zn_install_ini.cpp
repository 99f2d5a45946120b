#include "common/archive/zn_install_ini.h"

#include <windows.h>

#include <vector>

#include "common/foundation/zn_file_path_utils.h"

namespace ZnLib {

namespace {

// A default no ini holds: the profile functions tell a missing key only by
// giving back the default.
const wchar_t kAbsent[] = L"\x01zn-absent\x02";
constexpr DWORD kMaxUnits = 1u << 20;
// The key that makes a section's header again, removed at once.
const wchar_t kBareSectionKey[] = L"zn-section";

}  // namespace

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
  // The profile functions write no header alone: a key makes it, and the
  // header stays when the key goes. No key is in a section that is absent.
  const wchar_t* file = value.file.c_str();
  const bool written =
      WritePrivateProfileStringW(value.section.c_str(), kBareSectionKey, L"", file) != FALSE &&
      WritePrivateProfileStringW(value.section.c_str(), kBareSectionKey, nullptr, file) != FALSE;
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
