// The runtime stand-in on its own: values, threads, cookies, loads and the
// two sides of a browser, through a small recording client.
#include <windows.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cef/cef_app.h"
#include "platform/cef/cef_cookie.h"
#include "platform/cef/cef_task.h"
#include "platform/cef/cef_testing.h"
#include "platform/cef/internal/runtime.h"
#include "testing/search_seed.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"

namespace {

// Exercises the browser runtime through its public calls and checks the results against recorded
// events, the runtime's journals and the request log of a local page server. Cases on plain values
// and parsing run without the runtime; the rest use a fixture that initializes it with a message
// loop on a thread of its own. Callbacks arrive on the runtime's threads and are stored under a
// lock, so a case starts something, polls until its effect shows, and then compares. Browsers must
// be gone before shutdown, which the fixture's teardown sees to. Cookie writes go through tasks on
// the IO thread, because the store refuses other threads.
std::string PageUrl(const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(::qvtest::PeerPort("cef_pages")) + path;
}

// libcurl may call this several times for one body, so it appends. It must return the full byte
// count: a smaller one tells libcurl to abort the transfer.
size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Fetches the server's log in one blocking request. The transfer's result is not reported: after a
// failure the caller gets whatever arrived, perhaps nothing, and its own comparison with the log
// then fails.
std::string ServerLog() {
  std::string body;
  const std::string url = PageUrl("/log");
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  // The option is read as a long from a variable argument list, hence the suffix. It bounds the
  // transfer as a whole, so a stuck server costs a case ten seconds.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return body;
}

TEST(CefTimeTest, ConvertsBothWays) {
  // Months count from 1 and weekdays from 0 for Sunday. 951782400 is 11,016 whole days, which
  // lands on 29 February 2000, a Tuesday (2), so the table covers a leap day in a century year.
  struct Case {
    time_t t;
    int year, month, dow, day, hour, minute, second;
  } cases[] = {
      {0, 1970, 1, 4, 1, 0, 0, 0},
      {951782400, 2000, 2, 2, 29, 0, 0, 0},
      {1700000000, 2023, 11, 2, 14, 22, 13, 20},
      {2145916799, 2037, 12, 4, 31, 23, 59, 59},  // the last year a 32-bit time_t holds
  };
  for (const Case& c : cases) {
    cef_time_t t;
    ASSERT_EQ(1, cef_time_from_timet(c.t, &t));
    EXPECT_EQ(c.year, t.year);
    EXPECT_EQ(c.month, t.month);
    EXPECT_EQ(c.dow, t.day_of_week) << c.t;
    EXPECT_EQ(c.day, t.day_of_month);
    EXPECT_EQ(c.hour, t.hour);
    EXPECT_EQ(c.minute, t.minute);
    EXPECT_EQ(c.second, t.second);
    time_t back = 0;
    ASSERT_EQ(1, cef_time_to_timet(&t, &back));
    EXPECT_EQ(c.t, back);
  }
  // A month of 13 is refused with 0; it does not roll over into January 2021.
  cef_time_t bad;
  bad.year = 2020;
  bad.month = 13;
  bad.day_of_month = 1;
  time_t out = 0;
  EXPECT_EQ(0, cef_time_to_timet(&bad, &out));
}

TEST(CefCommandLineTest, ParsesSwitchesAndArguments) {
  CefRefPtr<CefCommandLine> line = CefCommandLine::CreateCommandLine();
  // One line holds the forms the parser must tell apart: a quoted program path, the three switch
  // prefixes, a quoted value with a space in it, a bare argument, and a switch with nothing after
  // its equals sign. Switch names are found whatever their case, so --Type answers to both type
  // and TYPE.
  line->InitFromString(
      L"\"C:\\Program Files\\QV\\QVTeacher.exe\" --Type=renderer -flag /url=\"http://a.test/x y\" "
      L"file.txt --empty=");
  EXPECT_EQ(L"C:\\Program Files\\QV\\QVTeacher.exe", line->GetProgram().ToWString());
  EXPECT_TRUE(line->HasSwitch(L"type"));
  EXPECT_EQ(L"renderer", line->GetSwitchValue(L"TYPE").ToWString());
  EXPECT_TRUE(line->HasSwitch(L"flag"));
  EXPECT_EQ(L"http://a.test/x y", line->GetSwitchValue(L"url").ToWString());
  EXPECT_TRUE(line->HasSwitch(L"empty"));
  EXPECT_FALSE(line->HasSwitch(L"missing"));
  // Only the bare word counts as an argument; the program and the switches are kept out of this
  // list.
  ASSERT_EQ(1u, line->GetArguments().size());
  EXPECT_EQ(L"file.txt", line->GetArguments()[0].ToWString());
}

class Recorder : public CefV8Handler {
 public:
  // Returns true in both branches, meaning the call was handled. A script error travels through
  // the exception string, not through the return value; otherwise the result is the number of
  // arguments received.
  bool Execute(const CefString& name, CefRefPtr<CefV8Value> object,
               const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval,
               CefString& exception) override {
    names.push_back(name.ToWString());
    in_context = CefV8Context::InContext();
    if (name == CefString(L"throws")) {
      exception = L"boom";
    } else {
      retval = CefV8Value::CreateInt(static_cast<int>(arguments.size()));
    }
    return true;
  }
  std::vector<std::wstring> names;
  bool in_context = false;
};

TEST(CefValuesTest, ReadOnlyPropertiesAndFunctionsBehaveAsInAPage) {
  CefRefPtr<CefV8Value> object = CefV8Value::CreateObject(nullptr);
  CefRefPtr<Recorder> recorder = new Recorder();
  ASSERT_TRUE(object->SetValue(L"f", CefV8Value::CreateFunction(L"f", recorder.get()),
                               V8_PROPERTY_ATTRIBUTE_READONLY));
  // The refused write must also leave the old value in place, which the next line checks by asking
  // whether it is still a function.
  EXPECT_FALSE(object->SetValue(L"f", CefV8Value::CreateInt(1), V8_PROPERTY_ATTRIBUTE_NONE));
  EXPECT_TRUE(object->GetValue(L"f")->IsFunction());
  ASSERT_TRUE(object->SetValue(L"n", CefV8Value::CreateString(L"a"), V8_PROPERTY_ATTRIBUTE_NONE));
  EXPECT_TRUE(object->SetValue(L"n", CefV8Value::CreateInt(2), V8_PROPERTY_ATTRIBUTE_NONE));
  EXPECT_EQ(2, object->GetValue(L"n")->GetIntValue());
  EXPECT_FALSE(object->HasValue(L"missing"));
  // A string value is no object, so it takes no properties.
  EXPECT_FALSE(CefV8Value::CreateString(L"s")->SetValue(L"x", object, V8_PROPERTY_ATTRIBUTE_NONE));

  // Without a context nothing runs.
  EXPECT_FALSE(object->GetValue(L"f")->ExecuteFunction(nullptr, {}));
  // An empty list shows that the refused call never reached the handler, beyond having reported
  // failure.
  EXPECT_TRUE(recorder->names.empty());
}

TEST(CefValuesTest, ProcessMessagesAreCopiedNotShared) {
  CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(L"QV_Test");
  CefRefPtr<CefListValue> args = message->GetArgumentList();
  // Setting index 2 of an empty list grows it to three entries, and the two skipped ones read as
  // null until they are set below.
  EXPECT_TRUE(args->SetString(2, L"x"));
  EXPECT_EQ(3u, args->GetSize());
  EXPECT_EQ(VTYPE_NULL, args->GetType(0));
  EXPECT_EQ(L"", args->GetString(0).ToWString());  // wrong type reads empty
  args->SetBool(0, true);
  args->SetInt(1, 7);
  CefRefPtr<CefProcessMessage> copy = message->Copy();
  // Changed only after the copy was made: the copy must still read x, which it would not if both
  // messages shared one list.
  args->SetString(2, L"changed");
  EXPECT_EQ(L"x", copy->GetArgumentList()->GetString(2).ToWString());
  EXPECT_TRUE(copy->GetArgumentList()->GetBool(0));
  EXPECT_EQ(7, copy->GetArgumentList()->GetInt(1));
  copy->GetArgumentList()->SetReadOnly();
  EXPECT_FALSE(copy->GetArgumentList()->SetInt(1, 8));
  // An index past the end reads as an empty string, like an entry of the wrong type, so the caller
  // needs no range check first.
  EXPECT_EQ(L"", args->GetString(9).ToWString());
}

// A client that keeps every life-span and load event.
class RecordingClient : public CefClient, public CefLifeSpanHandler, public CefLoadHandler {
 public:
  CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
  CefRefPtr<CefLoadHandler> GetLoadHandler() override { return this; }
  void OnAfterCreated(CefRefPtr<CefBrowser> browser) override {
    std::lock_guard<std::mutex> hold(lock);
    // The parameter hides the member of the same name, so the member has to be reached through
    // this.
    this->browser = browser;
    events.push_back(L"created");
  }
  void OnBeforeClose(CefRefPtr<CefBrowser> browser) override {
    std::lock_guard<std::mutex> hold(lock);
    // Dropping the reference here is what lets the fixture's teardown see that a browser has
    // already closed and skip closing it again.
    this->browser = nullptr;
    events.push_back(L"closed");
  }
  void OnLoadStart(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame) override {
    std::lock_guard<std::mutex> hold(lock);
    events.push_back(L"start " + frame->GetURL().ToWString());
  }
  void OnLoadEnd(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, int status) override {
    std::lock_guard<std::mutex> hold(lock);
    events.push_back(L"end " + std::to_wstring(status));
  }
  void OnLoadError(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, ErrorCode code,
                   const CefString& text, const CefString& url) override {
    std::lock_guard<std::mutex> hold(lock);
    events.push_back(L"error " + std::to_wstring(code));
  }
  std::vector<std::wstring> Events() {
    std::lock_guard<std::mutex> hold(lock);
    return events;
  }
  CefRefPtr<CefBrowser> Browser() {
    std::lock_guard<std::mutex> hold(lock);
    return browser;
  }
  // Events pile up for the client's whole life, so a case with several loads takes a count
  // beforehand and waits for it to rise. With two loads already ended, a third has ended once the
  // count of its event passes 2.
  int Count(const std::wstring& event) {
    int count = 0;
    for (const auto& e : Events()) count += e == event ? 1 : 0;
    return count;
  }
  // True if the event came at any time since the client was made, so it cannot tell a second load
  // from a first with the same outcome; use Count for that.
  bool Saw(const std::wstring& event) {
    for (const auto& e : Events()) {
      if (e == event) return true;
    }
    return false;
  }

