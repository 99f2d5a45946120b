// Stand-in for QVTeacher.exe and QVTeacherProtect.exe in the updater's tests:
// appends "<its path>\t<elevated>\n" to "started.txt" beside it (elevated is
// "elevated" or "limited", as its token says), then waits to be ended (and
// ends itself after two minutes so that nothing outlives a test run).
#include <windows.h>

#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring self(path, length);
  const std::wstring log = self.substr(0, self.rfind(L'\\') + 1) + L"started.txt";
  HANDLE file = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    HANDLE token = nullptr;
    TOKEN_ELEVATION elevation = {};
    DWORD returned = 0;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &returned);
      CloseHandle(token);
    }
    const std::wstring line =
        self + (elevation.TokenIsElevated ? L"\televated\n" : L"\tlimited\n");
    char bytes[4 * MAX_PATH + 16];
    const int size = WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()),
                                         bytes, sizeof(bytes), nullptr, nullptr);
    DWORD written = 0;
    WriteFile(file, bytes, static_cast<DWORD>(size), &written, nullptr);
    CloseHandle(file);
  }
  Sleep(120000);
  return 0;
}
