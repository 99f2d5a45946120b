#ifndef EXTENTIONS_SRC_WEBKIT_CLIENT_HANDLER_H_
#define EXTENTIONS_SRC_WEBKIT_CLIENT_HANDLER_H_

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/cef/cef_app.h"
#include "platform/cef/cef_message_router.h"

namespace ZnLib {

// The client of the embedded browser in the browser process: one per browser
// control, shared with the developer tools opened from it. The runtime calls
// every handler operation on its own UI thread; the program's UI thread only
// reads the main browser (under the lock) or posts its requests there, and
// hears of load progress through WM_QV_BROWSER_LOAD_STATE posted to the main
// window.
class ClientHandler : public CefClient,
                      public CefContextMenuHandler,
                      public CefDialogHandler,
                      public CefDisplayHandler,
                      public CefDownloadHandler,
                      public CefDragHandler,
                      public CefGeolocationHandler,
                      public CefJSDialogHandler,
                      public CefKeyboardHandler,
                      public CefLifeSpanHandler,
                      public CefLoadHandler,
                      public CefRenderHandler,
                      public CefRequestHandler {
 public:
  // A party to the process messages of the render side (the page bridge).
  class ProcessMessageDelegate : public virtual CefBase {
   public:
    // True when it took the message; later delegates then don't see it.
    virtual bool OnProcessMessageReceived(CefRefPtr<ClientHandler> handler,
                                          CefRefPtr<CefBrowser> browser,
                                          CefProcessId source_process,
                                          CefRefPtr<CefProcessMessage> message) {
      return false;
    }
  };
  using ProcessMessageDelegateSet = std::set<CefRefPtr<ProcessMessageDelegate>>;

  // Context menu commands; only kShowDevTools is ever put in a menu.
  static constexpr int kShowDevTools = 26500;
  static constexpr int kCloseDevTools = 26501;
  static constexpr int kInspectElement = 26502;
  // Storage a page may have.
  static constexpr int64_t kMaxQuotaBytes = 209715200;
  // Loaded after a render process crash when nothing else is known.
  static constexpr const char* kDefaultStartUrl = "about:blank";

  // Reads the start address ("url") and the cursor switch
  // ("mouse-cursor-change-disabled") from the global command line.
  ClientHandler();
  ~ClientHandler() override;

  // Where WM_QV_BROWSER_LOAD_STATE goes; stored on the runtime's UI thread
  // (posted there from other threads).
  void SetMainWindow(HWND window);
  HWND GetMainWindow() const { return main_window_; }

  CefRefPtr<CefBrowser> GetBrowser();
  int GetBrowserId();

  // Both post their work to the runtime's UI thread; nothing before the main
  // browser exists.
  void SetBrowserVisible(bool visible);
  void SetBrowserRect(int left, int top, int right, int bottom);

  // Closes the popups, then the main browser; posted to the runtime's UI
  // thread from other threads.
  void CloseAllBrowsers(bool force_close);

  void ShowDevTools(CefRefPtr<CefBrowser> browser, const CefPoint& inspect_element_at);
  void CloseDevTools(CefRefPtr<CefBrowser> browser);

  // The address loaded again after a render process crash. The browser
  // control sets its own; without one the command line's "url" counts.
  std::string GetStartUrl();
  void SetStartUrl(const std::string& url);

  void SetDevToolsEnabled(bool enabled) { devtools_enabled_ = enabled; }
  bool IsDevToolsEnabled() const { return devtools_enabled_; }
  // Popups go to the system's web browser instead of a browser window.
  void SetOpenPopupsOutside(bool outside) { open_popups_outside_ = outside; }
  bool IsOpenPopupsOutside() const { return open_popups_outside_; }

  // One delegate of each type: a second of a type already there is not
  // added (the bridge's delegate comes with the handler, and two would
  // carry out every call twice).
  void AddProcessMessageDelegate(CefRefPtr<ProcessMessageDelegate> delegate);

  // Documents folder (UTF-8) + "\" + the file name without any folder part;
  // empty when the folder is unknown.
  static std::string GetDownloadPath(const std::string& file_name);
  // Browsers created with any handler and not yet closed.
  static int GetBrowserCount();

  // Opens an address in the system's web browser; tests put a recorder here.
  using ShellOpener = std::function<void(const std::wstring& url)>;
  void SetShellOpenerForTesting(ShellOpener opener);

  // CefClient.
  CefRefPtr<CefContextMenuHandler> GetContextMenuHandler() override { return this; }
  CefRefPtr<CefDialogHandler> GetDialogHandler() override { return this; }
  CefRefPtr<CefDisplayHandler> GetDisplayHandler() override { return this; }
  CefRefPtr<CefDownloadHandler> GetDownloadHandler() override { return this; }
  CefRefPtr<CefDragHandler> GetDragHandler() override { return this; }
  CefRefPtr<CefGeolocationHandler> GetGeolocationHandler() override { return this; }
  CefRefPtr<CefJSDialogHandler> GetJSDialogHandler() override { return this; }
  CefRefPtr<CefKeyboardHandler> GetKeyboardHandler() override { return this; }
  CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
  CefRefPtr<CefLoadHandler> GetLoadHandler() override { return this; }
  CefRefPtr<CefRenderHandler> GetRenderHandler() override { return this; }
  CefRefPtr<CefRequestHandler> GetRequestHandler() override { return this; }
  bool OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefProcessId source_process,
                                CefRefPtr<CefProcessMessage> message) override;

