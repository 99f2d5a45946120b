/*
 * Wraps a heap-allocated critical section; the allocation does not throw, so a null pointer marks
 * a mutex without a section and the methods test for it.
 */
#include "common/foundation/zn_mutex.h"

#include <windows.h>

#include <new>

namespace ZnLib {

namespace internal {

struct MutexSection {
  CRITICAL_SECTION section;
};

}  // namespace internal

ZNMutex::ZNMutex() : section_(new (std::nothrow) internal::MutexSection) {
  if (section_) InitializeCriticalSection(&section_->section);
}

ZNMutex::~ZNMutex() {
  if (!section_) return;
  DeleteCriticalSection(&section_->section);
  delete section_;
}

void ZNMutex::Lock() {
  if (section_) EnterCriticalSection(&section_->section);
}

// The null test comes first, so a missing section reports false and the caller owes no UnLock.
bool ZNMutex::TryLock() { return section_ && TryEnterCriticalSection(&section_->section) != FALSE; }

void ZNMutex::UnLock() {
  if (section_) LeaveCriticalSection(&section_->section);
}

ZNMutexLock::ZNMutexLock(ZNMutex* mutex) : mutex_(mutex) {
  if (mutex_) mutex_->Lock();
}

ZNMutexLock::~ZNMutexLock() {
  if (mutex_) mutex_->UnLock();
}

// Clearing the pointer makes a second Detach, and the destructor, do nothing.
void ZNMutexLock::Detach() {
  if (mutex_) mutex_->UnLock();
  mutex_ = nullptr;
}

}  // namespace ZnLib
