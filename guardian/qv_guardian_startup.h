#ifndef GUARDIAN_QV_GUARDIAN_STARTUP_H_
#define GUARDIAN_QV_GUARDIAN_STARTUP_H_

#include <windows.h>

#include <memory>
#include <string>

#include "guardian/crash_generation_server.h"
#include "guardian/qv_guardian_binding.h"

namespace ZnLib {

// The guardian's start-up order. The crash pipe is served from the first
// moment, so that a crash of the teacher client while the guardian is still
// starting is dumped too; the core (Common, the configuration, the log) is
// bound and started after that on the calling thread.
//
// A dump requested meanwhile is written at once (the crashed process waits
// on the pipe for it), but its report runs the core, so the report waits
// until the core's start-up has ended: it is neither refused nor dropped.
// When the core cannot be bound the report is left out and the dump stays
// in the dump folder. Windows API only, like the rest of the program.
class QVGuardianStartup {
 public:
  // The program passes QVGuardianBinding::Bind.
  using BindCore = const QVGuardianBinding::Entries* (*)();

  QVGuardianStartup(const std::wstring& pipe_name, BindCore bind_core);
  QVGuardianStartup(const QVGuardianStartup&) = delete;
  QVGuardianStartup& operator=(const QVGuardianStartup&) = delete;
  // Stops serving and joins the server's threads (the program never does:
  // it serves until it is terminated).
  ~QVGuardianStartup();

  // Serves the pipe with dumps into `dump_folder` (with its trailing
  // backslash; empty: no dumps are served), then binds and starts the core,
  // and then keeps the desktop shortcut (reports no longer wait for that).
  // Returns once the shortcut's upkeep has ended, also when the pipe could
  // not be served or the core not bound.
  void Run(const std::wstring& dump_folder);

  // How many reports wait for the core's start-up to end.
  size_t WaitingReportsForTesting() const;

 private:
  static void OnCrashClientEvent(void* self, const CrashClientInfo* client);
  static void OnCrashDumpRequest(void* self, const CrashClientInfo* client,
                                 const std::wstring* dump_path);
  void WaitForCoreStarted();
  void SetCoreStarted();

  const std::wstring pipe_name_;
  const BindCore bind_core_;
  std::unique_ptr<CrashGenerationServer> server_;

  mutable SRWLOCK lock_ = SRWLOCK_INIT;
  CONDITION_VARIABLE changed_ = CONDITION_VARIABLE_INIT;
  bool core_started_ = false;     // under lock_
  size_t waiting_reports_ = 0;    // under lock_
};

}  // namespace ZnLib

#endif  // GUARDIAN_QV_GUARDIAN_STARTUP_H_
