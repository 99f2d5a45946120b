/*
 * Runs a browser control inside a real skinned window against a local page server and checks the
 * outcome from several sides: the requests the server received, the overlays shown, the text
 * drawn, and the journal of scripts run. A test's Open call builds the window on a server address
 * and pumps messages until the first load has ended. After that, most waits are a PumpUntil on a
 * condition, because the browser works on threads of its own. Window, start address and bridge
 * configuration belong to the fixture, whose TearDown undoes them in a fixed order. The last test
 * checks script escaping without a window.
 */
#include "extentions/src/webkit/ui_webkit.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "extentions/src/webkit/set_cookie_task.h"
#include "extentions/src/webkit/testing/browser_test_env.h"
#include "platform/cef/cef_testing.h"
#include "platform/paneloom/ui_animation_manager.h"
#include "platform/paneloom/ui_paint_manager.h"
#include "platform/paneloom/ui_test_hooks.h"
#include "platform/paneloom/ui_vertical_layout.h"
#include "platform/paneloom/ui_window_impl_base.h"
#include "src/client/qv_path_utils.h"
#include "testing/host_tool.h"
#include "testing/scoped_temp_dir.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"

namespace ZnLib {
namespace {

using browser_test::PageUrl;
using browser_test::PumpUntil;
using browser_test::RequestsFor;
using browser_test::UniquePath;
using Paneloom::UITestHooks;

// A skinned window whose whole layout is the browser control.
class BrowserWnd : public Paneloom::UIWindowImplBase {
 public:
  // Both members are initialised before the body runs, so an OnCreate that arrives while Create is
  // still running finds the address, and the webkit_ it stores is not reset afterwards.
  explicit BrowserWnd(const std::wstring& home) : home_(home) {
    Create(nullptr, L"browser control", WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN, 0, 40, 40, 640,
           480);
  }
  UIWebkit* webkit() const { return webkit_; }

 protected:
  const wchar_t* GetWindowClassName() const override { return L"QVWebkitTestWnd"; }
  // Builds the window's content in code: the paint manager gets its window first, then the fonts,
  // then the finished control tree, and the base class handles the message last.
  LRESULT OnCreate(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) override {
    paint_manager_.Init(hwnd_);
    paint_manager_.AddFont(L"default", L"Microsoft YaHei", 12, false, false, false, true);
    paint_manager_.AddFont(L"font12_bold", L"Microsoft YaHei", 12, true, false, false);
    paint_manager_.AddFont(L"underline", L"Microsoft YaHei", 12, false, true, false);
    auto* root = new Paneloom::UIVerticalLayout();
    // The inset fixes the control's size: a window 640 wide leaves 640 - 20 - 20 = 600 for the
    // browser, and one of 700 leaves 660. The first test relies on these numbers.
    root->SetInset(RECT{20, 20, 20, 20});
    root->SetBkColor(0xFFF4F6F8);
    webkit_ = new UIWebkit();
    // Set before the control joins the tree, so the address is there when the first layout reaches
    // it.
    webkit_->SetAttribute(L"homepage", home_);
    root->Add(webkit_);
    paint_manager_.AttachDialog(root);
    return UIWindowImplBase::OnCreate(uMsg, wParam, lParam, handled);
  }

 private:
  std::wstring home_;
  UIWebkit* webkit_ = nullptr;
};

// A font, for this process only, that is the one a font asked for by the
// Chinese (GB2312) character set alone gets, and that has glyphs for the
// Chinese characters but none for Latin text: what a user's Wine had. Wine
// gives such a request the first family, in name order, that declares the
// set, so the family's name sorts before the installed ones.
class HanOnlyFont {
 public:
  // '!' (0x21) sorts before digits and letters. Keep the name plain ASCII and free of single
  // quotes, since the constructor narrows it character by character and puts it between quotes in
  // a command line. It must also fit LF_FACESIZE, the buffer CharsetPick reads the face into.
  static constexpr const wchar_t* kFamily = L"!QV Han Only";

