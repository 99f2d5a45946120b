#ifndef TESTING_HOST_TOOL_H_
#define TESTING_HOST_TOOL_H_

#include <windows.h>

#include <string>

#include "testing/host_program.h"

namespace qvtest {

// Runs a shell command of the machine that hosts Wine (python3, xz, ...),
// for tests that check our formats against real peers. The command runs in
// /bin/sh with the Unix paths the test obtains from UnixPath. A Unix
// program's process is not always waitable under Wine, so the command's
// completion is seen through a marker file it writes last.
class HostTool {
 public:
  // The Unix path of an existing Windows path; empty outside Wine.
  static std::string UnixPath(const std::wstring& path) {
    using UnixFileName = char*(CDECL*)(LPCWSTR);
    auto unixName = reinterpret_cast<UnixFileName>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!unixName) return std::string();
    char* text = unixName(path.c_str());
    if (!text) return std::string();
    std::string result(text);
    HeapFree(GetProcessHeap(), 0, text);
    return result;
  }

  // True when the command ran and exited 0 within timeoutMs; why says what
  // went wrong otherwise. marker is a Windows path in a folder the test
  // owns; it must not exist yet.
  static bool Run(const std::string& command, const std::wstring& marker, std::string& why,
                  DWORD timeoutMs = 120000) {
    std::string unixMarker = UnixPath(marker.substr(0, marker.find_last_of(L'\\')));
    if (unixMarker.empty()) {
      why = "not running under Wine";
      return false;
    }
    const std::wstring name = marker.substr(marker.find_last_of(L'\\') + 1);
    unixMarker += "/" + std::string(name.begin(), name.end());
    std::string script = "(" + command + "); echo $? > '" + unixMarker + ".tmp'; mv '" +
                         unixMarker + ".tmp' '" + unixMarker + "'";
    std::wstring line = L"Z:\\bin\\sh -c \"";
    for (char c : script) {
      if (c == '"' || c == '\\') line += L'\\';
      line += static_cast<wchar_t>(static_cast<unsigned char>(c));
    }
    line += L"\"";
    if (!StartHostProgram(line)) {
      why = "cannot start /bin/sh (error " + std::to_string(GetLastError()) + ")";
      return false;
    }
    for (DWORD waited = 0; waited < timeoutMs; waited += 20) {
      HANDLE file = CreateFileW(marker.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr);
      if (file != INVALID_HANDLE_VALUE) {
        char code[16] = {};
        DWORD got = 0;
        ReadFile(file, code, sizeof(code) - 1, &got, nullptr);
        CloseHandle(file);
        if (std::string(code, got).rfind("0", 0) == 0 && (got == 1 || code[1] == '\n')) {
          return true;
        }
        why = "exit code " + std::string(code, got) + " of: " + command;
        return false;
      }
      Sleep(20);
    }
    why = "timed out: " + command;
    return false;
  }
};

}  // namespace qvtest

#endif  // TESTING_HOST_TOOL_H_
