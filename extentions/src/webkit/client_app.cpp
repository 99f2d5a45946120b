/*
 * Ties the program to the embedded browser runtime: free functions dispatch sub-processes, start
 * the runtime and stop it, and ClientApp receives the runtime's callbacks. On the browser side,
 * schemes noted during registration reach the global cookie manager once the context is ready, and
 * child command lines get the bridge switches. On the render side, the delegate set is filled when
 * the render thread is created, and the later render callbacks walk it. The program calls
 * ExecuteBrowserSubProcess, then InitBrowserRuntime, and at the end ShutdownBrowserRuntime.
 */
#include "extentions/src/webkit/client_app.h"

#include <algorithm>

#include "common/foundation/zn_log.h"
#include "common/foundation/zn_string_utils.h"
#include "extentions/src/webkit/binding_handler.h"
#include "extentions/src/webkit/client_handler.h"
#include "extentions/src/webkit/client_render_delegate.h"
#include "platform/cef/cef_cookie.h"
#include "platform/paneloom/ui_resource.h"
#include "src/client/qv_path_utils.h"

namespace ZnLib {
namespace {

// Runs the caller's messages until `done` holds or `ms` pass.
template <class Done>
bool PumpUntil(Done done, DWORD ms) {
  const ULONGLONG end = GetTickCount64() + ms;
  for (;;) {
    MSG msg;
    // The queue is emptied before `done` is asked, so a change made by a message just dispatched
    // counts, and even with `ms` 0 there is one round and one test.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (done()) return true;
    const ULONGLONG now = GetTickCount64();
    if (now >= end) return false;
    // Sleeps 10 ms at most, because `done` may turn true through another thread without a message
    // to this one. With 4 ms left it waits up to 4.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(std::min<ULONGLONG>(end - now, 10)),
                              QS_ALLINPUT);
  }
}

}  // namespace

void ClientApp::CreateRenderDelegates(RenderDelegateSet& delegates) {
  delegates.insert(new ClientRenderDelegate());
}

// http and https are built into the runtime and need no registrar entry; they are noted here for
// OnContextInitialized, which comes later in the start-up.
void ClientApp::OnRegisterCustomSchemes(CefRefPtr<CefSchemeRegistrar> registrar) {
  cookie_schemes_.push_back(L"http");
  cookie_schemes_.push_back(L"https");
}

void ClientApp::OnContextInitialized() {
  CefRefPtr<CefCookieManager> manager = CefCookieManager::GetGlobalManager();
  if (manager) manager->SetSupportedSchemes(cookie_schemes_);
}

void ClientApp::OnBeforeChildProcessLaunch(CefRefPtr<CefCommandLine> command_line) {
  if (command_line) {
    binding_handler::AppendBridgeSwitches(binding_handler::GetBridgeConfig(), command_line);
  }
}

void ClientApp::OnRenderThreadCreated(CefRefPtr<CefListValue> extra_info) {
  // The render side is a thread of this process: it reads the bridge's
  // settings from the browser side (binding_handler::GetBridgeConfig) and
  // writes nothing there; the program's UI thread owns them and may change
  // them at a later login. The switches on its command line carry the same.
  CreateRenderDelegates(render_delegates_);
  // The set has to be filled before this loop: an empty one would let this and the later render
  // events pass without reaching a delegate.
  for (const auto& delegate : render_delegates_) delegate->OnRenderThreadCreated(this, extra_info);
}

void ClientApp::OnWebKitInitialized() {
  for (const auto& delegate : render_delegates_) delegate->OnWebKitInitialized(this);
}

void ClientApp::OnBrowserCreated(CefRefPtr<CefBrowser> browser) {
  for (const auto& delegate : render_delegates_) delegate->OnBrowserCreated(this, browser);
}

void ClientApp::OnBrowserDestroyed(CefRefPtr<CefBrowser> browser) {
  for (const auto& delegate : render_delegates_) delegate->OnBrowserDestroyed(this, browser);
}

// The first delegate with a handler wins. The set is walked in its own sort order, not in order of
// insertion, which would matter with several handlers.
CefRefPtr<CefLoadHandler> ClientApp::GetLoadHandler() {
  for (const auto& delegate : render_delegates_) {
    CefRefPtr<CefLoadHandler> handler = delegate->GetLoadHandler(this);
    if (handler) return handler;
  }
  return nullptr;
}

// In CEF, true cancels the navigation. One delegate's veto ends the loop, so those after it do not
// see the event.
bool ClientApp::OnBeforeNavigation(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                   CefRefPtr<CefRequest> request, NavigationType navigation_type,
                                   bool is_redirect) {
  for (const auto& delegate : render_delegates_) {
    if (delegate->OnBeforeNavigation(this, browser, frame, request, navigation_type,
                                     is_redirect)) {
      return true;
    }
  }
  return false;
}

