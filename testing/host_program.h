#ifndef TESTING_HOST_PROGRAM_H_
#define TESTING_HOST_PROGRAM_H_

#include <windows.h>

#include <string>

namespace qvtest {

// Starts a program of the machine that hosts Wine from a Windows command line
// such as L"Z:\\bin\\sh -c \"...\"". False, with GetLastError set, when it did
// not start. Where a process handle comes back, waits up to wait_ms for the
// program's end; Wine gives none for a Unix program, so callers learn of its
// end from a file it writes last.
//
// Wine starts a Unix program without Windows handles: the call succeeds with
// a null process handle and leaves the thread handle and the ids holding
// whatever lay on its stack, often the number of a handle that another thread
// of this process has open at that moment (a server's accepted socket, a file
// being written or read). Closing that value would close the other thread's
// handle in the middle of its work, so nothing is closed unless a process
// handle came back.
inline bool StartHostProgram(std::wstring command_line, DWORD wait_ms = 0) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, &command_line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return false;
  }
  if (process.hProcess) {
    if (wait_ms) WaitForSingleObject(process.hProcess, wait_ms);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  return true;
}

// Starts `sh -c "<command>"` on the host, as StartHostProgram does; each byte
// of the command becomes one character (the commands are ASCII).
inline bool StartHostShell(const std::string& command, DWORD wait_ms = 0) {
  std::wstring line = L"Z:\\bin\\sh -c \"";
  for (char c : command) line += static_cast<wchar_t>(static_cast<unsigned char>(c));
  line += L"\"";
  return StartHostProgram(line, wait_ms);
}

}  // namespace qvtest

#endif  // TESTING_HOST_PROGRAM_H_
