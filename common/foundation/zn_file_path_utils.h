#ifndef COMMON_FOUNDATION_ZN_FILE_PATH_UTILS_H_
#define COMMON_FOUNDATION_ZN_FILE_PATH_UTILS_H_

#include <string>
#include <vector>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Questions to the file system about paths, folder chains, copies, renames
// and removal of whole trees, plus the name-splitting helpers that accept both
// delimiters. Failures give false, 0 or an empty list; the Windows error is not
// reported and nothing throws. All static.
//
// The existence tests ignore enclosing quotes and trailing delimiters.
class ZN_API ZNFilePathUtils {
 public:
  ZNFilePathUtils() = delete;

  static bool IsExists(const std::wstring& path);
  static bool IsExistsFile(const std::wstring& path);
  static bool IsDirectory(const std::wstring& path);
  // A drive root ("C:" or "C:\") that exists.
  static bool IsDriver(const std::wstring& path);
  static bool IsInCdRom(const std::wstring& path);
  // True for a missing path, an empty file and a folder without entries.
  static bool IsEmpty(const std::wstring& path);
  // Size of the file the search pattern finds first; 0 for folders and
  // missing paths.
  static unsigned long long FileSize(const std::wstring& path);

  // Creates every missing folder of the path; true when it is a folder
  // afterwards.
  static bool CreateDirectories(const std::wstring& path);
  // Whether both paths name one file (two names of it: hard links, or one
  // name spelt two ways); false when either cannot be opened.
  static bool IsSameFile(const std::wstring& a, const std::wstring& b);
  // Fails when the target exists.
  static bool CopyPathFile(const std::wstring& from, const std::wstring& to);
  static bool Rename(const std::wstring& oldPath, const std::wstring& newPath);
  // Clears the read-only attribute (the others stay), then deletes; a file
  // that stays gets its read-only attribute back.
  static bool RemoveFile(const std::wstring& path);
  // Removes a folder tree, read-only entries included, and returns how many
  // files and folders went; carries on past failures. A path naming a file
  // removes nothing and returns 0. A junction or symbolic link is removed as
  // a link and never entered, so whatever it points at stays untouched; a
  // link given as `path` is itself removed that way. When the process's
  // current folder is the one being removed, the current folder moves to its
  // parent first.
  static unsigned long long RemoveAll(const std::wstring& path);
  // Clears `sons`, then the folder's direct entries ("." and ".." left out) as
  // full paths, in the order the file system lists them.
  static void GetAllSons(const std::wstring& folder, std::vector<std::wstring>& sons);

  // After the last slash or backslash; empty when the path ends with one.
  static std::wstring FileName(const std::wstring& path);
  // FileName without its last extension.
  static std::wstring BaseName(const std::wstring& path);
  // The last element's text from its last dot, dot included; may be empty.
  static std::wstring Extension(const std::wstring& path);
  // Replaces the last element's extension by `extension` (give the dot).
  // The delimiter before the name always comes back as a backslash.
  static std::wstring ChangeExtension(const std::wstring& path, const std::wstring& extension);
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_FILE_PATH_UTILS_H_
