#ifndef TESTING_BOUNDED_PROCESS_H_
#define TESTING_BOUNDED_PROCESS_H_

// Runs a small child program whose output fits a pipe's buffer, and ends it
// when it outlives a bound: a child that hangs fails its case with "timeout"
// instead of holding the whole test program. Header-only.

#include <windows.h>

#include <string>

namespace qvtest {

// Why a start failed, in place of the output a child would have left: a
// child may end with -1 too, and only the reason tells the two apart.
inline std::string StartFailure(const char* step) {
  return std::string(step) + " failed (Windows error " + std::to_string(GetLastError()) + ")";
}

// The child's exit code, or -1 when it could not start, -2 when it was ended
// after `timeoutMs`. Its standard output (and error) goes to `output`; when
// it could not start, `output` names the step that failed and its error.
inline int RunBoundedProcess(const std::wstring& commandLine, std::string& output,
                             DWORD timeoutMs = 60000, const wchar_t* folder = nullptr) {
  output.clear();
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  // A buffer far larger than any probe writes, so the child never waits on it.
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 1 << 16)) {
    output = StartFailure("CreatePipe");
    return -1;
  }
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  startup.hStdInput = nullptr;
  PROCESS_INFORMATION process = {};
  std::wstring mutableLine = commandLine;
  const BOOL started = CreateProcessW(nullptr, &mutableLine[0], nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW, nullptr, folder, &startup, &process);
  if (!started) {
    output = StartFailure("CreateProcessW");
    CloseHandle(writeEnd);
    CloseHandle(readEnd);
    return -1;
  }
  CloseHandle(writeEnd);
  int result = -2;
  if (WaitForSingleObject(process.hProcess, timeoutMs) == WAIT_OBJECT_0) {
    DWORD exitCode = 0;
    GetExitCodeProcess(process.hProcess, &exitCode);
    result = static_cast<int>(exitCode);
  } else {
    TerminateProcess(process.hProcess, 99);
    WaitForSingleObject(process.hProcess, 10000);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  DWORD available = 0;
  while (PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
    char chunk[4096];
    DWORD got = 0;
    if (!ReadFile(readEnd, chunk, sizeof(chunk), &got, nullptr) || got == 0) break;
    for (DWORD i = 0; i < got; ++i) {
      if (chunk[i] != '\r') output += chunk[i];
    }
  }
  CloseHandle(readEnd);
  return result;
}

}  // namespace qvtest

#endif  // TESTING_BOUNDED_PROCESS_H_
