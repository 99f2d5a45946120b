/*
 * Parses the process command line into report parameters and opens the one window with them. The
 * resource instance is set before the title string is loaded from the resources.
 */
#include "crashreport/qv_crashlet_app.h"

#include <memory>
#include <string>

#include "common/foundation/zn_log.h"
#include "crashreport/crash_report_params.h"
#include "crashreport/qv_crashlet_wnd.h"
#include "platform/paneloom/ui_resource.h"

namespace ZnLib {

bool QVCrashletApp::Run(HINSTANCE instance) {
  const CrashReportParams params = CrashReportParams::FromCommandLine(GetCommandLineW());
  Paneloom::SetResourceInstance(instance);
  auto* window = new QVCrashletWnd(params);
  // Taken before Create, because a failing Create may already have deleted the window, and then
  // only this shared flag can still be read.
  const std::shared_ptr<const bool> alive = window->AliveToken();
  const std::wstring title = Paneloom::LoadStr(1000);
  if (window->Create(nullptr, title.c_str(),
                     WS_POPUP | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_CAPTION,
                     WS_EX_DLGMODALFRAME) == nullptr) {
    ZN_LOGF_DEBUG(L"Crashlet could not create its window (%d)", static_cast<int>(GetLastError()));
    // A window that got as far as its last message has deleted itself.
    if (*alive) delete window;
    return false;
  }
  window->ShowWindow(true, true);
  return true;
}

}  // namespace ZnLib
