#ifndef PLATFORM_CEF_CEF_CLIENT_H_
#define PLATFORM_CEF_CEF_CLIENT_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/cef/cef_base.h"
#include "platform/cef/cef_browser.h"
#include "platform/cef/cef_types.h"
#include "platform/cef/cef_values.h"

// The client of a browser and its handler interfaces. Every handler call
// arrives on the runtime's UI thread; the defaults keep the runtime's own
// behaviour.

// Items of a context menu.
class CefMenuModel : public virtual CefBase {
 public:
  bool Clear() {
    items_.clear();
    return true;
  }
  int GetCount() const { return static_cast<int>(items_.size()); }
  bool AddSeparator() { return AddItem(-1, CefString()); }
  bool AddItem(int command_id, const CefString& label) {
    items_.push_back({command_id, label});
    return true;
  }
  // -1 for a separator or an index out of range.
  int GetCommandIdAt(int index) const {
    return index >= 0 && index < GetCount() ? items_[index].first : -1;
  }
  CefString GetLabelAt(int index) const {
    return index >= 0 && index < GetCount() ? items_[index].second : CefString();
  }

 private:
  std::vector<std::pair<int, CefString>> items_;
};

class CefContextMenuParams : public virtual CefBase {
 public:
  CefContextMenuParams(int x, int y, int type_flags) : x_(x), y_(y), type_flags_(type_flags) {}
  int GetXCoord() const { return x_; }
  int GetYCoord() const { return y_; }
  int GetTypeFlags() const { return type_flags_; }
  bool IsEditable() const { return (type_flags_ & CM_TYPEFLAG_EDITABLE) != 0; }

 private:
  int x_;
  int y_;
  int type_flags_;
};

class CefContextMenuHandler : public virtual CefBase {
 public:
  virtual void OnBeforeContextMenu(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                   CefRefPtr<CefContextMenuParams> params,
                                   CefRefPtr<CefMenuModel> model) {}
  // True when the client carried out the command itself.
  virtual bool OnContextMenuCommand(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                    CefRefPtr<CefContextMenuParams> params, int command_id,
                                    int event_flags) {
    return false;
  }
};

// File dialogs: this runtime shows none, so no call ever arrives.
class CefDialogHandler : public virtual CefBase {};

class CefDisplayHandler : public virtual CefBase {
 public:
  virtual void OnAddressChange(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                               const CefString& url) {}
  virtual void OnTitleChange(CefRefPtr<CefBrowser> browser, const CefString& title) {}
};

class CefDownloadItem : public virtual CefBase {
 public:
  CefDownloadItem(const CefString& url, const CefString& suggested_name)
      : url_(url), suggested_name_(suggested_name) {}
  CefString GetURL() const { return url_; }
  CefString GetSuggestedFileName() const { return suggested_name_; }

 private:
  CefString url_;
  CefString suggested_name_;
};

class CefBeforeDownloadCallback : public virtual CefBase {
 public:
  // An empty path lets the runtime choose; `show_dialog` asks the user.
  virtual void Continue(const CefString& download_path, bool show_dialog) = 0;
};

class CefDownloadItemCallback : public virtual CefBase {
 public:
  virtual void Cancel() = 0;
};

class CefDownloadHandler : public virtual CefBase {
 public:
  // Without a Continue the download is dropped.
  virtual void OnBeforeDownload(CefRefPtr<CefBrowser> browser,
                                CefRefPtr<CefDownloadItem> download_item,
                                const CefString& suggested_name,
                                CefRefPtr<CefBeforeDownloadCallback> callback) = 0;
  virtual void OnDownloadUpdated(CefRefPtr<CefBrowser> browser,
                                 CefRefPtr<CefDownloadItem> download_item,
                                 CefRefPtr<CefDownloadItemCallback> callback) {}
};

class CefDragData : public virtual CefBase {
 public:
  explicit CefDragData(const CefString& link_url) : link_url_(link_url) {}
  bool IsLink() const { return !link_url_.empty(); }
  CefString GetLinkURL() const { return link_url_; }

 private:
  CefString link_url_;
};

class CefDragHandler : public virtual CefBase {
 public:
  // True refuses the drag.
  virtual bool OnDragEnter(CefRefPtr<CefBrowser> browser, CefRefPtr<CefDragData> drag_data,
                           DragOperationsMask mask) {
    return false;
  }
};

class CefFocusHandler : public virtual CefBase {};

class CefGeolocationCallback : public virtual CefBase {
 public:
  virtual void Continue(bool allow) = 0;
};

class CefGeolocationHandler : public virtual CefBase {
 public:
  // True when the client will answer through `callback`; false refuses.
  virtual bool OnRequestGeolocationPermission(CefRefPtr<CefBrowser> browser,
                                              const CefString& requesting_url, int request_id,
                                              CefRefPtr<CefGeolocationCallback> callback) {
    return false;
  }
  virtual void OnCancelGeolocationPermission(CefRefPtr<CefBrowser> browser,
                                             const CefString& requesting_url, int request_id) {}
};

