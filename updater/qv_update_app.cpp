#include "updater/qv_update_app.h"

#include "common/foundation/zn_cmd_line_parser.h"
#include "common/foundation/zn_log.h"
#include "platform/paneloom/ui_resource.h"
#include "src/client/qv_pending_install.h"
#include "updater/qv_update_installer.h"
#include "updater/qv_update_settings.h"
#include "updater/qv_update_wnd.h"

namespace ZnLib {
namespace updater {
namespace {

constexpr UINT kTitleStringId = 1000;

}  // namespace

bool QVUpdateApp::Run(HINSTANCE instance) {
  return Run(instance, GetCommandLineW(), QVUpdatePaths::FromSystem());
}

bool QVUpdateApp::Run(HINSTANCE instance, const wchar_t* command_line,
                      const QVUpdatePaths& paths) {
  if (Create(false, false, instance_name_.c_str()) == 0 &&
      GetLastError() == ERROR_ALREADY_EXISTS) {
    const std::wstring title =
        window_title_.empty() ? Paneloom::LoadStr(kTitleStringId) : window_title_;
    HWND running = FindWindowW(nullptr, title.c_str());
    if (running == nullptr) return false;
    if (!IsWindowVisible(running)) ::ShowWindow(running, SW_SHOWNORMAL);
    SetForegroundWindow(running);
    SwitchToThisWindow(running, TRUE);
    return false;
  }

  // An installation an earlier run left part way is settled before anything
  // else looks at the installed files.
  if (ZNCmdLineParser(command_line).HasKey(QVPendingInstall::kSettleSwitch)) {
    // Asked by a program of the installation that found the journal at its
    // start (and ended to let it be settled): no window, no update; the
    // teacher client starts again, told that the settling was tried.
    KillProcessByImageName(paths.teacher_image);
    KillProcessByImageName(paths.guardian_image);
    const bool settled = FinishPendingInstall(paths);
    ZN_LOGF_INFO(L"update: the pending installation %s",
                 settled ? L"is settled" : L"stays pending");
    StartTeacherClient(paths.teacher_exe, QVPendingInstall::kSettledSwitch);
    return true;
  }
  FinishPendingInstall(paths);
  const QVUpdateSettings settings = QVUpdateSettings::FromCommandLine(command_line);
  Paneloom::SetResourceInstance(instance);
  QVUpdateWnd* window = new QVUpdateWnd(settings, paths);
  if (window->GetHWND() == nullptr) {
    delete window;
    return true;
  }
  window->ShowModal();  // the window deletes itself
  return true;
}

}  // namespace updater
}  // namespace ZnLib
