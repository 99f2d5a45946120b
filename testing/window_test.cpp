// The harness itself: test programs can create real windows under Xvfb.
#include <windows.h>

#include <gtest/gtest.h>

#include "testing/test_env.h"

namespace {

// A window procedure and the one test that drives it: the test posts WM_USER + 1 with a number,
// the procedure hands that number to PostQuitMessage, and the resulting WM_QUIT ends the test's
// message loop. Other messages get the default handling.
LRESULT CALLBACK ProbeProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_USER + 1) {
    PostQuitMessage(static_cast<int>(wp));
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

TEST(HarnessWindowTest, CreatesShowsAndPumpsAWindow) {
  QV_REQUIRE_DISPLAY();
  WNDCLASSW wc = {};
  wc.lpfnWndProc = ProbeProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"QvHarnessProbe";
  ASSERT_NE(0, RegisterClassW(&wc));
  HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"probe", WS_OVERLAPPEDWINDOW,
                              10, 10, 200, 100, nullptr, nullptr, wc.hInstance, nullptr);
  ASSERT_NE(nullptr, hwnd) << "CreateWindowExW failed: " << GetLastError();
  ShowWindow(hwnd, SW_SHOW);
  EXPECT_TRUE(IsWindowVisible(hwnd));

  // A posted message makes the round trip through the loop.
  PostMessageW(hwnd, WM_USER + 1, 42, 0);
  MSG msg;
  int quit_code = -1;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  // GetMessageW returns 0 on WM_QUIT but still fills msg, so wParam here is the 42 that went
  // through ProbeProc.
  quit_code = static_cast<int>(msg.wParam);
  EXPECT_EQ(42, quit_code);
  EXPECT_TRUE(DestroyWindow(hwnd));
  // Windows refuses to unregister a class while a window of it exists, so this follows
  // DestroyWindow.
  UnregisterClassW(wc.lpszClassName, wc.hInstance);
}

}  // namespace
