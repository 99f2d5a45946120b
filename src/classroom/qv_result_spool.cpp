#include "src/classroom/qv_result_spool.h"

#include <windows.h>

#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_md5_utils.h"
#include "common/foundation/zn_staged_file.h"
#include "common/foundation/zn_string_convert.h"

namespace ZnLib {

namespace {

constexpr wchar_t kExtension[] = L".result";
constexpr wchar_t kPartial[] = L".part";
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

}  // namespace

void QVResultSpool::SetFolder(const std::wstring& folder) {
  folder_ = folder;
  if (!folder_.empty() && folder_.back() != L'\\') folder_ += L'\\';
}

std::wstring QVResultSpool::PathOf(const std::wstring& text) const {
  return folder_ + ZNMD5Utils::CalcuteMD5String(ZNStringConvert::ToUtf8(text)) + kExtension;
}

bool QVResultSpool::Keep(const std::wstring& text) {
  if (folder_.empty()) return false;
  if (!ZNFilePathUtils::IsExists(folder_) && !ZNFilePathUtils::CreateDirectories(folder_)) {
    return false;
  }
  const std::wstring path = PathOf(text);
  const std::string bytes = ZNStringConvert::ToUtf8(text);
  // One side name per result: a keep of the same text under way elsewhere
  // fails this one, and a side file nobody holds is a leftover.
  ZNStagedFile partial(path, ZNStagedFile::Name::kShared, kPartial);
  return partial.OpenForWrites() && partial.Write(bytes.data(), bytes.size()) &&
         partial.Commit();
}

void QVResultSpool::Forget(const std::wstring& text) {
  if (folder_.empty()) return;
  DeleteFileW(PathOf(text).c_str());
}

std::vector<std::wstring> QVResultSpool::ReadAll() {
  std::vector<std::wstring> texts;
  if (folder_.empty()) return texts;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder_ + L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return texts;
  const std::wstring extension = kExtension;
  const std::wstring partial = kPartial;
  std::vector<std::wstring> leftovers;
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    const std::wstring name = found.cFileName;
    auto ends_with = [&name](const std::wstring& tail) {
      return name.size() > tail.size() &&
             name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (ends_with(partial)) {
      leftovers.push_back(folder_ + name);
      continue;
    }
    if (!ends_with(extension)) continue;
    std::string bytes;
    if (!ReadWhole(folder_ + name, &bytes)) continue;
    const std::wstring text = ZNStringConvert::FromUtf8(bytes);
    // Only a file that is what its name says is a kept result.
    if (PathOf(text) == folder_ + name) texts.push_back(text);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  for (const std::wstring& leftover : leftovers) DeleteFileW(leftover.c_str());
  return texts;
}

}  // namespace ZnLib
