#include "common/archive/zn_path_set.h"

#include <wchar.h>

namespace ZnLib {

// _wcsicmp compares the characters one by one, each folded by towlower,
// and stops at the first null: two paths it calls equal fold alike.
std::wstring ZNPathSet::Folded(const std::wstring& path) {
  std::wstring folded(path.c_str());
  for (wchar_t& c : folded) c = static_cast<wchar_t>(towlower(c));
  return folded;
}

bool ZNPathSet::Insert(const std::wstring& path) { return paths_.insert(Folded(path)).second; }

}  // namespace ZnLib
