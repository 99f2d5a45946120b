#include "platform/cef/internal/runtime.h"

#include <curl/curl.h>

#include <atomic>
#include <cwctype>
#include <memory>
#include <mutex>

#include "platform/cef/cef_cookie.h"
#include "platform/cef/cef_task.h"
#include "platform/cef/internal/browser_impl.h"
#include "platform/cef/internal/script_engine.h"

namespace cef_internal {
namespace {

class ClosureTask : public CefTask {
 public:
  explicit ClosureTask(std::function<void()> closure) : closure_(std::move(closure)) {}
  void Execute() override { closure_(); }

 private:
  std::function<void()> closure_;
};

// How long quit waits for each of its threads to end (and the render side to
// let its objects go) once the stop was asked; that normally takes
// milliseconds.
const DWORD kThreadStopMs = 5000;

const wchar_t kDefaultUserAgent[] =
    L"Mozilla/5.0 (Windows NT 6.1) AppleWebKit/537.36 (KHTML, like Gecko) "
    L"Chrome/39.0.2171.95 Safari/537.36";

}  // namespace

Runtime& Runtime::Get() {
  static Runtime* runtime = new Runtime();
  return *runtime;
}

TaskThread* Runtime::Thread(CefThreadId id) {
  switch (id) {
    case TID_UI:
      return &ui;
    case TID_IO:
      return &io;
    case TID_RENDERER:
      return &renderer;
    default:
      return nullptr;
  }
}

CefRefPtr<BrowserImpl> Runtime::FindBrowser(int id) {
  std::lock_guard<std::mutex> hold(lock);
  auto found = browsers.find(id);
  return found != browsers.end() ? found->second : nullptr;
}

CefRefPtr<CefRenderProcessHandler> Runtime::RenderHandler() {
  return app ? app->GetRenderProcessHandler() : nullptr;
}

bool PostClosure(CefThreadId thread, std::function<void()> closure) {
  return CefPostTask(thread, new ClosureTask(std::move(closure)));
}

std::wstring CutText(const std::wstring& text, size_t most) {
  if (text.size() <= most) return text;
  size_t kept = most;
  // Half a character is no text: a pair cut between its halves loses both.
  if (kept > 0 && text[kept - 1] >= 0xD800 && text[kept - 1] <= 0xDBFF &&
      text[kept] >= 0xDC00 && text[kept] <= 0xDFFF) {
    --kept;
  }
  return text.substr(0, kept) + kLogCutNote;
}

std::wstring LogText(const std::wstring& text) { return CutText(text, kMaxLogText); }

void Log(const std::wstring& line) {
  Runtime& runtime = Runtime::Get();
  const bool written = runtime.settings.log_severity != LOGSEVERITY_DISABLE;
  {
    std::lock_guard<std::mutex> hold(runtime.lock);
    if (runtime.journal_capacity == 0 && !written) return;
    if (runtime.journal_capacity != 0) {
      while (runtime.log_lines.size() >= runtime.journal_capacity) runtime.log_lines.pop_front();
      runtime.log_lines.push_back(CutText(line, kMaxLogLine));
    }
  }
  if (written) OutputDebugStringW((L"[runtime] " + CutText(line, kMaxLogLine) + L"\n").c_str());
}

void LaunchRenderSide() {
  Runtime& runtime = Runtime::Get();
  if (runtime.render_launched) return;
  runtime.render_launched = true;
  CefRefPtr<CefBrowserProcessHandler> browser_handler =
      runtime.app ? runtime.app->GetBrowserProcessHandler() : nullptr;
  CefRefPtr<CefCommandLine> command_line = CefCommandLine::CreateCommandLine();
  command_line->InitFromString(L"\"" +
                               CefCommandLine::GetGlobalCommandLine()->GetProgram().ToWString() +
                               L"\" --type=renderer");
  CefRefPtr<CefListValue> extra_info = CefListValue::Create();
  if (browser_handler) {
    browser_handler->OnBeforeChildProcessLaunch(command_line);
    browser_handler->OnRenderProcessThreadCreated(extra_info);
  }
  CefRefPtr<CefListValue> render_info = extra_info->Copy();
  render_info->SetReadOnly();
  PostClosure(TID_RENDERER, [command_line, render_info] {
    Runtime& rt = Runtime::Get();
    rt.render_command_line = command_line;
    CefRefPtr<CefRenderProcessHandler> handler = rt.RenderHandler();
    if (!handler) return;
    handler->OnRenderThreadCreated(render_info);
    handler->OnWebKitInitialized();
  });
}

namespace {
std::atomic<unsigned> g_run_and_wait_bound_ms{0};
}  // namespace

void SetRunAndWaitBoundForTesting(unsigned ms) { g_run_and_wait_bound_ms = ms; }

bool RunAndWait(CefThreadId thread, const std::function<void()>& closure) {
  if (CefCurrentlyOn(thread)) {
    closure();
    return true;
  }
  // Whether the thread took the closure up, or the caller gave it up first:
  // decided once, under the lock.
  struct State {
    std::mutex lock;
    bool started = false;
    bool given_up = false;
    std::atomic<bool> done{false};
  };
  auto state = std::make_shared<State>();
  if (!PostClosure(thread, [closure, state] {
        {
          std::lock_guard<std::mutex> hold(state->lock);
          if (state->given_up) return;
          state->started = true;
        }
        closure();
        state->done.store(true);
      })) {
    return false;
  }
  // Once quit began a closure not taken up yet is given up at once: its
  // thread may be held for minutes (a page's slow call on the render thread),
  // and quit waits for the caller's thread.
  const unsigned bound = g_run_and_wait_bound_ms.load();
  cef_testing::PumpUntil(
      [state] { return state->done.load() || Runtime::Get().stopping.load(); },
      bound != 0 ? bound : 60000);
  if (state->done.load()) return true;
  {
    std::lock_guard<std::mutex> hold(state->lock);
    if (!state->started) {
      state->given_up = true;
      return false;
    }
  }
  // Under way: the closure writes into the caller's frame, so the caller
  // stays until it has ended.
  while (!cef_testing::PumpUntil([state] { return state->done.load(); }, 60000)) {
  }
  return true;
}

std::wstring SchemeOf(const std::wstring& url) {
  const size_t colon = url.find(L':');
  if (colon == std::wstring::npos) return std::wstring();
  std::wstring scheme = url.substr(0, colon);
  for (wchar_t& c : scheme) {
    if (!iswalnum(c) && c != L'+' && c != L'-' && c != L'.') return std::wstring();
    c = static_cast<wchar_t>(towlower(c));
  }
  return scheme;
}

}  // namespace cef_internal