  // Guards the two fields below, which the runtime's threads write while the test's thread reads.
  // The accessors hand out copies, so comparisons run without the lock. Count and Saw go through
  // Events and take no lock themselves: a std::mutex locked twice by one thread is undefined
  // behaviour.
  std::mutex lock;
  std::vector<std::wstring> events;
  CefRefPtr<CefBrowser> browser;
};

class CefRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(::qvtest::HasDisplay());
    CefSettings settings;
    // Gives the UI work a thread of its own, so the test's thread may block or poll while tasks
    // and loads go on.
    settings.multi_threaded_message_loop = 1;
    settings.user_agent = L"QVTest/1.0";
    ASSERT_TRUE(CefInitialize(CefMainArgs(GetModuleHandleW(nullptr)), settings, nullptr, nullptr));
    parent_ = CreateWindowExW(0, L"STATIC", L"parent", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                              400, 300, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    // These cases read the runtime's log.
    cef_testing::KeepJournals(cef_testing::kMaxJournalCapacity);
  }
  // The order matters: the browser closes first, the count must reach zero because shutdown
  // refuses while one lives, and the parent window goes last since the browsers are its children.
  void TearDown() override {
    CefRefPtr<CefBrowser> browser = client_->Browser();
    if (browser) browser->GetHost()->CloseBrowser(true);
    EXPECT_TRUE(cef_testing::PumpUntil([] { return cef_testing::LiveBrowserCount() == 0; }, 10000));
    EXPECT_TRUE(CefShutdown());
    cef_testing::KeepJournals(0);
    DestroyWindow(parent_);
  }

