/*
 * Checks reading, expanding and refreshing of environment variables against the real process
 * environment. The plain tests set variables through the Windows API and remove them at the end.
 * The refresh tests share a fixture that redirects the machine and user keys to scratch keys under
 * HKEY_CURRENT_USER, fills them through Set and then compares what the process variable holds
 * after a refresh. The broadcast test touches no keys and needs no fixture.
 */
#include "common/system/zn_environment_variable.h"

#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "testing/scoped_reg_key.h"

namespace {

using ZnLib::ZNEnvironmentVariable;

TEST(ZNEnvironmentVariableTest, ReadsProcessVariables) {
  EXPECT_EQ(L"", ZNEnvironmentVariable::GetEnvironmentVar(L"QV_ENV_TEST_MISSING"));
  EXPECT_EQ(L"", ZNEnvironmentVariable::GetEnvironmentVar(nullptr));
  ASSERT_TRUE(SetEnvironmentVariableW(L"QV_ENV_TEST_EMPTY", L""));
  EXPECT_EQ(L"", ZNEnvironmentVariable::GetEnvironmentVar(L"QV_ENV_TEST_EMPTY"));
  // Long enough that a fixed buffer of a few hundred characters would cut it; the result must come
  // back whole.
  const std::wstring long_value(20000, L'v');
  ASSERT_TRUE(SetEnvironmentVariableW(L"QV_ENV_TEST_LONG", long_value.c_str()));
  EXPECT_EQ(long_value, ZNEnvironmentVariable::GetEnvironmentVar(L"QV_ENV_TEST_LONG"));
  SetEnvironmentVariableW(L"QV_ENV_TEST_EMPTY", nullptr);
  SetEnvironmentVariableW(L"QV_ENV_TEST_LONG", nullptr);
}

TEST(ZNEnvironmentVariableTest, ExpandsReferencesItKnows) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"QV_ENV_TEST_BASE", L"C:\\base"));
  // The 19 characters of "%QV_ENV_TEST_LONG%!" grow to 5001, so the buffer has to follow the
  // expanded length and not that of the input.
  const std::wstring long_value(5000, L'L');
  ASSERT_TRUE(SetEnvironmentVariableW(L"QV_ENV_TEST_LONG", long_value.c_str()));
  struct Case {
    const wchar_t* in;
    std::wstring out;
  } cases[] = {
      {L"C:\\plain\\path", L"C:\\plain\\path"},
      {L"%QV_ENV_TEST_BASE%\\bin", L"C:\\base\\bin"},
      {L"%QV_ENV_TEST_MISSING%\\x", L"%QV_ENV_TEST_MISSING%\\x"},
      {L"100%", L"100%"},
      {L"%QV_ENV_TEST_LONG%!", long_value + L"!"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.out, ZNEnvironmentVariable::GetEnvironmentRealPath(c.in)) << c.in;
  }
  SetEnvironmentVariableW(L"QV_ENV_TEST_BASE", nullptr);
  SetEnvironmentVariableW(L"QV_ENV_TEST_LONG", nullptr);
}

// The machine and user environment keys are stood in for by keys of the
// test's own, so that no other process of the prefix sees a changed PATH.
class ZNEnvironmentRefreshTest : public ::testing::Test {
 protected:
  ZNEnvironmentRefreshTest() : machine_(L"env-machine"), user_(L"env-user") {}

  void SetUp() override {
    // Saved before any test runs, because the Path tests overwrite the variable for the whole test
    // process.
    savedPath_ = ZNEnvironmentVariable::GetEnvironmentVar(L"PATH");
    ZNEnvironmentVariable::SetEnvironmentKeysForTesting(HKEY_CURRENT_USER, machine_.SubPath(), HKEY_CURRENT_USER,
                                                        user_.SubPath());
  }
  void TearDown() override {
    // The key locations are static state and outlive the fixture, so they are reset here to keep
    // later tests off the scratch keys.
    ZNEnvironmentVariable::ResetEnvironmentKeysForTesting();
    SetEnvironmentVariableW(L"PATH", savedPath_.c_str());
    for (const wchar_t* name : {L"QV_ENV_A", L"QV_ENV_B", L"QV_ENV_USER_ONLY", L"QV_ENV_NUMBER"}) {
      SetEnvironmentVariableW(name, nullptr);
    }
  }

  // Creates the key or opens the existing one, so several calls can fill the same key. The byte
  // count includes the closing NUL at two bytes a character: "a" is stored as 4 bytes.
  static void Set(const qvtest::ScopedRegKey& key, const wchar_t* name, DWORD type, const std::wstring& text) {
    HKEY handle = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, key.SubPath().c_str(), 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &handle, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(handle, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                                            static_cast<DWORD>((text.size() + 1) * 2)));
    RegCloseKey(handle);
  }

  qvtest::ScopedRegKey machine_;
  qvtest::ScopedRegKey user_;
  std::wstring savedPath_;
};

