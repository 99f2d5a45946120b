/*
 * Runs the window helpers against real windows created on the test's own thread, then asks the
 * system where those windows ended up and in what state. Expected positions are worked out from
 * the current work area or the parent's rectangle, so the tests do not depend on one screen size.
 * Each test is guarded by a display check and lets its window holder destroy what it made.
 */
#include "common/system/zn_window_utils.h"

#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "testing/test_env.h"

namespace {

using ZnLib::ZNWindowUtils;

// Windows of this thread, destroyed with the object.
class TestWindows {
 public:
  TestWindows() {
    WNDCLASSW cls = {};
    cls.lpfnWndProc = DefWindowProcW;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = L"QvWindowUtilsTest";
    // Each holder registers the class again; after the first time the call fails and the existing
    // class serves, so the result is not looked at.
    RegisterClassW(&cls);
  }
  ~TestWindows() {
    // Last made goes first: a child is created after its parent, and destroying the parent first
    // would take the child with it and leave a dead handle here.
    for (int i = count_ - 1; i >= 0; --i) DestroyWindow(windows_[i]);
  }
  TestWindows(const TestWindows&) = delete;
  TestWindows& operator=(const TestWindows&) = delete;

  HWND Make(const wchar_t* text, DWORD style, int w, int h, HWND parent = nullptr) {
    HWND window = CreateWindowW(L"QvWindowUtilsTest", text, style, 0, 0, w, h, parent, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    // Only eight windows are remembered; a further one would still be returned but not destroyed
    // here.
    if (window != nullptr && count_ < 8) windows_[count_++] = window;
    return window;
  }

 private:
  HWND windows_[8] = {};
  int count_ = 0;
};

RECT WorkArea() {
  RECT area = {};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
  return area;
}

TEST(ZNWindowUtilsTest, Texts) {
  QV_REQUIRE_DISPLAY();
  TestWindows windows;
  HWND window = windows.Make(L"", WS_OVERLAPPEDWINDOW, 100, 100);
  ASSERT_NE(nullptr, window);
  EXPECT_EQ(L"", ZNWindowUtils::GetWindowTextValue(window));
  const std::wstring caption = L"\u8001\u5e08\u7aef - QVTeacher";
  EXPECT_TRUE(ZNWindowUtils::SetWindowTextValue(window, caption));
  EXPECT_EQ(caption, ZNWindowUtils::GetWindowTextValue(window));
  EXPECT_EQ(L"", ZNWindowUtils::GetWindowTextValue(nullptr));
}

TEST(ZNWindowUtilsTest, ParentTests) {
  QV_REQUIRE_DISPLAY();
  TestWindows windows;
  HWND top = windows.Make(L"top", WS_OVERLAPPEDWINDOW, 200, 200);
  HWND child = windows.Make(L"child", WS_CHILD, 100, 100, top);
  HWND grandchild = windows.Make(L"grandchild", WS_CHILD, 50, 50, child);
  // A WS_CHILD window cannot be created without a parent, so this one check covers all three
  // windows.
  ASSERT_NE(nullptr, grandchild);
  EXPECT_TRUE(ZNWindowUtils::IsParentWnd(top, child, false));
  EXPECT_TRUE(ZNWindowUtils::IsParentWnd(top, grandchild, true));
  EXPECT_FALSE(ZNWindowUtils::IsParentWnd(top, grandchild, false));
  EXPECT_TRUE(ZNWindowUtils::IsParentWnd(top, top, true));
  EXPECT_FALSE(ZNWindowUtils::IsParentWnd(top, top, false));
  // A top-level window has no parent either, and two nulls must not count as a match.
  EXPECT_FALSE(ZNWindowUtils::IsParentWnd(nullptr, top, false));
}

TEST(ZNWindowUtilsTest, Centring) {
  QV_REQUIRE_DISPLAY();
  TestWindows windows;
  const RECT area = WorkArea();
  HWND window = windows.Make(L"w", WS_OVERLAPPED, 200, 100);
  ASSERT_NE(nullptr, window);
  EXPECT_NE(0, ZNWindowUtils::CenterWindow(window));
  RECT r;
  GetWindowRect(window, &r);
  EXPECT_EQ((area.left + area.right) / 2 - 100, r.left);
  EXPECT_EQ((area.top + area.bottom) / 2 - 50, r.top);

  // The window has no owner, so a null reference means the work area. The offsets are subtracted:
  // 10 moves it left by 10, -20 moves it down by 20.
  ZNWindowUtils::CenterWindowMove(window, nullptr, 10, -20);
  GetWindowRect(window, &r);
  EXPECT_EQ((area.left + area.right) / 2 - 100 - 10, r.left);
  EXPECT_EQ((area.top + area.bottom) / 2 - 50 + 20, r.top);

  // Larger than the work area: pinned to its left and top edges.
  HWND huge = windows.Make(L"huge", WS_OVERLAPPED, area.right - area.left + 400,
                           area.bottom - area.top + 400);
  ZNWindowUtils::CenterWindow(huge);
  GetWindowRect(huge, &r);
  EXPECT_EQ(area.left, r.left);
  EXPECT_EQ(area.top, r.top);

  // A child centres in its parent's client area.
  HWND parent = windows.Make(L"parent", WS_OVERLAPPEDWINDOW, 400, 300);
  HWND child = windows.Make(L"child", WS_CHILD, 100, 50, parent);
  ZNWindowUtils::CenterWindow(child);
  RECT client;
  // A client rectangle starts at 0, 0, so right and bottom are its width and height.
  GetClientRect(parent, &client);
  GetWindowRect(child, &r);
  POINT origin = {r.left, r.top};
  ScreenToClient(parent, &origin);
  EXPECT_EQ(client.right / 2 - 50, origin.x);
  EXPECT_EQ(client.bottom / 2 - 25, origin.y);

  // On a given window.
  SetWindowPos(parent, nullptr, area.left + 10, area.top + 10, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  ZNWindowUtils::CenterWindow(window, parent);
  RECT p;
  GetWindowRect(parent, &p);
  GetWindowRect(window, &r);
  // The parent spans left + 10 to left + 410, so its middle is left + 210 and the 200 wide window
  // starts at left + 110. The parent was never shown: a reference passed in need only not be
  // minimised.
  EXPECT_EQ((p.left + p.right) / 2 - 100, r.left);
}

TEST(ZNWindowUtilsTest, ShowWindowEx) {
  QV_REQUIRE_DISPLAY();
  TestWindows windows;
  HWND window = windows.Make(L"tray", WS_OVERLAPPEDWINDOW, 100, 100);
  ASSERT_FALSE(IsWindowVisible(window));
  ZNWindowUtils::ShowWindowEx(window);
  EXPECT_TRUE(IsWindowVisible(window));
  // Minimised and hidden windows take the same SW_SHOWNORMAL path, which both shows and restores.
  ShowWindow(window, SW_MINIMIZE);
  ZNWindowUtils::ShowWindowEx(window);
  EXPECT_FALSE(IsIconic(window));
  ShowWindow(window, SW_HIDE);
  ZNWindowUtils::BringToFrontWindow(window, true);
  EXPECT_TRUE(IsWindowVisible(window));
}

}  // namespace
