#ifndef UPDATER_QV_UPDATE_APP_H_
#define UPDATER_QV_UPDATE_APP_H_

#include <windows.h>

#include <string>

#include "common/foundation/zn_base_event.h"
#include "updater/qv_update_installer.h"

namespace ZnLib {
namespace updater {

// One update run per desktop: the event "QVUpdate" marks the running
// updater. A second start brings the first one's window forward and ends.
class QVUpdateApp : public ZNBaseEvent {
 public:
  static constexpr wchar_t kInstanceName[] = L"QVUpdate";

  // Tests name an event and a window title of their own; by default the
  // title is string 1000 of the program.
  explicit QVUpdateApp(const std::wstring& instance_name = kInstanceName,
                       const std::wstring& window_title = L"")
      : instance_name_(instance_name), window_title_(window_title) {}

  // False for a second instance; else runs the update window modally and
  // returns true once it has closed. `command_line` is the process's. With
  // QVPendingInstall::kSettleSwitch there is no window: the teacher client
  // and the guardian are ended, a pending installation is settled and the
  // teacher client started again (with kSettledSwitch).
  bool Run(HINSTANCE instance, const wchar_t* command_line, const QVUpdatePaths& paths);
  bool Run(HINSTANCE instance);

 private:
  std::wstring instance_name_;
  std::wstring window_title_;
};

}  // namespace updater
}  // namespace ZnLib

#endif  // UPDATER_QV_UPDATE_APP_H_
