#include "guardian/qv_guardian_startup.h"

namespace ZnLib {

namespace {

// The path as the file system resolves it, for comparing: full, long names,
// without a "\\?\" prefix (GetFullPathNameW keeps one as it is).
std::wstring Canonical(const std::wstring& path) {
  if (path.empty()) return path;
  std::wstring text = path;
  if (text.compare(0, 8, L"\\\\?\\UNC\\") == 0) {
    text = L"\\\\" + text.substr(8);
  } else if (text.compare(0, 4, L"\\\\?\\") == 0) {
    text.erase(0, 4);
  }
  wchar_t full[MAX_PATH * 2] = {};
  DWORD length = GetFullPathNameW(text.c_str(), MAX_PATH * 2, full, nullptr);
  if (length == 0 || length >= MAX_PATH * 2) return text;
  wchar_t long_name[MAX_PATH * 2] = {};
  const DWORD long_length = GetLongPathNameW(full, long_name, MAX_PATH * 2);
  if (long_length == 0 || long_length >= MAX_PATH * 2) return std::wstring(full, length);
  return std::wstring(long_name, long_length);
}

// The volume and file index of an existing file, whatever path names it (a
// junction or another link on the way, a prefix); false when it cannot be
// opened.
bool FileIdentity(const std::wstring& path, BY_HANDLE_FILE_INFORMATION* info) {
  HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const BOOL ok = GetFileInformationByHandle(file, info);
  CloseHandle(file);
  return ok != FALSE;
}

// Whether two paths name the same file: the same spelling once canonical,
// or the same file on the same volume.
bool SameFile(const std::wstring& a, const std::wstring& b) {
  if (CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                           static_cast<int>(b.size()), TRUE) == CSTR_EQUAL) {
    return true;
  }
  BY_HANDLE_FILE_INFORMATION first = {};
  BY_HANDLE_FILE_INFORMATION second = {};
  return FileIdentity(a, &first) && FileIdentity(b, &second) &&
         first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
         first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
}

}  // namespace

QVGuardianStartup::QVGuardianStartup(const std::wstring& pipe_name, BindCore bind_core,
                                     const std::wstring& reported_client)
    : pipe_name_(pipe_name), bind_core_(bind_core), reported_client_(Canonical(reported_client)) {}

QVGuardianStartup::~QVGuardianStartup() {
  if (server_) server_->Stop();
  AcquireSRWLockExclusive(&lock_);
  stopping_ = true;
  ReleaseSRWLockExclusive(&lock_);
  WakeAllConditionVariable(&changed_);
  if (report_thread_) {
    WaitForSingleObject(report_thread_, INFINITE);
    CloseHandle(report_thread_);
  }
}

void QVGuardianStartup::Run(const std::wstring& dump_folder) {
  if (!server_ && !dump_folder.empty()) {
    // Without a thread of their own the reports run on the server's
    // threads, as the one way left to report at all.
    if (!report_thread_) {
      report_thread_ = CreateThread(nullptr, 0, &QVGuardianStartup::ReportThread, this, 0, nullptr);
    }
    server_.reset(new CrashGenerationServer(pipe_name_, nullptr, &OnCrashClientConnected, this,
                                            &OnCrashDumpRequest, this, &OnCrashClientEnded, this,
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

size_t QVGuardianStartup::ServingClientsForTesting() const {
  AcquireSRWLockShared(&lock_);
  const size_t serving = serving_clients_;
  ReleaseSRWLockShared(&lock_);
  return serving;
}

void QVGuardianStartup::OnCrashClientConnected(void* self, const CrashClientInfo*) {
  QVGuardianStartup* startup = static_cast<QVGuardianStartup*>(self);
  AcquireSRWLockExclusive(&startup->lock_);
  ++startup->serving_clients_;
  ReleaseSRWLockExclusive(&startup->lock_);
}

void QVGuardianStartup::OnCrashClientEnded(void* self, const CrashClientInfo*) {
  QVGuardianStartup* startup = static_cast<QVGuardianStartup*>(self);
  AcquireSRWLockExclusive(&startup->lock_);
  --startup->serving_clients_;
  ReleaseSRWLockExclusive(&startup->lock_);
}

bool QVGuardianStartup::TakeReport(const CrashClientInfo& client) {
  if (reported_client_.empty() || client.image_path.empty()) return false;
  if (!SameFile(Canonical(client.image_path), reported_client_)) return false;
  AcquireSRWLockExclusive(&lock_);
  const bool first = reported_.insert({client.process_id, client.creation_time}).second;
  ReleaseSRWLockExclusive(&lock_);
  return first;
}

void QVGuardianStartup::OnCrashDumpRequest(void* self, const CrashClientInfo* client,
                                           const std::wstring* dump_path) {
  QVGuardianStartup* startup = static_cast<QVGuardianStartup*>(self);
  if (client == nullptr || dump_path == nullptr) return;
  PendingReport report = {*client, *dump_path};
  if (!startup->report_thread_) {
    startup->Report(report);
    return;
  }
  AcquireSRWLockExclusive(&startup->lock_);
  startup->pending_.push_back(report);
  ReleaseSRWLockExclusive(&startup->lock_);
  WakeAllConditionVariable(&startup->changed_);
}

DWORD WINAPI QVGuardianStartup::ReportThread(void* self) {
  static_cast<QVGuardianStartup*>(self)->RunReports();
  return 0;
}

void QVGuardianStartup::RunReports() {
  for (;;) {
    AcquireSRWLockExclusive(&lock_);
    while (pending_.empty() && !stopping_) {
      SleepConditionVariableSRW(&changed_, &lock_, INFINITE, 0);
    }
    if (pending_.empty()) {
      ReleaseSRWLockExclusive(&lock_);
      return;
    }
    const PendingReport report = pending_.front();
    pending_.pop_front();
    ReleaseSRWLockExclusive(&lock_);
    Report(report);
  }
}

void QVGuardianStartup::Report(const PendingReport& report) {
  if (!TakeReport(report.client)) return;
  // The report loads the configuration and writes the log: it must not run
  // the core while the main thread is still starting it.
  if (!WaitForCoreStarted()) return;
  const QVGuardianBinding::Entries* core = bind_core_();
  if (core) core->report_crash(report.dump_path.c_str());
}

bool QVGuardianStartup::WaitForCoreStarted() {
  AcquireSRWLockExclusive(&lock_);
  ++waiting_reports_;
  while (!core_started_ && !stopping_) SleepConditionVariableSRW(&changed_, &lock_, INFINITE, 0);
  --waiting_reports_;
  const bool started = core_started_;
  ReleaseSRWLockExclusive(&lock_);
  return started;
}

void QVGuardianStartup::SetCoreStarted() {
  AcquireSRWLockExclusive(&lock_);
  core_started_ = true;
  ReleaseSRWLockExclusive(&lock_);
  WakeAllConditionVariable(&changed_);
}

}  // namespace ZnLib
