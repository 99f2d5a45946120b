/*
 * Builds a command line with the program in quotes and starts it as a new process, reporting just
 * whether the start succeeded.
 */
#include "guardian/qv_process_launcher.h"

#include <windows.h>

#include <vector>

namespace ZnLib {

bool QVProcessLauncher::Start(const std::wstring& program, const std::wstring& arguments) {
  const std::wstring text = L"\"" + program + L"\" " + arguments;
  // CreateProcessW may write into the command line.
  std::vector<wchar_t> command_line(text.begin(), text.end());
  command_line.push_back(L'\0');
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_SHOWNORMAL;
  PROCESS_INFORMATION process = {};
  // With no application name given, Windows takes the program from the first token, which the
  // quotes keep whole when the path has spaces.
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return false;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

}  // namespace ZnLib
