// The runtime stand-in on its own: values, threads, cookies, loads and the
// two sides of a browser, through a small recording client.
#include <windows.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cef/cef_app.h"
#include "platform/cef/cef_cookie.h"
#include "platform/cef/cef_task.h"
#include "platform/cef/cef_testing.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"

namespace {

std::string PageUrl(const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(::qvtest::PeerPort("cef_pages")) + path;
}

size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

std::string ServerLog() {
  std::string body;
  const std::string url = PageUrl("/log");
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return body;
}

TEST(CefTimeTest, ConvertsBothWays) {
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
  cef_time_t bad;
  bad.year = 2020;
  bad.month = 13;
  bad.day_of_month = 1;
  time_t out = 0;
  EXPECT_EQ(0, cef_time_to_timet(&bad, &out));
}

TEST(CefCommandLineTest, ParsesSwitchesAndArguments) {
  CefRefPtr<CefCommandLine> line = CefCommandLine::CreateCommandLine();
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
  ASSERT_EQ(1u, line->GetArguments().size());
  EXPECT_EQ(L"file.txt", line->GetArguments()[0].ToWString());
}

class Recorder : public CefV8Handler {
 public:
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
  EXPECT_FALSE(object->SetValue(L"f", CefV8Value::CreateInt(1), V8_PROPERTY_ATTRIBUTE_NONE));
  EXPECT_TRUE(object->GetValue(L"f")->IsFunction());
  ASSERT_TRUE(object->SetValue(L"n", CefV8Value::CreateString(L"a"), V8_PROPERTY_ATTRIBUTE_NONE));
  EXPECT_TRUE(object->SetValue(L"n", CefV8Value::CreateInt(2), V8_PROPERTY_ATTRIBUTE_NONE));
  EXPECT_EQ(2, object->GetValue(L"n")->GetIntValue());
  EXPECT_FALSE(object->HasValue(L"missing"));
  EXPECT_FALSE(CefV8Value::CreateString(L"s")->SetValue(L"x", object, V8_PROPERTY_ATTRIBUTE_NONE));

  // Without a context nothing runs.
  EXPECT_FALSE(object->GetValue(L"f")->ExecuteFunction(nullptr, {}));
  EXPECT_TRUE(recorder->names.empty());
}

TEST(CefValuesTest, ProcessMessagesAreCopiedNotShared) {
  CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(L"QV_Test");
  CefRefPtr<CefListValue> args = message->GetArgumentList();
  EXPECT_TRUE(args->SetString(2, L"x"));
  EXPECT_EQ(3u, args->GetSize());
  EXPECT_EQ(VTYPE_NULL, args->GetType(0));
  EXPECT_EQ(L"", args->GetString(0).ToWString());  // wrong type reads empty
  args->SetBool(0, true);
  args->SetInt(1, 7);
  CefRefPtr<CefProcessMessage> copy = message->Copy();
  args->SetString(2, L"changed");
  EXPECT_EQ(L"x", copy->GetArgumentList()->GetString(2).ToWString());
  EXPECT_TRUE(copy->GetArgumentList()->GetBool(0));
  EXPECT_EQ(7, copy->GetArgumentList()->GetInt(1));
  copy->GetArgumentList()->SetReadOnly();
  EXPECT_FALSE(copy->GetArgumentList()->SetInt(1, 8));
  EXPECT_EQ(L"", args->GetString(9).ToWString());
}

// A client that keeps every life-span and load event.
class RecordingClient : public CefClient, public CefLifeSpanHandler, public CefLoadHandler {
 public:
  CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
  CefRefPtr<CefLoadHandler> GetLoadHandler() override { return this; }
  void OnAfterCreated(CefRefPtr<CefBrowser> browser) override {
    std::lock_guard<std::mutex> hold(lock);
    this->browser = browser;
    events.push_back(L"created");
  }
  void OnBeforeClose(CefRefPtr<CefBrowser> browser) override {
    std::lock_guard<std::mutex> hold(lock);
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
  bool Saw(const std::wstring& event) {
    for (const auto& e : Events()) {
      if (e == event) return true;
    }
    return false;
  }

  std::mutex lock;
  std::vector<std::wstring> events;
  CefRefPtr<CefBrowser> browser;
};

class CefRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(::qvtest::HasDisplay());
    CefSettings settings;
    settings.multi_threaded_message_loop = 1;
    settings.user_agent = L"QVTest/1.0";
    ASSERT_TRUE(CefInitialize(CefMainArgs(GetModuleHandleW(nullptr)), settings, nullptr, nullptr));
    parent_ = CreateWindowExW(0, L"STATIC", L"parent", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                              400, 300, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  }
  void TearDown() override {
    CefRefPtr<CefBrowser> browser = client_->Browser();
    if (browser) browser->GetHost()->CloseBrowser(true);
    EXPECT_TRUE(cef_testing::PumpUntil([] { return cef_testing::LiveBrowserCount() == 0; }, 10000));
    EXPECT_TRUE(CefShutdown());
    DestroyWindow(parent_);
  }

