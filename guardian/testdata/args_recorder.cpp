// Stands in for a program the guardian starts (the crash report sender, the
// teacher client). It records how it was started beside itself, in
// "<its name>.<process id>.args": the command line exactly as it received
// it, a NUL, then the value of PATH; UTF-16LE, no terminator.
#include <windows.h>

#include <string>

int wmain() {
  wchar_t module[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 2;
  std::wstring path(module, length);
  const size_t dot = path.rfind(L'.');
  if (dot != std::wstring::npos) path.erase(dot);
  path += L"." + std::to_wstring(GetCurrentProcessId()) + L".args";

  std::wstring record = GetCommandLineW();
  record.push_back(L'\0');
  const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (size > 0) {
    std::wstring value(size, L'\0');
    const DWORD got = GetEnvironmentVariableW(L"PATH", &value[0], size);
    value.resize(got < size ? got : 0);
    record += value;
  }
  // Written under a temporary name and renamed, so a reader never sees half.
  const std::wstring partial = path + L".part";
  HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  const DWORD bytes = static_cast<DWORD>(record.size() * sizeof(wchar_t));
  const BOOL ok = WriteFile(file, record.data(), bytes, &written, nullptr);
  CloseHandle(file);
  if (!ok || written != bytes) return 4;
  return MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 5;
}
