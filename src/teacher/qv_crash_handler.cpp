#include "src/teacher/qv_crash_handler.h"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <memory>

#include "common/foundation/zn_file_system_utils.h"
#include "common/foundation/zn_log.h"
#include "src/client/qv_crash_pipe_client.h"
#include "src/client/qv_crash_pipe_name.h"
#include "src/client/qv_path_utils.h"

namespace ZnLib {
namespace {

// Writing a dump of a big process takes a while; a guardian that never
// answers must not keep a crashed client around for ever.
constexpr DWORD kDumpTimeoutMs = 60000;
// How long installing waits for the request thread to run.
constexpr DWORD kThreadStartMs = 10000;
// Stack kept back on the installing thread for the filter after an overflow.
constexpr ULONG kStackGuarantee = 32 * 1024;

std::atomic<QVCrashHandler*> g_current{nullptr};
std::unique_ptr<QVCrashHandler> g_program_handler;

}  // namespace

QVCrashHandler::QVCrashHandler(const std::wstring& pipe_name, const std::wstring& dump_folder,
                               const std::wstring& server_image)
    : pipe_name_(pipe_name),
      dump_folder_(dump_folder),
      dump_timeout_ms_(kDumpTimeoutMs),
      target_(new QVCrashPipeTarget(pipe_name.c_str(), server_image)) {
  request_event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  done_event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!target_->Ready()) {
    ZN_LOG_ERROR(L"QVCrashHandler: the crash pipe " << pipe_name_ << L" can't be reached this way");
  } else if (request_event_ != nullptr && done_event_ != nullptr) {
    thread_ = CreateThread(nullptr, 64 * 1024, &QVCrashHandler::RequestThread, this, 0, nullptr);
  }
  // A new thread first attaches to every loaded library under the loader
  // lock. A crash with that lock held (a fault inside a library's entry
  // point, say) before the thread got through would leave it stuck there
  // and the crash waiting for it: the handler counts as installed only once
  // its thread runs.
  const ULONGLONG start_deadline = GetTickCount64() + kThreadStartMs;
  while (thread_ != nullptr && !running_.load() && GetTickCount64() < start_deadline) Sleep(1);
  if (thread_ != nullptr && !running_.load()) {
    ZN_LOG_ERROR(L"QVCrashHandler: the request thread has not started yet");
  }
  if (thread_ == nullptr) {
    ZN_LOGF_ERROR(L"QVCrashHandler: no request thread (%lu); crashes go unreported",
                  GetLastError());
  }

  ULONG guarantee = kStackGuarantee;
  SetThreadStackGuarantee(&guarantee);
  previous_filter_ = SetUnhandledExceptionFilter(&QVCrashHandler::UnhandledFilter);
  previous_abort_ = std::signal(SIGABRT, &QVCrashHandler::AbortSignal);
  previous_terminate_ = std::set_terminate(&QVCrashHandler::Terminate);
  previous_purecall_ = _set_purecall_handler(&QVCrashHandler::PureCall);
  previous_invalid_parameter_ = _set_invalid_parameter_handler(&QVCrashHandler::InvalidParameter);
  g_current.store(this);
  ZN_LOG_INFO(L"QVCrashHandler: reporting to " << pipe_name_ << L", dumps in " << dump_folder_);
}

QVCrashHandler::~QVCrashHandler() {
  QVCrashHandler* self = this;
  if (g_current.compare_exchange_strong(self, nullptr)) {
    SetUnhandledExceptionFilter(previous_filter_);
    std::signal(SIGABRT, previous_abort_ == SIG_ERR ? SIG_DFL : previous_abort_);
    std::set_terminate(previous_terminate_);
    _set_purecall_handler(previous_purecall_);
    _set_invalid_parameter_handler(previous_invalid_parameter_);
  }
  if (thread_ != nullptr) {
    stop_.store(true);
    SetEvent(request_event_);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
  }
  if (request_event_ != nullptr) CloseHandle(request_event_);
  if (done_event_ != nullptr) CloseHandle(done_event_);
}

QVCrashHandler* QVCrashHandler::Current() { return g_current.load(); }

