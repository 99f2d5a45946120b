#include "src/classroom/qv_result_spool.h"

#include <windows.h>

#include <algorithm>
#include <set>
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
constexpr wchar_t kRefused[] = L".refused";
constexpr wchar_t kGone[] = L".gone";
constexpr wchar_t kPartial[] = L".part";
constexpr wchar_t kEveryResult[] = L"every-result.mark";
constexpr size_t kSequenceDigits = 16;
// The longest hexadecimal part of a marker's name (a digest's 32 digits).
constexpr size_t kMaxKeyDigits = 32;
// An older version's markers read at a start, the newest.
constexpr size_t kOlderMarkersRead = 256;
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

std::wstring QVResultSpool::RefusedPathOf(uint64_t sequence, const std::wstring& text) const {
  const std::wstring path = PathOf(sequence, text);
  return path.substr(0, path.size() - (sizeof(kExtension) / sizeof(wchar_t) - 1)) + kRefused;
}

void QVResultSpool::Forget(uint64_t sequence, const std::wstring& text) {
  if (folder_.empty()) return;
  const std::wstring path = PathOf(sequence, text);
  if (!DeleteFileW(path.c_str())) {
    const DWORD error = GetLastError();
    // Another program holds it open (a virus scanner reading it): a mark
    // beside it, a file of its own, says it went, or the next start would
    // take it for a result still waiting and send it again after newer ones.
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
      const std::wstring stem =
          path.substr(0, path.size() - (sizeof(kExtension) / sizeof(wchar_t) - 1));
      if (!WriteThrough(stem + kGone, std::string())) return;
    }
  }
  DeleteFileW(RefusedPathOf(sequence, text).c_str());
}

bool QVResultSpool::MarkRefused(uint64_t sequence, const std::wstring& text) {
  if (folder_.empty() || sequence == 0) return false;
  return WriteThrough(RefusedPathOf(sequence, text), std::string());
}

std::vector<QVResultSpool::Entry> QVResultSpool::ReadAll() {
  std::vector<Entry> entries;
  Read(&entries, nullptr);
  return entries;
}

std::vector<QVResultSpool::Marker> QVResultSpool::ReadForwarded() {
  std::vector<Marker> markers;
  Read(nullptr, &markers);
  return markers;
}

void QVResultSpool::Read(std::vector<Entry>* entries, std::vector<Marker>* markers) {
  if (folder_.empty()) return;
  // One listing for both: after a run of thousands of forwardings the
  // folder may hold as many markers.
  std::vector<std::pair<uint64_t, Marker>> older;  // an older version's, by when written
  // The stems (names without their ending) of the results' files, their
  // refused marks and their gone marks.
  std::vector<std::pair<std::wstring, uint64_t>> results;  // with their sequences
  std::set<std::wstring> refused;
  std::set<std::wstring> gone;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder_ + L"*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      const std::wstring name = found.cFileName;
      if (EndsWith(name, kPartial)) {
        if (entries != nullptr) DeleteFileW((folder_ + name).c_str());
        continue;
      }
      if (EndsWith(name, kRefused)) {
        refused.insert(name.substr(0, name.size() - (sizeof(kRefused) / sizeof(wchar_t) - 1)));
        continue;
      }
      if (EndsWith(name, kGone)) {
        gone.insert(name.substr(0, name.size() - (sizeof(kGone) / sizeof(wchar_t) - 1)));
        continue;
      }
      if (EndsWith(name, kMarker)) {
        Marker marker;
        if (markers == nullptr || !ParseMarkerName(name, &marker)) continue;
        if (marker.number != 0) {
          markers->push_back(std::move(marker));
        } else {
          older.emplace_back((static_cast<uint64_t>(found.ftLastWriteTime.dwHighDateTime) << 32) |
                                 found.ftLastWriteTime.dwLowDateTime,
                             std::move(marker));
        }
        continue;
      }
      uint64_t sequence = 0;
      if (entries == nullptr || !EndsWith(name, kExtension) || !SequenceOf(name, &sequence)) {
        continue;
      }
      results.emplace_back(name.substr(0, name.size() - (sizeof(kExtension) / sizeof(wchar_t) - 1)),
                           sequence);
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  if (entries != nullptr) {
    for (const auto& result : results) {
      const std::wstring& stem = result.first;
      if (gone.count(stem) != 0) {
        // It went, and another program held its file: it goes now, and its
        // marks once it has.
        if (DeleteFileW((folder_ + stem + kExtension).c_str()) ||
            GetLastError() == ERROR_FILE_NOT_FOUND) {
          DeleteFileW((folder_ + stem + kRefused).c_str());
          DeleteFileW((folder_ + stem + kGone).c_str());
        }
        refused.erase(stem);
        gone.erase(stem);
        continue;
      }
      std::string bytes;
      if (!ReadWhole(folder_ + stem + kExtension, &bytes)) continue;
      Entry entry;
      entry.sequence = result.second;
      entry.text = ZNStringConvert::FromUtf8(bytes);
      // Only a file that is what its name says is a kept result.
      if (PathOf(entry.sequence, entry.text) != folder_ + stem + kExtension) continue;
      entry.refused = refused.erase(stem) != 0;
      entries->push_back(std::move(entry));
    }
    // Marks whose result's file is gone are spent.
    for (const std::wstring& stem : refused) DeleteFileW((folder_ + stem + kRefused).c_str());
    for (const std::wstring& stem : gone) DeleteFileW((folder_ + stem + kGone).c_str());
    // Names sort as their sequences; files of an older version (0) by
    // digest, which is all they kept.
    std::stable_sort(entries->begin(), entries->end(),
                     [](const Entry& a, const Entry& b) { return a.sequence < b.sequence; });
  }
  if (markers == nullptr) return;
  std::sort(markers->begin(), markers->end(),
            [](const Marker& a, const Marker& b) { return a.number < b.number; });
  // An older version kept one marker per student and left every one of a
  // run behind: only the newest few can tell of a forwarding its window did
  // not record (the program ended first); those are read, the rest are
  // given without a digest, spent.
  std::stable_sort(older.begin(), older.end(),
                   [](const std::pair<uint64_t, Marker>& a, const std::pair<uint64_t, Marker>& b) {
                     return a.first < b.first;
                   });
  const size_t read_from = older.size() > kOlderMarkersRead ? older.size() - kOlderMarkersRead : 0;
  for (size_t i = read_from; i < older.size(); ++i) {
    std::string bytes;
    Marker& marker = older[i].second;
    if (ReadWhole(folder_ + marker.student + kMarker, &bytes) && bytes.size() <= kMaxKeyDigits) {
      const std::wstring digest = ZNStringConvert::FromUtf8(bytes);
      if (IsHex(digest)) marker.digest = digest;
    }
  }
  std::vector<Marker> numbered;
  numbered.swap(*markers);
  markers->reserve(older.size() + numbered.size());
  for (auto& marker : older) markers->push_back(std::move(marker.second));
  for (auto& marker : numbered) markers->push_back(std::move(marker));
}

