// Skips for what qemu-user emulates differently from a CPU are taken only
// where qemu-user really runs the test: a handler that binfmt_misc applies,
// never a copy of one or a name left in the environment.

#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "testing/host_tool.h"
#include "testing/scoped_temp_dir.h"
#include "testing/test_env.h"

namespace {

TEST(QemuUserTest, OnlyAHandlerOnAMountedBinfmtMiscCounts) {
  if (!qvtest::RunningUnderWine()) GTEST_SKIP() << "binfmt_misc is a Linux kernel's";
  // The files of a registered handler, copied into a plain folder.
  qvtest::ScopedTempDir copy;
  ASSERT_TRUE(qvtest::WriteFileBytes(copy.Join(L"status"), "enabled\n"));
  ASSERT_TRUE(qvtest::WriteFileBytes(
      copy.Join(L"qemu-i386"),
      "enabled\ninterpreter /usr/bin/qemu-i386-static\nflags: POCF\noffset 0\n"
      "magic 7f454c4601010100000000000000000002000300\n"));
  const std::string copied = qvtest::HostTool::UnixPath(copy.Join(L"qemu-i386"));
  ASSERT_FALSE(copied.empty());
  const std::string cases[] = {
      copied,
      "",
      "qemu-i386",
      "/proc/sys/fs/binfmt_misc/status",
      "/proc/sys/fs/binfmt_misc/no-such-handler",
  };
  for (const std::string& entry : cases) {
    EXPECT_FALSE(qvtest::QemuUserHandlerApplies(std::wstring(entry.begin(), entry.end())))
        << entry;
  }
}

// tools/i686-emulated.sh names its private handler in QV_QEMU_BINFMT; only
// the 32-bit build runs there, and there the handler must be seen.
TEST(QemuUserTest, TheEmulatedRunIsSeen) {
  wchar_t name[MAX_PATH] = {};
  const DWORD length = GetEnvironmentVariableW(L"QV_QEMU_BINFMT", name, MAX_PATH);
#if defined(__i386__)
  const bool emulated = length > 0 && length < MAX_PATH;
#else
  const bool emulated = false;
  (void)length;
#endif
  EXPECT_EQ(qvtest::RunningUnderQemuUser(), emulated);
}

}  // namespace
