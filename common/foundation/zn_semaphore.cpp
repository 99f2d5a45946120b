/*
 * Owns one Win32 semaphore handle, with null meaning empty: Create closes the old handle before
 * making a new one, and waiting or releasing fails at once without a handle.
 */
#include "common/foundation/zn_semaphore.h"

#include <windows.h>

#include <climits>

namespace ZnLib {

ZNSemaphore::ZNSemaphore() : handle_(nullptr) {}

ZNSemaphore::~ZNSemaphore() { Close(); }

bool ZNSemaphore::Create(unsigned initial_count, unsigned maximum_count) {
  Close();
  // Win32 takes signed counts, so a larger value would turn negative in the cast. The previous
  // semaphore is already closed here, even when the new counts are refused.
  if (initial_count > LONG_MAX || maximum_count > LONG_MAX) return false;
  handle_ = CreateSemaphoreW(nullptr, static_cast<LONG>(initial_count),
                             static_cast<LONG>(maximum_count), nullptr);
  return handle_ != nullptr;
}

bool ZNSemaphore::Lock() {
  return handle_ && WaitForSingleObject(handle_, INFINITE) == WAIT_OBJECT_0;
}

bool ZNSemaphore::Release() { return Release(1); }

bool ZNSemaphore::Release(unsigned count) {
  if (!handle_ || count > LONG_MAX) return false;
  return ReleaseSemaphore(handle_, static_cast<LONG>(count), nullptr) != FALSE;
}

bool ZNSemaphore::Close() {
  if (handle_) CloseHandle(handle_);
  handle_ = nullptr;
  return true;
}

}  // namespace ZnLib
