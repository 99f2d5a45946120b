#ifndef COMMON_ARCHIVE_ZN_INSTALL_PATHS_H_
#define COMMON_ARCHIVE_ZN_INSTALL_PATHS_H_

#include <functional>
#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

class ZNRegKey;

// The one rule of "inside a folder" the installer uses everywhere: the path
// equals the folder or continues with a delimiter behind it, so C:\App never
// takes in C:\Apple.
class ZN_API ZNInstallPaths {
 public:
  static bool IsInside(const std::wstring& path, const std::wstring& folder, bool ignoreCase);
  // Lower-cased with the letter rules of the system.
  static std::wstring Lower(const std::wstring& text);
  // Whether the `length` characters of `text` at `at` are followed by the
  // end or a delimiter (or end in one themselves).
  static bool EndsAtBoundary(const std::wstring& text, size_t at, size_t length);
  // Puts `map` over a key tree's paths: the sub path, value names and the
  // texts of REG_SZ and REG_EXPAND_SZ values (which keep their type), then
  // every sub key.
  static void MapKeyTexts(ZNRegKey& key, const std::function<std::wstring(const std::wstring&)>& map);
  // A path that names an element "." or "..".
  static bool HasDotElement(const std::wstring& path);
  // One spelling to compare paths by: complete, with backslashes, without a
  // "\\?\" or "\\.\" prefix, every element's trailing dots and blanks
  // dropped, short (8.3) elements holding "~" of the folders that exist in
  // their long form (a place's spelling does not change as its file comes
  // and goes), and no trailing delimiter but a drive root's. Empty when the
  // system cannot complete the path. It is not always what the system
  // opens: behind "\\?\" an element keeps its trailing dots and blanks
  // there, a "\\.\" device path becomes one relative to the current
  // folder here, and a short name without "~" is kept as it is.
  static std::wstring Canonical(const std::wstring& path);
  // Canonical without asking the file system (short names stay as they
  // are): one spelling for a path whether or not it exists yet.
  static std::wstring Spelling(const std::wstring& path);
  // Whether `path` names a place on another machine or through the device
  // namespace: "\\server\share", "\\?\UNC\", "\\.\", "\??\" or a
  // "\\?\" path that is not a drive's ("\\?\Volume{...}", GLOBALROOT).
  // Such a path reaches a folder in spellings no local comparison knows
  // (an admin share "\\localhost\C$\Windows" is C:\Windows).
  static bool IsNetworkOrDevice(const std::wstring& path);
  // What the system opens for a Canonical path: the deepest element that
  // exists, opened and asked for its final path (junctions, symbolic links
  // and subst drives resolved), with the elements that do not exist yet put
  // back behind it; without "\\?\" and spelled like Canonical, a network
  // target as "\\server\share\...". The path as given when no element of
  // it can be opened.
  static std::wstring FinalPath(const std::wstring& canonical);
  // Removes an empty folder, read-only or not: a package may give a folder
  // the read-only attribute, and Windows refuses to remove such a folder.
  // A folder that stays (not empty, or refused for another reason) keeps
  // its attributes; a link is removed as RemoveDirectoryW does, its
  // attributes untouched.
  static bool RemoveEmptyFolder(const std::wstring& path);
};

}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_INSTALL_PATHS_H_
