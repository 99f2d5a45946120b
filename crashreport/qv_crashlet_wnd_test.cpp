// The crash report window under Xvfb, driven through the test hooks; what
// closing does is replaced by recorders, so nothing is started or sent.
#include "crashreport/qv_crashlet_wnd.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crashreport/testdata/crashlet_test_support.h"
#include "platform/paneloom/ui_resource.h"
#include "platform/paneloom/ui_test_hooks.h"
#include "testing/folder_link.h"
#include "testing/scoped_temp_dir.h"
#include "testing/search_seed.h"
#include "testing/test_env.h"

namespace ZnLib {
namespace {

using Paneloom::UITestHooks;

HWND CreateCrashletWindow(QVCrashletWnd* window) {
  const std::wstring title = Paneloom::LoadStr(1000);
  return window->Create(nullptr, title.c_str(),
                        WS_POPUP | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_CAPTION,
                        WS_EX_DLGMODALFRAME);
}

// Runs this thread's messages until the quit message or `ms` pass; true when
// the quit message came.
bool RunUntilQuit(int ms = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  MSG msg;
  while (std::chrono::steady_clock::now() < deadline) {
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) return true;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    Sleep(5);
  }
  return false;
}

class QVCrashletWndTest : public ::testing::Test {
 protected:
  void SetUp() override { QV_REQUIRE_DISPLAY(); }
};

TEST_F(QVCrashletWndTest, ShowsTheSkinnedWindow) {
  auto* window = new QVCrashletWnd(CrashReportParams());
  window->SetCloseActionsForTesting(nullptr, nullptr);
  const std::shared_ptr<const bool> alive = window->AliveToken();
  HWND hwnd = CreateCrashletWindow(window);
  ASSERT_NE(nullptr, hwnd);
  window->ShowWindow(true, true);

  RECT rect;
  GetWindowRect(hwnd, &rect);
  EXPECT_EQ(400, rect.right - rect.left);
  EXPECT_EQ(220, rect.bottom - rect.top);
  EXPECT_EQ(0, GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_CAPTION);
  wchar_t text[64] = {};
  GetWindowTextW(hwnd, text, 64);
  EXPECT_STREQ(L"Artevia", text);
  wchar_t class_name[64] = {};
  GetClassNameW(hwnd, class_name, 64);
  EXPECT_STREQ(L"QVCrashletWnd", class_name);

  const struct {
    UINT id;
    const wchar_t* class_name;
    const wchar_t* text;
  } controls[] = {{1000, L"Button", L""},
                  {1001, L"Button", L"确定"},
                  {1002, L"Button", L"取消"},
                  {1003, L"Option", L"发送错误信息"},
                  {1004, L"Option", L"重启Tavelin"}};
  for (const auto& c : controls) {
    const Paneloom::UIControlState state = UITestHooks::ReadControl(hwnd, c.id);
    ASSERT_TRUE(state.found) << c.id;
    EXPECT_EQ(c.class_name, state.class_name) << c.id;
    EXPECT_EQ(c.text, state.text) << c.id;
    EXPECT_TRUE(state.visible) << c.id;
  }
  EXPECT_TRUE(UITestHooks::ReadControl(hwnd, 1003).selected);
  EXPECT_TRUE(UITestHooks::ReadControl(hwnd, 1004).selected);

  window->Close();
  EXPECT_TRUE(RunUntilQuit());
  EXPECT_FALSE(*alive) << "the window deletes itself";
}

// The report goes only with the teacher's consent: OK with the send option
// chosen. Every other way of closing sends nothing and removes the dump.
TEST_F(QVCrashletWndTest, OnlyOkWithTheSendOptionSendsAndOnlyOkRestarts) {
  const struct {
    const char* name;
    std::vector<UINT> clicks;  // 0: the system's close command
    bool restarts;
    bool sends;
  } cases[] = {
      {"close button", {1000}, false, false},
      {"Cancel", {1002}, false, false},
      {"OK", {1001}, true, true},
      {"OK with the restart option cleared", {1004, 1001}, false, true},
      {"OK with the restart option cleared and set again", {1004, 1004, 1001}, true, true},
      {"OK with the send option cleared", {1003, 1001}, true, false},
      {"OK with the send option cleared and set again", {1003, 1003, 1001}, true, true},
      {"Cancel with the send option cleared", {1003, 1002}, false, false},
      {"the system's close", {0}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::ScopedTempDir dir;
    crashlet_test::TempDump dump;
    CrashReportParams params;
    params.dump_path = dump.path();
    params.log_path = dir.Join(L"qv.log");
    ASSERT_TRUE(qvtest::WriteFileBytes(params.dump_path, "MDMP"));
    ASSERT_TRUE(qvtest::WriteFileBytes(params.log_path, "log"));
    std::vector<std::string> steps;
    auto* window = new QVCrashletWnd(params);
    const std::shared_ptr<const bool> alive = window->AliveToken();
    HWND hwnd = CreateCrashletWindow(window);
    ASSERT_NE(nullptr, hwnd);
    window->ShowWindow(true, true);
    window->SetCloseActionsForTesting(
        [&steps, hwnd] { steps.push_back(IsWindowVisible(hwnd) ? "restart shown" : "restart"); },
        [&steps, hwnd] { steps.push_back(IsWindowVisible(hwnd) ? "send shown" : "send"); });

    for (const UINT id : c.clicks) {
      if (id == 0) {
        PostMessageW(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
      } else {
        ASSERT_TRUE(UITestHooks::Click(hwnd, id)) << id;
      }
    }
    ASSERT_TRUE(RunUntilQuit()) << "the program's loop is told to end";
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_FALSE(*alive);
    std::vector<std::string> expected;
    if (c.restarts) expected.push_back("restart");
    if (c.sends) expected.push_back("send");
    EXPECT_EQ(expected, steps);
    // The recorder sends nothing, so a dump that went must still be there;
    // a declined one is gone. The log is the teacher client's and stays.
    EXPECT_EQ(c.sends, GetFileAttributesW(params.dump_path.c_str()) != INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(params.log_path.c_str()));
  }
}

// The dump to remove comes from the command line: only a file the guardian
// wrote (its naming, straight in the temporary folder, named plainly) goes;
// any other path stays whatever it points at.
TEST_F(QVCrashletWndTest, ADeclinedReportRemovesOnlyADumpOfOurs) {
  qvtest::ScopedTempDir dir;
  const std::wstring temp = crashlet_test::TempFolder();
  const std::wstring ours = crashlet_test::DumpName();
  const std::wstring link = dir.Join(L"temp link");
  const bool linked = qvtest::CreateFolderLink(link, temp.substr(0, temp.size() - 1));
  const std::wstring other_name = L"qv-setup-" + ours.substr(0, 8) + L".dmp";
  wchar_t working[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, working);
  const struct {
    const char* name;
    std::wstring file;   // the file made
    std::wstring given;  // the path the sender is given
    bool removed;
  } cases[] = {
      {"a dump of ours", temp + ours, temp + ours, true},
      {"our naming in another folder", dir.Join(ours), dir.Join(ours), false},
      {"another name in the temporary folder", temp + other_name, temp + other_name, false},
      {"a relative path", temp + ours, ours, false},
      {"a path through \"..\"", temp + ours, temp + L"qv-none\\..\\" + ours, false},
      {"the temporary folder through a folder link", temp + ours, link + L"\\" + ours, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.given.compare(0, link.size(), link) == 0 && !linked) {
      std::printf("skipped \"%s\": Wine made no folder link here\n", c.name);
      continue;
    }
    ASSERT_TRUE(qvtest::WriteFileBytes(c.file, "MDMP"));
    SetCurrentDirectoryW(temp.c_str());
    CrashReportParams params;
    params.dump_path = c.given;
    QVCrashletWnd(params).DiscardReport();
    SetCurrentDirectoryW(working);
    const bool gone = GetFileAttributesW(c.file.c_str()) == INVALID_FILE_ATTRIBUTES;
    EXPECT_EQ(c.removed, gone);
    DeleteFileW(c.file.c_str());
  }
  if (linked) qvtest::RemoveFolderLink(link);
}

// The dump path of generated command lines: the temporary folder spelt in
// the ways Windows resolves to it (other case, forward slashes, "..",
// relative, doubled or long-path prefixes) or another folder, and the
// guardian's name or names that resolve to the same file or look like it.
// Only the plain spelling (the folder as GetTempPath gives it, in any case,
// and a name of the guardian's form) may remove the dump; no other file is
// ever removed. QV_DISCARD_SEARCH_SEED replays a run.
TEST_F(QVCrashletWndTest, DeclinedReportsRemoveOnlyThePlainlyNamedDumpSearch) {
  constexpr int kCases = 150;
  qvtest::SearchSeeds seeds("declined-report-paths", "QV_DISCARD_SEARCH_SEED", 1217003, kCases);
  qvtest::ScopedTempDir dir;
  const std::wstring temp = crashlet_test::TempFolder();  // with its backslash
  const std::wstring bare = temp.substr(0, temp.size() - 1);
  wchar_t working[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, working);
  auto lower = [](std::wstring text) {
    for (wchar_t& c : text) c = towlower(c);
    return text;
  };
  auto slashes = [](std::wstring text) {
    for (wchar_t& c : text) {
      if (c == L'\\') c = L'/';
    }
    return text;
  };
  for (const uint64_t seed : seeds) {
    std::mt19937_64 random(seed);
    const std::wstring ours = crashlet_test::DumpName(random);
    const std::wstring guid = ours.substr(ours.find(L'-') + 1);
    const std::wstring other = L"setup-" + guid.substr(0, 8) + L".dmp";
    // Bait: the dump, a file of its name elsewhere, another .dmp beside it.
    const std::wstring dump = temp + ours, elsewhere = dir.Join(ours), beside = temp + other;
    for (const std::wstring& bait : {dump, elsewhere, beside}) ASSERT_TRUE(qvtest::WriteFileBytes(bait, "MDMP"));

    std::wstring changed = ours;
    changed[ours.size() - guid.size() + random() % 8] = L'g';
    const std::wstring names[] = {ours, lower(ours), ours + L".", ours + L" ", other, changed,
                                  ours.substr(0, ours.size() - 4) + L".txt"};
    const size_t name = random() % 7;
    const bool plain_name = name < 2;
    const std::wstring folders[] = {temp,
                                    lower(temp),
                                    slashes(temp),
                                    temp + L"qv-none\\..\\",
                                    L"",
                                    L".\\",
                                    L"\\\\?\\" + temp,
                                    bare + L"\\\\",
                                    dir.Path() + L"\\"};
    const size_t folder = random() % 9;
    const bool plain_folder = folder < 2;
    CrashReportParams params;
    params.dump_path = folders[folder] + names[name];
    SetCurrentDirectoryW(temp.c_str());
    QVCrashletWnd(params).DiscardReport();
    SetCurrentDirectoryW(working);

    const bool removed = plain_folder && plain_name;
    const bool dump_gone = GetFileAttributesW(dump.c_str()) == INVALID_FILE_ATTRIBUTES;
    const bool others_gone = GetFileAttributesW(elsewhere.c_str()) == INVALID_FILE_ATTRIBUTES ||
                             GetFileAttributesW(beside.c_str()) == INVALID_FILE_ATTRIBUTES;
    for (const std::wstring& bait : {dump, elsewhere, beside}) DeleteFileW(bait.c_str());
    ASSERT_EQ(removed, dump_gone) << "QV_DISCARD_SEARCH_SEED=" << seed << ": "
                                  << std::string(params.dump_path.begin(), params.dump_path.end());
    ASSERT_FALSE(others_gone) << "QV_DISCARD_SEARCH_SEED=" << seed << ": "
                              << std::string(params.dump_path.begin(), params.dump_path.end());
  }
}

}  // namespace
}  // namespace ZnLib
