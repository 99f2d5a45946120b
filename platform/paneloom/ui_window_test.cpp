// Skinned windows end to end under Xvfb: a window built from the test skin,
// driven through the test hooks the way a person would drive it.
#include <windows.h>

#include <gtest/gtest.h>

#include <cwchar>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/paneloom/ui_animation_manager.h"
#include "platform/paneloom/ui_container.h"
#include "platform/paneloom/ui_dialog_builder.h"
#include "platform/paneloom/ui_dialog_builder_callback.h"
#include "platform/paneloom/ui_edit.h"
#include "platform/paneloom/ui_label.h"
#include "platform/paneloom/ui_menu.h"
#include "platform/paneloom/ui_message_filter.h"
#include "platform/paneloom/ui_notify.h"
#include "platform/paneloom/ui_option.h"
#include "platform/paneloom/ui_resource.h"
#include "platform/paneloom/ui_test_hooks.h"
#include "platform/paneloom/ui_tray_icon.h"
#include "platform/paneloom/ui_window_impl_base.h"
#include "testing/test_env.h"

namespace Paneloom {
namespace {

// Counts its layouts: a hidden container must not lay it out.
class ProbeControl : public UIControl {
 public:
  const wchar_t* GetClass() const override { return L"Probe"; }
  // Counts the call before passing it on, so a test can tell a skipped layout from one that gave
  // an empty rectangle.
  void SetPos(const RECT& rect) override {
    ++layouts;
    UIControl::SetPos(rect);
  }
  int layouts = 0;
};

class ProbeCallback : public IDialogBuilderCallback {
 public:
  // Null for any other class name means this callback has no control to offer for it.
  UIControl* CreateControl(const wchar_t* class_name) override {
    return std::wcscmp(class_name, L"Probe") == 0 ? new ProbeControl() : nullptr;
  }
};

// One notification, copied as it arrives, because the sender's state may have changed by the time
// a test looks.
struct Seen {
  std::wstring type;
  UINT id;
  bool selected;  // the option's state when the notification arrived
};

// The window under test. It builds itself from a named layout, records what it is told, and closes
// itself when control 11 is clicked.
class TestWnd : public UIWindowImplBase, public INotify {
 public:
  // WM_CREATE arrives inside Create, so OnCreate runs during this constructor. That works because
  // the members it reads, `layout_` and `callback_`, are set up before the body starts.
  explicit TestWnd(const wchar_t* layout = L"TestWnd", HWND owner = nullptr) : layout_(layout) {
    Create(owner, L"Paneloom test", WS_POPUP | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_CAPTION,
           WS_EX_DLGMODALFRAME);
  }

  void Notify(UINotifyMsg& msg) override {
    // The cast gives null for a sender that is not an option and for a null sender; both are
    // recorded as not selected.
    auto* option = dynamic_cast<UIOption*>(msg.sender);
    seen.push_back({msg.type, msg.sender != nullptr ? msg.sender->GetId() : 0u,
                    option != nullptr && option->IsSelected()});
    // Runs after the recording, so a handler that changes the option or throws doesn't alter what
    // was seen.
    if (on_notify) on_notify(msg);
    // A click must carry a sender, which is read here without a check. IDCANCEL is the code
    // ShowModal then returns.
    if (msg.type == kNotifyClick && msg.sender->GetId() == 11) Close(IDCANCEL);
  }

  UIControl* Find(UINT id) { return paint_manager_.FindControl(id); }
  bool Saw(const wchar_t* type, UINT id) const {
    for (const Seen& s : seen) {
      if (s.type == type && s.id == id) return true;
    }
    return false;
  }

  // In order of arrival; tests clear it to count the notifications of a single step.
  std::vector<Seen> seen;
  // The low words of the WM_COMMAND messages received, which for a menu is the id of the chosen
  // entry.
  std::vector<UINT> commands;
  std::function<void(UINotifyMsg&)> on_notify;

 protected:
  const wchar_t* GetWindowClassName() const override { return L"PaneloomTestWnd"; }

