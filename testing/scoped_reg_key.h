#ifndef TESTING_SCOPED_REG_KEY_H_
#define TESTING_SCOPED_REG_KEY_H_

// A registry key of the test's own under HKEY_CURRENT_USER, and a way to run
// Wine's own registry tools (reg.exe, regedit.exe) against it. Header-only so
// that any test program can use it.

#include <windows.h>

#include <cwchar>
#include <string>

namespace qvtest {

// HKEY_CURRENT_USER\Software\QuaveraTest\<name>-<process>-<counter>, removed
// with everything below it when the object dies. The key itself is not
// created.
class ScopedRegKey {
 public:
  explicit ScopedRegKey(const std::wstring& name) {
    static LONG counter = 0;
    // Of one length on every run (as ScopedTempDir's names): a search whose
    // records name keys below it writes as many bytes whatever the process
    // id, so a seed replayed alone meets a full disk where it did in a run.
    wchar_t part[32] = {};
    swprintf(part, 32, L"-%08lX-%04lX", static_cast<unsigned long>(GetCurrentProcessId()),
             static_cast<unsigned long>(InterlockedIncrement(&counter) & 0xFFFF));
    subPath_ = L"Software\\QuaveraTest\\" + name + part;
  }
  ~ScopedRegKey() { RegDeleteTreeW(HKEY_CURRENT_USER, subPath_.c_str()); }
  ScopedRegKey(const ScopedRegKey&) = delete;
  ScopedRegKey& operator=(const ScopedRegKey&) = delete;

  // Below HKEY_CURRENT_USER.
  const std::wstring& SubPath() const { return subPath_; }
  // "HKEY_CURRENT_USER\..." as regedit writes it.
  std::wstring FullPath() const { return L"HKEY_CURRENT_USER\\" + subPath_; }

 private:
  std::wstring subPath_;
};

// Runs a command line, waits for its end and returns its exit code (-1 when
// it could not start or did not end within the time-out). Its standard
// output, read as bytes, goes to `output` when given.
inline int RunProcess(const std::wstring& commandLine, std::string* output = nullptr,
                      DWORD timeoutMs = 60000) {
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return -1;
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION process = {};
  std::wstring mutableLine = commandLine;
  const BOOL started = CreateProcessW(nullptr, &mutableLine[0], nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                      nullptr, nullptr, &startup, &process);
  CloseHandle(writeEnd);
  if (!started) {
    CloseHandle(readEnd);
    return -1;
  }
  std::string bytes;
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(readEnd, chunk, sizeof(chunk), &got, nullptr) && got != 0) bytes.append(chunk, got);
  CloseHandle(readEnd);
  DWORD exitCode = static_cast<DWORD>(-1);
  if (WaitForSingleObject(process.hProcess, timeoutMs) == WAIT_OBJECT_0) {
    GetExitCodeProcess(process.hProcess, &exitCode);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  if (output != nullptr) *output = bytes;
  return static_cast<int>(exitCode);
}

}  // namespace qvtest

#endif  // TESTING_SCOPED_REG_KEY_H_
