#ifndef COMMON_SYSTEM_ZN_WMI_PROCESS_EVENT_HANDLER_H_
#define COMMON_SYSTEM_ZN_WMI_PROCESS_EVENT_HANDLER_H_

#include "common/foundation/zn_export.h"

namespace ZnLib {

// What a ZNProcessEventSink reports: process creation and deletion events,
// and plain Win32_Process objects. The calls come on whichever thread WMI
// delivers on; `name` is the executable name, at most 259 characters, valid
// for the call only.
class ZN_API ZNWMIProcessEventHandler {
 public:
  ZNWMIProcessEventHandler() {}
  ZNWMIProcessEventHandler(const ZNWMIProcessEventHandler&) {}
  ZNWMIProcessEventHandler(ZNWMIProcessEventHandler&&) {}
  ZNWMIProcessEventHandler& operator=(const ZNWMIProcessEventHandler&) { return *this; }
  ZNWMIProcessEventHandler& operator=(ZNWMIProcessEventHandler&&) { return *this; }

  virtual void OnProcessCreated(unsigned long processId, wchar_t* name) = 0;
  virtual void OnProcessDeleted(unsigned long processId, wchar_t* name) = 0;
  virtual void OnProcessInstance(unsigned long processId, wchar_t* name) = 0;

 protected:
  ~ZNWMIProcessEventHandler() {}
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_WMI_PROCESS_EVENT_HANDLER_H_
