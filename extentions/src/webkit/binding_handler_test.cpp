/*
 * Tests the page bridge from a call on "client" to the message at the main window, with the
 * browser runtime running. BindingHandlerTest opens a browser inside a BridgeWindow, which records
 * what the bridge posts, while the journal of process messages shows the step in between. A test
 * sets the BridgeConfig, calls Open, calls a page function and then pumps until the result is in,
 * since messages arrive asynchronously. OneShotServer plays the local HTTP server. The settings
 * are shared by the whole process, so the fixture sets them before a test and clears them after
 * it.
 */
#include "extentions/src/webkit/binding_handler.h"

#include <winsock2.h>

#include <shlobj.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/foundation/log_impl.h"
#include "extentions/src/webkit/testing/browser_test_env.h"
#include "src/client/qv_config_manager.h"
#include "src/client/qv_path_utils.h"
#include "testing/scoped_temp_dir.h"
#include "testing/loopback_http.h"
#include "testing/starts_threads.h"

namespace ZnLib {
namespace {

using browser_test::PageUrl;
using browser_test::PumpUntil;
using browser_test::UniquePath;

// The main window as the bridge sees it: keeps every page-bridge message,
// payloads decoded and freed as the real one does.
class BridgeWindow {
 public:
  // For 1042, 1047 and 1048 wparam is the address of a payload that Proc has already deleted, so
  // tests must read the decoded fields instead. The fields that don't belong to a message keep
  // their empty values.
  struct Received {
    UINT id;
    WPARAM wparam;
    LPARAM lparam;
    int paper_id = 0;
    std::string page_text;
    std::wstring text;
  };

  BridgeWindow() {
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = Proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QVBridgeTestMain";
    // The class stays registered after the first window, so later calls fail and change nothing;
    // the result is not needed. The window gets `this` as its creation parameter, which Proc picks
    // up.
    RegisterClassExW(&wc);
    window_ = CreateWindowExW(0, L"QVBridgeTestMain", L"main", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                              50, 50, 640, 480, nullptr, nullptr, GetModuleHandleW(nullptr), this);
  }
  ~BridgeWindow() { DestroyWindow(window_); }
  BridgeWindow(const BridgeWindow&) = delete;
  BridgeWindow& operator=(const BridgeWindow&) = delete;
  HWND get() const { return window_; }

  std::vector<Received> received;
  // Kept apart from received, so that clearing the messages or comparing their ids is not
  // disturbed by page loads. Open waits on this count.
  size_t load_states = 0;

 private:
  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // The object's address arrives with WM_NCCREATE and is stored for later messages. Windows may
    // send a message before this one, when the stored value is still null, hence the null checks
    // below.
    if (msg == WM_NCCREATE) {
      SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(
                            reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams));
    }
    auto* self = reinterpret_cast<BridgeWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self != nullptr && msg == WM_QV_BROWSER_LOAD_STATE) {
      ++self->load_states;
      return 0;
    }
    // These seven ids are the bridge's window messages. They end here with 0, while others go on
    // to the default procedure.
    if (self != nullptr && msg >= 1042 && msg <= 1048) {
      Received r{msg, wParam, lParam, 0, {}, {}};
      if (msg == 1042) {
        // Receiving the message means owning its payload: the fields are copied out first, then
        // the object is deleted. Without the delete each StartQuavera call in a test would leak
        // one.
        auto* param = reinterpret_cast<QVStartExamParam*>(wParam);
        r.paper_id = param->paper_id;
        r.page_text = param->text;
        delete param;
      } else if (msg == 1047 || msg == 1048) {
        auto* text = reinterpret_cast<std::wstring*>(wParam);
        r.text = *text;
        delete text;
      }
      self->received.push_back(r);
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
  }
  HWND window_;
};

// Has no scheme, so a caller must add one before it can serve as an origin.
std::wstring Host() { return L"127.0.0.1:" + std::to_wstring(::qvtest::PeerPort("cef_pages")); }

