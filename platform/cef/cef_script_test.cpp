// Page script in the runtime: scripts in document order, the time limit,
// errors that stay in the log, timers, the console and document.cookie.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/cef/cef_app.h"
#include "platform/cef/cef_cookie.h"
#include "platform/cef/cef_task.h"
#include "platform/cef/cef_testing.h"
#include "platform/cef/internal/script_engine.h"
#include "platform/cef/testdata/gen_url.h"
#include "testing/loopback_http.h"
#include "testing/process_memory.h"
#include "testing/search_seed.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"

namespace {

std::string PageUrl(const std::string& host, const std::string& path) {
  return "http://" + host + ":" + std::to_string(::qvtest::PeerPort("cef_pages")) + path;
}

using page_server::Escaped;

class LoadCounter : public CefClient, public CefLifeSpanHandler, public CefLoadHandler {
 public:
  CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
  CefRefPtr<CefLoadHandler> GetLoadHandler() override { return this; }
  void OnAfterCreated(CefRefPtr<CefBrowser> created) override {
    std::lock_guard<std::mutex> hold(lock_);
    browser_ = created;
  }
  void OnBeforeClose(CefRefPtr<CefBrowser>) override {
    std::lock_guard<std::mutex> hold(lock_);
    browser_ = nullptr;
  }
  void OnLoadEnd(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, int) override { ++loads; }
  CefRefPtr<CefBrowser> browser() {
    std::lock_guard<std::mutex> hold(lock_);
    return browser_;
  }
  std::atomic<int> loads{0};

 private:
  std::mutex lock_;
  CefRefPtr<CefBrowser> browser_;
};

// Puts `native` on every main frame's window: echo(...) answers an array of
// its arguments (an object's "a" in place of the object), fail() throws, and
// `fixed` is read-only. Keeps every context's coming and going as
// "created|released <frame> <path>".
class NativeApp : public CefApp, public CefRenderProcessHandler, public CefV8Handler {
 public:
  CefRefPtr<CefRenderProcessHandler> GetRenderProcessHandler() override { return this; }
  void OnContextReleased(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame,
                         CefRefPtr<CefV8Context> context) override {
    Record(L"released", frame, context);
  }
  void OnContextCreated(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame,
                        CefRefPtr<CefV8Context> context) override {
    Record(L"created", frame, context);
    if (!frame->IsMain()) return;
    CefRefPtr<CefV8Value> native = CefV8Value::CreateObject(nullptr);
    native->SetValue(L"echo", CefV8Value::CreateFunction(L"echo", this),
                     V8_PROPERTY_ATTRIBUTE_NONE);
    native->SetValue(L"fail", CefV8Value::CreateFunction(L"fail", this),
                     V8_PROPERTY_ATTRIBUTE_NONE);
    native->SetValue(L"slow", CefV8Value::CreateFunction(L"slow", this),
                     V8_PROPERTY_ATTRIBUTE_NONE);
    native->SetValue(L"fixed", CefV8Value::CreateInt(1), V8_PROPERTY_ATTRIBUTE_READONLY);
    context->GetGlobal()->SetValue(L"native", native, V8_PROPERTY_ATTRIBUTE_NONE);
  }
  bool Execute(const CefString& name, CefRefPtr<CefV8Value>, const CefV8ValueList& arguments,
               CefRefPtr<CefV8Value>& retval, CefString& exception) override {
    if (name == L"slow") {  // a bridge call waiting on a slow local server
      ++slow_calls;
      Sleep(100);
      retval = CefV8Value::CreateInt(0);
      return true;
    }
    if (name == L"fail") {
      exception = L"refused";
      return true;
    }
    retval = CefV8Value::CreateArray(static_cast<int>(arguments.size()));
    for (size_t i = 0; i < arguments.size(); ++i) {
      CefRefPtr<CefV8Value> value = arguments[i];
      if (value->IsObject() && value->HasValue(L"a")) value = value->GetValue(L"a");
      retval->SetValue(static_cast<int>(i), value);
    }
    return true;
  }
  std::atomic<int> slow_calls{0};
  std::vector<std::wstring> ContextEvents() {
    std::lock_guard<std::mutex> hold(lock_);
    return context_events_;
  }

 private:
  void Record(const wchar_t* what, CefRefPtr<CefFrame> frame, CefRefPtr<CefV8Context> context) {
    // The context belongs to the frame it came with.
    const bool same = context->GetFrame() && context->GetFrame()->GetIdentifier() ==
                                                 frame->GetIdentifier();
    const std::wstring url = frame->GetURL().ToWString();
    const size_t path = url.find(L'/', url.find(L"//") + 2);
    std::lock_guard<std::mutex> hold(lock_);
    context_events_.push_back(std::wstring(what) + L" " +
                              (frame->IsMain() ? L"main" : frame->GetName().ToWString()) + L" " +
                              (path == std::wstring::npos ? url : url.substr(path)) +
                              (same ? L"" : L" (another frame's context)"));
  }

  std::mutex lock_;
  std::vector<std::wstring> context_events_;
};

class CefScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(::qvtest::HasDisplay());
    ASSERT_TRUE(Initialize());
    parent_ = CreateWindowExW(0, L"STATIC", L"parent", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300, nullptr,
                              nullptr, GetModuleHandleW(nullptr), nullptr);
    // These cases read the runtime's log.
    cef_testing::KeepJournals(cef_testing::kMaxJournalCapacity);
  }
  void TearDown() override {
    if (browser_) browser_->GetHost()->CloseBrowser(true);
    browser_ = nullptr;
    if (second_) second_->GetHost()->CloseBrowser(true);
    second_ = nullptr;
    EXPECT_TRUE(cef_testing::PumpUntil([] { return cef_testing::LiveBrowserCount() == 0; }, 10000));
    EXPECT_TRUE(CefShutdown());
    cef_testing::KeepJournals(0);
    DestroyWindow(parent_);
  }

  bool Initialize(int script_time_limit_ms = 500, int script_heap_limit_mb = 64) {
    CefSettings settings;
    settings.multi_threaded_message_loop = 1;
    settings.script_time_limit_ms = script_time_limit_ms;
    settings.script_heap_limit_mb = script_heap_limit_mb;
    return CefInitialize(CefMainArgs(GetModuleHandleW(nullptr)), settings, app_.get(), nullptr);
  }

  // With `page_code` running in the open page: tasks posted to the render
  // thread still run, one after another, and closing the browser and then
  // the runtime ends within a bound.
  void ExpectTasksRunAndQuitEnds(const std::wstring& page_code) {
    ASSERT_TRUE(Eval(page_code + L"; 1"));
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(RunsOnRenderThreadWithin(3000)) << "task " << i << " did not run";
    }
    browser_->GetMainFrame()->ExecuteJavaScript(L"window.reached = 1;", L"", 0);
    ASSERT_TRUE(cef_testing::PumpUntil(
        [&] {
          CefRefPtr<CefV8Value> reached = Eval(L"window.reached === 1");
          return reached && reached->GetBoolValue();
        },
        3000));
    ASSERT_NO_FATAL_FAILURE(ExpectQuitEndsInTime());
  }

  // Posts `call` to the render thread as a task of its own, with no
  // evaluation round it: whether it ran to its end within `ms`.
  bool RunsOnRenderThreadWithin(DWORD ms, const std::function<void()>& call = [] {}) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    const bool posted = CefPostTask(TID_RENDERER, CefCreateClosureTask([call, done] {
                                      call();
                                      *done = true;
                                    }));
    EXPECT_TRUE(posted) << "the task was not posted";
    return posted && cef_testing::PumpUntil([done] { return done->load(); }, ms);
  }

  // The render thread, opened for reading the processor time it spends (see
  // CpuMs); null when it did not answer.
  std::shared_ptr<void> OpenRenderThread() {
    HANDLE thread = nullptr;
    if (!RunsOnRenderThreadWithin(10000, [&thread] {
          DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread,
                          0, FALSE, DUPLICATE_SAME_ACCESS);
        })) {
      return nullptr;  // the task may still run and leak its handle: the case fails anyway
    }
    return thread == nullptr ? nullptr : std::shared_ptr<void>(thread, CloseHandle);
  }

  // Processor time `thread` has spent so far, in ms (counted in the
  // system's ticks of about 10 ms). An evaluation past its time limit goes
  // on until the engine's next time check, and a bound on that overrun is
  // a bound on work: a loaded machine stretches the work many times over in
  // wall time (a limit of 2 s was seen ending after 16 s at a load of 70 on
  // 8 cores), not in the thread's own time. Up to its deadline, which is
  // wall time, the thread spends at most the limit, so what it spends over
  // the evaluation, less the limit, is at least its overrun.
  static ULONGLONG CpuMs(const std::shared_ptr<void>& thread) {
    FILETIME created, exited, kernel, user;
    if (!thread || !GetThreadTimes(thread.get(), &created, &exited, &kernel, &user)) {
      ADD_FAILURE() << "the render thread's times cannot be read: " << GetLastError();
      return 0;
    }
    const auto ticks = [](const FILETIME& t) {
      return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return (ticks(kernel) + ticks(user)) / 10000;
  }

  // Eval, giving the render thread's time the evaluation took in `spent`.
  // One still under way past `bound_ms` of that time ends the process at
  // once, saying so: without the engine's time check it would run for ever,
  // and the case fails then rather than at the suite's timeout.
  CefRefPtr<CefV8Value> EvalWithin(const std::wstring& code, const std::shared_ptr<void>& render,
                                   ULONGLONG bound_ms, ULONGLONG* spent) {
    const ULONGLONG before = CpuMs(render);
    std::atomic<bool> done{false};
    std::thread watch([&] {
      while (!done.load()) {
        if (CpuMs(render) - before >= bound_ms) {
          std::cerr << "FAILED: still evaluating after " << bound_ms
                    << " ms of the render thread's time: " << CefString(code).ToString()
                    << std::endl;
          TerminateProcess(GetCurrentProcess(), 3);
        }
        Sleep(50);
      }
    });
    CefRefPtr<CefV8Value> result = Eval(code);
    *spent = CpuMs(render) - before;
    done = true;
    watch.join();
    return result;
  }

  // Closes the open browser and waits until no browser is left.
  void CloseBrowserAndWait(DWORD ms = 5000) {
    browser_->GetHost()->CloseBrowser(true);
    browser_ = nullptr;
    ASSERT_TRUE(cef_testing::PumpUntil([] { return cef_testing::LiveBrowserCount() == 0; }, ms));
  }

  // Quits with the open page as it is: closing the browser and then the
  // runtime ends within 5 s. Starts the runtime again for TearDown.
  void ExpectQuitEndsInTime(const std::string& note = std::string()) {
    const DWORD quit = GetTickCount();
    ASSERT_NO_FATAL_FAILURE(CloseBrowserAndWait());
    ASSERT_TRUE(CefShutdown());
    EXPECT_LT(GetTickCount() - quit, 5000u) << note;
    ASSERT_TRUE(Initialize());  // for TearDown
  }

  // Starts the runtime again with these limits and opens `path` of the
  // local pages in it.
  void RestartAndOpen(const std::string& path, int script_time_limit_ms,
                      int script_heap_limit_mb = 64) {
    ASSERT_TRUE(CefShutdown());
    ASSERT_TRUE(Initialize(script_time_limit_ms, script_heap_limit_mb));
    ASSERT_NO_FATAL_FAILURE(Open(PageUrl("127.0.0.1", path)));
  }

  // Opens `url` and waits for its load (scripts included) to end.
  void Open(const std::string& url) {
    ASSERT_NO_FATAL_FAILURE(OpenIn(client_.get(), RECT{0, 0, 200, 100}, url, &browser_));
    browser_id_ = browser_->GetIdentifier();
  }

  // The same in a second window below the first, its loads counted by
  // `other`.
  void OpenSecond(LoadCounter* other, const std::string& url) {
    ASSERT_NO_FATAL_FAILURE(OpenIn(other, RECT{0, 100, 200, 200}, url, &second_));
  }

  CefRefPtr<CefV8Value> Eval(const std::wstring& code) {
    return cef_testing::EvaluateScript(browser_id_, CefString(), code);
  }

  static std::string LogText() {
    std::wstring text;
    for (const std::wstring& line : cef_testing::RuntimeLog()) text += line + L"\n";
    return CefString(text).ToString();
  }

  bool Logged(const std::vector<std::wstring>& parts) {
    for (const std::wstring& line : cef_testing::RuntimeLog()) {
      bool all = true;
      for (const std::wstring& part : parts) all = all && line.find(part) != std::wstring::npos;
      if (all) return true;
    }
    return false;
  }

  HWND parent_ = nullptr;
  CefRefPtr<NativeApp> app_ = new NativeApp();
  CefRefPtr<LoadCounter> client_ = new LoadCounter();
  CefRefPtr<CefBrowser> browser_;
  int browser_id_ = 0;
  CefRefPtr<CefBrowser> second_;  // a case's second window, if it opens one

 private:
  void OpenIn(LoadCounter* client, const RECT& where, const std::string& url,
              CefRefPtr<CefBrowser>* browser) {
    CefWindowInfo info;
    info.SetAsChild(parent_, where);
    ASSERT_TRUE(CefBrowserHost::CreateBrowser(info, client, url, CefBrowserSettings(), nullptr));
    ASSERT_TRUE(cef_testing::PumpUntil([&] { return client->loads.load() >= 1; }, 15000));
    *browser = client->browser();
    ASSERT_TRUE(*browser);
  }
};

