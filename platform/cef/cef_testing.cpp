/*
 * Stands in for the user and the page in front of a running browser runtime, and reads back what
 * the runtime did. Simulators and page access hand a lambda to RunAndWait, naming the thread the
 * work belongs to; since that call waits, the lambda captures locals by reference and the function
 * returns them afterwards. Render-side maps and script contexts are touched in TID_RENDERER
 * lambdas, client handlers for user and page events mostly in TID_UI ones. The journals are read
 * on the calling thread instead, under runtime.lock, and leave as copies.
 */
#include "platform/cef/cef_testing.h"

#include <windows.h>

#include <algorithm>
#include <memory>

#include "platform/cef/cef_task.h"
#include "platform/cef/internal/browser_impl.h"
#include "platform/cef/internal/runtime.h"
#include "platform/cef/internal/script_engine.h"

using cef_internal::BrowserImpl;
using cef_internal::RenderBrowserImpl;
using cef_internal::RenderFrameImpl;
using cef_internal::Runtime;
using cef_internal::RunAndWait;

namespace cef_testing {
namespace {

// Looks the browser up by identifier instead of casting the pointer, so the result is the object
// the runtime has under that number. Null in gives null out, and the callers here rely on that
// instead of checking their argument first.
CefRefPtr<BrowserImpl> Impl(CefRefPtr<CefBrowser> browser) {
  return browser ? Runtime::Get().FindBrowser(browser->GetIdentifier()) : nullptr;
}

// Passes null through, so one test of the client inside a lambda covers a missing browser as well.
CefRefPtr<CefClient> ClientOf(CefRefPtr<BrowserImpl> browser) {
  return browser ? browser->GetClient() : nullptr;
}

// Render thread: the window object of the browser's main frame.
CefRefPtr<CefV8Context> MainContext(int browser_id) {
  // The map is read without runtime.lock. Call this only from a TID_RENDERER lambda, as the
  // callers here do.
  auto& map = Runtime::Get().render_browsers;
  auto found = map.find(browser_id);
  if (found == map.end()) return nullptr;
  CefRefPtr<CefFrame> frame = found->second->GetMainFrame();
  return frame ? frame->GetV8Context() : nullptr;
}

// Follows the first `count` names of the path and stops at the first null. Callers that need the
// owner of the last property pass size - 1: for the path {a, b} that yields the object a, and for
// a single name it yields the starting value itself. The path must hold at least `count` names.
CefRefPtr<CefV8Value> Walk(CefRefPtr<CefV8Value> value, const std::vector<CefString>& path,
                           size_t count) {
  for (size_t i = 0; i < count && value; ++i) value = value->GetValue(path[i]);
  return value;
}

// Stores the client's answer instead of acting on it. kUnanswered stays when neither method was
// called, which keeps silence apart from a refusal; a second call overwrites the first.
class QuotaCallback : public CefQuotaCallback {
 public:
  void Continue(bool allow) override { answer = allow ? QuotaAnswer::kGranted : QuotaAnswer::kRefused; }
  void Cancel() override { answer = QuotaAnswer::kRefused; }
  QuotaAnswer answer = QuotaAnswer::kUnanswered;
};

// Records what the client passed to Continue. If it never calls, `continued` stays false and the
// other fields keep their defaults.
class DownloadCallback : public CefBeforeDownloadCallback {
 public:
  void Continue(const CefString& download_path, bool show_dialog) override {
    answer.continued = true;
    answer.path = download_path;
    answer.show_dialog = show_dialog;
  }
  DownloadAnswer answer;
};

// Starts out refused, so a client that never calls Continue counts as not granting.
class GeolocationCallback : public CefGeolocationCallback {
 public:
  void Continue(bool allow) override { allowed = allow; }
  bool allowed = false;
};

}  // namespace

// A lower capacity takes effect at once: each journal loses entries from the front, where the
// oldest are. With five scripts kept and a new capacity of 2, the first three go; 0 empties all
// three journals.
void KeepJournals(size_t capacity) {
  Runtime& runtime = Runtime::Get();
  std::lock_guard<std::mutex> hold(runtime.lock);
  runtime.journal_capacity = std::min<size_t>(capacity, kMaxJournalCapacity);
  while (runtime.scripts.size() > runtime.journal_capacity) runtime.scripts.pop_front();
  while (runtime.messages.size() > runtime.journal_capacity) runtime.messages.pop_front();
  while (runtime.log_lines.size() > runtime.journal_capacity) runtime.log_lines.pop_front();
}

// The copy is made while the lock is held, so the caller can walk it freely and later changes to
// the journal don't reach it.
std::vector<ScriptRecord> ScriptJournal() {
  Runtime& runtime = Runtime::Get();
  std::lock_guard<std::mutex> hold(runtime.lock);
  return std::vector<ScriptRecord>(runtime.scripts.begin(), runtime.scripts.end());
}

// Empties the scripts alone; process messages, log lines and the capacity stay as they are.
void ClearScriptJournal() {
  Runtime& runtime = Runtime::Get();
  std::lock_guard<std::mutex> hold(runtime.lock);
  runtime.scripts.clear();
}

std::vector<MessageRecord> MessageJournal() {
  Runtime& runtime = Runtime::Get();
  std::lock_guard<std::mutex> hold(runtime.lock);
  return std::vector<MessageRecord>(runtime.messages.begin(), runtime.messages.end());
}

int LiveBrowserCount() {
  Runtime& runtime = Runtime::Get();
  std::lock_guard<std::mutex> hold(runtime.lock);
  return static_cast<int>(runtime.browsers.size());
}

CefString UserAgent() { return Runtime::Get().user_agent; }

// An empty path gives the window object itself. A browser without a main frame context gives null,
// just like a missing property, so the two can't be told apart here.
CefRefPtr<CefV8Value> ReadPageValue(int browser_id, const std::vector<CefString>& path) {
  CefRefPtr<CefV8Value> result;
  RunAndWait(TID_RENDERER, [&] {
    CefRefPtr<CefV8Context> context = MainContext(browser_id);
    if (context) result = Walk(context->GetGlobal(), path, path.size());
  });
  return result;
}

bool AssignPageValue(int browser_id, const std::vector<CefString>& path,
                     CefRefPtr<CefV8Value> value) {
  bool assigned = false;
  // Without a last name there is nothing to assign, and path.size() - 1 below would wrap around to
  // a huge count.
  if (path.empty()) return false;
  RunAndWait(TID_RENDERER, [&] {
    CefRefPtr<CefV8Context> context = MainContext(browser_id);
    if (!context) return;
    // Resolves everything but the last name. Missing objects on the way aren't created; the
    // assignment is then reported as false.
    CefRefPtr<CefV8Value> owner = Walk(context->GetGlobal(), path, path.size() - 1);
    if (owner) assigned = owner->SetValue(path.back(), value, V8_PROPERTY_ATTRIBUTE_NONE);
  });
  return assigned;
}

CefRefPtr<CefV8Value> CallPageFunction(int browser_id, const std::vector<CefString>& path,
                                       const CefV8ValueList& arguments, CefString* exception) {
  CefRefPtr<CefV8Value> result;
  if (path.empty()) return nullptr;
  RunAndWait(TID_RENDERER, [&] {
    CefRefPtr<CefV8Context> context = MainContext(browser_id);
    if (!context) return;
    CefRefPtr<CefV8Value> owner = Walk(context->GetGlobal(), path, path.size() - 1);
    CefRefPtr<CefV8Value> function = owner ? owner->GetValue(path.back()) : nullptr;
    // A missing owner, a missing property and a value that isn't a function all end here with a
    // null result, and `exception` keeps what the caller had in it.
    if (!function || !function->IsFunction()) return;
    // The owner goes along as the call's this object, as in page script a.b(), where b runs with
    // this set to a.
    result = function->ExecuteFunctionWithContext(context, owner, arguments);
    if (exception != nullptr) *exception = function->GetException();
  });
  return result;
}

// Uses find rather than the index operator, so asking about an unknown browser gives 0 without
// adding an entry.
int ContextsCreated(int browser_id) {
  Runtime& runtime = Runtime::Get();
  std::lock_guard<std::mutex> hold(runtime.lock);
  auto found = runtime.contexts_created.find(browser_id);
  return found != runtime.contexts_created.end() ? found->second : 0;
}

CefRefPtr<CefCommandLine> RenderProcessCommandLine() {
  CefRefPtr<CefCommandLine> command_line;
  RunAndWait(TID_RENDERER, [&] { command_line = Runtime::Get().render_command_line; });
  return command_line;
}

CefRefPtr<CefV8Value> EvaluateScript(int browser_id, const CefString& frame_name,
                                     const CefString& code) {
  CefRefPtr<CefV8Value> result;
  RunAndWait(TID_RENDERER, [&] {
    auto& map = Runtime::Get().render_browsers;
    auto found = map.find(browser_id);
    if (found == map.end()) return;
    // Unlike MainContext, this picks the frame by name, so scripts can also run in subframes.
    CefRefPtr<CefFrame> frame = found->second->GetFrame(frame_name);
    CefRefPtr<CefV8Context> context = frame ? frame->GetV8Context() : nullptr;
    if (!context) return;
    // The cast is unchecked: it relies on the frame's context being a V8ContextImpl. `result`
    // stays null unless Evaluate fills it in.
    cef_internal::ScriptEngine::Get().Evaluate(
        static_cast<cef_internal::V8ContextImpl*>(context.get()), code.ToWString(),
        frame->GetURL().ToWString(), 1, &result);
  });
  return result;
}

std::vector<std::wstring> RuntimeLog() {
  Runtime& runtime = Runtime::Get();
  std::lock_guard<std::mutex> hold(runtime.lock);
  return std::vector<std::wstring>(runtime.log_lines.begin(), runtime.log_lines.end());
}

bool SimulatePopup(CefRefPtr<CefBrowser> browser, const CefString& target_url) {
  CefRefPtr<BrowserImpl> impl = Impl(browser);
  bool created = false;
  RunAndWait(TID_UI, [&] {
    CefRefPtr<CefClient> client = ClientOf(impl);
    if (!client) return;
    CefRefPtr<CefLifeSpanHandler> life_span = client->GetLifeSpanHandler();
    CefWindowInfo info;
    info.SetAsPopup(impl->GetWindowHandle(), CefString());
    // The popup starts out with its opener's client. OnBeforePopup gets the window info, client
    // and settings before Create uses them, so a handler can replace them for the new browser.
    CefRefPtr<CefClient> popup_client = client;
    CefBrowserSettings settings;
    // True from the handler cancels the popup and leaves `created` false. Without a life span
    // handler nobody can object, and the popup is created.
    if (life_span && life_span->OnBeforePopup(impl.get(), impl->GetMainFrame(), target_url,
                                              CefString(), info, popup_client, settings)) {
      return;
    }
    created = BrowserImpl::Create(info, popup_client, target_url, settings, true,
                                  impl->GetIdentifier()) != nullptr;
  });
  return created;
}

bool SimulateKeyEvent(CefRefPtr<CefBrowser> browser, const CefKeyEvent& event) {
  CefRefPtr<BrowserImpl> impl = Impl(browser);
  // Starts as true because a browser without a client or keyboard handler has nothing that could
  // swallow the key.
  bool reaches_page = true;
  RunAndWait(TID_UI, [&] {
    CefRefPtr<CefClient> client = ClientOf(impl);
    CefRefPtr<CefKeyboardHandler> keyboard = client ? client->GetKeyboardHandler() : nullptr;
    if (!keyboard) return;
    MSG msg = {};
    msg.hwnd = impl->GetWindowHandle();
    // KEYEVENT_RAWKEYDOWN and KEYEVENT_KEYDOWN both become WM_KEYDOWN. Message fields not set
    // here, such as lParam, stay zero.
    msg.message = event.type == KEYEVENT_CHAR ? WM_CHAR
                  : event.type == KEYEVENT_KEYUP ? WM_KEYUP
                                                 : WM_KEYDOWN;
    msg.wParam = static_cast<WPARAM>(event.windows_key_code);
    bool shortcut = false;
    // The handler is asked twice, in this order. True from OnPreKeyEvent ends the matter, and
    // OnKeyEvent then isn't called; otherwise OnKeyEvent decides, its true meaning handled and so
    // not seen by the page.
    if (keyboard->OnPreKeyEvent(impl.get(), event, &msg, &shortcut)) {
      reaches_page = false;
      return;
    }
    reaches_page = !keyboard->OnKeyEvent(impl.get(), event, &msg);
  });
  return reaches_page;
}

void SimulateFocusChange(CefRefPtr<CefBrowser> browser, FocusTarget target) {
  if (!browser) return;
  // Only the identifier crosses to the render thread, where it finds the render side's own object
  // for the same browser.
  const int id = browser->GetIdentifier();
  RunAndWait(TID_RENDERER, [&] {
    auto& map = Runtime::Get().render_browsers;
    auto found = map.find(id);
    CefRefPtr<CefRenderProcessHandler> handler = Runtime::Get().RenderHandler();
    if (found == map.end() || !handler) return;
    // Stays null for kNothing, which is how the handler learns that no node has the focus.
    CefRefPtr<CefDOMNode> node;
    if (target == FocusTarget::kButton) node = new CefDOMNode(L"BUTTON", false);
    if (target == FocusTarget::kTextField) node = new CefDOMNode(L"INPUT", true);
    handler->OnFocusedNodeChanged(found->second.get(), found->second->GetMainFrame(), node);
  });
}

std::vector<std::pair<int, CefString>> SimulateContextMenu(CefRefPtr<CefBrowser> browser,
                                                           int type_flags, int x, int y,
                                                           int choose, bool* handled) {
  CefRefPtr<BrowserImpl> impl = Impl(browser);
  std::vector<std::pair<int, CefString>> items;
  // Cleared before anything can return early, so the caller never reads a stale value.
  if (handled != nullptr) *handled = false;
  RunAndWait(TID_UI, [&] {
    CefRefPtr<CefClient> client = ClientOf(impl);
    if (!client) return;
    // The runtime's own entries, as a page or an edit field offers them.
    CefRefPtr<CefMenuModel> model = new CefMenuModel();
    // The editable bit alone picks the menu, whatever else is set: page plus editable is 1 + 32 =
    // 33, and 33 & 32 is non-zero, so the edit entries are used.
    if ((type_flags & CM_TYPEFLAG_EDITABLE) != 0) {
      model->AddItem(MENU_ID_UNDO, L"&Undo");
      model->AddSeparator();
      model->AddItem(MENU_ID_CUT, L"Cu&t");
      model->AddItem(MENU_ID_COPY, L"&Copy");
      model->AddItem(MENU_ID_PASTE, L"&Paste");
      model->AddItem(MENU_ID_SELECT_ALL, L"Select &all");
    } else {
      model->AddItem(MENU_ID_BACK, L"&Back");
      model->AddItem(MENU_ID_FORWARD, L"&Forward");
      model->AddItem(MENU_ID_RELOAD, L"Re&load");
      model->AddSeparator();
      model->AddItem(MENU_ID_PRINT, L"&Print...");
      model->AddItem(MENU_ID_VIEW_SOURCE, L"View s&ource");
    }
    CefRefPtr<CefContextMenuParams> params = new CefContextMenuParams(x, y, type_flags);
    CefRefPtr<CefContextMenuHandler> menu = client->GetContextMenuHandler();
    // The handler edits the model in place, so the entries must be copied out after this call to
    // show its additions and removals.
    if (menu) menu->OnBeforeContextMenu(impl.get(), impl->GetMainFrame(), params, model);
    for (int i = 0; i < model->GetCount(); ++i) {
      items.push_back({model->GetCommandIdAt(i), model->GetLabelAt(i)});
    }
    // Without a menu handler the runtime's own entries are still returned, but none can be chosen.
    if (choose == 0 || !menu) return;
    // A command the client removed from the menu isn't found and so never runs. The break makes an
    // id that occurs twice run once.
    for (const auto& item : items) {
      if (item.first == choose) {
        const bool done =
            menu->OnContextMenuCommand(impl.get(), impl->GetMainFrame(), params, choose, 0);
        if (handled != nullptr) *handled = done;
        break;
      }
    }
  });
  return items;
}

void SimulateRenderProcessCrash(CefRefPtr<CefBrowser> browser) {
  CefRefPtr<BrowserImpl> impl = Impl(browser);
  if (!impl) return;
  const int id = impl->GetIdentifier();
  // The contexts go first, in a separate wait, so they are already dropped when the client hears
  // of the crash on the UI thread. The browser's map entry stays.
  RunAndWait(TID_RENDERER, [id] {
    auto& map = Runtime::Get().render_browsers;
    auto found = map.find(id);
    if (found != map.end()) found->second->DropContexts();
  });
  RunAndWait(TID_UI, [&] {
    CefRefPtr<CefClient> client = ClientOf(impl);
    CefRefPtr<CefRequestHandler> request = client ? client->GetRequestHandler() : nullptr;
    if (request) request->OnRenderProcessTerminated(impl.get(), TS_PROCESS_CRASHED);
  });
}

QuotaAnswer SimulateQuotaRequest(CefRefPtr<CefBrowser> browser, const CefString& origin_url,
                                 int64_t new_size) {
  CefRefPtr<BrowserImpl> impl = Impl(browser);
  QuotaAnswer answer = QuotaAnswer::kUnanswered;
  RunAndWait(TID_UI, [&] {
    CefRefPtr<CefClient> client = ClientOf(impl);
    CefRefPtr<CefRequestHandler> request = client ? client->GetRequestHandler() : nullptr;
    CefRefPtr<QuotaCallback> callback = new QuotaCallback();
    // False from the handler counts as a refusal even if it used the callback. True without an
    // answer gives kUnanswered; the answer is copied as soon as the handler returns, so one given
    // later isn't seen.
    if (request && request->OnQuotaRequest(impl.get(), origin_url, new_size, callback.get())) {
      answer = callback->answer;
    } else {
      answer = QuotaAnswer::kRefused;
    }
  });
  return answer;
}

bool SimulateDragEnter(CefRefPtr<CefBrowser> browser, const CefString& link_url,
                       DragOperationsMask mask) {
  CefRefPtr<BrowserImpl> impl = Impl(browser);
  bool refused = false;
  RunAndWait(TID_UI, [&] {
    CefRefPtr<CefClient> client = ClientOf(impl);
    CefRefPtr<CefDragHandler> drag = client ? client->GetDragHandler() : nullptr;
    // Without a drag handler the drag counts as accepted.
    if (drag) refused = drag->OnDragEnter(impl.get(), new CefDragData(link_url), mask);
  });
  return refused;
}

DownloadAnswer SimulateDownload(CefRefPtr<CefBrowser> browser, const CefString& url,
                                const CefString& suggested_name) {
  CefRefPtr<BrowserImpl> impl = Impl(browser);
  DownloadAnswer answer;
  RunAndWait(TID_UI, [&] {
    CefRefPtr<CefClient> client = ClientOf(impl);
    CefRefPtr<CefDownloadHandler> download = client ? client->GetDownloadHandler() : nullptr;
    if (!download) return;
    CefRefPtr<DownloadCallback> callback = new DownloadCallback();
    download->OnBeforeDownload(impl.get(), new CefDownloadItem(url, suggested_name),
                               suggested_name, callback.get());
    // A snapshot taken when OnBeforeDownload returns: a client that calls Continue later, for
    // example after asking the user, shows up as not continued.
    answer = callback->answer;
  });
  return answer;
}

bool SimulateGeolocationRequest(CefRefPtr<CefBrowser> browser, const CefString& url) {
  CefRefPtr<BrowserImpl> impl = Impl(browser);
  bool allowed = false;
  RunAndWait(TID_UI, [&] {
    CefRefPtr<CefClient> client = ClientOf(impl);
    CefRefPtr<CefGeolocationHandler> geo = client ? client->GetGeolocationHandler() : nullptr;
    CefRefPtr<GeolocationCallback> callback = new GeolocationCallback();
    // Granting takes both: true from the handler and Continue(true) before it returns. True alone
    // leaves the callback's default, false.
    if (geo && geo->OnRequestGeolocationPermission(impl.get(), url, 1, callback.get())) {
      allowed = callback->allowed;
    }
  });
  return allowed;
}

bool IsHidden(CefRefPtr<CefBrowser> browser) {
  CefRefPtr<BrowserImpl> impl = Impl(browser);
  return impl && impl->hidden();
}

int MoveOrResizeNotifications(CefRefPtr<CefBrowser> browser) {
  CefRefPtr<BrowserImpl> impl = Impl(browser);
  return impl ? impl->move_notifications() : 0;
}

std::wstring AreaText(CefRefPtr<CefBrowser> browser) {
  CefRefPtr<BrowserImpl> impl = Impl(browser);
  return impl ? impl->AreaText() : std::wstring();
}

// Measures the area's present text against the font of the last drawing. A result of 0 means every
// character has a glyph, so test for -1 separately.
int AreaMissingGlyphs(CefRefPtr<CefBrowser> browser) {
  CefRefPtr<BrowserImpl> impl = Impl(browser);
  HFONT painted = impl ? impl->painted_font() : nullptr;
  return painted ? BrowserImpl::MissingGlyphs(painted, impl->AreaText()) : -1;
}

bool HasFocus(CefRefPtr<CefBrowser> browser) {
  CefRefPtr<BrowserImpl> impl = Impl(browser);
  return impl && impl->focused();
}

// The result holds its own reference to the tools browser, taken on the UI thread.
CefRefPtr<CefBrowser> GetDevToolsBrowser(CefRefPtr<CefBrowser> browser) {
  CefRefPtr<BrowserImpl> impl = Impl(browser);
  CefRefPtr<CefBrowser> devtools;
  if (impl) RunAndWait(TID_UI, [&] { devtools = impl->devtools().get(); });
  return devtools;
}

CefString GetTitle(CefRefPtr<CefBrowser> browser) {
  CefRefPtr<BrowserImpl> impl = Impl(browser);
  return impl ? impl->title() : CefString();
}

std::vector<CefCookie> GetCookies(const CefString& url) {
  std::vector<CefCookie> cookies;
  RunAndWait(TID_IO, [&] { cookies = cef_internal::CookiesFor(url); });
  return cookies;
}

// Each round empties the message queue, then tests `done`, then the deadline. So `done` is tested
// at least once, even with `ms` 0, and a condition met by the last messages still counts when time
// is up.
bool PumpUntil(const std::function<bool()>& done, unsigned ms) {
  const ULONGLONG end = GetTickCount64() + ms;
  for (;;) {
    MSG msg;
    // The null window takes in messages for all windows of this thread and those posted to the
    // thread itself.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (done()) return true;
    const ULONGLONG now = GetTickCount64();
    if (now >= end) return false;
    // Sleeps until a message arrives, but at most 10 ms, since another thread can make `done` true
    // without sending one. With 4 ms left it waits 4; the check above keeps end - now from
    // wrapping below zero.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(std::min<ULONGLONG>(end - now, 10)),
                              QS_ALLINPUT);
  }
}

}  // namespace cef_testing