  // Has a Python script write the font file into the temporary folder, then registers that file
  // with GDI. A failure in either step leaves added_ false and the reason in why_, so a test must
  // check Ready() before relying on the font.
  HanOnlyFont() : file_(dir_.Join(L"han_only.ttf")) {
    using qvtest::HostTool;
    const std::wstring family(kFamily);
    const std::string script = HostTool::UnixPath(qvtest::SourceDir()) +
                               "/extentions/src/webkit/testdata/make_han_font.py";
    const std::string out = HostTool::UnixPath(dir_.Path()) + "/han_only.ttf";
    if (!HostTool::Run("/usr/bin/python3 '" + script + "' '" +
                           std::string(family.begin(), family.end()) + "' '" + out + "'",
                       dir_.Join(L"made"), why_)) {
      return;
    }
    // AddFontResourceExW returns the number of fonts added, so 0 means failure. FR_PRIVATE keeps
    // the font out of other processes and ties it to this one's lifetime.
    added_ = AddFontResourceExW(file_.c_str(), FR_PRIVATE, nullptr) > 0;
    if (!added_) why_ = "the made font was not added (error " + std::to_string(GetLastError()) + ")";
  }
  ~HanOnlyFont() {
    // Removal has to name the same path and flags as the registration, or GDI does not match the
    // two.
    if (added_) RemoveFontResourceExW(file_.c_str(), FR_PRIVATE, nullptr);
  }
  HanOnlyFont(const HanOnlyFont&) = delete;
  HanOnlyFont& operator=(const HanOnlyFont&) = delete;

  bool Ready() const { return added_; }
  const std::string& Why() const { return why_; }

  // The face a font asked for by the Chinese character set alone gets.
  static std::wstring CharsetPick() {
    // Height and character set are the only fields filled in. The face name stays blank, which
    // leaves the choice of family to the font mapper.
    LOGFONTW query = {};
    query.lfHeight = -12;
    query.lfCharSet = GB2312_CHARSET;
    HFONT font = CreateFontIndirectW(&query);
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ previous = SelectObject(dc, font);
    wchar_t face[LF_FACESIZE] = {};
    // Reports the face GDI really selected into the DC, not what the request said.
    GetTextFaceW(dc, LF_FACESIZE, face);
    // The font has to leave the DC before DeleteObject, because GDI does not delete an object that
    // is still selected.
    SelectObject(dc, previous);
    DeleteDC(dc);
    DeleteObject(font);
    return face;
  }

 private:
  // Declared first because file_ is built from it. It is also destroyed last, after the destructor
  // body has unregistered the font, so the file is no longer registered when its folder goes.
  qvtest::ScopedTempDir dir_;
  std::wstring file_;
  bool added_ = false;
  std::string why_;
};

// Fixture that owns one window at a time. The helpers that reach into the browser expect Open to
// have succeeded.
class UIWebkitTest : public browser_test::RuntimeTest {
 protected:
  void SetUp() override {
    browser_test::RuntimeTest::SetUp();
    // The page server's loopback origin stands for the web application's.
    const std::string port = std::to_string(::qvtest::PeerPort("cef_pages"));
    binding_handler::BridgeConfig config;
    // The port is made of ASCII digits, so copying it character by character into a wide string is
    // exact.
    config.hosts = {L"http://127.0.0.1:" + std::wstring(port.begin(), port.end())};
    binding_handler::SetBridgeConfig(config);
  }
  // The order matters: the window goes first so its browsers start closing, the wait lets them
  // finish, and only then are the bridge configuration and the runtime taken down.
  void TearDown() override {
    window_.reset();  // the control closes its browsers
    // EXPECT rather than ASSERT: if the browsers don't close in time, the rest of the teardown
    // still has to run.
    EXPECT_TRUE(PumpUntil([] { return ClientHandler::GetBrowserCount() == 0; }));
    binding_handler::SetBridgeConfig({});
    browser_test::RuntimeTest::TearDown();
  }

  // Opens the window on `path` and waits for the first load to end.
  void Open(const std::string& path) {
    // Kept for the whole test, since later checks compare the browser's address with it. The
    // ASSERTs below leave Open only, not the calling test, which goes on after a failure here.
    home_ = PageUrl(path);
    window_.reset(new BrowserWnd(CefString(home_).ToWString()));
    ASSERT_NE(nullptr, window_->GetHWND());
    ASSERT_TRUE(PumpUntil([&] { return Browser() != nullptr; }));
    ASSERT_TRUE(PumpUntil([&] { return Ended(); }));
  }