  // Returns once the browser has been created, not once its page has loaded; callers wait for the
  // load themselves. Only one browser may be open at a time: with an earlier one still recorded in
  // the client, the wait would end at once and return that one.
  CefRefPtr<CefBrowser> Open(const std::string& url) {
    CefWindowInfo info;
    info.SetAsChild(parent_, RECT{0, 0, 200, 100});
    EXPECT_TRUE(CefBrowserHost::CreateBrowser(info, client_.get(), url, CefBrowserSettings(),
                                              nullptr));
    EXPECT_TRUE(cef_testing::PumpUntil([&] { return client_->Browser() != nullptr; }, 10000));
    return client_->Browser();
  }

  // Gives false after 15 seconds without the event. An event recorded before the call satisfies it
  // immediately, so it suits outcomes a case sees for the first time.
  bool WaitFor(const std::wstring& event) {
    return cef_testing::PumpUntil([&] { return client_->Saw(event); }, 15000);
  }

  HWND parent_ = nullptr;
  // A fixture object is made afresh for each test, so the recorded events start out empty every
  // time.
  CefRefPtr<RecordingClient> client_ = new RecordingClient();
};

QV_STARTS_THREADS("CefRuntimeTest.*", "the browser runtime runs its tasks on threads of its own");
TEST_F(CefRuntimeTest, TasksRunInOrderOnTheirThreads) {
  CefSettings settings;
  settings.multi_threaded_message_loop = 1;
  EXPECT_FALSE(CefInitialize(CefMainArgs(), settings, nullptr, nullptr));  // runs already
  EXPECT_FALSE(CefCurrentlyOn(TID_UI));
  std::mutex lock;
  std::vector<std::string> seen;
  for (CefThreadId id : {TID_UI, TID_IO, TID_RENDERER}) {
    for (int i = 0; i < 3; ++i) {
      // The id and the number are copied because the loop has moved on by the time the task runs;
      // the list and its lock are shared by reference.
      ASSERT_TRUE(CefPostTask(id, CefCreateClosureTask([&, id, i] {
        std::lock_guard<std::mutex> hold(lock);
        // A task on the wrong thread leaves a marked entry such as "6:1 elsewhere", so the exact
        // comparison below checks the thread together with the order.
        seen.push_back(std::to_string(id) + ":" + std::to_string(i) +
                       (CefCurrentlyOn(id) ? "" : " elsewhere"));
      })));
    }
  }
  // The runtime takes no tasks for this thread and says so at once, so a closure is not left
  // waiting for a thread that would not run it.
  EXPECT_FALSE(CefPostTask(TID_FILE, CefCreateClosureTask([] {})));
  ASSERT_TRUE(cef_testing::PumpUntil([&] {
    std::lock_guard<std::mutex> hold(lock);
    return seen.size() == 9;
  }, 5000));
  // These are the numeric values of the three ids posted to above. Order is promised only within a
  // thread, so entries are sorted out by the text before the colon first: 0:0, 6:0, 0:1, 7:0, 0:2
  // gives 0:0, 0:1, 0:2 for the first id.
  for (const char* id : {"0", "6", "7"}) {
    std::vector<std::string> mine;
    for (const auto& s : seen) {
      if (s.compare(0, s.find(':'), id) == 0) mine.push_back(s);
    }
    EXPECT_EQ((std::vector<std::string>{std::string(id) + ":0", std::string(id) + ":1",
                                        std::string(id) + ":2"}),
              mine);
  }
}

