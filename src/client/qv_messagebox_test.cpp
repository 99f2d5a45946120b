/*
 * Runs real message boxes on a display and checks their controls, captions, layout and results.
 * ShowModal blocks its thread, so a test first queues an action; the action gets the box's window,
 * reads or captures it, and clicks a button, which lets ShowModal return. Tests that only inspect
 * controls skip ShowModal, because the constructor has already built the layout. The queue is
 * shared by the tests, so the fixture empties it before and after each one.
 */
#include "src/client/qv_messagebox.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "platform/paneloom/ui_image.h"
#include "platform/paneloom/ui_paint_manager.h"
#include "platform/paneloom/ui_test_hooks.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"

namespace ZnLib {
namespace {

using Paneloom::UITestHooks;

std::wstring Caption(HWND window) {
  // The zeroed buffer makes a failed read come back as an empty string; captions longer than 255
  // characters would be cut.
  wchar_t text[256] = {};
  GetWindowTextW(window, text, 256);
  return text;
}

std::wstring ScreenshotPath(const wchar_t* name) {
  const std::wstring folder = ::qvtest::BuildDir() + L"\\screenshots";
  // The result is ignored because the call also fails when the folder is already there from an
  // earlier run.
  CreateDirectoryW(folder.c_str(), nullptr);
  return folder + L"\\" + name;
}

// A plain top-level window to own boxes.
class OwnerWindow {
 public:
  explicit OwnerWindow(const wchar_t* title) {
    // STATIC is a system window class, so nothing has to be registered first.
    window_ = CreateWindowExW(0, L"STATIC", title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 640,
                              480, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  }
  // DestroyWindow works only on the thread that created the window, and it takes owned windows
  // along. Declare the owner before its boxes, so that they are destroyed first.
  ~OwnerWindow() { DestroyWindow(window_); }
  OwnerWindow(const OwnerWindow&) = delete;
  OwnerWindow& operator=(const OwnerWindow&) = delete;
  HWND get() const { return window_; }

 private:
  HWND window_;
};

class QVMessageboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so without a display no box is
    // opened.
    ASSERT_TRUE(::qvtest::HasDisplay());
    UITestHooks::ClearModalActions();
  }
  void TearDown() override { UITestHooks::ClearModalActions(); }
};

TEST_F(QVMessageboxTest, ButtonsEndTheBoxWithTheirResult) {
  struct Case {
    const char* how;
    int mode;
    std::function<void(HWND)> answer;
    int result;
    bool cancel_visible;
  } cases[] = {
      {"OK alone", QVMessagebox::kModeOk, [](HWND box) { UITestHooks::Click(box, 105); },
       QVMessagebox::kResultOk, false},
      {"OK of two", QVMessagebox::kModeOkCancel, [](HWND box) { UITestHooks::Click(box, 105); },
       QVMessagebox::kResultOk, true},
      {"Cancel", QVMessagebox::kModeOkCancel, [](HWND box) { UITestHooks::Click(box, 106); },
       QVMessagebox::kResultCancel, true},
      {"close button", QVMessagebox::kModeOkCancel, [](HWND box) { UITestHooks::Click(box, 101); },
       QVMessagebox::kResultCancel, true},
      {"Alt+F4", QVMessagebox::kModeOkCancel,
       [](HWND box) { SendMessageW(box, WM_SYSCOMMAND, SC_CLOSE, 0); }, QVMessagebox::kResultNone,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    QVMessagebox box(nullptr, c.mode, 0, L"提示", L"确认吗？");
    // Stops here when no window was created, before ShowModal is reached.
    ASSERT_NE(nullptr, box.GetHWND());
    bool ok_visible = false;
    // Each flag starts at the opposite of its expected value, so the checks after ShowModal fail
    // if the queued action never ran.
    bool cancel_visible = !c.cancel_visible;
    bool minimise_visible = true;
    // Captures by reference are fine here: the action runs inside ShowModal, while these locals
    // are still alive.
    UITestHooks::QueueModalAction([&](HWND window) {
      ok_visible = UITestHooks::ReadControl(window, 105).visible;
      cancel_visible = UITestHooks::ReadControl(window, 106).visible;
      minimise_visible = UITestHooks::ReadControl(window, 102).visible;
      // The answer comes last, since the controls can't be read once the box has closed.
      c.answer(window);
    });
    box.ShowModal();
    EXPECT_EQ(c.result, box.GetResult());
    EXPECT_TRUE(ok_visible);
    EXPECT_EQ(c.cancel_visible, cancel_visible);
    EXPECT_FALSE(minimise_visible);
    EXPECT_EQ(nullptr, box.GetHWND());  // destroyed, the object still here
  }
}

TEST_F(QVMessageboxTest, CaptionIsTheParentsTextOrThePromptWord) {
  QVMessagebox orphan(nullptr, QVMessagebox::kModeOk, 0, L"标题", L"正文");
  EXPECT_EQ(L"提示", Caption(orphan.GetHWND()));
  EXPECT_EQ(L"标题", UITestHooks::ReadControl(orphan.GetHWND(), 100).text);
  EXPECT_EQ(L"正文", UITestHooks::ReadControl(orphan.GetHWND(), 104).text);

  OwnerWindow owner(L"Artevia老师端");
  // The title argument and the caption differ on purpose: the title goes to control 100, while the
  // caption is copied from the owner's window text.
  QVMessagebox owned(owner.get(), QVMessagebox::kModeOk, 0, L"提示", L"正文");
  EXPECT_EQ(L"Artevia老师端", Caption(owned.GetHWND()));
  EXPECT_EQ(owner.get(), GetWindow(owned.GetHWND(), GW_OWNER));
  // The caption names the box in the task switcher only; nothing draws it.
  EXPECT_EQ(0, GetWindowLongW(owned.GetHWND(), GWL_STYLE) & WS_CAPTION);
}

TEST_F(QVMessageboxTest, IconIndexPicksACellOfTheIconStrip) {
  // Runs one step past both ends of the valid range, 0 to 3.
  for (int index = -1; index <= 4; ++index) {
    SCOPED_TRACE(index);
    QVMessagebox box(nullptr, QVMessagebox::kModeOk, index, L"提示", L"正文");
    auto* icon = dynamic_cast<Paneloom::UIImage*>(
        Paneloom::UIPaintManager::FromWindow(box.GetHWND())->FindControl(103));
    ASSERT_NE(nullptr, icon);
    const int cell = index >= 0 && index <= 3 ? index : 0;  // others keep the skin's first cell
    wchar_t source[64];
    // Cells are 36 pixels wide, side by side: index 2 gives '72,0,108,36', while -1 and 4 expect
    // cell 0, '0,0,36,36'.
    swprintf(source, 64, L"source='%d,0,%d,36'", cell * 36, cell * 36 + 36);
    EXPECT_NE(std::wstring::npos, icon->GetNormalImage().find(L"res='1001'"));
    EXPECT_NE(std::wstring::npos, icon->GetNormalImage().find(source)) << icon->GetNormalImage();
  }
}

TEST_F(QVMessageboxTest, LongMessageWrapsInsideTheFixedBox) {
  QVMessagebox box(nullptr, QVMessagebox::kModeOkCancel, 1, L"提示",
                   L"局域网内存在其它已登录的老师端(192.168.1.23)，可能会引起考试异常，"
                   L"请确保当前环境有且仅有一台老师端工作。");
  RECT window;
  GetWindowRect(box.GetHWND(), &window);
  EXPECT_EQ(340, window.right - window.left);
  EXPECT_EQ(150, window.bottom - window.top);
  // The positions are read before the box is shown, so the layout is computed here first.
  Paneloom::UIPaintManager::FromWindow(box.GetHWND())->UpdateLayout();
  const RECT text = UITestHooks::ReadControl(box.GetHWND(), 104).pos;
  const RECT ok = UITestHooks::ReadControl(box.GetHWND(), 105).pos;
  // The message is long enough to need wrapping; a text area over 20 pixels high counts as more
  // than one line.
  EXPECT_GT(text.bottom - text.top, 20) << "more than one line";
  EXPECT_LE(text.right, 340);
  EXPECT_LE(text.bottom, ok.top) << "the text runs into the buttons";
  UITestHooks::QueueModalAction([](HWND modal) {
    // Handles waiting messages, painting among them, before the picture is taken.
    UITestHooks::PumpMessages(50);
    EXPECT_TRUE(UITestHooks::CaptureWindowToPng(modal, ScreenshotPath(L"messagebox_long.png")));
    UITestHooks::Click(modal, 106);
  });
  box.ShowModal();
  EXPECT_EQ(QVMessagebox::kResultCancel, box.GetResult());
}

TEST_F(QVMessageboxTest, ScreenshotOfTheUpdateQuestion) {
  OwnerWindow owner(L"Artevia老师端");
  QVMessagebox box(owner.get(), QVMessagebox::kModeOkCancel, 0, L"提示",
                   L"发现新版本，是否立即升级？");
  UITestHooks::QueueModalAction([](HWND modal) {
    UITestHooks::PumpMessages(50);
    Paneloom::UIPixels pixels;
    ASSERT_TRUE(UITestHooks::CaptureWindow(modal, &pixels));
    // The captured width must equal the box's fixed width, which shows that the picture covers the
    // whole window.
    EXPECT_EQ(340, pixels.width);
    EXPECT_TRUE(UITestHooks::CaptureWindowToPng(modal, ScreenshotPath(L"messagebox.png")));
    UITestHooks::Click(modal, 105);
  });
  box.ShowModal();
  EXPECT_EQ(QVMessagebox::kResultOk, box.GetResult());
}

QV_STARTS_THREADS("QVMessageboxTest.WorkerThreadBoxOwnedByAWindowOfTheMainThread",
                  "calls from a second thread");
TEST_F(QVMessageboxTest, WorkerThreadBoxOwnedByAWindowOfTheMainThread) {
  // The port check shows its notice this way: its own thread, the main
  // window as owner, which stays disabled until the box is answered.
  OwnerWindow owner(L"Artevia老师端");
  HWND owner_window = owner.get();
  bool owner_disabled = false;
  // -1 is no Result value, so it can't be mistaken for an answer if the worker never gets that
  // far.
  int result = -1;
  UITestHooks::QueueModalAction([&](HWND modal) {
    // Read before the click, while the box is still open; the owner is enabled again afterwards,
    // as the last check shows.
    owner_disabled = !IsWindowEnabled(owner_window);
    UITestHooks::Click(modal, 105);
  });
  // A manual-reset event stays signalled once set, so the loop below can't miss it while it is
  // handling messages.
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread worker([&] {
    {
      QVMessagebox box(owner_window, QVMessagebox::kModeOk, 1, L"提示",
                       L"9183端口被占用，可能无法正常考试！");
      box.ShowModal();
      result = box.GetResult();
    }
    // Set after the inner scope has destroyed the box, so the main thread keeps handling messages
    // during the destruction too.
    SetEvent(done);
  });
  // The worker's calls on the owner need this thread's messages running.
  while (MsgWaitForMultipleObjects(1, &done, FALSE, 10000, QS_ALLINPUT) == WAIT_OBJECT_0 + 1) {
    // With one handle, WAIT_OBJECT_0 + 1 means that messages are waiting. The event itself gives
    // WAIT_OBJECT_0 and ends the loop, as does a wait of ten seconds with neither.
    UITestHooks::PumpMessages(0);
  }
  // result and owner_disabled are written on the worker's thread; joining makes both writes
  // visible before they are checked.
  worker.join();
  CloseHandle(done);
  EXPECT_EQ(QVMessagebox::kResultOk, result);
  EXPECT_TRUE(owner_disabled);
  EXPECT_TRUE(IsWindowEnabled(owner_window));
}

}  // namespace
}  // namespace ZnLib
