#ifndef COMMON_HOOKS_ZN_QUERY_GAME_H_
#define COMMON_HOOKS_ZN_QUERY_GAME_H_

#include <cstdint>
#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// One game found by ZNQueryData: its id and the name that matched.
struct ZN_API ZNQueryGame {
  uint32_t id = 0;
  std::wstring name;

  // By id (unsigned), then by name in UTF-16 code units.
  bool operator<(const ZNQueryGame& other) const;
  bool operator==(const ZNQueryGame& other) const;
  static bool CompareByID(const ZNQueryGame& a, const ZNQueryGame& b);
};

}  // namespace ZnLib

#endif  // COMMON_HOOKS_ZN_QUERY_GAME_H_
