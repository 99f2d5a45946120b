// The 64-bit Wine loader runs the test programs with the address layout
// unrandomized (tools/wine-run.in): with a randomized one, now and then a
// program's heap lies over the page Wine maps for every process, and the
// program, or a child it starts, ends at its start.
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "testing/host_program.h"
#include "testing/host_tool.h"
#include "testing/scoped_temp_dir.h"
#include "testing/test_env.h"
#include "testing/wait_until.h"

namespace {

TEST(WineLayoutTest, SixtyFourBitProgramsRunUnrandomized) {
#ifndef _WIN64
  GTEST_SKIP() << "the 32-bit loader holds Wine's addresses with its preloader";
#endif
  if (!qvtest::RunningUnderWine()) GTEST_SKIP() << "a layout of Wine's loader";
  // Wine opens files in its server, so /proc/self read from here would be
  // the server's: a host program started from this process inherits its
  // personality and reports it.
  qvtest::ScopedTempDir dir;
  const std::string folder = qvtest::HostTool::UnixPath(dir.Path());
  ASSERT_FALSE(folder.empty());
  ASSERT_TRUE(qvtest::StartHostShell("cat /proc/self/personality > " + folder + "/p.part && mv " +
                                     folder + "/p.part " + folder + "/p"));
  const std::wstring report = dir.Join(L"p");
  ASSERT_TRUE(qvtest::WaitUntil(
      [&] { return GetFileAttributesW(report.c_str()) != INVALID_FILE_ATTRIBUTES; }, 20000));
  const std::string personality = qvtest::ReadFileBytes(report);
  constexpr unsigned long kAddrNoRandomize = 0x0040000;
  EXPECT_NE(0ul, std::stoul(personality, nullptr, 16) & kAddrNoRandomize) << personality;
}

}  // namespace