void ClientApp::OnContextCreated(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                 CefRefPtr<CefV8Context> context) {
  for (const auto& delegate : render_delegates_) {
    delegate->OnContextCreated(this, browser, frame, context);
  }
  // After the router's query functions, so the page sees both.
  binding_handler::RegisterClientObject(browser, frame, context);
}

void ClientApp::OnContextReleased(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                  CefRefPtr<CefV8Context> context) {
  for (const auto& delegate : render_delegates_) {
    delegate->OnContextReleased(this, browser, frame, context);
  }
}

void ClientApp::OnUncaughtException(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                    CefRefPtr<CefV8Context> context,
                                    CefRefPtr<CefV8Value> exception) {
  for (const auto& delegate : render_delegates_) {
    delegate->OnUncaughtException(this, browser, frame, context, exception);
  }
}

void ClientApp::OnFocusedNodeChanged(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                     CefRefPtr<CefDOMNode> node) {
  for (const auto& delegate : render_delegates_) {
    delegate->OnFocusedNodeChanged(this, browser, frame, node);
  }
}

bool ClientApp::OnProcessMessageReceived(CefRefPtr<CefBrowser> browser,
                                         CefProcessId source_process,
                                         CefRefPtr<CefProcessMessage> message) {
  for (const auto& delegate : render_delegates_) {
    if (delegate->OnProcessMessageReceived(this, browser, source_process, message)) return true;
  }
  return false;
}

// For 6, 1 and "1.6.4.1084" the text holds "Windows NT 6.1" and ends in "/QV 1.6.4.1084". The
// casts give %d the int it expects in place of a DWORD.
std::wstring FormatUserAgent(DWORD major, DWORD minor, const std::wstring& version) {
  std::wstring agent;
  ZNStringUtils::Format(agent,
                        L"Mozilla/5.0 (Windows NT %d.%d; WOW64) AppleWebKit/537.36 (KHTML, like "
                        L"Gecko) Chrome/39.0.2171.95 Safari/537.36 /QV %s",
                        static_cast<int>(major), static_cast<int>(minor), version.c_str());
  return agent;
}

// The `--type` switch on the command line picks the role: without it the call returns a negative
// value at once, with it the call lasts until the sub-process has finished. This app object shares
// no schemes or delegates with InitBrowserRuntime's.
int ExecuteBrowserSubProcess(HINSTANCE instance) {
  CefMainArgs args(instance);
  CefRefPtr<ClientApp> app = new ClientApp();
  return CefExecuteProcess(args, app.get(), nullptr);
}

bool InitBrowserRuntime() {
  CefRefPtr<ClientApp> app = new ClientApp();
  CefMainArgs args(Paneloom::GetResourceInstance());
  OSVERSIONINFOW version = {};
  // GetVersionExW needs the size set beforehand; if it fails, the zeroed struct puts "Windows NT
  // 0.0" into the user agent.
  version.dwOSVersionInfoSize = sizeof(version);
  GetVersionExW(&version);
  CefSettings settings;
  settings.single_process = 0;
  // The browser side gets a UI thread of its own, so its callbacks run off the calling thread,
  // which keeps its own message loop.
  settings.multi_threaded_message_loop = 1;
  settings.log_severity = LOGSEVERITY_DISABLE;
  settings.user_agent = FormatUserAgent(version.dwMajorVersion, version.dwMinorVersion,
                                        QVPathUtils::GetClientVersion());
  if (!CefInitialize(args, settings, app.get(), nullptr)) {
    ZN_LOG_ERROR(L"InitBrowserRuntime: the browser runtime did not start");
  }
  return true;
}

bool ShutdownBrowserRuntime(DWORD timeout_ms) {
  // This waits for browsers to go but does not close them. When time runs out the runtime is left
  // running, so the call can be repeated.
  if (!PumpUntil([] { return ClientHandler::GetBrowserCount() == 0; }, timeout_ms)) {
    ZN_LOG_ERROR(L"ShutdownBrowserRuntime: " << ClientHandler::GetBrowserCount()
                                             << L" browser(s) still open");
    return false;
  }
  // CEF wants this on the thread that called CefInitialize, after the browsers are gone.
  if (!CefShutdown()) {
    ZN_LOG_ERROR(L"ShutdownBrowserRuntime: the browser runtime did not stop cleanly");
    return false;
  }
  return true;
}

}  // namespace ZnLib
