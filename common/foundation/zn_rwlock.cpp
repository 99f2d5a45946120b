/*
 * Builds the lock from a gate that readers hold only while being counted and a writer holds for
 * its whole stay, plus an event that tells the writer when the counted readers have left.
 */
#include "common/foundation/zn_rwlock.h"

namespace ZnLib {

ZNRWLock::ZNRWLock() : no_readers_(CreateEventW(nullptr, TRUE, TRUE, nullptr)), readers_(0) {
  InitializeCriticalSection(&count_lock_);
  InitializeCriticalSection(&writer_gate_);
}

ZNRWLock::~ZNRWLock() {
  if (no_readers_) {
    WaitForSingleObject(no_readers_, INFINITE);
    CloseHandle(no_readers_);
  }
  DeleteCriticalSection(&writer_gate_);
  DeleteCriticalSection(&count_lock_);
}

void ZNRWLock::ReadLock() {
  // Passing through the gate is what makes a waiting writer win.
  EnterCriticalSection(&writer_gate_);
  EnterCriticalSection(&count_lock_);
  // Only the first reader resets the event and only the last one sets it, both under count_lock_,
  // so event and count cannot disagree.
  if (readers_++ == 0) ResetEvent(no_readers_);
  LeaveCriticalSection(&count_lock_);
  LeaveCriticalSection(&writer_gate_);
}

void ZNRWLock::ReadUnLock() {
  EnterCriticalSection(&count_lock_);
  if (--readers_ == 0) SetEvent(no_readers_);
  LeaveCriticalSection(&count_lock_);
}

void ZNRWLock::WriteLock() {
  EnterCriticalSection(&writer_gate_);
  // With the gate held no reader can be added, so the count can only fall.
  WaitForSingleObject(no_readers_, INFINITE);
}

void ZNRWLock::WriteUnLock() { LeaveCriticalSection(&writer_gate_); }

}  // namespace ZnLib
