/*
 * Connects one embedded browser control to the program: it adopts the first browser created as the
 * main one, tracks popups, filters menus, downloads and popup addresses, and reports load progress
 * to a window. Calls from other threads are posted to the runtime's UI thread, where the window
 * work is done. lock_ guards the main browser, its id and the start address, and is released
 * before any call into the browser. OnAfterCreated and OnBeforeClose bracket a browser's life and
 * keep the process-wide count, the popup list and the message router in step. Messages from the
 * render side pass the router first, then the delegates.
 */
#include "extentions/src/webkit/client_handler.h"

#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <cwctype>
#include <typeinfo>

#include "common/foundation/zn_log.h"
#include "extentions/src/webkit/binding_handler.h"
#include "extentions/src/webkit/client_render_delegate.h"
#include "extentions/src/webkit/qv_browser_messages.h"
#include "platform/cef/cef_task.h"

namespace ZnLib {
namespace {

std::atomic<int> g_browser_count{0};

std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(towlower(c));
  return text;
}

// Changes only A to Z, so the bytes of a multi-byte UTF-8 character stay as they are. For example
// 'A' (65) becomes 65 - 65 + 97 = 97, which is 'a'.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return text;
}

// Only addresses the system's web browser is meant for leave the program: a
// page could otherwise make the shell open local files, shares or any
// registered program.
bool MayOpenInShell(const std::wstring& url) {
  const std::wstring lower = Lower(url);
  return lower.compare(0, 7, L"http://") == 0 || lower.compare(0, 8, L"https://") == 0 ||
         lower.compare(0, 7, L"mailto:") == 0;
}

}  // namespace

