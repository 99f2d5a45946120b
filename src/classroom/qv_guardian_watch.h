#ifndef SRC_CLASSROOM_QV_GUARDIAN_WATCH_H_
#define SRC_CLASSROOM_QV_GUARDIAN_WATCH_H_

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>

#include "common/foundation/zn_thread.h"

namespace ZnLib {

// Keeps the guardian (QVTeacherProtect.exe in the install root) running for
// the whole life of the teacher client, so that its crashes always reach the
// guardian's crash-dump server: once a second, when no process of this
// Windows session has the guardian's image name, a new guardian is started.
// The guardian serves one pipe per session and keeps one instance per
// session, so another session's guardian does not count. A second copy
// started by mistake ends itself on the guardian's single-instance check.
//
// The program entry starts the watch once; at process exit Stop sets the
// flag and waits, which takes at most about a second.
class QVGuardianWatch {
 public:
  // Tests make their own; the program uses Instance.
  QVGuardianWatch() = default;
  // Stops a running watch.
  ~QVGuardianWatch();
  QVGuardianWatch(const QVGuardianWatch&) = delete;
  QVGuardianWatch& operator=(const QVGuardianWatch&) = delete;

  static QVGuardianWatch& Instance();

  // Starts GuardianWatchThread with this record; false when it runs already
  // or can't be started.
  bool Start();
  // Sets the stop flag and waits for the thread.
  void Stop();

  bool stop_requested() const { return stop_.load(); }
  // The program watched and started: the guardian of the install unless a
  // test named another; the watched image name is its file name.
  std::wstring GuardianPath() const;

  // Watches and starts `path` instead of the install's guardian.
  void SetGuardianPathForTesting(const std::wstring& path) { guardian_path_ = path; }

 private:
  std::unique_ptr<ZNThread> thread_;
  std::atomic<bool> stop_{false};
  std::wstring guardian_path_;
};

// The watch loop; `record` is a QVGuardianWatch.
void GuardianWatchThread(void* record);

// True when a running process of the Windows session `session` has the
// image name `name` (compared without case); false also when the process
// list can't be read.
bool FindProcessByName(const std::wstring& name, DWORD session);

}  // namespace ZnLib

#endif  // SRC_CLASSROOM_QV_GUARDIAN_WATCH_H_
