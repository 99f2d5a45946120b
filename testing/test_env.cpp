#include "testing/test_env.h"

#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/scoped_temp_dir.h"

namespace qvtest {

bool RunningUnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}
namespace {

std::wstring EnvVar(const wchar_t* name) {
  wchar_t buffer[4096];
  DWORD length = GetEnvironmentVariableW(name, buffer, 4096);
  if (length == 0 || length >= 4096) return {};
  return std::wstring(buffer, length);
}

// The wrappers export Unix paths; Wine maps them under drive Z:.
std::wstring UnixToWindows(const std::wstring& unix_path) {
  if (unix_path.empty()) return {};
  std::wstring path = L"Z:" + unix_path;
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  return path;
}

// True when `folder` is where a binfmt_misc is mounted, as this process's
// mount table (/proc/self/mountinfo: mount point in the fifth field, the
// file system's type after the " - ") shows it.
bool IsBinfmtMount(const std::wstring& folder) {
  const std::string table = ReadFileBytes(UnixToWindows(L"/proc/self/mountinfo"));
  const std::string wanted(folder.begin(), folder.end());
  size_t start = 0;
  while (start < table.size()) {
    size_t end = table.find('\n', start);
    if (end == std::string::npos) end = table.size();
    const std::string line = table.substr(start, end - start);
    start = end + 1;
    size_t field = 0;
    for (int i = 0; i < 4 && field != std::string::npos; ++i) field = line.find(' ', field + 1);
    if (field == std::string::npos) continue;
    const size_t point_end = line.find(' ', field + 1);
    const size_t type = line.find(" - ");
    if (point_end == std::string::npos || type == std::string::npos) continue;
    if (line.compare(field + 1, point_end - field - 1, wanted) == 0 &&
        line.compare(type + 3, 12, "binfmt_misc ") == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool QemuUserHandlerApplies(const std::wstring& unix_entry) {
  const size_t slash = unix_entry.rfind(L'/');
  if (!RunningUnderWine() || slash == std::wstring::npos || slash == 0) return false;
  const std::wstring folder = unix_entry.substr(0, slash);
  if (!IsBinfmtMount(folder)) return false;
  const std::string status = ReadFileBytes(UnixToWindows(folder + L"/status"));
  const std::string entry = ReadFileBytes(UnixToWindows(unix_entry));
  return status.rfind("enabled", 0) == 0 && entry.rfind("enabled\n", 0) == 0 &&
         entry.find("\ninterpreter ") != std::string::npos &&
         entry.find("qemu-i386") != std::string::npos;
}

bool RunningUnderQemuUser() {
#if defined(__i386__)
  // The machine's own handler, or the one tools/i686-emulated.sh registers
  // in a binfmt_misc private to its namespace and names in QV_QEMU_BINFMT.
  // Only a handler on a mounted binfmt_misc counts: outside that namespace
  // the name finds none, so a variable that leaked into a native run
  // changes nothing.
  static const bool emulated = QemuUserHandlerApplies(EnvVar(L"QV_QEMU_BINFMT")) ||
                               QemuUserHandlerApplies(L"/proc/sys/fs/binfmt_misc/qemu-i386");
  return emulated;
#else
  return false;
#endif
}

void EndAsSkippedUnderQemuUser(const ::testing::Message& reason, QemuSkip why) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::printf("%s: %s\n[  SKIPPED ] %s.%s\n",
              why == QemuSkip::kShortfall ? "qemu-user" : "Skipped", reason.GetString().c_str(),
              test ? test->test_suite_name() : "", test ? test->name() : "");
  std::fflush(stdout);
  // No exit-time work: whatever ran at exit could start a thread too.
  TerminateProcess(GetCurrentProcess(), kQemuUserSkipCode);
  ExitProcess(kQemuUserSkipCode);
}

bool OwnModuleListReadable() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  CloseHandle(snapshot);
  wchar_t name[MAX_PATH] = {0};
  return GetModuleFileNameExW(GetCurrentProcess(), nullptr, name, MAX_PATH) != 0;
}

std::wstring SourceDir() { return UnixToWindows(EnvVar(L"QV_SOURCE_DIR")); }
std::wstring BuildDir() { return UnixToWindows(EnvVar(L"QV_BUILD_DIR")); }

::testing::AssertionResult HasDisplay() {
  if (EnvVar(L"DISPLAY").empty()) {
    return ::testing::AssertionFailure()
           << "no X display: window tests run through tools/test.sh, which "
              "starts Xvfb";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult InTestNetworkNamespace() {
  if (EnvVar(L"QV_NETNS") != L"1") {
    return ::testing::AssertionFailure()
           << "broadcast tests must run inside the test network namespace "
              "(tools/netns-run); refusing to send outside it";
  }
  return ::testing::AssertionSuccess();
}

int PeerPort(const std::string& name) {
  // Inside the test network namespace the peers are its own copies
  // (tools/netns-run).
  const wchar_t* folder = EnvVar(L"QV_NETNS") == L"1" ? L"\\peers-netns\\" : L"\\peers\\";
  std::wstring file = BuildDir() + folder +
                      std::wstring(name.begin(), name.end()) + L".port";
  return std::atoi(ReadFileBytes(file).c_str());
}

}  // namespace qvtest
