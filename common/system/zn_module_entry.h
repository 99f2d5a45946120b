#ifndef COMMON_SYSTEM_ZN_MODULE_ENTRY_H_
#define COMMON_SYSTEM_ZN_MODULE_ENTRY_H_

#include <windows.h>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Owner of one MODULEENTRY32W record that a ZNToolHelp module walk fills;
// shared through boost::shared_ptr like ZNProcessEntry.
class ZN_API ZNModuleEntry {
 public:
  ZNModuleEntry();
  ~ZNModuleEntry();
  ZNModuleEntry(const ZNModuleEntry&) = delete;
  ZNModuleEntry& operator=(const ZNModuleEntry&) = delete;

  // The raw MODULEENTRY32W.
  void* GetModuleEntry() const;
  // Null when there is no record.
  HMODULE GetModuleHandleW() const;

 private:
  void* entry_;
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_MODULE_ENTRY_H_