class BindingHandlerTest : public browser_test::RuntimeTest {
 protected:
  // The loopback origin is what gives the test pages their "client". It is set here, before Open,
  // because the host list is read while the page's context is being set up.
  void SetUp() override {
    browser_test::RuntimeTest::SetUp();
    binding_handler::BridgeConfig config;
    config.hosts = {L"https://school.example", L"http://" + Host()};
    binding_handler::SetBridgeConfig(config);
  }
  // The order matters: the fixture lets go of the browser, asks for the close and pumps until no
  // browser is left, and only then drops the handler and the settings. The count is checked with
  // EXPECT, so a browser that won't close still lets the rest of the cleanup run.
  void TearDown() override {
    browser_ = nullptr;
    if (handler_) handler_->CloseAllBrowsers(true);
    EXPECT_TRUE(PumpUntil([] { return ClientHandler::GetBrowserCount() == 0; }));
    handler_ = nullptr;
    binding_handler::SetBridgeConfig({});
    browser_test::RuntimeTest::TearDown();
  }

  // A failed ASSERT leaves just this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // end the test too. Otherwise they would go on with a null browser_.
  void Open(const std::string& path = "/page") {
    handler_ = new ClientHandler();
    handler_->SetMainWindow(main_.get());
    CefWindowInfo info;
    info.SetAsChild(main_.get(), RECT{0, 0, 300, 200});
    ASSERT_TRUE(CefBrowserHost::CreateBrowser(info, handler_.get(),
                                              PageUrl(UniquePath(path, "bridge")),
                                              CefBrowserSettings(), nullptr));
    // Creating the browser only starts the work, so the browser is fetched after two load state
    // messages have come in.
    ASSERT_TRUE(PumpUntil([&] { return main_.load_states >= 2; }));
    browser_ = handler_->GetBrowser();
    ASSERT_TRUE(browser_);
  }

  // Passes the arguments as strings, numbers included, which is the form the browser side parses:
  // paper 12 goes in as "12".
  CefRefPtr<CefV8Value> Call(const wchar_t* function, std::vector<std::wstring> texts) {
    CefV8ValueList arguments;
    for (const auto& text : texts) arguments.push_back(CefV8Value::CreateString(text));
    return cef_testing::CallPageFunction(browser_->GetIdentifier(), {L"client", function},
                                         arguments);
  }

  // Messages of the bridge seen by the browser side so far.
  std::vector<cef_testing::MessageRecord> BridgeMessages() {
    std::vector<cef_testing::MessageRecord> found;
    for (const auto& record : cef_testing::MessageJournal()) {
      // The journal is not limited to this browser or to the bridge, so records are picked by
      // browser id and by the "QV_" prefix. It also grows during a test, so callers compare
      // counts.
      if (record.browser_id == browser_->GetIdentifier() &&
          record.name.ToWString().compare(0, 3, L"QV_") == 0) {
        found.push_back(record);
      }
    }
    return found;
  }

  BridgeWindow main_;
  CefRefPtr<ClientHandler> handler_;
  CefRefPtr<CefBrowser> browser_;
};

QV_STARTS_THREADS("BindingHandlerTest.*",
                  "the browser runtime runs its tasks on threads of its own");
TEST_F(BindingHandlerTest, ClientCarriesTheEightReadOnlyFunctions) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const int id = browser_->GetIdentifier();
  CefRefPtr<CefV8Value> client = cef_testing::ReadPageValue(id, {L"client"});
  ASSERT_TRUE(client);
  std::vector<CefString> keys;
  client->GetKeys(keys);
  std::vector<std::wstring> names;
  for (const auto& key : keys) names.push_back(key.ToWString());
  // Compares lists, not sets, so a change in the order of registration fails here as well as a
  // missing name.
  EXPECT_EQ((std::vector<std::wstring>{L"StartQuavera", L"StopQuavera", L"SetWindowState",
                                       L"GetClientVersion", L"ExamResDownload", L"GetTaskListSize",
                                       L"GetUserInfo", L"StartScanTool"}),
            names);
  // The page can't swap a function, but it can replace the whole object.
  EXPECT_FALSE(cef_testing::AssignPageValue(id, {L"client", L"StopQuavera"},
                                            CefV8Value::CreateInt(1)));
  EXPECT_TRUE(cef_testing::ReadPageValue(id, {L"client", L"StopQuavera"})->IsFunction());
  EXPECT_TRUE(cef_testing::AssignPageValue(id, {L"client"}, CefV8Value::CreateInt(1)));
}

