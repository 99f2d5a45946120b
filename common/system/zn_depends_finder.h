#ifndef COMMON_SYSTEM_ZN_DEPENDS_FINDER_H_
#define COMMON_SYSTEM_ZN_DEPENDS_FINDER_H_

#include <string>
#include <vector>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Lists the DLL names one executable file imports, normal imports first and
// then delayed ones, each in table order, read from the file as stored. An
// RVA outside every section's raw data reads from the file's start, as it
// always has here; every read stays inside the file, so a hostile file gives
// false or odd names, never more memory than its size.
//
// No state; nothing throws.
class ZN_API ZNDependsFinder {
 public:
  ZNDependsFinder() {}
  ~ZNDependsFinder() {}
  ZNDependsFinder& operator=(const ZNDependsFinder&) { return *this; }

  // Appends the names (the vector is not cleared). False when the headers
  // or a directory can't be read; the names appended so far stay.
  static bool GetDependLibrarys(const std::wstring& path, std::vector<std::wstring>& names);
  // True when some imported name equals `name` without regard to case
  // ("*" and "?" in `name` match nothing).
  static bool CheckDependLibrary(const std::wstring& path, std::wstring name);
  // One entry per name, each true when imported; true when any is. False,
  // `found` untouched, when the file can't be read.
  static bool CheckDependLibrarys(const std::wstring& path, std::vector<std::wstring> names,
                                  std::vector<bool>& found);
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_DEPENDS_FINDER_H_
