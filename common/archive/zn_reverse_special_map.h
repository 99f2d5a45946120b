#ifndef COMMON_ARCHIVE_ZN_REVERSE_SPECIAL_MAP_H_
#define COMMON_ARCHIVE_ZN_REVERSE_SPECIAL_MAP_H_

#include <map>
#include <string>
#include <vector>

#include "common/foundation/zn_export.h"

namespace ZnLib {

class ZNRegKey;
class ZNSpecialFolderMap;

// Turns real paths back into placeholders when a package is built from an
// installed program: the deepest known folder wins, then the lowest key. A
// folder matches only where the path continues with a delimiter or ends
// (C:\App is not in C:\Apple). A snapshot of the folder map it was built
// from.
class ZN_API ZNReverseSpecialMap {
 public:
  struct Item {
    unsigned depth;
    std::wstring key;
    std::wstring folder;
  };

  explicit ZNReverseSpecialMap(const ZNSpecialFolderMap& map);

  std::wstring GetSpecialPath(const std::wstring& path) const;
  bool MaxMatchSplit(const std::wstring& path, std::wstring& key, std::wstring& rest) const;
  // GetSpecialPath over a key tree, as the folder map resolves one.
  void MarkKey(ZNRegKey& key) const;

 private:
  // Deepest first.
  std::map<unsigned, std::vector<Item>, std::greater<unsigned>> items_;
};

}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_REVERSE_SPECIAL_MAP_H_
