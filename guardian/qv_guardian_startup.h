#ifndef GUARDIAN_QV_GUARDIAN_STARTUP_H_
#define GUARDIAN_QV_GUARDIAN_STARTUP_H_

#include <windows.h>

#include <deque>
#include <memory>
#include <set>
#include <string>
#include <utility>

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
// in the dump folder.
//
// Only a crash of the installed teacher client is reported, and only once
// per process: the crash sender labels what it sends as the teacher
// client's, with the teacher's log. Other programs of the user may still be
// dumped (the dump stays in the dump folder), but they start no sender.
//
// Reports run one after another on a thread of their own, never on the
// crash server's: telling which program asked reads its program file (a
// slow disk or share), and a report may wait for the core. Meanwhile the
// server ends the connection and serves the next crash.
// Windows API only, like the rest of the program.
class QVGuardianStartup {
 public:
  // The program passes QVGuardianBinding::Bind.
  using BindCore = const QVGuardianBinding::Entries* (*)();

  // `reported_client`: the program file whose crashes are reported.
  QVGuardianStartup(const std::wstring& pipe_name, BindCore bind_core,
                    const std::wstring& reported_client);
  QVGuardianStartup(const QVGuardianStartup&) = delete;
  QVGuardianStartup& operator=(const QVGuardianStartup&) = delete;
  // Stops serving and joins the server's threads, then runs the reports
  // still waiting (when the core started) and joins their thread (the
  // program never does: it serves until it is terminated).
  ~QVGuardianStartup();

  // Serves the pipe with dumps into `dump_folder` (with its trailing
  // backslash; empty: no dumps are served), then binds and starts the core,
  // and then keeps the desktop shortcut (reports no longer wait for that).
  // Returns once the shortcut's upkeep has ended, also when the pipe could
  // not be served or the core not bound.
  void Run(const std::wstring& dump_folder);

  // How many reports wait for the core's start-up to end.
  size_t WaitingReportsForTesting() const;
  // How many crash clients the server is serving now.
  size_t ServingClientsForTesting() const;

 private:
  struct PendingReport {
    CrashClientInfo client;
    std::wstring dump_path;
  };

  static void OnCrashClientConnected(void* self, const CrashClientInfo* client);
  static void OnCrashClientEnded(void* self, const CrashClientInfo* client);
  static void OnCrashDumpRequest(void* self, const CrashClientInfo* client,
                                 const std::wstring* dump_path);
  static DWORD WINAPI ReportThread(void* self);
  void RunReports();
  void Report(const PendingReport& report);
  // True once for each process of the reported client.
  bool TakeReport(const CrashClientInfo& client);
  // False when the start-up is being ended before the core started.
  bool WaitForCoreStarted();
  void SetCoreStarted();

  const std::wstring pipe_name_;
  const BindCore bind_core_;
  const std::wstring reported_client_;
  std::unique_ptr<CrashGenerationServer> server_;

  mutable SRWLOCK lock_ = SRWLOCK_INIT;
  CONDITION_VARIABLE changed_ = CONDITION_VARIABLE_INIT;
  bool core_started_ = false;     // under lock_
  size_t waiting_reports_ = 0;    // under lock_
  size_t serving_clients_ = 0;    // under lock_
  std::deque<PendingReport> pending_;  // oldest first; under lock_
  bool stopping_ = false;         // under lock_
  HANDLE report_thread_ = nullptr;
  // (process id, creation time) of every process reported; under lock_.
  std::set<std::pair<DWORD, ULONGLONG>> reported_;
};

}  // namespace ZnLib

#endif  // GUARDIAN_QV_GUARDIAN_STARTUP_H_
