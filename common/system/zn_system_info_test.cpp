#include "common/system/zn_system_info.h"

#include <windows.h>

#include <time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using ZnLib::ZNSystemInfo;

const wchar_t kProbe[] = L"zn_system_probe.exe";
// Declared compatible with Windows 10, so it is told the real version.
const wchar_t kWin10Probe[] = L"zn_system_probe_win10.exe";

std::wstring ProbePath(const std::wstring& probe) {
  wchar_t path[MAX_PATH] = {0};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder = path;
  return folder.substr(0, folder.rfind(L'\\') + 1) + probe;
}

std::wstring AppDefaults(const std::wstring& probe) {
  return L"Software\\Wine\\AppDefaults\\" + probe;
}

// Runs the probe with Wine told to present `version` ("win7", "winxp64" ...)
// to it, and returns its output.
std::string RunProbeAs(const wchar_t* version, const std::wstring& probe = kProbe) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, AppDefaults(probe).c_str(), 0, nullptr, 0, KEY_WRITE,
                      nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return "";
  }
  RegSetValueExW(key, L"Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version),
                 static_cast<DWORD>((wcslen(version) + 1) * sizeof(wchar_t)));
  RegCloseKey(key);

  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return "";
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  std::wstring commandLine = L"\"" + ProbePath(probe) + L"\" version";
  PROCESS_INFORMATION child = {};
  const BOOL started = CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &child);
  CloseHandle(writeEnd);
  std::string output;
  if (started) {
    char buffer[512];
    DWORD got = 0;
    while (ReadFile(readEnd, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
      for (DWORD i = 0; i < got; ++i) {
        if (buffer[i] != '\r') output += buffer[i];  // the probe's stdout is in text mode
      }
    }
    WaitForSingleObject(child.hProcess, 10000);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
  }
  CloseHandle(readEnd);
  return output;
}

// Removes the version setting of the one probe a test runs: the tests run
// side by side, each with a probe of its own, and the setting of another
// test's probe is not ours to remove.
class AppDefaultsCleanup {
 public:
  explicit AppDefaultsCleanup(const std::wstring& probe) : probe_(probe) {}
  ~AppDefaultsCleanup() { RegDeleteTreeW(HKEY_CURRENT_USER, AppDefaults(probe_).c_str()); }
  AppDefaultsCleanup(const AppDefaultsCleanup&) = delete;
  AppDefaultsCleanup& operator=(const AppDefaultsCleanup&) = delete;

 private:
  std::wstring probe_;
};

// Lines of the probe's output: "version|ok|major|minor|name" from
// GetWindowsVersion, "os|ok|bit|osbit|name" from ZNHardwareDetect::DetectOS.
std::string Line(const std::string& output, const char* tag) {
  const size_t start = output.find(std::string(tag) + "|");
  if (start == std::string::npos) return "";
  return output.substr(start, output.find('\n', start) - start);
}

bool NativeX64() {
  SYSTEM_INFO info;
  GetNativeSystemInfo(&info);
  return info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64;
}

// One test walks all versions, the version table and the OS description
// together: the probe's per-program setting is shared.
TEST(ZNSystemInfoTest, VersionAndOsDescriptionUnderEachVersion) {
  AppDefaultsCleanup cleanup(kProbe);
  const bool x64 = NativeX64();
  const std::string bits = x64 ? ", 64-bit" : ", 32-bit";
  const struct {
    const wchar_t* wine;
    std::string version;
    // The description is the prefix, an edition from the product type, then
    // the suffix; an empty suffix means the prefix is the whole name.
    std::string osPrefix;
    std::string osSuffix;
    std::string osBits;  // "bit|osbit"
  } cases[] = {
      // Without a compatibility manifest GetVersionExW says 6.2.
      {L"win10", "version|1|10|0|Microsoft Windows 10",
       "os|1|64|" + std::string(x64 ? "2" : "1") + "|Microsoft Windows 8 ", bits + " (build 9200)",
       ""},
      {L"win81", "version|1|6|3|Microsoft Windows 8.1", "", "", ""},
      {L"win8", "version|1|6|2|Microsoft Windows 8", "", "", ""},
      {L"win7", "version|1|6|1|Microsoft Windows 7 SP1",
       "os|1|32|" + std::string(x64 ? "2" : "1") + "|Microsoft Windows 7 ",
       bits + " Service Pack 1 (build 7601)", ""},
      {L"win2008r2", "version|1|6|1|Microsoft Windows 7 SP1", "", "", ""},
      {L"vista", "version|1|6|0|Microsoft Windows Vista SP2",
       "os|1|16|" + std::string(x64 ? "2" : "1") + "|Microsoft Windows Vista ",
       bits + " Service Pack 2 (build 6002)", ""},
      {L"win2008", "version|1|6|0|Microsoft Windows Vista SP2",
       "os|1|16|" + std::string(x64 ? "2" : "1") + "|Microsoft Windows Server 2008 ",
       bits + " Service Pack 2 (build 6002)", ""},
      // Server 2003 (5.2) passes the first XP row of the version table.
      {L"win2003", "version|1|5|1|Microsoft Windows XP Professional SP3",
       x64 ? "os|1|8|2|Microsoft Windows Server 2003, Standard x64 Edition Service Pack 2 (build "
             "3790)"
           : "os|1|8|1|Microsoft Windows Server 2003, Standard Edition Service Pack 2 (build 3790)",
       "", ""},
      // The 64-bit flag follows the machine, whatever the version says.
      {L"winxp", "version|1|5|1|Microsoft Windows XP Professional SP3",
       "os|1|4|" + std::string(x64 ? "2" : "1") +
           "|Microsoft Windows XP Professional Service Pack 3 (build 2600)",
       "", ""},
      // Below XP: false with the caller's values untouched.
      {L"win2k", "version|0|99|99|(untouched)",
       "os|1|2|" + std::string(x64 ? "2" : "1") +
           "|Microsoft Windows 2000 Professional Service Pack 4 (build 2195)",
       "", ""},
  };
  for (const auto& c : cases) {
    const std::string wine(c.wine, c.wine + wcslen(c.wine));
    const std::string output = RunProbeAs(c.wine);
    ASSERT_FALSE(output.empty()) << "the probe did not run";
    EXPECT_EQ(c.version, Line(output, "version")) << wine;
    if (c.osPrefix.empty()) continue;
    const std::string os = Line(output, "os");
    if (c.osSuffix.empty()) {
      EXPECT_EQ(c.osPrefix, os) << wine;
      continue;
    }
    EXPECT_EQ(0u, os.find(c.osPrefix)) << wine << ": " << os;
    ASSERT_GE(os.size(), c.osSuffix.size()) << wine << ": " << os;
    EXPECT_EQ(c.osSuffix, os.substr(os.size() - c.osSuffix.size())) << wine << ": " << os;
    EXPECT_GT(os.size(), c.osPrefix.size() + c.osSuffix.size()) << "an edition text: " << os;
  }
  if (x64) {
    // XP x64 is a 5.2 workstation: no edition step.
    EXPECT_EQ("os|1|8|2|Microsoft Windows XP Professional x64 Edition Service Pack 2 (build 3790)",
              Line(RunProbeAs(L"winxp64"), "os"));
  }
}