  // The order matters: the manager needs its window before the layout is attached, the initial
  // size comes from that layout, and the base class reads the round corner last.
  LRESULT OnCreate(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) override {
    SetIcon(100);
    // WS_CAPTION is WS_BORDER and WS_DLGFRAME together, so both bits go.
    SetWindowLongW(hwnd_, GWL_STYLE, GetWindowLongW(hwnd_, GWL_STYLE) & ~WS_CAPTION);
    paint_manager_.Init(hwnd_);
    UIDialogBuilder builder;
    paint_manager_.AttachDialog(builder.Create(layout_, 101, L"XML", &callback_, &paint_manager_));
    paint_manager_.AddNotifier(this);
    const SIZE size = paint_manager_.GetInitSize();
    // This resize passes through the WM_WINDOWPOSCHANGING clamp like any other, so the skin's
    // bounds apply to the initial size too.
    SetWindowPos(hwnd_, nullptr, 0, 0, size.cx, size.cy, SWP_NOZORDER | SWP_NOMOVE);
    // Centring depends on the size, so it follows the resize.
    CenterWindow();
    return UIWindowImplBase::OnCreate(uMsg, wParam, lParam, handled);
  }

  // `handled` is left true, so a command ends here and does not reach the later stages.
  LRESULT OnCommand(UINT, WPARAM wParam, LPARAM, bool&) override {
    commands.push_back(LOWORD(wParam));
    return 0;
  }

 private:
  // Holds the pointer, not a copy, so the name must stay valid until construction is over; the
  // tests pass literals.
  const wchar_t* layout_;
  ProbeCallback callback_;
};

class UIWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running without a display.
    ASSERT_TRUE(::qvtest::HasDisplay());
    // The queues are static and outlive a test, so a leftover action would run in the next test's
    // modal window or menu.
    UITestHooks::ClearModalActions();
  }
  void TearDown() override { UITestHooks::ClearModalActions(); }
};

