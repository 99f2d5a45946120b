/*
 * Runs the browsers: their windows, their loads, and the matching objects on the render side. A
 * navigation starts on the UI thread; an HTTP one fetches and parses on the IO thread and comes
 * back through OnFetched. Commit then puts the document in place and posts it to the renderer
 * thread, where its scripts run before the load's end is posted back. Tasks for the render side
 * carry browser and frame ids and look them up when they run, so one for a closed browser does
 * nothing. A frame's generation number tells a current load from one overtaken by a navigation,
 * stop or close.
 */
#include "platform/cef/internal/browser_impl.h"

#include <curl/curl.h>

#include <cwchar>
#include <cwctype>
#include <algorithm>
#include <deque>
#include <exception>
#include <vector>

#include "platform/cef/internal/runtime.h"
#include "platform/cef/internal/script_engine.h"

namespace cef_internal {
namespace {

const wchar_t kBrowserClass[] = L"QVRuntimeBrowser";
const wchar_t kPageClass[] = L"QVRuntimePage";
const wchar_t kErrorPageUrl[] = L"data:text/html,chromewebdata";
// Bodies beyond this are cut.
const size_t kMaxBody = 4 * 1024 * 1024;
// What the scripts of a page's documents (its main frame's and its frames')
// may come to in all; a document that would take the page over it fails its
// load, as a document's scripts are all held before the first runs.
const unsigned long long kMaxPageScripts = 16 * 1024 * 1024;
// The frames a page starts, as in a browser; a document's others stay empty.
const size_t kMaxFramesPerPage = 1000;
// The frames a page starts in one task of the UI thread, which carries every
// browser's events and the bridge's messages: the next ones wait for a task
// of their own, behind what came meanwhile. (Started all in one task, the
// data: frames of one document held it for 27 s.)
const size_t kFramesPerTurn = 16;

std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(towlower(c));
  return text;
}

// The BrowserImpl pointer arrives as the creation parameter and is stored in WM_NCCREATE; messages
// before that see null. It is a raw pointer that holds no reference: the runtime's browser map
// keeps the object alive meanwhile.
LRESULT BrowserWndProcInner(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* browser = reinterpret_cast<BrowserImpl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (msg) {
    case WM_SIZE: {
      HWND page = GetWindow(hwnd, GW_CHILD);
      if (page != nullptr) {
        MoveWindow(page, 0, 0, LOWORD(lParam), HIWORD(lParam), TRUE);
      }
      return 0;
    }
    // Returning 1 tells Windows the background is done. The page child covers the client area and
    // paints its own background, so erasing here would only flicker.
    case WM_ERASEBKGND:
      return 1;
    case WM_DESTROY:
      if (browser != nullptr) {
        // Cleared first, because closing may drop the last reference to the browser while later
        // messages, such as WM_NCDESTROY, still reach this window.
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        browser->OnWindowDestroyed();
      }
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// Client handlers run inside WM_DESTROY; nothing they throw may leave the
// window procedure.
LRESULT CALLBACK BrowserWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  try {
    return BrowserWndProcInner(hwnd, msg, wParam, lParam);
  } catch (const std::exception& e) {
    Log(L"browser window: " + CefString(e.what()).ToWString());
  } catch (...) {
    Log(L"browser window: unknown exception");
  }
  return 0;
}

// The page window stores no pointer of its own and reads its parent's. Once the parent's is
// cleared, painting falls back to plain white. BeginPaint and EndPaint are needed on both paths,
// or Windows would keep sending WM_PAINT.
LRESULT CALLBACK PageWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC hdc = BeginPaint(hwnd, &ps);
    RECT rect;
    GetClientRect(hwnd, &rect);
    auto* browser =
        reinterpret_cast<BrowserImpl*>(GetWindowLongPtrW(GetParent(hwnd), GWLP_USERDATA));
    if (browser != nullptr) {
      browser->Paint(hdc, rect);
    } else {
      FillRect(hdc, &rect, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    }
    EndPaint(hwnd, &ps);
    return 0;
  }
  if (msg == WM_ERASEBKGND) return 1;
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// The flag has no lock, so this must be called from one thread only; Create calls it on the UI
// thread.
void RegisterClasses() {
  static bool registered = false;
  if (registered) return;
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = BrowserWndProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = kBrowserClass;
  RegisterClassExW(&wc);
  wc.lpfnWndProc = PageWndProc;
  wc.lpszClassName = kPageClass;
  RegisterClassExW(&wc);
  registered = true;
}

// A body over kMaxBody is kept up to it; the rest is read and dropped.
struct BodySink {
  std::string* body;
  bool cut = false;
};

// Reports the full size even when bytes are dropped, because libcurl treats a smaller return as a
// write error and ends the transfer. With 4 bytes of room and a chunk of 16, 4 are appended, cut
// is set and 16 is returned. The inner min keeps the unsigned subtraction from wrapping.
size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t bytes = size * count;
  const size_t room = kMaxBody - std::min(kMaxBody, sink->body->size());
  sink->body->append(data, std::min(bytes, room));
  if (bytes > room) sink->cut = true;
  return bytes;
}

// What a running load needs to see that it was overtaken: the frame, kept alive by the reference,
// and the generation it had when the load began.
struct Progress {
  CefRefPtr<FrameImpl> frame;
  int generation;
};

// A load ends when its frame navigates again or closes, and when quit begins:
// a peer that never answers or trickles its page must not hold up the IO
// thread until the load's time-out.
bool Abandoned(const Progress& progress) {
  return Runtime::Get().stopping.load() ||
         progress.frame->generation.load() != progress.generation;
}

// A non-zero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which
// MapCurlError turns into ERR_ABORTED.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return Abandoned(*static_cast<Progress*>(user)) ? 1 : 0;
}

struct NetError {
  int code;
  const wchar_t* text;
};

// ERR_ABORTED has a meaning beyond its text: OnFetched takes it as an overtaken load and doesn't
// show an error page. Codes without a case, such as the unsupported protocol set by Fetch, become
// ERR_FAILED.
NetError MapCurlError(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return {ERR_CONNECTION_REFUSED, L"net::ERR_CONNECTION_REFUSED"};
    case CURLE_COULDNT_RESOLVE_HOST:
      return {ERR_NAME_NOT_RESOLVED, L"net::ERR_NAME_NOT_RESOLVED"};
    case CURLE_OPERATION_TIMEDOUT:
      return {ERR_TIMED_OUT, L"net::ERR_TIMED_OUT"};
    case CURLE_ABORTED_BY_CALLBACK:
      return {ERR_ABORTED, L"net::ERR_ABORTED"};
    case CURLE_GOT_NOTHING:
      return {ERR_EMPTY_RESPONSE, L"net::ERR_EMPTY_RESPONSE"};
    case CURLE_TOO_MANY_REDIRECTS:
      return {ERR_TOO_MANY_REDIRECTS, L"net::ERR_TOO_MANY_REDIRECTS"};
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return {ERR_CONNECTION_RESET, L"net::ERR_CONNECTION_RESET"};
    default:
      return {ERR_FAILED, L"net::ERR_FAILED"};
  }
}

const int kMaxRedirects = 10;
const long kLoadTimeoutMs = 60000;

