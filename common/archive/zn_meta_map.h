#ifndef COMMON_ARCHIVE_ZN_META_MAP_H_
#define COMMON_ARCHIVE_ZN_META_MAP_H_

#include <map>
#include <string>

#include "common/foundation/zn_buffer.h"
#include "common/foundation/zn_export.h"

namespace ZnLib {

// The string map an archive carries in its top-level inline node "znmeta":
// a u32 pair count, then per pair the key and the value, each a u32 count of
// UTF-16 code units and the units little-endian. Keys are written in
// ordinal order; a reader keeps the first of a repeated key.
class ZN_API ZNMetaMap {
 public:
  static constexpr const wchar_t* NODE_NAME = L"znmeta";

  ZNMetaMap() = delete;

  // False when the map does not fit an inline node (4096 bytes).
  static bool Serial(const std::map<std::wstring, std::wstring>& pairs,
                     ZNBuffer<unsigned char>& out);
  // False when the bytes end inside a pair or hold more than the pairs.
  static bool Deserial(const ZNBuffer<unsigned char>& in,
                       std::map<std::wstring, std::wstring>& pairs);
};

}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_META_MAP_H_