// A wait for a thread that did not take the closure up in time gives the
// closure up for good: it writes into the caller's frame, which is gone by
// the time the thread comes to it.
TEST_F(CefRuntimeTest, AClosureGivenUpByItsWaitIsNeverRun) {
  // Manual reset, so once set it stays set and the held task passes even if it has not begun
  // waiting yet.
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(nullptr, release);
  std::atomic<bool> holding{false};
  ASSERT_TRUE(CefPostTask(TID_RENDERER, CefCreateClosureTask([&] {
    // Set from inside the task, so the test knows the render thread is occupied before it starts
    // the short wait; otherwise the closure might run in time and prove nothing.
    holding = true;
    WaitForSingleObject(release, 30000);
  })));
  ASSERT_TRUE(cef_testing::PumpUntil([&] { return holding.load(); }, 10000));
  // Shared with the closure, so that a late run, the very failure looked for here, would write
  // into live memory and be reported.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  cef_internal::SetRunAndWaitBoundForTesting(200);
  const bool waited = cef_internal::RunAndWait(TID_RENDERER, [ran] { ran->store(true); });
  // The short bound is taken off before the next wait, which has to outlast the held task's
  // finish.
  cef_internal::SetRunAndWaitBoundForTesting(0);
  SetEvent(release);
  // Whatever the render thread had queued has run once this has.
  EXPECT_TRUE(cef_internal::RunAndWait(TID_RENDERER, [] {}));
  CloseHandle(release);
  EXPECT_FALSE(waited) << "the wait reported a closure that had not run";
  EXPECT_FALSE(ran->load()) << "a closure its wait gave up ran afterwards, into a frame that was gone";
}

TEST_F(CefRuntimeTest, ShutdownRefusesWhileABrowserLives) {
  CefRefPtr<CefBrowser> browser = Open("");
  ASSERT_TRUE(browser);
  EXPECT_EQ(1, cef_testing::LiveBrowserCount());
  EXPECT_FALSE(CefShutdown());
  // A refused shutdown must leave the runtime fully usable; the teardown still relies on it to
  // close the browser and then shut down properly.
  EXPECT_TRUE(CefPostTask(TID_UI, CefCreateClosureTask([] {})));  // still running
}

TEST_F(CefRuntimeTest, LoadsSendTheUserAgentAndTheStoresCookies) {
  ASSERT_NE(0, ::qvtest::PeerPort("cef_pages"));
  bool set = false;
  // The cookie has to be in the store before the browser opens, since the page's first request is
  // the one examined.
  CefPostTask(TID_IO, CefCreateClosureTask([&set] {
    CefCookie cookie;
    cookie.name = L"a";
    cookie.value = L"1";
    set = CefCookieManager::GetGlobalManager()->SetCookie(PageUrl("/"), cookie);
  }));
  ASSERT_TRUE(cef_testing::PumpUntil([&] { return set; }, 5000));
  // The process id makes the address this run's own, so a line left in the server's log by another
  // run cannot satisfy the check.
  const std::string path = "/page?runtime-" + std::to_string(GetCurrentProcessId());
  CefRefPtr<CefBrowser> browser = Open(PageUrl(path));
  ASSERT_TRUE(WaitFor(L"end 200"));
  EXPECT_EQ((std::vector<std::wstring>{L"created", L"start " + CefString(PageUrl(path)).ToWString(),
                                       L"end 200"}),
            client_->Events());
  EXPECT_EQ(L"Test page", cef_testing::GetTitle(browser).ToWString());
  EXPECT_EQ(L"QVTest/1.0", cef_testing::UserAgent().ToWString());
  // What the server saw, from its log: "path<TAB>cookie<TAB>agent" lines.
  const std::string log = ServerLog();
  EXPECT_NE(std::string::npos, log.find(path + "\ta=1\tQVTest/1.0\n")) << log;
}

TEST_F(CefRuntimeTest, ANewLoadAbortsTheOneUnderWayAndBadSchemesFail) {
  CefRefPtr<CefBrowser> browser = Open("");
  ASSERT_TRUE(browser);
  browser->GetMainFrame()->LoadURL(PageUrl("/slow"));
  // Gives the slow request time to get under way, so that the next call replaces a running load.
  Sleep(300);
  browser->GetMainFrame()->LoadURL(PageUrl("/page?after-slow"));
  ASSERT_TRUE(WaitFor(L"end 200"));
  EXPECT_TRUE(WaitFor(L"error -3"));
  browser->GetMainFrame()->LoadURL("gopher://127.0.0.1/");
  EXPECT_TRUE(WaitFor(L"error -302"));
  // After a failed scheme the frame reports the address of the runtime's error page, not the one
  // asked for.
  EXPECT_EQ(L"data:text/html,chromewebdata", browser->GetMainFrame()->GetURL().ToWString());
}

// A body past 4 MiB is cut there, and the log says so.
TEST_F(CefRuntimeTest, ABodyCutAtItsLimitIsLogged) {
  const std::string path = "/huge?" + std::to_string(GetCurrentProcessId());
  CefRefPtr<CefBrowser> browser = Open(PageUrl(path));
  ASSERT_TRUE(WaitFor(L"end 200"));
  // The title still comes out of the part that was kept, and the load ends as a success: the cut
  // shortens the page without failing it.
  EXPECT_EQ(L"Huge", cef_testing::GetTitle(browser).ToWString());
  const std::wstring line = L"body cut at 4 MiB: " + CefString(PageUrl(path)).ToWString();
  const std::vector<std::wstring> log = cef_testing::RuntimeLog();
  EXPECT_NE(log.end(), std::find(log.begin(), log.end(), line));
}

