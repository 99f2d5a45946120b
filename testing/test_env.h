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

// Fails the test with the reason when a window can't be created here.
#define QV_REQUIRE_DISPLAY() ASSERT_TRUE(::qvtest::HasDisplay())
// Fails the test unless it runs inside the test network namespace.
#define QV_REQUIRE_TEST_NETNS() ASSERT_TRUE(::qvtest::InTestNetworkNamespace())

#endif  // TESTING_TEST_ENV_H_
