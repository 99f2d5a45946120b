#ifndef COMMON_FOUNDATION_ZN_FILE_FINDER_ENUM_H_
#define COMMON_FOUNDATION_ZN_FILE_FINDER_ENUM_H_

#include <list>
#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// What a folder walk reports to. Every call returns true to stop the whole
// walk. Not deleted through this interface: the walker never owns it.
class ZNFileFinderEnumCallback {
 public:
  // Asked after each file is reported and after each subfolder is listed.
  virtual bool IsCancelled() = 0;
  // Before a folder is searched; the path has no trailing backslash.
  virtual bool OnEnterFolder(const std::wstring& folder) = 0;
  // For every file. Inside a walk the folder ends with a backslash; for a
  // single file given to Enumerate it does not.
  virtual bool OnFile(const std::wstring& name, const std::wstring& folder) = 0;

 protected:
  ~ZNFileFinderEnumCallback() = default;
};

// Walks a folder tree and reports every file, all files of a folder before
// any of its subfolders, subfolders in ordinal order of their names. Wildcard
// patterns (separated by ";") matched against a subfolder's full path leave
// that subfolder out; files are never filtered.
//
// Junctions, symbolic links and other reparse-point folders are never
// entered, so a link cannot lead the walk out of the tree or round in a
// loop. Unreadable folders count as empty.
class ZN_API ZNFileFinderEnum {
 public:
  // The callback is not owned and may be null.
  ZNFileFinderEnum(ZNFileFinderEnumCallback* callback, const std::wstring& patterns,
                   bool ignoreCase, bool recursive);

  ZNFileFinderEnum(const ZNFileFinderEnum&) = delete;
  ZNFileFinderEnum& operator=(const ZNFileFinderEnum&) = delete;

  // A folder is walked, a file is reported alone. True when the walk ended
  // normally; false for an empty or missing path and when a callback stopped
  // it.
  bool Enumerate(std::wstring path);

 private:
  // Each returns false when a callback stopped the walk.
  bool Enum(const std::wstring& folder);
  bool EnumerateDir(const std::wstring& folder, const std::wstring& name,
                    std::list<std::wstring>& subfolders);
  bool EnumerateFile(const std::wstring& folder, const std::wstring& name);
  static void Tokenize(const std::wstring& text, std::list<std::wstring>& pieces);
  void TokenizePatterns();
  static bool CompareList(const std::list<std::wstring>& patterns, const std::wstring& name,
                          bool ignoreCase);
  static bool CompareStrings(const std::wstring& pattern, const std::wstring& name,
                             bool ignoreCase);

  bool ignoreCase_;
  bool recursive_;
  std::wstring patterns_;
  std::list<std::wstring> patternList_;
  ZNFileFinderEnumCallback* callback_;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_FILE_FINDER_ENUM_H_