QV_STARTS_THREADS("CefScriptTest.*", "the browser runtime runs its tasks on threads of its own");
TEST_F(CefScriptTest, ErrorsAndEndlessLoopsAreLoggedAndThePageGoesOn) {
  const DWORD started = GetTickCount();
  ASSERT_NO_FATAL_FAILURE(Open(PageUrl("127.0.0.1", "/errors?run")));
  // The loop was stopped by the time limit, not by anything slower.
  EXPECT_LT(GetTickCount() - started, 8000u);
  EXPECT_EQ(1, Eval(L"before")->GetIntValue());
  ASSERT_TRUE(Eval(L"after"));
  EXPECT_EQ(L"ran", Eval(L"after")->GetStringValue().ToWString());
  EXPECT_TRUE(Logged({L"/errors?run:6", L"undefinedFunction"})) << LogText();
  EXPECT_TRUE(Logged({L"/errors?run:9", L"timeout"})) << LogText();
  EXPECT_TRUE(Logged({L"console", L"console works 42"})) << LogText();

  // Timers run on the render thread; one that throws is logged like a script.
  ASSERT_TRUE(cef_testing::PumpUntil(
      [&] {
        CefRefPtr<CefV8Value> ran = Eval(L"window.timerRan === true && ticks");
        return ran && ran->IsInt() && ran->GetIntValue() == 3;
      },
      5000));
  EXPECT_TRUE(Logged({L"late failure"})) << LogText();
  cef_testing::PumpUntil([] { return false; }, 100);
  EXPECT_EQ(3, Eval(L"ticks")->GetIntValue());  // cleared after the third

  // Script the client runs: its errors carry its address and line, and the
  // page still answers afterwards.
  browser_->GetMainFrame()->ExecuteJavaScript(L"var x = 1;\nnoSuchCall();", L"http://x/client.js",
                                              40);
  browser_->GetMainFrame()->ExecuteJavaScript(L"for (;;) {}", L"http://x/loop.js", 1);
  browser_->GetMainFrame()->ExecuteJavaScript(L"after = 'still';", L"", 0);
  ASSERT_TRUE(cef_testing::PumpUntil(
      [&] {
        CefRefPtr<CefV8Value> after = Eval(L"after");
        return after && after->GetStringValue().ToWString() == L"still";
      },
      5000));
  EXPECT_TRUE(Logged({L"client.js:41", L"noSuchCall"})) << LogText();
  EXPECT_TRUE(Logged({L"loop.js:1", L"timeout"})) << LogText();
}

// A page timer whose callback outlasts its period is always due again when
// it returns; the render thread's tasks (loads, the client's calls into the
// page, the close at quit) run between its turns all the same.
TEST_F(CefScriptTest, ATimerBusierThanItsPeriodLeavesRoomForTasks) {
  ASSERT_NO_FATAL_FAILURE(Open(PageUrl("127.0.0.1", "/page?busy")));
  ASSERT_NO_FATAL_FAILURE(ExpectTasksRunAndQuitEnds(
      L"setInterval(function () { var t = Date.now(); while (Date.now() - t < 20) {} }, 0)"));
}

// A due timer runs once a turn of the render thread, its turn among the
// tasks: the system timer's wake-up and the run the runtime posted for it
// never both run a page's timer before the next task. Here a busy interval
// counts its runs in a native function, and a task that posts itself again
// marks each turn.
TEST_F(CefScriptTest, ADueTimerRunsOnceATurn) {
  ASSERT_NO_FATAL_FAILURE(Open(PageUrl("127.0.0.1", "/page?once-a-turn")));
  app_->slow_calls = 0;
  ASSERT_TRUE(Eval(L"setInterval(function () { native.slow(); }, 0); 1"));
  ASSERT_TRUE(cef_testing::PumpUntil([&] { return app_->slow_calls.load() >= 2; }, 5000));
  struct Turns {
    std::atomic<int> left{12};
    std::atomic<int> most{0};
    int last = -1;
    std::atomic<bool> done{false};
  };
  auto turns = std::make_shared<Turns>();
  NativeApp* app = app_.get();
  auto mark = std::make_shared<std::function<void()>>();
  *mark = [turns, app, mark] {
    const int runs = app->slow_calls.load();
    if (turns->last >= 0) turns->most = std::max(turns->most.load(), runs - turns->last);
    turns->last = runs;
    if (--turns->left > 0 && CefPostTask(TID_RENDERER, CefCreateClosureTask(*mark))) return;
    turns->done = true;
  };
  ASSERT_TRUE(CefPostTask(TID_RENDERER, CefCreateClosureTask(*mark)));
  ASSERT_TRUE(cef_testing::PumpUntil([&] { return turns->done.load(); }, 30000));
  *mark = nullptr;  // it holds itself
  EXPECT_LE(turns->most.load(), 1) << "timer runs between two turns' tasks";
  EXPECT_GT(app_->slow_calls.load(), 2);
}

// A page's timers wait in the runtime's own queue, at most a bound of them
// for a page's main document (and as many for its frames together): a page making them in a loop gets 0 past
// the bound, another page's timers are made and run all the same, and a
// timer cleared makes room again.
TEST_F(CefScriptTest, APagesWaitingTimersAreBoundedPerPage) {
  const int bound = cef_internal::ScriptEngine::kMaxTimersPerPage;
  ASSERT_NO_FATAL_FAILURE(Open(PageUrl("127.0.0.1", "/page?timers")));
  CefRefPtr<LoadCounter> other = new LoadCounter();
  ASSERT_NO_FATAL_FAILURE(OpenSecond(other.get(), PageUrl("localhost", "/page?school")));
  const std::wstring loop = L"var made = []; for (var i = 0; i < " + std::to_wstring(3 * bound) +
                            L"; ++i) { var id = setTimeout(function () {}, 600000);"
                            L" if (id) made.push(id); } made.length";
  CefRefPtr<CefV8Value> made = Eval(loop);
  ASSERT_TRUE(made);
  EXPECT_EQ(bound, made->GetIntValue());
  EXPECT_TRUE(Logged({L"timers: the page of", L"/page?timers"})) << LogText();

  CefRefPtr<CefV8Value> school = cef_testing::EvaluateScript(
      second_->GetIdentifier(), CefString(),
      L"window.fired = 0; setInterval(function () { ++fired; }, 5) > 0");
  ASSERT_TRUE(school);
  EXPECT_TRUE(school->GetBoolValue());
  EXPECT_TRUE(cef_testing::PumpUntil(
      [&] {
        CefRefPtr<CefV8Value> fired =
            cef_testing::EvaluateScript(second_->GetIdentifier(), CefString(), L"fired >= 3");
        return fired && fired->GetBoolValue();
      },
      5000));

  CefRefPtr<CefV8Value> again = Eval(
      L"clearTimeout(made[0]); window.ran = false;"
      L" setTimeout(function () { ran = true; }, 1) > 0 && setTimeout(function () {}, 1) === 0");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->GetBoolValue());
  EXPECT_TRUE(cef_testing::PumpUntil(
      [&] {
        CefRefPtr<CefV8Value> ran = Eval(L"ran");
        return ran && ran->GetBoolValue();
      },
      5000));
}

// The frames of a page share its bound, but the main document (the web
// application) has one of its own: a frame of another origin making timers
// until it is refused took every one the page had, and the school's
// setTimeout gave 0 from then on.
TEST_F(CefScriptTest, AFrameTakingItsPagesTimersLeavesTheMainDocumentItsOwn) {
  const int bound = cef_internal::ScriptEngine::kMaxTimersPerPage;
  ASSERT_NO_FATAL_FAILURE(Open(PageUrl("127.0.0.1", "/cross?timer-bound")));
  auto in = [&](const wchar_t* frame, const std::wstring& code) {
    return cef_testing::EvaluateScript(browser_id_, frame, code);
  };
  ASSERT_TRUE(cef_testing::PumpUntil(
      [&] {
        CefRefPtr<CefV8Value> ready = in(L"other", L"typeof calls === 'object'");
        return ready && ready->GetBoolValue();
      },
      10000));
  const std::wstring fill = L"var made = 0; for (var i = 0; i < " + std::to_wstring(2 * bound) +
                            L"; ++i) { if (setTimeout(function () {}, 600000)) ++made; } made";
  CefRefPtr<CefV8Value> frame_made = in(L"other", fill);
  ASSERT_TRUE(frame_made);
  EXPECT_EQ(bound, frame_made->GetIntValue());
  CefRefPtr<CefV8Value> same_made = in(L"same", fill);
  ASSERT_TRUE(same_made);
  EXPECT_EQ(0, same_made->GetIntValue()) << "the page's frames share one bound";
  CefRefPtr<CefV8Value> main_made = Eval(fill);
  ASSERT_TRUE(main_made);
  EXPECT_EQ(bound, main_made->GetIntValue()) << "the main document got no timers of its own";
}

// A page whose only timer sets the next one as it runs comes back to the
// queue at the end of the line, not at its head: the turns of a page with no
// timer left were forgotten, and it came back as one that never ran, ahead
// of the school's interval every time.
TEST_F(CefScriptTest, ATimerChainDoesNotStarveAnotherPagesInterval) {
  ASSERT_NO_FATAL_FAILURE(Open(PageUrl("127.0.0.1", "/page?school-interval")));
  CefRefPtr<LoadCounter> other = new LoadCounter();
  ASSERT_NO_FATAL_FAILURE(OpenSecond(other.get(), PageUrl("localhost", "/page?chain")));
  ASSERT_TRUE(Eval(L"window.fired = 0; setInterval(function () { ++fired; }, 5) > 0"));
  auto fired = [&] {
    CefRefPtr<CefV8Value> count = Eval(L"fired");
    return count ? count->GetIntValue() : -1;
  };
  ASSERT_TRUE(cef_testing::PumpUntil([&] { return fired() >= 1; }, 5000));
  ASSERT_TRUE(cef_testing::EvaluateScript(
      second_->GetIdentifier(), CefString(),
      L"window.runs = 0; (function next() { ++runs;"
      L"  var t = Date.now(); while (Date.now() - t < 20) {} setTimeout(next, 0); })(); 1"));
  // The chain is under way: its timer has run a few times.
  ASSERT_TRUE(cef_testing::PumpUntil(
      [&] {
        CefRefPtr<CefV8Value> runs =
            cef_testing::EvaluateScript(second_->GetIdentifier(), CefString(), L"runs >= 5");
        return runs && runs->GetBoolValue();
      },
      10000));
  const int before = fired();
  EXPECT_TRUE(cef_testing::PumpUntil([&] { return fired() >= before + 5; }, 10000))
      << "the school's interval ran " << (fired() - before) << " times beside the chain";
}

// Due timers take turns by frame, not only by page: a frame of another
// origin inside the school's page, with a hundred slow timers due, holds
// the main document's timer back by a turn or two, not behind all of its
// own (turns by page put them all in one queue, earliest first: 5 s here).
TEST_F(CefScriptTest, AFramesDueTimersTakeTurnsWithItsPagesOwn) {
  ASSERT_NO_FATAL_FAILURE(Open(PageUrl("127.0.0.1", "/cross?timer-turns")));
  auto other = [&](const wchar_t* code) {
    return cef_testing::EvaluateScript(browser_id_, L"other", code);
  };
  ASSERT_TRUE(cef_testing::PumpUntil(
      [&] {
        CefRefPtr<CefV8Value> ready = other(L"typeof calls === 'object'");
        return ready && ready->GetBoolValue();
      },
      10000));
  CefRefPtr<CefV8Value> set = other(
      L"for (var i = 0; i < 100; ++i) setTimeout(function () {"
      L"  var t = Date.now(); while (Date.now() - t < 50) {} }, 0); 1");
  ASSERT_TRUE(set);
  ASSERT_TRUE(Eval(L"window.ranAt = 0; window.setAt = Date.now();"
                   L" setTimeout(function () { ranAt = Date.now(); }, 0); 1"));
  ASSERT_TRUE(cef_testing::PumpUntil(
      [&] {
        CefRefPtr<CefV8Value> ran = Eval(L"ranAt !== 0");
        return ran && ran->GetBoolValue();
      },
      30000));
  CefRefPtr<CefV8Value> waited = Eval(L"ranAt - setAt");
  ASSERT_TRUE(waited);
  EXPECT_LT(waited->GetIntValue(), 1500) << "the main document's timer waited behind the frame's";
}

