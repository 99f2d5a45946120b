#ifndef COMMON_ARCHIVE_ZN_PATH_SET_H_
#define COMMON_ARCHIVE_ZN_PATH_SET_H_

#include <set>
#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Paths already met, told apart as _wcsicmp tells them (letters in either
// case are the same). A patch looks up every file it keeps a copy of among
// all it kept before: a lookup in order, not a walk of the whole list.
class ZN_API ZNPathSet {
 public:
  // True when `path` was not in the set: it is now.
  bool Insert(const std::wstring& path);
  bool Contains(const std::wstring& path) const { return paths_.count(path) != 0; }
  void Erase(const std::wstring& path) { paths_.erase(path); }
  void Clear() { paths_.clear(); }

 private:
  struct CaseLess {
    bool operator()(const std::wstring& a, const std::wstring& b) const;
  };
  std::set<std::wstring, CaseLess> paths_;
};

}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_PATH_SET_H_