// Script dialogs: false from a call keeps the runtime's own dialog. Pages
// here have no alert, confirm or prompt, so no call ever arrives.
class CefJSDialogHandler : public virtual CefBase {};

class CefKeyboardHandler : public virtual CefBase {
 public:
  // Before the page sees the key; true swallows it.
  virtual bool OnPreKeyEvent(CefRefPtr<CefBrowser> browser, const CefKeyEvent& event,
                             CefEventHandle os_event, bool* is_keyboard_shortcut) {
    return false;
  }
  virtual bool OnKeyEvent(CefRefPtr<CefBrowser> browser, const CefKeyEvent& event,
                          CefEventHandle os_event) {
    return false;
  }
};

class CefClient;

class CefLifeSpanHandler : public virtual CefBase {
 public:
  // True cancels the popup. The client may change the window information,
  // the client and the settings of the popup.
  virtual bool OnBeforePopup(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                             const CefString& target_url, const CefString& target_frame_name,
                             CefWindowInfo& window_info, CefRefPtr<CefClient>& client,
                             CefBrowserSettings& settings) {
    return false;
  }
  virtual void OnAfterCreated(CefRefPtr<CefBrowser> browser) {}
  // True: the client closes the window itself.
  virtual bool DoClose(CefRefPtr<CefBrowser> browser) { return false; }
  virtual void OnBeforeClose(CefRefPtr<CefBrowser> browser) {}
};

class CefLoadHandler : public virtual CefBase {
 public:
  virtual void OnLoadingStateChange(CefRefPtr<CefBrowser> browser, bool is_loading,
                                    bool can_go_back, bool can_go_forward) {}
  virtual void OnLoadStart(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame) {}
  virtual void OnLoadEnd(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                         int http_status_code) {}
  virtual void OnLoadError(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                           ErrorCode error_code, const CefString& error_text,
                           const CefString& failed_url) {}
};

// Off-screen rendering: this runtime knows only windowed browsers, so no
// call ever arrives.
class CefRenderHandler : public virtual CefBase {};

class CefRequest : public virtual CefBase {
 public:
  explicit CefRequest(const CefString& url) : url_(url) {}
  CefString GetURL() const { return url_; }
  CefString GetMethod() const { return L"GET"; }

 private:
  CefString url_;
};

class CefQuotaCallback : public virtual CefBase {
 public:
  virtual void Continue(bool allow) = 0;
  virtual void Cancel() = 0;
};

class CefRequestHandler : public virtual CefBase {
 public:
  // True cancels the navigation.
  virtual bool OnBeforeBrowse(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                              CefRefPtr<CefRequest> request, bool is_redirect) {
    return false;
  }
  // True when the client answers through `callback`; false refuses.
  virtual bool OnQuotaRequest(CefRefPtr<CefBrowser> browser, const CefString& origin_url,
                              int64_t new_size, CefRefPtr<CefQuotaCallback> callback) {
    return false;
  }
  virtual void OnRenderProcessTerminated(CefRefPtr<CefBrowser> browser,
                                         TerminationStatus status) {}
};

class CefClient : public virtual CefBase {
 public:
  virtual CefRefPtr<CefContextMenuHandler> GetContextMenuHandler() { return nullptr; }
  virtual CefRefPtr<CefDialogHandler> GetDialogHandler() { return nullptr; }
  virtual CefRefPtr<CefDisplayHandler> GetDisplayHandler() { return nullptr; }
  virtual CefRefPtr<CefDownloadHandler> GetDownloadHandler() { return nullptr; }
  virtual CefRefPtr<CefDragHandler> GetDragHandler() { return nullptr; }
  virtual CefRefPtr<CefFocusHandler> GetFocusHandler() { return nullptr; }
  virtual CefRefPtr<CefGeolocationHandler> GetGeolocationHandler() { return nullptr; }
  virtual CefRefPtr<CefJSDialogHandler> GetJSDialogHandler() { return nullptr; }
  virtual CefRefPtr<CefKeyboardHandler> GetKeyboardHandler() { return nullptr; }
  virtual CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() { return nullptr; }
  virtual CefRefPtr<CefLoadHandler> GetLoadHandler() { return nullptr; }
  virtual CefRefPtr<CefRenderHandler> GetRenderHandler() { return nullptr; }
  virtual CefRefPtr<CefRequestHandler> GetRequestHandler() { return nullptr; }
  // A message from the render side; true when the client took it.
  virtual bool OnProcessMessageReceived(CefRefPtr<CefBrowser> browser,
                                        CefProcessId source_process,
                                        CefRefPtr<CefProcessMessage> message) {
    return false;
  }
};

#endif  // PLATFORM_CEF_CEF_CLIENT_H_
