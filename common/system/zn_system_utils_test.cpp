/*
 * Tests both ways of allowing a program through the firewall. For the netsh way, NetshStandIn
 * redirects the call to a recording program, steered through environment variables that the child
 * inherits, and the tests compare the recorded command line and the returned result. The registry
 * way is checked once directly, under an overridden machine key, and once through a probe process
 * that is presented an older Windows. Settings made outside the process are removed again before
 * the results are asserted.
 */
#include "common/system/zn_system_utils.h"

#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/system/testdata/machine_key_override.h"
#include "testing/bounded_process.h"
#include "testing/scoped_temp_dir.h"
#include "testing/test_env.h"

namespace {

using ZnLib::ZNSystemUtils;

// netsh is played by a stand-in that records its command line and exits with
// the code the case chooses. This prefix presents Windows 7, so the netsh
// way is taken.
class NetshStandIn {
 public:
  NetshStandIn() {
    ZNSystemUtils::SetNetshForTesting(qvtest::TestProgramFolder() + L"zn_netsh_standin.exe", 3000);
    SetEnvironmentVariableW(L"QV_NETSH_OUT", Record().c_str());
  }
  ~NetshStandIn() {
    // The empty path brings back the system's netsh. The exit code and sleep variables are cleared
    // here too, so a test that sets them needs no cleanup of its own, even when an assertion ends
    // it early.
    ZNSystemUtils::SetNetshForTesting(std::wstring(), 0);
    for (const wchar_t* name : {L"QV_NETSH_OUT", L"QV_NETSH_EXIT", L"QV_NETSH_SLEEP"}) {
      SetEnvironmentVariableW(name, nullptr);
    }
  }
  std::wstring Record() const { return folder_.Join(L"netsh.txt"); }
  // The command line netsh received; empty when it did not run.
  std::wstring TakeCommandLine() {
    // The record is read as raw wchar_t data, two bytes a character, and then deleted, so a second
    // call in the same test can't be credited with the first one's command line.
    const std::string bytes = qvtest::ReadFileBytes(Record());
    DeleteFileW(Record().c_str());
    return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
  }

 private:
  qvtest::ScopedTempDir folder_;
};

TEST(ZNSystemUtilsTest, RunsNetshDirectly) {
  NetshStandIn netsh;
  // The spaces in the path and the & in the name must arrive unchanged: the quotes hold the
  // spaces, and no shell is there to interpret the &.
  const std::wstring program = L"C:\\Program Files\\Quavera\\QVTeacher.exe";
  EXPECT_TRUE(ZNSystemUtils::AddAppToFirewall(program, L"Quavera Teacher & Co"));
  EXPECT_EQ(L"\"" + qvtest::TestProgramFolder() + L"zn_netsh_standin.exe\" firewall add allowedprogram " +
                L"program=\"" + program + L"\" name=\"Quavera Teacher & Co\" mode=ENABLE scope=ALL",
            netsh.TakeCommandLine());
  // Only an exit code of 0 counts.
  SetEnvironmentVariableW(L"QV_NETSH_EXIT", L"1");
  EXPECT_FALSE(ZNSystemUtils::AddAppToFirewall(program, L"Quavera"));
  // The record shows that netsh did run, so the false above comes from its exit code and not from
  // a failed start.
  EXPECT_FALSE(netsh.TakeCommandLine().empty());
}

TEST(ZNSystemUtilsTest, RefusesTextThatLeavesItsArgument) {
  NetshStandIn netsh;
  // In the case of the path ending in a backslash, the line would read program="C:\Games\"
  // name="Games mode=DISABLE". The \" counts as a literal quote, so the argument runs on to the
  // quote after name=, and mode=DISABLE ends up outside the quotes as a switch.
  const struct {
    const char* label;
    std::wstring path;
    std::wstring name;
  } cases[] = {
      {"empty name", L"C:\\App\\a.exe", L""},
      {"empty path", L"", L"A"},
      {"quote in the name", L"C:\\App\\a.exe", L"A\" & calc & \""},
      {"quote in the path", L"C:\\App\\a.exe\" name=x", L"A"},
      {"line feed", L"C:\\App\\a.exe", L"A\nB"},
      {"tab", L"C:\\App\\a\t.exe", L"A"},
      {"path ending in a backslash", L"C:\\Games\\", L"Games mode=DISABLE"},
      {"name ending in a backslash", L"C:\\App\\a.exe", L"A\\"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ZNSystemUtils::AddAppToFirewall(c.path, c.name)) << c.label;
    // An empty record shows that the text was refused before netsh was started, not that netsh
    // turned it down.
    EXPECT_EQ(L"", netsh.TakeCommandLine()) << c.label;
  }
}

TEST(ZNSystemUtilsTest, NetshThatHangsIsEnded) {
  NetshStandIn netsh;
  SetEnvironmentVariableW(L"QV_NETSH_SLEEP", L"60000");
  const DWORD start = GetTickCount();
  EXPECT_FALSE(ZNSystemUtils::AddAppToFirewall(L"C:\\App\\a.exe", L"A"));
  EXPECT_LT(GetTickCount() - start, 20000u);
  EXPECT_FALSE(netsh.TakeCommandLine().empty());
}

TEST(ZNSystemUtilsTest, RegistryEntry) {
  qvtest::MachineKeyOverride machine;
  // Ends the test before anything is written under HKEY_LOCAL_MACHINE if the override is not in
  // force.
  ASSERT_TRUE(machine.Active());
  const std::wstring list = L"SYSTEM\\Test\\AuthorizedApplications\\List";
  EXPECT_TRUE(ZNSystemUtils::WriteAppToFirewallByRegForTesting(L"C:\\App\\a.exe", L"A", list));
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, list.c_str(), 0, KEY_READ | KEY_SET_VALUE, &key));
  wchar_t data[256] = {0};
  DWORD size = sizeof(data);
  DWORD type = 0;
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, L"C:\\App\\a.exe", nullptr, &type,
                                            reinterpret_cast<BYTE*>(data), &size));
  EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
  EXPECT_EQ(std::wstring(L"C:\\App\\a.exe:*:Enabled:A"), data);
  // An existing entry, whatever its data, stays as it is and counts.
  const DWORD other = 7;
  // A number in place of the usual text makes an overwrite visible: a string written over it would
  // change both the type and the size.
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, L"C:\\App\\b.exe", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&other), sizeof(other)));
  EXPECT_TRUE(ZNSystemUtils::WriteAppToFirewallByRegForTesting(L"C:\\App\\b.exe", L"B", list));
  DWORD kept = 0;
  // The size is reset because the earlier query replaced it with the length of its own data.
  size = sizeof(kept);
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, L"C:\\App\\b.exe", nullptr, &type,
                                            reinterpret_cast<BYTE*>(&kept), &size));
  EXPECT_EQ(7u, kept);
  RegCloseKey(key);
}