TEST_F(BindingHandlerTest, FramesOutsideTheWebApplicationGetNoClient) {
  // Replaces the fixture's settings before Open. The loopback origin is not in the new list, so
  // the test page itself is the refused frame. OriginsOf lowers the case, writes out the default
  // port and drops the entry that is no address.
  binding_handler::BridgeConfig config;
  config.hosts = binding_handler::OriginsOf(
      {L"https://School.Example/home", L"http://school.example:8080/monitor",
       L"https://api.example:8443/login", L"https://secure.example:443/", L"not an address"});
  EXPECT_EQ((std::vector<std::wstring>{L"https://school.example:443", L"http://school.example:8080",
                                       L"https://api.example:8443", L"https://secure.example:443"}),
            config.hosts);
  binding_handler::SetBridgeConfig(config);
  ASSERT_NO_FATAL_FAILURE(Open());
  EXPECT_FALSE(cef_testing::ReadPageValue(browser_->GetIdentifier(), {L"client"}));

  struct Case {
    const wchar_t* url;
    bool allowed;
  } cases[] = {
      // Origins compare without case and with the schemes' default ports.
      {L"https://school.example/index", true},
      {L"https://SCHOOL.example?x", true},
      {L"https://School.Example:443/", true},
      {L"http://school.example:8080/", true},
      // The scheme is part of the origin: the http page of an https host (an
      // http frame, a downgrade) is another place, and the other way round.
      {L"http://school.example/", false},
      {L"http://school.example:443/", false},
      {L"https://school.example:8080/", false},
      {L"https://api.example:8443/exam", true},
      {L"http://api.example:8443/exam", false},
      {L"https://api.example/exam", false},
      {L"https://secure.example/", true},
      {L"http://secure.example/", false},
      {L"https://school.example.evil.test/", false},
      {L"https://evil.test/?school.example", false},
      {L"https://user@school.example/", true},
      {L"https://school.example@evil.test/", false},
      // Addresses a browser and the fetch could read as two places are
      // nobody's: the fetch takes "school.example\\" as user info and loads
      // from evil.test, a browser ends the host at the backslash.
      {L"https://school.example\\@evil.test/x", false},
      {L"https://school.example\\.evil.test/", false},
      {L"https://a@b@school.example/", false},
      {L"https://school.%65xample/", false},
      {L"https://school.example\t/", false},
      {L"https:///school.example/", false},
      {L"file:///c:/school.example", false},
      {L"about:blank", false},
  };
  for (const Case& c : cases) {
    // Calls the check directly with the list built above, so no page has to load; the address in
    // the message names the row that failed.
    EXPECT_EQ(c.allowed, binding_handler::IsBridgeFrame(c.url, config)) << c.url;
  }
  // An entry without a scheme names no origin and lets nothing in.
  config.hosts = {L"school.example", L"school.example:80"};
  EXPECT_FALSE(binding_handler::IsBridgeFrame(L"http://school.example/", config));
  EXPECT_FALSE(binding_handler::IsBridgeFrame(L"https://school.example/", config));
}