// Other 3xx answers, such as 304, are not followed and count as the final response.
bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// IO thread: the GET itself, with the user agent and, for each address a
// redirect leads to, the cookies the store gives that address. Redirects are
// followed here rather than by libcurl, which would send the first address's
// cookies to every host (and scheme) along the way.
FetchResult Fetch(CefRefPtr<FrameImpl> frame, int generation, const std::wstring& url) {
  FetchResult result;
  result.url = url;
  // One handle serves the whole redirect chain, which lets libcurl reuse connections. Its options
  // persist between hops, so those that vary are set again on each pass.
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    result.error_code = ERR_FAILED;
    result.error_text = L"net::ERR_FAILED";
    return result;
  }
  const std::string agent = Runtime::Get().user_agent.ToString();
  Progress progress{frame, generation};
  BodySink sink{&result.body};
  const ULONGLONG started = GetTickCount64();
  std::wstring hop = url;
  CURLcode code = CURLE_OK;
  // Up to 10 redirects are followed, so 11 requests at most: when the eleventh answer is again a
  // redirect, the load fails.
  for (int redirects = 0;; ++redirects) {
    // Not begun at all when abandoned already: curl would only end it at its
    // first progress call, after the name look-up it waits out.
    if (Abandoned(progress)) {
      code = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    const std::string address = CefString(hop).ToString();
    const std::string cookies = CookieHeaderFor(hop);
    const ULONGLONG spent = GetTickCount64() - started;
    curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
    // The null matters: without it, a hop that has no cookies would send those of the hop before.
    curl_easy_setopt(curl, CURLOPT_COOKIE,
                     cookies.empty() ? static_cast<const char*>(nullptr) : cookies.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
    // One bound for the whole chain.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                     spent >= static_cast<ULONGLONG>(kLoadTimeoutMs)
                         ? 1L
                         : kLoadTimeoutMs - static_cast<long>(spent));
    // Keeps libcurl from using signals for its time-outs, which is required when transfers run in
    // a multi-threaded program.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &progress);
    code = curl_easy_perform(curl);
    if (code != CURLE_OK) break;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    // libcurl gives the redirect target as an absolute address. The string belongs to the handle,
    // so it is copied into `next` before the handle is used again.
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    // A redirect status without a target is treated as the final answer, and its body as the
    // document.
    if (!IsRedirect(status) || location == nullptr) {
      result.status = status;
      break;
    }
    if (redirects == kMaxRedirects) {
      code = CURLE_TOO_MANY_REDIRECTS;
      break;
    }
    // The scheme is tested before the next pass, so cookies are never looked up for an address
    // that isn't http or https.
    const std::wstring next = CefString(location).ToWString();
    const std::wstring scheme = SchemeOf(next);
    if (scheme != L"http" && scheme != L"https") {
      code = CURLE_UNSUPPORTED_PROTOCOL;
      break;
    }
    // A redirect's own body is not the document.
    result.body.clear();
    // Reset together with the body, so that the log line speaks only of the last hop.
    sink.cut = false;
    hop = next;
  }
  // The document or script goes on cut short; the log says where.
  if (sink.cut) Log(L"body cut at 4 MiB: " + LogText(hop));
  // Success means a response arrived, whatever its status: a 404 page is committed as a document
  // too. The url becomes the last hop, against which the document's relative addresses are
  // resolved; on failure it stays the first address.
  if (code == CURLE_OK) {
    result.ok = true;
    result.url = hop;
  } else {
    const NetError error = MapCurlError(code);
    result.error_code = error.code;
    result.error_text = error.text;
  }
  curl_easy_cleanup(curl);
  return result;
}

// The document of a load and its scripts, those with a src fetched here (IO
// thread) with the page's cookies, as a browser does before running them.
// Null when its scripts would take the page past kMaxPageScripts.
std::shared_ptr<HtmlDocument> ReadDocument(BrowserImpl* browser, CefRefPtr<FrameImpl> frame,
                                           int generation, const std::wstring& url,
                                           const std::string& body, bool fetch_scripts) {
  auto document = std::make_shared<HtmlDocument>(ParseHtml(body));
  // This is a reading, not a reservation: another frame of the page may be charged while these
  // scripts are fetched. ChargeScripts therefore checks again at the end, under its lock.
  const unsigned long long allowed = browser->ScriptBytesLeft(frame.get());
  unsigned long long script_bytes = 0;
  for (HtmlScript& script : document->scripts) {
    // Counted as held in memory, in wchar_t units: at 2 bytes each on Windows, a script of 1,000
    // characters costs 2,000 and the page's limit is 8,388,608 characters.
    script_bytes += script.text.size() * sizeof(wchar_t);
    if (script_bytes > allowed) break;
    if (script.src.empty()) continue;
    const std::wstring address = ResolveUrl(url, script.src);
    const std::wstring scheme = SchemeOf(address);
    // A page already gone fetches no more of its scripts: a page of a hundred
    // thousand would keep the IO thread past its close and past quit's bound.
    const bool abandoned = Abandoned(Progress{frame, generation});
    FetchResult source;
    // Schemes other than http and https are not fetched. Navigate passes fetch_scripts as false
    // for data: documents, which it reads on the UI thread, where a fetch would block.
    if (fetch_scripts && !abandoned && (scheme == L"http" || scheme == L"https")) {
      source = Fetch(frame, generation, address);
    }
    // The resolved address replaces the one in the markup, and NewDocument later hands it to the
    // engine as the script's name. A script left with loaded false is skipped there.
    script.src = address;
    script.loaded = source.ok && source.status >= 200 && source.status < 300;
    if (script.loaded) {
      script.text = CefString(source.body).ToWString();
      script_bytes += script.text.size() * sizeof(wchar_t);
    } else if (!abandoned) {
      Log(L"script not loaded: " + LogText(address) +
          (source.ok ? L" (HTTP " + std::to_wstring(source.status) + L")" : std::wstring()));
    }
    if (script_bytes > allowed) break;
  }
  // The charge is made only when the scripts fit, and it can still be refused, for instance
  // because a new page has replaced the one this frame belonged to.
  if (script_bytes > allowed || !browser->ChargeScripts(frame.get(), script_bytes)) {
    Log(L"load failed: the scripts of " + LogText(url) +
        (frame->IsMain() ? L"" : L" and the other documents of its page") +
        L" come to more than 16 MiB");
    return nullptr;
  }
  return document;
}

// The map is read without a lock, so this belongs on the renderer thread, where entries are added
// and erased. Null means the browser's render side is gone or not made yet.
CefRefPtr<RenderBrowserImpl> FindRenderBrowser(int id) {
  auto& map = Runtime::Get().render_browsers;
  auto found = map.find(id);
  return found != map.end() ? found->second : nullptr;
}

// A journal's text as kept: a page's megabyte-long query costs the ring no
// more than this.
CefString JournalText(const CefString& text) {
  const size_t kMaxJournalText = 4096;
  if (text.length() <= kMaxJournalText) return text;
  return CefString(text.ToWString().substr(0, kMaxJournalText));
}

// Asked before a record is built, to spare the copying when journals are off. KeepRecord asks
// again under its own lock, since the capacity may change in between.
bool JournalsKept() {
  Runtime& runtime = Runtime::Get();
  std::lock_guard<std::mutex> hold(runtime.lock);
  return runtime.journal_capacity != 0;
}

// A ring: with a capacity of 3 and 3 records kept, the oldest goes before the new one is added.
// The loop also trims a journal whose capacity was lowered since its last record.
template <class Record>
void KeepRecord(std::deque<Record>* journal, Record record) {
  Runtime& runtime = Runtime::Get();
  std::lock_guard<std::mutex> hold(runtime.lock);
  if (runtime.journal_capacity == 0) return;
  while (journal->size() >= runtime.journal_capacity) journal->pop_front();
  journal->push_back(std::move(record));
}

