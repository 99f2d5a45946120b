#ifndef TESTING_TEST_ENV_H_
#define TESTING_TEST_ENV_H_

#include <string>

#include <gtest/gtest.h>

namespace qvtest {

// Where the test runs, as tools/wine-run and tools/netns-run set it.
std::wstring SourceDir();  // the project's source tree, as a Windows path
std::wstring BuildDir();   // the build tree, as a Windows path

// True when this runs under Wine rather than Windows: a skip for what Wine
// lacks is taken only then.
bool RunningUnderWine();

// True when this is a 32-bit process that qemu-user runs (the kernel hands
// every 32-bit program to qemu through a binfmt_misc handler, as
// tools/i686-emulated.sh does), where some faults and calls come out other
// than on a CPU: a skip for those is taken only then.
bool RunningUnderQemuUser();
// Whether the binfmt_misc entry at this Unix path is an enabled handler
// that runs qemu-i386, on a binfmt_misc mounted (and enabled) where the
// path says; false outside Wine.
bool QemuUserHandlerApplies(const std::wstring& unix_entry);
// The exit code of a case skipped under qemu-user (QV_QEMU_USER_SHORTFALL,
// and GTEST_SKIP there: testing/gtest_without_threads.h).
constexpr int kQemuUserSkipCode = 77;
// Why a case ends as skipped under qemu-user: what qemu-user emulates
// differently (printed as "qemu-user: <reason>"), or the case's own skip
// (GTEST_SKIP, printed as "Skipped: <reason>"). The run's coverage line
// counts the two apart by that first word (tools/i686-coverage.py).
enum class QemuSkip { kShortfall, kCaseSkip };
// Prints the skip and its reason and ends the process with kQemuUserSkipCode.
[[noreturn]] void EndAsSkippedUnderQemuUser(const ::testing::Message& reason,
                                            QemuSkip why = QemuSkip::kShortfall);

// Whether this process can read its own module list: a module snapshot of
// itself (CreateToolhelp32Snapshot with TH32CS_SNAPMODULE) and its program's
// name through GetModuleFileNameEx. Under Wine a 32-bit process in a 64-bit
// prefix, as the 32-bit build runs under qemu-user, can do neither: Wine
// reads the 64-bit loader's list for it and fails with ERROR_NOACCESS
// (EnumProcessModules still lists the modules there). Windows gives a WOW64
// process its 32-bit modules.
bool OwnModuleListReadable();
// What a case that walks this process's modules (or hooks, which patch the
// modules a walk finds) says where it cannot. A 32-bit prefix (WINEARCH=win32)
// would give the process its own list, but under qemu-user none can be made:
// its wineboot starts services.exe and the other start-up programs, which run
// threads, and under emulation services.exe spins on faults ("unexpected trap")
// and the prefix never finishes (Wine 8.0, qemu 7.2, tried for four minutes).
constexpr char kNoOwnModuleList[] =
    "a 32-bit process in a 64-bit prefix cannot read its own module list "
    "(ERROR_NOACCESS), so no module is walked or patched; a 32-bit prefix cannot "
    "be made under qemu-user, whose start-up services run threads";

// Succeeds when an X display is there to create windows on.
::testing::AssertionResult HasDisplay();

// Succeeds when the test runs inside its own network namespace
// (tools/netns-run), where broadcasts reach nothing outside.
::testing::AssertionResult InTestNetworkNamespace();

// The loopback port that a peer started by a ctest fixture listens on
// (written by tools/peer-start to <build>/peers/<name>.port, inside the test
// network namespace to <build>/peers-netns/<name>.port); 0 if none.
int PeerPort(const std::string& name);

}  // namespace qvtest

// For what Wine lacks: skips with "Wine: " and the reason under Wine, fails
// with the reason anywhere else, where the shortfall is a real fault. The
// reason may be a chain of << operands.
#define QV_WINE_SHORTFALL(reason)                                             \
  do {                                                                        \
    if (::qvtest::RunningUnderWine()) GTEST_SKIP() << "Wine: " << reason;     \
    FAIL() << reason;                                                         \
  } while (0)

// For what qemu-user emulates differently from a CPU: under qemu-user the
// case ends here as skipped, with "qemu-user: " and the reason; anywhere
// else the macro does nothing and the test goes on to check the real
// behaviour. gtest records a skip in per-thread storage whose first use
// starts a watcher thread, and a second thread ends the process under
// qemu-user; so the process prints the reason and ends at once with
// kQemuUserSkipCode, which ctest counts as a skip in the emulated tree
// (SKIP_RETURN_CODE). ctest runs one case per process, so nothing else is
// cut short.
#define QV_QEMU_USER_SHORTFALL(reason)                                        \
  do {                                                                        \
    if (::qvtest::RunningUnderQemuUser()) {                                   \
      ::qvtest::EndAsSkippedUnderQemuUser(::testing::Message() << reason);   \
    }                                                                         \
  } while (0)

// For a case that walks or patches this process's modules: skips (Wine) or
// fails (anywhere else) where its own module list cannot be read.
#define QV_REQUIRE_OWN_MODULE_LIST()                                            \
  do {                                                                          \
    if (!::qvtest::OwnModuleListReadable())                          \
      QV_WINE_SHORTFALL(::qvtest::kNoOwnModuleList);                           \
  } while (0)

// Fails the test with the reason when a window can't be created here.
#define QV_REQUIRE_DISPLAY() ASSERT_TRUE(::qvtest::HasDisplay())
// Fails the test unless it runs inside the test network namespace.
#define QV_REQUIRE_TEST_NETNS() ASSERT_TRUE(::qvtest::InTestNetworkNamespace())

#endif  // TESTING_TEST_ENV_H_