// A document's scripts are held in full before the first runs: past 16 MiB
// in all the load fails, and the log says why.
TEST_F(CefRuntimeTest, ADocumentWhoseScriptsComeToTooMuchFailsItsLoad) {
  const std::string path = "/manyscripts?" + std::to_string(GetCurrentProcessId());
  Open(PageUrl(path));
  ASSERT_TRUE(WaitFor(L"error -12")) << "events: " << client_->Events().size();
  const std::wstring line = L"load failed: the scripts of " + CefString(PageUrl(path)).ToWString() +
                            L" come to more than 16 MiB";
  const std::vector<std::wstring> log = cef_testing::RuntimeLog();
  EXPECT_NE(log.end(), std::find(log.begin(), log.end(), line));
}

// The frames of a page count against the page's one budget: six frames of
// 12 MiB of scripts each (each under the budget alone) leave room for one;
// the others fail their loads. The next page starts with a whole budget.
TEST_F(CefRuntimeTest, TheFramesOfAPageShareItsScriptBudget) {
  CefRefPtr<CefBrowser> browser = Open("about:blank");
  ASSERT_TRUE(WaitFor(L"end 0"));
  for (int page = 0; page < 2; ++page) {
    const std::string path = "/manyframes?" + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(page);
    // Both counts are taken before the load because the events of the first page are still in the
    // list when the second one runs.
    const int ends_before = client_->Count(L"end 200");
    const int errors_before = client_->Count(L"error -12");
    browser->GetMainFrame()->LoadURL(PageUrl(path));
    // The page and its six frames, each ended or failed.
    ASSERT_TRUE(cef_testing::PumpUntil(
        [&] {
          return client_->Count(L"end 200") - ends_before +
                     client_->Count(L"error -12") - errors_before >= 7 &&
                 !browser->IsLoading();
        },
        60000))
        << "page " << page;
    // Two ends are the page's own document and the one frame that fits. A second frame would bring
    // the page to 24 MiB against the 16 allowed, so the other five fail. The second round gives
    // the same numbers only if the budget starts again with the new page.
    EXPECT_EQ(2, client_->Count(L"end 200") - ends_before) << "page " << page;
    EXPECT_EQ(5, client_->Count(L"error -12") - errors_before) << "page " << page;
  }
  const std::vector<std::wstring> log = cef_testing::RuntimeLog();
  const std::wstring line = L"load failed: the scripts of " +
                            CefString(PageUrl("/twoscripts?5")).ToWString() +
                            L" and the other documents of its page come to more than 16 MiB";
  EXPECT_NE(log.end(), std::find(log.begin(), log.end(), line));
}

// A main document of very many data: frames (a 4 MiB document holds some
// 150,000): the runtime's UI thread, which carries every browser's bridge
// messages, answers a task within a bound while they start (all of them
// started in one of its tasks: 100,000 frames held it 27 s), and the page
// starts no more frames than a browser's does, with a line in the log.
TEST_F(CefRuntimeTest, AMainDocumentOfManyFramesLeavesTheUIThreadAnswering) {
  CefRefPtr<CefBrowser> browser = Open("about:blank");
  ASSERT_TRUE(WaitFor(L"end 0"));
  const std::string url = PageUrl("/dataframes?30000&" + std::to_string(GetCurrentProcessId()));
  browser->GetMainFrame()->LoadURL(url);
  const std::wstring started = L"start " + CefString(url).ToWString();
  ULONGLONG longest = 0;
  const ULONGLONG give_up = GetTickCount64() + 180000;
  // Each round posts an empty task to the UI thread and times how long its answer takes, keeping
  // the worst. Rounds of 15, 900 and 40 ms leave 900, which passes the bound of 2,000.
  for (;;) {
    auto answered = std::make_shared<std::atomic<bool>>(false);
    const ULONGLONG asked = GetTickCount64();
    ASSERT_TRUE(CefPostTask(TID_UI, CefCreateClosureTask([answered] { *answered = true; })));
    ASSERT_TRUE(cef_testing::PumpUntil([answered] { return answered->load(); }, 180000));
    longest = std::max(longest, GetTickCount64() - asked);
    // A browser can report that it is not loading before this load has begun, so the start event
    // must have been seen as well.
    if (client_->Saw(started) && !browser->IsLoading()) break;
    ASSERT_LT(GetTickCount64(), give_up) << "the page's frames never all loaded";
  }
  EXPECT_LT(longest, 2000u) << "the UI thread held a task of the page's frames for " << longest
                            << " ms";
  // The main frame and the 1,000 child frames the page is allowed to start.
  EXPECT_EQ(1001u, browser->GetFrameCount());
  bool said = false;
  for (const std::wstring& line : cef_testing::RuntimeLog()) {
    said = said || (line.find(L"30000 frames") != std::wstring::npos &&
                    line.find(L"1000") != std::wstring::npos);
  }
  EXPECT_TRUE(said) << "no line in the log says the frames past the bound did not start";
}