// A frame refused its "client" is logged once per place (scheme, host and
// port), however many of its pages load: the log shows which host a host
// list misses without filling up with one line per frame.
TEST(BindingHandlerLogTest, ARefusedPlaceIsLoggedOncePerPlace) {
  // The set of places already logged lives as long as the process. The logonce host names must
  // therefore not be refused by an earlier test, or their lines would be missing from this log.
  qvtest::ScopedTempDir dir;
  const std::wstring log = dir.Join(L"bridge.log");
  ASSERT_TRUE(LogImpl::Instance().Init(log));
  binding_handler::BridgeConfig config;
  config.hosts = {L"http://school.example"};
  for (const wchar_t* url :
       {L"http://a.logonce.example/index", L"http://A.logonce.example/other?x=1",
        L"http://a.logonce.example:80/#part", L"https://a.logonce.example/",
        L"https://a.logonce.example:443/again", L"http://b.logonce.example:8080/",
        L"http://b.logonce.example:8080/x", L"http://school.example/"}) {
    // The result doesn't matter here, since the test looks at what the call leaves in the log.
    binding_handler::IsBridgeFrame(url, config);
  }
  LogImpl::Instance().Release();

  const std::string text = qvtest::ReadFileBytes(log);
  auto count = [&text](const std::string& place) {
    const std::string line = "no \"client\" for frames of " + place;
    size_t n = 0;
    // Moves on by one character after a hit, so repeated lines are counted one by one and a second
    // line for a place gives 2.
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  // The first three addresses share this place: case, path and the written-out port 80 make no
  // difference. The two https addresses count separately, as the scheme is part of the key.
  EXPECT_EQ(1u, count("http://a.logonce.example:80")) << text;
  EXPECT_EQ(1u, count("https://a.logonce.example:443")) << text;
  EXPECT_EQ(1u, count("http://b.logonce.example:8080")) << text;
  // This origin is in the list, so it is accepted before the logging code is reached.
  EXPECT_EQ(0u, count("http://school.example")) << text;
}

// The handler carries the bridge's delegate from the start; installing it
// again leaves one, so a page's call still becomes one window message.
TEST_F(BindingHandlerTest, InstallingTheDelegateAgainKeepsEachCallSingle) {
  ASSERT_NO_FATAL_FAILURE(Open());
  binding_handler::InstallProcessMessageDelegate(handler_);
  main_.received.clear();
  Call(L"StopQuavera", {});
  ASSERT_TRUE(PumpUntil([&] { return !main_.received.empty(); }, 5000));
  // The condition never holds, so this pumps for the whole time. A second message from a doubled
  // delegate would get its chance to arrive; checking right after the first one would miss it.
  cef_testing::PumpUntil([] { return false; }, 300);
  EXPECT_EQ(1u, main_.received.size());
}

TEST_F(BindingHandlerTest, PageCallsBecomeWindowMessages) {
  ASSERT_NO_FATAL_FAILURE(Open());
  struct Step {
    const wchar_t* function;
    std::vector<std::wstring> texts;
    // An empty list means that the browser side refuses the call: the process message still
    // arrives, but no window message follows.
    std::vector<UINT> ids;  // messages expected from this call
  } steps[] = {
      {L"StartQuavera", {L"12", L"abc"}, {1042}},
      {L"StartQuavera", {L"12"}, {}},
      {L"StartQuavera", {L"", L"abc"}, {}},
      {L"StopQuavera", {}, {1043}},
      {L"SetWindowState", {L"3"}, {1044}},
      {L"SetWindowState", {L"3", L"1"}, {1045}},
      {L"SetWindowState", {L"3", L"0"}, {}},
      {L"SetWindowState", {}, {}},
      {L"ExamResDownload", {}, {1046}},
      {L"GetUserInfo", {L""}, {}},
      {L"GetUserInfo", {L"x"}, {1047}},
      {L"StartScanTool", {L"\"a\":1, 'b'"}, {1048}},
      {L"StartScanTool", {}, {}},
  };
  // The journal is never cleared between steps, so each step expects exactly one record more than
  // the count kept here.
  size_t messages_before = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(std::wstring(step.function) + L" " + std::to_wstring(step.texts.size()));
    main_.received.clear();
    CefRefPtr<CefV8Value> result = Call(step.function, step.texts);
    // These functions set no return value, which may show up as a null pointer or as undefined.
    EXPECT_TRUE(result == nullptr || result->IsUndefined());
    // Every call reaches the browser side as one process message.
    ASSERT_TRUE(PumpUntil([&] { return BridgeMessages().size() == messages_before + 1; }, 5000));
    messages_before = BridgeMessages().size();
    const auto record = BridgeMessages().back();
    EXPECT_EQ(std::wstring(L"QV_") + step.function, record.name.ToWString());
    // For a step with no expected ids this condition holds at once. The fixed pump after it is
    // what gives an unwanted message time to show up, for example one posted for StartQuavera with
    // a single argument.
    PumpUntil([&] { return main_.received.size() >= step.ids.size(); }, 2000);
    cef_testing::PumpUntil([] { return false; }, 100);
    std::vector<UINT> ids;
    for (const auto& r : main_.received) ids.push_back(r.id);
    EXPECT_EQ(step.ids, ids);
    for (const auto& r : main_.received) EXPECT_EQ(0, r.lparam);
    // There is no payload to look at when nothing was posted, and index 0 would be out of range.
    if (main_.received.empty()) continue;
    const auto& got = main_.received[0];
    switch (got.id) {
      case 1042:
        EXPECT_EQ(12, got.paper_id);
        EXPECT_EQ("abc", got.page_text);
        break;
      case 1044:
      case 1045:
        EXPECT_EQ(3u, got.wparam);
        break;
      case 1043:
      case 1046:
        EXPECT_EQ(0u, got.wparam);
        break;
      case 1047:
        EXPECT_EQ(L"x", got.text);
        break;
      case 1048:
        EXPECT_EQ(L"\"a\":1, 'b'", got.text);
        break;
    }
  }
}

