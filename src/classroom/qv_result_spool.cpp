#include "src/classroom/qv_result_spool.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <utility>

#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_md5_utils.h"
#include "common/foundation/zn_staged_file.h"
#include "common/foundation/zn_string_convert.h"

namespace ZnLib {

namespace {

constexpr wchar_t kExtension[] = L".result";
constexpr wchar_t kMarker[] = L".sent";
constexpr wchar_t kPartial[] = L".part";
constexpr wchar_t kEveryResult[] = L"every-result.mark";
constexpr size_t kSequenceDigits = 16;
// A marker names the machine by its address text.
constexpr size_t kMaxMachineBytes = 64;
// A kept result is a short form; a file far larger is none of ours.
constexpr LONGLONG kMaxFileBytes = 64LL * 1024 * 1024;

bool ReadWhole(const std::wstring& path, std::string* bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size = {};
  bool ok = GetFileSizeEx(file, &size) && size.QuadPart >= 0 && size.QuadPart <= kMaxFileBytes;
  if (ok) {
    bytes->resize(static_cast<size_t>(size.QuadPart));
    DWORD read = 0;
    ok = bytes->empty() ||
         (ReadFile(file, &(*bytes)[0], static_cast<DWORD>(bytes->size()), &read, nullptr) &&
          read == bytes->size());
  }
  CloseHandle(file);
  return ok;
}

bool EndsWith(const std::wstring& name, const std::wstring& tail) {
  return name.size() > tail.size() &&
         name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
}

bool IsHex(const std::wstring& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](wchar_t c) {
    return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
  });
}

// The sequence of a result file's name, 0 for an older version's name; false
// for a name that is neither.
bool SequenceOf(const std::wstring& name, uint64_t* sequence) {
  const std::wstring stem = name.substr(0, name.size() - (sizeof(kExtension) / sizeof(wchar_t) - 1));
  *sequence = 0;
  if (stem.size() == kSequenceDigits + 1 + 32 && stem[kSequenceDigits] == L'-') {
    const std::wstring digits = stem.substr(0, kSequenceDigits);
    if (!IsHex(digits)) return false;
    *sequence = wcstoull(digits.c_str(), nullptr, 16);
    return true;
  }
  return stem.size() == 32 && IsHex(stem);
}

// Every file name in `folder` (ending in a backslash).
std::vector<std::wstring> NamesIn(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(found.cFileName);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

}  // namespace

void QVResultSpool::SetFolder(const std::wstring& folder) {
  folder_ = folder;
  if (!folder_.empty() && folder_.back() != L'\\') folder_ += L'\\';
  next_ = 0;
}

std::wstring QVResultSpool::PathOf(uint64_t sequence, const std::wstring& text) const {
  const std::wstring digest = ZNMD5Utils::CalcuteMD5String(ZNStringConvert::ToUtf8(text));
  if (sequence == 0) return folder_ + digest + kExtension;
  wchar_t number[kSequenceDigits + 1] = {};
  swprintf(number, kSequenceDigits + 1, L"%016llx", static_cast<unsigned long long>(sequence));
  return folder_ + number + L"-" + digest + kExtension;
}

uint64_t QVResultSpool::NextSequenceLocked() {
  if (next_ != 0) return next_;
  uint64_t greatest = 0;
  for (const std::wstring& name : NamesIn(folder_)) {
    uint64_t sequence = 0;
    if (EndsWith(name, kExtension) && SequenceOf(name, &sequence)) {
      greatest = std::max(greatest, sequence);
    }
  }
  next_ = greatest + 1;
  return next_;
}

bool QVResultSpool::WriteThrough(const std::wstring& path, const std::string& bytes) {
  if (!ZNFilePathUtils::IsExists(folder_) && !ZNFilePathUtils::CreateDirectories(folder_)) {
    return false;
  }
  // One side name per file: a write of the same file under way elsewhere
  // fails this one, and a side file nobody holds is a leftover.
  ZNStagedFile partial(path, ZNStagedFile::Name::kShared, kPartial);
  return partial.OpenForWrites() && partial.Write(bytes.data(), bytes.size()) &&
         partial.Commit();
}

uint64_t QVResultSpool::Keep(const std::wstring& text) {
  if (folder_.empty()) return 0;
  const uint64_t sequence = NextSequenceLocked();
  if (!WriteThrough(PathOf(sequence, text), ZNStringConvert::ToUtf8(text))) return 0;
  next_ = sequence + 1;
  return sequence;
}

void QVResultSpool::Forget(uint64_t sequence, const std::wstring& text) {
  if (folder_.empty()) return;
  DeleteFileW(PathOf(sequence, text).c_str());
}

