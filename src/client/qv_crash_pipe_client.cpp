#include "src/client/qv_crash_pipe_client.h"

#include <cstdint>

#include "src/client/qv_crash_pipe_protocol.h"

namespace ZnLib {

namespace {

// The time left until `deadline` (GetTickCount64 milliseconds), 0 once past.
DWORD Remaining(ULONGLONG deadline) {
  const ULONGLONG now = GetTickCount64();
  return now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
}

// Finishes one overlapped transfer within `timeout_ms`; a transfer still
// running then is cancelled and waited for, so `overlapped` and the buffer
// are free again when this returns.
bool FinishIo(HANDLE pipe, OVERLAPPED* overlapped, BOOL started, DWORD timeout_ms,
              DWORD* transferred) {
  if (!started && GetLastError() != ERROR_IO_PENDING) return false;
  if (WaitForSingleObject(overlapped->hEvent, timeout_ms) != WAIT_OBJECT_0) {
    CancelIo(pipe);
    GetOverlappedResult(pipe, overlapped, transferred, TRUE);
    return false;
  }
  return GetOverlappedResult(pipe, overlapped, transferred, FALSE) != FALSE;
}

class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
  ~ScopedHandle() {
    if (handle_ && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ && handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

}  // namespace

bool QVRequestCrashDump(const wchar_t* pipe_name, EXCEPTION_POINTERS* exception, DWORD timeout_ms,
                        wchar_t* dump_path, size_t capacity, DWORD thread_id) {
  if (dump_path && capacity > 0) dump_path[0] = L'\0';
  if (!pipe_name) return false;
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;

  HANDLE opened = INVALID_HANDLE_VALUE;
  for (;;) {
    // Identification level only: the server learns who asks, it cannot act
    // as this process.
    opened = CreateFileW(pipe_name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                         nullptr);
    if (opened != INVALID_HANDLE_VALUE) break;
    if (GetLastError() != ERROR_PIPE_BUSY) return false;
    const DWORD left = Remaining(deadline);
    if (left == 0 || !WaitNamedPipeW(pipe_name, left)) return false;
  }
  ScopedHandle pipe(opened);
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr)) return false;

  ScopedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.valid()) return false;

  QVCrashDumpRequest request = {};
  request.magic = kQVCrashPipeMagic;
  request.version = kQVCrashPipeVersion;
  if (exception) {
    request.thread_id = thread_id != 0 ? thread_id : GetCurrentThreadId();
    request.exception_pointers = reinterpret_cast<uintptr_t>(exception);
  }
  OVERLAPPED overlapped = {};
  overlapped.hEvent = event.get();
  DWORD transferred = 0;
  BOOL started = WriteFile(pipe.get(), &request, sizeof(request), nullptr, &overlapped);
  if (!FinishIo(pipe.get(), &overlapped, started, Remaining(deadline), &transferred) ||
      transferred != sizeof(request)) {
    return false;
  }

  QVCrashDumpReply reply = {};
  overlapped = OVERLAPPED();
  overlapped.hEvent = event.get();
  ResetEvent(event.get());
  started = ReadFile(pipe.get(), &reply, sizeof(reply), nullptr, &overlapped);
  if (!FinishIo(pipe.get(), &overlapped, started, Remaining(deadline), &transferred) ||
      transferred != sizeof(reply)) {
    return false;
  }
  if (reply.magic != kQVCrashPipeMagic || reply.version != kQVCrashPipeVersion ||
      reply.result != 0 || reply.path_length >= kQVCrashDumpPathMax) {
    return false;
  }
  if (dump_path && capacity > reply.path_length) {
    for (uint32_t i = 0; i < reply.path_length; ++i) dump_path[i] = static_cast<wchar_t>(reply.dump_path[i]);
    dump_path[reply.path_length] = L'\0';
  }
  return true;
}

}  // namespace ZnLib