TEST_F(BindingHandlerTest, StartQuaveraKeepsPageTextAsUtf8AndPaperIdAsWtoi) {
  ASSERT_NO_FATAL_FAILURE(Open());
  Call(L"StartQuavera", {L"-7x", L"第二页"});
  ASSERT_TRUE(PumpUntil([&] { return !main_.received.empty(); }, 5000));
  // Parsing stops at the first character that is no digit, so "-7x" gives -7. The three characters
  // of the text take three bytes each in UTF-8, nine in all.
  EXPECT_EQ(-7, main_.received[0].paper_id);
  EXPECT_EQ("\xE7\xAC\xAC\xE4\xBA\x8C\xE9\xA1\xB5", main_.received[0].page_text);
}

TEST_F(BindingHandlerTest, GetClientVersionAnswersInTheRenderSideAndSendsAnIgnoredMessage) {
  ASSERT_NO_FATAL_FAILURE(Open());
  CefRefPtr<CefV8Value> version = Call(L"GetClientVersion", {});
  ASSERT_TRUE(version);
  ASSERT_TRUE(version->IsString());
  EXPECT_EQ(QVPathUtils::GetClientVersion(), version->GetStringValue().ToWString());
  // The message is sent although the answer is already there. The browser side has no branch for
  // its name, so after a further pump the main window must still have received nothing.
  ASSERT_TRUE(PumpUntil([&] { return BridgeMessages().size() == 1; }, 5000));
  EXPECT_EQ(L"QV_GetClientVersion", BridgeMessages()[0].name.ToWString());
  cef_testing::PumpUntil([] { return false; }, 200);
  EXPECT_TRUE(main_.received.empty());
}

// Answers one HTTP request on a loopback port with a fixed body.
class OneShotServer {
 public:
  explicit OneShotServer(std::string body) : body_(std::move(body)) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    uint16_t port = 0;
    // Listening starts before the thread does, so a client can connect as soon as it knows the
    // port, even if accept has not been called yet.
    listener_ = qvtest::ListenOnLoopback(1, &port);
    port_ = port;
    thread_ = std::thread([this] {
      SOCKET peer = accept(listener_, nullptr, nullptr);
      // The destructor closes the listener, which makes a waiting accept fail; this ends the
      // thread when no request ever came.
      if (peer == INVALID_SOCKET) return;
      char buffer[2048];
      std::string request;
      // A request may arrive in several pieces, so reading goes on until the blank line that ends
      // the headers, or until the peer closes or fails.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const int got = recv(peer, buffer, sizeof(buffer), 0);
        if (got <= 0) break;
        request.append(buffer, got);
      }
      path = request.substr(0, request.find("\r\n"));
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " +
                                std::to_string(body_.size()) +
                                "\r\nConnection: close\r\n\r\n" + body_;
      send(peer, reply.data(), static_cast<int>(reply.size()), 0);
      closesocket(peer);
    });
  }
  // Closing the listener comes first, or join would wait forever on an accept that no one answers.
  // WSACleanup comes last because the thread may still be using its sockets until it is joined.
  ~OneShotServer() {
    closesocket(listener_);
    thread_.join();
    WSACleanup();
  }
  OneShotServer(const OneShotServer&) = delete;
  OneShotServer& operator=(const OneShotServer&) = delete;
  int port() const { return port_; }
  // Holds the whole request line, such as "GET /getTaskSize HTTP/1.1". The thread writes it before
  // it sends the reply, so a test may read it once its request has been answered.
  std::string path;

 private:
  std::string body_;
  SOCKET listener_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(BindingHandlerTest, GetTaskListSizeReadsTheLocalServer) {
  int free_port;
  {
    OneShotServer server("7");
    // Starts from the current settings and changes just the port. A fresh BridgeConfig would lose
    // the fixture's hosts, and the page would get no "client" to call.
    binding_handler::BridgeConfig config = binding_handler::GetBridgeConfig();
    config.local_server_port = server.port();
    binding_handler::SetBridgeConfig(config);
    ASSERT_NO_FATAL_FAILURE(Open());
    CefRefPtr<CefV8Value> size = Call(L"GetTaskListSize", {});
    ASSERT_TRUE(size);
    ASSERT_TRUE(size->IsInt());
    EXPECT_EQ(7, size->GetIntValue());
    EXPECT_EQ("GET /getTaskSize HTTP/1.1", server.path);
    free_port = server.port();
  }
  // Nobody listens any more: 0. No process message either way.
  CefRefPtr<CefV8Value> size = Call(L"GetTaskListSize", {});
  ASSERT_TRUE(size);
  EXPECT_EQ(0, size->GetIntValue());
  // GetTaskListSize is answered by the render side alone and never calls send, so two calls leave
  // the journal empty.
  EXPECT_TRUE(BridgeMessages().empty());
  (void)free_port;

  // A server answers one request, so each body gets its own. An empty body and one without leading
  // digits give 0, while "12abc" gives 12.
  for (const char* body : {"", "abc", "12abc"}) {
    OneShotServer server(body);
    EXPECT_EQ(std::string(body) == "12abc" ? 12 : 0,
              binding_handler::ReadTaskListSize(server.port()))
        << body;
  }
}

