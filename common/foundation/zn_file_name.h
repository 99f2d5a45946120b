#ifndef COMMON_FOUNDATION_ZN_FILE_NAME_H_
#define COMMON_FOUNDATION_ZN_FILE_NAME_H_

#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Text work on wide-string paths; nothing here touches the file system.
//
// The Windows delimiter is the backslash. Trimming treats the slash as a
// delimiter too, but GetDirectory and SplitNameToPureNameAndExtension look for
// the backslash only (a path written with slashes has no directory part to
// them). Every member is static and never fails.
class ZN_API ZNFileName {
 public:
  // NormalizePath flags, applied in the order listed.
  enum NormalizeFlags : unsigned {
    kLowerCase = 0x1,
    kUpperCase = 0x2,
    // Drops one pair of enclosing double quotes.
    kRemoveQuotes = 0x4,
    // Exactly one trailing backslash on a non-empty path.
    kAddTrailingDelimiter = 0x10,
    // No trailing backslash or slash.
    kTrimTrailingDelimiters = 0x20,
    kSlashToBackslash = 0x40000000,
  };

  ZNFileName() = delete;

  static wchar_t GetDirDelimiter();       // backslash
  static wchar_t GetPosixDirDelimiter();  // slash
  static wchar_t GetAnyStringWildcard();  // '*'
  static wchar_t GetDirsSplitChar();      // '?'
  static bool HasWildcardChar(const std::wstring& path);

  // Absolute: two leading backslashes, or a drive colon second followed by
  // the end, a slash or a backslash.
  static bool IsCompletedPath(const std::wstring& path);
  // Through the last backslash, which is kept; the whole input when it holds
  // no backslash (so a bare name comes back unchanged).
  static std::wstring GetDirectory(const std::wstring& path);
  // The folder that holds the path's last element, with its backslash:
  // "C:\root\bin\" and "C:\root\bin" give "C:\root\", "C:\root\bin\x.exe"
  // gives "C:\root\bin\".
  static std::wstring GetParentDirectory(const std::wstring& path);
  static std::wstring GetQuotedFilePath(const std::wstring& path);

  // base + "\" + name with the delimiters between them reduced to one and one
  // pair of enclosing quotes removed from each; an empty base gives the name.
  // A name that is an absolute path is returned as it is, and ".." is kept:
  // the result may lie outside `base`. Callers joining outside input (a file
  // name from a peer or a download list) must check the name themselves.
  static std::wstring JoinFileName(const std::wstring& base, const std::wstring& name);
  static void NormalizePath(std::wstring& path, unsigned flags);

  // True when no character is forbidden in a path (controls, '"', '*', '<',
  // '>', '?', '|', and ':' anywhere but second); `found` lists the offenders,
  // one blank between two.
  static bool CheckFilePath(const std::wstring& path, std::wstring& found);
  // True when no element is CON, PRN, AUX or NUL (any case, blanks around
  // ignored); `found` lists them as written here, one blank between two.
  static bool CheckFilePathParts(const std::wstring& path, std::wstring& found);
  static bool CheckFilePathError(const std::wstring& path);

  // Splits at the last backslash into what precedes it, the backslash and
  // what follows; without one, `first` is the whole path and the others empty.
  static void SplitNameToPureNameAndExtension(const std::wstring& path, std::wstring& first,
                                              std::wstring& delimiter, std::wstring& rest);
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_FILE_NAME_H_
