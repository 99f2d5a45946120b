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
  if (client == nullptr || !startup->TakeReport(*client)) return;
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
