/*
 * Runs ClientHandler against a real message loop and local test pages, with the fixture playing
 * the part of the browser control. Each test opens a browser as a child of main_, whose `states`
 * list collects the load messages, and then drives it through the handler or the cef_testing
 * simulators. Since the handler posts its work, results are awaited with PumpUntil instead of
 * being checked at once. TearDown closes every browser again, because the browser count is shared
 * by the whole process.
 */
#include "extentions/src/webkit/client_handler.h"

#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extentions/src/webkit/testing/browser_test_env.h"
#include "platform/cef/cef_testing.h"
#include "testing/starts_threads.h"

namespace ZnLib {
namespace {

using browser_test::MainWindow;
using browser_test::PageUrl;
using browser_test::PumpUntil;
using browser_test::RequestsFor;
using browser_test::UniquePath;

// A handler's browser as the browser control makes it: a child of the main
// window, popups sent outside.
class ClientHandlerTest : public browser_test::RuntimeTest {
 protected:
  void SetUp() override {
    browser_test::RuntimeTest::SetUp();
    handler_ = new ClientHandler();
    // Set before any browser exists, so that the first load messages already have a window to go
    // to.
    handler_->SetMainWindow(main_.get());
    handler_->SetOpenPopupsOutside(true);
    // Records the addresses, so no test starts the system's web browser.
    handler_->SetShellOpenerForTesting([this](const std::wstring& url) { opened_.push_back(url); });
  }

  void TearDown() override {
    handler_->CloseAllBrowsers(true);
    // Closing finishes only as messages are pumped. A browser left over would spoil the counts the
    // next test expects, so the fixture waits for zero before taking down the runtime.
    EXPECT_TRUE(PumpUntil([] { return ClientHandler::GetBrowserCount() == 0; }));
    // Released while the fixture is still whole, because the recorder inside the handler captures
    // `this`.
    handler_ = nullptr;
    browser_test::RuntimeTest::TearDown();
  }

  // Creates the browser at `path` and waits for the load to end.
  CefRefPtr<CefBrowser> Open(const std::string& path, size_t expected_states = 2) {
    CefWindowInfo info;
    info.SetAsChild(main_.get(), RECT{10, 10, 410, 310});
    CefBrowserSettings settings;
    // An empty path creates a browser without an address; no load state is then awaited below.
    EXPECT_TRUE(CefBrowserHost::CreateBrowser(info, handler_.get(), path.empty() ? "" : PageUrl(path),
                                              settings, nullptr));
    EXPECT_TRUE(PumpUntil([&] { return handler_->GetBrowser() != nullptr; }));
    if (!path.empty()) {
      // The default of two states stands for the start and the end of one main frame load.
      EXPECT_TRUE(PumpUntil([&] { return main_.states.size() >= expected_states; }));
    }
    return handler_->GetBrowser();
  }

  // Loads `url` in the main frame and waits until the load has ended (a
  // success or a failure reached the window) and the browser stopped loading.
  void Load(CefRefPtr<CefBrowser> browser, const std::string& url) {
    // Only states after this index count, so the end of an earlier load can't be taken for this
    // one's.
    const size_t before = main_.states.size();
    browser->GetMainFrame()->LoadURL(url);
    EXPECT_TRUE(PumpUntil([&] {
      for (size_t i = before; i < main_.states.size(); ++i) {
        // Anything but a start is an end, good or bad. The browser may still be loading at that
        // moment, so the condition asks for both.
        if (main_.states[i].state != kQVLoadStarted) return !browser->IsLoading();
      }
      return false;
    }));
  }

