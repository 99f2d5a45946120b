#ifndef COMMON_SYSTEM_ZN_TOOL_HELP_H_
#define COMMON_SYSTEM_ZN_TOOL_HELP_H_

#include <windows.h>

#include <boost/shared_ptr.hpp>

#include "common/foundation/zn_export.h"
#include "common/system/zn_module_entry.h"
#include "common/system/zn_process_entry.h"

namespace ZnLib {

// One Toolhelp snapshot of the system's processes and/or one process's
// modules, walked with First/Next into a caller's entry:
//
//   ZNToolHelp help(ZNToolHelp::kProcesses, 0);
//   boost::shared_ptr<ZNProcessEntry> entry(new ZNProcessEntry);
//   for (bool ok = help.ProcessFirst(entry); ok; ok = help.ProcessNext(entry)) ...
//
// A failed snapshot makes every walk false at once. An object belongs to one
// thread.
class ZN_API ZNToolHelp {
 public:
  enum Flags : unsigned { kModules = 0x1, kProcesses = 0x2 };

  // Flags 0 takes no snapshot. `pid` names the process whose modules are
  // listed (0: this one); the process list ignores it.
  ZNToolHelp(unsigned flags, unsigned pid);
  ~ZNToolHelp();
  ZNToolHelp(const ZNToolHelp&) = delete;
  ZNToolHelp& operator=(const ZNToolHelp&) = delete;

  bool ProcessFirst(boost::shared_ptr<ZNProcessEntry> entry) const;
  bool ProcessNext(boost::shared_ptr<ZNProcessEntry> entry) const;
  bool ModuleFirst(boost::shared_ptr<ZNModuleEntry> entry) const;
  bool ModuleNext(boost::shared_ptr<ZNModuleEntry> entry) const;

 private:
  unsigned flags_;
  HANDLE snapshot_;
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_TOOL_HELP_H_
