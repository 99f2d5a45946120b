#ifndef COMMON_FOUNDATION_ZN_BASE_EVENT_H_
#define COMMON_FOUNDATION_ZN_BASE_EVENT_H_

#include <windows.h>

#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Owner of one Win32 event: the stop signals, cancel flags and single-instance
// markers of the programs. Results are Win32 codes: 0 for success, else the
// value of GetLastError. Empty until Create or Open and again after Close.
class ZN_API ZNBaseEvent {
 public:
  ZNBaseEvent();
  // Closes a held handle; a failure to close is ignored.
  ~ZNBaseEvent();

  ZNBaseEvent(const ZNBaseEvent&) = delete;
  ZNBaseEvent& operator=(const ZNBaseEvent&) = delete;

  // CreateEventW. 0 whenever a handle was obtained, also when a named event
  // already existed: the calling thread's last error is left exactly as the
  // creation set it, so GetLastError() == ERROR_ALREADY_EXISTS right after the
  // call tells a second instance. A handle held before is closed.
  unsigned long Create(bool manual_reset, bool initial_state, const wchar_t* name = nullptr,
                       SECURITY_ATTRIBUTES* security = nullptr);
  // OpenEventW on an existing named event; stores like Create.
  unsigned long Open(unsigned long desired_access, bool inherit_handle, const wchar_t* name);

  unsigned long Set();
  unsigned long Reset();
  // Waits without time-out: the wait result, 0 when signalled.
  unsigned long Lock();
  // 0 when signalled, WAIT_TIMEOUT (258) after `ms`, WAIT_FAILED when empty.
  unsigned long TimeLock(unsigned ms);
  // 0 when the handle was closed or none was held; when CloseHandle fails its
  // error, and the handle is kept.
  unsigned long Close();

  bool IsCreated() const { return handle_ != nullptr; }
  // The name given to Create or Open; empty for an unnamed event.
  const wchar_t* Name() const { return name_.c_str(); }
  operator void*() const { return handle_; }

 private:
  // Stores a new handle and name, closing the old handle; keeps last error.
  unsigned long Store(HANDLE handle, const wchar_t* name);

  HANDLE handle_;
  std::wstring name_;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_BASE_EVENT_H_
