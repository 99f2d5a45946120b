#include "common/archive/zn_path_set.h"

#include <wchar.h>

namespace ZnLib {

// _wcsicmp compares the characters one by one, each folded to lower case:
// an order in which paths it calls equal are neighbours, so the set holds
// one of each and finds it again.
bool ZNPathSet::CaseLess::operator()(const std::wstring& a, const std::wstring& b) const {
  return _wcsicmp(a.c_str(), b.c_str()) < 0;
}

bool ZNPathSet::Insert(const std::wstring& path) { return paths_.insert(path).second; }

}  // namespace ZnLib
