// QVTeacherProtect.exe, the guardian: keeps one instance per session, serves
// its session's crash pipe and starts the crash report sender for every
// dump, and keeps the desktop shortcut current. It has no window and reads
// no command line; it runs until it is terminated.
//
// This module uses the Windows API alone (its C++ runtime is linked in):
// Common, the logging library and the threads library are bound through
// bin\QVTeacherProtectCore.dll only after PATH names the install's folders.
#include <windows.h>

#include <string>

#include "guardian/qv_guardian_binding.h"
#include "guardian/qv_guardian_startup.h"
#include "src/client/qv_crash_pipe_name.h"

namespace {

// The dump folder: the temporary folder with its trailing backslash; empty
// when it cannot be read, since dumps would then land in the current folder.
std::wstring DumpFolder() {
  wchar_t temp[MAX_PATH + 1] = {};
  const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  if (length == 0 || length > MAX_PATH) return std::wstring();
  return std::wstring(temp, length);
}

// The installed teacher client, bin\QVTeacher.exe beside the guardian; empty
// when the guardian's own path cannot be read (nothing is reported then).
std::wstring TeacherClientPath() {
  wchar_t module[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return std::wstring();
  std::wstring path(module, length);
  const size_t slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return std::wstring();
  return path.substr(0, slash + 1) + L"bin\\QVTeacher.exe";
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // The handle stays open for the life of the process: it is the instance.
  HANDLE instance = CreateEventW(nullptr, FALSE, FALSE, L"QVTeacherProtect");
  if (instance && GetLastError() == ERROR_ALREADY_EXISTS) return 0;

  // The crash-dump server works on its own threads; it, the core and the log
  // stay for the life of the process, which ends only when terminated.
  auto* startup =
      new ZnLib::QVGuardianStartup(ZnLib::QVCrashPipeNameOfThisSession(), &ZnLib::QVGuardianBinding::Bind,
                                   TeacherClientPath());
  startup->Run(DumpFolder());
  for (;;) Sleep(1000);
}