// The web application's own calls, made by the page's script in the engine:
// each reaches the main window with its payload, and the answers reach the
// script.
TEST_F(BindingHandlerTest, PageScriptDrivesTheClient) {
  // The page's script makes its calls on its own while it loads, so the server and its port have
  // to be in place before Open.
  OneShotServer local_server("5");
  binding_handler::BridgeConfig config = binding_handler::GetBridgeConfig();
  config.local_server_port = local_server.port();
  binding_handler::SetBridgeConfig(config);
  ASSERT_NO_FATAL_FAILURE(Open("/bridge"));
  const int id = browser_->GetIdentifier();
  auto result = [&](const wchar_t* name) {
    return cef_testing::ReadPageValue(id, {L"results", name});
  };
  ASSERT_TRUE(result(L"stopKept"));
  // The src script ran first, the functions stayed read-only.
  EXPECT_EQ(L"string", result(L"external")->GetStringValue().ToWString());
  EXPECT_EQ(L"function", result(L"stopKept")->GetStringValue().ToWString());
  EXPECT_EQ(QVPathUtils::GetClientVersion(), result(L"version")->GetStringValue().ToWString());
  ASSERT_TRUE(result(L"tasks")->IsInt());
  EXPECT_EQ(5, result(L"tasks")->GetIntValue());
  EXPECT_EQ("GET /getTaskSize HTTP/1.1", local_server.path);

  ASSERT_TRUE(PumpUntil([&] { return main_.received.size() >= 7; }, 5000));
  // Waits a little longer after the seventh message, so that an eighth would be caught by the
  // comparison of ids.
  cef_testing::PumpUntil([] { return false; }, 200);
  std::vector<UINT> ids;
  for (const auto& r : main_.received) ids.push_back(r.id);
  EXPECT_EQ((std::vector<UINT>{1042, 1043, 1044, 1045, 1046, 1047, 1048}), ids);
  // The id check above doesn't stop the test, and the lines below index up to 6, so a wrong count
  // has to end it here.
  if (ids.size() != 7) return;
  EXPECT_EQ(12, main_.received[0].paper_id);
  EXPECT_EQ(CefString(L"第二页 \"quoted\" \\ end").ToString(), main_.received[0].page_text);
  EXPECT_EQ(3u, main_.received[2].wparam);
  EXPECT_EQ(3u, main_.received[3].wparam);
  EXPECT_EQ(L"{\"name\":\"李雷\",\"id\":7}", main_.received[5].text);
  EXPECT_EQ(L"{\"members\":[1,2]}", main_.received[6].text);
}

