#include "common/foundation/zn_thread.h"

#include <process.h>
#include <windows.h>

#include <atomic>
#include <exception>
#include <new>

#include "common/foundation/zn_log.h"

namespace ZnLib {

namespace internal {

// Shared by the object and the thread it started: whichever lets go last frees
// it, so a thread that outlives its ZNThread still has somewhere to clear its
// running flag.
struct ThreadRecord {
  ThreadRecord(ZNThread::ThreadFunction f, void* a) : argument(a), function(f) {}

  void* const argument;
  const ZNThread::ThreadFunction function;
  std::atomic<bool> running{false};
  std::atomic<unsigned long> thread_id{0};
  HANDLE handle = INVALID_HANDLE_VALUE;  // touched by the owner only
  std::atomic<long> references{1};
};

}  // namespace internal

namespace {

std::atomic<long> g_live_records{0};

// The record of the ZNThread body running on this thread, for Exit.
thread_local internal::ThreadRecord* t_current_record = nullptr;

void ReleaseRecord(internal::ThreadRecord* record) {
  if (record->references.fetch_sub(1) == 1) {
    delete record;
    g_live_records.fetch_sub(1);
  }
}

// The end of the body as the record sees it: the flag, then the thread's hold.
void FinishOnThread(internal::ThreadRecord* record) {
  t_current_record = nullptr;
  record->running = false;
  ReleaseRecord(record);
}

void CloseThread(internal::ThreadRecord* record) {
  if (record->handle != INVALID_HANDLE_VALUE) CloseHandle(record->handle);
  record->handle = INVALID_HANDLE_VALUE;
  record->thread_id = 0;
  record->running = false;
}

void WaitAndClose(internal::ThreadRecord* record, DWORD ms) {
  if (!record || record->handle == INVALID_HANDLE_VALUE) return;
  if (WaitForSingleObject(record->handle, ms) == WAIT_OBJECT_0) CloseThread(record);
}

}  // namespace

ZNThread::ZNThread(ThreadFunction function, void* argument)
    : record_(new (std::nothrow) internal::ThreadRecord(function, argument)) {
  if (record_) g_live_records.fetch_add(1);
}

ZNThread::~ZNThread() {
  if (!record_) return;
  if (record_->handle != INVALID_HANDLE_VALUE) CloseHandle(record_->handle);
  record_->handle = INVALID_HANDLE_VALUE;
  ReleaseRecord(record_);
}

bool ZNThread::Start() {
  if (!record_ || !record_->function) return false;
  if (record_->handle != INVALID_HANDLE_VALUE) {
    // A second thread on one record would share its flag and lose the first
    // handle; a finished one only needs its handle closed.
    if (WaitForSingleObject(record_->handle, 0) != WAIT_OBJECT_0) return false;
    CloseThread(record_);
  }

  record_->references.fetch_add(1);  // the thread's hold
  unsigned id = 0;
  const uintptr_t handle =
      _beginthreadex(nullptr, 0, &ZNThread::ThreadProc, record_, CREATE_SUSPENDED, &id);
  if (handle == 0) {
    ReleaseRecord(record_);
    CloseThread(record_);
    return false;
  }
  record_->handle = reinterpret_cast<HANDLE>(handle);
  record_->thread_id = id;

  record_->running = true;
  if (ResumeThread(record_->handle) == static_cast<DWORD>(-1)) {
    // The thread never ran and keeps its hold on the record: a small leak in a
    // case that needs a broken system, against a thread that might still run.
    CloseThread(record_);
    return false;
  }
  return true;
}

void ZNThread::Join() { WaitAndClose(record_, INFINITE); }

void ZNThread::TimeJoin(unsigned ms) { WaitAndClose(record_, ms); }

bool ZNThread::IsRunning() const { return record_ && record_->running; }

unsigned long ZNThread::GetThreadID() const {
  if (!record_ || !record_->running) return 0;
  return record_->thread_id;
}

ZNThread::operator void*() const { return record_ ? record_->handle : INVALID_HANDLE_VALUE; }

void ZNThread::Exit(unsigned code) {
  if (internal::ThreadRecord* record = t_current_record) FinishOnThread(record);
  _endthreadex(code);
}

unsigned long ZNThread::GetCurrentThreadID() { return ::GetCurrentThreadId(); }

void ZNThread::Sleep(unsigned ms) { ::Sleep(ms); }

void ZNThread::yield() { ::Sleep(0); }

long ZNThread::LiveRecordsForTesting() { return g_live_records.load(); }

unsigned __stdcall ZNThread::ThreadProc(void* param) {
  internal::ThreadRecord* record = static_cast<internal::ThreadRecord*>(param);
  record->running = true;
  t_current_record = record;
  unsigned code = 0;
  if (record->function) {
    try {
      record->function(record->argument);
    } catch (const std::exception& e) {
      ZN_LOG_ERROR(L"ZNThread: thread function threw: " << e.what());
      code = 1;
    } catch (...) {
      ZN_LOG_ERROR(L"ZNThread: thread function threw an unknown exception");
      code = 1;
    }
  }
  FinishOnThread(record);
  return code;
}

}  // namespace ZnLib
