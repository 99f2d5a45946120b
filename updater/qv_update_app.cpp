#include "updater/qv_update_app.h"

#include "common/foundation/zn_log.h"
#include "platform/paneloom/ui_resource.h"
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
