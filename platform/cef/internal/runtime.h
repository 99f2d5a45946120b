#ifndef PLATFORM_CEF_INTERNAL_RUNTIME_H_
#define PLATFORM_CEF_INTERNAL_RUNTIME_H_

#include <windows.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cef/cef_app.h"
#include "platform/cef/cef_testing.h"
#include "platform/cef/internal/task_thread.h"

namespace cef_internal {

class BrowserImpl;
class RenderBrowserImpl;

// The runtime's process-wide state between CefInitialize and CefShutdown.
// It is never destroyed: a render thread left at shutdown runs on in it until
// the process ends.
struct Runtime {
  static Runtime& Get();

  std::mutex lock;  // guards what several threads touch (marked below)
  bool running = false;
  // A shutdown left one of the threads running (a page's script in a slow
  // call, a client's task that does not return): it still uses the runtime,
  // and the render thread the engine and its contexts, so the runtime cannot
  // start again in this process.
  bool thread_left = false;
  // Set from the start of CefShutdown: scripts under way end at their next
  // check and no timer starts another.
  std::atomic<bool> stopping{false};
  DWORD init_thread = 0;
  CefSettings settings;
  CefString user_agent;
  CefRefPtr<CefApp> app;
  TaskThread ui;
  TaskThread io;
  TaskThread renderer;

  // Written on the UI thread, read anywhere; under `lock`.
  std::map<int, CefRefPtr<BrowserImpl>> browsers;
  int next_browser_id = 1;
  std::atomic<long long> next_frame_id{1};

  // Under `lock`. Kept only when a test asks (cef_testing::KeepJournals):
  // the latest `journal_capacity` of each, their texts cut short. The
  // program never asks, so nothing a page sends and no script the program
  // runs (a password among its arguments) outlives its delivery.
  size_t journal_capacity = 0;
  std::deque<cef_testing::ScriptRecord> scripts;
  std::deque<cef_testing::MessageRecord> messages;
  // The log's latest lines, kept the same way: nothing in the program reads
  // them, and a page feeds them (its console, what it throws).
  std::deque<std::wstring> log_lines;

  // UI thread: whether the render side was started.
  bool render_launched = false;

  // Render thread only.
  CefRefPtr<CefCommandLine> render_command_line;  // what its "process" was started with
  std::map<int, CefRefPtr<RenderBrowserImpl>> render_browsers;
  std::map<int, int> contexts_created;  // read by tests under `lock`

  TaskThread* Thread(CefThreadId id);
  CefRefPtr<BrowserImpl> FindBrowser(int id);
  CefRefPtr<CefRenderProcessHandler> RenderHandler();
};

bool PostClosure(CefThreadId thread, std::function<void()> closure);
// The most of one text from outside (what a page logs or throws, an address
// it names) that a log line takes: the caller cuts it (LogText) before the
// line is made, as a page's text may be megabytes long. A line holds at
// most a few such texts and the runtime's own words: kMaxLogLine.
constexpr size_t kMaxLogText = 4096;
constexpr size_t kMaxLogLine = 4 * kMaxLogText;
// What follows a text that was cut.
constexpr wchar_t kLogCutNote[] = L"... [cut]";
// `text` cut to `most` units and the note when longer; the cut never
// splits a surrogate pair (it keeps one unit fewer then).
std::wstring CutText(const std::wstring& text, size_t most);
// `text` cut to kMaxLogText characters (and the note) when longer.
std::wstring LogText(const std::wstring& text);
// Writes a line (cut to kMaxLogLine) to the debugger output unless the
// settings disable the log; keeps it only while a test asks
// (cef_testing::KeepJournals).
void Log(const std::wstring& line);
// UI thread, before the first browser's render side: starts the render side
// as a child process would be, with the command line the browser process's
// handler completed.
void LaunchRenderSide();
// Runs `closure` on `thread` and waits, pumping the caller's messages; runs it
// in place when already there. False when the runtime isn't running, or when
// the thread did not take the closure up within the bound (60 s), or before
// CefShutdown began: it is then never run, as callers' closures write into
// their own frames. A closure taken up is waited for to its end.
bool RunAndWait(CefThreadId thread, const std::function<void()>& closure);
// Tests: the bound above in milliseconds; 0 puts back the default.
void SetRunAndWaitBoundForTesting(unsigned ms);

// The cookie store's side for loads and tests (IO thread).
std::string CookieHeaderFor(const std::wstring& url);
std::vector<CefCookie> CookiesFor(const std::wstring& url);
void ResetCookieStore();

// Lower-case scheme of an address ("" when it has none).
std::wstring SchemeOf(const std::wstring& url);

}  // namespace cef_internal

#endif  // PLATFORM_CEF_INTERNAL_RUNTIME_H_