using cef_internal::Runtime;

bool CefPostTask(CefThreadId thread, CefRefPtr<CefTask> task) {
  Runtime& runtime = Runtime::Get();
  cef_internal::TaskThread* target = runtime.Thread(thread);
  return target != nullptr && target->Post(task);
}

bool CefCurrentlyOn(CefThreadId thread) {
  cef_internal::TaskThread* target = Runtime::Get().Thread(thread);
  return target != nullptr && target->thread_id() != 0 &&
         target->thread_id() == GetCurrentThreadId();
}

CefRefPtr<CefTask> CefCreateClosureTask(std::function<void()> closure) {
  return new cef_internal::ClosureTask(std::move(closure));
}

bool CefSchemeRegistrar::AddCustomScheme(const CefString& scheme_name, bool is_standard,
                                         bool is_local, bool is_display_isolated) {
  return !scheme_name.empty();
}

int CefExecuteProcess(const CefMainArgs& args, CefRefPtr<CefApp> application,
                      void* windows_sandbox_info) {
  CefRefPtr<CefCommandLine> command_line = CefCommandLine::GetGlobalCommandLine();
  if (!command_line->HasSwitch(L"type")) return -1;
  // Browsers here run their render side inside the browser process, so a
  // process started in a sub-process role has nothing to do.
  return 0;
}

bool CefInitialize(const CefMainArgs& args, const CefSettings& settings,
                   CefRefPtr<CefApp> application, void* windows_sandbox_info) {
  Runtime& runtime = Runtime::Get();
  {
    std::lock_guard<std::mutex> hold(runtime.lock);
    if (runtime.running) return false;
    if (runtime.thread_left) {
      OutputDebugStringW(
          L"[runtime] CefInitialize: a thread of the last run is still busy (see the log of its "
          L"shutdown); the runtime cannot start again in this process\n");
      return false;
    }
  }
  if (settings.multi_threaded_message_loop != 1) {
    OutputDebugStringW(L"[runtime] only the multi-threaded message loop is supported\n");
    return false;
  }
  runtime.settings = settings;
  runtime.user_agent = settings.user_agent.empty() ? CefString(cef_internal::kDefaultUserAgent)
                                                   : settings.user_agent;
  runtime.app = application;
  runtime.stopping = false;
  runtime.init_thread = GetCurrentThreadId();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  cef_internal::ResetCookieStore();
  if (application) {
    application->OnBeforeCommandLineProcessing(CefString(),
                                               CefCommandLine::GetGlobalCommandLine());
    application->OnRegisterCustomSchemes(new CefSchemeRegistrar());
  }
  if (!runtime.ui.Start() || !runtime.io.Start() || !runtime.renderer.Start()) {
    runtime.renderer.Stop();
    runtime.io.Stop();
    runtime.ui.Stop();
    runtime.app = nullptr;
    curl_global_cleanup();
    return false;
  }
  {
    std::lock_guard<std::mutex> hold(runtime.lock);
    runtime.running = true;
  }
  // The render side starts with the first browser, as a render process
  // would: the client's settings for it are complete by then.
  cef_internal::PostClosure(TID_UI, [] {
    Runtime& rt = Runtime::Get();
    CefRefPtr<CefBrowserProcessHandler> browser_handler =
        rt.app ? rt.app->GetBrowserProcessHandler() : nullptr;
    if (browser_handler) browser_handler->OnContextInitialized();
  });
  return true;
}