// Each argument becomes one text, so positions match those in the message. A null is kept as an
// empty text, and a double has six decimals: 0.5 is recorded as 0.500000.
void RecordMessage(CefProcessId target, int browser_id, CefRefPtr<CefProcessMessage> message) {
  if (!JournalsKept()) return;
  cef_testing::MessageRecord record;
  record.target = target;
  record.browser_id = browser_id;
  record.name = JournalText(message->GetName());
  CefRefPtr<CefListValue> args = message->GetArgumentList();
  for (size_t i = 0; i < args->GetSize(); ++i) {
    switch (args->GetType(i)) {
      case VTYPE_BOOL:
        record.arguments.push_back(args->GetBool(i) ? L"true" : L"false");
        break;
      case VTYPE_INT:
        record.arguments.push_back(std::to_wstring(args->GetInt(i)));
        break;
      case VTYPE_DOUBLE:
        record.arguments.push_back(std::to_wstring(args->GetDouble(i)));
        break;
      case VTYPE_STRING:
        record.arguments.push_back(JournalText(args->GetString(i)));
        break;
      default:
        record.arguments.push_back(CefString());
        break;
    }
  }
  KeepRecord(&Runtime::Get().messages, std::move(record));
}

void RecordScript(int browser_id, CefRefPtr<CefFrame> frame, const CefString& code,
                  const CefString& script_url, int start_line) {
  if (!JournalsKept()) return;
  cef_testing::ScriptRecord record;
  record.browser_id = browser_id;
  record.main_frame = frame->IsMain();
  record.frame_url = JournalText(frame->GetURL());
  record.code = JournalText(code);
  record.script_url = JournalText(script_url);
  record.start_line = start_line;
  KeepRecord(&Runtime::Get().scripts, std::move(record));
}

}  // namespace

// ---- FrameImpl ----

bool FrameImpl::IsValid() {
  std::lock_guard<std::mutex> hold(lock_);
  return browser_ != nullptr;
}

// Frames are one level deep, so a child's parent is the main frame. The frame's lock is released
// before GetMainFrame takes the browser's: AreaText and FinishClose lock browser first and frame
// second, and the reverse order here could deadlock.
CefRefPtr<CefFrame> FrameImpl::GetParent() {
  if (main_) return nullptr;
  CefRefPtr<BrowserImpl> browser;
  {
    std::lock_guard<std::mutex> hold(lock_);
    browser = browser_;
  }
  return browser ? browser->GetMainFrame() : nullptr;
}

CefString FrameImpl::GetURL() {
  std::lock_guard<std::mutex> hold(lock_);
  return url_;
}

void FrameImpl::SetURL(const CefString& url) {
  std::lock_guard<std::mutex> hold(lock_);
  url_ = url;
}

CefRefPtr<CefBrowser> FrameImpl::GetBrowser() {
  std::lock_guard<std::mutex> hold(lock_);
  return browser_.get();
}

// Browser and frames hold references to each other, and dropping this one breaks the cycle so that
// both can be freed. Afterwards GetBrowser gives null, and loads or scripts asked of the frame do
// nothing.
void FrameImpl::Detach() {
  std::lock_guard<std::mutex> hold(lock_);
  browser_ = nullptr;
}

// Posted even when called on the UI thread, so navigation never starts inside the caller. The
// browser is looked up when the task runs, as the frame may be detached by then.
void FrameImpl::LoadURL(const CefString& url) {
  CefRefPtr<FrameImpl> self = this;
  PostClosure(TID_UI, [self, url] {
    CefRefPtr<CefBrowser> browser = self->GetBrowser();
    if (browser) static_cast<BrowserImpl*>(browser.get())->Navigate(self, url);
  });
}

// Only ids cross to the renderer thread. If the frame was removed before the task runs, the script
// is dropped without a word.
void FrameImpl::ExecuteJavaScript(const CefString& code, const CefString& script_url,
                                  int start_line) {
  CefRefPtr<CefBrowser> browser = GetBrowser();
  if (!browser) return;
  const int browser_id = browser->GetIdentifier();
  const int64_t frame_id = id_;
  PostClosure(TID_RENDERER, [browser_id, frame_id, code, script_url, start_line] {
    CefRefPtr<RenderBrowserImpl> render = FindRenderBrowser(browser_id);
    CefRefPtr<RenderFrameImpl> frame = render ? render->FindFrame(frame_id) : nullptr;
    if (frame) frame->RunScript(code, script_url, start_line);
  });
}

// ---- BrowserImpl ----

BrowserImpl::BrowserImpl(int id, CefRefPtr<CefClient> client, bool popup,
                         const CefBrowserSettings& settings)
    : id_(id), popup_(popup), settings_(settings), client_(client) {}

// Runs on the UI thread, which then owns the window. The order matters: window, entry in the
// browser map, render-side twin, OnAfterCreated, and only then the first navigation.
CefRefPtr<BrowserImpl> BrowserImpl::Create(const CefWindowInfo& info, CefRefPtr<CefClient> client,
                                           const CefString& url,
                                           const CefBrowserSettings& settings, bool popup,
                                           int opener_id) {
  Runtime& runtime = Runtime::Get();
  int id;
  {
    std::lock_guard<std::mutex> hold(runtime.lock);
    id = runtime.next_browser_id++;
  }
  CefRefPtr<BrowserImpl> browser = new BrowserImpl(id, client, popup, settings);
  browser->opener_id_ = opener_id;
  browser->main_frame_ = new FrameImpl(browser, runtime.next_frame_id++, true, CefString(), 0);

  RegisterClasses();
  // No parent notification: the parent's thread may be busy, and this thread
  // must never wait for it.
  HWND window = CreateWindowExW(info.ex_style | WS_EX_NOPARENTNOTIFY, kBrowserClass,
                                info.window_name.c_str(), info.style, info.x, info.y, info.width,
                                info.height, info.parent_window, info.menu,
                                GetModuleHandleW(nullptr), browser.get());
  if (window == nullptr) {
    Log(L"browser window creation failed: " + std::to_wstring(GetLastError()));
    // Undoes the cycle between browser and main frame; without this neither would ever be freed.
    browser->main_frame_->Detach();
    return nullptr;
  }
  // The page child didn't exist during any WM_SIZE sent while the parent was created, so its first
  // size is taken from the client area here.
  RECT client_rect;
  GetClientRect(window, &client_rect);
  browser->page_window_ =
      CreateWindowExW(WS_EX_NOPARENTNOTIFY, kPageClass, L"", WS_CHILD | WS_VISIBLE, 0, 0,
                      client_rect.right, client_rect.bottom, window, nullptr,
                      GetModuleHandleW(nullptr), nullptr);
  browser->window_ = window;
  {
    // This entry is the reference that keeps the browser alive while the window holds only a raw
    // pointer. FinishClose removes it.
    std::lock_guard<std::mutex> hold(runtime.lock);
    runtime.browsers[id] = browser;
  }
  const int64_t main_id = browser->main_frame_->GetIdentifier();
  LaunchRenderSide();
  // Posted before any navigation, so that the render browser and its main frame exist when the
  // first document or script task looks for them.
  PostClosure(TID_RENDERER, [id, popup, main_id] {
    CefRefPtr<RenderBrowserImpl> render = new RenderBrowserImpl(id, popup);
    render->AddFrame(main_id, true, CefString(), 0);
    Runtime::Get().render_browsers[id] = render;
    CefRefPtr<CefRenderProcessHandler> handler = Runtime::Get().RenderHandler();
    if (handler) handler->OnBrowserCreated(render.get());
  });
  if (client) {
    CefRefPtr<CefLifeSpanHandler> life_span = client->GetLifeSpanHandler();
    if (life_span) life_span->OnAfterCreated(browser.get());
  }
  // The client may have closed the browser from within OnAfterCreated, hence the test of closing_.
  if (!url.empty() && !browser->closing_) browser->Navigate(browser->main_frame_, url);
  return browser;
}

