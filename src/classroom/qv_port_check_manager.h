#ifndef SRC_CLASSROOM_QV_PORT_CHECK_MANAGER_H_
#define SRC_CLASSROOM_QV_PORT_CHECK_MANAGER_H_

#include <windows.h>

#include <memory>
#include <string>

#include "common/foundation/zn_mutex.h"
#include "common/foundation/zn_thread.h"

namespace ZnLib {

// Tells the teacher, once per process, when another program holds one of
// the TCP ports the local server (LOCALSERVER/Port) and the agent
// (AGENT/Port1 to Port3) must listen on. A port counts as taken by any row
// of the TCP table, whatever its state, unless its owner is the expected
// program (QVTeacher.exe for the local server, QVAgent.exe for the agent,
// compared without case) or the system's "[System Process]".
//
// The check runs on its own thread and, when something is taken, shows a
// modal message box owned by the main window from that thread; the thread
// ends when the box is closed. Release, called by the window's destructor,
// closes a box still open and waits for the thread, delivering meanwhile what
// the closing box sends its owner.
class QVPortCheckManager {
 public:
  // Tests make their own; the main window uses Instance.
  QVPortCheckManager() = default;
  ~QVPortCheckManager();
  QVPortCheckManager(const QVPortCheckManager&) = delete;
  QVPortCheckManager& operator=(const QVPortCheckManager&) = delete;

  static QVPortCheckManager& Instance();

  // The main window's one-shot timer: records the edition kind and the
  // window that owns the box, and starts the check when none was started
  // before. True when it started now.
  bool Start(int kind, HWND window);
  // The check; `record` is the manager.
  static void ThreadFunc(void* record);
  // Waits for the check to end and forgets it.
  void Release();
  // Start does nothing from now on: window tests hold the ports themselves,
  // and the check's owner lookup is slow under load.
  void DisableForTesting() { disabled_for_testing_ = true; }

  // The taken ports in the order local server, Port1, Port2, Port3, as
  // decimal texts joined by commas; empty when none is taken.
  static std::wstring CollectTakenPorts();
  // The box's text for a non-empty CollectTakenPorts result.
  static std::wstring TakenPortsMessage(const std::wstring& ports);

 private:
  void Run();

  std::unique_ptr<ZNThread> thread_;
  ZNMutex mutex_;
  int kind_ = 0;
  HWND window_ = nullptr;
  bool disabled_for_testing_ = false;
};

}  // namespace ZnLib

#endif  // SRC_CLASSROOM_QV_PORT_CHECK_MANAGER_H_
