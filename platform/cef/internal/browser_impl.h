#ifndef PLATFORM_CEF_INTERNAL_BROWSER_IMPL_H_
#define PLATFORM_CEF_INTERNAL_BROWSER_IMPL_H_

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cef/cef_app.h"
#include "platform/cef/internal/html_document.h"
#include "platform/cef/internal/v8_context.h"

namespace cef_internal {

class BrowserImpl;

// A frame on the browser side.
class FrameImpl : public CefFrame {
 public:
  FrameImpl(CefRefPtr<BrowserImpl> browser, int64_t id, bool main, const CefString& name,
            int64_t parent_id)
      : browser_(browser), id_(id), main_(main), name_(name), parent_id_(parent_id) {}

  bool IsValid() override;
  bool IsMain() override { return main_; }
  bool IsFocused() override { return main_; }
  CefString GetName() override { return name_; }
  int64_t GetIdentifier() override { return id_; }
  CefRefPtr<CefFrame> GetParent() override;
  CefString GetURL() override;
  CefRefPtr<CefBrowser> GetBrowser() override;
  void LoadURL(const CefString& url) override;
  void ExecuteJavaScript(const CefString& code, const CefString& script_url,
                         int start_line) override;
  CefRefPtr<CefV8Context> GetV8Context() override { return nullptr; }

  void SetURL(const CefString& url);
  int64_t parent_id() const { return parent_id_; }
  // Bumped by every navigation of the frame; a load whose number is no longer
  // current was replaced (and is reported as aborted).
  std::atomic<int> generation{0};
  // Forgets the browser (it closed), ending the reference cycle.
  void Detach();
  // The page whose script budget the frame's document counts against, and
  // what its document holds there (the browser's budget lock).
  unsigned budget_page = 0;
  unsigned long long budget_charge = 0;

 private:
  std::mutex lock_;
  CefRefPtr<BrowserImpl> browser_;
  const int64_t id_;
  const bool main_;
  const CefString name_;
  const int64_t parent_id_;
  CefString url_;
};

// What a load brought back from the IO thread.
struct FetchResult {
  bool ok = false;
  int error_code = 0;
  CefString error_text;
  long status = 0;
  CefString url;  // after redirects
  std::string body;
  std::shared_ptr<HtmlDocument> document;  // with its scripts' sources
};

// A browser on the browser side, with its host and its window.
class BrowserImpl : public CefBrowser, public CefBrowserHost {
 public:
  BrowserImpl(int id, CefRefPtr<CefClient> client, bool popup,
              const CefBrowserSettings& settings);

  // Made on the UI thread: the window, the main frame, OnAfterCreated and the
  // render side; then loads `url`.
  static CefRefPtr<BrowserImpl> Create(const CefWindowInfo& info, CefRefPtr<CefClient> client,
                                       const CefString& url, const CefBrowserSettings& settings,
                                       bool popup, int opener_id);

  // CefBrowser.
  CefRefPtr<CefBrowserHost> GetHost() override { return this; }
  int GetIdentifier() override { return id_; }
  bool IsSame(CefRefPtr<CefBrowser> that) override;
  bool IsPopup() override { return popup_; }
  bool IsLoading() override { return loading_.load() > 0; }
  void Reload() override;
  void StopLoad() override;
  CefRefPtr<CefFrame> GetMainFrame() override;
  CefRefPtr<CefFrame> GetFocusedFrame() override { return GetMainFrame(); }
  CefRefPtr<CefFrame> GetFrame(const CefString& name) override;
  size_t GetFrameCount() override;
  bool SendProcessMessage(CefProcessId target, CefRefPtr<CefProcessMessage> message) override;

  // CefBrowserHost.
  CefRefPtr<CefBrowser> GetBrowser() override { return this; }
  CefRefPtr<CefClient> GetClient() override;
  HWND GetWindowHandle() override { return window_.load(); }
  void CloseBrowser(bool force_close) override;
  void SetFocus(bool focus) override;
  void WasHidden(bool hidden) override;
  void NotifyMoveOrResizeStarted() override { ++move_notifications_; }
  void SetMouseCursorChangeDisabled(bool disabled) override { cursor_disabled_ = disabled; }
  bool IsMouseCursorChangeDisabled() override { return cursor_disabled_.load(); }
  void ShowDevTools(const CefWindowInfo& window_info, CefRefPtr<CefClient> client,
                    const CefBrowserSettings& settings,
                    const CefPoint& inspect_element_at) override;
  void CloseDevTools() override;

  // UI thread.
  void Navigate(CefRefPtr<FrameImpl> frame, const CefString& url);
  void OnFetched(CefRefPtr<FrameImpl> frame, int generation, const FetchResult& result);
  void OnWindowDestroyed();
  void Paint(HDC hdc, const RECT& rect);
  // What Paint draws: the address, the load state and the title, one a line.
  std::wstring AreaText();
  // The font Paint draws in (made once, kept for the process's life).
  static HFONT AreaFont();
  // How many characters of the text the font has no glyph for (drawn as
  // boxes); -1 when that cannot be told.
  static int MissingGlyphs(HFONT font, const std::wstring& text);
  // The font that was selected into the device context when the area was
  // last drawn; null before the first paint.
  HFONT painted_font() const { return painted_font_.load(); }
  CefRefPtr<BrowserImpl> devtools() const { return devtools_; }

  // The scripts of all the documents of a page (the main frame's and its
  // frames') share one budget, so frames cannot add up past it. A main-frame
  // document starts a new page; a frame's new document replaces what its old
  // one counted. Any thread.
  unsigned long long ScriptBytesLeft(FrameImpl* frame);
  // Counts `bytes` for the frame's new document; false (nothing counted) when
  // the page's budget cannot hold them.
  bool ChargeScripts(FrameImpl* frame, unsigned long long bytes);

