/*
 * Turns Win32 file-system calls into bool results, with paths handed back through string
 * references. The one shared state is the temporary-folder override: MySetTempPath tries a folder
 * by creating a probe file in it, and MyGetTempPath then prefers it to the system's answer.
 * MyMoveFileEx starts with a replacing move and falls back on renaming the target aside, taking a
 * free name from AutoRenamePath if the caller gave none. The sparse functions work on a handle the
 * caller opened and still owns.
 */
#include "common/foundation/zn_file_system_utils.h"

#include <winioctl.h>

#include <cwchar>

#include "common/foundation/zn_file.h"
#include "common/foundation/zn_file_name.h"
#include "common/foundation/zn_file_path_utils.h"

namespace ZnLib {

// Other parts of the library may ask for the temporary folder while their own
// statics are being set up, so the override must exist before any of them.
std::wstring ZNFileSystemUtils::s_tempFolder __attribute__((init_priority(101)));

namespace {

const DWORD kLongPathChars = 520;
const DWORD kFolderChars = 261;  // MAX_PATH and its NUL
const int kMaxAutoNumber = 0x100000;

// The folder getters share one rule: 0 or more than 260 characters is a
// failure.
template <typename Getter>
bool GetFolder(Getter getter, std::wstring& path) {
  wchar_t buffer[kFolderChars];
  const DWORD length = getter(buffer, kFolderChars);
  // On success the getters return the length without the NUL; when the buffer is too small they
  // return the size needed, NUL included. So 260 is accepted, and 261 or more means no usable path
  // was written.
  if (length == 0 || length >= kFolderChars) return false;
  path.assign(buffer, length);
  return true;
}

}  // namespace

bool ZNFileSystemUtils::MyGetTempPath(std::wstring& path) {
  if (!s_tempFolder.empty()) {
    path = s_tempFolder;
    return true;
  }
  std::wstring shortPath;
  // GetTempPathW takes the size before the buffer, so the lambda swaps the two to fit GetFolder.
  if (!GetFolder([](wchar_t* b, DWORD n) { return GetTempPathW(n, b); }, shortPath)) {
    return false;
  }
  wchar_t buffer[kLongPathChars];
  const DWORD length = GetLongPathNameW(shortPath.c_str(), buffer, kLongPathChars);
  // A failed or oversized long form is not an error: the path as the system gave it is returned
  // instead.
  path = (length == 0 || length >= kLongPathChars) ? shortPath : std::wstring(buffer, length);
  return true;
}

bool ZNFileSystemUtils::MySetTempPath(const std::wstring& folder) {
  if (folder.empty()) {
    s_tempFolder.clear();
    return true;
  }
  std::wstring probe;
  // Creating a real file shows that the folder exists and that this process can write there;
  // s_tempFolder is not touched until that has worked.
  if (!MyGetTempFileName(folder, L"~UI", probe)) return false;
  DeleteFileAlways(probe);
  std::wstring stored = folder;
  if (stored.back() != L'\\') stored += L'\\';
  s_tempFolder = stored;
  return true;
}

bool ZNFileSystemUtils::MyGetTempFileName(const std::wstring& folder, const std::wstring& prefix,
                                          std::wstring& path) {
  // GetTempFileNameW is given no buffer size and expects room for MAX_PATH characters, so this
  // array must not shrink.
  wchar_t buffer[MAX_PATH];
  if (!GetTempFileNameW(folder.c_str(), prefix.c_str(), 0, buffer)) return false;
  path = buffer;
  return true;
}

bool ZNFileSystemUtils::MyGetCurrentDirectory(std::wstring& path) {
  path.clear();
  wchar_t buffer[kLongPathChars];
  const DWORD length = GetCurrentDirectoryW(kLongPathChars, buffer);
  if (length == 0 || length >= kLongPathChars) return false;
  path.assign(buffer, length);
  return true;
}

bool ZNFileSystemUtils::MySetCurrentDirectory(const std::wstring& folder) {
  return SetCurrentDirectoryW(folder.c_str()) != FALSE;
}

bool ZNFileSystemUtils::MyGetSystemDirectory(std::wstring& path) {
  return GetFolder([](wchar_t* b, DWORD n) { return GetSystemDirectoryW(b, n); }, path);
}

bool ZNFileSystemUtils::MyGetWindowsDirectory(std::wstring& path) {
  return GetFolder([](wchar_t* b, DWORD n) { return GetWindowsDirectoryW(b, n); }, path);
}

bool ZNFileSystemUtils::MyGetFullPathName(const std::wstring& path, std::wstring& fullPath,
                                          int& filePart) {
  fullPath.clear();
  wchar_t buffer[kLongPathChars];
  wchar_t* name = nullptr;
  const DWORD length = GetFullPathNameW(path.c_str(), kLongPathChars, buffer, &name);
  if (length == 0 || length >= kLongPathChars) return false;
  fullPath.assign(buffer, length);
  filePart = name ? static_cast<int>(name - buffer) : static_cast<int>(length);
  return true;
}

bool ZNFileSystemUtils::GetOnlyDirPrefix(const std::wstring& path, std::wstring& folder) {
  std::wstring fullPath;
  int filePart = 0;
  if (!MyGetFullPathName(path, fullPath, filePart)) return false;
  folder = fullPath.substr(0, filePart);
  return true;
}

bool ZNFileSystemUtils::GetOnlyName(const std::wstring& path, std::wstring& name) {
  std::wstring fullPath;
  int filePart = 0;
  if (!MyGetFullPathName(path, fullPath, filePart)) return false;
  // An index equal to the length is valid for substr, so a path ending with a delimiter gives an
  // empty name.
  name = fullPath.substr(filePart);
  return true;
}

bool ZNFileSystemUtils::MySearchPath(const std::wstring& searchPath, const std::wstring& fileName,
                                     const std::wstring& extension, std::wstring& found,
                                     int& filePart) {
  found.clear();
  filePart = 0;
  wchar_t buffer[kFolderChars];
  wchar_t* name = nullptr;
  const DWORD length =
      SearchPathW(searchPath.empty() ? nullptr : searchPath.c_str(), fileName.c_str(),
                  extension.empty() ? nullptr : extension.c_str(), kFolderChars, buffer, &name);
  if (length == 0 || length >= kFolderChars) return false;
  found.assign(buffer, length);
  filePart = name ? static_cast<int>(name - buffer) : static_cast<int>(length);
  return true;
}

bool ZNFileSystemUtils::MyCreateDirectory(const std::wstring& folder) {
  return CreateDirectoryW(folder.c_str(), nullptr) != FALSE;
}

bool ZNFileSystemUtils::MyRemoveDirectory(const std::wstring& folder) {
  return RemoveDirectoryW(folder.c_str()) != FALSE;
}

bool ZNFileSystemUtils::CreateComplexDirectory(const std::wstring& folder) {
  return ZNFilePathUtils::CreateDirectories(folder);
}

bool ZNFileSystemUtils::RemoveDirectoryWithSubItems(const std::wstring& folder) {
  ZNFilePathUtils::RemoveAll(folder);
  // The count from RemoveAll can't tell a full removal from a partial one, so the folder is looked
  // for afterwards. One that was absent from the start counts as success.
  return !ZNFilePathUtils::IsExists(folder);
}

bool ZNFileSystemUtils::DoesFileExist(const std::wstring& path) {
  // Folders have attributes too, so a name taken by a folder also counts as taken in MakeAutoName.
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool ZNFileSystemUtils::MySetFileAttributes(const std::wstring& path, DWORD attributes) {
  return SetFileAttributesW(path.c_str(), attributes) != FALSE;
}

bool ZNFileSystemUtils::DeleteFileAlways(const std::wstring& path) {
  // DeleteFileW refuses a read-only file, so the attributes are reset first. A missing file
  // already fails here.
  if (!SetFileAttributesW(path.c_str(), 0)) return false;
  return DeleteFileW(path.c_str()) != FALSE;
}

bool ZNFileSystemUtils::MyMoveFile(const std::wstring& source, const std::wstring& target) {
  return MoveFileW(source.c_str(), target.c_str()) != FALSE;
}

bool ZNFileSystemUtils::MyMoveFileEx(const std::wstring& source, const std::wstring& target,
                                     const std::wstring& backup) {
  // A read-only target is not replaced by this call even with MOVEFILE_REPLACE_EXISTING; the steps
  // below handle that case.
  if (MoveFileExW(source.c_str(), target.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  if (!DoesFileExist(target)) return false;

  std::wstring aside = backup;
  if (aside.empty()) {
    aside = target;
    if (!AutoRenamePath(aside)) return false;
  }
  // Renaming a read-only file is allowed where replacing it is not. MoveFileW also fails when the
  // new name exists, so an older backup is not overwritten.
  if (!MoveFileW(target.c_str(), aside.c_str())) return false;
  if (MoveFileW(source.c_str(), target.c_str())) {
    // The read-only mark travels with the renamed file, so a plain DeleteFileW would not do.
    DeleteFileAlways(aside);
    return true;
  }
  MoveFileW(aside.c_str(), target.c_str());
  return false;
}

bool ZNFileSystemUtils::MakeAutoName(const std::wstring& stem, const std::wstring& extension,
                                     int number, std::wstring& path) {
  path = stem + L"(" + std::to_wstring(number) + L")" + extension;
  return DoesFileExist(path);
}

bool ZNFileSystemUtils::AutoRenamePath(std::wstring& path) {
  const std::wstring extension = ZNFilePathUtils::Extension(path);
  // The folder stays in the stem: C:\a\x.txt splits into C:\a\x and .txt. Without an extension the
  // stem is the whole path.
  const std::wstring stem = path.substr(0, path.size() - extension.size());
  std::wstring candidate;
  for (int number = 1; number <= kMaxAutoNumber; ++number) {
    if (!MakeAutoName(stem, extension, number, candidate)) {
      path = candidate;
      return true;
    }
  }
  return false;
}

bool ZNFileSystemUtils::CreateEmptyFile(const std::wstring& path, unsigned long long size) {
  ZNFile file;
  if (!file.Create(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_ALWAYS,
                   FILE_ATTRIBUTE_NORMAL)) {
    return false;
  }
  unsigned long long position = 0;
  if (file.Seek(static_cast<long long>(size), FILE_BEGIN, position) && file.SetEndOfFile()) {
    return true;
  }
  // The file was opened without FILE_SHARE_DELETE, so it can't be deleted until this handle is
  // closed.
  file.Close();
  DeleteFileAlways(path);
  return false;
}

bool ZNFileSystemUtils::SetDirTime(const std::wstring& folder, const FILETIME* creation,
                                   const FILETIME* lastAccess, const FILETIME* lastWrite) {
  // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS.
  HANDLE handle = CreateFileW(folder.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const BOOL ok = SetFileTime(handle, creation, lastAccess, lastWrite);
  CloseHandle(handle);
  return ok != FALSE;
}

bool ZNFileSystemUtils::SetSparseAttribute(HANDLE file) {
  DWORD returned = 0;
  // Without an input buffer this control code sets the mark; clearing it takes a buffer with
  // SetSparse FALSE, as below.
  return DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr) !=
         FALSE;
}

bool ZNFileSystemUtils::ClearSparseAttribute(HANDLE file) {
  FILE_SET_SPARSE_BUFFER input;
  input.SetSparse = FALSE;
  DWORD returned = 0;
  if (DeviceIoControl(file, FSCTL_SET_SPARSE, &input, sizeof(input), nullptr, 0, &returned,
                      nullptr)) {
    return true;
  }
  // A file system that doesn't know the control code answers with this error, and a file there has
  // no mark to clear.
  return GetLastError() == ERROR_INVALID_FUNCTION;
}

bool ZNFileSystemUtils::HasSparseAttribute(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info;
  // A failed query reads as not sparse, while HasSparseRegion answers true when it can't tell.
  if (!GetFileInformationByHandle(file, &info)) return false;
  return (info.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE) != 0;
}

bool ZNFileSystemUtils::HasSparseRegion(HANDLE file) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) return true;
  FILE_ALLOCATED_RANGE_BUFFER query;
  query.FileOffset.QuadPart = 0;
  query.Length.QuadPart = size.QuadPart;
  FILE_ALLOCATED_RANGE_BUFFER ranges[2];
  DWORD returned = 0;
  if (!DeviceIoControl(file, FSCTL_QUERY_ALLOCATED_RANGES, &query, sizeof(query), ranges,
                       sizeof(ranges), &returned, nullptr)) {
    return true;
  }
  // The result is in bytes, 16 for one range. One range gives 16 / 16 = 1 and false; none gives 0
  // and two give 2, both true. More than two don't fit in the array, so the call fails and true is
  // returned above.
  return returned / sizeof(FILE_ALLOCATED_RANGE_BUFFER) != 1;
}

}  // namespace ZnLib
