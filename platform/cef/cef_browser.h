#ifndef PLATFORM_CEF_CEF_BROWSER_H_
#define PLATFORM_CEF_CEF_BROWSER_H_

#include <windows.h>

#include <cstdint>

#include "platform/cef/cef_base.h"
#include "platform/cef/cef_types.h"
#include "platform/cef/cef_values.h"

class CefBrowserHost;
class CefClient;
class CefFrame;
class CefV8Context;

// A browser: one window showing one page with its frames. The browser side
// (handed to client handlers on the UI thread) has a host; the render side
// (handed to render-process handlers on the render thread) has none. Both
// carry the same identifier.
class CefBrowser : public virtual CefBase {
 public:
  // Null on the render side.
  virtual CefRefPtr<CefBrowserHost> GetHost() = 0;
  virtual int GetIdentifier() = 0;
  virtual bool IsSame(CefRefPtr<CefBrowser> that) = 0;
  virtual bool IsPopup() = 0;
  virtual bool IsLoading() = 0;
  virtual void Reload() = 0;
  virtual void StopLoad() = 0;
  virtual CefRefPtr<CefFrame> GetMainFrame() = 0;
  virtual CefRefPtr<CefFrame> GetFocusedFrame() = 0;
  virtual CefRefPtr<CefFrame> GetFrame(const CefString& name) = 0;
  virtual size_t GetFrameCount() = 0;
  // Sends a copy of `message` to the other side: from the render side only
  // to PID_BROWSER, from the browser side only to PID_RENDERER.
  virtual bool SendProcessMessage(CefProcessId target, CefRefPtr<CefProcessMessage> message) = 0;
};

// A document in a browser: the main frame or a frame inside a page.
class CefFrame : public virtual CefBase {
 public:
  virtual bool IsValid() = 0;
  virtual bool IsMain() = 0;
  virtual bool IsFocused() = 0;
  virtual CefString GetName() = 0;
  virtual int64_t GetIdentifier() = 0;
  virtual CefRefPtr<CefFrame> GetParent() = 0;
  // The address of the document shown (or being replaced); safe on any
  // thread. A failed load shows the runtime's error page, whose address is
  // "data:text/html,chromewebdata".
  virtual CefString GetURL() = 0;
  virtual CefRefPtr<CefBrowser> GetBrowser() = 0;
  // Starts a navigation; safe on any thread.
  virtual void LoadURL(const CefString& url) = 0;
  // Runs script in the frame's current document on the render side; safe on
  // any thread. Errors go to the log with `script_url` and the line counted
  // from `start_line`. Each script is also kept in a journal (cef_testing.h).
  virtual void ExecuteJavaScript(const CefString& code, const CefString& script_url,
                                 int start_line) = 0;
  // Render side only: the frame's current script context (null elsewhere).
  virtual CefRefPtr<CefV8Context> GetV8Context() = 0;
};

// The browser side's control of a browser and its window.
class CefBrowserHost : public virtual CefBase {
 public:
  // Asks the runtime to create a browser; it is made later on the UI thread,
  // where the client's OnAfterCreated sees it first, and then loads `url`.
  // False when the runtime isn't running. `request_context` must be null.
  static bool CreateBrowser(const CefWindowInfo& window_info, CefRefPtr<CefClient> client,
                            const CefString& url, const CefBrowserSettings& settings,
                            void* request_context);

  virtual CefRefPtr<CefBrowser> GetBrowser() = 0;
  virtual CefRefPtr<CefClient> GetClient() = 0;
  // The browser's own window; null before it exists and after it closed.
  virtual HWND GetWindowHandle() = 0;
  // Asks the client's DoClose; unless it takes over, the window is destroyed
  // and OnBeforeClose follows. This runtime runs no unload handlers, so
  // `force` changes nothing.
  virtual void CloseBrowser(bool force_close) = 0;
  virtual void SetFocus(bool focus) = 0;
  virtual void WasHidden(bool hidden) = 0;
  virtual void NotifyMoveOrResizeStarted() = 0;
  virtual void SetMouseCursorChangeDisabled(bool disabled) = 0;
  virtual bool IsMouseCursorChangeDisabled() = 0;
  // Opens (or brings up) the developer tools as a popup browser of this one.
  virtual void ShowDevTools(const CefWindowInfo& window_info, CefRefPtr<CefClient> client,
                            const CefBrowserSettings& settings,
                            const CefPoint& inspect_element_at) = 0;
  virtual void CloseDevTools() = 0;
};

#endif  // PLATFORM_CEF_CEF_BROWSER_H_