// Both sides use the same id for a browser, so the host tells them apart: a render-side browser
// has none. RenderBrowserImpl::IsSame makes the opposite test.
bool BrowserImpl::IsSame(CefRefPtr<CefBrowser> that) {
  return that && that->GetIdentifier() == id_ && that->GetHost() != nullptr;
}

CefRefPtr<CefClient> BrowserImpl::GetClient() {
  std::lock_guard<std::mutex> hold(lock_);
  return client_;
}

CefRefPtr<CefFrame> BrowserImpl::GetMainFrame() {
  std::lock_guard<std::mutex> hold(lock_);
  return main_frame_.get();
}

// An empty name means the main frame. When child frames share a name, the first in document order
// is returned.
CefRefPtr<CefFrame> BrowserImpl::GetFrame(const CefString& name) {
  std::lock_guard<std::mutex> hold(lock_);
  if (name.empty()) return main_frame_.get();
  for (const auto& frame : sub_frames_) {
    if (frame->GetName() == name) return frame.get();
  }
  return nullptr;
}

size_t BrowserImpl::GetFrameCount() {
  std::lock_guard<std::mutex> hold(lock_);
  return (main_frame_ ? 1 : 0) + sub_frames_.size();
}

CefString BrowserImpl::title() {
  std::lock_guard<std::mutex> hold(lock_);
  return title_;
}

// Asked of the client each time instead of being cached. It gives null once FinishClose has
// cleared the client, so callers must test it.
CefRefPtr<CefLoadHandler> BrowserImpl::LoadHandler() {
  CefRefPtr<CefClient> client = GetClient();
  return client ? client->GetLoadHandler() : nullptr;
}

void BrowserImpl::Reload() {
  CefRefPtr<CefFrame> frame = GetMainFrame();
  if (frame) frame->LoadURL(frame->GetURL());
}

// Raising the generations is all it takes: a running fetch notices at its next progress call, and
// OnFetched then reports ERR_ABORTED and ends the load's count.
void BrowserImpl::StopLoad() {
  CefRefPtr<BrowserImpl> self = this;
  PostClosure(TID_UI, [self] {
    std::lock_guard<std::mutex> hold(self->lock_);
    if (self->main_frame_) ++self->main_frame_->generation;
    for (auto& frame : self->sub_frames_) ++frame->generation;
  });
}

// The copy is made before returning, so the sender may reuse its message at once. True means the
// task was posted: if the render side is gone when it runs, the message is dropped and not
// recorded.
bool BrowserImpl::SendProcessMessage(CefProcessId target, CefRefPtr<CefProcessMessage> message) {
  if (target != PID_RENDERER || !message) return false;
  CefRefPtr<CefProcessMessage> copy = message->Copy();
  copy->GetArgumentList()->SetReadOnly();
  const int id = id_;
  return PostClosure(TID_RENDERER, [id, copy] {
    CefRefPtr<RenderBrowserImpl> render = FindRenderBrowser(id);
    if (!render) return;
    RecordMessage(PID_RENDERER, id, copy);
    CefRefPtr<CefRenderProcessHandler> handler = Runtime::Get().RenderHandler();
    if (handler) handler->OnProcessMessageReceived(render.get(), PID_BROWSER, copy);
  });
}

void BrowserImpl::CloseBrowser(bool force_close) {
  CefRefPtr<BrowserImpl> self = this;
  PostClosure(TID_UI, [self] { self->DoClose(); });
}

// Must run on the UI thread. closing_ blocks a second close and any new navigation, and it stays
// set when the client takes over the close. In that case the window's WM_DESTROY finishes the work
// later.
void BrowserImpl::DoClose() {
  if (closing_ || closed_) return;
  closing_ = true;
  CefRefPtr<CefClient> client = GetClient();
  CefRefPtr<CefLifeSpanHandler> life_span = client ? client->GetLifeSpanHandler() : nullptr;
  // The client may close the window itself; the close ends when it is gone.
  if (life_span && life_span->DoClose(this)) return;
  HWND window = window_.load();
  if (window != nullptr && IsWindow(window)) {
    DestroyWindow(window);  // ends in OnWindowDestroyed
  } else {
    FinishClose();
  }
}

// The handles are cleared first so that FinishClose doesn't try to destroy a window already being
// destroyed.
void BrowserImpl::OnWindowDestroyed() {
  window_ = nullptr;
  page_window_ = nullptr;
  FinishClose();
}

// The single end of a browser, guarded by closed_. A window destroyed from outside gets here
// without DoClose, which is why closing_ is set here as well.
void BrowserImpl::FinishClose() {
  if (closed_) return;
  closed_ = true;
  closing_ = true;
  CefRefPtr<BrowserImpl> self = this;  // the map's reference goes below
  if (devtools_) {
    devtools_->DoClose();
    devtools_ = nullptr;
  }
  {
    // Ends the loads still running. Their results reach OnFetched after closed_ is set and are
    // ignored.
    std::lock_guard<std::mutex> hold(lock_);
    if (main_frame_) ++main_frame_->generation;
    for (auto& frame : sub_frames_) ++frame->generation;
  }
  // Gone for the runtime before the client hears of it: a client may shut the
  // runtime down as soon as its last browser closed.
  {
    Runtime& runtime = Runtime::Get();
    std::lock_guard<std::mutex> hold(runtime.lock);
    runtime.browsers.erase(id_);
  }
  // OnBeforeClose is called while the frames are still attached and client_ is set, so the client
  // can still ask for them. Detaching is the last step for that reason.
  CefRefPtr<CefClient> client = GetClient();
  CefRefPtr<CefLifeSpanHandler> life_span = client ? client->GetLifeSpanHandler() : nullptr;
  if (life_span) life_span->OnBeforeClose(this);
  const int id = id_;
  // The order serves the handlers: contexts are released first, then the browser is reported
  // destroyed. The map entry goes last, so frames can still find their browser during both calls.
  PostClosure(TID_RENDERER, [id] {
    Runtime& runtime = Runtime::Get();
    CefRefPtr<RenderBrowserImpl> render = FindRenderBrowser(id);
    if (!render) return;
    render->ReleaseAll();
    CefRefPtr<CefRenderProcessHandler> handler = runtime.RenderHandler();
    if (handler) handler->OnBrowserDestroyed(render.get());
    runtime.render_browsers.erase(id);
  });
  // After OnWindowDestroyed the handle is already null and this does nothing. Otherwise the
  // window's pointer is cleared first, so that its WM_DESTROY doesn't call back into this browser.
  HWND window = window_.exchange(nullptr);
  if (window != nullptr && IsWindow(window)) {
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    DestroyWindow(window);
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (main_frame_) main_frame_->Detach();
    for (auto& frame : sub_frames_) frame->Detach();
    sub_frames_.clear();
    client_ = nullptr;
  }
}

