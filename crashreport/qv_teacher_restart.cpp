/*
 * Launches the teacher client as a separate process and lets go of it at once.
 */
#include "crashreport/qv_teacher_restart.h"

#include <windows.h>

#include <vector>

#include "common/foundation/zn_log.h"
#include "src/client/qv_path_utils.h"

namespace ZnLib {

bool RestartTeacherClient() { return StartTeacherProgram(QVPathUtils::GetTeacherExePath()); }

bool StartTeacherProgram(const std::wstring& exe_path) {
  // No application name is passed below, so Windows takes the program from this text; the quotes
  // keep a path with spaces in one piece.
  const std::wstring text = L"\"" + exe_path + L"\"";
  // CreateProcessW may write into the command line.
  std::vector<wchar_t> command_line(text.begin(), text.end());
  // The copied range does not include the terminating zero.
  command_line.push_back(L'\0');
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW | STARTF_FORCEOFFFEEDBACK;
  startup.wShowWindow = SW_SHOW;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    ZN_LOGF_DEBUG(L"Crashlet could not restart the teacher client %s (%d)", exe_path.c_str(),
                  static_cast<int>(GetLastError()));
    return false;
  }
  // Closing the handles does not end the new process; keeping them would leak them.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

}  // namespace ZnLib