std::wstring QVCrashHandler::LastDumpPath() const { return dump_path_; }

bool QVCrashHandler::WriteDump(EXCEPTION_POINTERS* exception) {
  if (thread_ == nullptr) return false;
  // A little longer than the request itself waits, without wrapping.
  const DWORD timeout = dump_timeout_ms_.load();
  const DWORD wait = timeout > INFINITE - 5000 ? INFINITE : timeout + 5000;
  const LONG served_before = served_.load();
  // One report at a time. A thread crashing meanwhile gets no dump of its
  // own, but it must not end the process while the guardian still reads it:
  // it waits until that request is served (the crash that made it then ends
  // the process), also when it is the reporting thread crashing again.
  if (reporting_.exchange(1) != 0) {
    const ULONGLONG deadline = GetTickCount64() + wait;
    while (reporting_.load() != 0 && served_.load() == served_before &&
           (wait == INFINITE || GetTickCount64() < deadline)) {
      Sleep(10);
    }
    return false;
  }
  request_exception_ = exception;
  request_thread_id_ = GetCurrentThreadId();
  request_result_ = false;
  SetEvent(request_event_);
  const bool served = WaitForSingleObject(done_event_, wait) == WAIT_OBJECT_0;
  const bool result = served && request_result_;
  reporting_.store(0);
  return result;
}

DWORD WINAPI QVCrashHandler::RequestThread(void* context) {
  auto* self = static_cast<QVCrashHandler*>(context);
  self->running_.store(true);
  for (;;) {
    WaitForSingleObject(self->request_event_, INFINITE);
    if (self->stop_.load()) return 0;
    self->dump_path_[0] = L'\0';
    self->request_result_ = self->target_->Request(self->request_exception_, self->dump_timeout_ms_.load(),
                                                   self->dump_path_, MAX_PATH, self->request_thread_id_);
    self->served_.fetch_add(1);
    SetEvent(self->done_event_);
  }
}

LONG WINAPI QVCrashHandler::UnhandledFilter(EXCEPTION_POINTERS* exception) {
  QVCrashHandler* self = g_current.load();
  if (self == nullptr) return EXCEPTION_CONTINUE_SEARCH;
  self->WriteDump(exception);
  // The crash is reported; ending here keeps the system's own error box and
  // a debugger's second chance out of the way.
  TerminateProcess(GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

// On 32-bit x86, RtlCaptureContext reads the caller's registers through its
// frame pointer: without one (gcc omits it at -O2) it faults on EBP = 0, and
// the dump would record that fault instead of the code given here.
#if defined(__i386__)
__attribute__((optimize("no-omit-frame-pointer")))
#endif
void QVCrashHandler::ReportAndExit(DWORD code) {
  CONTEXT context = {};
  RtlCaptureContext(&context);
  EXCEPTION_RECORD record = {};
  record.ExceptionCode = code;
  record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
#if defined(_M_X64) || defined(__x86_64__)
  record.ExceptionAddress = reinterpret_cast<void*>(context.Rip);
#else
  record.ExceptionAddress = reinterpret_cast<void*>(context.Eip);
#endif
  EXCEPTION_POINTERS pointers = {&record, &context};
  if (QVCrashHandler* self = g_current.load()) self->WriteDump(&pointers);
  TerminateProcess(GetCurrentProcess(), code);
  for (;;) Sleep(INFINITE);
}

void QVCrashHandler::AbortSignal(int) { ReportAndExit(kAbortCode); }
void QVCrashHandler::Terminate() { ReportAndExit(kTerminateCode); }
void QVCrashHandler::PureCall() { ReportAndExit(kPureCallCode); }
void QVCrashHandler::InvalidParameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int,
                                      uintptr_t) {
  ReportAndExit(kInvalidParameterCode);
}

void InstallCrashHandler() {
  std::wstring temp;
  if (!ZNFileSystemUtils::MyGetTempPath(temp)) temp.clear();
  g_program_handler =
      std::make_unique<QVCrashHandler>(QVCrashPipeNameOfThisSession(), temp, QVPathUtils::GetGuardianExePath());
}

void RemoveCrashHandler() { g_program_handler.reset(); }

}  // namespace ZnLib