std::wstring QVResultSpool::MarkerName(const Marker& marker) {
  wchar_t digits[kSequenceDigits + 1] = {};
  swprintf(digits, kSequenceDigits + 1, L"%016llx", static_cast<unsigned long long>(marker.number));
  std::wstring name = marker.student + L"-" + digits + L"-" + marker.digest;
  if (!marker.machine.empty()) name += L"-" + marker.machine;
  return name + kMarker;
}

bool QVResultSpool::MarkForwarded(const Marker& marker) {
  if (folder_.empty() || !IsHex(marker.student) || marker.student.size() > kMaxKeyDigits ||
      !IsHex(marker.digest) || marker.digest.size() > kMaxKeyDigits || marker.number == 0 ||
      (!marker.machine.empty() &&
       (!IsHex(marker.machine) || marker.machine.size() > kMaxKeyDigits))) {
    return false;
  }
  // Everything is in the name: a start takes markers up from the folder's
  // listing alone, without opening thousands of files.
  return WriteThrough(folder_ + MarkerName(marker), std::string());
}

bool QVResultSpool::ParseMarkerName(const std::wstring& name, Marker* marker) {
  // "<student>-<number>-<digest>[-<machine>].sent", or an older version's
  // "<student>.sent" (number 0, its digest inside).
  const std::wstring stem = name.substr(0, name.size() - (sizeof(kMarker) / sizeof(wchar_t) - 1));
  std::vector<std::wstring> parts;
  for (size_t at = 0;;) {
    const size_t dash = stem.find(L'-', at);
    parts.push_back(stem.substr(at, dash == std::wstring::npos ? std::wstring::npos : dash - at));
    if (dash == std::wstring::npos) break;
    at = dash + 1;
  }
  for (const std::wstring& part : parts) {
    if (!IsHex(part) || part.size() > kMaxKeyDigits) return false;
  }
  *marker = Marker();
  marker->student = parts[0];
  if (parts.size() == 1) return true;
  if (parts.size() < 3 || parts.size() > 4 || parts[1].size() != kSequenceDigits) return false;
  marker->number = wcstoull(parts[1].c_str(), nullptr, 16);
  marker->digest = parts[2];
  if (parts.size() == 4) marker->machine = parts[3];
  return marker->number != 0;
}

void QVResultSpool::ForgetForwarded(const Marker& marker) {
  if (folder_.empty() || !IsHex(marker.student)) return;
  DeleteFileW((folder_ + (marker.number == 0 ? marker.student + kMarker : MarkerName(marker)))
                  .c_str());
}

bool QVResultSpool::HoldsEveryWaitingResult() {
  return !folder_.empty() && ZNFilePathUtils::IsExistsFile(folder_ + kEveryResult);
}

bool QVResultSpool::MarkHoldsEveryWaitingResult() {
  return !folder_.empty() && WriteThrough(folder_ + kEveryResult, std::string("1"));
}

}  // namespace ZnLib
