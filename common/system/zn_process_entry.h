#ifndef COMMON_SYSTEM_ZN_PROCESS_ENTRY_H_
#define COMMON_SYSTEM_ZN_PROCESS_ENTRY_H_

#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Owner of one PROCESSENTRY32W record that a ZNToolHelp process walk fills;
// shared through boost::shared_ptr so that a caller can keep it after the
// walk. The record is null only when its allocation failed.
class ZN_API ZNProcessEntry {
 public:
  ZNProcessEntry();
  ~ZNProcessEntry();
  ZNProcessEntry(const ZNProcessEntry&) = delete;
  ZNProcessEntry& operator=(const ZNProcessEntry&) = delete;

  // The raw PROCESSENTRY32W.
  void* GetProcessEntry() const;
  bool GetPID(unsigned& pid) const;
  bool GetExeName(std::wstring& name) const;
  // The main module's full path; false, text untouched, when the process
  // can't be opened or asked.
  bool GetExeFullPath(std::wstring& path) const;

 private:
  void* entry_;
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_PROCESS_ENTRY_H_