// Win32 lets a thread focus only windows attached to its own message queue, so the call has to
// happen on the UI thread.
void BrowserImpl::SetFocus(bool focus) {
  CefRefPtr<BrowserImpl> self = this;
  PostClosure(TID_UI, [self, focus] {
    self->focused_ = focus;
    if (focus && self->page_window_ != nullptr) ::SetFocus(self->page_window_);
  });
}

void BrowserImpl::WasHidden(bool hidden) {
  hidden_ = hidden;
  Repaint();
}

void BrowserImpl::ShowDevTools(const CefWindowInfo& window_info, CefRefPtr<CefClient> client,
                               const CefBrowserSettings& settings,
                               const CefPoint& inspect_element_at) {
  CefRefPtr<BrowserImpl> self = this;
  // The tools are an ordinary popup browser on a blank page that remembers its opener's id. A
  // second call only brings the existing window forward. The arguments are captured by value, as
  // the closure may run after the caller has returned.
  auto show = [self, window_info, client, settings] {
    if (self->closed_) return;
    if (self->devtools_) {
      HWND window = self->devtools_->GetWindowHandle();
      if (window != nullptr) SetForegroundWindow(window);
      return;
    }
    self->devtools_ = Create(window_info, client, L"about:blank", settings, true, self->id_);
  };
  // On the UI thread the tools exist when this returns, as callers expect.
  if (CefCurrentlyOn(TID_UI)) {
    show();
  } else {
    PostClosure(TID_UI, show);
  }
}

void BrowserImpl::CloseDevTools() {
  CefRefPtr<BrowserImpl> self = this;
  auto close = [self] {
    if (!self->devtools_) return;
    self->devtools_->DoClose();
    self->devtools_ = nullptr;
  };
  if (CefCurrentlyOn(TID_UI)) {
    close();
  } else {
    PostClosure(TID_UI, close);
  }
}

void BrowserImpl::Navigate(CefRefPtr<FrameImpl> frame, const CefString& url) {
  if (closing_ || closed_ || !frame) return;
  // Raised before the client is asked, so an earlier load of this frame is overtaken even if
  // OnBeforeBrowse then cancels the new one.
  const int generation = ++frame->generation;
  CefRefPtr<CefClient> client = GetClient();
  CefRefPtr<CefRequestHandler> request_handler = client ? client->GetRequestHandler() : nullptr;
  if (request_handler &&
      request_handler->OnBeforeBrowse(this, frame.get(), new CefRequest(url), false)) {
    return;
  }
  // The new document replaces the child frames: their loads end now, not
  // when it arrives, or its fetch would wait on the IO thread behind theirs.
  if (frame->IsMain()) {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& sub : sub_frames_) ++sub->generation;
  }
  // While the browser stays open, each LoadBegun must be met by one LoadDone. The paths that end a
  // load are the overtaken branch of OnFetched, Fail, and StartFrames after a Commit.
  LoadBegun();
  if (frame->IsMain()) SetState(L"Loading " + url.ToWString());
  const std::wstring scheme = SchemeOf(url);
  if (scheme == L"http" || scheme == L"https") {
    CefRefPtr<BrowserImpl> self = this;
    const std::wstring address = url;
    // The closure holds references to browser and frame, so both outlive the fetch even if the
    // browser closes meanwhile.
    PostClosure(TID_IO, [self, frame, generation, address] {
      FetchResult result = Fetch(frame, generation, address);
      if (result.ok) {
        result.document =
            ReadDocument(self.get(), frame, generation, result.url, result.body, true);
        // A response whose scripts exceed the page's limit is turned into a failed load here, so
        // OnFetched has one kind of failure to handle.
        if (!result.document) {
          result.ok = false;
          result.error_code = ERR_INSUFFICIENT_RESOURCES;
          result.error_text = L"net::ERR_INSUFFICIENT_RESOURCES";
        }
      }
      PostClosure(TID_UI, [self, frame, generation, result] {
        self->OnFetched(frame, generation, result);
      });
    });
  } else if (Lower(url) == L"about:blank") {
    // Nothing to fetch: an empty document is committed within this call, with status 0.
    Commit(frame, url, 0, std::make_shared<HtmlDocument>());
  } else if (scheme == L"data") {
    const std::wstring text = url;
    // The text after the first comma is the document, taken as it stands: data:text/html,<b>x</b>
    // gives <b>x</b>. Without a comma the document is empty.
    const size_t comma = text.find(L',');
    const std::string body =
        comma == std::wstring::npos ? std::string() : CefString(text.substr(comma + 1)).ToString();
    std::shared_ptr<HtmlDocument> document =
        ReadDocument(this, frame, generation, url, body, false);
    if (document) {
      Commit(frame, url, 200, document);
    } else {
      Fail(frame, ERR_INSUFFICIENT_RESOURCES, L"net::ERR_INSUFFICIENT_RESOURCES", url);
    }
  } else {
    Fail(frame, ERR_UNKNOWN_URL_SCHEME, L"net::ERR_UNKNOWN_URL_SCHEME", url);
  }
}

void BrowserImpl::OnFetched(CefRefPtr<FrameImpl> frame, int generation,
                            const FetchResult& result) {
  // After a close the client has already had OnBeforeClose, so nothing more is reported.
  if (closed_) return;
  // An overtaken load is reported as aborted but leaves the frame's address alone, since that now
  // belongs to the newer load. Its own LoadBegun still has to be balanced.
  if (frame->generation.load() != generation || result.error_code == ERR_ABORTED) {
    CefRefPtr<CefLoadHandler> handler = LoadHandler();
    if (handler) {
      handler->OnLoadError(this, frame.get(), ERR_ABORTED, L"net::ERR_ABORTED", result.url);
    }
    LoadDone();
    return;
  }
  if (!result.ok) {
    Fail(frame, result.error_code, result.error_text, result.url);
    return;
  }
  Commit(frame, result.url, result.status,
         result.document ? result.document : std::make_shared<HtmlDocument>());
}

