#ifndef COMMON_ARCHIVE_ZN_SPECIAL_FOLDER_MAP_H_
#define COMMON_ARCHIVE_ZN_SPECIAL_FOLDER_MAP_H_

#include <map>
#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

class ZNRegKey;

// Resolves the placeholders of installer packages: a path element ##key##
// stands for a machine folder (the built-in keys such as "my_desktop" or
// "program_files") or a folder the caller adds ("install"). Keys compare
// without case; a custom key wins over a built-in one when resolving, the
// built-in one in GetMap.
//
// Resolution always ends: a folder put in for a placeholder is never
// resolved again.
class ZN_API ZNSpecialFolderMap {
 public:
  ZNSpecialFolderMap();

  void AddCustom(const std::wstring& key, const std::wstring& folder);
  bool IsSpecial(const std::wstring& key) const;
  std::wstring RedirectPath(const std::wstring& key) const;
  std::wstring GetRealPath(const std::wstring& path) const;
  // Rebuilds the built-in keys from the machine; custom keys stay.
  void Refresh();
  void GetMap(std::map<std::wstring, std::wstring>& out) const;
  // The key's sub path, value names and texts (REG_SZ, REG_EXPAND_SZ),
  // then every sub key, resolved.
  void ResolveKey(ZNRegKey& key) const;

 private:
  void _Init();

  std::map<std::wstring, std::wstring> builtIn_;
  std::map<std::wstring, std::wstring> custom_;
};

}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_SPECIAL_FOLDER_MAP_H_
