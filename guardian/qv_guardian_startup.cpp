#include "guardian/qv_guardian_startup.h"

namespace ZnLib {

QVGuardianStartup::QVGuardianStartup(const std::wstring& pipe_name, BindCore bind_core)
    : pipe_name_(pipe_name), bind_core_(bind_core) {}

QVGuardianStartup::~QVGuardianStartup() {
  if (server_) server_->Stop();
}

void QVGuardianStartup::Run(const std::wstring& dump_folder) {
  if (!server_ && !dump_folder.empty()) {
    server_.reset(new CrashGenerationServer(pipe_name_, nullptr, &OnCrashClientEvent, this,
                                            &OnCrashDumpRequest, this, &OnCrashClientEvent, this,
                                            true, dump_folder));
    // A failed start is silent: the guardian then keeps only its instance
    // and the shortcut.
    if (!server_->Start()) server_.reset();
  }
  const QVGuardianBinding::Entries* core = bind_core_();
  if (core) core->start();
  SetCoreStarted();
  // The shortcut's upkeep calls the shell, which may take its time or never
  // return: a report waits for none of it.
  if (core && core->upkeep) core->upkeep();
}

size_t QVGuardianStartup::WaitingReportsForTesting() const {
  AcquireSRWLockShared(&lock_);
  const size_t waiting = waiting_reports_;
  ReleaseSRWLockShared(&lock_);
  return waiting;
}

void QVGuardianStartup::OnCrashClientEvent(void*, const CrashClientInfo*) {}

void QVGuardianStartup::OnCrashDumpRequest(void* self, const CrashClientInfo*,
                                           const std::wstring* dump_path) {
  QVGuardianStartup* startup = static_cast<QVGuardianStartup*>(self);
  // The report loads the configuration and writes the log: it must not run
  // the core while the main thread is still starting it.
  startup->WaitForCoreStarted();
  const QVGuardianBinding::Entries* core = startup->bind_core_();
  if (core && dump_path) core->report_crash(dump_path->c_str());
}

void QVGuardianStartup::WaitForCoreStarted() {
  AcquireSRWLockExclusive(&lock_);
  ++waiting_reports_;
  while (!core_started_) SleepConditionVariableSRW(&changed_, &lock_, INFINITE, 0);
  --waiting_reports_;
  ReleaseSRWLockExclusive(&lock_);
}

void QVGuardianStartup::SetCoreStarted() {
  AcquireSRWLockExclusive(&lock_);
  core_started_ = true;
  ReleaseSRWLockExclusive(&lock_);
  WakeAllConditionVariable(&changed_);
}

}  // namespace ZnLib