// The new document replaces the frame's old one (and, in the main frame, the
// old child frames). Its script context is made and its scripts run on the
// render side; the load ends once they ran, as a page's load event comes
// after its scripts, and only then do its child frames load.
void BrowserImpl::Commit(CefRefPtr<FrameImpl> frame, const CefString& url, long status,
                         std::shared_ptr<const HtmlDocument> document) {
  frame->SetURL(url);
  const int id = id_;
  const int64_t frame_id = frame->GetIdentifier();
  std::vector<CefRefPtr<FrameImpl>> old_frames;
  auto new_frames = std::make_shared<FrameLoads>();
  if (frame->IsMain()) {
    std::lock_guard<std::mutex> hold(lock_);
    // The swap empties the list under the lock; the old frames are then detached outside it.
    old_frames.swap(sub_frames_);
    title_ = document->title;
  }
  // Each removal is posted before the new document's task further down, so the old child contexts
  // are released before the new page's scripts run.
  for (auto& old : old_frames) {
    ++old->generation;
    old->Detach();
    const int64_t old_id = old->GetIdentifier();
    PostClosure(TID_RENDERER, [id, old_id] {
      CefRefPtr<RenderBrowserImpl> render = FindRenderBrowser(id);
      if (render) render->RemoveFrame(old_id);
    });
  }
  CefRefPtr<CefClient> client = GetClient();
  CefRefPtr<CefDisplayHandler> display = client ? client->GetDisplayHandler() : nullptr;
  if (display && frame->IsMain()) {
    display->OnAddressChange(this, frame.get(), url);
    display->OnTitleChange(this, title());
  }
  CefRefPtr<CefLoadHandler> handler = LoadHandler();
  if (handler) handler->OnLoadStart(this, frame.get());
  // The child frames exist before the parent's scripts run, so that those
  // scripts find them (their documents come later). A page has no more than
  // a browser's (the frame objects on both sides lie outside the script
  // heap's cap, and a 4 MiB document holds some 150,000 frame elements).
  if (frame->IsMain() && !closed_) {
    // closed_ was tested again just above because the client's handlers have run since the start
    // and may have closed the browser. With 1,200 frame elements, the first 1,000 get frames and
    // 200 are only mentioned in the log.
    Runtime& runtime = Runtime::Get();
    const size_t count = std::min(document->frames.size(), kMaxFramesPerPage);
    if (count < document->frames.size()) {
      Log(L"frames: the document of " + LogText(url) + L" has " +
          std::to_wstring(document->frames.size()) + L" frames; a page starts " +
          std::to_wstring(kMaxFramesPerPage) + L" at most, the others stay empty");
    }
    // ChargeScripts gave the page this number when its main document was read. Stamping it on the
    // child frames lets their scripts count against this page and bars them once another page
    // takes over.
    unsigned budget_page;
    {
      std::lock_guard<std::mutex> hold(budget_lock_);
      budget_page = budget_page_;
    }
    auto added = std::make_shared<std::vector<std::pair<int64_t, CefString>>>();
    std::vector<CefRefPtr<FrameImpl>> subs;
    for (size_t i = 0; i < count; ++i) {
      const HtmlElement& element = document->frames[i];
      // A frame without a name goes by its id attribute, so GetFrame can find it either way.
      std::wstring name = element.Attribute(L"name");
      if (name.empty()) name = element.Attribute(L"id");
      CefRefPtr<FrameImpl> sub =
          new FrameImpl(this, runtime.next_frame_id++, false, name, frame_id);
      sub->budget_page = budget_page;
      subs.push_back(sub);
      added->push_back({sub->GetIdentifier(), name});
      new_frames->push_back({sub, ResolveUrl(url, element.Attribute(L"src"))});
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      sub_frames_.insert(sub_frames_.end(), subs.begin(), subs.end());
    }
    if (!added->empty()) {
      PostClosure(TID_RENDERER, [id, added, frame_id] {
        CefRefPtr<RenderBrowserImpl> render = FindRenderBrowser(id);
        if (!render) return;
        for (const auto& sub : *added) render->AddFrame(sub.first, false, sub.second, frame_id);
      });
    }
  }
  CefRefPtr<BrowserImpl> self = this;
  // Taken now so that StartFrames can tell whether another navigation began while the scripts ran.
  const int generation = frame->generation.load();
  // Runs on the UI thread after the scripts. For a child frame new_frames is empty, so StartFrames
  // has nothing to start and just ends the load.
  auto finish = [self, frame, status, new_frames, generation] {
    if (self->closed_) return;
    CefRefPtr<CefLoadHandler> load_handler = self->LoadHandler();
    if (load_handler) load_handler->OnLoadEnd(self.get(), frame.get(), static_cast<int>(status));
    if (frame->IsMain()) self->SetState(L"Loaded, HTTP " + std::to_wstring(status));
    self->StartFrames(frame, generation, new_frames, 0);
  };
  // NewDocument runs the scripts before it returns, so posting `finish` after it puts the load's
  // end behind them. It is posted even when the render browser is gone.
  const bool posted = PostClosure(TID_RENDERER, [id, frame_id, url, document, finish] {
    CefRefPtr<RenderBrowserImpl> render = FindRenderBrowser(id);
    if (render) render->NewDocument(frame_id, url, document);
    PostClosure(TID_UI, finish);
  });
  // If the renderer thread takes no more tasks, the load is ended here; otherwise the loading
  // count would never return to 0.
  if (!posted) finish();
}

// Starts frames in turns of 16: 40 frames are started as 0 to 15, 16 to 31 and 32 to 39, each turn
// in a task of its own. The parent's load stays counted until the last turn, so the client isn't
// told that loading ended in between.
void BrowserImpl::StartFrames(CefRefPtr<FrameImpl> parent, int generation,
                              std::shared_ptr<const FrameLoads> frames, size_t next) {
  if (closed_) return;
  // A navigation that replaced the document took its child frames along.
  if (parent->generation.load() == generation) {
    const size_t end = std::min(frames->size(), next + kFramesPerTurn);
    for (size_t i = next; i < end; ++i) Navigate((*frames)[i].first, (*frames)[i].second);
    if (end < frames->size()) {
      CefRefPtr<BrowserImpl> self = this;
      // When the next turn can't be posted, control falls through to LoadDone, so the count is
      // still balanced.
      if (PostClosure(TID_UI, [self, parent, generation, frames, end] {
            self->StartFrames(parent, generation, frames, end);
          })) {
        return;
      }
    }
  }
  // The document's load ends once its frames' loads have begun.
  LoadDone();
}

// A frame's own earlier charge counts as free, because its new document replaces the old one. If
// the page has used 10 MiB, 4 of them by this frame, it may use 16 - (10 - 4) = 10 MiB.
unsigned long long BrowserImpl::ScriptBytesLeft(FrameImpl* frame) {
  if (frame->IsMain()) return kMaxPageScripts;
  std::lock_guard<std::mutex> hold(budget_lock_);
  // A frame of a page already replaced gets nothing.
  if (frame->budget_page != budget_page_) return 0;
  return kMaxPageScripts - (budget_used_ - frame->budget_charge);
}

// The check and the update share one lock, so two loads can't both take the same remainder. A main
// frame's charge opens a new page: the number goes up, which shuts out frames of the page before.
// A refusal changes nothing.
bool BrowserImpl::ChargeScripts(FrameImpl* frame, unsigned long long bytes) {
  std::lock_guard<std::mutex> hold(budget_lock_);
  if (frame->IsMain()) {
    if (bytes > kMaxPageScripts) return false;
    frame->budget_page = ++budget_page_;
    frame->budget_charge = bytes;
    budget_used_ = bytes;
    return true;
  }
  if (frame->budget_page != budget_page_) return false;
  const unsigned long long others = budget_used_ - frame->budget_charge;
  // Compared by subtraction from the limit, which can't wrap, as the other frames' total never
  // exceeds it.
  if (bytes > kMaxPageScripts - others) return false;
  frame->budget_charge = bytes;
  budget_used_ = others + bytes;
  return true;
}

// Ends a load that has no document to commit. The frame takes the error page's address, while the
// client is told the one that failed.
void BrowserImpl::Fail(CefRefPtr<FrameImpl> frame, int code, const CefString& text,
                       const CefString& url) {
  frame->SetURL(kErrorPageUrl);
  CefRefPtr<CefLoadHandler> handler = LoadHandler();
  if (handler) {
    handler->OnLoadError(this, frame.get(), static_cast<ErrorCode>(code), text, url);
  }
  if (frame->IsMain()) SetState(L"Failed: " + text.ToWString() + L" " + url.ToWString());
  LoadDone();
}

// Counts the loads of the main frame and its children together, so the client hears only the outer
// edges: 0 to 1 reports loading, a move from 1 to 2 and back is silent, and LoadDone reports the
// end at 0. The counter is changed on the UI thread.
void BrowserImpl::LoadBegun() {
  if (loading_++ == 0) {
    CefRefPtr<CefLoadHandler> handler = LoadHandler();
    if (handler) handler->OnLoadingStateChange(this, true, false, false);
  }
}