// Windows XP x64 (5.2) takes the registry way: four lists, no netsh.
TEST(ZNSystemUtilsTest, RegistryWayOnOlderWindows) {
  // The key is named after the probe's executable, so the version setting applies to the probe and
  // not to this test process.
  const std::wstring appDefaults = L"Software\\Wine\\AppDefaults\\zn_firewall_probe.exe";
  HKEY version = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, appDefaults.c_str(), 0, nullptr, 0,
                                           KEY_ALL_ACCESS, nullptr, &version, nullptr));
  // 16 bytes are the 7 characters of winxp64 and the terminating null, at 2 bytes each.
  RegSetValueExW(version, L"Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"winxp64"), 16);
  RegCloseKey(version);
  qvtest::ScopedRegKey scratch(L"firewall");
  std::string output;
  const int code = qvtest::RunBoundedProcess(L"\"" + qvtest::TestProgramFolder() +
                                                 L"zn_firewall_probe.exe\" \"" + scratch.SubPath() +
                                                 L"\" \"C:\\App\\a.exe\" \"A\"",
                                             output);
  // Removed before the first assertion on the result, so a failed run doesn't leave the version
  // setting behind.
  RegDeleteTreeW(HKEY_CURRENT_USER, appDefaults.c_str());
  ASSERT_EQ(0, code) << output;
  EXPECT_EQ("added|1\n", output);
  const wchar_t* const lists[] = {
      L"\\SYSTEM\\ControlSet001\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\DomainProfile",
      L"\\SYSTEM\\ControlSet001\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\StandardProfile",
      L"\\SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\DomainProfile",
      L"\\SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\StandardProfile",
  };
  // Under the scratch key CurrentControlSet is an ordinary key and no link to a control set, so
  // each of the four lists must have received its own entry.
  for (const wchar_t* list : lists) {
    const std::wstring path = scratch.SubPath() + list + L"\\AuthorizedApplications\\List";
    wchar_t data[256] = {0};
    DWORD size = sizeof(data);
    // RRF_RT_REG_SZ makes the call fail for a value of another type, so this checks the type as
    // well.
    EXPECT_EQ(ERROR_SUCCESS, RegGetValueW(HKEY_CURRENT_USER, path.c_str(), L"C:\\App\\a.exe", RRF_RT_REG_SZ,
                                          nullptr, data, &size))
        << std::string(list, list + wcslen(list));
    EXPECT_EQ(std::wstring(L"C:\\App\\a.exe:*:Enabled:A"), data);
  }
}

}  // namespace
