#ifndef COMMON_FOUNDATION_ZN_FILE_SYSTEM_UTILS_H_
#define COMMON_FOUNDATION_ZN_FILE_SYSTEM_UTILS_H_

#include <windows.h>

#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Win32 file-system calls with bool results and wide strings in place of raw
// buffers: the temporary, current, system and Windows folders, full-path
// splitting, temporary names, moves that replace safely, free "name(n).ext"
// names, pre-sized empty files, folder times and sparse files.
//
// Results that do not fit the fixed buffers (520 characters for the current
// folder and full paths, 260 for the temporary, system and Windows folders and
// for search results) count as failures. The Windows error is not reported and
// nothing throws. All static.
class ZN_API ZNFileSystemUtils {
 public:
  // Replaces the system's temporary folder in MyGetTempPath while not empty;
  // always ends with a backslash. Unlocked: set it during start-up, before
  // other threads ask for the temporary folder.
  static std::wstring s_tempFolder;

  ZNFileSystemUtils() = delete;

  // The override, else the system's temporary folder in its long form, with a
  // trailing backslash.
  static bool MyGetTempPath(std::wstring& path);
  // An empty folder clears the override. Otherwise the folder becomes the
  // override only when a file can be created in it; false leaves the
  // override as it was.
  static bool MySetTempPath(const std::wstring& folder);
  // GetTempFileNameW with unique number 0: the file is created.
  static bool MyGetTempFileName(const std::wstring& folder, const std::wstring& prefix,
                                std::wstring& path);
  static bool MyGetCurrentDirectory(std::wstring& path);
  static bool MySetCurrentDirectory(const std::wstring& folder);
  static bool MyGetSystemDirectory(std::wstring& path);
  static bool MyGetWindowsDirectory(std::wstring& path);
  // `filePart` is the index of the name in `fullPath`, or its length when the
  // path ends with a delimiter.
  static bool MyGetFullPathName(const std::wstring& path, std::wstring& fullPath, int& filePart);
  // The full path's folder, with its trailing backslash.
  static bool GetOnlyDirPrefix(const std::wstring& path, std::wstring& folder);
  // The full path's last element.
  static bool GetOnlyName(const std::wstring& path, std::wstring& name);
  // SearchPathW; an empty search path means the system's order and an empty
  // extension none. On failure `found` is empty and `filePart` 0.
  static bool MySearchPath(const std::wstring& searchPath, const std::wstring& fileName,
                           const std::wstring& extension, std::wstring& found, int& filePart);

  static bool MyCreateDirectory(const std::wstring& folder);
  // Only an empty folder.
  static bool MyRemoveDirectory(const std::wstring& folder);
  static bool CreateComplexDirectory(const std::wstring& folder);
  // True when the folder is gone afterwards (links inside are not followed).
  static bool RemoveDirectoryWithSubItems(const std::wstring& folder);
  // The path exactly as given (no quotes or delimiters stripped).
  static bool DoesFileExist(const std::wstring& path);
  static bool MySetFileAttributes(const std::wstring& path, DWORD attributes);
  // Clears read-only, hidden and system, then deletes; a file whose
  // attributes can't be set is not deleted.
  static bool DeleteFileAlways(const std::wstring& path);
  static bool MyMoveFile(const std::wstring& source, const std::wstring& target);
  // Moves `source` onto `target`, replacing it, across volumes if need be.
  // When the target can't be replaced in place it is first moved aside to
  // `backup` (a free "target(n).ext" when empty), and put back when the
  // source can't follow; the target is never left missing if it can be
  // restored.
  static bool MyMoveFileEx(const std::wstring& source, const std::wstring& target,
                           const std::wstring& backup);
  // `path` = stem "(" number ")" extension; true when that path exists.
  static bool MakeAutoName(const std::wstring& stem, const std::wstring& extension, int number,
                           std::wstring& path);
  // The first free "name(n).ext" for n from 1 to 1048576; false, path
  // unchanged, when all are taken.
  static bool AutoRenamePath(std::wstring& path);
  // Creates or truncates the file and gives it exactly `size` bytes; on
  // failure the file is deleted.
  static bool CreateEmptyFile(const std::wstring& path, unsigned long long size);
  // A null time is left as it is.
  static bool SetDirTime(const std::wstring& folder, const FILETIME* creation,
                         const FILETIME* lastAccess, const FILETIME* lastWrite);

  static bool SetSparseAttribute(HANDLE file);
  // A file system without sparse files counts as success.
  static bool ClearSparseAttribute(HANDLE file);
  static bool HasSparseAttribute(HANDLE file);
  // False only when the whole file is one allocated range; true for holes,
  // for an empty file, and whenever the question can't be answered.
  static bool HasSparseRegion(HANDLE file);
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_FILE_SYSTEM_UTILS_H_
