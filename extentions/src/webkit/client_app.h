#ifndef EXTENTIONS_SRC_WEBKIT_CLIENT_APP_H_
#define EXTENTIONS_SRC_WEBKIT_CLIENT_APP_H_

#include <windows.h>

#include <set>
#include <string>
#include <vector>

#include "platform/cef/cef_app.h"

namespace ZnLib {

// The application object the program gives the browser runtime, in the
// browser process and in every render process. In the browser process it
// hands the cookie schemes to the global cookie manager once the runtime
// runs; on the render side it passes every event to its render delegates,
// which it creates when the render thread starts.
class ClientApp : public CefApp, public CefBrowserProcessHandler, public CefRenderProcessHandler {
 public:
  // A party to the render side's events; every operation gets the
  // application first.
  class RenderDelegate : public virtual CefBase {
   public:
    virtual void OnRenderThreadCreated(CefRefPtr<ClientApp> app,
                                       CefRefPtr<CefListValue> extra_info) {}
    virtual void OnWebKitInitialized(CefRefPtr<ClientApp> app) {}
    virtual void OnBrowserCreated(CefRefPtr<ClientApp> app, CefRefPtr<CefBrowser> browser) {}
    virtual void OnBrowserDestroyed(CefRefPtr<ClientApp> app, CefRefPtr<CefBrowser> browser) {}
    virtual CefRefPtr<CefLoadHandler> GetLoadHandler(CefRefPtr<ClientApp> app) {
      return nullptr;
    }
    virtual bool OnBeforeNavigation(CefRefPtr<ClientApp> app, CefRefPtr<CefBrowser> browser,
                                    CefRefPtr<CefFrame> frame, CefRefPtr<CefRequest> request,
                                    NavigationType navigation_type, bool is_redirect) {
      return false;
    }
    virtual void OnContextCreated(CefRefPtr<ClientApp> app, CefRefPtr<CefBrowser> browser,
                                  CefRefPtr<CefFrame> frame, CefRefPtr<CefV8Context> context) {}
    virtual void OnContextReleased(CefRefPtr<ClientApp> app, CefRefPtr<CefBrowser> browser,
                                   CefRefPtr<CefFrame> frame, CefRefPtr<CefV8Context> context) {}
    virtual void OnUncaughtException(CefRefPtr<ClientApp> app, CefRefPtr<CefBrowser> browser,
                                     CefRefPtr<CefFrame> frame, CefRefPtr<CefV8Context> context,
                                     CefRefPtr<CefV8Value> exception) {}
    virtual void OnFocusedNodeChanged(CefRefPtr<ClientApp> app, CefRefPtr<CefBrowser> browser,
                                      CefRefPtr<CefFrame> frame, CefRefPtr<CefDOMNode> node) {}
    virtual bool OnProcessMessageReceived(CefRefPtr<ClientApp> app,
                                          CefRefPtr<CefBrowser> browser,
                                          CefProcessId source_process,
                                          CefRefPtr<CefProcessMessage> message) {
      return false;
    }
  };
  using RenderDelegateSet = std::set<CefRefPtr<RenderDelegate>>;

  ClientApp() = default;

  // Puts the system's render delegates (one ClientRenderDelegate) into the set.
  static void CreateRenderDelegates(RenderDelegateSet& delegates);

  const std::vector<CefString>& cookie_schemes() const { return cookie_schemes_; }
  const RenderDelegateSet& render_delegates() const { return render_delegates_; }

  // CefApp.
  void OnRegisterCustomSchemes(CefRefPtr<CefSchemeRegistrar> registrar) override;
  CefRefPtr<CefBrowserProcessHandler> GetBrowserProcessHandler() override { return this; }
  CefRefPtr<CefRenderProcessHandler> GetRenderProcessHandler() override { return this; }

  // CefBrowserProcessHandler.
  void OnContextInitialized() override;
  // Hands the page bridge's settings to render processes.
  void OnBeforeChildProcessLaunch(CefRefPtr<CefCommandLine> command_line) override;

  // CefRenderProcessHandler.
  void OnRenderThreadCreated(CefRefPtr<CefListValue> extra_info) override;
  void OnWebKitInitialized() override;
  void OnBrowserCreated(CefRefPtr<CefBrowser> browser) override;
  void OnBrowserDestroyed(CefRefPtr<CefBrowser> browser) override;
  CefRefPtr<CefLoadHandler> GetLoadHandler() override;
  bool OnBeforeNavigation(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                          CefRefPtr<CefRequest> request, NavigationType navigation_type,
                          bool is_redirect) override;
  void OnContextCreated(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                        CefRefPtr<CefV8Context> context) override;
  void OnContextReleased(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                         CefRefPtr<CefV8Context> context) override;
  void OnUncaughtException(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                           CefRefPtr<CefV8Context> context,
                           CefRefPtr<CefV8Value> exception) override;
  void OnFocusedNodeChanged(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                            CefRefPtr<CefDOMNode> node) override;
  bool OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefProcessId source_process,
                                CefRefPtr<CefProcessMessage> message) override;

 private:
  RenderDelegateSet render_delegates_;  // render thread only
  std::vector<CefString> cookie_schemes_;
};

// The user agent of every request of the embedded browser, for a system that
// reports Windows `major`.`minor` and the client version `version`.
std::wstring FormatUserAgent(DWORD major, DWORD minor, const std::wstring& version);

// First thing of the program entry: hands the process to the runtime's
// sub-process dispatch. 0 or more: this process served the runtime in a
// sub-process role and has ended its work (the entry returns 0 at once);
// negative: the browser process, start-up goes on.
int ExecuteBrowserSubProcess(HINSTANCE instance);

// Starts the runtime in the browser process with the client's settings and
// user agent (multi-threaded message loop, no log, no cache, single process
// off). True in every case: a runtime that fails to start shows as a browser
// control without browser.
bool InitBrowserRuntime();

// The way out: waits (running the caller's messages) until the browsers the
// handlers closed are gone, at most `timeout_ms`, then shuts the runtime
// down. False when browsers remained, the runtime refused, or a page's
// script or a task of the client held one of the runtime's threads past the
// shutdown's bound (the runtime is stopped then all the same and the process
// can exit).
bool ShutdownBrowserRuntime(DWORD timeout_ms);

}  // namespace ZnLib

#endif  // EXTENTIONS_SRC_WEBKIT_CLIENT_APP_H_
