/*
 * Swaps known folder paths for ##key## text: the constructor groups the map's folders by backslash
 * count, and both lookups walk those groups and stop at the first item that matches.
 */
#include "common/archive/zn_reverse_special_map.h"

#include <windows.h>

#include <algorithm>

#include "common/archive/zn_install_paths.h"
#include "common/archive/zn_special_folder_map.h"

namespace ZnLib {

ZNReverseSpecialMap::ZNReverseSpecialMap(const ZNSpecialFolderMap& map) {
  std::map<std::wstring, std::wstring> entries;
  map.GetMap(entries);
  for (const auto& entry : entries) {
    const unsigned depth = static_cast<unsigned>(std::count(entry.second.begin(), entry.second.end(), L'\\'));
    // Entries arrive in key order, which settles ties within one depth.
    items_[depth].push_back(Item{depth, entry.first, entry.second});
  }
}

std::wstring ZNReverseSpecialMap::GetSpecialPath(const std::wstring& path) const {
  if (path.empty()) return path;
  const std::wstring lower = ZNInstallPaths::Lower(path);
  for (const auto& level : items_) {
    for (const Item& item : level.second) {
      // An empty folder would be found at every position.
      if (item.folder.empty()) continue;
      const std::wstring folder = ZNInstallPaths::Lower(item.folder);
      std::wstring out;
      size_t start = 0;
      bool found = false;
      // Offsets found in the lowered text cut the original, so Lower must keep the length.
      for (size_t at = lower.find(folder); at != std::wstring::npos; at = lower.find(folder, at + 1)) {
        if (at < start || !ZNInstallPaths::EndsAtBoundary(lower, at, folder.size())) continue;
        // With install at C:\App, "C:\App\a;C:\App\b" becomes "##install##\a;##install##\b".
        out += path.substr(start, at - start) + L"##" + item.key + L"##";
        start = at + folder.size();
        found = true;
      }
      if (found) return out + path.substr(start);
    }
  }
  return path;
}

bool ZNReverseSpecialMap::MaxMatchSplit(const std::wstring& path, std::wstring& key, std::wstring& rest) const {
  for (const auto& level : items_) {
    for (const Item& item : level.second) {
      if (!ZNInstallPaths::IsInside(path, item.folder, true)) continue;
      key = item.key;
      rest = path.substr(item.folder.size());
      // For C:\App\bin under C:\App, "\bin" becomes "bin", a relative rest.
      if (!rest.empty() && (rest[0] == L'\\' || rest[0] == L'/')) rest.erase(0, 1);
      return true;
    }
  }
  // Without a match, key and rest keep the caller's values.
  return false;
}

void ZNReverseSpecialMap::MarkKey(ZNRegKey& key) const {
  ZNInstallPaths::MapKeyTexts(key, [this](const std::wstring& text) { return GetSpecialPath(text); });
}

}  // namespace ZnLib
