#ifndef SRC_TEACHER_QV_CRASH_HANDLER_H_
#define SRC_TEACHER_QV_CRASH_HANDLER_H_

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>

#include "src/client/qv_crash_pipe_client.h"

namespace ZnLib {

// The teacher client's crash handler: when the process crashes it asks the
// guardian, over the crash pipe (src/client/qv_crash_pipe_protocol.h), to
// write a minidump of it, then ends the process.
//
// It reports what a user would call a crash: unhandled SEH exceptions
// (access violations, stack overflows, ...), abort(), C++ exceptions nobody
// catches and other std::terminate paths, pure virtual calls and invalid
// parameters to the C runtime. The request itself runs on a thread started
// in advance, so a crashing thread whose stack is used up only has to wake
// it and wait; everything the request needs (events, the pipe's name in its
// final form) is made then too, so the crash path takes no lock the crashed
// thread may hold (the heap's, the loader's) and every wait is bounded.
//
// A second thread that crashes while a report is under way waits, bounded,
// until that report is done (the first one then ends the process): ending
// the process at once would end it under the guardian reading it.
//
// One handler per process is active at a time (the last one installed);
// destroying it restores what it replaced. A pipe without a server is
// noticed only at crash time, when the request fails and the process ends
// without a dump.
class QVCrashHandler {
 public:
  // Exception codes recorded in the dump for crashes that are no SEH
  // exception of their own.
  static constexpr DWORD kAbortCode = 0xE0515601;
  static constexpr DWORD kTerminateCode = 0xE0515602;
  static constexpr DWORD kPureCallCode = 0xE0515603;
  static constexpr DWORD kInvalidParameterCode = 0xE0515604;

  // `dump_folder` is where the dumps go; the guardian chooses for itself,
  // so it is kept only for the log. `server_image`: the guardian's program
  // file; a crash goes only to a pipe that process serves
  // (QVCrashPipeTarget), empty: to any.
  QVCrashHandler(const std::wstring& pipe_name, const std::wstring& dump_folder,
                 const std::wstring& server_image);
  ~QVCrashHandler();
  QVCrashHandler(const QVCrashHandler&) = delete;
  QVCrashHandler& operator=(const QVCrashHandler&) = delete;

  // Asks for a dump with this exception (null: a dump of the running
  // process) and waits for it. True when the guardian wrote it. A call
  // while another one's report is under way asks for no dump: it waits,
  // bounded, until that report is done and returns false.
  bool WriteDump(EXCEPTION_POINTERS* exception);

  // The file of the last dump written, when the guardian named it.
  std::wstring LastDumpPath() const;

  // How long a crash waits for its dump (a minute). Tests that crash on a
  // loaded machine wait longer: a client that stops waiting ends while its
  // dump is still being read, and the dump loses the crash.
  void SetDumpTimeoutForTesting(DWORD ms) { dump_timeout_ms_.store(ms); }

  // The installed handler, or null.
  static QVCrashHandler* Current();

 private:
  static LONG WINAPI UnhandledFilter(EXCEPTION_POINTERS* exception);
  static void AbortSignal(int signal);
  static void Terminate();
  static void PureCall();
  static void InvalidParameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int,
                               uintptr_t);
  // Reports a crash that came with no exception record of its own and ends
  // the process.
  [[noreturn]] static void ReportAndExit(DWORD code);
  static DWORD WINAPI RequestThread(void* self);

  std::wstring pipe_name_;
  std::wstring dump_folder_;
  HANDLE request_event_ = nullptr;  // auto-reset: a request is waiting
  HANDLE done_event_ = nullptr;     // auto-reset: the request was served
  HANDLE thread_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};  // the request thread is in its loop
  std::atomic<DWORD> dump_timeout_ms_;
  std::atomic<LONG> reporting_{0};
  // Requests the request thread has finished; a waiting second crash
  // watches it move past the one under way.
  std::atomic<LONG> served_{0};
  std::unique_ptr<QVCrashPipeTarget> target_;
  EXCEPTION_POINTERS* request_exception_ = nullptr;
  DWORD request_thread_id_ = 0;
  bool request_result_ = false;
  wchar_t dump_path_[MAX_PATH] = {};

  LPTOP_LEVEL_EXCEPTION_FILTER previous_filter_ = nullptr;
  void (*previous_abort_)(int) = nullptr;
  void (*previous_terminate_)() = nullptr;
  void (*previous_purecall_)() = nullptr;
  void (*previous_invalid_parameter_)(const wchar_t*, const wchar_t*, const wchar_t*,
                                      unsigned int, uintptr_t) = nullptr;
};

// The program's one handler on the pipe of this session's guardian (the
// install's QVTeacherProtect.exe), dumps in the temporary folder. Remove
// deletes it; both are for the program entry.
void InstallCrashHandler();
void RemoveCrashHandler();

}  // namespace ZnLib

#endif  // SRC_TEACHER_QV_CRASH_HANDLER_H_