  CefRefPtr<CefBrowser> Open(const std::string& url) {
    CefWindowInfo info;
    info.SetAsChild(parent_, RECT{0, 0, 200, 100});
    EXPECT_TRUE(CefBrowserHost::CreateBrowser(info, client_.get(), url, CefBrowserSettings(),
                                              nullptr));
    EXPECT_TRUE(cef_testing::PumpUntil([&] { return client_->Browser() != nullptr; }, 10000));
    return client_->Browser();
  }

  bool WaitFor(const std::wstring& event) {
    return cef_testing::PumpUntil([&] { return client_->Saw(event); }, 15000);
  }

  HWND parent_ = nullptr;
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
      ASSERT_TRUE(CefPostTask(id, CefCreateClosureTask([&, id, i] {
        std::lock_guard<std::mutex> hold(lock);
        seen.push_back(std::to_string(id) + ":" + std::to_string(i) +
                       (CefCurrentlyOn(id) ? "" : " elsewhere"));
      })));
    }
  }
  EXPECT_FALSE(CefPostTask(TID_FILE, CefCreateClosureTask([] {})));
  ASSERT_TRUE(cef_testing::PumpUntil([&] {
    std::lock_guard<std::mutex> hold(lock);
    return seen.size() == 9;
  }, 5000));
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

TEST_F(CefRuntimeTest, ShutdownRefusesWhileABrowserLives) {
  CefRefPtr<CefBrowser> browser = Open("");
  ASSERT_TRUE(browser);
  EXPECT_EQ(1, cef_testing::LiveBrowserCount());
  EXPECT_FALSE(CefShutdown());
  EXPECT_TRUE(CefPostTask(TID_UI, CefCreateClosureTask([] {})));  // still running
}

TEST_F(CefRuntimeTest, LoadsSendTheUserAgentAndTheStoresCookies) {
  ASSERT_NE(0, ::qvtest::PeerPort("cef_pages"));
  bool set = false;
  CefPostTask(TID_IO, CefCreateClosureTask([&set] {
    CefCookie cookie;
    cookie.name = L"a";
    cookie.value = L"1";
    set = CefCookieManager::GetGlobalManager()->SetCookie(PageUrl("/"), cookie);
  }));
  ASSERT_TRUE(cef_testing::PumpUntil([&] { return set; }, 5000));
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
  Sleep(300);
  browser->GetMainFrame()->LoadURL(PageUrl("/page?after-slow"));
  ASSERT_TRUE(WaitFor(L"end 200"));
  EXPECT_TRUE(WaitFor(L"error -3"));
  browser->GetMainFrame()->LoadURL("gopher://127.0.0.1/");
  EXPECT_TRUE(WaitFor(L"error -302"));
  EXPECT_EQ(L"data:text/html,chromewebdata", browser->GetMainFrame()->GetURL().ToWString());
}

// A body past 4 MiB is cut there, and the log says so.
TEST_F(CefRuntimeTest, ABodyCutAtItsLimitIsLogged) {
  const std::string path = "/huge?" + std::to_string(GetCurrentProcessId());
  CefRefPtr<CefBrowser> browser = Open(PageUrl(path));
  ASSERT_TRUE(WaitFor(L"end 200"));
  EXPECT_EQ(L"Huge", cef_testing::GetTitle(browser).ToWString());
  const std::wstring line = L"body cut at 4 MiB: " + CefString(PageUrl(path)).ToWString();
  const std::vector<std::wstring> log = cef_testing::RuntimeLog();
  EXPECT_NE(log.end(), std::find(log.begin(), log.end(), line));
}

TEST_F(CefRuntimeTest, ScriptsAreJournaledOnTheRenderSide) {
  CefRefPtr<CefBrowser> browser = Open("about:blank");
  ASSERT_TRUE(WaitFor(L"end 0"));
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
    bool result = !s.accepted;
    CefPostTask(TID_IO, CefCreateClosureTask([&] {
      CefCookie cookie;
      cookie.name = s.name;
      cookie.value = L"v";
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
  EXPECT_EQ(L"path host dom ", names(L"http://a.school.test/only/more"));
  EXPECT_EQ(L"host dom ", names(L"http://a.school.test/onlyx"));
  EXPECT_EQ(L"host dom sec ", names(L"https://a.school.test/"));
  EXPECT_EQ(L"dom ", names(L"http://b.school.test/"));
  EXPECT_EQ(L"", names(L"http://school.test.evil/"));

  // An expired cookie removes the stored one of that name.
  bool removed = false;
  CefPostTask(TID_IO, CefCreateClosureTask([&] {
    CefCookie cookie;
    cookie.name = L"host";
    cookie.path = L"/";
    cookie.has_expires = 1;
    cef_time_from_timet(1000, &cookie.expires);
    removed = !CefCookieManager::GetGlobalManager()->SetCookie("http://a.school.test/", cookie);
  }));
  ASSERT_TRUE(cef_testing::PumpUntil([&] { return removed; }, 5000));
  EXPECT_EQ(L"dom ", names(L"http://a.school.test/"));

  // Supported schemes narrow what may carry cookies.
  CefCookieManager::GetGlobalManager()->SetSupportedSchemes({L"https"});
  EXPECT_EQ(L"", names(L"http://a.school.test/"));
}

}  // namespace