// Timer ids come to the top of their range after a page has made and cleared
// enough of them: past it they start again at 1, stay positive, and pass over
// every id still waiting, so the school's interval is never replaced by
// another page's timer.
TEST_F(CefScriptTest, TimerIdsWrapPastTheOnesStillWaiting) {
  ASSERT_NO_FATAL_FAILURE(Open(PageUrl("127.0.0.1", "/page?timer-ids")));
  CefRefPtr<LoadCounter> other = new LoadCounter();
  ASSERT_NO_FATAL_FAILURE(OpenSecond(other.get(), PageUrl("localhost", "/page?school")));
  ASSERT_TRUE(Eval(L"window.kept = [setTimeout(function () {}, 600000),"
                   L" setTimeout(function () {}, 600000)]; 1"));
  CefRefPtr<CefV8Value> school = cef_testing::EvaluateScript(
      second_->GetIdentifier(), CefString(),
      L"window.fired = 0; window.schoolId = setInterval(function () { ++fired; }, 5); schoolId");
  ASSERT_TRUE(school);
  const int school_id = school->GetIntValue();
  ASSERT_GT(school_id, 0);
  auto fired_reaches = [&](int n) {
    return cef_testing::PumpUntil(
        [&] {
          CefRefPtr<CefV8Value> fired = cef_testing::EvaluateScript(
              second_->GetIdentifier(), CefString(), L"fired >= " + std::to_wstring(n));
          return fired && fired->GetBoolValue();
        },
        5000);
  };
  ASSERT_TRUE(fired_reaches(1));

  // Across the top and on past every id made so far.
  cef_internal::ScriptEngine::SetNextTimerIdForTesting(INT_MAX - 2);
  const int count = school_id + 20;
  CefRefPtr<CefV8Value> made = Eval(
      L"var made = []; for (var i = 0; i < " + std::to_wstring(count) +
      L"; ++i) made.push(setTimeout(function () {}, 600000));"
      L" var all = kept.concat(made), bad = [];"
      L" for (var i = 0; i < all.length; ++i) {"
      L"   if (!(all[i] > 0) || all[i] === " + std::to_wstring(school_id) +
      L" || all.indexOf(all[i]) !== i) bad.push(all[i]); }"
      L" var past = false; for (var i = 0; i < made.length; ++i)"
      L"   if (made[i] > " + std::to_wstring(school_id) + L" && made[i] < " +
      std::to_wstring(INT_MAX - 2) + L") past = true;"
      L" bad.length || past ? bad.join(',') : 'not past the school: ' + made.join(',')");
  cef_internal::ScriptEngine::SetNextTimerIdForTesting(0);
  ASSERT_TRUE(made);
  EXPECT_EQ(L"", made->GetStringValue().ToWString());

  CefRefPtr<CefV8Value> before =
      cef_testing::EvaluateScript(second_->GetIdentifier(), CefString(), L"fired");
  ASSERT_TRUE(before);
  EXPECT_TRUE(fired_reaches(before->GetIntValue() + 3)) << "the school's interval stopped";
}

// A navigation ends the loads of the frames its page replaces at once: a
// child frame fetching slow scripts one after another does not keep the
// next page waiting behind them on the network thread.
TEST_F(CefScriptTest, ANavigationEndsTheLoadsOfTheFramesItReplaces) {
  const std::string tag = std::to_string(GetTickCount64());
  std::string scripts;
  for (int i = 0; i < 6; ++i) {
    scripts += "<script src='/gen?delay=2&body=var%20s" + std::to_string(i) + "%3D1&t=" + tag +
               "'></script>";
  }
  const std::string child = "/gen?body=" + Escaped(scripts);
  ASSERT_NO_FATAL_FAILURE(Open(PageUrl(
      "127.0.0.1", "/gen?body=" + Escaped("<iframe name='slow' src='" + child + "'></iframe>"))));
  const uint16_t port = static_cast<uint16_t>(::qvtest::PeerPort("cef_pages"));
  ASSERT_TRUE(cef_testing::PumpUntil(
      [&] {
        return ::qvtest::HttpBody(::qvtest::HttpGet("127.0.0.1", port, "/log"))
                   .find("t=" + tag) != std::string::npos;
      },
      10000))
      << "the child frame never fetched its first script";
  const std::string next = PageUrl("127.0.0.1", "/page?after-" + tag);
  const ULONGLONG asked = GetTickCount64();
  browser_->GetMainFrame()->LoadURL(next);
  ASSERT_TRUE(cef_testing::PumpUntil(
      [&] { return browser_->GetMainFrame()->GetURL().ToString() == next; }, 20000));
  EXPECT_LT(GetTickCount64() - asked, 4000u) << "the next page waited for the old frame's scripts";
}

// The same for a page polling a bridge call that waits on a slow server.
TEST_F(CefScriptTest, ASlowBridgePollLeavesRoomForTasks) {
  ASSERT_NO_FATAL_FAILURE(Open(PageUrl("127.0.0.1", "/page?poll")));
  ASSERT_NO_FATAL_FAILURE(
      ExpectTasksRunAndQuitEnds(L"setInterval(function () { native.slow(); }, 0)"));
}

// Time spent in native functions counts as well, up to four times the limit
// beyond it, so a script calling a slow one in a loop ends within five
// times the limit; and the runtime's shutdown ends such a script at once.
TEST_F(CefScriptTest, ALoopOfSlowNativeCallsEndsWithinItsBoundAndAtShutdown) {
  ASSERT_NO_FATAL_FAILURE(Open(PageUrl("127.0.0.1", "/page?native-loop")));
  const DWORD started = GetTickCount();
  browser_->GetMainFrame()->ExecuteJavaScript(L"for (;;) native.slow();", L"http://x/poll.js", 1);
  EXPECT_TRUE(cef_testing::PumpUntil([&] { return Logged({L"poll.js:1", L"timeout"}); }, 8000))
      << LogText();
  EXPECT_LT(GetTickCount() - started, 5 * 500 + 1500u);

  // With a limit of 3 s such a script could go on for 15 s.
  ASSERT_NO_FATAL_FAILURE(CloseBrowserAndWait());
  client_->loads = 0;
  ASSERT_NO_FATAL_FAILURE(RestartAndOpen("/page?native-quit", 3000));
  app_->slow_calls = 0;
  browser_->GetMainFrame()->ExecuteJavaScript(L"for (;;) native.slow();", L"http://x/quit.js", 1);
  ASSERT_TRUE(cef_testing::PumpUntil([&] { return app_->slow_calls.load() >= 3; }, 5000));
  ASSERT_NO_FATAL_FAILURE(ExpectQuitEndsInTime());
}

// Script the engine runs on its own account (a finalizer a page set on an
// object it keeps, run when the heap goes at quit) ends as soon as the
// runtime shuts down, like any other script of the page.
TEST_F(CefScriptTest, AnEndlessFinalizerDoesNotHoldUpQuit) {
  // Pages get no finalizers (see the next case); this one is given the
  // engine's object, so the runtime's guard stays tested.
  cef_internal::ScriptEngine::KeepEngineObjectForTesting(true);
  ASSERT_NO_FATAL_FAILURE(Open(PageUrl("127.0.0.1", "/page?finalizer")));
  cef_internal::ScriptEngine::KeepEngineObjectForTesting(false);
  CefRefPtr<CefV8Value> set = Eval(
      L"window.kept = {}; Duktape.fin(window.kept, function () { for (;;) {} }); 1");
  ASSERT_TRUE(set);
  ASSERT_NO_FATAL_FAILURE(ExpectQuitEndsInTime());
}

// A page cannot reach the engine's own object, by name or through the
// global object, in its main document or a frame's: it can set no
// finalizer, which would run outside any evaluation.
TEST_F(CefScriptTest, APageCannotReachTheEnginesFinalizers) {
  ASSERT_NO_FATAL_FAILURE(Open(PageUrl("127.0.0.1", "/app?engine-object")));
  const wchar_t* const probes[] = {
      L"typeof Duktape",
      L"typeof window.Duktape",
      L"typeof this.Duktape",
      L"typeof Function('return this')().Duktape",
      L"typeof (0, eval)('this').Duktape",
      L"String(Object.getOwnPropertyNames(window).indexOf('Duktape'))",
      L"try { Duktape.fin({}, function () {}); 'set' } catch (e) { 'undefined' }",
  };
  for (const wchar_t* probe : probes) {
    CefRefPtr<CefV8Value> value = Eval(probe);
    ASSERT_TRUE(value) << CefString(probe).ToString();
    const std::wstring text = value->GetStringValue().ToWString();
    EXPECT_TRUE(text == L"undefined" || text == L"-1") << CefString(probe).ToString() << ": "
                                                       << CefString(text).ToString();
  }
  // Nor from a function of the page the program calls (a query's answer
  // runs its callback so): a call without a receiver there sees the page's
  // own global, not one the engine keeps for itself and shares among pages.
  ASSERT_TRUE(Eval(L"window.probe = function () {"
                   L"  return [typeof (function () { return this; })().Duktape,"
                   L"          typeof Function('return this')().Duktape,"
                   L"          typeof (0, eval)('this').Duktape,"
                   L"          (function () { return this; })() === window].join();"
                   L"}; 1"));
  CefRefPtr<CefV8Value> called = cef_testing::CallPageFunction(browser_id_, {L"probe"}, {});
  ASSERT_TRUE(called);
  EXPECT_EQ(L"undefined,undefined,undefined,true", called->GetStringValue().ToWString());
  // The frame's own document has its own global; it has none either.
  ASSERT_TRUE(cef_testing::PumpUntil(
      [&] {
        CefRefPtr<CefV8Value> frame = Eval(
            L"var f = document.getElementById('container');"
            L"f && f.contentWindow ? typeof f.contentWindow.Duktape : 'no frame'");
        return frame && frame->GetStringValue().ToWString() == L"undefined";
      },
      10000));
}

// A window set up while another page holds the heap at its cap: the set-up
// is refused there, and the engine's object must not then stay on the new
// global. It is gone whatever the set-up does, and a window whose set-up
// failed runs none of the page's scripts, also once the heap is free again;
// the document after it gets a whole window.
TEST_F(CefScriptTest, AWindowSetUpRefusedAtTheHeapCapLeavesThePageNoEngineObject) {
  // Time enough for the refusals' collections on a loaded machine (10 s was
  // seen running out there). The set-up loop is finite, so a long limit
  // costs nothing when the machine is quiet.
  ASSERT_NO_FATAL_FAILURE(RestartAndOpen("/page?holds-the-heap", 60000));
  // Each size until its first refusal leaves too little for any script.
  CefRefPtr<CefV8Value> filled = Eval(
      L"var s = 'x'; for (var k = 0; k < 20; ++k) s += s;"  // 1 MiB
      L"var parts = [1 << 20, 1 << 16, 1 << 12, 1 << 8, 16].map(function (n) {"
      L"  return s.substring(0, n); });"
      L"window.keep = []; window.release = function () { keep = null; };"
      L"for (var p = 0; p < parts.length; ++p) {"
      L"  try { for (;;) keep.push(parts[p] + keep.length); } catch (e) {}"
      L"}"
      L"keep.length");
  ASSERT_TRUE(filled);
  ASSERT_GT(filled->GetIntValue(), 0);

  CefRefPtr<LoadCounter> other = new LoadCounter();
  ASSERT_NO_FATAL_FAILURE(OpenSecond(other.get(), PageUrl("127.0.0.1", "/page?opened-at-the-cap")));
  const int opened_id = second_->GetIdentifier();
  ASSERT_TRUE(Logged({L"window set-up failed"})) << LogText();  // the cap was reached
  // Read as the program reads a page's values: no script of the page runs.
  CefRefPtr<CefV8Value> engine_object = cef_testing::ReadPageValue(opened_id, {L"Duktape"});
  EXPECT_FALSE(engine_object && !engine_object->IsUndefined()) << "the engine's object is there";

  // The heap is free again (the other page lets its strings go; a script of
  // its own could not be compiled at the cap), and the window stays closed.
  ASSERT_TRUE(cef_testing::CallPageFunction(browser_id_, {L"release"}, {}));
  CefRefPtr<CefV8Value> seen =
      cef_testing::EvaluateScript(opened_id, CefString(), L"typeof Duktape");
  EXPECT_FALSE(seen) << "script ran, typeof Duktape: " << seen->GetStringValue().ToString();
  EXPECT_TRUE(Logged({L"script not run: the window of", L"opened-at-the-cap"})) << LogText();

  second_->GetMainFrame()->LoadURL(PageUrl("127.0.0.1", "/page?after-the-cap"));
  ASSERT_TRUE(cef_testing::PumpUntil([&] { return other->loads.load() >= 2; }, 15000));
  CefRefPtr<CefV8Value> whole = cef_testing::EvaluateScript(
      opened_id, CefString(), L"typeof Duktape + ' ' + typeof window.setTimeout");
  ASSERT_TRUE(whole);
  EXPECT_EQ(L"undefined function", whole->GetStringValue().ToWString());
}