ClientHandler::ClientHandler() {
  CefRefPtr<CefCommandLine> command_line = CefCommandLine::GetGlobalCommandLine();
  if (command_line && command_line->HasSwitch(L"url")) {
    start_url_ = command_line->GetSwitchValue(L"url").ToString();
  }
  // Covers both a missing switch and one given without a value.
  if (start_url_.empty()) start_url_ = kDefaultStartUrl;
  mouse_cursor_change_disabled_ =
      command_line && command_line->HasSwitch(L"mouse-cursor-change-disabled");
  // Held as a replaceable function so that tests can record addresses instead of launching the
  // system's browser.
  shell_opener_ = [](const std::wstring& url) {
    ShellExecuteW(nullptr, L"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  };
  // The page bridge's calls arrive as process messages of the render side.
  AddProcessMessageDelegate(new binding_handler::ClientProcessMessageDelegate(this));
}

ClientHandler::~ClientHandler() = default;

void ClientHandler::SetMainWindow(HWND window) {
  // main_window_ has no lock, so it is written on the runtime's UI thread only. The reference in
  // `self` keeps the handler alive until the posted task has run.
  if (!CefCurrentlyOn(TID_UI)) {
    CefRefPtr<ClientHandler> self = this;
    CefPostTask(TID_UI, CefCreateClosureTask([self, window] { self->SetMainWindow(window); }));
    return;
  }
  main_window_ = window;
}

CefRefPtr<CefBrowser> ClientHandler::GetBrowser() {
  std::lock_guard<std::mutex> hold(lock_);
  return main_browser_;
}

int ClientHandler::GetBrowserId() {
  std::lock_guard<std::mutex> hold(lock_);
  return main_browser_id_;
}

std::string ClientHandler::GetStartUrl() {
  std::lock_guard<std::mutex> hold(lock_);
  return start_url_;
}

void ClientHandler::SetStartUrl(const std::string& url) {
  std::lock_guard<std::mutex> hold(lock_);
  start_url_ = url;
}

void ClientHandler::SetBrowserVisible(bool visible) {
  // Only an early way out; SetVisibleOnUI asks for the browser again, because it may have closed
  // by the time the task runs.
  if (!GetBrowser()) return;
  CefRefPtr<ClientHandler> self = this;
  CefPostTask(TID_UI, CefCreateClosureTask([self, visible] { self->SetVisibleOnUI(visible); }));
}

void ClientHandler::SetVisibleOnUI(bool visible) {
  CefRefPtr<CefBrowser> browser = GetBrowser();
  if (!browser) return;
  HWND window = browser->GetHost()->GetWindowHandle();
  if (window != nullptr) ShowWindow(window, visible ? SW_SHOW : SW_HIDE);
  // Hiding the window alone does not tell the browser that it is out of sight, so both states are
  // set together.
  browser->GetHost()->WasHidden(!visible);
}

void ClientHandler::SetBrowserRect(int left, int top, int right, int bottom) {
  if (!GetBrowser()) return;
  CefRefPtr<ClientHandler> self = this;
  CefPostTask(TID_UI, CefCreateClosureTask([self, left, top, right, bottom] {
                self->SetRectOnUI(left, top, right, bottom);
              }));
}

void ClientHandler::SetRectOnUI(int left, int top, int right, int bottom) {
  CefRefPtr<CefBrowser> browser = GetBrowser();
  if (!browser) return;
  HWND window = browser->GetHost()->GetWindowHandle();
  if (window == nullptr) return;
  // The caller gives edges while SetWindowPos wants a size: left 20, top 30, right 320, bottom 230
  // becomes 300 by 200 at (20, 30).
  const int width = right - left;
  const int height = bottom - top;
  // SWP_NOZORDER makes the null insert-after window be ignored, so moving the browser does not
  // change its place among its siblings.
  SetWindowPos(window, nullptr, left, top, width, height, SWP_NOZORDER);
  // The page is drawn in a child of the browser window. Its whole new area is marked for
  // repainting, without erasing the background first.
  HWND child = GetWindow(window, GW_CHILD);
  if (child != nullptr) {
    RECT area = {0, 0, width, height};
    InvalidateRect(child, &area, FALSE);
  }
}

void ClientHandler::CloseAllBrowsers(bool force_close) {
  if (!CefCurrentlyOn(TID_UI)) {
    CefRefPtr<ClientHandler> self = this;
    CefPostTask(TID_UI, CefCreateClosureTask(
                            [self, force_close] { self->CloseAllBrowsers(force_close); }));
    return;
  }
  for (const auto& popup : popup_browsers_) popup->GetHost()->CloseBrowser(force_close);
  // GetBrowser copies the reference and lets go of lock_. Holding the lock across CloseBrowser
  // would risk a deadlock, since OnBeforeClose takes the same non-recursive mutex.
  CefRefPtr<CefBrowser> browser = GetBrowser();
  if (browser) browser->GetHost()->CloseBrowser(force_close);
}

void ClientHandler::ShowDevTools(CefRefPtr<CefBrowser> browser,
                                 const CefPoint& inspect_element_at) {
  CefWindowInfo info;
  info.SetAsPopup(browser->GetHost()->GetWindowHandle(), L"DevTools");
  info.style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN | WS_CLIPSIBLINGS | WS_VISIBLE;
  CefBrowserSettings settings;
  // Passing `this` as the client sends the tools' browser through the same life span calls, so it
  // is counted and listed like a popup.
  browser->GetHost()->ShowDevTools(info, this, settings, inspect_element_at);
  // OnAfterCreated hides the main browser whichever browser was created, so it has to be shown
  // again after the tools open.
  SetBrowserVisible(true);
}

void ClientHandler::CloseDevTools(CefRefPtr<CefBrowser> browser) {
  browser->GetHost()->CloseDevTools();
}

void ClientHandler::AddProcessMessageDelegate(CefRefPtr<ProcessMessageDelegate> delegate) {
  if (!delegate) return;
  for (const auto& present : process_message_delegates_) {
    // typeid on the objects, not the pointers, compares their real classes. The set itself would
    // only catch the same object added twice.
    if (typeid(*present.get()) == typeid(*delegate.get())) return;
  }
  // The set keeps its own order, not the order of adding, so a delegate must not count on being
  // asked before another.
  process_message_delegates_.insert(delegate);
}

// Keeps what follows the last backslash, slash or colon: "..\..\Startup\evil.exe" gives "evil.exe"
// and "../x/y.txt" gives "y.txt". A name ending in a separator leaves nothing and becomes
// "download", as do "." and "..".
std::string ClientHandler::GetDownloadPath(const std::string& file_name) {
  wchar_t folder[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_PERSONAL | CSIDL_FLAG_CREATE, nullptr,
                              SHGFP_TYPE_CURRENT, folder))) {
    return std::string();
  }
  // The name comes from the server: it must not lead out of the folder.
  std::string name = file_name.substr(file_name.find_last_of("\\/:") == std::string::npos
                                          ? 0
                                          : file_name.find_last_of("\\/:") + 1);
  if (name.empty() || name == "." || name == "..") name = "download";
  return CefString(folder).ToString() + "\\" + name;
}

int ClientHandler::GetBrowserCount() { return g_browser_count.load(); }

void ClientHandler::SetShellOpenerForTesting(ShellOpener opener) {
  shell_opener_ = std::move(opener);
}

