/*
 * Drives the real about dialog by clicks and checks its size, version text, link and
 * self-deletion; it needs a display.
 */
#include "src/teacher/qv_about_wnd.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/paneloom/ui_test_hooks.h"
#include "src/client/qv_path_utils.h"
#include "testing/test_env.h"

namespace ZnLib {
namespace {

using Paneloom::UITestHooks;

TEST(QVAboutWndTest, ShowsTheVersionOpensTheLinkAndDeletesItselfOnClose) {
  QV_REQUIRE_DISPLAY();
  auto* about = new QVAboutWnd();
  const HWND hwnd = about->GetHWND();
  ASSERT_NE(nullptr, hwnd);
  bool closed = false;
  std::wstring opened;
  about->SetClosedCallback([&] { closed = true; });
  // Replaces the shell call, so the click below opens no browser.
  about->SetLinkOpenerForTesting([&](const std::wstring& address) { opened = address; });
  about->ShowWindow(true);
  UITestHooks::PumpMessages(50);

  RECT rect;
  GetWindowRect(hwnd, &rect);
  EXPECT_EQ(423, rect.right - rect.left);
  EXPECT_EQ(279, rect.bottom - rect.top);
  EXPECT_EQ(L"老师端版本：" + QVPathUtils::GetClientVersion(),
            UITestHooks::ReadControl(hwnd, 3701).text);
  ASSERT_TRUE(UITestHooks::Click(hwnd, 3702));
  EXPECT_EQ(UITestHooks::ReadControl(hwnd, 3702).text, opened);
  // Two empty strings would pass the comparison above, so the address must also hold text.
  EXPECT_FALSE(opened.empty());

  ASSERT_TRUE(UITestHooks::Click(hwnd, 3703));
  UITestHooks::PumpMessages(100);
  // The about pointer dangles by now, so only the handle and the flag are checked.
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_TRUE(closed);  // the object is gone with it
}

}  // namespace
}  // namespace ZnLib
