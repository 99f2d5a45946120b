#ifndef COMMON_ARCHIVE_ZN_PATH_SET_H_
#define COMMON_ARCHIVE_ZN_PATH_SET_H_

#include <string>
#include <unordered_set>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Paths already met, told apart as _wcsicmp tells them (letters in either
// case are the same). A patch looks up every file it keeps a copy of among
// all it kept before, and an installation each file it writes several
// times: each path is folded once and hashed, not compared, folded a
// character at a time, against a dozen others that share its long head.
class ZN_API ZNPathSet {
 public:
  // True when `path` was not in the set: it is now.
  bool Insert(const std::wstring& path);
  bool Contains(const std::wstring& path) const { return paths_.count(Folded(path)) != 0; }
  void Erase(const std::wstring& path) { paths_.erase(Folded(path)); }
  void Clear() { paths_.clear(); }
  bool Empty() const { return paths_.empty(); }

 private:
  // Each character as _wcsicmp folds it, up to the end it sees.
  static std::wstring Folded(const std::wstring& path);
  std::unordered_set<std::wstring> paths_;
};

}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_PATH_SET_H_