bool ClientHandler::OnProcessMessageReceived(CefRefPtr<CefBrowser> browser,
                                             CefProcessId source_process,
                                             CefRefPtr<CefProcessMessage> message) {
  // The router takes the page's query messages first, so delegates don't see them. It is null
  // until the first browser has been created.
  if (message_router_ &&
      message_router_->OnProcessMessageReceived(browser, source_process, message)) {
    return true;
  }
  // Focus changes are taken here without any action, which keeps them from the delegates.
  if (message->GetName() == CefString(ClientRenderDelegate::kFocusedNodeChangedMessage)) {
    return true;
  }
  for (const auto& delegate : process_message_delegates_) {
    if (delegate->OnProcessMessageReceived(this, browser, source_process, message)) return true;
  }
  return false;
}

void ClientHandler::OnBeforeContextMenu(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                        CefRefPtr<CefContextMenuParams> params,
                                        CefRefPtr<CefMenuModel> model) {
  // Drops the runtime's default entries, cut, copy and paste among them; with the developer tools
  // disabled the menu stays empty.
  model->Clear();
  // The flags are a bit mask, so either bit is enough. A click reported only as a link or an
  // editable field gets no entry.
  if ((params->GetTypeFlags() & (CM_TYPEFLAG_PAGE | CM_TYPEFLAG_FRAME)) != 0 &&
      devtools_enabled_) {
    model->AddItem(kShowDevTools, L"&Show DevTools");
  }
}

bool ClientHandler::OnContextMenuCommand(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                         CefRefPtr<CefContextMenuParams> params, int command_id,
                                         int event_flags) {
  switch (command_id) {
    case kShowDevTools:
      // The default point names no particular element; kInspectElement passes the click position
      // instead.
      ShowDevTools(browser, CefPoint());
      return true;
    case kCloseDevTools:
      CloseDevTools(browser);
      return true;
    case kInspectElement:
      ShowDevTools(browser, CefPoint(params->GetXCoord(), params->GetYCoord()));
      return true;
    default:
      return false;
  }
}

void ClientHandler::OnBeforeDownload(CefRefPtr<CefBrowser> browser,
                                     CefRefPtr<CefDownloadItem> download_item,
                                     const CefString& suggested_name,
                                     CefRefPtr<CefBeforeDownloadCallback> callback) {
  // The second argument asks for the Save As dialog, so the computed path is only the proposal
  // shown there.
  callback->Continue(GetDownloadPath(suggested_name.ToString()), true);
}

bool ClientHandler::OnDragEnter(CefRefPtr<CefBrowser> browser, CefRefPtr<CefDragData> drag_data,
                                DragOperationsMask mask) {
  // In CEF true cancels the drag. Whatever may be dropped as a link is refused, even if copying is
  // allowed too: copy 1 | link 2 = 3, and 3 & 2 is not zero. A copy-only drag goes through.
  return (mask & DRAG_OPERATION_LINK) != 0;
}

bool ClientHandler::OnRequestGeolocationPermission(CefRefPtr<CefBrowser> browser,
                                                   const CefString& requesting_url,
                                                   int request_id,
                                                   CefRefPtr<CefGeolocationCallback> callback) {
  callback->Continue(true);
  return true;
}

bool ClientHandler::OnPreKeyEvent(CefRefPtr<CefBrowser> browser, const CefKeyEvent& event,
                                  CefEventHandle os_event, bool* is_keyboard_shortcut) {
  // Every key reaches the page.
  return false;
}

bool ClientHandler::OnBeforePopup(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                  const CefString& target_url, const CefString& target_frame_name,
                                  CefWindowInfo& window_info, CefRefPtr<CefClient>& client,
                                  CefBrowserSettings& settings) {
  if (open_popups_outside_) {
    if (MayOpenInShell(target_url)) {
      shell_opener_(target_url);
    } else {
      ZN_LOG_WARN(L"ClientHandler::OnBeforePopup: refused to open " << target_url.ToWString());
    }
    // True cancels the popup in both cases, so a refused address opens neither outside nor in the
    // runtime.
    return true;
  }
  return false;  // windowed browsers only: the runtime opens the popup
}

// The first browser to arrive while there is no main one becomes the main browser; later popups
// join the list that CloseAllBrowsers walks.
void ClientHandler::OnAfterCreated(CefRefPtr<CefBrowser> browser) {
  if (!message_router_) {
    message_router_ = CefMessageRouterBrowserSide::Create(CefMessageRouterConfig());
  }
  if (mouse_cursor_change_disabled_) browser->GetHost()->SetMouseCursorChangeDisabled(true);
  bool is_main = false;
  {
    // The lock must end with this block: SetBrowserVisible below calls GetBrowser, which takes it
    // again.
    std::lock_guard<std::mutex> hold(lock_);
    if (!main_browser_) {
      main_browser_ = browser;
      main_browser_id_ = browser->GetIdentifier();
      is_main = true;
    }
  }
  if (!is_main && browser->IsPopup()) {
    popup_browsers_.push_back(browser);
    // Posted so that the focus moves only after this creation callback has returned.
    CefPostTask(TID_UI, CefCreateClosureTask([browser] { browser->GetHost()->SetFocus(true); }));
  }
  ++g_browser_count;
  // The main browser starts hidden; its owner shows it with SetBrowserVisible(true).
  SetBrowserVisible(false);
}