// The shipped runtime keeps no copy of what it runs or carries: a script of
// the program with the teacher's password in it, a page's megabyte-long
// message. Only a test's ring keeps anything, and that little.
TEST_F(CefRuntimeTest, ScriptsAreJournaledOnlyInATestsBoundedRing) {
  CefRefPtr<CefBrowser> browser = Open("about:blank");
  ASSERT_TRUE(WaitFor(L"end 0"));
  // Switches off the ring that the fixture's set-up turned on, which is the state the first half
  // of the case is about.
  cef_testing::KeepJournals(0);
  const std::wstring large(1 << 20, L'x');
  browser->GetMainFrame()->ExecuteJavaScript(L"jumpVeltra('t', 'pa55word', '')", L"", 0);
  CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(L"big");
  message->GetArgumentList()->SetString(0, large);
  browser->SendProcessMessage(PID_RENDERER, message);
  // Something run after both shows they were delivered.
  ASSERT_TRUE(cef_testing::EvaluateScript(browser->GetIdentifier(), L"", L"1"));
  EXPECT_TRUE(cef_testing::ScriptJournal().empty());
  EXPECT_TRUE(cef_testing::MessageJournal().empty());

  // With room for three, five small scripts and a large one leave the last three: n(3), n(4) and
  // the large one.
  cef_testing::KeepJournals(3);
  for (int i = 0; i < 5; ++i) {
    browser->GetMainFrame()->ExecuteJavaScript(L"n(" + std::to_wstring(i) + L")", L"", 0);
  }
  browser->SendProcessMessage(PID_RENDERER, message);
  browser->GetMainFrame()->ExecuteJavaScript(L"var s = '" + large + L"'", L"", 0);
  ASSERT_TRUE(cef_testing::PumpUntil(
      [] {
        const auto journal = cef_testing::ScriptJournal();
        // Looks at the start of the newest entry only, because the stored text is cut at 4,096
        // characters and would not equal the script that was sent.
        return !journal.empty() && journal.back().code.ToWString().rfind(L"var s", 0) == 0;
      },
      5000));
  const auto kept = cef_testing::ScriptJournal();
  ASSERT_EQ(3u, kept.size());
  EXPECT_EQ(L"n(3)", kept[0].code.ToWString());
  EXPECT_EQ(4096u, kept[2].code.length());
  ASSERT_TRUE(cef_testing::PumpUntil([] { return !cef_testing::MessageJournal().empty(); }, 5000));
  EXPECT_EQ(4096u, cef_testing::MessageJournal().back().arguments.at(0).length());

  // A test asking for more gets the most a ring keeps.
  const size_t most = cef_testing::kMaxJournalCapacity;
  cef_testing::KeepJournals(4 * most);
  CefRefPtr<CefProcessMessage> small = CefProcessMessage::Create(L"small");
  // A hundred more than the ring can hold, so a ring that had taken the larger request literally
  // would show more than the maximum.
  for (size_t i = 0; i < most + 100; ++i) browser->SendProcessMessage(PID_RENDERER, small);
  ASSERT_TRUE(cef_testing::EvaluateScript(browser->GetIdentifier(), L"", L"1"));
  EXPECT_EQ(most, cef_testing::MessageJournal().size());
  cef_testing::KeepJournals(0);
}

TEST_F(CefRuntimeTest, ScriptsAreJournaledOnTheRenderSide) {
  CefRefPtr<CefBrowser> browser = Open("about:blank");
  ASSERT_TRUE(WaitFor(L"end 0"));
  cef_testing::KeepJournals(16);
  // Starts from an empty journal, so the single entry waited for below can only be the script run
  // here.
  cef_testing::ClearScriptJournal();
  browser->GetMainFrame()->ExecuteJavaScript(L"go('x')", L"http://s.test/a.js", 3);
  ASSERT_TRUE(cef_testing::PumpUntil([] { return cef_testing::ScriptJournal().size() == 1; }, 5000));
  const auto record = cef_testing::ScriptJournal()[0];
  EXPECT_EQ(browser->GetIdentifier(), record.browser_id);
  EXPECT_TRUE(record.main_frame);
  EXPECT_EQ(L"about:blank", record.frame_url.ToWString());
  EXPECT_EQ(L"go('x')", record.code.ToWString());
  EXPECT_EQ(L"http://s.test/a.js", record.script_url.ToWString());
  EXPECT_EQ(3, record.start_line);
  cef_testing::KeepJournals(0);
}