SIZE WindowSize(HWND window) {
  RECT rect;
  GetWindowRect(window, &rect);
  return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

TEST_F(UIWindowTest, BuildsTheLayoutAndFindsControlsById) {
  TestWnd window;
  ASSERT_NE(nullptr, window.GetHWND());
  EXPECT_EQ(400, WindowSize(window).cx);
  EXPECT_EQ(320, WindowSize(window).cy);
  EXPECT_EQ(0, GetWindowLongW(window, GWL_STYLE) & WS_CAPTION);

  // One control of each kind the skin declares, Probe included, which shows that the builder asks
  // the callback for classes of the program's own.
  struct Expected {
    UINT id;
    const wchar_t* class_name;
  } expected[] = {{10, L"Label"},  {11, L"Button"},   {20, L"Edit"},  {30, L"Option"},
                  {40, L"Button"}, {50, L"Progress"}, {70, L"Image"}, {81, L"Probe"}};
  for (const Expected& e : expected) {
    UIControlState state = UITestHooks::ReadControl(window, e.id);
    EXPECT_TRUE(state.found) << e.id;
    EXPECT_EQ(std::wstring(e.class_name), state.class_name) << e.id;
  }
  EXPECT_EQ(L"测试窗口", UITestHooks::ReadControl(window, 10).text);
  EXPECT_EQ(30, UITestHooks::ReadControl(window, 50).value);
  // Neither an unused id nor 0 matches a control.
  EXPECT_FALSE(UITestHooks::ReadControl(window, 4242).found);
  EXPECT_FALSE(UITestHooks::ReadControl(window, 0).found);

  // Strings come from the same resources as the skin.
  EXPECT_EQ(L"测试窗口", LoadStr(1000));
  EXPECT_EQ(L"欢迎你 %s！        %s", LoadStr(1001));
  EXPECT_EQ(L"含 \"引号\" 和 \\反斜杠", LoadStr(1002));
  // An unknown string id gives an empty string, not an error.
  EXPECT_EQ(L"", LoadStr(4242));
}

TEST_F(UIWindowTest, SizesStayWithinTheSkinsBounds) {
  TestWnd window;
  // -1 asks for nothing sensible; the skin's minimum wins.
  SetWindowPos(window, nullptr, 0, 0, -1, -1, SWP_NOZORDER);
  EXPECT_EQ(300, WindowSize(window).cx);
  EXPECT_EQ(240, WindowSize(window).cy);
  SetWindowPos(window, nullptr, 0, 0, 5000, 5000, SWP_NOZORDER);
  // 5000 by 5000 is cut to the skin's maximum of 800 by 600.
  EXPECT_EQ(800, WindowSize(window).cx);
  EXPECT_EQ(600, WindowSize(window).cy);
}

TEST_F(UIWindowTest, TypingReachesTheEditAndEnterSendsReturn) {
  TestWnd window;
  window.ShowWindow(true, true);
  // Mixes Chinese and ASCII to show that characters beyond one byte survive the trip through
  // WM_CHAR.
  ASSERT_TRUE(UITestHooks::TypeText(window, 20, L"张三 abc"));
  EXPECT_EQ(L"张三 abc", UITestHooks::ReadControl(window, 20).text);
  EXPECT_TRUE(window.Saw(kNotifyTextChanged, 20));

  ASSERT_TRUE(UITestHooks::TypeText(window, 21, L"secret"));
  auto* password = dynamic_cast<UIEdit*>(window.Find(21));
  ASSERT_NE(nullptr, password);
  // A password character other than 0 means the native edit masks its display, while GetText still
  // returns the real text.
  EXPECT_NE(0, SendMessageW(password->GetNativeWindow(), EM_GETPASSWORDCHAR, 0, 0));
  EXPECT_EQ(L"secret", password->GetText());
  // Drops the text changes from typing, so that the count below covers Enter alone.
  window.seen.clear();
  ASSERT_TRUE(UITestHooks::PressReturn(window, 21));
  ASSERT_EQ(1u, window.seen.size());
  EXPECT_EQ(kNotifyReturn, window.seen[0].type);
  EXPECT_EQ(21u, window.seen[0].id);
  // Enter adds nothing to the text.
  EXPECT_EQ(L"secret", password->GetText());

  // Hiding the edit hides its native window with it.
  password->SetVisible(false);
  EXPECT_FALSE(IsWindowVisible(password->GetNativeWindow()));
}

TEST_F(UIWindowTest, ClicksNotifyAndDisabledButtonsStaySilent) {
  TestWnd window;
  window.ShowWindow(true, true);
  ASSERT_TRUE(UITestHooks::Click(window, 40));
  ASSERT_EQ(1u, window.seen.size());
  EXPECT_EQ(kNotifyClick, window.seen[0].type);
  EXPECT_EQ(40u, window.seen[0].id);

  window.seen.clear();
  // The return value is left unchecked; what counts is that no notification comes of it.
  UITestHooks::Click(window, 41);
  EXPECT_TRUE(window.seen.empty());

  // Goes to the notifiers without any mouse message, so a type the library doesn't know arrives
  // unchanged.
  ASSERT_TRUE(UITestHooks::FireNotify(window, 40, L"custom", 7, 8));
  ASSERT_EQ(1u, window.seen.size());
  EXPECT_EQ(L"custom", window.seen[0].type);
}

TEST_F(UIWindowTest, OptionSendsClickBeforeItToggles) {
  TestWnd window;
  window.ShowWindow(true, true);
  ASSERT_TRUE(UITestHooks::Click(window, 30));
  // One click gives two notifications, one on each side of the toggle: the first still carries
  // false, the second true.
  ASSERT_EQ(2u, window.seen.size());
  EXPECT_EQ(kNotifyClick, window.seen[0].type);
  EXPECT_FALSE(window.seen[0].selected);  // still the old state
  EXPECT_EQ(kNotifySelectChanged, window.seen[1].type);
  EXPECT_TRUE(window.seen[1].selected);
  EXPECT_TRUE(UITestHooks::ReadControl(window, 30).selected);

  // A notifier that clears a ticked box in its click handler sees the
  // library's toggle tick it again: the way to refuse an untick.
  window.on_notify = [&window](UINotifyMsg& msg) {
    if (msg.type == kNotifyClick && msg.sender->GetId() == 30) {
      // The option is ticked at this point; the handler makes it false, and the toggle that
      // follows turns it back to true.
      static_cast<UIOption*>(msg.sender)->Selected(false);
    }
  };
  ASSERT_TRUE(UITestHooks::Click(window, 30));
  EXPECT_TRUE(UITestHooks::ReadControl(window, 30).selected);
  // Without the handler the same click takes the option from true to false.
  window.on_notify = nullptr;
  ASSERT_TRUE(UITestHooks::Click(window, 30));
  EXPECT_FALSE(UITestHooks::ReadControl(window, 30).selected);
}

TEST_F(UIWindowTest, RadioGroupKeepsOneSelected) {
  TestWnd window;
  window.ShowWindow(true, true);
  // The skin starts the group on 31.
  EXPECT_TRUE(UITestHooks::ReadControl(window, 31).selected);
  ASSERT_TRUE(UITestHooks::Click(window, 32));
  EXPECT_TRUE(UITestHooks::ReadControl(window, 32).selected);
  EXPECT_FALSE(UITestHooks::ReadControl(window, 31).selected);
  // Clicking the chosen member again leaves it chosen, unlike the free-standing option 30, which
  // would untick.
  ASSERT_TRUE(UITestHooks::Click(window, 32));
  EXPECT_TRUE(UITestHooks::ReadControl(window, 32).selected);

  const std::vector<UIControl*>* group = window.GetPaintManager().GetOptionGroup(L"g1");
  ASSERT_NE(nullptr, group);
  ASSERT_EQ(2u, group->size());
  std::wstring chosen;
  // The cast relies on the members of an option group being options. With one of them selected,
  // `chosen` ends as that member's user data.
  for (UIControl* member : *group) {
    if (static_cast<UIOption*>(member)->IsSelected()) chosen = member->GetUserData();
  }
  EXPECT_EQ(L"2", chosen);
}

TEST_F(UIWindowTest, HiddenContainersAreNotLaidOut) {
  TestWnd window;
  window.ShowWindow(true, true);
  // Carries out any pending layout now, so a count of 0 means the probe was skipped and not just
  // not reached yet.
  window.GetPaintManager().UpdateLayout();
  // These casts are unchecked; they hold as long as the skin declares 81 and 82 as Probe, the
  // class ProbeCallback makes.
  auto* hidden_probe = static_cast<ProbeControl*>(window.Find(81));
  auto* shown_probe = static_cast<ProbeControl*>(window.Find(82));
  EXPECT_EQ(0, hidden_probe->layouts);
  EXPECT_GT(shown_probe->layouts, 0);

  window.Find(80)->SetVisible(true);
  window.GetPaintManager().UpdateLayout();
  EXPECT_GT(hidden_probe->layouts, 0);
  // A width above 0 shows that the probe got a real rectangle and not just a call.
  EXPECT_GT(hidden_probe->GetPos().right, hidden_probe->GetPos().left);
}

TEST_F(UIWindowTest, WordBreakingLabelGrowsWithItsText) {
  TestWnd window;
  window.GetPaintManager().UpdateLayout();
  auto* label = static_cast<UILabel*>(window.Find(60));
  const RECT pos = label->GetPos();
  const int width = pos.right - pos.left;
  HDC hdc = GetDC(window);
  // Wraps again at the width the layout gave, so the lines should match those the label was sized
  // for.
  std::vector<std::wstring> lines = label->WrapText(hdc, label->GetText(), width);
  ASSERT_GE(lines.size(), 2u);
  std::wstring joined;
  // The lines are measured in the manager's default font; another font would give widths that say
  // nothing about the label.
  HGDIOBJ old = SelectObject(hdc, window.GetPaintManager().GetDefaultFont());
  for (const std::wstring& line : lines) {
    SIZE extent;
    GetTextExtentPoint32W(hdc, line.c_str(), static_cast<int>(line.size()), &extent);
    EXPECT_LE(extent.cx, width) << "line does not fit";
    joined += line;
  }
  // The original font goes back before the device context is released, as GDI expects of borrowed
  // contexts.
  SelectObject(hdc, old);
  ReleaseDC(window, hdc);
  EXPECT_EQ(label->GetText(), joined);  // nothing lost at the breaks
  TEXTMETRICW metrics;
  hdc = GetDC(window);
  old = SelectObject(hdc, window.GetPaintManager().GetDefaultFont());
  GetTextMetricsW(hdc, &metrics);
  SelectObject(hdc, old);
  ReleaseDC(window, hdc);
  // The label's height is its line count times the font's line height: three lines at 16 pixels
  // would give 48.
  EXPECT_EQ(static_cast<LONG>(lines.size()) * metrics.tmHeight, pos.bottom - pos.top);
}

TEST_F(UIWindowTest, FloatingStripSlidesAndStaysWhereTheSlideEnds) {
  TestWnd window(L"StripWnd");
  window.ShowWindow(true, true);
  UIPaintManager& manager = window.GetPaintManager();
  manager.UpdateLayout();
  UIControl* strip = window.Find(90);
  const RECT start = strip->GetPos();
  EXPECT_EQ(600, start.right - start.left);
  RECT end = start;
  // Moves the rectangle 200 pixels to the left and keeps its width of 600.
  OffsetRect(&end, -200, 0);
  UIAnimationInfo info;
  info.start_rect = start;
  info.end_rect = end;
  info.frame_count = 5;
  ASSERT_TRUE(
      manager.GetAnimationManager().AddAnimation(strip, UIAnimationManager::kMoveRect, 10, info));
  EXPECT_TRUE(manager.GetAnimationManager().IsAnimating(strip));
  // The animation advances while messages are pumped. The loop stops at the end notification or
  // after 100 rounds of 20 ms, about two seconds, so a stuck slide fails and doesn't hang.
  for (int i = 0; i < 100 && !window.Saw(kNotifyAnimationEnd, 90); ++i) {
    UITestHooks::PumpMessages(20);
  }
  ASSERT_TRUE(window.Saw(kNotifyAnimationEnd, 90));
  EXPECT_FALSE(manager.GetAnimationManager().IsAnimating(strip));
  // Forces a new layout, which would put the strip back at its start if the end position had not
  // been kept.
  manager.NeedUpdate();
  manager.UpdateLayout();
  EXPECT_EQ(end.left, strip->GetPos().left);
  // The second slide is now where the first one was.
  EXPECT_EQ(start.left, window.Find(92)->GetPos().left);
}

TEST_F(UIWindowTest, RotationTurnsThePictureUntilRemoved) {
  TestWnd window;
  window.ShowWindow(true, true);
  UIControl* spinner = window.Find(70);
  UIAnimationInfo info;
  // Angles from 22.5 to 337.5 in 15 equal steps; 360 is left out, since it looks the same as 0.
  for (int i = 1; i <= 15; ++i) info.values.push_back(i * 22.5);
  UIAnimationManager& animations = window.GetPaintManager().GetAnimationManager();
  ASSERT_TRUE(animations.AddAnimation(spinner, UIAnimationManager::kRotate, 10, info));
  bool turned = false;
  // Waits for the first angle other than 0, at most 50 rounds of 10 ms.
  for (int i = 0; i < 50 && !turned; ++i) {
    UITestHooks::PumpMessages(10);
    turned = UITestHooks::ReadControl(window, 70).rotation != 0;
  }
  EXPECT_TRUE(turned);
  animations.RemoveAnimation(spinner, UIAnimationManager::kRotate);
  // Removing the animation also puts the picture upright again.
  EXPECT_EQ(0, UITestHooks::ReadControl(window, 70).rotation);
  EXPECT_FALSE(window.Saw(kNotifyAnimationEnd, 70));  // a repeating one never ends by itself
}

TEST_F(UIWindowTest, ModalLoopDisablesTheOwnerAndReturnsTheCloseCode) {
  TestWnd owner;
  owner.ShowWindow(true, true);

  // Three ways to close the box and the code each should give: control 11 passes IDCANCEL through
  // Notify, SC_CLOSE gives 0, and a posted WM_CLOSE hands over its wParam, 42.
  struct Case {
    const char* how;
    std::function<void(HWND)> answer;
    UINT code;
  } cases[] = {
      {"close button", [](HWND modal) { UITestHooks::Click(modal, 11); }, IDCANCEL},
      {"system close", [](HWND modal) { SendMessageW(modal, WM_SYSCOMMAND, SC_CLOSE, 0); }, 0},
      {"posted close", [](HWND modal) { PostMessageW(modal, WM_CLOSE, 42, 0); }, 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    // A new window for each case, since closing destroys the window of the one before.
    TestWnd modal(L"TestWnd", owner);
    bool owner_was_disabled = false;
    HWND owner_window = owner;
    // Queued before ShowModal, which doesn't return until the box closes. The captured references
    // stay valid because the action runs within this round of the loop.
    UITestHooks::QueueModalAction([&, owner_window](HWND box) {
      // Has to be read inside the modal loop; by the time ShowModal returns, the owner is enabled
      // again.
      owner_was_disabled = !IsWindowEnabled(owner_window);
      c.answer(box);
    });
    EXPECT_EQ(c.code, modal.ShowModal());
    EXPECT_TRUE(owner_was_disabled);
    EXPECT_TRUE(IsWindowEnabled(owner));
    EXPECT_EQ(nullptr, modal.GetHWND());
    EXPECT_EQ(0u, UITestHooks::PendingModalActions());
  }
}

TEST_F(UIWindowTest, QuitInsideAModalLoopReachesTheOuterLoop) {
  TestWnd modal;
  // The quit message arrives while the modal loop is the one fetching messages.
  UITestHooks::QueueModalAction([](HWND) { PostQuitMessage(7); });
  modal.ShowModal();
  MSG msg;
  // WM_QUIT must still be in the queue after ShowModal; had the modal loop swallowed it, the
  // program's main loop would never end.
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(7u, msg.wParam);
}

TEST_F(UIWindowTest, ExceptionsInHandlersStayInsideTheWindowProcedure) {
  TestWnd window;
  window.ShowWindow(true, true);
  window.on_notify = [](UINotifyMsg& msg) {
    // Thrown from inside message handling. If it left the window procedure, it would have to
    // unwind through system code.
    if (msg.type == kNotifyClick) throw std::runtime_error("handler failed");
  };
  // That Click returns at all shows the exception went no further.
  EXPECT_TRUE(UITestHooks::Click(window, 40));
  EXPECT_TRUE(IsWindow(window));
}

// Sees the program's own messages before the window does, as the browser
// control does with its load-state message.
class RecordingFilter : public IMessageFilterUI {
 public:
  LRESULT MessageHandler(UINT uMsg, WPARAM wParam, LPARAM, bool& handled) override {
    // Other messages leave `handled` as it came, so they go on to the window.
    if (uMsg != WM_USER + 8) return 0;
    // Recorded before the decision below, so the message that stops here is listed too.
    seen.push_back(static_cast<int>(wParam));
    handled = wParam == 2;  // the second one stops here
    return handled ? 77 : 0;
  }
  std::vector<int> seen;
};

TEST_F(UIWindowTest, MessageFiltersSeeProgramMessagesFirst) {
  TestWnd window;
  RecordingFilter filter;
  ASSERT_TRUE(window.GetPaintManager().AddMessageFilter(&filter));
  // A second registration is refused; otherwise each message would be recorded twice.
  EXPECT_FALSE(window.GetPaintManager().AddMessageFilter(&filter));
  EXPECT_EQ(0, SendMessageW(window, WM_USER + 8, 1, 0));
  // 77 is the filter's own result, so the window never got this message, while message 1 passed
  // through and returned 0.
  EXPECT_EQ(77, SendMessageW(window, WM_USER + 8, 2, 0));
  // A posted message is delivered when the queue is pumped, unlike the two sent above.
  PostMessageW(window, WM_USER + 8, 3, 0);
  UITestHooks::PumpMessages(20);
  EXPECT_EQ((std::vector<int>{1, 2, 3}), filter.seen);
  // The manager was given a pointer to a local, and locals die in reverse order: the filter would
  // be gone before the window.
  EXPECT_TRUE(window.GetPaintManager().RemoveMessageFilter(&filter));
  SendMessageW(window, WM_USER + 8, 4, 0);
  EXPECT_EQ(3u, filter.seen.size());
}

TEST_F(UIWindowTest, TrayIconShowsAndGoesAway) {
  TestWnd window;
  // Declared after the window and so destroyed first: the icon is removed while its owner still
  // exists.
  UITrayIcon tray;
  // The empty file name selects icon resource 100, and the empty info shows no balloon.
  if (!tray.ShellTrayIcon(GetResourceInstance(), window, L"", 100, WM_USER + 7, L"测试窗口", 1000,
                          L"")) {
    QV_WINE_SHORTFALL("no notification area on this display");
  }
  EXPECT_TRUE(tray.IsShown());
  EXPECT_EQ(L"测试窗口", tray.GetTip());
  EXPECT_EQ(static_cast<UINT>(WM_USER + 7), tray.GetCallbackMessage());
  // Showing again updates rather than adds.
  EXPECT_TRUE(tray.ShellTrayIcon(GetResourceInstance(), window, L"", 100, WM_USER + 7, L"新提示",
                                 1000, L""));
  EXPECT_EQ(L"新提示", tray.GetTip());
  EXPECT_TRUE(tray.RemoveTrayIcon());
  EXPECT_FALSE(tray.IsShown());
  // The first removal cleared the shown flag, so the second has nothing to do and says so.
  EXPECT_FALSE(tray.RemoveTrayIcon());
}

TEST_F(UIWindowTest, MenuShrinksToVisibleEntriesAndCommandsItsOwner) {
  TestWnd owner;
  owner.ShowWindow(true, true);
  UIMenu* menu = UIMenu::Create(owner, L"TestMenu", 101, L"xml");
  ASSERT_NE(nullptr, menu);
  EXPECT_EQ(menu, UIMenu::Current());
  EXPECT_FALSE(menu->IsItemVisible(502));  // hidden by the skin
  menu->SetItemVisible(501, false);        // hidden by the program
  menu->Popup(POINT{100, 100});
  // Inset 4 + 4, entries 500 and 503 of 28, the separator 1 + 4 + 4.
  EXPECT_EQ(73, WindowSize(menu->GetHWND()).cy);
  EXPECT_EQ(120, WindowSize(menu->GetHWND()).cx);
  EXPECT_TRUE(IsWindowVisible(menu->GetHWND()));
  // An entry that is not visible can't be chosen.
  EXPECT_FALSE(UITestHooks::ChooseMenuEntry(501));

  ASSERT_TRUE(UITestHooks::ChooseMenuEntry(503));
  // Waits for both the command and the closing of the menu, whichever comes first, for at most 50
  // rounds of 10 ms.
  for (int i = 0; i < 50 && (owner.commands.empty() || UIMenu::Current() != nullptr); ++i) {
    UITestHooks::PumpMessages(10);
  }
  ASSERT_EQ(1u, owner.commands.size());
  EXPECT_EQ(503u, owner.commands[0]);
  EXPECT_EQ(nullptr, UIMenu::Current());

  // An unknown layout name gives null and not an empty menu.
  EXPECT_EQ(nullptr, UIMenu::Create(owner, L"NoSuchMenu", 101, L"xml"));
}

TEST_F(UIWindowTest, CapturesTheWindowAsPng) {
  TestWnd window;
  window.ShowWindow(true, true);
  ASSERT_TRUE(UITestHooks::TypeText(window, 20, L"abc张三"));
  EXPECT_EQ(L"abc张三", UITestHooks::ReadControl(window, 20).text);
  UITestHooks::TypeText(window, 21, L"pw");
  // Gives outstanding paint messages time to run before the capture.
  UITestHooks::PumpMessages(50);
  UIPixels pixels;
  ASSERT_TRUE(UITestHooks::CaptureWindow(window, &pixels));
  ASSERT_EQ(400, pixels.width);
  ASSERT_EQ(320, pixels.height);
  // Four bytes per pixel, row after row, at the width of 400 checked above: (200, 15) starts at
  // byte (15 * 400 + 200) * 4 = 24800.
  auto at = [&pixels](int x, int y) {
    return &pixels.rgba[(static_cast<size_t>(y) * 400 + x) * 4];
  };
  // The title band is the skin's blue; the round corner is cut away.
  const uint8_t* title = at(200, 15);
  EXPECT_EQ(0x2B, title[0]);
  EXPECT_EQ(0x7B, title[1]);
  EXPECT_EQ(0xE4, title[2]);
  // The fourth byte is alpha: 0 outside the round corner, 255 within the window.
  EXPECT_EQ(0, at(0, 0)[3]);
  EXPECT_EQ(255, at(200, 200)[3]);

  const std::wstring folder = ::qvtest::BuildDir() + L"\\screenshots";
  // The result is ignored because the folder may exist from an earlier run; if it is missing,
  // writing the PNG fails instead.
  CreateDirectoryW(folder.c_str(), nullptr);
  EXPECT_TRUE(UITestHooks::CaptureWindowToPng(window, folder + L"\\paneloom_testwnd.png"));
}

}  // namespace
}  // namespace Paneloom