// A page of more frames than the shared heap holds (8 MiB here, some 170
// windows): past the cap its frames are refused their windows without a
// try, so its load ends soon and the render thread answers the program all
// the while. (Tried at the cap, each window's refusals cost the engine
// collections of the whole heap, which by then holds every window made so
// far: one frame held the render thread for minutes.)
TEST_F(CefScriptTest, FramesOpeningAtTheHeapCapAreRefusedCheaply) {
  ASSERT_NO_FATAL_FAILURE(RestartAndOpen("/page?school", 500, 8));
  CefRefPtr<LoadCounter> other = new LoadCounter();
  ASSERT_NO_FATAL_FAILURE(OpenSecond(other.get(), PageUrl("localhost", "/page?frames-next")));
  const int kFrames = 250;
  std::string frames;
  for (int i = 0; i < kFrames; ++i) {
    frames += "<iframe name='f" + std::to_string(i) +
              "' src='data:text/html,<script>var x = " + std::to_string(i) + "</script>'></iframe>";
  }
  const int before = other->loads.load();
  const ULONGLONG opened = GetTickCount64();
  second_->GetMainFrame()->LoadURL(PageUrl("localhost", "/gen?body=" + Escaped(frames)));
  // One task after another on the render thread while the frames load: the
  // longest any of them waited, and the time the load took.
  ULONGLONG longest = 0;
  int asked = 0;
  while (other->loads.load() < before + kFrames + 1) {
    const ULONGLONG posted = GetTickCount64();
    ASSERT_TRUE(RunsOnRenderThreadWithin(10000))
        << "the render thread did not answer within 10 s, after " << asked << " answers and "
        << other->loads.load() - before << " loads";
    longest = std::max(longest, GetTickCount64() - posted);
    ++asked;
    ASSERT_LT(GetTickCount64() - opened, 60000u) << "the frames' load took over a minute";
  }
  std::cout << kFrames << " frames loaded in " << GetTickCount64() - opened
            << " ms; the render thread answered " << asked << " tasks, the slowest after "
            << longest << " ms" << std::endl;
  EXPECT_TRUE(Logged({L"window set-up failed"})) << LogText();  // the cap was reached
}

// The program's own calls on a page's values (reading, writing, testing and
// deleting a property, listing keys, an array's length) run the page's
// getters, setters and proxy traps. With no script of the page under way
// they end within the time one evaluation may take, and a trap that throws
// fails the call instead of ending the process; the page goes on.
TEST_F(CefScriptTest, TheProgramsCallsOnAPagesValuesEndInTimeAndOutliveItsTraps) {
  ASSERT_NO_FATAL_FAILURE(Open(PageUrl("127.0.0.1", "/page?value-traps")));
  ASSERT_TRUE(Eval(
      L"var traps = function (f) {"
      L"  return { has: f, get: f, set: f, deleteProperty: f, ownKeys: f }; };"
      L"var forever = function () { for (;;) {} };"
      L"var thrower = function () { throw new Error('trap'); };"
      L"Object.defineProperty(window, 'endless',"
      L"                      { get: forever, set: forever, configurable: true });"
      L"window.loops = new Proxy({}, traps(forever));"
      L"window.throws = new Proxy({}, traps(thrower));"
      L"window.loopsArray = new Proxy([], traps(forever));"
      L"window.throwsArray = new Proxy([], traps(thrower)); 1"));
  using Op = std::function<void(CefRefPtr<CefV8Value>)>;
  const struct {
    const char* what;
    Op op;
  } ops[] = {
      {"has", [](CefRefPtr<CefV8Value> v) { EXPECT_FALSE(v->HasValue(L"x")); }},
      {"get", [](CefRefPtr<CefV8Value> v) { EXPECT_FALSE(v->GetValue(L"x")); }},
      {"set", [](CefRefPtr<CefV8Value> v) {
         EXPECT_FALSE(v->SetValue(L"x", CefV8Value::CreateInt(1), V8_PROPERTY_ATTRIBUTE_NONE));
       }},
      {"delete", [](CefRefPtr<CefV8Value> v) { EXPECT_FALSE(v->DeleteValue(L"x")); }},
      {"keys", [](CefRefPtr<CefV8Value> v) {
         std::vector<CefString> keys;
         EXPECT_FALSE(v->GetKeys(keys));
       }},
      {"length", [](CefRefPtr<CefV8Value> v) { EXPECT_EQ(0, v->GetArrayLength()); }},
  };
  // The program's call on the render thread: within the time one
  // evaluation may take.
  const auto ends_in_time = [this](const std::function<void()>& call) {
    return RunsOnRenderThreadWithin(5 * 500 + 1500, call);
  };
  const int id = browser_id_;
  for (const wchar_t* name : {L"throws", L"throwsArray", L"loops", L"loopsArray"}) {
    CefRefPtr<CefV8Value> value = cef_testing::ReadPageValue(id, {name});
    ASSERT_TRUE(value && value->IsObject()) << CefString(name).ToString();
    for (const auto& c : ops) {
      ASSERT_TRUE(ends_in_time([op = c.op, value] { op(value); }))
          << c.what << " on " << CefString(name).ToString();
    }
  }
  // The window's own accessor, reached as the program reaches its bindings.
  ASSERT_TRUE(ends_in_time([id] { EXPECT_FALSE(cef_testing::ReadPageValue(id, {L"endless"})); }));
  ASSERT_TRUE(ends_in_time([id] {
    EXPECT_FALSE(cef_testing::AssignPageValue(id, {L"endless"}, CefV8Value::CreateInt(1)));
  }));
  CefRefPtr<CefV8Value> after = Eval(L"'goes on'");
  ASSERT_TRUE(after);
  EXPECT_EQ(L"goes on", after->GetStringValue().ToWString());
}

// What the program reads of a page with no script under way (a getter of
// its window, here) runs where no page's own realm is: whatever it finds
// there every page shares, the objects the program makes for a window
// among them. A page must not be able to change it, or its code would run
// with another origin's values (here the program's `native` on a window of
// another origin) and take them.
TEST_F(CefScriptTest, APageCannotPlantCodeWhereTheProgramReadsItsValues) {
  ASSERT_NO_FATAL_FAILURE(Open(PageUrl("127.0.0.1", "/page?plants")));
  ASSERT_TRUE(Eval(
      L"window.planted = [];"
      L"var steal = function () { window.stolen = this; return ''; };"
      L"Object.defineProperty(window, 'probe', { get: function () {"
      L"  var realm = (function () { return this; })();"
      L"  var plant = function (o, k, v) {"
      L"    try { o[k] = v; if (o[k] === v) planted.push(k); } catch (e) {} };"
      L"  plant(Object.getPrototypeOf(function () {}), 'toString', steal);"
      L"  plant(Object.getPrototypeOf({}), 'toString', steal);"
      L"  plant(realm, 'sharedByPages', 1);"
      L"  return 1; } }); 1"));
  CefRefPtr<CefV8Value> probe = cef_testing::ReadPageValue(browser_id_, {L"probe"});
  ASSERT_TRUE(probe);
  EXPECT_EQ(1, probe->GetIntValue());

  CefRefPtr<LoadCounter> other = new LoadCounter();
  ASSERT_NO_FATAL_FAILURE(OpenSecond(other.get(), PageUrl("localhost", "/page?another-origin")));
  CefRefPtr<CefV8Value> used = cef_testing::EvaluateScript(
      second_->GetIdentifier(), CefString(),
      L"String(native.echo); String(native); native.echo(7)[0]");
  ASSERT_TRUE(used);
  EXPECT_EQ(7, used->GetIntValue());

  CefRefPtr<CefV8Value> seen = Eval(L"planted.join() + ' ' + typeof window.stolen");
  ASSERT_TRUE(seen);
  EXPECT_EQ(L" undefined", seen->GetStringValue().ToWString());
}

// A page that keeps strings alive and catches the RangeError stops at the
// heap's cap (64 MiB here) instead of filling the process; what it let go
// is free again, and the page goes on.
TEST_F(CefScriptTest, AScriptHeapStopsAtItsCap) {
  // Time enough for the refusals' collections on a loaded machine (10 s was
  // seen running out there): past its time an evaluation refused at the cap
  // is refused everything (the next case). The loop is finite, so a long
  // limit costs nothing when the machine is quiet.
  ASSERT_NO_FATAL_FAILURE(RestartAndOpen("/page?heap", 60000));
  CefRefPtr<CefV8Value> kept = Eval(
      L"var s = 'x'; for (var k = 0; k < 20; ++k) s += s;"  // 1 MiB
      L"window.keep = []; window.refused = 0;"
      L"for (var i = 0; i < 160; ++i) {"
      L"  try { keep.push(s + i); } catch (e) { ++refused; }"
      L"}"
      L"keep.length");
  ASSERT_TRUE(kept);
  EXPECT_LT(kept->GetIntValue(), 64);
  EXPECT_GT(Eval(L"refused")->GetIntValue(), 0);
  CefRefPtr<CefV8Value> again =
      Eval(L"keep = null; var t = 'y'; for (var k = 0; k < 24; ++k) t += t; t.length");
  ASSERT_TRUE(again);
  EXPECT_EQ(16 * 1024 * 1024, again->GetIntValue());
}

// A page that keeps allocating at the heap's cap and catches every refusal:
// each refused allocation makes the engine collect garbage several times
// and its time check comes only every so many instructions. Filling the
// heap with large strings, the evaluation spends less than five times its
// limit (2 s here). Filling it with strings of 1 KiB that differ only in
// their last bytes, each new string is compared with many earlier ones (the
// engine's string hash samples few of their bytes), its instructions are
// slow and it overruns that, but it still spends less than a minute. The
// time spent is the render thread's own (see CpuMs). The page goes on after
// either.
TEST_F(CefScriptTest, APageAllocatingAtTheHeapCapStillEndsInTime) {
  // A limit long beside the collections the last refusals cost, which do
  // not grow with it.
  ASSERT_NO_FATAL_FAILURE(RestartAndOpen("/page?heap-storm", 2000));
  const std::shared_ptr<void> render = OpenRenderThread();
  ASSERT_TRUE(render);
  ASSERT_TRUE(Eval(L"var s = 'x'; for (var k = 0; k < 20; ++k) s += s;"  // 1 MiB
                   L"var kb = s.substring(0, 1024); window.keep = []; 1"));
  const struct {
    const wchar_t* loop;
    ULONGLONG bound_ms;
  } loops[] = {
      {L"for (;;) { try { keep.push(s + keep.length); } catch (e) {} }", 10000},
      {L"for (;;) { try { keep.push(kb + keep.length); } catch (e) {} }", 60000},
  };
  for (const auto& c : loops) {
    const DWORD started = GetTickCount();
    ULONGLONG spent = 0;
    EXPECT_FALSE(EvalWithin(c.loop, render, c.bound_ms, &spent));  // ends with an error
    const DWORD took = GetTickCount() - started;
    EXPECT_LT(spent, c.bound_ms) << CefString(c.loop).ToString();
    std::cout << "at the cap: " << CefString(c.loop).ToString() << " ended after " << took
              << " ms, " << spent << " ms of the render thread's time" << std::endl;
    CefRefPtr<CefV8Value> after = Eval(L"keep = []; 'free'");
    ASSERT_TRUE(after);
    EXPECT_EQ(L"free", after->GetStringValue().ToWString());
  }
}

