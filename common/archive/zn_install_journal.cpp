#include "common/archive/zn_install_journal.h"

#include <atomic>
#include <cstring>
#include <stdexcept>

#include "common/foundation/zn_buffer.h"
#include "common/foundation/zn_file.h"
#include "common/foundation/zn_staged_file.h"

namespace ZnLib {

namespace {

// Version 2 names a copy before it is made ('K' once it is whole); a
// version 1 journal named each copy once it was made.
const unsigned char kHead[5] = {'Z', 'N', 'U', 'J', 2};

std::atomic<ZNInstallJournal::StepHook> g_stepHook(nullptr);

void PutNumber(std::vector<unsigned char>& out, unsigned value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

void PutUnits(std::vector<unsigned char>& out, const std::wstring& text) {
  for (wchar_t c : text) {
    out.push_back(static_cast<unsigned char>(c & 0xFF));
    out.push_back(static_cast<unsigned char>((c >> 8) & 0xFF));
  }
}

unsigned GetNumber(const unsigned char* data) {
  return static_cast<unsigned>(data[0]) | (static_cast<unsigned>(data[1]) << 8) |
         (static_cast<unsigned>(data[2]) << 16) | (static_cast<unsigned>(data[3]) << 24);
}

// Units of UTF-16LE; false for an odd byte count.
bool GetUnits(const unsigned char* data, size_t size, std::wstring& out) {
  if (size % 2 != 0) return false;
  out.assign(size / 2, L'\0');
  for (size_t i = 0; i < size / 2; ++i) out[i] = static_cast<wchar_t>(data[2 * i] | (data[2 * i + 1] << 8));
  return true;
}

void PutEntry(std::vector<unsigned char>& out, unsigned char tag, const std::vector<unsigned char>& payload) {
  out.push_back(tag);
  PutNumber(out, static_cast<unsigned>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
}

std::vector<unsigned char> CopyPayload(const std::wstring& path, const std::wstring& copy) {
  std::vector<unsigned char> payload;
  PutNumber(payload, static_cast<unsigned>(path.size()));
  PutUnits(payload, path);
  PutUnits(payload, copy);
  return payload;
}

std::vector<unsigned char> WholePayload(const std::wstring& path, const std::wstring& copy, unsigned long long size) {
  std::vector<unsigned char> payload = CopyPayload(path, copy);
  PutNumber(payload, static_cast<unsigned>(size & 0xFFFFFFFFu));
  PutNumber(payload, static_cast<unsigned>(size >> 32));
  return payload;
}

// The path and copy of a 'C' payload (and of a 'K' one without its size).
bool GetCopy(const unsigned char* payload, size_t length, std::wstring& path, std::wstring& copy) {
  if (length < 4) return false;
  const size_t units = GetNumber(payload);
  if (units > (length - 4) / 2) return false;
  return GetUnits(payload + 4, units * 2, path) && GetUnits(payload + 4 + units * 2, length - 4 - units * 2, copy);
}

std::vector<unsigned char> TextPayload(const std::wstring& text) {
  std::vector<unsigned char> payload;
  PutUnits(payload, text);
  return payload;
}

void PutText(std::vector<unsigned char>& out, const std::wstring& text) {
  PutNumber(out, static_cast<unsigned>(text.size()));
  PutUnits(out, text);
}

std::vector<unsigned char> IniPayload(const ZNInstallJournal::IniValue& value) {
  std::vector<unsigned char> payload;
  PutNumber(payload, (value.existed ? 1u : 0u) | (value.sectionExisted ? 2u : 0u) | (value.removed ? 4u : 0u));
  for (const std::wstring* text : {&value.file, &value.section, &value.key, &value.written, &value.old}) {
    PutText(payload, *text);
  }
  return payload;
}

bool ReadIniPayload(const unsigned char* data, size_t size, ZNInstallJournal::IniValue& value) {
  if (size < 4) return false;
  const unsigned flags = GetNumber(data);
  value.existed = (flags & 1u) != 0;
  value.sectionExisted = (flags & 2u) != 0;
  value.removed = (flags & 4u) != 0;
  size_t at = 4;
  for (std::wstring* text : {&value.file, &value.section, &value.key, &value.written, &value.old}) {
    if (size - at < 4) return false;
    const size_t units = GetNumber(data + at);
    at += 4;
    if (units > (size - at) / 2) return false;
    GetUnits(data + at, units * 2, *text);
    at += units * 2;
  }
  return at == size && !value.file.empty();
}

std::vector<unsigned char> PlacedPayload(const std::wstring& path, const ZNInstallJournal::Placed& placed) {
  std::vector<unsigned char> payload;
  PutNumber(payload, (placed.there ? 1u : 0u) | (placed.stale ? 2u : 0u));
  PutNumber(payload, placed.volume);
  PutNumber(payload, placed.indexHigh);
  PutNumber(payload, placed.indexLow);
  PutNumber(payload, static_cast<unsigned>(placed.created & 0xFFFFFFFFu));
  PutNumber(payload, static_cast<unsigned>(placed.created >> 32));
  PutNumber(payload, static_cast<unsigned>(placed.written & 0xFFFFFFFFu));
  PutNumber(payload, static_cast<unsigned>(placed.written >> 32));
  PutUnits(payload, path);
  return payload;
}

bool ReadPlacedPayload(const unsigned char* data, size_t size, std::wstring& path, ZNInstallJournal::Placed& placed) {
  if (size < 32) return false;
  placed.there = (GetNumber(data) & 1u) != 0;
  placed.stale = (GetNumber(data) & 2u) != 0;
  placed.volume = GetNumber(data + 4);
  placed.indexHigh = GetNumber(data + 8);
  placed.indexLow = GetNumber(data + 12);
  placed.created = GetNumber(data + 16) | (static_cast<unsigned long long>(GetNumber(data + 20)) << 32);
  placed.written = GetNumber(data + 24) | (static_cast<unsigned long long>(GetNumber(data + 28)) << 32);
  return GetUnits(data + 32, size - 32, path) && !path.empty();
}

}  // namespace

ZNInstallJournal::~ZNInstallJournal() { Close(); }

ZNInstallJournal::Placed ZNInstallJournal::PlacedAt(const std::wstring& path) {
  Placed placed;
  const HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return placed;
  BY_HANDLE_FILE_INFORMATION information = {};
  if (GetFileInformationByHandle(file, &information) &&
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    placed.there = true;
    placed.volume = information.dwVolumeSerialNumber;
    placed.indexHigh = information.nFileIndexHigh;
    placed.indexLow = information.nFileIndexLow;
    placed.created = (static_cast<unsigned long long>(information.ftCreationTime.dwHighDateTime) << 32) |
                     information.ftCreationTime.dwLowDateTime;
    placed.written = (static_cast<unsigned long long>(information.ftLastWriteTime.dwHighDateTime) << 32) |
                     information.ftLastWriteTime.dwLowDateTime;
  }
  CloseHandle(file);
  return placed;
}

void ZNInstallJournal::SetStepHookForTesting(StepHook hook) { g_stepHook = hook; }

bool ZNInstallJournal::Create(const std::wstring& path) {
  Close();
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  if (!WriteFile(file, kHead, sizeof(kHead), &written, nullptr) || written != sizeof(kHead) ||
      !FlushFileBuffers(file)) {
    CloseHandle(file);
    DeleteFileW(path.c_str());
    return false;
  }
  file_ = file;
  path_ = path;
  steps_ = 0;
  named_.clear();
  return true;
}

bool ZNInstallJournal::OpenToAppend(const std::wstring& path) {
  Close();
  const HANDLE file =
      CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  // Behind the last whole entry: one cut short at the end (an append that
  // was stopped) is dropped, or the next would be read as part of it.
  LARGE_INTEGER end = {};
  bool whole = false;
  Contents contents;
  bool exists = false;
  std::vector<unsigned char> bytes;
  if (Read(path, contents, exists) && ReadBytes(path, bytes)) {
    size_t at = sizeof(kHead);
    while (bytes.size() - at >= 5 && GetNumber(&bytes[at + 1]) <= bytes.size() - at - 5) {
      at += 5 + GetNumber(&bytes[at + 1]);
    }
    end.QuadPart = static_cast<LONGLONG>(at);
    whole = SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
  }
  if (!whole) {
    CloseHandle(file);
    return false;
  }
  file_ = file;
  path_ = path;
  steps_ = 0;
  named_.clear();
  return true;
}

void ZNInstallJournal::Close() {
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
}

bool ZNInstallJournal::Remove() {
  Close();
  if (path_.empty()) return true;
  const bool gone = DeleteFileW(path_.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND;
  if (gone) path_.clear();
  return gone;
}

void ZNInstallJournal::Append(unsigned char tag, const std::vector<unsigned char>& payload) {
  if (file_ == INVALID_HANDLE_VALUE) return;
  std::vector<unsigned char> bytes;
  PutEntry(bytes, tag, payload);
  Put(bytes);
}

void ZNInstallJournal::Put(const std::vector<unsigned char>& bytes) {
  DWORD written = 0;
  if (!WriteFile(file_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
      written != bytes.size() || !FlushFileBuffers(file_)) {
    throw std::runtime_error("the installation journal cannot be written");
  }
  const StepHook hook = g_stepHook.load();
  if (hook != nullptr) hook(++steps_);
}

void ZNInstallJournal::Made(const std::wstring& entry) {
  if (file_ == INVALID_HANDLE_VALUE || named_.count(entry) != 0) return;
  Append('E', TextPayload(entry));
  named_.insert(entry);
}

void ZNInstallJournal::Announce(const std::vector<std::wstring>& entries,
                                const std::vector<std::pair<std::wstring, std::wstring>>& taken) {
  if (file_ == INVALID_HANDLE_VALUE) return;
  std::vector<unsigned char> bytes;
  std::vector<std::wstring> fresh;
  for (const std::wstring& entry : entries) {
    if (named_.count(entry) != 0) continue;
    PutEntry(bytes, 'E', TextPayload(entry));
    fresh.push_back(entry);
  }
  for (const auto& copy : taken) {
    PutEntry(bytes, 'C', CopyPayload(copy.first, copy.second));
    PutEntry(bytes, 'K', WholePayload(copy.first, copy.second, kAnySize));
  }
  if (bytes.empty()) return;
  Put(bytes);
  named_.insert(fresh.begin(), fresh.end());
}

void ZNInstallJournal::Copied(const std::wstring& path, const std::wstring& copy) {
  Append('C', CopyPayload(path, copy));
}

void ZNInstallJournal::Taken(const std::wstring& path, const std::wstring& copy) {
  if (file_ == INVALID_HANDLE_VALUE) return;
  std::vector<unsigned char> bytes;
  PutEntry(bytes, 'C', CopyPayload(path, copy));
  PutEntry(bytes, 'K', WholePayload(path, copy, kAnySize));
  Put(bytes);
}

void ZNInstallJournal::CopyWhole(const std::wstring& path, const std::wstring& copy, unsigned long long size) {
  Append('K', WholePayload(path, copy, size));
}

void ZNInstallJournal::CopyFolder(const std::wstring& folder) { Append('F', TextPayload(folder)); }

void ZNInstallJournal::Registry(const ZNRegKey& inverse, DWORD view) {
  std::vector<unsigned char> payload;
  PutNumber(payload, view);
  const ZNBuffer<unsigned char> serial = inverse.Serial();
  payload.insert(payload.end(), serial.data(), serial.data() + serial.GetDataLength());
  Append('R', payload);
}

void ZNInstallJournal::IniWrite(const IniValue& value) { Append('I', IniPayload(value)); }

void ZNInstallJournal::Stale(const std::wstring& path) {
  Placed stale;
  stale.stale = true;
  Append('W', PlacedPayload(path, stale));
}

bool ZNInstallJournal::ReadBytes(const std::wstring& path, std::vector<unsigned char>& bytes) {
  ZNFile file;
  if (!file.Create(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL)) {
    return false;
  }
  unsigned long long size = 0;
  if (!file.GetSize(size) || size > kMaxSize || size < sizeof(kHead)) return false;
  bytes.assign(static_cast<size_t>(size), 0);
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD got = 0;
    if (!file.Read(bytes.data() + done, static_cast<DWORD>(bytes.size() - done), got) || got == 0) return false;
    done += got;
  }
  return true;
}

bool ZNInstallJournal::Read(const std::wstring& path, Contents& out, bool& exists) {
  out = Contents();
  exists = GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
  if (!exists) return false;
  std::vector<unsigned char> bytes;
  if (!ReadBytes(path, bytes)) return false;
  if (std::memcmp(bytes.data(), kHead, sizeof(kHead) - 1) != 0) return false;
  const unsigned char version = bytes[sizeof(kHead) - 1];
  if (version != 1 && version != kHead[sizeof(kHead) - 1]) return false;
  size_t at = sizeof(kHead);
  // An entry that runs past the end was being written when the run ended:
  // its change never began.
  while (bytes.size() - at >= 5) {
    const unsigned char tag = bytes[at];
    const size_t length = GetNumber(&bytes[at + 1]);
    if (length > bytes.size() - at - 5) break;
    const unsigned char* payload = bytes.data() + at + 5;
    at += 5 + length;
    std::wstring text;
    if (tag == 'E' || tag == 'F') {
      if (!GetUnits(payload, length, text)) return false;
      (tag == 'E' ? out.made : out.folders).push_back(text);
    } else if (tag == 'C') {
      std::wstring copy;
      if (!GetCopy(payload, length, text, copy)) return false;
      out.copies.emplace_back(text, copy);
      if (version == 1 && !copy.empty()) out.whole[{text, copy}] = kAnySize;
    } else if (tag == 'K') {
      std::wstring copy;
      if (length < 12 || !GetCopy(payload, length - 8, text, copy)) return false;
      const unsigned long long size =
          GetNumber(payload + length - 8) | (static_cast<unsigned long long>(GetNumber(payload + length - 4)) << 32);
      out.whole[{text, copy}] = size;
    } else if (tag == 'R') {
      if (length < 4) return false;
      ZNRegKey key;
      if (!key.Deserial(payload + 4, static_cast<unsigned>(length - 4))) return false;
      out.registry.emplace_back(key, GetNumber(payload));
    } else if (tag == 'I') {
      IniValue value;
      if (!ReadIniPayload(payload, length, value)) return false;
      out.ini.push_back(value);
    } else if (tag == 'W') {
      Placed placed;
      if (!ReadPlacedPayload(payload, length, text, placed)) return false;
      out.placed[text] = placed;
    } else {
      return false;
    }
  }
  return true;
}

bool ZNInstallJournal::Write(const std::wstring& path, const Contents& contents) {
  std::vector<unsigned char> bytes(kHead, kHead + sizeof(kHead));
  for (const std::wstring& folder : contents.folders) PutEntry(bytes, 'F', TextPayload(folder));
  for (const std::wstring& entry : contents.made) PutEntry(bytes, 'E', TextPayload(entry));
  for (const auto& copy : contents.copies) {
    PutEntry(bytes, 'C', CopyPayload(copy.first, copy.second));
    const auto whole = contents.whole.find(copy);
    if (whole != contents.whole.end()) PutEntry(bytes, 'K', WholePayload(copy.first, copy.second, whole->second));
  }
  for (const auto& key : contents.registry) {
    std::vector<unsigned char> payload;
    PutNumber(payload, key.second);
    const ZNBuffer<unsigned char> serial = key.first.Serial();
    payload.insert(payload.end(), serial.data(), serial.data() + serial.GetDataLength());
    PutEntry(bytes, 'R', payload);
  }
  for (const IniValue& value : contents.ini) PutEntry(bytes, 'I', IniPayload(value));
  for (const auto& placed : contents.placed) PutEntry(bytes, 'W', PlacedPayload(placed.first, placed.second));
  ZNStagedFile staged(path, ZNStagedFile::Name::kOwn, L".new");
  return staged.OpenForWrites() && staged.Write(bytes.data(), bytes.size()) && staged.Commit(true);
}

}  // namespace ZnLib
