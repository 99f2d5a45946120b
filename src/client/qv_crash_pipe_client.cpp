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

namespace {

enum class Exchange { kDone, kFailed, kRefused };

// One connection's request and reply. kRefused: the server hung up before it
// took the request or before it answered (it was serving as many clients as
// it serves at once), so a later connection may be served.
Exchange ExchangeOnce(HANDLE pipe, HANDLE event, EXCEPTION_POINTERS* exception, DWORD thread_id,
                      ULONGLONG deadline, QVCrashDumpReply* reply) {
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) return Exchange::kRefused;

  QVCrashDumpRequest request = {};
  request.magic = kQVCrashPipeMagic;
  request.version = kQVCrashPipeVersion;
  if (exception) {
    request.thread_id = thread_id != 0 ? thread_id : GetCurrentThreadId();
    request.exception_pointers = reinterpret_cast<uintptr_t>(exception);
  }
  OVERLAPPED overlapped = {};
  overlapped.hEvent = event;
  ResetEvent(event);
  DWORD transferred = 0;
  BOOL started = WriteFile(pipe, &request, sizeof(request), nullptr, &overlapped);
  if (!started && GetLastError() != ERROR_IO_PENDING) return Exchange::kRefused;
  if (!FinishIo(pipe, &overlapped, started, Remaining(deadline), &transferred) ||
      transferred != sizeof(request)) {
    return Exchange::kFailed;
  }

  overlapped = OVERLAPPED();
  overlapped.hEvent = event;
  ResetEvent(event);
  started = ReadFile(pipe, reply, sizeof(*reply), nullptr, &overlapped);
  if (!started && GetLastError() != ERROR_IO_PENDING) {
    const DWORD error = GetLastError();
    return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ? Exchange::kRefused
                                                                           : Exchange::kFailed;
  }
  if (!FinishIo(pipe, &overlapped, started, Remaining(deadline), &transferred)) {
    const DWORD error = GetLastError();
    return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ? Exchange::kRefused
                                                                           : Exchange::kFailed;
  }
  return transferred == sizeof(*reply) ? Exchange::kDone : Exchange::kFailed;
}

}  // namespace

bool QVRequestCrashDump(const wchar_t* pipe_name, EXCEPTION_POINTERS* exception, DWORD timeout_ms,
                        wchar_t* dump_path, size_t capacity, DWORD thread_id) {
  if (dump_path && capacity > 0) dump_path[0] = L'\0';
  if (!pipe_name) return false;
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;

  ScopedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.valid()) return false;

  QVCrashDumpReply reply = {};
  // Until the deadline: a busy name is waited for, a refused connection is
  // made again after a short pause (the server frees a slot within seconds).
  DWORD pause_ms = 50;
  for (;;) {
    HANDLE opened = CreateFileW(pipe_name, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING,
                                // Identification level only: the server
                                // learns who asks, it cannot act as this
                                // process.
                                FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT |
                                    SECURITY_IDENTIFICATION,
                                nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
      if (GetLastError() != ERROR_PIPE_BUSY) return false;
      const DWORD left = Remaining(deadline);
      if (left == 0 || !WaitNamedPipeW(pipe_name, left)) return false;
      continue;
    }
    Exchange result;
    {
      ScopedHandle pipe(opened);
      result = ExchangeOnce(pipe.get(), event.get(), exception, thread_id, deadline, &reply);
    }
    if (result == Exchange::kDone) break;
    if (result == Exchange::kFailed) return false;
    const DWORD left = Remaining(deadline);
    if (left == 0) return false;
    Sleep(left < pause_ms ? left : pause_ms);
    if (pause_ms < 500) pause_ms *= 2;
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