void BrowserImpl::LoadDone() {
  if (--loading_ == 0) {
    CefRefPtr<CefLoadHandler> handler = LoadHandler();
    if (handler) handler->OnLoadingStateChange(this, false, false, false);
  }
}

void BrowserImpl::SetState(const std::wstring& state) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    state_ = state;
  }
  Repaint();
}

// InvalidateRect only marks the windows; the drawing comes later with WM_PAINT on the thread that
// owns them, so this may be called from elsewhere.
void BrowserImpl::Repaint() {
  HWND window = window_.load();
  if (window != nullptr) InvalidateRect(window, nullptr, FALSE);
  if (page_window_ != nullptr) InvalidateRect(page_window_, nullptr, FALSE);
}

// Takes the main frame's lock inside GetURL while holding the browser's. Code that holds a frame's
// lock must therefore not go on to take the browser's.
std::wstring BrowserImpl::AreaText() {
  std::lock_guard<std::mutex> hold(lock_);
  std::wstring text =
      (main_frame_ ? main_frame_->GetURL().ToWString() : std::wstring()) + L"\n" + state_;
  if (!title_.empty()) text += L"\n" + title_.ToWString();
  return text;
}

namespace {

// Being called at all means the face is installed. Returning 0 stops the enumeration after the
// first match.
int CALLBACK NoteFace(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) {
  *reinterpret_cast<bool*>(found) = true;
  return 0;
}

// The face is looked up first because CreateFontIndirectW would silently substitute another font
// for a missing one. The copy leaves the last character of the zeroed name as its terminator. The
// caller owns the font returned.
HFONT FontOfFace(const wchar_t* face) {
  LOGFONTW query = {};
  query.lfCharSet = DEFAULT_CHARSET;
  wcsncpy(query.lfFaceName, face, LF_FACESIZE - 1);
  bool found = false;
  HDC screen = GetDC(nullptr);
  EnumFontFamiliesExW(screen, &query, &NoteFace, reinterpret_cast<LPARAM>(&found), 0);
  ReleaseDC(nullptr, screen);
  if (!found) return nullptr;
  query.lfHeight = -12;
  query.lfWeight = FW_NORMAL;
  return CreateFontIndirectW(&query);
}

}  // namespace

// Returns how many characters the font can't draw, or -1 when that can't be determined. A caller
// must therefore test for exactly 0, not for a small or false value.
int BrowserImpl::MissingGlyphs(HFONT font, const std::wstring& text) {
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  ReleaseDC(nullptr, screen);
  if (dc == nullptr) return -1;
  HGDIOBJ previous = SelectObject(dc, font);
  std::vector<WORD> glyphs(text.size() + 1);
  const DWORD done = GetGlyphIndicesW(dc, text.c_str(), static_cast<int>(text.size()),
                                      glyphs.data(), GGI_MARK_NONEXISTING_GLYPHS);
  // The font has to be out of the device context before the caller may delete it, so the previous
  // object goes back first.
  SelectObject(dc, previous);
  DeleteDC(dc);
  if (done == GDI_ERROR) return -1;
  int missing = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Line breaks are layout, not glyphs.
    if (glyphs[i] == 0xFFFF && text[i] != L'\n') ++missing;
  }
  return missing;
}

HFONT BrowserImpl::AreaFont() {
  // The skins' face (Microsoft YaHei), else the first installed face that
  // draws both an address and the pages' Chinese titles. A font asked for by
  // its character set alone may have no Latin glyphs at all, which drew the
  // address and the load state as rows of boxes.
  static const HFONT font = [] {
    // The search runs once, at the first paint, and its font is kept for the life of the process.
    // The order of the list is the order of preference.
    static const wchar_t* const kFaces[] = {
        L"\x5FAE\x8F6F\x96C5\x9ED1", L"Microsoft YaHei", L"WenQuanYi Micro Hei",
        L"WenQuanYi Zen Hei", L"Noto Sans CJK SC", L"Droid Sans Fallback", L"SimSun",
        L"\x5B8B\x4F53"};
    const std::wstring probe = L"http://127.0.0.1:9183/index?a=1 \x8003\x8BD5\x76D1\x63A7";
    for (const wchar_t* face : kFaces) {
      HFONT candidate = FontOfFace(face);
      if (candidate == nullptr) continue;
      // A face is accepted only if it draws the whole probe text, Latin and Chinese alike.
      // Rejected candidates are deleted; the stock font used as a last resort needs no deletion.
      if (MissingGlyphs(candidate, probe) == 0) return candidate;
      DeleteObject(candidate);
    }
    return static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  }();
  return font;
}