// Without a port from the browser process, the render side takes the local
// server's port from the config.cfg of the edition the browser side names.
// It reads that file into a store of its own: the program's settings, their
// unsaved changes, the process's edition and the bridge settings stay as the
// UI thread (here the test's thread) left them.
TEST_F(BindingHandlerTest, TheRenderSideReadsItsEditionsPortAndWritesNoSettingOfTheProgram) {
  qvtest::ScopedTempDir appdata;
  QVPathUtils::SetAppDataForTesting(appdata.Path());
  OneShotServer inner_server("4");
  const struct {
    // The two files name different ports. If the render side read the Teacher file it would ask
    // port 1 and not the server that answers "4", so the result shows which file was used.
    const wchar_t* folder;
    int port;
  } editions[] = {{L"Teacher", 1}, {L"Teacher_Inner", inner_server.port()}};
  for (const auto& edition : editions) {
    const std::wstring folder = appdata.Path() + L"\\Quavera\\" + edition.folder;
    // Creates the folder with its parents first, because writing a profile string makes the file
    // but not the folder it lies in.
    SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
    WritePrivateProfileStringW(L"LOCALSERVER", L"Port", std::to_wstring(edition.port).c_str(),
                               (folder + L"\\config.cfg").c_str());
  }
  QVConfigManager& settings = QVConfigManager::Instance();
  const int exit_type = settings.GetIntValue(L"SETTING", L"ExitType");
  // Always differs from the current value: 5 becomes 6, and anything else becomes 5. A reload of
  // the settings would therefore be visible as a change back.
  const int changed = exit_type == 5 ? 6 : 5;  // a value no file here holds
  ASSERT_TRUE(settings.SetIntValue(L"SETTING", L"ExitType", changed));  // unsaved
  ASSERT_FALSE(QVPathUtils::IsInnerPlatform());
  const bool edition = false;
  binding_handler::BridgeConfig config = binding_handler::GetBridgeConfig();
  config.local_server_port = 0;
  // Names the edition that the process itself is not in. If the render side switched the process's
  // edition to find its file, edition_after would differ from edition.
  config.inner_edition = !edition;
  binding_handler::SetBridgeConfig(config);
  ASSERT_NO_FATAL_FAILURE(Open());
  // Looks at the render side's command line to show that the edition, and 0 for the port, really
  // travelled there before the call depends on them.
  binding_handler::BridgeConfig carried;
  ASSERT_TRUE(binding_handler::ReadBridgeSwitches(cef_testing::RenderProcessCommandLine(),
                                                  &carried));
  EXPECT_EQ(!edition, carried.inner_edition);
  EXPECT_EQ(0, carried.local_server_port);
  CefRefPtr<CefV8Value> size = Call(L"GetTaskListSize", {});
  // The results are taken first, then the settings are put back, and the checks come last.
  // ASSERT_TRUE returns at once on failure, and a check before the cleanup could leave later tests
  // with a changed edition and a deleted data folder.
  const bool edition_after = QVPathUtils::IsInnerPlatform();
  const int exit_type_after = settings.GetIntValue(L"SETTING", L"ExitType");
  const DWORD writer = binding_handler::BridgeConfigWriterForTesting();
  QVPathUtils::SetInnerPlatform(edition);
  settings.SetIntValue(L"SETTING", L"ExitType", exit_type);
  QVPathUtils::ClearAppDataForTesting();
  ASSERT_TRUE(size);
  EXPECT_EQ(4, size->GetIntValue());
  EXPECT_EQ(edition, edition_after) << "the render side changed the process's edition";
  EXPECT_EQ(changed, exit_type_after)
      << "the render side reloaded the settings over the UI thread's change";
  // The settings were last written by this test on its own thread, so another id here means that a
  // different thread has called SetBridgeConfig since.
  EXPECT_EQ(GetCurrentThreadId(), writer) << "the render side wrote the bridge settings";
}

TEST(BindingHandlerSwitchesTest, RenderProcessReadsWhatTheBrowserProcessWrote) {
  binding_handler::BridgeConfig written;
  written.hosts = {L"https://a.example:443", L"http://b.example:81"};
  written.local_server_port = 9183;
  written.inner_edition = true;
  CefRefPtr<CefCommandLine> command_line = CefCommandLine::CreateCommandLine();
  // Starts from a command line that already has a switch, as the bridge's switches are appended to
  // what is there.
  command_line->InitFromString(L"QVTeacher.exe --type=renderer");
  binding_handler::AppendBridgeSwitches(written, command_line);
  binding_handler::BridgeConfig read;
  ASSERT_TRUE(binding_handler::ReadBridgeSwitches(command_line, &read));
  // Both entries coming back in order shows that the comma-joined list splits into the same hosts,
  // with the colons of scheme and port intact.
  EXPECT_EQ(written.hosts, read.hosts);
  EXPECT_EQ(9183, read.local_server_port);
  EXPECT_TRUE(read.inner_edition);

  CefRefPtr<CefCommandLine> plain = CefCommandLine::CreateCommandLine();
  plain->InitFromString(L"QVTeacher.exe");
  // Without the hosts switch the function returns before it touches its output, so read still
  // holds the values from the first command line.
  EXPECT_FALSE(binding_handler::ReadBridgeSwitches(plain, &read));
}

}  // namespace
}  // namespace ZnLib
