/*
 * Drives a real settings window through clicks and control reads, against a config kept in a
 * temporary folder. The fixture opens the window and replaces its message box with a recorder that
 * returns a preset answer, so no test waits for a user. Because the window deletes itself, the
 * fixture's pointer is cleared by the closed callback, and a null window_ is how the tests see
 * that closing went through. Controls are addressed by the numeric ids from the window's source.
 */
#include "src/teacher/qv_setting_wnd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/paneloom/ui_control.h"
#include "platform/paneloom/ui_paint_manager.h"
#include "platform/paneloom/ui_test_hooks.h"
#include "src/client/qv_config_manager.h"
#include "src/client/qv_path_utils.h"
#include "testing/scoped_temp_dir.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"

namespace ZnLib {
namespace {

using Paneloom::UITestHooks;

class QVSettingWndTest : public ::testing::Test {
 protected:
  // The folder and the run value name are redirected before Load and before the window opens, so
  // the tests work on their own config and auto-start entry. The process id keeps test processes
  // running side by side apart.
  void SetUp() override {
    QV_REQUIRE_DISPLAY();
    QVPathUtils::SetAppDataForTesting(appdata_.Path());
    QVConfigManager::Instance().SetRunValueNameForTesting(
        L"QVSettingWndTest" + std::to_wstring(GetCurrentProcessId()));
    ASSERT_TRUE(QVConfigManager::Instance().Load());
    Open();
  }
  // Destroys a window that a test left open directly, without Close, so its settings are not
  // applied. Auto-start is switched off because a test may have turned it on, and that entry would
  // outlive the temporary folder.
  void TearDown() override {
    if (window_ != nullptr && IsWindow(hwnd_)) {
      answer_ = true;
      DestroyWindow(hwnd_);
    }
    QVConfigManager::Instance().SetAutoRun(false);
    QVPathUtils::ClearAppDataForTesting();
  }

  // Also used to reopen the window within a test. hwnd_ keeps its old value after closing so that
  // IsWindow can be asked about it, while window_ must not be used once it is null.
  void Open() {
    prompts_.clear();
    window_ = new QVSettingWnd();
    hwnd_ = window_->GetHWND();
    ASSERT_NE(nullptr, hwnd_);
    window_->SetClosedCallback([this] { window_ = nullptr; });
    window_->SetPromptForTesting([this](bool, const std::wstring& text) {
      prompts_.push_back(text);
      return answer_;
    });
    window_->ShowWindow(true);
    UITestHooks::PumpMessages(50);
  }

  // Sets the text directly, without simulated typing. The id must exist, as the control is used
  // unchecked.
  void SetText(UINT id, const std::wstring& text) {
    Paneloom::UIPaintManager::FromWindow(hwnd_)->FindControl(id)->SetText(text);
  }
  Paneloom::UIControlState Read(UINT id) { return UITestHooks::ReadControl(hwnd_, id); }
  int Int(const wchar_t* section, const wchar_t* key) {
    return QVConfigManager::Instance().GetIntValue(section, key);
  }