TEST_F(ZNEnvironmentRefreshTest, PathPutsTheUsersPartFirst) {
  Set(machine_, L"Path", REG_SZ, L"C:\\m");
  Set(user_, L"Path", REG_SZ, L"C:\\u");
  ASSERT_TRUE(ZNEnvironmentVariable::RefreshProcessEnvironment(L"PATH"));
  EXPECT_EQ(L"C:\\u;C:\\m", ZNEnvironmentVariable::GetEnvironmentVar(L"PATH"));

  // Without the user key only the machine's part is left. The result also shows that a refresh
  // builds Path anew from the registry and does not add to the current value, and that the
  // lower-case name still counts as Path.
  RegDeleteKeyW(HKEY_CURRENT_USER, user_.SubPath().c_str());
  ASSERT_TRUE(ZNEnvironmentVariable::RefreshProcessEnvironment(L"path"));
  EXPECT_EQ(L"C:\\m", ZNEnvironmentVariable::GetEnvironmentVar(L"PATH"));
}

TEST_F(ZNEnvironmentRefreshTest, ExpandableValuesAreExpanded) {
  // Expansion looks references up in the process environment, so this variable has to be set
  // before the refresh. The unknown reference stays as text.
  ASSERT_TRUE(SetEnvironmentVariableW(L"QV_ENV_B", L"C:\\b"));
  Set(machine_, L"QV_ENV_A", REG_EXPAND_SZ, L"%QV_ENV_B%\\bin;%QV_ENV_UNKNOWN%");
  ASSERT_TRUE(ZNEnvironmentVariable::RefreshProcessEnvironment(L"QV_ENV_A"));
  EXPECT_EQ(L"C:\\b\\bin;%QV_ENV_UNKNOWN%", ZNEnvironmentVariable::GetEnvironmentVar(L"QV_ENV_A"));
}

TEST_F(ZNEnvironmentRefreshTest, FailuresLeaveTheVariable) {
  Set(machine_, L"QV_ENV_A", REG_SZ, L"a");
  Set(user_, L"QV_ENV_USER_ONLY", REG_SZ, L"user");
  // The value exists only in the user key, which is consulted for Path alone. The refresh fails
  // and "before" must survive.
  ASSERT_TRUE(SetEnvironmentVariableW(L"QV_ENV_USER_ONLY", L"before"));
  EXPECT_FALSE(ZNEnvironmentVariable::RefreshProcessEnvironment(L"QV_ENV_USER_ONLY"));
  EXPECT_EQ(L"before", ZNEnvironmentVariable::GetEnvironmentVar(L"QV_ENV_USER_ONLY"));

  HKEY handle = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, machine_.SubPath().c_str(), 0, KEY_SET_VALUE, &handle));
  // A number is neither of the two text types, so the refresh refuses it and the variable is never
  // created.
  const DWORD number = 5;
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(handle, L"QV_ENV_NUMBER", 0, REG_DWORD,
                                          reinterpret_cast<const BYTE*>(&number), sizeof(number)));
  RegCloseKey(handle);
  EXPECT_FALSE(ZNEnvironmentVariable::RefreshProcessEnvironment(L"QV_ENV_NUMBER"));
  EXPECT_EQ(L"", ZNEnvironmentVariable::GetEnvironmentVar(L"QV_ENV_NUMBER"));

  // With the machine key itself missing, both the refresh by name and the reload of everything
  // fail at the first open.
  ZNEnvironmentVariable::SetEnvironmentKeysForTesting(HKEY_CURRENT_USER, machine_.SubPath() + L"\\missing",
                                                      HKEY_CURRENT_USER, user_.SubPath());
  EXPECT_FALSE(ZNEnvironmentVariable::RefreshProcessEnvironment(L"QV_ENV_A"));
  EXPECT_FALSE(ZNEnvironmentVariable::RefreshProcessEnvironment(L""));
}

TEST_F(ZNEnvironmentRefreshTest, EmptyNameReloadsEveryMachineValue) {
  Set(machine_, L"QV_ENV_A", REG_SZ, L"a");
  Set(machine_, L"QV_ENV_B", REG_SZ, L"b");
  ASSERT_TRUE(ZNEnvironmentVariable::RefreshProcessEnvironment(L""));
  EXPECT_EQ(L"a", ZNEnvironmentVariable::GetEnvironmentVar(L"QV_ENV_A"));
  EXPECT_EQ(L"b", ZNEnvironmentVariable::GetEnvironmentVar(L"QV_ENV_B"));
}

TEST(ZNEnvironmentVariableTest, BroadcastsTheChange) {
  EXPECT_TRUE(ZNEnvironmentVariable::RefreshSystemEnvironment());
}

}  // namespace