void BrowserImpl::Paint(HDC hdc, const RECT& rect) {
  const std::wstring text = AreaText();
  FillRect(hdc, &rect, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  RECT text_rect = rect;
  InflateRect(&text_rect, -8, -8);
  SetBkMode(hdc, TRANSPARENT);
  HGDIOBJ previous = SelectObject(hdc, AreaFont());
  // Notes the font the device context really holds, which isn't AreaFont's if selecting it failed.
  painted_font_.store(static_cast<HFONT>(GetCurrentObject(hdc, OBJ_FONT)));
  // DT_NOPREFIX keeps the & in an address from being taken as an underline mark for the next
  // letter.
  DrawTextW(hdc, text.c_str(), static_cast<int>(text.size()), &text_rect,
            DT_LEFT | DT_TOP | DT_WORDBREAK | DT_NOPREFIX);
  // The cached font is used again at the next paint, so it must not stay selected in this device
  // context.
  SelectObject(hdc, previous);
}

// ---- render side ----

CefRefPtr<CefFrame> RenderFrameImpl::GetParent() {
  CefRefPtr<RenderBrowserImpl> render = FindRenderBrowser(browser_id_);
  return render && parent_id_ != 0 ? render->FindFrame(parent_id_).get() : nullptr;
}

CefString RenderFrameImpl::GetURL() {
  std::lock_guard<std::mutex> hold(lock_);
  return url_;
}

void RenderFrameImpl::SetURL(const CefString& url) {
  std::lock_guard<std::mutex> hold(lock_);
  url_ = url;
}

CefRefPtr<CefBrowser> RenderFrameImpl::GetBrowser() {
  return FindRenderBrowser(browser_id_).get();
}

// The ids are compared on the UI thread, against the main frame the browser has when the task
// runs.
void RenderFrameImpl::LoadURL(const CefString& url) {
  CefRefPtr<BrowserImpl> browser = Runtime::Get().FindBrowser(browser_id_);
  if (!browser) return;
  const int64_t id = id_;
  PostClosure(TID_UI, [browser, id, url] {
    CefRefPtr<CefFrame> main = browser->GetMainFrame();
    if (main && main->GetIdentifier() == id) {
      main->LoadURL(url);
    }
  });
}

// Runs after the render side's current task, as the script of a task of its
// own: a handler calling this never finds itself re-entered.
void RenderFrameImpl::ExecuteJavaScript(const CefString& code, const CefString& script_url,
                                        int start_line) {
  CefRefPtr<RenderFrameImpl> self = this;
  PostClosure(TID_RENDERER, [self, code, script_url, start_line] {
    self->RunScript(code, script_url, start_line);
  });
}

void RenderFrameImpl::RunScript(const CefString& code, const CefString& script_url,
                                int start_line) {
  // Recorded before the context is tested, so the journal also shows scripts sent to a frame that
  // had no document to run them.
  RecordScript(browser_id_, this, code, script_url, start_line);
  // A local reference keeps the context alive even if the script causes the frame to get another
  // one.
  CefRefPtr<V8ContextImpl> context = context_;
  // Without an address of its own, a script is named after its frame's document.
  const std::wstring url = script_url.empty() ? GetURL().ToWString() : script_url.ToWString();
  if (!context || !context->IsValid()) {
    Log(L"script not run: the frame has no document (" + LogText(url) + L")");
    return;
  }
  ScriptEngine::Get().Evaluate(context.get(), code.ToWString(), url, start_line);
}

bool RenderBrowserImpl::IsSame(CefRefPtr<CefBrowser> that) {
  return that && that->GetIdentifier() == id_ && that->GetHost() == nullptr;
}

bool RenderBrowserImpl::IsLoading() {
  CefRefPtr<BrowserImpl> browser = Runtime::Get().FindBrowser(id_);
  return browser && browser->IsLoading();
}

void RenderBrowserImpl::Reload() {
  CefRefPtr<BrowserImpl> browser = Runtime::Get().FindBrowser(id_);
  if (browser) browser->Reload();
}

void RenderBrowserImpl::StopLoad() {
  CefRefPtr<BrowserImpl> browser = Runtime::Get().FindBrowser(id_);
  if (browser) browser->StopLoad();
}

CefRefPtr<CefFrame> RenderBrowserImpl::GetMainFrame() { return FindFrame(main_frame_id_).get(); }

CefRefPtr<CefFrame> RenderBrowserImpl::GetFrame(const CefString& name) {
  if (name.empty()) return GetMainFrame();
  for (auto& entry : frames_) {
    if (!entry.second->IsMain() && entry.second->GetName() == name) return entry.second.get();
  }
  return nullptr;
}

bool RenderBrowserImpl::SendProcessMessage(CefProcessId target,
                                           CefRefPtr<CefProcessMessage> message) {
  if (target != PID_BROWSER || !message) return false;
  CefRefPtr<CefProcessMessage> copy = message->Copy();
  copy->GetArgumentList()->SetReadOnly();
  const int id = id_;
  return PostClosure(TID_UI, [id, copy] {
    CefRefPtr<BrowserImpl> browser = Runtime::Get().FindBrowser(id);
    if (!browser) return;
    RecordMessage(PID_BROWSER, id, copy);
    CefRefPtr<CefClient> client = browser->GetClient();
    if (client) client->OnProcessMessageReceived(browser.get(), PID_RENDERER, copy);
  });
}

CefRefPtr<RenderFrameImpl> RenderBrowserImpl::FindFrame(int64_t id) {
  auto found = frames_.find(id);
  return found != frames_.end() ? found->second : nullptr;
}

// The main flag also sets which id GetMainFrame and ReleaseAll look up. Adding an id that exists
// replaces its frame.
CefRefPtr<RenderFrameImpl> RenderBrowserImpl::AddFrame(int64_t id, bool main,
                                                       const CefString& name, int64_t parent_id) {
  CefRefPtr<RenderFrameImpl> frame = new RenderFrameImpl(id_, id, main, name, parent_id);
  frames_[id] = frame;
  if (main) main_frame_id_ = id;
  return frame;
}

// Swaps the frame's script context and then runs the document's scripts, in one task on the
// renderer thread. Commit relies on the scripts being finished when this returns.
void RenderBrowserImpl::NewDocument(int64_t frame_id, const CefString& url,
                                    std::shared_ptr<const HtmlDocument> document) {
  CefRefPtr<RenderFrameImpl> frame = FindFrame(frame_id);
  if (!frame) return;
  Runtime& runtime = Runtime::Get();
  CefRefPtr<CefRenderProcessHandler> handler = runtime.RenderHandler();
  CefRefPtr<V8ContextImpl> old = frame->context();
  if (old) {
    // The handler is told while the old context is still valid, so it can still use it to let go
    // of its objects.
    if (handler) handler->OnContextReleased(this, frame.get(), old.get());
    old->Invalidate();
  }
  frame->SetURL(url);
  CefRefPtr<V8ContextImpl> context = new V8ContextImpl(this, frame.get(), document);
  // Set before OnContextCreated, so that a script the handler asks for finds a context. The
  // handler in turn comes before the page's scripts, which can then use whatever it added to the
  // window object.
  frame->set_context(context);
  {
    std::lock_guard<std::mutex> hold(runtime.lock);
    ++runtime.contexts_created[id_];
  }
  if (handler) handler->OnContextCreated(this, frame.get(), context.get());
  // The page's scripts in document order; one that fails leaves the others
  // to run, as in a browser.
  if (!document) return;
  ScriptEngine& engine = ScriptEngine::Get();
  for (const HtmlScript& script : document->scripts) {
    // An earlier script or a handler may have ended this context, in which case the remaining
    // scripts have nowhere to run.
    if (!context->IsValid()) break;
    if (!script.loaded) continue;
    if (script.src.empty()) {
      engine.Evaluate(context.get(), script.text, url.ToWString(), script.line);
    } else {
      engine.Evaluate(context.get(), script.text, script.src, 1);
    }
  }
}

// The frame leaves the map last, so a handler called for the release can still find it by id.
void RenderBrowserImpl::RemoveFrame(int64_t frame_id) {
  CefRefPtr<RenderFrameImpl> frame = FindFrame(frame_id);
  if (!frame) return;
  CefRefPtr<V8ContextImpl> context = frame->context();
  if (context) {
    CefRefPtr<CefRenderProcessHandler> handler = Runtime::Get().RenderHandler();
    if (handler) handler->OnContextReleased(this, frame.get(), context.get());
    context->Invalidate();
    frame->set_context(nullptr);
  }
  frames_.erase(frame_id);
}

// Unlike RemoveFrame and ReleaseAll, this ends the contexts without telling the handler, and the
// frames stay in the map.
void RenderBrowserImpl::DropContexts() {
  for (auto& entry : frames_) {
    CefRefPtr<V8ContextImpl> context = entry.second->context();
    if (context) context->Invalidate();
    entry.second->set_context(nullptr);
  }
}

void RenderBrowserImpl::ReleaseAll() {
  // The ids are gathered first because RemoveFrame erases from frames_, which would upset a loop
  // still walking it.
  std::vector<int64_t> ids;
  for (auto& entry : frames_) {
    if (!entry.second->IsMain()) ids.push_back(entry.first);
  }
  for (int64_t id : ids) RemoveFrame(id);
  // The main frame comes after its children and loses only its context. It stays in the map, so
  // OnBrowserDestroyed can still ask for it.
  CefRefPtr<RenderFrameImpl> main = FindFrame(main_frame_id_);
  if (main && main->context()) {
    CefRefPtr<V8ContextImpl> context = main->context();
    CefRefPtr<CefRenderProcessHandler> handler = Runtime::Get().RenderHandler();
    if (handler) handler->OnContextReleased(this, main.get(), context.get());
    context->Invalidate();
    main->set_context(nullptr);
  }
}

}  // namespace cef_internal

// True means only that creation was posted to the UI thread. The client learns of success through
// OnAfterCreated, while a window that can't be made is just logged.
bool CefBrowserHost::CreateBrowser(const CefWindowInfo& window_info, CefRefPtr<CefClient> client,
                                   const CefString& url, const CefBrowserSettings& settings,
                                   void* request_context) {
  if (request_context != nullptr) return false;
  return cef_internal::PostClosure(TID_UI, [window_info, client, url, settings] {
    cef_internal::BrowserImpl::Create(window_info, client, url, settings, false, 0);
  });
}
