#ifndef COMMON_SYSTEM_ZN_PROCESS_SHELL_H_
#define COMMON_SYSTEM_ZN_PROCESS_SHELL_H_

#include <windows.h>

#include <memory>
#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

namespace internal {
struct ShellInputWriter;
}  // namespace internal

// Runs a console program hidden, with its standard input, output and error on
// pipes of its own: the input text is handed over once, then the caller polls
// or waits and collects what the program printed.
//
// The command line is the quoted program path, a blank and the arguments
// exactly as given. The input is written by a helper thread and its pipe is
// closed afterwards, so a program that reads its input to the end finishes,
// and one that prints a lot before it reads does not lock up against Start.
// Only the child holds its ends of the pipes: the caller's ends are not
// inherited, and a child inherits no handle but its own three, also when
// another thread starts a child at the same time. A start whose handle list
// the system refuses is made again with the list, a few times, and then
// fails: it is never made without the list. Stop does not wait for a
// grandchild that inherited the child's input: the pending write is
// cancelled, and where the cancel does not end it within two seconds our end
// of the pipe is closed, so Stop is bounded. The input pipe has a random
// name, is refused to a process that made that name first, to other users
// and to other machines.
//
// ReadStdout never blocks. ReadStdError waits until the child writes to
// standard error or ends (a grandchild that inherited the pipe and lives on
// is not waited for): callers that need both read standard error after the
// child has ended. One object belongs to one thread; it owns its handles
// and cannot be copied.
class ZN_API ZNProcessShell {
 public:
  ZNProcessShell(const std::wstring& program, const std::wstring& arguments);
  // Stops the child as Stop does.
  ~ZNProcessShell();
  ZNProcessShell(const ZNProcessShell&) = delete;
  ZNProcessShell& operator=(const ZNProcessShell&) = delete;

  // Starts the child and begins writing `input` to it. False, with no child
  // left behind, when a pipe, the process or the writer can't be made. A
  // child started before is stopped first.
  bool Start(std::string input);
  bool IsRunning() const;
  // True when there is no child or it ends within `timeoutMs`.
  bool Join(unsigned long timeoutMs) const;
  // The child's exit code (STILL_ACTIVE while it runs); 0 when it can't be
  // read.
  unsigned long GetExitCode() const;
  // What standard output holds now; empty when nothing waits.
  std::string ReadStdout();
  // What standard error holds: waits until something is written or the
  // child has ended (not for a grandchild that inherited the pipe).
  std::string ReadStdError();
  // Terminates a child that still runs (exit code 0), waits for it to go and
  // closes every handle.
  void Stop();

  // Makes the next `count` starts in the process find their handle list
  // refused, as Wine's server now and then refuses one.
  static void SetHandleListRefusalsForTesting(unsigned count);
  // The next start names the input pipe `name` instead of a random name.
  static void SetInputPipeNameForTesting(const std::wstring& name);
  // Stop's cancel of a pending input write does nothing, as where the
  // system refuses or loses it.
  static void SetInputCancelIgnoredForTesting(bool ignored);
  // Input writes that outlived both the cancel and the close of our end in
  // this process; their OVERLAPPED and text were left to the system.
  static long InputWritesLeftInFlightForTesting();

 private:
  void CloseAllHandle();

  std::wstring program_;
  std::wstring arguments_;
  HANDLE process_;
  HANDLE inputWrite_;
  HANDLE outputRead_;
  HANDLE errorRead_;
  HANDLE inputRead_;
  HANDLE outputWrite_;
  HANDLE errorWrite_;
  std::unique_ptr<internal::ShellInputWriter> writer_;
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_PROCESS_SHELL_H_