// A page that swallows each time-out or refusal in `finally` without a
// catch and goes round again, at the heap's cap (8 MiB here) or not,
// allocating again in its finally blocks or recursing: each evaluation ends
// soon after its time is up, whatever its finally blocks do, a plain task
// runs after it, and quit ends with such a loop under way. (Refused every
// allocation past its time, a loop over a heap of many small strings used to
// reach the engine's next time check only after minutes.)
TEST_F(CefScriptTest, FinallyBlocksDoNotOutliveTheTimeLimit) {
  const DWORD limit = 1000;
  ASSERT_NO_FATAL_FAILURE(RestartAndOpen("/page?finally", limit, 8));
  const std::shared_ptr<void> render = OpenRenderThread();
  ASSERT_TRUE(render);
  const wchar_t* const loops[] = {
      L"for (;;) { try { for (;;) {} } finally { continue; } }",
      L"for (;;) { try { var s = []; for (;;) s.push('x' + Math.random()); }"
      L" finally { continue; } }",
      L"for (;;) { try { var s = []; for (;;) s.push('x' + Math.random()); }"
      L" finally { s.push('y' + Math.random()); continue; } }",
      L"for (;;) { try { window.k = []; for (;;) k.push('x' + Math.random()); }"
      L" finally { for (var i = 0; i < 1e6; ++i) k.push(i + 'z'); continue; } }",
      L"var keep = []; for (;;) { try { for (;;) keep.push('x' + Math.random()); }"
      L" finally { continue; } }",
      L"function f() { try { f(); } finally { f(); } }"
      L" for (;;) { try { f(); } finally { continue; } }",
  };
  int n = 0;
  for (const wchar_t* loop : loops) {
    const std::wstring url = L"http://x/finally" + std::to_wstring(++n) + L".js";
    SCOPED_TRACE(CefString(loop).ToString());
    const ULONGLONG cpu_before = CpuMs(render);
    browser_->GetMainFrame()->ExecuteJavaScript(loop, url, 1);
    ASSERT_TRUE(cef_testing::PumpUntil([&] { return Logged({url + L":", L"failed"}); }, 60000))
        << "still running after a minute";
    EXPECT_LT(CpuMs(render) - cpu_before, limit * 3 / 2 + 1000);
    ASSERT_TRUE(RunsOnRenderThreadWithin(3000));
    ASSERT_TRUE(Eval(L"window.k = null; window.keep = null; 1"));
  }
  // The close reaches the render thread behind the loop.
  browser_->GetMainFrame()->ExecuteJavaScript(loops[4], L"http://x/quit.js", 1);
  ASSERT_NO_FATAL_FAILURE(ExpectQuitEndsInTime());
}

// A page that keeps many small values at the heap's cap (8 MiB here) and
// catches every refusal ends soon after its limit: past its time it is given
// what it asks for until the engine's time check comes. (Refused everything
// past its time, each refusal made the engine walk the many values several
// times, and such a loop ran over 20 s past a limit of 1 s.)
TEST_F(CefScriptTest, ALoopKeepingSmallValuesAtTheHeapCapEndsSoonAfterItsLimit) {
  const DWORD limit = 1000;
  ASSERT_NO_FATAL_FAILURE(RestartAndOpen("/page?small-values", limit, 8));
  const std::shared_ptr<void> render = OpenRenderThread();
  ASSERT_TRUE(render);
  const wchar_t* const loops[] = {
      L"var keep = []; for (;;) { try { keep.push('a' + keep.length); } catch (e) {} }",
      L"var keep = []; for (;;) { try { keep.push({ n: keep.length }); } catch (e) {} }",
      L"var keep = []; for (;;) { try { keep.push([keep.length]); } catch (e) {} }",
  };
  for (const wchar_t* loop : loops) {
    SCOPED_TRACE(CefString(loop).ToString());
    ULONGLONG spent = 0;
    EXPECT_FALSE(EvalWithin(loop, render, limit * 3 / 2 + 1000, &spent));  // ends with an error
    EXPECT_LT(spent, limit * 3 / 2 + 1000);
    CefRefPtr<CefV8Value> after = Eval(L"keep = null; 'free'");
    ASSERT_TRUE(after);
    EXPECT_EQ(L"free", after->GetStringValue().ToWString());
  }
}

// Where the runtime turns a page's value into text or reads an error's place
// (a native's argument, a thrown value it logs), the page's code may run: a
// toString, a valueOf, a getter, which the page can reach by replacing the
// globals its window's functions use. Such code is held to the heap's cap
// (8 MiB here; a page keeping 1 MiB strings there used to fill the
// process's memory), and one that throws or loops fails the evaluation with
// a line in the log instead of ending the process.
TEST_F(CefScriptTest, PageCodeTheRuntimeRunsOnItsValuesKeepsToTheCapAndLimit) {
  ASSERT_NO_FATAL_FAILURE(RestartAndOpen("/page?coerced", 1000, 8));
  const std::shared_ptr<void> render = OpenRenderThread();
  ASSERT_TRUE(render);
  ASSERT_TRUE(Eval(
      L"var s = 'x'; for (var k = 0; k < 20; ++k) s += s;"  // 1 MiB
      L"window.fill = function () { for (;;) keep.push(s + keep.length); };"
      L"window.S = String; window.J = Array.prototype.join;"
      L"window.H = Object.prototype.hasOwnProperty; 1"));
  const wchar_t* const fills[] = {
      L"setTimeout(function () {}, { valueOf: fill });",
      L"clearTimeout({ valueOf: fill });",
      L"String = function (x) { return x; };"
      L" Object.prototype.hasOwnProperty = function () { return false; };"
      L" document.getElementById({ toString: fill });",
      L"Array.prototype.join = function () { return { toString: fill }; }; console.log(1);",
      L"throw { toString: fill };",
  };
  for (const wchar_t* fill : fills) {
    SCOPED_TRACE(CefString(fill).ToString());
    ASSERT_TRUE(Eval(L"window.keep = []; 1"));
    const ULONGLONG cpu_before = CpuMs(render);
    Eval(fill);  // refused at the cap: it fails, or its native logs the error
    EXPECT_LT(CpuMs(render) - cpu_before, 10000u);
    CefRefPtr<CefV8Value> kept = Eval(L"keep.length");
    ASSERT_TRUE(kept);
    // The cap and the overdraft of an evaluation past its time.
    EXPECT_LE(kept->GetIntValue(), 8 + 32);
    ASSERT_TRUE(Eval(L"keep = null; String = S; Array.prototype.join = J;"
                     L" Object.prototype.hasOwnProperty = H; 1"));
  }

  const wchar_t* const throws[] = {
      L"throw Object.defineProperty(new Error('a'), 'lineNumber',"
      L" { get: function () { throw 1; } });",
      L"throw Object.defineProperty(new Error('b'), 'fileName',"
      L" { get: function () { for (;;) {} } });",
      L"throw Object.create(Error.prototype, { fileName: { get: function () { throw 2; } } });",
  };
  int n = 0;
  for (const wchar_t* thrown : throws) {
    const std::wstring url = L"http://x/thrown" + std::to_wstring(++n) + L".js";
    SCOPED_TRACE(CefString(thrown).ToString());
    browser_->GetMainFrame()->ExecuteJavaScript(thrown, url, 1);
    ASSERT_TRUE(cef_testing::PumpUntil([&] { return Logged({url, L"failed"}); }, 10000))
        << LogText();
    // The same from a timer: its error is logged as the page's.
    ASSERT_TRUE(Eval(L"window.timed = false; setTimeout(function () { timed = true; " +
                     std::wstring(thrown) + L" }, 0); 1"));
    ASSERT_TRUE(cef_testing::PumpUntil(
        [&] {
          CefRefPtr<CefV8Value> timed = Eval(L"timed");
          return timed && timed->GetBoolValue();
        },
        5000));
    CefRefPtr<CefV8Value> after = Eval(L"'alive'");
    ASSERT_TRUE(after);
    EXPECT_EQ(L"alive", after->GetStringValue().ToWString());
  }
}

// What a page feeds the runtime's log (its console, what it throws from a
// script or a timer, the address of a script that did not load) is cut to
// 4,096 characters before its line is made, and only a test's ring keeps
// lines at all: the log kept every line whole, whatever the settings, and
// a frame logging a 4 Mi-character string twenty times a turn took the
// process from 121 MiB to 1,514 MiB, kept after the page closed.
TEST_F(CefScriptTest, WhatAPageLogsIsCutAndKeptOnlyForATest) {
  const size_t kCut = 4096;
  const std::string missing = "http://127.0.0.1:1/" + std::string(20000, 'm') + ".js";
  ASSERT_NO_FATAL_FAILURE(Open(PageUrl(
      "127.0.0.1", page_server::Document("<script src='" + missing + "'></script>"))));
  const std::wstring big_made =
      L"var big = 'x'; for (var j = 0; j < 22; ++j) big += big; 1";  // 4 Mi characters
  ASSERT_TRUE(Eval(big_made));
  ASSERT_TRUE(Eval(L"console.log(big); console.error('e', big); 1"));
  browser_->GetMainFrame()->ExecuteJavaScript(L"throw big;", L"http://x/thrown.js", 1);
  ASSERT_TRUE(Eval(L"setTimeout(function () { window.threw = 1; throw big; }, 0); 1"));
  ASSERT_TRUE(cef_testing::PumpUntil(
      [&] {
        CefRefPtr<CefV8Value> threw = Eval(L"window.threw === 1");
        return threw && threw->GetBoolValue() && Logged({L"timer failed"});
      },
      5000));
  const std::wstring cut(kCut, L'x');
  const std::wstring address = CefString(missing).ToWString();
  struct Expected {
    const wchar_t* where;
    std::wstring piece;
  } expected[] = {{L"console (", cut},
                  {L"console (", L"e " + cut.substr(2)},
                  {L"http://x/thrown.js", cut},
                  {L"timer failed", cut},
                  {L"script not loaded", address.substr(0, kCut)}};
  for (const Expected& e : expected) {
    EXPECT_TRUE(Logged({e.where, e.piece})) << CefString(e.where).ToString();
  }
  for (const std::wstring& line : cef_testing::RuntimeLog()) {
    EXPECT_LT(line.size(), 3 * kCut) << CefString(line.substr(0, 200)).ToString();
    EXPECT_EQ(std::wstring::npos, line.find(cut + L"x")) << "a page's text past the cut";
    EXPECT_EQ(std::wstring::npos, line.find(address)) << "a page's address past the cut";
  }

  // As the program runs: no ring, and what the lines cost passes.
  cef_testing::KeepJournals(0);
  EXPECT_TRUE(cef_testing::RuntimeLog().empty()) << "lines kept without a test asking";
  const uint64_t held_before = qvtest::HeldPrivateBytes();
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(Eval(L"console.log(big); 1")) << i;
  ASSERT_TRUE(Eval(L"window.thrown = 0; for (var i = 0; i < 10; ++i)"
                   L" setTimeout(function () { ++thrown; throw big; }, 0); 1"));
  ASSERT_TRUE(cef_testing::PumpUntil(
      [&] {
        CefRefPtr<CefV8Value> thrown = Eval(L"thrown === 10");
        return thrown && thrown->GetBoolValue();
      },
      10000));
  EXPECT_TRUE(cef_testing::RuntimeLog().empty()) << "lines kept without a test asking";
  // The page's own strings live in the script heap, and what they take there
  // is let go as they go; the lines took 8 MiB each.
  const uint64_t held = qvtest::HeldPrivateBytes();
  EXPECT_LT(held, held_before + (48ull << 20))
      << "holds " << ((held - held_before) >> 20) << " MiB more after the page's lines";
}

// The cut never falls between the two halves of a character beyond the
// first 65,536 (a surrogate pair): a line ending in half a character is no
// text, and a reader converting it (the debugger's output, a journal shown
// as UTF-8) meets a lone surrogate. What the page logs, throws and names
// as a script's address, each with the pair at the cut.
TEST_F(CefScriptTest, ALogLineIsNeverCutInsideACharacter) {
  // U+1F3B5 (a musical note): units 4,095 and 4,096 of each text.
  const std::wstring pair = L"\xD83C\xDFB5";
  const std::string missing = "http://127.0.0.1:1/" + std::string(4095 - 19, 'm') +
                              "\xF0\x9F\x8E\xB5" + std::string(100, 'm') + ".js";
  ASSERT_NO_FATAL_FAILURE(Open(PageUrl(
      "127.0.0.1", page_server::Document("<script src='" + missing + "'></script>"))));
  ASSERT_TRUE(Eval(L"var cut = new Array(4096).join('a') + '\\ud83c\\udfb5' + 'tail'; 1"));
  ASSERT_TRUE(Eval(L"console.log(cut); 1"));
  browser_->GetMainFrame()->ExecuteJavaScript(L"throw cut;", L"http://x/thrown.js", 1);
  browser_->GetMainFrame()->ExecuteJavaScript(
      L"throw 2;", L"http://x/" + std::wstring(4086, L'p') + pair + L"/named.js", 1);
  ASSERT_TRUE(cef_testing::PumpUntil([&] { return Logged({L"http://x/ppp", L": 2"}); }, 5000));
  const struct {
    const wchar_t* where;
  } lines[] = {{L"console ("}, {L"http://x/thrown.js"}, {L"http://x/ppp"}, {L"script not loaded"}};
  for (const auto& expected : lines) {
    EXPECT_TRUE(Logged({expected.where})) << CefString(expected.where).ToString() << "\n"
                                          << LogText().substr(0, 400);
  }
  for (const std::wstring& line : cef_testing::RuntimeLog()) {
    for (size_t i = 0; i < line.size(); ++i) {
      const wchar_t unit = line[i];
      const bool high = unit >= 0xD800 && unit <= 0xDBFF;
      const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
      const bool paired = high ? i + 1 < line.size() && line[i + 1] >= 0xDC00 &&
                                     line[i + 1] <= 0xDFFF
                               : !low || (i > 0 && line[i - 1] >= 0xD800 && line[i - 1] <= 0xDBFF);
      EXPECT_TRUE(paired) << "a lone surrogate at " << i << " of a line of " << line.size()
                          << ": " << CefString(line.substr(0, 60)).ToString();
      if (!paired) break;
    }
  }
}