TEST_F(CefRuntimeTest, CookieStoreMatchesHostsPathsAndSchemes) {
  struct Set {
    const char* url;
    const wchar_t* name;
    const wchar_t* domain;
    const wchar_t* path;
    bool secure;
    bool accepted;
  } sets[] = {
      {"http://a.school.test/x/y", L"host", L"", L"/", false, true},
      {"http://a.school.test/", L"dom", L".school.test", L"/", false, true},
      {"http://a.school.test/", L"path", L"", L"/only", false, true},
      {"https://a.school.test/", L"sec", L"", L"/", true, true},
      {"http://a.school.test/", L"foreign", L"other.test", L"/", false, false},
      {"ftp://a.school.test/", L"ftp", L"", L"/", false, false},
      {"http://a.school.test/", L"bad;name", L"", L"/", false, false},
  };
  for (const Set& s : sets) {
    // Starts as the opposite of the expected answer, so the wait can end only after the task has
    // written the real one. For a cookie that should be refused it begins as true.
    bool result = !s.accepted;
    CefPostTask(TID_IO, CefCreateClosureTask([&] {
      CefCookie cookie;
      cookie.name = s.name;
      cookie.value = L"v";
      // An empty domain ties the cookie to the exact host, while .school.test reaches sibling
      // hosts too: b.school.test gets dom but not host.
      cookie.domain = s.domain;
      cookie.path = s.path;
      cookie.secure = s.secure;
      result = CefCookieManager::GetGlobalManager()->SetCookie(s.url, cookie);
    }));
    EXPECT_TRUE(cef_testing::PumpUntil([&] { return result == s.accepted; }, 5000)) << s.url;
  }
  // Off the IO thread the store refuses.
  CefCookie off;
  off.name = L"off";
  EXPECT_FALSE(CefCookieManager::GetGlobalManager()->SetCookie("http://a.school.test/", off));
  // And a value that would end the header early.
  bool injected = true;
  CefPostTask(TID_IO, CefCreateClosureTask([&] {
    CefCookie cookie;
    cookie.name = L"x";
    cookie.value = L"1\r\nX-Evil: 1";
    injected = CefCookieManager::GetGlobalManager()->SetCookie("http://a.school.test/", cookie);
  }));
  EXPECT_TRUE(cef_testing::PumpUntil([&] { return !injected; }, 5000));

  auto names = [](const std::wstring& url) {
    std::wstring joined;
    for (const CefCookie& c : cef_testing::GetCookies(url)) joined += c.name.ToWString() + L" ";
    return joined;
  };
  EXPECT_EQ(L"host dom ", names(L"http://a.school.test/"));
  // The cookie with the longer path comes first; the others keep the order in which they were set.
  EXPECT_EQ(L"path host dom ", names(L"http://a.school.test/only/more"));
  // A path matches only at a slash, so /only covers /only/more but not /onlyx.
  EXPECT_EQ(L"host dom ", names(L"http://a.school.test/onlyx"));
  EXPECT_EQ(L"host dom sec ", names(L"https://a.school.test/"));
  EXPECT_EQ(L"dom ", names(L"http://b.school.test/"));
  // Domains are compared from the end, so a host that merely begins with school.test gets nothing.
  EXPECT_EQ(L"", names(L"http://school.test.evil/"));

  // An expired cookie removes the stored one of that name.
  bool removed = false;
  CefPostTask(TID_IO, CefCreateClosureTask([&] {
    CefCookie cookie;
    cookie.name = L"host";
    cookie.path = L"/";
    cookie.has_expires = 1;
    cef_time_from_timet(1000, &cookie.expires);
    // The store answers false for an expired cookie although the call had its effect, hence the
    // negation; the look-up below confirms that the stored one is gone.
    removed = !CefCookieManager::GetGlobalManager()->SetCookie("http://a.school.test/", cookie);
  }));
  ASSERT_TRUE(cef_testing::PumpUntil([&] { return removed; }, 5000));
  EXPECT_EQ(L"dom ", names(L"http://a.school.test/"));

  // Supported schemes narrow what may carry cookies.
  CefCookieManager::GetGlobalManager()->SetSupportedSchemes({L"https"});
  EXPECT_EQ(L"", names(L"http://a.school.test/"));
}

// Both names lead to the same local server but count as different hosts for cookies, so a redirect
// between them crosses a host boundary without a second server. The digits in a chain's hops index
// this array.
const char* const kChainHosts[] = {"127.0.0.1", "localhost"};

std::string ChainUrl(int host, const std::string& tag, const std::string& hops) {
  return "http://" + std::string(kChainHosts[host]) + ":" +
         std::to_string(::qvtest::PeerPort("cef_pages")) + "/chain/" + tag + "/" + hops;
}

bool SetCookieAt(const std::string& url, const CefCookie& cookie) {
  // Three states: -1 until the task has run, then 0 for refused or 1 for stored. A task that does
  // not run in time therefore comes out as a failure, like a refusal.
  std::atomic<int> result{-1};
  CefPostTask(TID_IO, CefCreateClosureTask([&] {
    result = CefCookieManager::GetGlobalManager()->SetCookie(url, cookie) ? 1 : 0;
  }));
  cef_testing::PumpUntil([&] { return result.load() != -1; }, 5000);
  return result.load() == 1;
}

// The Cookie header the store allows for `url`, as a load would send it.
std::string AllowedHeader(const std::string& url) {
  std::wstring header;
  for (const CefCookie& c : cef_testing::GetCookies(url)) {
    if (!header.empty()) header += L"; ";
    header += c.name.ToWString() + L"=" + c.value.ToWString();
  }
  return CefString(header).ToString();
}

// What the server saw of the chain `tag`, in order: each request's host (from
// its hops) with the Cookie header it came with.
std::vector<std::pair<std::string, std::string>> ChainRequests(const std::string& tag) {
  std::vector<std::pair<std::string, std::string>> seen;
  std::istringstream lines(ServerLog());
  // The closing slash keeps apart tags that begin alike, such as a chain numbered 1 and one
  // numbered 12.
  const std::string prefix = "/chain/" + tag + "/";
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    const size_t tab = line.find('\t');
    const std::string path = line.substr(0, tab);
    // The text between the first two tabs. For "/chain/t/1.0", a tab, "second=2", a tab and the
    // agent, it gives second=2, and the digit after the prefix gives host 1.
    const std::string cookie = line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1);
    const int host = path[prefix.size()] - '0';
    seen.emplace_back(ChainUrl(host, tag, path.substr(prefix.size())), cookie);
  }
  return seen;
}

