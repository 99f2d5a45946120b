#include "testing/test_env.h"

#include <windows.h>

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

}  // namespace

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
