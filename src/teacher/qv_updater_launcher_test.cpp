/*
 * Checks the updater's command line at three depths: the formatted text and what ZNCmdLineParser
 * reads back from it, the replies that must be refused, and a real start. The last runs a small
 * recorder program in the updater's place and compares the command line and working folder it
 * wrote down.
 */
#include "src/teacher/qv_updater_launcher.h"

#include <gtest/gtest.h>

#include <string>

#include "common/foundation/zn_cmd_line_parser.h"
#include "testing/scoped_temp_dir.h"
#include "testing/test_env.h"

namespace ZnLib {
namespace {

TEST(QVUpdaterLauncherTest, ArgumentsFollowTheUpdatersSwitches) {
  // 0x1A2B4 is 107188, the decimal form expected after -hwnd.
  const HWND window = reinterpret_cast<HWND>(static_cast<INT_PTR>(0x1A2B4));
  const std::wstring arguments = QVUpdaterLauncher::BuildArguments(
      L"1.6.5.1100", L"http://update.example/list.xml?a=1", 4321, window);
  EXPECT_EQ(L"-version=1.6.5.1100 -url=http://update.example/list.xml?a=1 -pid=4321 "
            L"-hwnd=107188 -bUseAgent=0",
            arguments);
  // What the updater reads back.
  ZNCmdLineParser parser((L"QVUpdate.exe " + arguments).c_str());
  EXPECT_EQ(L"1.6.5.1100", parser.GetValue(L"version"));
  // The address has an equals sign of its own, so the value must run on past it.
  EXPECT_EQ(L"http://update.example/list.xml?a=1", parser.GetValue(L"url"));
  EXPECT_EQ(L"4321", parser.GetValue(L"pid"));
  EXPECT_EQ(L"107188", parser.GetValue(L"hwnd"));
  EXPECT_EQ(L"0", parser.GetValue(L"buseagent"));
}

TEST(QVUpdaterLauncherTest, RepliesThatWouldAddSwitchesAreRefused) {
  // A blank in the version, a blank in the address, then quotes without any blank, so each check
  // is met alone.
  for (const auto& values : {std::make_pair(L"1.0 -pid=4", L"http://u/"),
                             std::make_pair(L"1.0", L"http://u/ -pid=4"),
                             std::make_pair(L"1.0", L"\"http://u/\"")}) {
    EXPECT_EQ(L"", QVUpdaterLauncher::BuildArguments(values.first, values.second, 1, nullptr))
        << values.first << L" " << values.second;
  }
  QVUpdateCheckRsp reply;
  reply.has_update = true;
  reply.number = L"2.0 -x";
  reply.url = L"http://u/";
  // Refused for the blank in the number; the second call has a good number and stops at
  // has_update. Neither reaches Launch.
  EXPECT_FALSE(QVUpdaterLauncher::RunUpdater(reply, nullptr));
  reply.has_update = false;
  reply.number = L"2.0";
  EXPECT_FALSE(QVUpdaterLauncher::RunUpdater(reply, nullptr));
}

TEST(QVUpdaterLauncherTest, StartsTheUpdaterWithTheExactCommandLineInItsFolder) {
  qvtest::ScopedTempDir dir;
  const std::wstring folder = dir.Path() + L"\\bin";
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  const std::wstring updater = folder + L"\\QVUpdate.exe";
  // The recorder writes next to its own executable, so the copy's place decides where the record
  // appears.
  ASSERT_TRUE(CopyFileW((qvtest::BuildDir() + L"\\tests\\qv_updater_recorder.exe").c_str(),
                        updater.c_str(), FALSE));
  const HWND window = reinterpret_cast<HWND>(static_cast<INT_PTR>(0x30F5C));
  const std::wstring arguments =
      QVUpdaterLauncher::BuildArguments(L"1.6.5.1100", L"http://u.example/l", 77, window);
  ASSERT_TRUE(QVUpdaterLauncher::Launch(updater, arguments));

  const std::wstring record = folder + L"\\commandline.txt";
  std::string bytes;
  // Launch does not wait for the process, so the record is polled for up to 200 x 50 ms, ten
  // seconds.
  for (int i = 0; i < 200 && bytes.empty(); ++i) {
    Sleep(50);
    bytes = qvtest::ReadFileBytes(record);
  }
  ASSERT_FALSE(bytes.empty());
  const std::wstring text(reinterpret_cast<const wchar_t*>(bytes.data()),
                          bytes.size() / sizeof(wchar_t));
  const size_t newline = text.find(L'\n');
  ASSERT_NE(std::wstring::npos, newline);
  const std::wstring command_line = text.substr(0, newline);
  const std::wstring cwd = text.substr(newline + 1);
  // Keeps the subtraction below from wrapping round when the recorded line is too short.
  ASSERT_GE(command_line.size(), arguments.size() + 1);
  // Only the tail is compared, as the program's path comes first; the leading blank shows that the
  // arguments start exactly there.
  EXPECT_EQ(L" " + arguments, command_line.substr(command_line.size() - arguments.size() - 1))
      << command_line;
  EXPECT_EQ(0, _wcsicmp(folder.c_str(), cwd.c_str())) << cwd;
}

}  // namespace
}  // namespace ZnLib