  qvtest::ScopedTempDir appdata_;
  QVSettingWnd* window_ = nullptr;
  HWND hwnd_ = nullptr;
  std::vector<std::wstring> prompts_;
  bool answer_ = true;
};

// The config folder is fresh, so the expected ports are the ones Load supplies without a saved
// file.
TEST_F(QVSettingWndTest, ShowsTheStoredValuesOnTheGeneralTab) {
  RECT rect;
  GetWindowRect(hwnd_, &rect);
  EXPECT_EQ(444, rect.right - rect.left);
  EXPECT_EQ(266, rect.bottom - rect.top);
  EXPECT_TRUE(Read(3808).selected);
  EXPECT_TRUE(Read(3812).visible);
  EXPECT_FALSE(Read(3813).visible);
  EXPECT_TRUE(Read(3802).selected);  // ExitType 1
  EXPECT_FALSE(Read(3803).selected);
  EXPECT_EQ(L"1", Read(3802).user_data);
  EXPECT_EQ(L"2", Read(3803).user_data);
  EXPECT_TRUE(Read(3824).selected);
  EXPECT_EQ(L"9500", Read(3820).text);
  EXPECT_EQ(L"9502", Read(3822).text);
  EXPECT_TRUE(Read(3821).enabled);
  EXPECT_EQ(L"9183", Read(3823).text);
  for (int tab = 0; tab < 4; ++tab) {
    // Relies on the tab ids 3808 to 3811 and the page ids 3812 to 3815 being consecutive. All
    // sixteen pairs are checked, so a page left visible by the previous tab would show up.
    ASSERT_TRUE(UITestHooks::Click(hwnd_, 3808 + tab));
    for (int page = 0; page < 4; ++page) {
      EXPECT_EQ(page == tab, Read(3812 + page).visible) << tab << " " << page;
    }
  }
}

// Even with nothing changed, Close writes the file; only the message is left out.
TEST_F(QVSettingWndTest, ClosingWithoutChangesSavesQuietly) {
  ASSERT_TRUE(UITestHooks::Click(hwnd_, 3800));
  UITestHooks::PumpMessages(50);
  EXPECT_EQ(nullptr, window_);
  EXPECT_FALSE(IsWindow(hwnd_));
  EXPECT_TRUE(prompts_.empty());
  EXPECT_FALSE(qvtest::ReadFileBytes(QVPathUtils::GetConfigFilePath()).empty());
}

QV_STARTS_THREADS("QVSettingWndTest.ClosingAppliesAndNamesWhatChanged",
                  "a thread starts while the window applies and closes (seen under Wine)");
// The rows build on each other: each one closes the window, and the next opens on what was stored.
// Port1 therefore differs every time, from 9500 to 9600, 9601 and 9700. In the last row the local
// port differs too but is not named, since that part is reported only while the agent is on.
TEST_F(QVSettingWndTest, ClosingAppliesAndNamesWhatChanged) {
  struct Case {
    const char* how;
    bool agent;
    std::wstring port1;
    std::wstring local;
    std::vector<std::wstring> prompts;
  } cases[] = {
      {"agent port", true, L"9600", L"9183", {L"网络代理被更改，下次登录生效。"}},
      {"both", true, L"9601", L"9200", {L"网络代理、局域网服务器被更改，下次登录生效。"}},
      {"agent off, port changes", false, L"9700", L"9300", {L"网络代理被更改，下次登录生效。"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    // The first row uses the window from SetUp; later rows find it closed. The wrapper is needed
    // because a fatal failure inside Open returns from Open alone.
    if (window_ == nullptr) {
      ASSERT_NO_FATAL_FAILURE(Open());
    }
    if (!c.agent) {
      ASSERT_TRUE(UITestHooks::Click(hwnd_, 3809));
      prompts_.clear();
      answer_ = true;
      ASSERT_TRUE(UITestHooks::Click(hwnd_, 3824));  // confirm switching off
      EXPECT_FALSE(Read(3824).selected);
      EXPECT_FALSE(Read(3820).enabled);
      EXPECT_FALSE(Read(3827).enabled);
    }
    // Drops the switch-off confirmation, so that only the message from closing is compared.
    prompts_.clear();
    SetText(3820, c.port1);
    SetText(3823, c.local);
    ASSERT_TRUE(UITestHooks::Click(hwnd_, 3800));
    UITestHooks::PumpMessages(50);
    EXPECT_EQ(nullptr, window_);
    EXPECT_EQ(c.prompts, prompts_);
    QVConfigManager::Instance().Load();
    EXPECT_EQ(_wtoi(c.port1.c_str()), Int(L"AGENT", L"Port1"));
    EXPECT_EQ(_wtoi(c.local.c_str()), Int(L"LOCALSERVER", L"Port"));
    EXPECT_EQ(c.agent, QVConfigManager::Instance().GetBoolValue(L"AGENT", L"Enable"));
    EXPECT_EQ(1, Int(L"AGENT", L"NeedUpdate"));
  }
}

// Selecting 3803 must clear 3802 through their shared group, and its user data "2" must end up as
// ExitType.
TEST_F(QVSettingWndTest, AutoStartAndCloseBehaviourPersist) {
  ASSERT_TRUE(UITestHooks::Click(hwnd_, 3805));
  ASSERT_TRUE(UITestHooks::Click(hwnd_, 3803));
  EXPECT_FALSE(Read(3802).selected);
  ASSERT_TRUE(UITestHooks::Click(hwnd_, 3800));
  UITestHooks::PumpMessages(50);
  ASSERT_EQ(nullptr, window_);
  // Loads again so that the checks look at what was saved.
  QVConfigManager::Instance().Load();
  EXPECT_EQ(2, Int(L"SETTING", L"ExitType"));
  EXPECT_TRUE(QVConfigManager::Instance().IsAutoRun());
}

// The rows fail in different ways: 65536 by its value, "95a" by a character and the eleven-digit
// text by its length.
TEST_F(QVSettingWndTest, InvalidPortsKeepTheWindowOpenOnTheirTab) {
  struct Case {
    UINT edit;
    const wchar_t* text;
    UINT page;
  } cases[] = {
      {3821, L"65536", 3813},
      {3822, L"95a", 3813},
      {3823, L"99999999999", 3814},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    prompts_.clear();
    SetText(c.edit, c.text);
    ASSERT_TRUE(UITestHooks::Click(hwnd_, 3800));
    EXPECT_TRUE(IsWindow(hwnd_));
    // Exactly one message is expected, as Close stops at the first port it rejects.
    EXPECT_EQ(std::vector<std::wstring>{L"请输入正确的HTTP请求端口号。"}, prompts_);
    EXPECT_TRUE(Read(c.page).visible);
    // Puts a valid port back. Otherwise this edit, which is checked before those of the later
    // rows, would stop Close first and the next row would test the wrong one.
    SetText(c.edit, L"65535");
  }
  prompts_.clear();
  SetText(3821, L"");  // empty: 0
  ASSERT_TRUE(UITestHooks::Click(hwnd_, 3800));
  UITestHooks::PumpMessages(50);
  EXPECT_EQ(nullptr, window_);
}

// 4294967297 is 2^32 + 1, which would wrap to the valid port 1 in 32 bits; the digit count must
// reject it. "-1" fails on its sign with error 1, not on its range.
TEST_F(QVSettingWndTest, ParsePortTable) {
  struct Case {
    const wchar_t* text;
    int value;
    int error;
  } cases[] = {
      {L"", 0, 0},        {L"0", 0, 0},          {L"65535", 65535, 0}, {L"65536", -1, 2},
      {L"4294967297", -1, 2}, {L"000080", 80, 0}, {L"12a", -1, 1},   {L"-1", -1, 1},       {L" 80", -1, 1},
  };
  for (const Case& c : cases) {
    // A value ParsePort does not produce, which shows that error is written on success as well.
    int error = -5;
    EXPECT_EQ(c.value, QVSettingWnd::ParsePort(c.text, &error)) << c.text;
    EXPECT_EQ(c.error, error) << c.text;
  }
}

// The tick must survive two toggles, the handler's and the option's own, and the port controls
// must stay enabled.
TEST_F(QVSettingWndTest, CancellingTheAgentSwitchOffKeepsItOn) {
  ASSERT_TRUE(UITestHooks::Click(hwnd_, 3809));
  answer_ = false;
  ASSERT_TRUE(UITestHooks::Click(hwnd_, 3824));
  EXPECT_EQ(std::vector<std::wstring>{L"关闭代理可能会导致学生端没有网络，确认关闭吗？"}, prompts_);
  EXPECT_TRUE(Read(3824).selected);
  EXPECT_TRUE(Read(3820).enabled);
  EXPECT_TRUE(Read(3825).enabled);
}

QV_STARTS_THREADS("QVSettingWndTest.ClearingEmptiesTheFoldersAndShowsDoneAfterASecond",
                  "the folders are cleared on a worker thread");
TEST_F(QVSettingWndTest, ClearingEmptiesTheFoldersAndShowsDoneAfterASecond) {
  qvtest::ScopedTempDir data;
  const std::wstring downloads = data.Join(L"Download");
  const std::wstring updates = data.Join(L"Update");
  for (const auto& folder : {downloads, updates}) {
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    // A file in each folder makes the clearing deal with folders that are not empty.
    ASSERT_TRUE(qvtest::WriteFileBytes(folder + L"\\f.bin", "x"));
  }
  // Must come before the click: the thread reads these names, and the defaults are the
  // application's download and update folders.
  window_->SetClearFoldersForTesting(downloads, updates);
  ASSERT_TRUE(UITestHooks::Click(hwnd_, 3811));
  const ULONGLONG start = GetTickCount64();
  ASSERT_TRUE(UITestHooks::Click(hwnd_, 3816));
  // These three hold however fast the thread is, because the done state waits for a full second
  // after the click.
  EXPECT_FALSE(Read(3816).enabled);
  EXPECT_TRUE(Read(3818).visible);
  EXPECT_FALSE(Read(3817).visible);
  while (!Read(3819).visible && GetTickCount64() - start < 5000) UITestHooks::PumpMessages(20);
  EXPECT_TRUE(Read(3819).visible);
  // The limit is a little under 1000 because GetTickCount64 advances in steps of roughly 10 to 16
  // ms.
  EXPECT_GE(GetTickCount64() - start, 990u);
  EXPECT_FALSE(Read(3816).visible);
  EXPECT_FALSE(Read(3818).visible);
  // The folders themselves are gone, not just their contents.
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(downloads.c_str()));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(updates.c_str()));
}

}  // namespace
}  // namespace ZnLib
