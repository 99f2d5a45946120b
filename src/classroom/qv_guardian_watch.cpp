/*
 * Runs a background loop that searches the process list for a program's image name and launches
 * the program when it is absent. Start clears the stop flag and creates the thread, whose entry
 * function hands the record to the loop. The loop and Stop share the atomic flag, but thread_ has
 * no lock, so calls to Start and Stop must not overlap.
 */
#include "src/classroom/qv_guardian_watch.h"

#include <windows.h>

#include <boost/shared_ptr.hpp>

#include <exception>
#include <vector>

#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_log.h"
#include "common/foundation/zn_string_convert.h"
#include "common/foundation/zn_string_utils.h"
#include "common/system/zn_process_entry.h"
#include "common/system/zn_tool_help.h"
#include "src/client/qv_path_utils.h"

namespace ZnLib {

namespace {

// The flag is looked at this often while the watch waits out its second, so
// that process exit is not held up longer than needed.
const unsigned kWatchPeriodMs = 1000;
const unsigned kStopPollMs = 50;

void StartGuardian(const std::wstring& path) {
  // The quotes keep a path with spaces in one piece. CreateProcessW may write to its command line,
  // so it gets a mutable, terminated copy.
  std::wstring command = L"\"" + path + L"\"";
  std::vector<wchar_t> line(command.begin(), command.end());
  line.push_back(L'\0');
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW | STARTF_FORCEOFFFEEDBACK;
  startup.wShowWindow = SW_SHOW;
  PROCESS_INFORMATION process = {};
  if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                     &process)) {
    // Closing the handles leaves the new process running; kept open, they would leak at each
    // restart.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
}

void WatchLoop(QVGuardianWatch& watch) {
  // Read once: a path set later takes effect at the next Start.
  const std::wstring path = watch.GuardianPath();
  const std::wstring image = ZNFilePathUtils::FileName(path);
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) session = 0;
  while (!watch.stop_requested()) {
    if (!FindProcessByName(image, session)) StartGuardian(path);
    for (unsigned waited = 0; waited < kWatchPeriodMs && !watch.stop_requested();
         waited += kStopPollMs) {
      Sleep(kStopPollMs);
    }
  }
}

}  // namespace

QVGuardianWatch::~QVGuardianWatch() { Stop(); }

QVGuardianWatch& QVGuardianWatch::Instance() {
  static QVGuardianWatch instance;
  return instance;
}

bool QVGuardianWatch::Start() {
  if (thread_ && thread_->IsRunning()) return false;
  // A thread that ended by itself, after an exception, is joined before it is replaced.
  if (thread_) thread_->Join();
  // Stop leaves the flag set; without this a restarted loop would end before its first look.
  stop_ = false;
  thread_.reset(new ZNThread(&GuardianWatchThread, this));
  if (!thread_->Start()) {
    thread_.reset();
    return false;
  }
  return true;
}

void QVGuardianWatch::Stop() {
  stop_ = true;
  if (thread_) {
    thread_->Join();
    thread_.reset();
  }
}

std::wstring QVGuardianWatch::GuardianPath() const {
  return guardian_path_.empty() ? QVPathUtils::GetGuardianExePath() : guardian_path_;
}

void GuardianWatchThread(void* record) {
  // An exception leaving the thread's entry could end the program; caught here, it ends only the
  // watch, until Start is called again.
  try {
    WatchLoop(*static_cast<QVGuardianWatch*>(record));
  } catch (const std::exception& e) {
    ZN_LOG_ERROR(L"GuardianWatchThread: " << ZNStringConvert::CharToZNString(e.what()));
  } catch (...) {
    ZN_LOG_ERROR(L"GuardianWatchThread: unknown exception");
  }
}

bool FindProcessByName(const std::wstring& name, DWORD session) {
  ZNToolHelp help(ZNToolHelp::kProcesses, 0);
  boost::shared_ptr<ZNProcessEntry> entry(new ZNProcessEntry);
  for (bool more = help.ProcessFirst(entry); more; more = help.ProcessNext(entry)) {
    std::wstring image;
    if (!entry->GetExeName(image) || ZNStringUtils::CompareNoCase(image, name) != 0) continue;
    unsigned pid = 0;
    DWORD its_session = 0;
    // An entry whose id or session can't be read doesn't count, and the search goes on.
    if (entry->GetPID(pid) && ProcessIdToSessionId(pid, &its_session) && its_session == session) return true;
  }
  return false;
}

}  // namespace ZnLib
