#ifndef COMMON_ARCHIVE_ZN_INSTALL_PATHS_H_
#define COMMON_ARCHIVE_ZN_INSTALL_PATHS_H_

#include <string>

namespace ZnLib {

// The one rule of "inside a folder" the installer uses everywhere: the path
// equals the folder or continues with a delimiter behind it, so C:\App never
// takes in C:\Apple.
class ZNInstallPaths {
 public:
  static bool IsInside(const std::wstring& path, const std::wstring& folder, bool ignoreCase);
  // Lower-cased with the letter rules of the system.
  static std::wstring Lower(const std::wstring& text);
  // Whether the `length` characters of `text` at `at` are followed by the
  // end or a delimiter (or end in one themselves).
  static bool EndsAtBoundary(const std::wstring& text, size_t at, size_t length);
  // A path that names an element "." or "..".
  static bool HasDotElement(const std::wstring& path);
};

}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_INSTALL_PATHS_H_
