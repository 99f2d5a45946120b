/*
 * Keeps a Win32 mutex handle in a heap cell behind one pointer. Locking waits on the handle and
 * unlocking releases it, both only after IsOpen has found a cell and a handle. The scope lock
 * pairs one Lock with one UnLock.
 */
#include "common/foundation/zn_recursive_mutex.h"

#include <windows.h>

#include <new>

namespace ZnLib {

namespace internal {

struct RecursiveMutexCell {
  HANDLE handle = nullptr;
};

}  // namespace internal

ZNRecursiveMutex::ZNRecursiveMutex(const wchar_t* name)
    : cell_(new (std::nothrow) internal::RecursiveMutexCell) {
  if (cell_) cell_->handle = CreateMutexW(nullptr, FALSE, name);
}

ZNRecursiveMutex::~ZNRecursiveMutex() {
  if (!cell_) return;
  if (cell_->handle) CloseHandle(cell_->handle);
  delete cell_;
}

void ZNRecursiveMutex::Lock() {
  if (IsOpen()) WaitForSingleObject(cell_->handle, INFINITE);
}

bool ZNRecursiveMutex::TryLock() {
  if (!IsOpen()) return false;
  // A zero timeout makes the wait return at once with WAIT_TIMEOUT while another thread is the
  // owner.
  const DWORD result = WaitForSingleObject(cell_->handle, 0);
  if (result == WAIT_ABANDONED) {
    // The wait made us the owner; a false result must not leave it held.
    ReleaseMutex(cell_->handle);
  }
  return result == WAIT_OBJECT_0;
}

// Windows counts the owner's waits, so each one needs its own UnLock from the same thread.
void ZNRecursiveMutex::UnLock() {
  if (IsOpen()) ReleaseMutex(cell_->handle);
}

bool ZNRecursiveMutex::IsOpen() const { return cell_ && cell_->handle; }

ZNRecursiveMutexLock::ZNRecursiveMutexLock(ZNRecursiveMutex* mutex) : mutex_(mutex) {
  if (mutex_) mutex_->Lock();
}

ZNRecursiveMutexLock::~ZNRecursiveMutexLock() {
  if (mutex_) mutex_->UnLock();
}

}  // namespace ZnLib