bool ClientHandler::DoClose(CefRefPtr<CefBrowser> browser) { return false; }

void ClientHandler::OnBeforeClose(CefRefPtr<CefBrowser> browser) {
  // The router hears of the closing first, while it still exists, so that it can cancel the
  // browser's pending queries.
  if (message_router_) message_router_->OnBeforeClose(browser);
  bool was_main = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (main_browser_ && main_browser_->GetIdentifier() == browser->GetIdentifier()) {
      // Gives up the handler's reference. From here GetBrowser returns null, and the posted show
      // and move requests do nothing.
      main_browser_ = nullptr;
      was_main = true;
    }
  }
  if (!was_main && browser->IsPopup()) {
    auto found = std::find_if(popup_browsers_.begin(), popup_browsers_.end(),
                              [&](const CefRefPtr<CefBrowser>& b) { return b->IsSame(browser); });
    if (found != popup_browsers_.end()) popup_browsers_.erase(found);
  }
  if (--g_browser_count == 0) message_router_ = nullptr;
}

bool ClientHandler::IsMainBrowser(CefRefPtr<CefBrowser> browser) {
  std::lock_guard<std::mutex> hold(lock_);
  // Id 0 is the starting value, before any browser has become the main one.
  return main_browser_id_ != 0 && browser->GetIdentifier() == main_browser_id_;
}

void ClientHandler::PostLoadState(WPARAM state) {
  // The handler's address tells the window which control is meant. It carries no reference, so the
  // receiver must hold one or merely compare it. SetMainWindow has to come before the browser is
  // created, or the first states reach no window.
  PostMessageW(main_window_, WM_QV_BROWSER_LOAD_STATE, state, reinterpret_cast<LPARAM>(this));
}

void ClientHandler::OnLoadStart(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame) {
  if (IsMainBrowser(browser) && frame->IsMain()) PostLoadState(kQVLoadStarted);
}

void ClientHandler::OnLoadEnd(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                              int http_status_code) {
  if (IsMainBrowser(browser) && frame->IsMain()) {
    // Only 200 counts as success; every other status, such as 404 or 500, is reported as a
    // failure.
    PostLoadState(http_status_code == 200 ? kQVLoadSucceeded : kQVLoadFailed);
  }
}

void ClientHandler::OnLoadError(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                ErrorCode error_code, const CefString& error_text,
                                const CefString& failed_url) {
  // A cancelled load, for instance one replaced by another navigation, is not a failure to show.
  if (error_code == ERR_ABORTED) return;
  // Any frame: a failing frame inside the page switches to the error overlay.
  if (IsMainBrowser(browser)) PostLoadState(kQVLoadFailed);
}

bool ClientHandler::OnBeforeBrowse(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                   CefRefPtr<CefRequest> request, bool is_redirect) {
  // Lets the router cancel queries of the page being left; the false below lets the navigation go
  // on.
  if (message_router_) message_router_->OnBeforeBrowse(browser, frame);
  return false;
}

bool ClientHandler::OnQuotaRequest(CefRefPtr<CefBrowser> browser, const CefString& origin_url,
                                   int64_t new_size, CefRefPtr<CefQuotaCallback> callback) {
  // The limit itself is still granted: 209715200 passes and 209715201 is refused.
  callback->Continue(new_size <= kMaxQuotaBytes);
  return true;
}

void ClientHandler::OnRenderProcessTerminated(CefRefPtr<CefBrowser> browser,
                                              TerminationStatus status) {
  if (message_router_) message_router_->OnRenderProcessTerminated(browser);
  // Both addresses are lowered before comparing, so a difference in letter case alone does not
  // count as another page and start a reload.
  const std::string url = Lower(browser->GetMainFrame()->GetURL().ToString());
  const std::string start_url = GetStartUrl();
  // Loading the start address again when it was the page that crashed could
  // crash again and again.
  if (Lower(start_url) != "chrome://crash" && !url.empty() && url != Lower(start_url)) {
    browser->GetMainFrame()->LoadURL(start_url);
  }
}

}  // namespace ZnLib