std::vector<QVResultSpool::Entry> QVResultSpool::ReadAll() {
  std::vector<Entry> entries;
  if (folder_.empty()) return entries;
  for (const std::wstring& name : NamesIn(folder_)) {
    if (EndsWith(name, kPartial)) {
      DeleteFileW((folder_ + name).c_str());
      continue;
    }
    uint64_t sequence = 0;
    if (!EndsWith(name, kExtension) || !SequenceOf(name, &sequence)) continue;
    std::string bytes;
    if (!ReadWhole(folder_ + name, &bytes)) continue;
    Entry entry;
    entry.sequence = sequence;
    entry.text = ZNStringConvert::FromUtf8(bytes);
    // Only a file that is what its name says is a kept result.
    if (PathOf(sequence, entry.text) == folder_ + name) entries.push_back(std::move(entry));
  }
  // Names sort as their sequences; files of an older version (0) by digest,
  // which is all they kept.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.sequence < b.sequence; });
  return entries;
}

std::wstring QVResultSpool::MarkerPath(const std::wstring& student, uint64_t number) const {
  if (number == 0) return folder_ + student + kMarker;
  wchar_t digits[kSequenceDigits + 1] = {};
  swprintf(digits, kSequenceDigits + 1, L"%016llx", static_cast<unsigned long long>(number));
  return folder_ + student + L"-" + digits + kMarker;
}

bool QVResultSpool::MarkForwarded(const Marker& marker) {
  if (folder_.empty() || !IsHex(marker.student) || !IsHex(marker.digest) || marker.number == 0 ||
      marker.machine.size() > kMaxMachineBytes ||
      marker.machine.find_first_of("\r\n") != std::string::npos) {
    return false;
  }
  std::string bytes = ZNStringConvert::ToUtf8(marker.digest);
  if (!marker.machine.empty()) bytes += "\n" + marker.machine;
  return WriteThrough(MarkerPath(marker.student, marker.number), bytes);
}

bool QVResultSpool::ReadMarker(const std::wstring& name, Marker* marker) {
  // "<student>.sent" of an older version, or "<student>-<number>.sent".
  const std::wstring stem = name.substr(0, name.size() - (sizeof(kMarker) / sizeof(wchar_t) - 1));
  const size_t dash = stem.find(L'-');
  marker->student = stem.substr(0, dash);
  marker->number = 0;
  if (!IsHex(marker->student)) return false;
  if (dash != std::wstring::npos) {
    const std::wstring digits = stem.substr(dash + 1);
    if (digits.size() != kSequenceDigits || !IsHex(digits)) return false;
    marker->number = wcstoull(digits.c_str(), nullptr, 16);
    if (marker->number == 0) return false;
  }
  std::string bytes;
  if (!ReadWhole(folder_ + name, &bytes) || bytes.size() > 64 + 1 + kMaxMachineBytes) {
    return false;
  }
  const size_t end = bytes.find('\n');
  marker->machine = end == std::string::npos ? std::string() : bytes.substr(end + 1);
  marker->digest = ZNStringConvert::FromUtf8(bytes.substr(0, end));
  return IsHex(marker->digest) && marker->digest.size() <= 64 &&
         marker->machine.find_first_of("\r\n") == std::string::npos;
}

std::vector<QVResultSpool::Marker> QVResultSpool::ReadForwarded() {
  std::vector<Marker> marks;
  if (folder_.empty()) return marks;
  // Older versions' markers (number 0) in the order they were written, then
  // the numbered ones by number.
  std::vector<std::pair<uint64_t, Marker>> found_marks;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder_ + L"*" + kMarker).c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !EndsWith(name, kMarker)) continue;
      Marker marker;
      if (!ReadMarker(name, &marker)) continue;
      const uint64_t written =
          (static_cast<uint64_t>(found.ftLastWriteTime.dwHighDateTime) << 32) |
          found.ftLastWriteTime.dwLowDateTime;
      found_marks.emplace_back(written, std::move(marker));
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  std::stable_sort(found_marks.begin(), found_marks.end(),
                   [](const std::pair<uint64_t, Marker>& a, const std::pair<uint64_t, Marker>& b) {
                     if (a.second.number != b.second.number) {
                       return a.second.number < b.second.number;
                     }
                     return a.first < b.first;
                   });
  for (auto& mark : found_marks) marks.push_back(std::move(mark.second));
  return marks;
}

void QVResultSpool::ForgetForwarded(const Marker& marker) {
  if (folder_.empty() || !IsHex(marker.student)) return;
  DeleteFileW(MarkerPath(marker.student, marker.number).c_str());
}

bool QVResultSpool::HoldsEveryWaitingResult() {
  return !folder_.empty() && ZNFilePathUtils::IsExistsFile(folder_ + kEveryResult);
}

bool QVResultSpool::MarkHoldsEveryWaitingResult() {
  return !folder_.empty() && WriteThrough(folder_ + kEveryResult, std::string("1"));
}

}  // namespace ZnLib