  // CefContextMenuHandler.
  void OnBeforeContextMenu(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                           CefRefPtr<CefContextMenuParams> params,
                           CefRefPtr<CefMenuModel> model) override;
  bool OnContextMenuCommand(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                            CefRefPtr<CefContextMenuParams> params, int command_id,
                            int event_flags) override;

  // CefDownloadHandler.
  void OnBeforeDownload(CefRefPtr<CefBrowser> browser, CefRefPtr<CefDownloadItem> download_item,
                        const CefString& suggested_name,
                        CefRefPtr<CefBeforeDownloadCallback> callback) override;

  // CefDragHandler.
  bool OnDragEnter(CefRefPtr<CefBrowser> browser, CefRefPtr<CefDragData> drag_data,
                   DragOperationsMask mask) override;

  // CefGeolocationHandler.
  bool OnRequestGeolocationPermission(CefRefPtr<CefBrowser> browser,
                                      const CefString& requesting_url, int request_id,
                                      CefRefPtr<CefGeolocationCallback> callback) override;

  // CefKeyboardHandler.
  bool OnPreKeyEvent(CefRefPtr<CefBrowser> browser, const CefKeyEvent& event,
                     CefEventHandle os_event, bool* is_keyboard_shortcut) override;

  // CefLifeSpanHandler.
  bool OnBeforePopup(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                     const CefString& target_url, const CefString& target_frame_name,
                     CefWindowInfo& window_info, CefRefPtr<CefClient>& client,
                     CefBrowserSettings& settings) override;
  void OnAfterCreated(CefRefPtr<CefBrowser> browser) override;
  bool DoClose(CefRefPtr<CefBrowser> browser) override;
  void OnBeforeClose(CefRefPtr<CefBrowser> browser) override;

  // CefLoadHandler.
  void OnLoadStart(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame) override;
  void OnLoadEnd(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                 int http_status_code) override;
  void OnLoadError(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                   ErrorCode error_code, const CefString& error_text,
                   const CefString& failed_url) override;

  // CefRequestHandler.
  bool OnBeforeBrowse(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                      CefRefPtr<CefRequest> request, bool is_redirect) override;
  bool OnQuotaRequest(CefRefPtr<CefBrowser> browser, const CefString& origin_url,
                      int64_t new_size, CefRefPtr<CefQuotaCallback> callback) override;
  void OnRenderProcessTerminated(CefRefPtr<CefBrowser> browser,
                                 TerminationStatus status) override;

 private:
  void SetVisibleOnUI(bool visible);
  void SetRectOnUI(int left, int top, int right, int bottom);
  void PostLoadState(WPARAM state);
  bool IsMainBrowser(CefRefPtr<CefBrowser> browser);

  std::mutex lock_;  // the main browser and its id, the start address
  CefRefPtr<CefBrowser> main_browser_;
  int main_browser_id_ = 0;
  std::string start_url_;
  HWND main_window_ = nullptr;  // runtime's UI thread
  std::vector<CefRefPtr<CefBrowser>> popup_browsers_;  // runtime's UI thread
  bool mouse_cursor_change_disabled_ = false;
  ProcessMessageDelegateSet process_message_delegates_;
  CefRefPtr<CefMessageRouterBrowserSide> message_router_;  // runtime's UI thread
  std::atomic<bool> devtools_enabled_{false};
  std::atomic<bool> open_popups_outside_{false};
  ShellOpener shell_opener_;
};

}  // namespace ZnLib

#endif  // EXTENTIONS_SRC_WEBKIT_CLIENT_HANDLER_H_