  // Null until the control has a handler and that handler has a browser, so Open polls it.
  // BrowserWindow() uses the result unchecked and is therefore for use after Open.
  CefRefPtr<CefBrowser> Browser() {
    CefRefPtr<ClientHandler> handler = window_->webkit()->GetHandler();
    return handler ? handler->GetBrowser() : nullptr;
  }
  HWND BrowserWindow() { return Browser()->GetHost()->GetWindowHandle(); }
  bool LoadingShown() { return window_->webkit()->GetLoadingOverlay()->IsVisible(); }
  bool ErrorShown() { return window_->webkit()->GetErrorOverlay()->IsVisible(); }
  // A load has ended and the control shows its outcome.
  bool Ended() { return Browser() && !Browser()->IsLoading() && !LoadingShown(); }

  std::string home_;
  std::unique_ptr<BrowserWnd> window_;
};

QV_STARTS_THREADS("UIWebkitTest.*", "the browser runtime runs its tasks on threads of its own");
TEST_F(UIWebkitTest, FirstLayoutCreatesTheBrowserAndShowsThePage) {
  const std::string path = UniquePath("/page", "home");
  Open(path);
  EXPECT_EQ(1, cef_testing::LiveBrowserCount());
  EXPECT_FALSE(ErrorShown());
  EXPECT_TRUE(PumpUntil([&] { return IsWindowVisible(BrowserWindow()) != FALSE; }));
  EXPECT_EQ(window_->GetHWND(), GetParent(BrowserWindow()));
  // A render crash would bring the control's own start address back.
  EXPECT_EQ(home_, window_->webkit()->GetHandler()->GetStartUrl());
  const LONG style = static_cast<LONG>(GetWindowLongPtrW(BrowserWindow(), GWL_STYLE));
  // The mask makes this a test for the required bits alone; other styles may be set as well.
  EXPECT_EQ(0x56010000, style & 0x56010000);

  const auto requests = RequestsFor(path);
  ASSERT_EQ(1u, requests.size());
  const std::string suffix = " /QV " + CefString(QVPathUtils::GetClientVersion()).ToString();
  // Guards the subtraction below: sizes are unsigned, so an agent shorter than the suffix, say 6
  // characters against 8, would wrap round and make substr throw.
  ASSERT_GE(requests[0].user_agent.size(), suffix.size());
  EXPECT_EQ(suffix, requests[0].user_agent.substr(requests[0].user_agent.size() - suffix.size()));
  // Position 0 means the agent starts with this text; a match further in would not do.
  EXPECT_EQ(0u, requests[0].user_agent.find("Mozilla/5.0 (Windows NT "));

  const CefBrowserSettings& settings = window_->webkit()->GetBrowserSettings();
  EXPECT_EQ(STATE_DISABLED, settings.caret_browsing);
  EXPECT_EQ(STATE_ENABLED, settings.plugins);
  EXPECT_EQ(STATE_ENABLED, settings.file_access_from_file_urls);
  EXPECT_EQ(STATE_DISABLED, settings.web_security);
  EXPECT_EQ(STATE_DISABLED, settings.text_area_resize);
  EXPECT_EQ(STATE_ENABLED, settings.application_cache);
  EXPECT_EQ(STATE_DISABLED, settings.webgl);
  // [DEVTOOLS] Enable is off unless the configuration says otherwise.
  EXPECT_TRUE(cef_testing::SimulateContextMenu(Browser(), CM_TYPEFLAG_PAGE, 1, 1).empty());

  // Both overlays sit centred over the control.
  Paneloom::UIPaintManager* manager = Paneloom::UIPaintManager::FromWindow(window_->GetHWND());
  EXPECT_TRUE(manager->GetAnimationManager().IsAnimating(window_->webkit()->GetSpinner(),
                                                         Paneloom::UIAnimationManager::kRotate));
  // With the window 640 wide the control is 600 wide, so the error overlay's left padding checked
  // below comes to (600 - 200) / 2 = 200.
  const RECT control = window_->webkit()->GetPos();
  EXPECT_EQ(130, window_->webkit()->GetLoadingOverlay()->GetFixedWidth());
  EXPECT_EQ((control.right - control.left - 200) / 2,
            window_->webkit()->GetErrorOverlay()->GetPadding().left);

  // Later layouts only move the one browser.
  SetWindowPos(window_->GetHWND(), nullptr, 0, 0, 700, 520, SWP_NOMOVE | SWP_NOZORDER);
  // Both conditions are needed. Before the new layout, browser and control still agree at the old
  // width of 600, and comparing just the two would pass too early; 700 - 20 - 20 = 660 proves the
  // resize arrived.
  EXPECT_TRUE(PumpUntil([&] {
    RECT rect;
    GetWindowRect(BrowserWindow(), &rect);
    const RECT now = window_->webkit()->GetPos();
    return rect.right - rect.left == now.right - now.left && now.right - now.left == 660;
  }));
  EXPECT_EQ(1, cef_testing::LiveBrowserCount());
  // Moving the window tells the browser's host.
  const int moves = cef_testing::MoveOrResizeNotifications(Browser());
  // SWP_NOSIZE makes this a pure move, so the notification cannot be put down to a changed size.
  SetWindowPos(window_->GetHWND(), nullptr, 60, 70, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  EXPECT_TRUE(PumpUntil([&] { return cef_testing::MoveOrResizeNotifications(Browser()) > moves; }));
  // The result is ignored because the folder may be left from an earlier test or run.
  CreateDirectoryW((::qvtest::BuildDir() + L"\\screenshots").c_str(), nullptr);
  UITestHooks::CaptureWindowToPng(window_->GetHWND(),
                                  ::qvtest::BuildDir() + L"\\screenshots\\ui_webkit_loaded.png");
  // The area's address and load state are drawn, not boxes: its font has a
  // glyph for every character shown.
  const std::wstring shown = cef_testing::AreaText(Browser());
  EXPECT_NE(std::wstring::npos, shown.find(L"http://127.0.0.1:"));
  // A negative value is waited out first, so that the comparison with 0 below is made on a real
  // count.
  EXPECT_TRUE(PumpUntil([&] { return cef_testing::AreaMissingGlyphs(Browser()) >= 0; }));
  EXPECT_EQ(0, cef_testing::AreaMissingGlyphs(Browser())) << "drawn as boxes";
}

TEST_F(UIWebkitTest, AddressAndLoadStateAreNotBoxesWhereTheCharsetFontHasNoLatin) {
  // Must come before Open, so the font is already registered when the browser area is first drawn.
  HanOnlyFont han_only;
  ASSERT_TRUE(han_only.Ready()) << han_only.Why();
  // Checks the premise: if the mapper picked another font, the glyph checks below would pass
  // without having tested anything.
  ASSERT_EQ(std::wstring(HanOnlyFont::kFamily), HanOnlyFont::CharsetPick())
      << "the font without Latin glyphs is not the one the character set alone picks";

  const std::string path = UniquePath("/monitor", "glyphs");
  Open(path);
  // The leading newline requires the title at the start of a line of its own, so the same
  // characters inside the address would not count.
  EXPECT_TRUE(PumpUntil([&] {
    return cef_testing::AreaText(Browser()).find(L"\n\x8003\x8BD5\x76D1\x63A7") !=
           std::wstring::npos;
  }));
  EXPECT_TRUE(PumpUntil([&] { return cef_testing::AreaMissingGlyphs(Browser()) >= 0; }));
  CreateDirectoryW((::qvtest::BuildDir() + L"\\screenshots").c_str(), nullptr);
  UITestHooks::CaptureWindowToPng(window_->GetHWND(),
                                  ::qvtest::BuildDir() + L"\\screenshots\\ui_webkit_monitor.png");
  // The address, the load state and the Chinese title all have glyphs in
  // the font the area was drawn in.
  const std::wstring shown = cef_testing::AreaText(Browser());
  // Position 0 pins the order of the text: the address, then the load state, then whatever
  // follows.
  EXPECT_EQ(0u, shown.find(CefString(PageUrl(path)).ToWString() + L"\nLoaded, HTTP 200\n"))
      << testing::PrintToString(shown);
  EXPECT_EQ(0, cef_testing::AreaMissingGlyphs(Browser()))
      << "drawn as boxes: " << testing::PrintToString(shown);
}

TEST_F(UIWebkitTest, A404ShowsTheErrorOverlayAndRetryLoadsTheSameAddress) {
  const std::string path = UniquePath("/status/404", "retry");
  Open(path);
  // The server did answer, so this is a completed load; the status code alone has to bring up the
  // error overlay.
  EXPECT_TRUE(ErrorShown());
  EXPECT_FALSE(LoadingShown());
  EXPECT_TRUE(PumpUntil([&] { return !IsWindowVisible(BrowserWindow()); }));
  CreateDirectoryW((::qvtest::BuildDir() + L"\\screenshots").c_str(), nullptr);
  UITestHooks::CaptureWindowToPng(window_->GetHWND(),
                                  ::qvtest::BuildDir() + L"\\screenshots\\ui_webkit_error.png");

  ASSERT_TRUE(UITestHooks::Click(window_->GetHWND(), UIWebkit::kRetryLinkId));
  // Checked without pumping messages in between, so the click itself has to switch the overlays,
  // before the new load reports anything.
  EXPECT_TRUE(LoadingShown());
  EXPECT_FALSE(ErrorShown());
  // Two requests are the first load plus the retry. The same path answers 404 again, so the error
  // overlay has to return.
  EXPECT_TRUE(PumpUntil([&] { return RequestsFor(path).size() == 2 && ErrorShown(); }));
}

TEST_F(UIWebkitTest, RetryOnTheErrorPageLoadsTheStartAddress) {
  const std::string path = UniquePath("/page", "errorpage");
  Open(path);
  // An address where the connection is expected to fail, so unlike the 404 test there is no answer
  // from a server.
  Browser()->GetMainFrame()->LoadURL("http://127.0.0.1:1/");
  ASSERT_TRUE(PumpUntil([&] { return ErrorShown() && !Browser()->IsLoading(); }));
  // The main frame now holds the runtime's own error page. Reloading that address would just show
  // the error again, which is why Reload has to go back to the start address.
  EXPECT_EQ(L"data:text/html,chromewebdata", Browser()->GetMainFrame()->GetURL().ToWString());

  window_->webkit()->Reload();
  EXPECT_TRUE(PumpUntil([&] { return RequestsFor(path).size() == 2 && Ended(); }));
  EXPECT_FALSE(ErrorShown());
  EXPECT_EQ(home_, Browser()->GetMainFrame()->GetURL().ToString());
}

TEST_F(UIWebkitTest, HidingTheControlHidesTheBrowserAndDropsLoadStates) {
  Open(UniquePath("/page", "hide"));
  ASSERT_TRUE(PumpUntil([&] { return IsWindowVisible(BrowserWindow()) != FALSE; }));
  window_->webkit()->SetVisible(false);
  EXPECT_TRUE(PumpUntil([&] { return !IsWindowVisible(BrowserWindow()); }));

  // A failure while hidden leaves the overlays as they were.
  PostMessageW(window_->GetHWND(), WM_QV_BROWSER_LOAD_STATE, kQVLoadFailed,
               reinterpret_cast<LPARAM>(window_->webkit()->GetHandler().get()));
  // Nothing is supposed to happen, so there is no condition to wait for; a fixed 100 ms gives the
  // posted message time to be handled.
  UITestHooks::PumpMessages(100);
  EXPECT_FALSE(window_->webkit()->GetErrorOverlay()->IsVisible());

  window_->webkit()->SetVisible(true);
  EXPECT_TRUE(PumpUntil([&] { return IsWindowVisible(BrowserWindow()) != FALSE; }));
  // Messages of another handler are not the control's.
  PostMessageW(window_->GetHWND(), WM_QV_BROWSER_LOAD_STATE, kQVLoadFailed, 1);
  UITestHooks::PumpMessages(100);
  // The control is visible this time, so being hidden can't be why the message was dropped. What
  // differs is its LPARAM, 1, which is not the control's handler.
  EXPECT_FALSE(ErrorShown());
}

TEST_F(UIWebkitTest, PageCallsRunInTheMainFrameWithTheTextsAsGiven) {
  UIWebkit detached;
  detached.ExecuteJavaScript(L"nothing()");  // no browser yet: nothing happens
  Open(UniquePath("/page", "calls"));
  // Cleared after the load, so the journal's entries can be matched by index with the calls below.
  cef_testing::ClearScriptJournal();
  UIWebkit* webkit = window_->webkit();
  const std::wstring prefix = L"document.getElementById('container').contentWindow.";
  webkit->LoadPaperLoading(L"50%");
  webkit->LoadPaperFailed(L"it's gone");
  // Quotes and backslashes are escaped one by one: b\c inside the JSON reaches the script as b\\c
  // and reads as b\c again once the page has parsed the literal.
  webkit->LoadPaperSuccess(L"{\"a\":\"b\\c\"}");
  // The quote in the text must not end the script's string literal. Escaped, the whole text stays
  // one argument and evil( is not run as a call.
  webkit->StartExamJump(12, L"abc');evil('");
  webkit->JumpVeltra(L"a", L"b\nc", L"d");
  webkit->NewClientMsg(L"教师", L"192.168.1.2");
  webkit->ExecuteJavaScript(prefix + L"jumpMonitor()");
  const std::vector<std::wstring> expected = {
      prefix + L"clientLoadPaper('loading', '50%')",
      prefix + L"clientLoadPaper('failed', 'it\\'s gone')",
      prefix + L"clientLoadPaper('success', '{\\\"a\\\":\\\"b\\\\c\\\"}')",
      prefix + L"startExamJump('12', 'abc\\');evil(\\'')",
      prefix + L"jumpVeltra('a', 'b\\nc', 'd')",
      prefix + L"new_client_msg('教师', '192.168.1.2')",
      prefix + L"jumpMonitor()",
  };
  // The loop below indexes the journal by the expected list, so the sizes have to agree before it
  // starts.
  ASSERT_TRUE(PumpUntil([&] { return cef_testing::ScriptJournal().size() == expected.size(); }));
  const auto journal = cef_testing::ScriptJournal();
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(expected[i], journal[i].code.ToWString());
    EXPECT_TRUE(journal[i].main_frame);
    // The scripts run in the main frame and reach the container through contentWindow, so the
    // recorded address is the outer page's.
    EXPECT_EQ(home_, journal[i].frame_url.ToString());
    EXPECT_TRUE(journal[i].script_url.empty());
    EXPECT_EQ(0, journal[i].start_line);
  }
}

TEST_F(UIWebkitTest, TheLoginCookieGoesWithTheFirstLoadAndEveryPath) {
  const std::string path = UniquePath("/page", "cookie");
  // The main window hands the cookie over before the browser exists.
  PostSetCookieTask(CefString(PageUrl(path)).ToWString(), L"QVSESSION", L"s3cr3t",
                    static_cast<int64_t>(time(nullptr)) + 3600);
  Open(path);
  auto requests = RequestsFor(path);
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("QVSESSION=s3cr3t", requests[0].cookie);

  // The cookie was set with the first page's address; this load shows that it goes to another path
  // on the host too.
  const std::string other = UniquePath("/page/deeper", "cookie");
  Browser()->GetMainFrame()->LoadURL(PageUrl(other));
  ASSERT_TRUE(PumpUntil([&] { return RequestsFor(other).size() == 1 && Ended(); }));
  EXPECT_EQ("QVSESSION=s3cr3t", RequestsFor(other)[0].cookie);
}

// The same calls run for real in the web application's container frame:
// every argument arrives as the text given.
TEST_F(UIWebkitTest, PageCallsReachTheContainerFrameUnchanged) {
  Open(UniquePath("/app", "container"));
  const int id = Browser()->GetIdentifier();
  // Evaluates in the container frame itself. The result can be null while that frame is not ready,
  // so the polling conditions test it before use.
  auto eval = [&](const std::wstring& code) {
    return cef_testing::EvaluateScript(id, L"container", code);
  };
  // A call made before the frame has defined its functions would fail in the page and be missing
  // from the list, so wait for one of them to exist.
  ASSERT_TRUE(PumpUntil([&] {
    CefRefPtr<CefV8Value> type = eval(L"typeof jumpMonitor");
    return type && type->GetStringValue().ToWString() == L"function";
  }));
  // Gathers what could break a quoted script string: both quotes, backslashes, one of them before
  // a quote, a line break, U+2028, which older JavaScript treats as a line end, a closing script
  // tag and text outside ASCII.
  const std::wstring tricky =
      L"q' \" \\ \\' \r\n" + std::wstring(1, wchar_t(0x2028)) + L" </script> 中文";
  UIWebkit* webkit = window_->webkit();
  webkit->LoadPaperLoading(tricky);
  webkit->LoadPaperFailed(L"it's gone");
  webkit->LoadPaperSuccess(L"{\"a\":\"b\\c\"}");
  webkit->StartExamJump(12, tricky);
  webkit->JumpVeltra(L"a", tricky, L"");
  webkit->NewClientMsg(L"教师", L"192.168.1.2");
  const std::wstring prefix = L"document.getElementById('container').contentWindow.";
  // ExecuteJavaScript takes finished code, not a text to be quoted, so the caller writes the whole
  // expression.
  webkit->ExecuteJavaScript(prefix + L"jumpFeedback()");
  webkit->ExecuteJavaScript(prefix + L"jumpMonitor()");
  const std::vector<std::vector<std::wstring>> expected = {
      {L"clientLoadPaper", L"loading", tricky},
      {L"clientLoadPaper", L"failed", L"it's gone"},
      {L"clientLoadPaper", L"success", L"{\"a\":\"b\\c\"}"},
      {L"startExamJump", L"12", tricky},
      {L"jumpVeltra", L"a", tricky, L""},
      {L"new_client_msg", L"教师", L"192.168.1.2"},
      {L"jumpFeedback"},
      {L"jumpMonitor"},
  };
  ASSERT_TRUE(PumpUntil([&] {
    CefRefPtr<CefV8Value> count = eval(L"calls.length");
    return count && count->GetIntValue() == static_cast<int>(expected.size());
  }));
  // Rebuilds each recorded call as its name followed by its arguments; calls[3], for example, must
  // give startExamJump, 12 and the tricky text.
  for (size_t i = 0; i < expected.size(); ++i) {
    const std::wstring call = L"calls[" + std::to_wstring(i) + L"]";
    std::vector<std::wstring> got = {eval(call + L".name")->GetStringValue().ToWString()};
    const int count = eval(call + L".args.length")->GetIntValue();
    for (int j = 0; j < count; ++j) {
      CefRefPtr<CefV8Value> argument = eval(call + L".args[" + std::to_wstring(j) + L"]");
      // The type counts as well: the number 12 given to StartExamJump has to arrive as the string
      // "12".
      EXPECT_TRUE(argument->IsString());
      got.push_back(argument->GetStringValue().ToWString());
    }
    EXPECT_EQ(expected[i], got) << i;
  }
}

// The account and password go to jumpVeltra only while the main frame
// holds a page of the web application (an origin the bridge gives
// "client"); with another origin's document there, or a data: one,
// nothing is run, and the control's other calls go on.
TEST_F(UIWebkitTest, JumpVeltraRunsOnlyWhereTheMainFrameIsTheWebApplication) {
  const std::string port = std::to_string(::qvtest::PeerPort("cef_pages"));
  Open(UniquePath("/app", "veltra"));
  UIWebkit* webkit = window_->webkit();
  // Searches whatever the journal holds since it was last cleared, so a step must clear it before
  // making its own call.
  auto veltra_ran = [] {
    for (const cef_testing::ScriptRecord& record : cef_testing::ScriptJournal()) {
      if (record.code.ToWString().find(L"jumpVeltra(") != std::wstring::npos) return true;
    }
    return false;
  };
  auto marker_ran = [](const std::wstring& marker) {
    for (const cef_testing::ScriptRecord& record : cef_testing::ScriptJournal()) {
      if (record.code.ToWString().find(marker) != std::wstring::npos) return true;
    }
    return false;
  };
  cef_testing::ClearScriptJournal();
  // The positive case comes first: it shows that the journal records the call when it does run,
  // without which the absences below would prove nothing.
  webkit->JumpVeltra(L"t", L"pa55word", L"x");
  EXPECT_TRUE(PumpUntil(veltra_ran)) << "not run in the web application's page";

  // The first entry is the same server and port under another host name. Origins compare the host
  // as written, so localhost is not 127.0.0.1.
  const std::string elsewhere[] = {
      "http://localhost:" + port + UniquePath("/app", "other-origin"),
      "data:text/html,<iframe id='container' src='/container'></iframe>",
      "about:blank",
  };
  for (const std::string& address : elsewhere) {
    SCOPED_TRACE(address);
    Browser()->GetMainFrame()->LoadURL(address);
    // Waits for both the new address and the end of loading, so the calls below can't meet the
    // previous document.
    ASSERT_TRUE(PumpUntil([&] {
      return Browser()->GetMainFrame()->GetURL().ToString() == address && !Browser()->IsLoading();
    }));
    cef_testing::ClearScriptJournal();
    webkit->JumpVeltra(L"t", L"pa55word", L"x");
    // The marker goes out after JumpVeltra. Once it shows up in the journal, a jumpVeltra call
    // made before it would be there too, so its absence can be checked without guessing at a
    // delay.
    const std::wstring marker = L"after" + std::to_wstring(GetTickCount64());
    webkit->NewClientMsg(marker, L"127.0.0.9");
    ASSERT_TRUE(PumpUntil([&] { return marker_ran(marker); }));
    EXPECT_FALSE(veltra_ran()) << "the password went to " << address;
  }
}

// Without a "container" frame a call fails in the page, is logged, and the
// page and the control go on; so they do after a script that never ends,
// stopped by the runtime's default time limit (the client sets none).
TEST_F(UIWebkitTest, APageWithoutTheContainerLogsTheCallAndGoesOn) {
  Open(UniquePath("/page", "nocontainer"));
  const int id = Browser()->GetIdentifier();
  // getElementById gives null on this page, and reading contentWindow from null throws the
  // TypeError looked for in the log below.
  window_->webkit()->JumpVeltra(L"a", L"b", L"c");
  window_->webkit()->ExecuteJavaScript(L"for (;;) {}");
  // Sent after the endless loop, so the variable can exist only if that script was stopped and the
  // page went on running code.
  window_->webkit()->ExecuteJavaScript(L"var alive = 'yes';");
  ASSERT_TRUE(PumpUntil([&] {
    CefRefPtr<CefV8Value> alive = cef_testing::EvaluateScript(id, L"", L"alive");
    return alive && alive->IsString();
  }));
  // A log line has to name both this page and the error, so another test's entries in the same log
  // don't count.
  for (const wchar_t* error : {L"TypeError", L"timeout"}) {
    bool logged = false;
    for (const std::wstring& line : cef_testing::RuntimeLog()) {
      logged = logged || (line.find(L"nocontainer") != std::wstring::npos &&
                          line.find(error) != std::wstring::npos);
    }
    EXPECT_TRUE(logged) << error;
  }
  window_->webkit()->Reload();
  // Cuts the server's origin off the full address, leaving the path under which the requests are
  // counted.
  const std::string path = home_.substr(home_.find("/page"));
  EXPECT_TRUE(PumpUntil([&] { return RequestsFor(path).size() == 2; }));
}

// The login's cookie is the web application's: its pages read it, another
// host's pages don't.
TEST_F(UIWebkitTest, TheLoginCookieIsVisibleToTheWebApplicationOnly) {
  const std::string path = UniquePath("/cookies", "script");
  const int64_t expires = static_cast<int64_t>(time(nullptr)) + 3600;
  PostSetCookieTask(CefString(PageUrl(path)).ToWString(), L"QVSESSION", L"s3cr3t", expires);
  Open(path);
  const int id = Browser()->GetIdentifier();
  CefRefPtr<CefV8Value> seen = cef_testing::ReadPageValue(id, {L"seen"});
  ASSERT_TRUE(seen);
  EXPECT_EQ(L"QVSESSION=s3cr3t", seen->GetStringValue().ToWString());

  std::string other = PageUrl(path);
  other.replace(other.find("127.0.0.1"), 9, "localhost");
  Browser()->GetMainFrame()->LoadURL(other);
  // Waits for the document's own address to change, so that the value read next is not the one the
  // previous page left.
  ASSERT_TRUE(PumpUntil([&] {
    CefRefPtr<CefV8Value> url = cef_testing::EvaluateScript(id, L"", L"location.href");
    return url && url->GetStringValue().ToString() == other && Ended();
  }));
  seen = cef_testing::ReadPageValue(id, {L"seen"});
  ASSERT_TRUE(seen);
  EXPECT_EQ(L"", seen->GetStringValue().ToWString());
}

TEST(EscapeScriptStringTest, KeepsTheTextsValue) {
  const struct {
    // Strings with a length rather than plain pointers, so the last case keeps the 6 characters it
    // is given, the NUL in second place included.
    std::wstring in;
    std::wstring out;
  } cases[] = {
      {L"plain 文字", L"plain 文字"},
      {L"'", L"\\'"},
      {L"\\", L"\\\\"},
      {L"a\r\nb", L"a\\r\\nb"},
      {L"\"", L"\\\""},
      {std::wstring(1, wchar_t(0x2028)), L"\\u2028"},
      // Other control characters, NUL among them, are written as escapes:
      // the text goes on through C strings whole.
      {std::wstring(L"a\0b\x1f\tc", 6), L"a\\u0000b\\u001f\\u0009c"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, EscapeScriptString(c.in)) << c.in;
}

}  // namespace
}  // namespace ZnLib
