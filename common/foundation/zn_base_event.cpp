#include "common/foundation/zn_base_event.h"

namespace ZnLib {

ZNBaseEvent::ZNBaseEvent() : handle_(nullptr) {}

ZNBaseEvent::~ZNBaseEvent() {
  if (handle_) CloseHandle(handle_);
}

unsigned long ZNBaseEvent::Create(bool manual_reset, bool initial_state, const wchar_t* name,
                                  SECURITY_ATTRIBUTES* security) {
  return Store(CreateEventW(security, manual_reset, initial_state, name), name);
}

unsigned long ZNBaseEvent::Open(unsigned long desired_access, bool inherit_handle,
                                const wchar_t* name) {
  return Store(OpenEventW(desired_access, inherit_handle, name), name);
}

unsigned long ZNBaseEvent::Store(HANDLE handle, const wchar_t* name) {
  // Callers read ERROR_ALREADY_EXISTS after Create: nothing below may change
  // what the creation left.
  const DWORD error = GetLastError();
  // The old handle is closed only now, after the new one exists, so re-creating
  // the same named event finds it still there and says so.
  if (handle_) CloseHandle(handle_);
  handle_ = handle;
  if (name) {
    name_ = name;
  } else {
    name_.clear();
  }
  SetLastError(error);
  return handle ? 0 : error;
}

unsigned long ZNBaseEvent::Set() { return SetEvent(handle_) ? 0 : GetLastError(); }

unsigned long ZNBaseEvent::Reset() { return ResetEvent(handle_) ? 0 : GetLastError(); }

unsigned long ZNBaseEvent::Lock() { return TimeLock(INFINITE); }

unsigned long ZNBaseEvent::TimeLock(unsigned ms) {
  if (!handle_) return WAIT_FAILED;
  return WaitForSingleObject(handle_, ms);
}

unsigned long ZNBaseEvent::Close() {
  if (!handle_) return 0;
  if (!CloseHandle(handle_)) return GetLastError();
  handle_ = nullptr;
  name_.clear();
  return 0;
}

}  // namespace ZnLib