  MainWindow main_;
  CefRefPtr<ClientHandler> handler_;
  std::vector<std::wstring> opened_;
};

QV_STARTS_THREADS("ClientHandlerTest.*",
                  "the browser runtime runs its tasks on threads of its own");
TEST_F(ClientHandlerTest, MainFrameLoadsPostStartAndEndWithTheHandler) {
  const std::string path = UniquePath("/page", "load");
  CefRefPtr<CefBrowser> browser = Open(path);
  ASSERT_TRUE(browser);
  // The first browser created with the handler became its main one.
  EXPECT_EQ(browser->GetIdentifier(), handler_->GetBrowserId());
  EXPECT_EQ(1, ClientHandler::GetBrowserCount());
  EXPECT_EQ((std::vector<WPARAM>{kQVLoadStarted, kQVLoadSucceeded}), main_.StateValues());
  for (const auto& state : main_.states) {
    // The window tells controls apart by this parameter, so each message must carry the handler's
    // own address.
    EXPECT_EQ(reinterpret_cast<LPARAM>(handler_.get()), state.handler);
  }
  const auto requests = RequestsFor(path);
  // One request shows that opening the browser loaded the page once, with no repeated load.
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ(cef_testing::UserAgent().ToString(), requests[0].user_agent);
  EXPECT_EQ(L"Test page", cef_testing::GetTitle(browser).ToWString());
}

TEST_F(ClientHandlerTest, StatusesOtherThan200AndErrorsPostFailed) {
  CefRefPtr<CefBrowser> browser = Open(UniquePath("/page", "first"));
  ASSERT_TRUE(browser);
  struct Case {
    std::string url;
    std::vector<WPARAM> states;
  } cases[] = {
      {PageUrl("/status/404"), {kQVLoadStarted, kQVLoadFailed}},
      {PageUrl("/status/500"), {kQVLoadStarted, kQVLoadFailed}},
      {PageUrl("/status/200"), {kQVLoadStarted, kQVLoadSucceeded}},
      // Nothing listens on port 1: an error without a start.
      {"http://127.0.0.1:1/", {kQVLoadFailed}},
      {"ftp://127.0.0.1/file", {kQVLoadFailed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Each case compares the complete list of states, so the ones before it have to go.
    main_.states.clear();
    Load(browser, c.url);
    EXPECT_EQ(c.states, main_.StateValues());
  }
  // The last case failed, so the main frame now shows the runtime's own error page and not the
  // address asked for.
  EXPECT_EQ(L"data:text/html,chromewebdata", browser->GetMainFrame()->GetURL().ToWString());
}

TEST_F(ClientHandlerTest, FramesPostOnlyTheirErrors) {
  CefRefPtr<CefBrowser> browser = Open(UniquePath("/page", "frames"));
  ASSERT_TRUE(browser);
  // Removes the two states of the opening load; the three awaited below then belong to the frames
  // page alone.
  main_.states.clear();
  // A frame answered with 404 ends without a message; the frame whose
  // connection closes without an answer fails and switches to the error.
  Load(browser, PageUrl("/frames"));
  // The failing frame's message may come after the main frame's success.
  EXPECT_TRUE(PumpUntil([&] { return main_.states.size() >= 3; }));
  // One start and one success come from the main frame, and the single failure from the frame
  // without an answer. Starts and ends of inner frames post nothing, because OnLoadStart and
  // OnLoadEnd check for the main frame while OnLoadError does not.
  EXPECT_EQ((std::vector<WPARAM>{kQVLoadStarted, kQVLoadSucceeded, kQVLoadFailed}),
            main_.StateValues());
  // The main frame counts too: one plus three inside it.
  EXPECT_EQ(4u, browser->GetFrameCount());
  ASSERT_TRUE(browser->GetFrame(L"inner"));
  EXPECT_EQ(PageUrl("/page?inner"), browser->GetFrame(L"inner")->GetURL().ToString());
}

TEST_F(ClientHandlerTest, ContextMenuOffersOnlyTheDeveloperToolsWhenEnabled) {
  CefRefPtr<CefBrowser> browser = Open(UniquePath("/page", "menu"));
  ASSERT_TRUE(browser);
  struct Case {
    bool enabled;
    int flags;
    size_t items;
  } cases[] = {
      {true, CM_TYPEFLAG_PAGE, 1},
      {true, CM_TYPEFLAG_FRAME, 1},
      {true, CM_TYPEFLAG_EDITABLE, 0},  // no cut, copy or paste either
      {true, CM_TYPEFLAG_LINK, 0},
      {false, CM_TYPEFLAG_PAGE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.flags) + (c.enabled ? " enabled" : " disabled"));
    // The switch is read each time a menu is built, so changing it works on a browser already
    // open.
    handler_->SetDevToolsEnabled(c.enabled);
    const auto items = cef_testing::SimulateContextMenu(browser, c.flags, 5, 5);
    ASSERT_EQ(c.items, items.size());
    if (c.items == 1) {
      EXPECT_EQ(ClientHandler::kShowDevTools, items[0].first);
      EXPECT_EQ(L"&Show DevTools", items[0].second.ToWString());
    }
  }

  handler_->SetDevToolsEnabled(true);
  bool handled = false;
  // Builds the menu once more and chooses the entry, which runs OnContextMenuCommand and opens the
  // tools.
  cef_testing::SimulateContextMenu(browser, CM_TYPEFLAG_PAGE, 5, 5, ClientHandler::kShowDevTools,
                                   &handled);
  EXPECT_TRUE(handled);
  CefRefPtr<CefBrowser> devtools = cef_testing::GetDevToolsBrowser(browser);
  ASSERT_TRUE(devtools);
  EXPECT_TRUE(devtools->IsPopup());
  // The tools' browser shares the handler and is counted beside the page: 1 + 1 = 2.
  EXPECT_EQ(2, ClientHandler::GetBrowserCount());
  wchar_t title[64] = {};
  GetWindowTextW(devtools->GetHost()->GetWindowHandle(), title, 64);
  EXPECT_STREQ(L"DevTools", title);
  // The mask is the sum of the styles set in ShowDevTools: overlapped window 0x00cf0000, clip
  // children 0x02000000, clip siblings 0x04000000 and visible 0x10000000. Other style bits are
  // ignored.
  EXPECT_EQ(static_cast<LONG_PTR>(0x16cf0000),
            GetWindowLongPtrW(devtools->GetHost()->GetWindowHandle(), GWL_STYLE) & 0x16cf0000);
  // The page shows again once the tools are open.
  EXPECT_TRUE(PumpUntil([&] { return !cef_testing::IsHidden(browser); }));
  EXPECT_TRUE(IsWindowVisible(browser->GetHost()->GetWindowHandle()));
}

TEST_F(ClientHandlerTest, PopupsGoToTheShellOnlyForWebAndMailAddresses) {
  CefRefPtr<CefBrowser> browser = Open(UniquePath("/page", "popup"));
  ASSERT_TRUE(browser);
  // The capital letters in the second address check that the scheme is matched without regard to
  // case.
  const std::wstring allowed[] = {L"http://example.test/a", L"HTTPS://example.test/b",
                                  L"mailto:teacher@example.test"};
  const std::wstring refused[] = {L"file:///C:/Windows/notepad.exe", L"\\\\server\\share\\x.exe",
                                  L"javascript:alert(1)", L"ms-settings:network"};
  for (const std::wstring& url : allowed) {
    EXPECT_FALSE(cef_testing::SimulatePopup(browser, url)) << url;
  }
  for (const std::wstring& url : refused) {
    // False means that no popup browser came up, which holds for allowed addresses as well; only
    // the recorded list below tells the two groups apart.
    EXPECT_FALSE(cef_testing::SimulatePopup(browser, url)) << url;
  }
  // The recorder must hold the allowed addresses, unchanged and in order, and none of the refused
  // ones.
  EXPECT_EQ(std::vector<std::wstring>(std::begin(allowed), std::end(allowed)), opened_);
  EXPECT_EQ(1, ClientHandler::GetBrowserCount());
}

TEST_F(ClientHandlerTest, PopupsOpenInTheRuntimeWhenNotSentOutside) {
  CefRefPtr<CefBrowser> browser = Open(UniquePath("/page", "inside"));
  ASSERT_TRUE(browser);
  handler_->SetOpenPopupsOutside(false);
  // With the switch off OnBeforePopup returns false, so the runtime makes a second browser and the
  // shell opener is not called.
  EXPECT_TRUE(cef_testing::SimulatePopup(browser, PageUrl("/page?popup")));
  EXPECT_EQ(2, ClientHandler::GetBrowserCount());
  EXPECT_TRUE(opened_.empty());
  // The first browser stays the main one.
  EXPECT_EQ(browser->GetIdentifier(), handler_->GetBrowserId());
}

TEST_F(ClientHandlerTest, DragsDownloadsQuotaAndPosition) {
  CefRefPtr<CefBrowser> browser = Open(UniquePath("/page", "rules"));
  ASSERT_TRUE(browser);

  // True means the drag was cancelled. A link is refused alone and together with copy, while a
  // copy-only drag is let in.
  EXPECT_TRUE(cef_testing::SimulateDragEnter(browser, L"http://x.test/", DRAG_OPERATION_LINK));
  EXPECT_TRUE(cef_testing::SimulateDragEnter(
      browser, L"http://x.test/", static_cast<DragOperationsMask>(DRAG_OPERATION_COPY | DRAG_OPERATION_LINK)));
  EXPECT_FALSE(cef_testing::SimulateDragEnter(browser, L"", DRAG_OPERATION_COPY));

  // Tests both sides of the limit: exactly kMaxQuotaBytes and one byte more.
  EXPECT_EQ(cef_testing::QuotaAnswer::kGranted,
            cef_testing::SimulateQuotaRequest(browser, L"http://x.test", 209715200));
  EXPECT_EQ(cef_testing::QuotaAnswer::kRefused,
            cef_testing::SimulateQuotaRequest(browser, L"http://x.test", 209715201));

  EXPECT_TRUE(cef_testing::SimulateGeolocationRequest(browser, L"http://x.test"));

  wchar_t documents[MAX_PATH] = {};
  // Asks for the folder with the same flags as GetDownloadPath, so the expected paths fit whatever
  // account runs the test.
  ASSERT_TRUE(SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_PERSONAL | CSIDL_FLAG_CREATE, nullptr,
                                         SHGFP_TYPE_CURRENT, documents)));
  const std::wstring folder = documents;
  // Suggested names and the paths they must become: a non-ASCII name survives the way through
  // UTF-8, folder parts are cut off, and ".." turns into "download".
  struct Case {
    std::wstring suggested;
    std::wstring path;
  } cases[] = {
      {L"报告.pdf", folder + L"\\报告.pdf"},
      {L"..\\..\\Startup\\evil.exe", folder + L"\\evil.exe"},
      {L"../x/y.txt", folder + L"\\y.txt"},
      {L"..", folder + L"\\download"},
  };
  for (const Case& c : cases) {
    const auto answer = cef_testing::SimulateDownload(browser, L"http://x.test/f", c.suggested);
    EXPECT_TRUE(answer.continued) << c.suggested;
    // The user is still asked where to save, even though a full path is proposed.
    EXPECT_TRUE(answer.show_dialog) << c.suggested;
    EXPECT_EQ(c.path, answer.path.ToWString()) << c.suggested;
  }
}

TEST_F(ClientHandlerTest, EveryKeyReachesThePage) {
  CefRefPtr<CefBrowser> browser = Open(UniquePath("/page", "keys"));
  ASSERT_TRUE(browser);
  for (cef_key_event_type_t type : {KEYEVENT_RAWKEYDOWN, KEYEVENT_KEYDOWN, KEYEVENT_CHAR,
                                    KEYEVENT_KEYUP}) {
    for (int editable : {0, 1}) {
      CefKeyEvent event;
      event.type = type;
      event.windows_key_code = VK_SPACE;
      event.focus_on_editable_field = editable;
      // Four event types, each with and without an editable field in focus, make eight events;
      // none may be held back by the handler.
      EXPECT_TRUE(cef_testing::SimulateKeyEvent(browser, event)) << type << " " << editable;
    }
  }
  EXPECT_TRUE(cef_testing::ScriptJournal().empty());
}

TEST_F(ClientHandlerTest, ARenderCrashLoadsTheStartAddressUnlessItCrashedThere) {
  const std::string start = UniquePath("/page", "start");
  // Differs from the page opened next, so that the first crash happens away from the start
  // address.
  handler_->SetStartUrl(PageUrl(start));
  CefRefPtr<CefBrowser> browser = Open(UniquePath("/page", "app"));
  ASSERT_TRUE(browser);

  cef_testing::SimulateRenderProcessCrash(browser);
  // The crash handler starts the load by itself; the test only waits for the address to change.
  EXPECT_TRUE(PumpUntil([&] { return browser->GetMainFrame()->GetURL().ToString() == PageUrl(start); }));
  EXPECT_TRUE(PumpUntil([&] { return !browser->IsLoading(); }));
  // The start page was not opened by the test, so this one request is the reload after the crash.
  EXPECT_EQ(1u, RequestsFor(start).size());

  // Crashing on the start page itself loads nothing more.
  cef_testing::SimulateRenderProcessCrash(browser);
  // The condition never holds, so this simply pumps messages for the given time. A load that must
  // not happen can't be waited for, only given time to show up.
  cef_testing::PumpUntil([] { return false; }, 500);
  EXPECT_EQ(1u, RequestsFor(start).size());
}

TEST_F(ClientHandlerTest, StartAddressAndCursorSwitchComeFromTheCommandLine) {
  CefCommandLine::SetGlobalCommandLineForTesting(
      L"QVTeacher.exe --url=http://127.0.0.1/app --mouse-cursor-change-disabled");
  // The constructor reads the command line once, so the handler from SetUp is too early and is
  // replaced. The new one needs its window again.
  handler_ = new ClientHandler();
  handler_->SetMainWindow(main_.get());
  EXPECT_EQ("http://127.0.0.1/app", handler_->GetStartUrl());
  // No address is passed, so the start address stays a stored value and nothing is loaded from it.
  CefRefPtr<CefBrowser> browser = Open("");
  ASSERT_TRUE(browser);
  // The cursor setting is applied to the browser in OnAfterCreated, so it needs a real browser to
  // be seen.
  EXPECT_TRUE(browser->GetHost()->IsMouseCursorChangeDisabled());

  CefCommandLine::SetGlobalCommandLineForTesting(L"QVTeacher.exe");
  CefRefPtr<ClientHandler> plain = new ClientHandler();
  // Without the "url" switch the built-in default counts.
  EXPECT_EQ(ClientHandler::kDefaultStartUrl, plain->GetStartUrl());
}

TEST_F(ClientHandlerTest, BrowserWindowFollowsRectAndVisibility) {
  CefRefPtr<CefBrowser> browser = Open(UniquePath("/page", "rect"));
  ASSERT_TRUE(browser);
  HWND window = browser->GetHost()->GetWindowHandle();
  ASSERT_NE(nullptr, window);
  EXPECT_EQ(main_.get(), GetParent(window));

  handler_->SetBrowserRect(20, 30, 320, 230);
  EXPECT_TRUE(PumpUntil([&] {
    RECT rect;
    GetWindowRect(window, &rect);
    // GetWindowRect answers in screen coordinates, while SetBrowserRect takes those of the parent
    // window, so the corner is converted before comparing.
    POINT origin = {rect.left, rect.top};
    ScreenToClient(main_.get(), &origin);
    RECT page;
    GetClientRect(GetWindow(window, GW_CHILD), &page);
    // The edges 20, 30, 320, 230 mean an origin of (20, 30) and a size of 300 by 200. The child's
    // width of 300 shows that the page area followed the window.
    return origin.x == 20 && origin.y == 30 && rect.right - rect.left == 300 &&
           rect.bottom - rect.top == 200 && page.right == 300;
  }));

  handler_->SetBrowserVisible(false);
  // SetVisibleOnUI changes the window and the browser's hidden state, and both have to arrive.
  EXPECT_TRUE(PumpUntil([&] { return !IsWindowVisible(window) && cef_testing::IsHidden(browser); }));
  handler_->SetBrowserVisible(true);
  EXPECT_TRUE(PumpUntil([&] { return IsWindowVisible(window) && !cef_testing::IsHidden(browser); }));
}

TEST_F(ClientHandlerTest, ProcessMessagesGoToTheDelegatesUntilOneTakesThem) {
  // Notes each message name and declines it, so it never keeps a message from another delegate.
  struct Recorder : ClientHandler::ProcessMessageDelegate {
    bool OnProcessMessageReceived(CefRefPtr<ClientHandler> handler, CefRefPtr<CefBrowser> browser,
                                  CefProcessId source, CefRefPtr<CefProcessMessage> message) override {
      names.push_back(message->GetName().ToWString());
      return false;
    }
    std::vector<std::wstring> names;
  };
  CefRefPtr<Recorder> recorder = new Recorder();
  // Its class differs from that of the delegate the handler adds for itself, so the check for one
  // of each type lets it in.
  handler_->AddProcessMessageDelegate(recorder.get());
  CefRefPtr<CefBrowser> browser = Open(UniquePath("/page", "messages"));
  ASSERT_TRUE(browser);

  // Focus changes are the handler's own; the router's queries are the
  // router's; everything else reaches the delegates.
  cef_testing::SimulateFocusChange(browser, cef_testing::FocusTarget::kTextField);
  CefRefPtr<CefV8Value> query = CefV8Value::CreateObject(nullptr);
  query->SetValue(L"request", CefV8Value::CreateString(L"hello"), V8_PROPERTY_ATTRIBUTE_NONE);
  // The page's query function sends its request through the message router, which should take it
  // before the delegates are asked.
  cef_testing::CallPageFunction(browser->GetIdentifier(), {L"cefQuery"}, {query});
  // Waits until the messages have really travelled; an empty recorder would prove nothing before
  // that.
  EXPECT_TRUE(PumpUntil([&] { return cef_testing::MessageJournal().size() >= 3; }));
  EXPECT_TRUE(recorder->names.empty());
  // False means that every delegate was asked and none took the message. The recorder therefore
  // saw it in whatever order the set holds them.
  EXPECT_FALSE(handler_->OnProcessMessageReceived(browser, PID_RENDERER,
                                                  CefProcessMessage::Create(L"QV_StopQuavera")));
  EXPECT_EQ(std::vector<std::wstring>{L"QV_StopQuavera"}, recorder->names);
}

}  // namespace
}  // namespace ZnLib
