// Stands in for netsh in the firewall tests. It writes its command line as
// it received it (UTF-16LE) to the file named by QV_NETSH_OUT, waits
// QV_NETSH_SLEEP milliseconds when that is set, and exits with the code in
// QV_NETSH_EXIT (0 when unset).
#include <windows.h>

#include <stdlib.h>

#include <string>

namespace {

std::wstring Env(const wchar_t* name) {
  wchar_t value[1024] = {0};
  const DWORD got = GetEnvironmentVariableW(name, value, 1024);
  return got > 0 && got < 1024 ? std::wstring(value, got) : std::wstring();
}

}  // namespace

int wmain() {
  const std::wstring out = Env(L"QV_NETSH_OUT");
  if (!out.empty()) {
    const std::wstring line = GetCommandLineW();
    HANDLE file = CreateFileW(out.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 90;
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size() * sizeof(wchar_t)), &written, nullptr);
    CloseHandle(file);
  }
  const std::wstring sleep = Env(L"QV_NETSH_SLEEP");
  if (!sleep.empty()) Sleep(static_cast<DWORD>(wcstoul(sleep.c_str(), nullptr, 10)));
  const std::wstring code = Env(L"QV_NETSH_EXIT");
  return code.empty() ? 0 : static_cast<int>(wcstol(code.c_str(), nullptr, 10));
}
