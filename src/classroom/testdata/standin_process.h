#ifndef SRC_CLASSROOM_TESTDATA_STANDIN_PROCESS_H_
#define SRC_CLASSROOM_TESTDATA_STANDIN_PROCESS_H_

// Helpers for the tests that run copies of the stand-in program
// (testdata/agent_standin.cpp) under the names the system looks for.

#include <winsock2.h>
#include <windows.h>

#include <tlhelp32.h>

#include <string>
#include <vector>

#include "src/client/qv_path_utils.h"
#include "testing/scoped_temp_dir.h"

namespace qvtest {

// Copies the stand-in to `target` (folders created as needed).
inline bool CopyStandin(const std::wstring& target) {
  const std::wstring source = ZnLib::QVPathUtils::GetModuleDir() + L"qv_agent_standin.exe";
  for (size_t at = target.find(L'\\', 3); at != std::wstring::npos;
       at = target.find(L'\\', at + 1)) {
    CreateDirectoryW(target.substr(0, at).c_str(), nullptr);
  }
  return CopyFileW(source.c_str(), target.c_str(), FALSE) != FALSE;
}

// Process ids with the image name `name` (any case).
inline std::vector<DWORD> PidsNamed(const std::wstring& name) {
  std::vector<DWORD> pids;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return pids;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (_wcsicmp(entry.szExeFile, name.c_str()) == 0) pids.push_back(entry.th32ProcessID);
  }
  CloseHandle(snapshot);
  return pids;
}

// Starts `exe` with `arguments`; the process handle, or null.
inline HANDLE StartProcess(const std::wstring& exe, const std::wstring& arguments) {
  std::wstring command = L"\"" + exe + L"\" " + arguments;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info)) {
    return nullptr;
  }
  CloseHandle(info.hThread);
  return info.hProcess;
}

// Ends one process of ours by id and waits for it.
inline void KillPid(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return;
  TerminateProcess(process, 0);
  WaitForSingleObject(process, 5000);
  CloseHandle(process);
}

// What the stand-in copy `exe` running as `pid` wrote beside itself under
// `extension` (".args" UTF-16LE, ".ports" text); empty until it exists.
inline std::string StandinRecord(const std::wstring& exe, DWORD pid, const wchar_t* extension) {
  std::wstring path = exe.substr(0, exe.rfind(L'.'));
  path += L"." + std::to_wstring(pid) + extension;
  return ReadFileBytes(path);
}

inline std::wstring StandinArgs(const std::wstring& exe, DWORD pid) {
  const std::string bytes = StandinRecord(exe, pid, L".args");
  return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data()),
                      bytes.size() / sizeof(wchar_t));
}

// The ports the copy listens on, once it does.
inline std::vector<int> StandinPorts(const std::wstring& exe, DWORD pid) {
  std::vector<int> ports;
  const std::string text = StandinRecord(exe, pid, L".ports");
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    ports.push_back(atoi(text.substr(at, end - at).c_str()));
    at = end + 1;
  }
  return ports;
}

// A loopback TCP port nothing listens on right now.
inline int FreeTcpPort() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof(address);
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  closesocket(s);
  return port;
}

}  // namespace qvtest

#endif  // SRC_CLASSROOM_TESTDATA_STANDIN_PROCESS_H_