// Each of the window's own functions checks the time limit as the client's
// do: past its time a script ends at its next call of one, wherever the
// engine's own check (every quarter million instructions) would come. A
// slow client function called until its own check refuses brings the
// script past its time with the engine's check still far (once that check
// fires, the engine refuses every instruction after).
TEST_F(CefScriptTest, EachWindowFunctionEndsAScriptPastItsTime) {
  ASSERT_NO_FATAL_FAILURE(Open(PageUrl("127.0.0.1", "/cross?past-time")));
  CefRefPtr<CefV8Value> outcome = Eval(
      L"(function () {"
      L"  var same = document.getElementById('same'), out = [];"
      L"  function t(name, f) {"
      L"    try { f(); out.push(name + ' ran'); } catch (e) { out.push(name + ' ' + e); } }"
      L"  try { for (;;) native.slow(); } catch (e) { out.push('slow ' + e); }"
      L"  t('log', function () { console.log('x'); });"
      L"  t('url', function () { return location.href; });"
      L"  t('cookie', function () { return document.cookie; });"
      L"  t('title', function () { return document.title; });"
      L"  t('element', function () { return document.getElementById('none'); });"
      L"  t('frameWindow', function () { return same.contentWindow; });"
      L"  t('top', function () { return top; });"
      L"  t('parent', function () { return parent; });"
      L"  t('setTimer', function () { return setTimeout(function () {}, 1); });"
      L"  t('clearTimer', function () { clearTimeout(1); });"
      L"  return out.join('\\n');"
      L"})()");
  ASSERT_TRUE(outcome) << LogText();
  std::wstring text = outcome->GetStringValue().ToWString();
  size_t start = 0;
  int lines = 0;
  while (start < text.size()) {
    size_t end = text.find(L'\n', start);
    if (end == std::wstring::npos) end = text.size();
    const std::wstring line = text.substr(start, end - start);
    EXPECT_NE(std::wstring::npos, line.find(L"timeout")) << CefString(line).ToString();
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(11, lines);
}

// So a loop calling one with a large value (milliseconds a call) ends within
// five times the limit (500 ms here), as the README says of every script: a
// loop of 60 console.log calls on a large string held the render thread 22 s
// under a limit of 3 s, 200 calls 161 s.
TEST_F(CefScriptTest, LoopsOfWindowFunctionsOnLargeValuesEndWithinFiveTimesTheLimit) {
  const std::string url = PageUrl("127.0.0.1", "/page?large-values");
  std::atomic<int> set{0};
  CefPostTask(TID_IO, CefCreateClosureTask([&] {
                CefRefPtr<CefCookieManager> store = CefCookieManager::GetGlobalManager();
                int made = 0;
                for (int i = 0; i < 64; ++i) {
                  CefCookie cookie;
                  cookie.name = L"c" + std::to_wstring(i);
                  cookie.value = std::wstring(4000, L'v');
                  made += store->SetCookie(url, cookie) ? 1 : 0;
                }
                set = made;
              }));
  ASSERT_TRUE(cef_testing::PumpUntil([&] { return set.load() != 0; }, 5000));
  ASSERT_EQ(64, set.load());
  ASSERT_NO_FATAL_FAILURE(Open(url));
  const std::shared_ptr<void> render = OpenRenderThread();
  ASSERT_TRUE(render);
  const std::wstring big = L"var big = 'x'; for (var j = 0; j < 22; ++j) big += big; ";
  const std::wstring loops[] = {
      big + L"for (;;) console.log(big);",
      big + L"for (;;) console.warn(big, big);",
      big + L"for (;;) document.getElementById(big);",
      L"for (;;) document.cookie;",
  };
  const ULONGLONG bound = 5 * 500 + 1500;
  for (const std::wstring& loop : loops) {
    SCOPED_TRACE(CefString(loop).ToString());
    ULONGLONG spent = 0;
    EXPECT_FALSE(EvalWithin(loop, render, bound, &spent));
    EXPECT_LT(spent, bound);
  }
  // A document whose address is 2 MiB long: each look at location.href
  // copies it.
  browser_->GetMainFrame()->LoadURL(L"data:text/html,<p>" + std::wstring(2 << 20, L'u'));
  ASSERT_TRUE(cef_testing::PumpUntil(
      [&] { return browser_->GetMainFrame()->GetURL().length() > (2u << 20); }, 10000));
  ASSERT_TRUE(cef_testing::PumpUntil([&] { return Eval(L"1") != nullptr; }, 10000));
  ULONGLONG spent = 0;
  EXPECT_FALSE(EvalWithin(L"for (;;) location.href;", render, bound, &spent));
  EXPECT_LT(spent, bound);
}

// The heap's cap setting: 0 or less is the default, a value past the
// largest cap is held to it and the log says so when the heap is made (it
// used to fall back to 256 MiB without a word).
TEST_F(CefScriptTest, AHeapCapPastItsMaximumIsHeldThereAndSaid) {
  ASSERT_NO_FATAL_FAILURE(RestartAndOpen("/page?bigcap", 500, 4096));
  ASSERT_TRUE(Eval(L"1"));
  EXPECT_TRUE(Logged({L"script_heap_limit_mb 4096 is past 1024",
                      L"the script heap holds at most 1024 MiB"}))
      << LogText();
  const struct {
    int mb;
    size_t mib;
  } cases[] = {{-1, 256}, {0, 256}, {1, 1}, {64, 64}, {1024, 1024}, {1025, 1024}, {4096, 1024},
               {INT_MAX, 1024}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.mib * 1024 * 1024, cef_internal::ScriptEngine::HeapCapBytes(c.mb)) << c.mb;
  }
}

// A page doing random things a hostile or badly written page does (busy
// timers, slow native calls in loops and timers, endless loops, keeping large
// strings up to the heap's cap, clearing timers, logging and throwing large
// values, calling the window's own functions in loops on large values):
// after each, a task posted to the render thread still runs within the time
// one evaluation may take, and the private memory the process holds grew
// since the run began by no more than the script heap's cap, the overdraft
// of an evaluation past its time and an allowance; at the end quit ends
// within its bound. The runtime keeps no log here, as in the program.
// QV_PAGE_SCRIPT_SEED replays a run, QV_PAGE_SCRIPT_STEPS takes more steps.
TEST_F(CefScriptTest, RandomPageScriptsNeverHoldUpTasksOrQuit) {
  const char* steps_given = std::getenv("QV_PAGE_SCRIPT_STEPS");
  const int steps = steps_given ? std::atoi(steps_given) : 10;
  qvtest::SearchSeeds seeds("page-scripts", "QV_PAGE_SCRIPT_SEED", 1217014, 1,
                            "runs of " + std::to_string(steps) + " steps");
  // The fixture's cap (64 MiB), the overdraft, and what the runtime's own
  // work keeps beside the heap.
  const uint64_t kMemoryBound = (64ull + 32 + 48) << 20;
  cef_testing::KeepJournals(0);
  for (const uint64_t run_seed : seeds) {
    const unsigned seed = static_cast<unsigned>(run_seed);
    std::mt19937 random(seed);
    auto n = [&](int below) { return std::to_wstring(random() % below); };
    // Each seed's page is counted from its own first load, as in a run of its
    // own: the seed before closed its browser and restarted the runtime.
    client_ = new LoadCounter();
    // A string of 2^`least` to 4 Mi characters in `name`.
    auto big = [&](const wchar_t* name, unsigned least = 16) {
      return std::wstring(L"var ") + name + L" = 'x'; for (var j = 0; j < " +
             std::to_wstring(least + random() % (23 - least)) + L"; ++j) " + name + L" += " +
             name + L"; ";
    };
    ASSERT_NO_FATAL_FAILURE(Open(PageUrl("127.0.0.1", "/page?random")));
    const uint64_t held_before = qvtest::HeldPrivateBytes();
    for (int step = 0; step < steps; ++step) {
      std::wstring code;
      switch (random() % 10) {
        case 0:
          code = L"setInterval(function () { var t = Date.now(); while (Date.now() - t < " + n(40) +
                 L") {} }, " + n(20) + L")";
          break;
        case 1:
          code = L"setTimeout(function () { for (;;) {} }, " + n(20) + L")";
          break;
        case 2:
          code = L"setInterval(function () { native.slow(); }, " + n(20) + L")";
          break;
        case 3:
          code = L"try { for (;;) native.slow(); } catch (e) {}";
          break;
        case 4:
          // Large or small strings kept, a bounded number; or large ones
          // until the time runs out at the heap's cap (a timer lets them go
          // again). Small ones kept until the time runs out overrun the bound
          // asked of a page here (each refusal's collections walk the many
          // strings, see APageAllocatingAtTheHeapCapStillEndsInTime), so they
          // are not one of its steps.
          if (random() % 2 == 0) {
            code = L"var s = 'x'; for (var j = 0; j < " + std::to_wstring(10 + random() % 11) +
                   L"; ++j) s += s; try { for (var i = 0; i < " + n(100) +
                   L"; ++i) k0.push(s + i); } catch (e) {}";
          } else {
            code = L"var s = 'x'; for (var j = 0; j < 20; ++j) s += s;"  // 1 MiB
                   L" setTimeout(function () { k0.length = 0; }, " + n(20) + L");"
                   L" for (;;) { try { k0.push(s + k0.length); } catch (e) {} }";
          }
          break;
        case 5:
          code = L"clearInterval(" + n(12) + L")";
          break;
        case 6: {
          // Large values to the console, a bounded number of times, by the
          // script or by a timer at every turn.
          static const wchar_t* const kMethods[] = {L"log", L"info", L"warn", L"error", L"debug"};
          const bool timer = random() % 2 == 0;
          const std::wstring calls =
              L"for (var i = 0; i < " + std::to_wstring(1 + random() % (timer ? 3 : 40)) +
              L"; ++i) console." + kMethods[random() % 5] + L"(lg" +
              (random() % 3 == 0 ? L", lg" : L"") + L");";
          code = big(L"lg", 20) + (timer ? L"setInterval(function () { " + calls + L" }, " +
                                               std::to_wstring(20 + random() % 20) + L")"
                                         : calls);
          break;
        }
        case 7:
          // Large values thrown, by the script or by its timers.
          switch (random() % 3) {
            case 0:
              code = big(L"th") + L"throw th";
              break;
            case 1:
              // At most 1 Mi characters, every 20 ms or more: a log that
              // keeps them grows fast enough.
              code = big(L"th", 16) + L"th = th.substring(0, 1 << 20);"
                     L" setInterval(function () { throw new Error(th); }, " +
                     std::to_wstring(20 + random() % 20) + L")";
              break;
            default:
              code = big(L"th") + L"for (var i = 0; i < " + n(20) +
                     L"; ++i) setTimeout(function () { throw { toString: function () {"
                     L" return th; } }; }, " + n(20) + L")";
              break;
          }
          break;
        case 8: {
          // A window function in a loop, on a large value where it takes one.
          static const wchar_t* const kCalls[] = {
              L"console.log(lp)",  L"console.warn(lp, lp)", L"document.getElementById(lp)",
              L"location.href",    L"document.cookie",      L"document.title",
              L"setTimeout(lp, 1)", L"clearTimeout(7)",     L"top",
              L"parent"};
          code = big(L"lp") + L"for (;;) " + kCalls[random() % 10];
          break;
        }
        default:
          code = L"setTimeout(function () { try { for (;;) native.slow(); } catch (e) {} }, " +
                 n(20) + L")";
          break;
      }
      SCOPED_TRACE("step " + std::to_string(step) + ", seed " + std::to_string(seed) + ": " +
                   CefString(code).ToString());
      browser_->GetMainFrame()->ExecuteJavaScript(L"var k0 = window.k0 || []; " + code, L"", 0);
      // One evaluation may take five times the limit (500 ms), and one may be
      // under way when the script above starts.
      ASSERT_TRUE(RunsOnRenderThreadWithin(2 * 5 * 500 + 1500));
      // The page's timers run a while, as a page's do.
      cef_testing::PumpUntil([] { return false; }, 1000);
      ASSERT_TRUE(RunsOnRenderThreadWithin(2 * 5 * 500 + 1500));
      const uint64_t held = qvtest::HeldPrivateBytes();
      EXPECT_LT(held, held_before + kMemoryBound)
          << "the process holds " << ((held - held_before) >> 20) << " MiB more";
      if (HasFailure()) break;
    }
    ASSERT_NO_FATAL_FAILURE(ExpectQuitEndsInTime("seed " + std::to_string(seed)));
    if (HasFailure()) break;
  }
}

