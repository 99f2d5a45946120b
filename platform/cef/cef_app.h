#ifndef PLATFORM_CEF_CEF_APP_H_
#define PLATFORM_CEF_CEF_APP_H_

#include <windows.h>

#include "platform/cef/cef_base.h"
#include "platform/cef/cef_browser.h"
#include "platform/cef/cef_client.h"
#include "platform/cef/cef_command_line.h"
#include "platform/cef/cef_dom.h"
#include "platform/cef/cef_types.h"
#include "platform/cef/cef_v8.h"
#include "platform/cef/cef_values.h"

// The application object and the runtime's start and end.
//
// Threads: CefInitialize starts the runtime's UI thread (browser windows,
// client handlers), its IO thread (page loads, the cookie store) and its
// render thread. The render side runs in this process on that thread rather
// than in separate render processes; it sees browsers, frames, script
// contexts and process messages exactly as a render process would, and
// messages between the sides are copied. The runtime starts no sub-process.

struct CefMainArgs {
  CefMainArgs() = default;
  explicit CefMainArgs(HINSTANCE instance_in) : instance(instance_in) {}
  HINSTANCE instance = nullptr;
};

class CefSchemeRegistrar : public virtual CefBase {
 public:
  // Custom schemes are recorded, nothing more: this runtime loads only http,
  // https, about: and data: addresses.
  bool AddCustomScheme(const CefString& scheme_name, bool is_standard, bool is_local,
                       bool is_display_isolated);
};

class CefResourceBundleHandler : public virtual CefBase {};
class CefPrintHandler : public virtual CefBase {};

class CefBrowserProcessHandler : public virtual CefBase {
 public:
  // UI thread, once the runtime runs.
  virtual void OnContextInitialized() {}
  virtual void OnBeforeChildProcessLaunch(CefRefPtr<CefCommandLine> command_line) {}
  virtual void OnRenderProcessThreadCreated(CefRefPtr<CefListValue> extra_info) {}
  virtual CefRefPtr<CefPrintHandler> GetPrintHandler() { return nullptr; }
};

// Render side events, all on the render thread.
class CefRenderProcessHandler : public virtual CefBase {
 public:
  enum NavigationType {
    NAVIGATION_LINK_CLICKED = 0,
    NAVIGATION_FORM_SUBMITTED,
    NAVIGATION_BACK_FORWARD,
    NAVIGATION_RELOAD,
    NAVIGATION_FORM_RESUBMITTED,
    NAVIGATION_OTHER,
  };

  virtual void OnRenderThreadCreated(CefRefPtr<CefListValue> extra_info) {}
  virtual void OnWebKitInitialized() {}
  virtual void OnBrowserCreated(CefRefPtr<CefBrowser> browser) {}
  virtual void OnBrowserDestroyed(CefRefPtr<CefBrowser> browser) {}
  virtual CefRefPtr<CefLoadHandler> GetLoadHandler() { return nullptr; }
  // True cancels a navigation the page starts. This runtime starts every
  // navigation from the browser side, so no call arrives.
  virtual bool OnBeforeNavigation(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                  CefRefPtr<CefRequest> request, NavigationType navigation_type,
                                  bool is_redirect) {
    return false;
  }
  virtual void OnContextCreated(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                CefRefPtr<CefV8Context> context) {}
  virtual void OnContextReleased(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                 CefRefPtr<CefV8Context> context) {}
  // Page script errors go to the runtime's log instead: no call arrives.
  virtual void OnUncaughtException(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                   CefRefPtr<CefV8Context> context,
                                   CefRefPtr<CefV8Value> exception) {}
  // `node` is null when no element has the focus.
  virtual void OnFocusedNodeChanged(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                    CefRefPtr<CefDOMNode> node) {}
  virtual bool OnProcessMessageReceived(CefRefPtr<CefBrowser> browser,
                                        CefProcessId source_process,
                                        CefRefPtr<CefProcessMessage> message) {
    return false;
  }
};

class CefApp : public virtual CefBase {
 public:
  // `process_type` is empty in the browser process.
  virtual void OnBeforeCommandLineProcessing(const CefString& process_type,
                                             CefRefPtr<CefCommandLine> command_line) {}
  virtual void OnRegisterCustomSchemes(CefRefPtr<CefSchemeRegistrar> registrar) {}
  virtual CefRefPtr<CefResourceBundleHandler> GetResourceBundleHandler() { return nullptr; }
  virtual CefRefPtr<CefBrowserProcessHandler> GetBrowserProcessHandler() { return nullptr; }
  virtual CefRefPtr<CefRenderProcessHandler> GetRenderProcessHandler() { return nullptr; }
};

// Sub-process dispatch. A process whose command line carries "--type=..." was
// started in one of the runtime's sub-process roles: the call returns its
// exit code (0: this runtime gives such roles nothing to do). Otherwise this
// is the browser process: -1.
int CefExecuteProcess(const CefMainArgs& args, CefRefPtr<CefApp> application,
                      void* windows_sandbox_info);

// Starts the runtime's threads with `settings`. False when it runs already,
// when the settings ask for a mode this runtime lacks (a message loop on the
// caller's thread), a thread can't start, or an earlier CefShutdown left one
// of its threads running (below).
bool CefInitialize(const CefMainArgs& args, const CefSettings& settings,
                   CefRefPtr<CefApp> application, void* windows_sandbox_info);

// Stops the runtime and joins its threads; call on the thread that called
// CefInitialize. Browsers still open are an error: the call then logs it,
// returns false and leaves the runtime running, so they can still be closed.
// A page's script ends at once, a load under way ends at once, and a wait of
// the UI thread for the render side not yet taken up gives up. What does not
// end (one slow call inside the script engine, a client's task on the UI or
// IO thread that does not return) is waited for at most about 5 s a thread;
// the call then logs it, leaves that thread and all it uses until the
// process ends and returns false. The runtime is stopped then all the same
// (the process can exit) but cannot start again in this process.
bool CefShutdown();

#endif  // PLATFORM_CEF_CEF_APP_H_
