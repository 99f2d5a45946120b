#ifndef PLATFORM_CEF_CEF_TESTING_H_
#define PLATFORM_CEF_CEF_TESTING_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/cef/cef_app.h"
#include "platform/cef/cef_command_line.h"

// What tests see of the runtime and how they stand in for the user and the
// page. The simulators run the event on the runtime's thread that would see
// it and wait for it, pumping the calling thread's messages meanwhile (so a
// handler may post to the caller's windows).
namespace cef_testing {

// The runtime keeps no journal unless a test asks: from this call on it keeps
// the latest `capacity` scripts, process messages and log lines each (at
// most kMaxJournalCapacity; 0 stops keeping), every text in the journals cut
// at 4096 characters, every text from outside in a log line too. It holds
// for the process, across CefShutdown.
constexpr size_t kMaxJournalCapacity = 1024;
void KeepJournals(size_t capacity);

// Scripts that ExecuteJavaScript ran, oldest first (as kept, above).
struct ScriptRecord {
  int browser_id = 0;
  bool main_frame = false;
  CefString frame_url;
  CefString code;
  CefString script_url;
  int start_line = 0;
};
std::vector<ScriptRecord> ScriptJournal();
void ClearScriptJournal();

// Process messages as delivered, oldest first (as kept, above); arguments as text (bools as
// "true"/"false").
struct MessageRecord {
  CefProcessId target = PID_BROWSER;
  int browser_id = 0;
  CefString name;
  std::vector<CefString> arguments;
};
std::vector<MessageRecord> MessageJournal();

// Browsers created and not yet closed.
int LiveBrowserCount();
// The user agent loads send (the settings' one or the runtime's default).
CefString UserAgent();

// Page side, in the main frame's current script context of the browser:
// reads the value at a property path from the window object (null when
// missing), assigns one as page script would (false when refused), and calls
// the function at a path with arguments as the page would. `exception`
// receives what a handler threw.
CefRefPtr<CefV8Value> ReadPageValue(int browser_id, const std::vector<CefString>& path);
bool AssignPageValue(int browser_id, const std::vector<CefString>& path,
                     CefRefPtr<CefV8Value> value);
CefRefPtr<CefV8Value> CallPageFunction(int browser_id, const std::vector<CefString>& path,
                                       const CefV8ValueList& arguments,
                                       CefString* exception = nullptr);
// Script contexts created so far in the browser's frames (any frame).
int ContextsCreated(int browser_id);
// The command line the render side was started with (as
// OnBeforeChildProcessLaunch completed it); null before the first browser.
CefRefPtr<CefCommandLine> RenderProcessCommandLine();
// Runs `code` as page script in the current document of the browser's frame
// named `frame_name` (the main frame when empty) and gives its completion
// value; null when the frame has no document or the script failed.
CefRefPtr<CefV8Value> EvaluateScript(int browser_id, const CefString& frame_name,
                                     const CefString& code);

// The runtime's latest log lines (script errors, console output, ...),
// oldest first, as kept (KeepJournals), whether or not the settings send
// them anywhere.
std::vector<std::wstring> RuntimeLog();

// A link that opens a new window: true when a popup browser was created.
bool SimulatePopup(CefRefPtr<CefBrowser> browser, const CefString& target_url);
// A key press: true when the page would see it (the client didn't swallow it).
bool SimulateKeyEvent(CefRefPtr<CefBrowser> browser, const CefKeyEvent& event);
// Keyboard focus moving in the main frame's document.
enum class FocusTarget { kNothing, kButton, kTextField };
void SimulateFocusChange(CefRefPtr<CefBrowser> browser, FocusTarget target);
// A right-click: the menu as the client left it. With `choose` non-zero the
// entry of that command id is then chosen (when present), and `handled`
// tells whether the client carried it out.
std::vector<std::pair<int, CefString>> SimulateContextMenu(CefRefPtr<CefBrowser> browser,
                                                           int type_flags, int x, int y,
                                                           int choose = 0,
                                                           bool* handled = nullptr);
// The render side of the browser dies: contexts go, the client hears of it.
void SimulateRenderProcessCrash(CefRefPtr<CefBrowser> browser);
// A page asks for storage.
enum class QuotaAnswer { kUnanswered, kGranted, kRefused };
QuotaAnswer SimulateQuotaRequest(CefRefPtr<CefBrowser> browser, const CefString& origin_url,
                                 int64_t new_size);
// A drag enters the page: true when the client refused it.
bool SimulateDragEnter(CefRefPtr<CefBrowser> browser, const CefString& link_url,
                       DragOperationsMask mask);
// A download starts.
struct DownloadAnswer {
  bool continued = false;
  CefString path;
  bool show_dialog = false;
};
DownloadAnswer SimulateDownload(CefRefPtr<CefBrowser> browser, const CefString& url,
                                const CefString& suggested_name);
// A page asks for the position: true when granted.
bool SimulateGeolocationRequest(CefRefPtr<CefBrowser> browser, const CefString& url);

// What the host was told.
bool IsHidden(CefRefPtr<CefBrowser> browser);
int MoveOrResizeNotifications(CefRefPtr<CefBrowser> browser);
// The browser area's text (address, load state, title) and how many of its
// characters the font it was last drawn in has no glyph for; -1 without a
// browser or before the area was drawn.
std::wstring AreaText(CefRefPtr<CefBrowser> browser);
int AreaMissingGlyphs(CefRefPtr<CefBrowser> browser);
bool HasFocus(CefRefPtr<CefBrowser> browser);
// The developer tools browser of a browser, if open.
CefRefPtr<CefBrowser> GetDevToolsBrowser(CefRefPtr<CefBrowser> browser);
// The title of the page in the main frame (from its <title>).
CefString GetTitle(CefRefPtr<CefBrowser> browser);

// Cookies the store would send to `url`, read on the IO thread.
std::vector<CefCookie> GetCookies(const CefString& url);

// Runs the calling thread's messages until `done` holds or `ms` pass.
bool PumpUntil(const std::function<bool()>& done, unsigned ms);

}  // namespace cef_testing

#endif  // PLATFORM_CEF_CEF_TESTING_H_