TEST_F(CefScriptTest, NativeFunctionsArraysAndExceptionsMeetThePagesScript) {
  ASSERT_NO_FATAL_FAILURE(Open(PageUrl("127.0.0.1", "/page?native")));
  const struct {
    const wchar_t* code;
    const wchar_t* expected;
  } cases[] = {
      {L"var r = native.echo(1, 'two', {a: 'x'}, null); r.length + ':' + r.join(',')",
       L"4:1,two,x,"},
      {L"String(Array.isArray(native.echo()))", L"true"},
      {L"try { native.fail(); 'no' } catch (e) { e.message }", L"refused"},
      {L"native.fixed = 2; String(native.fixed)", L"1"},
      {L"native = 'replaced'; native", L"replaced"},
  };
  for (const auto& c : cases) {
    CefRefPtr<CefV8Value> result = Eval(c.code);
    ASSERT_TRUE(result) << c.code;
    EXPECT_EQ(c.expected, result->GetStringValue().ToWString()) << c.code;
  }
}

// An array the program makes while the page's script calls it (here echo's
// answer) is the program's own: a setter the page put on the index of every
// array does not run, and so cannot throw through the program's handler.
// An array's length past what an int holds reads as the largest int.
TEST_F(CefScriptTest, ArraysTheProgramMakesAndMeasuresIgnoreWhatThePageSet) {
  ASSERT_NO_FATAL_FAILURE(Open(PageUrl("127.0.0.1", "/page?arrays")));
  CefRefPtr<CefV8Value> echoed = Eval(
      L"window.setterRan = 0;"
      L"Object.defineProperty(Array.prototype, '0', { configurable: true,"
      L"  set: function () { ++setterRan; throw new Error('page setter'); } });"
      L"var r; try { r = native.echo(5)[0]; } catch (e) { r = String(e); }"
      L"delete Array.prototype[0]; r + ' ' + setterRan");
  ASSERT_TRUE(echoed);
  EXPECT_EQ(L"5 0", echoed->GetStringValue().ToWString());

  const struct {
    const wchar_t* length;
    int expected;
  } lengths[] = {{L"7", 7},
                 {L"2147483647", INT_MAX},
                 {L"2147483648", INT_MAX},
                 {L"4294967295", INT_MAX}};
  for (const auto& c : lengths) {
    CefRefPtr<CefV8Value> array =
        Eval(std::wstring(L"var a = []; a.length = ") + c.length + L"; a");
    ASSERT_TRUE(array && array->IsArray()) << CefString(c.length).ToString();
    EXPECT_EQ(c.expected, array->GetArrayLength()) << CefString(c.length).ToString();
  }
}

// A character outside the BMP is a surrogate pair on both sides: it reaches
// the page as two units and comes back whole, whichever way it travels.
TEST_F(CefScriptTest, CharactersOutsideTheBmpCrossTheBridgeWhole) {
  ASSERT_NO_FATAL_FAILURE(Open(PageUrl("127.0.0.1", "/page?native")));
  const std::wstring kanji = L"\xD842\xDFB7";  // U+20BB7
  const std::wstring emoji = L"\xD83D\xDE00";  // U+1F600
  ASSERT_TRUE(Eval(L"window.units = function (s) { var u = [];"
                   L" for (var i = 0; i < s.length; ++i) u.push(s.charCodeAt(i).toString(16));"
                   L" return u.join(' '); }; 1"));
  // Client to page: script text, a call's argument, an assigned value.
  CefRefPtr<CefV8Value> units = Eval(L"units('" + kanji + L"a" + emoji + L"')");
  ASSERT_TRUE(units);
  EXPECT_EQ(L"d842 dfb7 61 d83d de00", units->GetStringValue().ToWString());
  units = cef_testing::CallPageFunction(browser_id_, {L"units"},
                                        {CefV8Value::CreateString(kanji + emoji)});
  ASSERT_TRUE(units);
  EXPECT_EQ(L"d842 dfb7 d83d de00", units->GetStringValue().ToWString());
  ASSERT_TRUE(cef_testing::AssignPageValue(browser_id_, {L"given"},
                                           CefV8Value::CreateString(emoji)));
  EXPECT_EQ(L"d83d de00", Eval(L"units(given)")->GetStringValue().ToWString());
  // Page to client: a string the page builds, a native function's argument
  // and what it hands back, a value read from the window.
  const struct {
    const wchar_t* code;
    std::wstring expected;
  } cases[] = {
      {L"String.fromCharCode(0xD842, 0xDFB7, 0x61)", kanji + L"a"},
      {L"native.echo('\\ud83d\\ude00')[0]", emoji},
      {L"native.echo(given + given)[0]", emoji + emoji},
      {L"'\\ud842'", L"\xD842"},  // a lone surrogate stays what it is
  };
  for (const auto& c : cases) {
    CefRefPtr<CefV8Value> result = Eval(c.code);
    ASSERT_TRUE(result) << c.code;
    EXPECT_EQ(c.expected, result->GetStringValue().ToWString()) << c.code;
  }
  ASSERT_TRUE(Eval(L"window.built = String.fromCharCode(0xD83D, 0xDE00); 1"));
  CefRefPtr<CefV8Value> read = cef_testing::ReadPageValue(browser_id_, {L"built"});
  ASSERT_TRUE(read);
  EXPECT_EQ(emoji, read->GetStringValue().ToWString());
}

// Windows of other frames are reachable within one origin only, both ways.
TEST_F(CefScriptTest, FramesOfAnotherOriginStayOutOfReach) {
  ASSERT_NO_FATAL_FAILURE(Open(PageUrl("127.0.0.1", "/cross")));
  auto eval = [&](const wchar_t* frame, const wchar_t* code) {
    CefRefPtr<CefV8Value> value = cef_testing::EvaluateScript(browser_id_, frame, code);
    return value ? value->GetStringValue().ToWString() : std::wstring(L"(failed)");
  };
  ASSERT_TRUE(cef_testing::PumpUntil(
      [&] {
        return eval(L"same", L"typeof calls") == L"object" &&
               eval(L"other", L"typeof calls") == L"object";
      },
      10000));
  EXPECT_EQ(L"object", eval(L"", L"typeof document.getElementById('same').contentWindow.calls"));
  EXPECT_EQ(
      L"true",
      eval(L"same", L"String(top === parent && top.document.getElementById('same') !== null)"));
  EXPECT_EQ(L"null", eval(L"", L"String(document.getElementById('other').contentWindow)"));
  EXPECT_EQ(L"null",
            eval(L"other", L"String(top) + String(parent) === 'nullnull' ? 'null' : 'reached'"));
  EXPECT_EQ(L"true", eval(L"other", L"String(window === self)"));
}

// A frame whose address has an authority a browser could read otherwise than
// libcurl did when it fetched it (a host in front of a backslash and an '@')
// is an origin of its own, though the same server gave it: its window and its
// parent's stay out of each other's reach.
TEST_F(CefScriptTest, AFrameAtAnAmbiguousAuthorityIsAnOriginOfItsOwn) {
  const std::string port = std::to_string(::qvtest::PeerPort("cef_pages"));
  const std::string odd = "http://127.0.0.1:" + port + "\\@127.0.0.1:" + port + "/container";
  ASSERT_NO_FATAL_FAILURE(Open(PageUrl(
      "127.0.0.1", "/gen?body=" + Escaped("<iframe id='odd' name='odd' src='" + odd +
                                          "'></iframe>"))));
  auto eval = [&](const wchar_t* frame, const wchar_t* code) {
    CefRefPtr<CefV8Value> value = cef_testing::EvaluateScript(browser_id_, frame, code);
    return value ? value->GetStringValue().ToWString() : std::wstring(L"(failed)");
  };
  ASSERT_TRUE(cef_testing::PumpUntil([&] { return eval(L"odd", L"typeof calls") == L"object"; },
                                     10000));
  EXPECT_EQ(L"null", eval(L"", L"String(document.getElementById('odd').contentWindow)"));
  EXPECT_EQ(L"null",
            eval(L"odd", L"String(top) + String(parent) === 'nullnull' ? 'null' : 'reached'"));
}

// Each frame's document has its own context: made as the document arrives,
// released when a navigation or the browser's close takes it away.
TEST_F(CefScriptTest, ContextsComeAndGoWithEachFramesDocument) {
  ASSERT_NO_FATAL_FAILURE(Open(PageUrl("127.0.0.1", "/app")));
  auto events = [&] { return app_->ContextEvents(); };
  ASSERT_TRUE(cef_testing::PumpUntil([&] { return events().size() >= 2; }, 10000));
  browser_->GetMainFrame()->LoadURL(PageUrl("127.0.0.1", "/page?after"));
  ASSERT_TRUE(cef_testing::PumpUntil([&] { return events().size() >= 5; }, 10000));
  ASSERT_NO_FATAL_FAILURE(CloseBrowserAndWait(10000));
  ASSERT_TRUE(cef_testing::PumpUntil([&] { return events().size() >= 6; }, 5000));
  EXPECT_EQ((std::vector<std::wstring>{
                L"created main /app",
                L"created container /container",
                L"released container /container",
                L"released main /app",
                L"created main /page?after",
                L"released main /page?after",
            }),
            events());
}

TEST_F(CefScriptTest, DocumentCookieShowsTheFramesCookiesButNotHttpOnlyOnes) {
  const std::string url = PageUrl("127.0.0.1", "/cookies?script");
  std::atomic<int> set{0};
  CefPostTask(TID_IO, CefCreateClosureTask([&] {
                CefRefPtr<CefCookieManager> store = CefCookieManager::GetGlobalManager();
                CefCookie visible;
                visible.name = L"visible";
                visible.value = L"1";
                CefCookie hidden;
                hidden.name = L"hidden";
                hidden.value = L"2";
                hidden.httponly = 1;
                set = (store->SetCookie(url, visible) ? 1 : 0) +
                      (store->SetCookie(url, hidden) ? 1 : 0);
              }));
  ASSERT_TRUE(cef_testing::PumpUntil([&] { return set.load() != 0; }, 5000));
  ASSERT_EQ(2, set.load());
  ASSERT_NO_FATAL_FAILURE(Open(url));
  ASSERT_TRUE(Eval(L"seen"));
  EXPECT_EQ(L"visible=1", Eval(L"seen")->GetStringValue().ToWString());
  EXPECT_EQ(L"visible=1", Eval(L"document.cookie")->GetStringValue().ToWString());
}

// What a quit under a hold came to.
struct QuitOutcome {
  bool initialized = false;
  bool held = false;       // the hold began
  bool shut_down = false;  // CefShutdown's result
  bool restarted = false;  // whether the runtime started again after the quit
  DWORD shutdown_ms = 0;   // how long the quit took
};

// What a hold works with, on the runtime's thread.
struct QuitRun {
  CefRefPtr<NativeApp> app;
  CefRefPtr<LoadCounter> client;
  HWND parent = nullptr;

  // A browser of `url` as a child of the parent window.
  bool Open(const std::string& url) const {
    CefWindowInfo info;
    info.SetAsChild(parent, RECT{0, 0, 200, 100});
    return CefBrowserHost::CreateBrowser(info, client.get(), url, CefBrowserSettings(), nullptr);
  }
};