// Windows 10 and later (as a program declared for them sees them) match no
// named version, and the 64-bit flag, which the installer's registry view
// depends on, must still follow the machine.
TEST(ZNSystemInfoTest, SixtyFourBitFlagOnWindows10AndLater) {
  AppDefaultsCleanup cleanup(kWin10Probe);
  const std::string output = RunProbeAs(L"win10", kWin10Probe);
  ASSERT_FALSE(output.empty()) << "the probe did not run";
  ASSERT_EQ(0u, Line(output, "version").find("version|1|10|0|"))
      << "the probe was not told Windows 10: " << output;
  const std::string os = Line(output, "os");
  ASSERT_EQ(0u, os.find("os|1|")) << os;
  // "os|ok|bit|osbit|name"
  const size_t osbit = os.find('|', os.find('|', 3) + 1) + 1;
  EXPECT_EQ(NativeX64() ? '2' : '1', os[osbit]) << os;
}

TEST(ZNSystemInfoTest, WindowsVersionInThisProcess) {
  std::wstring name;
  unsigned major = 0;
  unsigned minor = 0;
  ASSERT_TRUE(ZNSystemInfo::GetWindowsVersion(name, major, minor));
  EXPECT_EQ(0u, name.find(L"Microsoft Windows "));
  EXPECT_GE(major, 5u);
}

std::wstring LocalDigits(const SYSTEMTIME& t) {
  wchar_t text[32];
  swprintf(text, 32, L"%04d%02d%02d%02d%02d%02d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
           t.wSecond);
  return text;
}

// The local time of `seconds` after 1970 by way of FILETIME, a second path
// to the same answer.
std::wstring ExpectedLocal(unsigned long long seconds) {
  ULARGE_INTEGER ticks;
  ticks.QuadPart = (seconds + 11644473600ULL) * 10000000ULL;
  FILETIME utc = {ticks.LowPart, ticks.HighPart};
  SYSTEMTIME universal;
  SYSTEMTIME local;
  FileTimeToSystemTime(&utc, &universal);
  SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local);
  return LocalDigits(local);
}

TEST(ZNSystemInfoTest, InstallTime) {
  const wchar_t kKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ | KEY_WRITE, &key));
  DWORD saved = 0;
  DWORD size = sizeof(saved);
  DWORD type = 0;
  const bool had = RegQueryValueExW(key, L"InstallDate", nullptr, &type,
                                    reinterpret_cast<BYTE*>(&saved), &size) == ERROR_SUCCESS;

  const DWORD date = 1457161689;  // 2016-03-05 07:08:09 UTC
  RegSetValueExW(key, L"InstallDate", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&date),
                 sizeof(date));
  EXPECT_EQ(ExpectedLocal(date), ZNSystemInfo::GetSystemInstallTime());
  RegDeleteValueW(key, L"InstallDate");
  const std::wstring missing = ZNSystemInfo::GetSystemInstallTime();
  EXPECT_EQ(14u, missing.size());
  if (ExpectedLocal(0).compare(0, 4, L"1970") == 0) {
    EXPECT_EQ(ExpectedLocal(0), missing);
  }

  if (had) {
    RegSetValueExW(key, L"InstallDate", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&saved),
                   sizeof(saved));
  }
  RegCloseKey(key);
}

TEST(ZNSystemInfoTest, CurrentTime) {
  SYSTEMTIME before;
  GetLocalTime(&before);
  const std::wstring now = ZNSystemInfo::GetSystemCurrentTime();
  SYSTEMTIME after;
  GetLocalTime(&after);
  ASSERT_EQ(14u, now.size());
  EXPECT_TRUE(now >= LocalDigits(before) && now <= LocalDigits(after))
      << std::string(now.begin(), now.end());
}

}  // namespace