// A redirect to another host takes none of the first host's cookies: each
// hop carries what the store gives its own address, and the load ends at
// the last one.
TEST_F(CefRuntimeTest, EachRedirectHopCarriesOnlyItsOwnCookies) {
  ASSERT_NE(0, ::qvtest::PeerPort("cef_pages"));
  CefCookie first;
  first.name = L"first";
  first.value = L"1";
  first.path = L"/";
  ASSERT_TRUE(SetCookieAt(ChainUrl(0, "x", ""), first));
  CefCookie second;
  second.name = L"second";
  second.value = L"2";
  second.path = L"/";
  ASSERT_TRUE(SetCookieAt(ChainUrl(1, "x", ""), second));
  const std::string tag = "fixed" + std::to_string(GetCurrentProcessId());
  // Five hops, so four redirects: across to the other host, within it, back again and across once
  // more. Each request drops the first digit of the one before.
  CefRefPtr<CefBrowser> browser = Open(ChainUrl(0, tag, "0.1.1.0.1"));
  ASSERT_TRUE(WaitFor(L"end 200"));
  EXPECT_EQ(CefString(ChainUrl(1, tag, "1")).ToWString(),
            browser->GetMainFrame()->GetURL().ToWString());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {ChainUrl(0, tag, "0.1.1.0.1"), "first=1"}, {ChainUrl(1, tag, "1.1.0.1"), "second=2"},
      {ChainUrl(1, tag, "1.0.1"), "second=2"},    {ChainUrl(0, tag, "0.1"), "first=1"},
      {ChainUrl(1, tag, "1"), "second=2"},
  };
  EXPECT_EQ(expected, ChainRequests(tag));

  // Eleven redirects are one too many.
  browser->GetMainFrame()->LoadURL(ChainUrl(0, tag + "long", "0.0.0.0.0.0.0.0.0.0.0.0"));
  EXPECT_TRUE(WaitFor(L"error -310"));
}

// Random redirect chains across the two hosts, with random cookies in the
// store (host, path, secure): every request of a chain carries exactly the
// cookies the store allows its own address. QV_REDIRECT_SEED replays a run,
// QV_REDIRECT_CHAINS runs more chains.
TEST_F(CefRuntimeTest, RandomRedirectChainsSendOnlyTheCookiesTheStoreAllows) {
  const char* chains_given = std::getenv("QV_REDIRECT_CHAINS");
  // Text that is not a number reads as 0, and then no chain is run.
  const int chains = chains_given ? std::atoi(chains_given) : 12;
  qvtest::SearchSeeds seeds("redirect-chain-cookies", "QV_REDIRECT_SEED", 1217013, 1,
                            "runs of " + std::to_string(chains) + " chains");
  for (const uint64_t run_seed : seeds) {
    const unsigned seed = static_cast<unsigned>(run_seed);
    ASSERT_NE(0, ::qvtest::PeerPort("cef_pages"));
    // Every choice below is drawn from this generator in a fixed order, which is what makes a seed
    // replay its run. Adding, removing or moving a draw changes what existing seeds produce.
    std::mt19937 random(seed);
    const std::string tag = "s" + std::to_string(seed) + "p" + std::to_string(GetCurrentProcessId());
    // One path is that of a single chain's requests.
    const std::string paths[] = {"/", "/chain", "/chain/" + tag + "-" + std::to_string(chains / 2),
                                 "/page"};
    for (int i = 0; i < 6; ++i) {
      CefCookie cookie;
      cookie.name = L"c" + std::to_wstring(i);
      cookie.value = L"v" + std::to_wstring(random() % 100);
      cookie.path = paths[random() % 4];
      // About one cookie in four is secure. The chains run over http, so these must not show up in
      // any request.
      cookie.secure = random() % 4 == 0;
      cookie.httponly = random() % 2;
      ASSERT_TRUE(SetCookieAt(ChainUrl(static_cast<int>(random() % 2), tag, ""), cookie));
    }
    CefRefPtr<CefBrowser> browser = Open("");
    ASSERT_TRUE(browser);
    for (int chain = 0; chain < chains; ++chain) {
      SCOPED_TRACE("chain " + std::to_string(chain) + ", seed " + std::to_string(seed));
      // One to eight hops, at most seven redirects, stay below the number at which a load fails,
      // so each chain is expected to end with 200.
      const int hops = 1 + static_cast<int>(random() % 8);
      std::string route;
      for (int h = 0; h < hops; ++h) route += (h ? "." : "") + std::to_string(random() % 2);
      const std::string chain_tag = tag + "-" + std::to_string(chain);
      const int ended = client_->Count(L"end 200");
      browser->GetMainFrame()->LoadURL(ChainUrl(route[0] - '0', chain_tag, route));
      ASSERT_TRUE(cef_testing::PumpUntil([&] { return client_->Count(L"end 200") > ended; }, 15000))
          << route;
      const auto requests = ChainRequests(chain_tag);
      // One logged request per hop, the first included. This also guards the loop below, which
      // would pass without checking anything on an empty list.
      EXPECT_EQ(static_cast<size_t>(hops), requests.size()) << route;
      for (const auto& request : requests) {
        // The store itself is asked what this address may receive, so the test keeps no second
        // copy of the matching rules. The answer still holds after the load, since the cookies are
        // set before the first chain starts.
        EXPECT_EQ(AllowedHeader(request.first), request.second) << request.first;
      }
    }
    // The next seed opens a browser of its own, as a run replayed alone does.
    browser->GetHost()->CloseBrowser(true);
    ASSERT_TRUE(cef_testing::PumpUntil([] { return cef_testing::LiveBrowserCount() == 0; }, 10000));
  }
}

}  // namespace