  bool hidden() const { return hidden_.load(); }
  int move_notifications() const { return move_notifications_.load(); }
  bool focused() const { return focused_.load(); }
  CefString title();

 private:
  // Frames of a document and the addresses they load.
  using FrameLoads = std::vector<std::pair<CefRefPtr<FrameImpl>, std::wstring>>;

  void DoClose();
  void FinishClose();
  // Starts the document's frames from `next` on, a few a task (the rest
  // post a task of their own), while `parent` holds the document of
  // `generation`; then ends the document's load.
  void StartFrames(CefRefPtr<FrameImpl> parent, int generation,
                   std::shared_ptr<const FrameLoads> frames, size_t next);
  void Commit(CefRefPtr<FrameImpl> frame, const CefString& url, long status,
              std::shared_ptr<const HtmlDocument> document);
  void Fail(CefRefPtr<FrameImpl> frame, int code, const CefString& text, const CefString& url);
  void LoadBegun();
  void LoadDone();
  void SetState(const std::wstring& state);
  void Repaint();
  CefRefPtr<CefLoadHandler> LoadHandler();

  const int id_;
  const bool popup_;
  CefBrowserSettings settings_;
  int opener_id_ = 0;

  std::mutex lock_;  // client, frames, title, state
  std::mutex budget_lock_;  // the page's script budget, the frames' budget fields
  unsigned budget_page_ = 0;
  unsigned long long budget_used_ = 0;
  CefRefPtr<CefClient> client_;
  CefRefPtr<FrameImpl> main_frame_;
  std::vector<CefRefPtr<FrameImpl>> sub_frames_;
  CefString title_;
  std::wstring state_ = L"Blank";

  std::atomic<HWND> window_{nullptr};
  HWND page_window_ = nullptr;
  std::atomic<bool> hidden_{false};
  std::atomic<bool> focused_{false};
  std::atomic<bool> cursor_disabled_{false};
  std::atomic<int> move_notifications_{0};
  std::atomic<HFONT> painted_font_{nullptr};
  std::atomic<int> loading_{0};
  bool closing_ = false;  // UI thread
  bool closed_ = false;   // UI thread
  CefRefPtr<BrowserImpl> devtools_;  // UI thread
};

// A frame on the render side, with its current document's script context.
class RenderFrameImpl : public CefFrame {
 public:
  RenderFrameImpl(int browser_id, int64_t id, bool main, const CefString& name,
                  int64_t parent_id)
      : browser_id_(browser_id), id_(id), main_(main), name_(name), parent_id_(parent_id) {}

  bool IsValid() override { return true; }
  bool IsMain() override { return main_; }
  bool IsFocused() override { return main_; }
  CefString GetName() override { return name_; }
  int64_t GetIdentifier() override { return id_; }
  CefRefPtr<CefFrame> GetParent() override;
  CefString GetURL() override;
  CefRefPtr<CefBrowser> GetBrowser() override;
  void LoadURL(const CefString& url) override;
  void ExecuteJavaScript(const CefString& code, const CefString& script_url,
                         int start_line) override;
  CefRefPtr<CefV8Context> GetV8Context() override { return context_; }

  // Render thread.
  void SetURL(const CefString& url);
  // Runs `code` in the frame's current document now (logged when it has none).
  void RunScript(const CefString& code, const CefString& script_url, int start_line);
  CefRefPtr<V8ContextImpl> context() const { return context_; }
  void set_context(CefRefPtr<V8ContextImpl> context) { context_ = context; }

 private:
  const int browser_id_;
  const int64_t id_;
  const bool main_;
  const CefString name_;
  const int64_t parent_id_;
  std::mutex lock_;
  CefString url_;
  CefRefPtr<V8ContextImpl> context_;
};

// A browser on the render side. Render thread only, except the identity.
class RenderBrowserImpl : public CefBrowser {
 public:
  RenderBrowserImpl(int id, bool popup) : id_(id), popup_(popup) {}

  CefRefPtr<CefBrowserHost> GetHost() override { return nullptr; }
  int GetIdentifier() override { return id_; }
  bool IsSame(CefRefPtr<CefBrowser> that) override;
  bool IsPopup() override { return popup_; }
  bool IsLoading() override;
  void Reload() override;
  void StopLoad() override;
  CefRefPtr<CefFrame> GetMainFrame() override;
  CefRefPtr<CefFrame> GetFocusedFrame() override { return GetMainFrame(); }
  CefRefPtr<CefFrame> GetFrame(const CefString& name) override;
  size_t GetFrameCount() override { return frames_.size(); }
  bool SendProcessMessage(CefProcessId target, CefRefPtr<CefProcessMessage> message) override;

  // Render thread.
  CefRefPtr<RenderFrameImpl> FindFrame(int64_t id);
  CefRefPtr<RenderFrameImpl> AddFrame(int64_t id, bool main, const CefString& name,
                                      int64_t parent_id);
  // A new document in the frame: the old context is released, a new one
  // created.
  // Its scripts then run in document order.
  void NewDocument(int64_t frame_id, const CefString& url,
                   std::shared_ptr<const HtmlDocument> document);
  // Frames gone with their document; their contexts are released.
  void RemoveFrame(int64_t frame_id);
  // Every context goes without events, as when the render process dies.
  void DropContexts();
  // Every frame and context goes with events, as when the browser closes.
  void ReleaseAll();

 private:
  const int id_;
  const bool popup_;
  std::map<int64_t, CefRefPtr<RenderFrameImpl>> frames_;
  int64_t main_frame_id_ = 0;
};

}  // namespace cef_internal

#endif  // PLATFORM_CEF_INTERNAL_BROWSER_IMPL_H_