bool CefShutdown() {
  Runtime& runtime = Runtime::Get();
  {
    std::lock_guard<std::mutex> hold(runtime.lock);
    if (!runtime.running) return false;
    if (!runtime.browsers.empty()) {
      OutputDebugStringW((L"[runtime] CefShutdown: " + std::to_wstring(runtime.browsers.size()) +
                          L" browser(s) still open; close them first\n")
                             .c_str());
      return false;
    }
    if (GetCurrentThreadId() != runtime.init_thread) {
      OutputDebugStringW(L"[runtime] CefShutdown: not the thread that initialised\n");
      return false;
    }
    runtime.running = false;
  }
  runtime.stopping = true;
  // Each thread quit cannot stop within its bound is left running until the
  // process ends, with everything it may still touch: the runtime itself, the
  // client's objects, the cookie store, curl's global state (and on the
  // render thread the engine's heap and the contexts). `stopping` stays set.
  bool left = false;
  auto leave = [&left](const wchar_t* thread, const wchar_t* why) {
    left = true;
    cef_internal::Log(L"CefShutdown: the " + std::wstring(thread) + L" did not end within " +
                      std::to_wstring(cef_internal::kThreadStopMs) + L" ms of the stop (" + why +
                      L"); it is left running until the process ends and the runtime cannot "
                      L"start again");
  };
  // The UI thread finishes what it does (a close may still post to the render
  // side), then the loads stop, then the render side lets its objects go. A
  // wait on the UI thread for the render side gives up at the stop, and a
  // load ends at curl's next progress call; a client's task that blocks does
  // not.
  if (!runtime.ui.StopWithin(cef_internal::kThreadStopMs)) {
    leave(L"UI thread", L"a task or handler on it does not return");
  }
  if (!runtime.io.StopWithin(cef_internal::kThreadStopMs)) {
    leave(L"IO thread", L"a task on it does not return");
  }
  // The script under way ends at its next time check, but one slow call of a
  // built-in (a backtracking regular expression, a search through megabytes)
  // can keep the engine from checking for minutes. Only the render thread
  // touches the engine, so its clean-up is safe beside a thread left above.
  auto cleaned = std::make_shared<std::atomic<bool>>(false);
  if (cef_internal::PostClosure(TID_RENDERER, [cleaned] {
        Runtime& rt = Runtime::Get();
        for (auto& entry : rt.render_browsers) entry.second->DropContexts();
        rt.render_browsers.clear();
        rt.render_command_line = nullptr;
        cef_internal::ScriptEngine::Shutdown();
        cleaned->store(true);
      })) {
    cef_testing::PumpUntil([cleaned] { return cleaned->load(); }, cef_internal::kThreadStopMs);
  }
  if (!runtime.renderer.StopWithin(cleaned->load() ? cef_internal::kThreadStopMs : 0)) {
    leave(L"render thread", L"a page's script is in a slow call");
  }
  if (left) {
    // The store is a static: the process's exit must not destroy it under a
    // thread still using it.
    CefCookieManager::GetGlobalManager()->AddRef();
    std::lock_guard<std::mutex> hold(runtime.lock);
    runtime.thread_left = true;
    return false;
  }
  cef_internal::ResetCookieStore();
  {
    std::lock_guard<std::mutex> hold(runtime.lock);
    runtime.app = nullptr;
    runtime.scripts.clear();
    runtime.messages.clear();
    runtime.contexts_created.clear();
    runtime.render_launched = false;
  }
  curl_global_cleanup();
  return true;
}