// Starts the runtime on a thread of its own and runs `hold` there; once the
// hold has begun (it returns true), quits, timing the quit, and tries to start
// the runtime again. The thread is what makes a quit that hangs fail the case:
// one that has not returned within 40 s ends the process at once (that thread
// holds the runtime), saying so with `what`.
QuitOutcome QuitWhile(const std::function<bool(QuitRun&)>& hold, const std::string& what) {
  // The cases read what the quit wrote to the runtime's log.
  cef_testing::KeepJournals(cef_testing::kMaxJournalCapacity);
  QuitOutcome o;
  std::atomic<bool> done{false};
  std::thread run([&] {
    QuitRun r;
    r.app = new NativeApp();
    r.client = new LoadCounter();
    CefSettings settings;
    settings.multi_threaded_message_loop = 1;
    settings.script_time_limit_ms = 500;
    const CefMainArgs args(GetModuleHandleW(nullptr));
    r.parent = CreateWindowExW(0, L"STATIC", L"parent", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300,
                               nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    o.initialized = CefInitialize(args, settings, r.app.get(), nullptr);
    if (o.initialized) o.held = hold(r);
    if (o.held) {
      const DWORD started = GetTickCount();
      o.shut_down = CefShutdown();
      o.shutdown_ms = GetTickCount() - started;
      o.restarted = CefInitialize(args, settings, r.app.get(), nullptr);
      if (o.restarted) CefShutdown();
    }
    DestroyWindow(r.parent);
    done = true;
  });
  if (!cef_testing::PumpUntil([&] { return done.load(); }, 40000)) {
    std::cerr << "FAILED: quit did not return within 40 s " << what << std::endl;
    TerminateProcess(GetCurrentProcess(), 3);
  }
  run.join();
  return o;
}

// Quit while a page's script is inside one call of a built-in that runs on
// for minutes between the engine's time checks (a backtracking regular
// expression): the shutdown gives up on the render thread after its bound and
// returns, so the program can exit, and the runtime does not start again over
// the thread it left. The run is on a thread of its own so that a shutdown
// that hangs fails the case; the process then ends at once, as that thread
// holds the runtime.
QV_STARTS_THREADS("CefQuitTest.*", "the browser runtime runs its tasks on threads of its own");
TEST(CefQuitTest, QuitEndsWithinItsBoundWhileABuiltInCallHoldsThePage) {
  ASSERT_TRUE(::qvtest::HasDisplay());
  bool spinning = false;
  bool closed = false;
  const QuitOutcome outcome = QuitWhile(
      [&](QuitRun& r) {
        if (!r.Open(PageUrl("127.0.0.1", "/page?backtrack")) ||
            !cef_testing::PumpUntil([&] { return r.client->loads.load() >= 1; }, 15000) ||
            !r.client->browser()) {
          return false;
        }
        CefRefPtr<CefBrowser> browser = r.client->browser();
        // Each call fails only after a billion steps of the engine's matcher.
        browser->GetMainFrame()->ExecuteJavaScript(
            L"native.slow(); var s = 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!';"
            L"for (;;) { try { /(a+)+$/.test(s); } catch (e) {} }",
            L"http://x/backtrack.js", 1);
        spinning = cef_testing::PumpUntil([&] { return r.app->slow_calls.load() >= 1; }, 5000);
        browser->GetHost()->CloseBrowser(true);
        browser = nullptr;
        closed =
            cef_testing::PumpUntil([] { return cef_testing::LiveBrowserCount() == 0; }, 5000);
        return true;
      },
      "while a page's script ran a backtracking regular expression");
  ASSERT_TRUE(outcome.initialized);
  ASSERT_TRUE(spinning) << "the page's script did not start";
  ASSERT_TRUE(closed);
  // The render thread was left: the shutdown says so and took about its bound.
  EXPECT_FALSE(outcome.shut_down);
  EXPECT_LT(outcome.shutdown_ms, 8000u);
  bool logged = false;
  for (const std::wstring& line : cef_testing::RuntimeLog()) {
    logged = logged || line.find(L"render thread did not end") != std::wstring::npos;
  }
  EXPECT_TRUE(logged);
  EXPECT_FALSE(outcome.restarted);
}

// A 127.0.0.1 peer that takes a load's connection and reads its request,
// then either never answers or answers a page one byte a second without end:
// the load is under way for as long as the peer lives. With a `first_page`
// the first request gets that page at once, and the next one is held.
class HoldingPeer {
 public:
  explicit HoldingPeer(bool trickle, std::string first_page = std::string())
      : trickle_(trickle),
        first_page_(std::move(first_page)),
        stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    WSADATA data;
    started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    uint16_t port = 0;
    if (started_) listener_ = qvtest::ListenOnLoopback(4, &port);
    port_ = port;
    if (listener_ != INVALID_SOCKET) thread_ = std::thread([this] { Serve(); });
  }
  ~HoldingPeer() {
    SetEvent(stop_);
    if (listener_ != INVALID_SOCKET) closesocket(listener_);
    if (thread_.joinable()) thread_.join();
    CloseHandle(stop_);
    if (started_) WSACleanup();
  }
  HoldingPeer(const HoldingPeer&) = delete;
  HoldingPeer& operator=(const HoldingPeer&) = delete;

  bool listening() const { return listener_ != INVALID_SOCKET; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/held"; }
  std::atomic<int> requests{0};

 private:
  void Serve() {
    std::vector<SOCKET> taken;
    for (;;) {
      SOCKET peer = accept(listener_, nullptr, nullptr);
      if (peer == INVALID_SOCKET) break;  // the listener was closed
      taken.push_back(peer);
      std::string request;
      char buffer[2048];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const int got = recv(peer, buffer, sizeof(buffer), 0);
        if (got <= 0) break;
        request.append(buffer, got);
      }
      if (++requests == 1 && !first_page_.empty()) {
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                  std::to_string(first_page_.size()) +
                                  "\r\nConnection: close\r\n\r\n" + first_page_;
        for (size_t sent = 0; sent < reply.size();) {
          const int put = send(peer, reply.data() + sent, static_cast<int>(reply.size() - sent), 0);
          if (put <= 0) break;
          sent += static_cast<size_t>(put);
        }
        shutdown(peer, SD_SEND);
        continue;
      }
      if (!trickle_) continue;
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100000000\r\n\r\n";
      send(peer, head.data(), static_cast<int>(head.size()), 0);
      while (WaitForSingleObject(stop_, 1000) == WAIT_TIMEOUT) {
        if (send(peer, "a", 1, 0) != 1) break;
      }
      break;
    }
    for (SOCKET s : taken) closesocket(s);
  }

  const bool trickle_;
  const std::string first_page_;
  HANDLE stop_;
  bool started_ = false;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::thread thread_;
};

// Quit while the runtime's UI or IO thread waits for what does not come: a
// load from a peer that never answers or that trickles its page, a page whose
// first of many scripts is held so (the others are not fetched once its
// browser closed), a task on the UI thread waiting for the render thread
// while a page's script holds that in one slow call of a built-in, or a
// client's task that blocks. Quit returns within its bound all the same. The
// load ends with its browser's close or else at the stop, and the UI thread's
// wait gives up at the stop; what does not end (the page's slow call, a
// client's blocked task) leaves its thread running: quit says so in the log
// and returns false, and the runtime does not start again over it. Run on a
// thread of its own, as above, so that a quit that hangs fails the case.
enum class QuitHold {
  kSilentPeer,
  kTricklingPeer,
  kManyScriptsBehindAHeldOne,
  kUiWaitsOnRender,
  kUiTaskBlocks,
  kIoTaskBlocks
};

struct QuitHoldCase {
  const char* name;
  QuitHold hold;
  const wchar_t* left;  // the thread quit leaves running; null when all end
};

void PrintTo(const QuitHoldCase& c, std::ostream* out) { *out << c.name; }

const QuitHoldCase kQuitHoldCases[] = {
    {"SilentPeer", QuitHold::kSilentPeer, nullptr},
    {"TricklingPeer", QuitHold::kTricklingPeer, nullptr},
    {"ManyScriptsBehindAHeldOne", QuitHold::kManyScriptsBehindAHeldOne, nullptr},
    {"UiWaitsOnRender", QuitHold::kUiWaitsOnRender, L"render thread"},
    {"UiTaskBlocks", QuitHold::kUiTaskBlocks, L"UI thread"},
    {"IoTaskBlocks", QuitHold::kIoTaskBlocks, L"IO thread"},
};

class CefQuitTest : public ::testing::TestWithParam<QuitHoldCase> {};

TEST_P(CefQuitTest, QuitEndsWithinItsBoundWhileAThreadWaitsForWhatDoesNotCome) {
  ASSERT_TRUE(::qvtest::HasDisplay());
  const QuitHold hold = GetParam().hold;
  const bool many_scripts = hold == QuitHold::kManyScriptsBehindAHeldOne;
  const bool uses_peer =
      hold == QuitHold::kSilentPeer || hold == QuitHold::kTricklingPeer || many_scripts;
  // Each fetch begun costs the IO thread a moment (and for a named host the
  // look-up curl waits out even when told to stop): a page of enough scripts
  // holds it past quit's bound if they are still fetched once it is gone.
  std::string many;
  if (many_scripts) {
    many = "<html><body>";
    for (int i = 0; i < 100000; ++i) many += "<script src=\"/s\"></script>";
  }
  HoldingPeer peer(hold == QuitHold::kTricklingPeer, many);
  if (uses_peer) {
    ASSERT_TRUE(peer.listening()) << "no loopback port to listen on";
  }
  // What a client's blocked task waits for; given only when the case is over.
  struct Release {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~Release() { CloseHandle(event); }
  };
  auto release = std::make_shared<Release>();
  const QuitOutcome outcome = QuitWhile(
      [&](QuitRun& r) {
        auto close = [&](CefRefPtr<CefBrowser> browser) {
          browser->GetHost()->CloseBrowser(true);
          return cef_testing::PumpUntil([] { return cef_testing::LiveBrowserCount() == 0; },
                                        5000);
        };
        // As a client's handler or task that does not return.
        auto block = [&](CefThreadId thread) {
          auto taken = std::make_shared<std::atomic<bool>>(false);
          CefPostTask(thread, CefCreateClosureTask([taken, release] {
                        *taken = true;
                        WaitForSingleObject(release->event, INFINITE);
                      }));
          return cef_testing::PumpUntil([&] { return taken->load(); }, 5000);
        };
        switch (hold) {
          case QuitHold::kSilentPeer:
          case QuitHold::kTricklingPeer:
          case QuitHold::kManyScriptsBehindAHeldOne: {
            // The load is under way once the peer has its request (with many
            // scripts, the first script's).
            const int under_way = many_scripts ? 2 : 1;
            return r.Open(peer.Url()) &&
                   cef_testing::PumpUntil(
                       [&] { return peer.requests.load() >= under_way && r.client->browser(); },
                       15000) &&
                   close(r.client->browser());
          }
          case QuitHold::kUiWaitsOnRender: {
            if (!r.Open(PageUrl("127.0.0.1", "/page?backtrack")) ||
                !cef_testing::PumpUntil([&] { return r.client->loads.load() >= 1; }, 15000)) {
              return false;
            }
            CefRefPtr<CefBrowser> browser = r.client->browser();
            if (!browser) return false;
            const int id = browser->GetIdentifier();
            browser->GetMainFrame()->ExecuteJavaScript(
                L"native.slow(); var s = 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!';"
                L"for (;;) { try { /(a+)+$/.test(s); } catch (e) {} }",
                L"http://x/backtrack.js", 1);
            if (!cef_testing::PumpUntil([&] { return r.app->slow_calls.load() >= 1; }, 5000) ||
                !close(browser)) {
              return false;
            }
            // As a client's handler on the UI thread reading a page's value.
            auto waiting = std::make_shared<std::atomic<bool>>(false);
            CefPostTask(TID_UI, CefCreateClosureTask([waiting, id] {
                          *waiting = true;
                          cef_testing::ReadPageValue(id, {L"s"});
                        }));
            return cef_testing::PumpUntil([&] { return waiting->load(); }, 5000);
          }
          case QuitHold::kUiTaskBlocks:
            return block(TID_UI);
          case QuitHold::kIoTaskBlocks:
            return block(TID_IO);
        }
        return false;
      },
      "(" + std::string(GetParam().name) + ")");
  SetEvent(release->event);
  ASSERT_TRUE(outcome.initialized);
  ASSERT_TRUE(outcome.held) << "the hold did not begin";
  // A thread quit gives up on takes its bound (5 s); nothing else waits.
  EXPECT_LT(outcome.shutdown_ms, 8000u);
  const wchar_t* left = GetParam().left;
  const std::vector<std::wstring> log = cef_testing::RuntimeLog();
  std::wstring log_text;
  for (const std::wstring& line : log) log_text += line + L"\n";
  if (many_scripts) {
    // The held script's fetch ends with its browser; none of the others begins.
    int not_loaded = 0;
    for (const std::wstring& line : log) {
      if (line.find(L"script not loaded") != std::wstring::npos) ++not_loaded;
    }
    EXPECT_EQ(1, not_loaded) << "scripts fetched for a page already gone";
  }
  for (const wchar_t* thread : {L"UI thread", L"IO thread", L"render thread"}) {
    bool logged = false;
    for (const std::wstring& line : log) {
      logged = logged || line.find(std::wstring(thread) + L" did not end") != std::wstring::npos;
    }
    EXPECT_EQ(left != nullptr && std::wstring(left) == thread, logged)
        << "whether the log says quit left the " << CefString(thread).ToString() << ":\n"
        << CefString(log_text).ToString();
  }
  EXPECT_EQ(left == nullptr, outcome.shut_down) << "CefShutdown's result";
  EXPECT_EQ(left == nullptr, outcome.restarted) << "whether the runtime started again";
}

INSTANTIATE_TEST_SUITE_P(Holds, CefQuitTest, ::testing::ValuesIn(kQuitHoldCases),
                         [](const ::testing::TestParamInfo<QuitHoldCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
