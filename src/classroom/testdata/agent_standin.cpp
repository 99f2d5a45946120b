// Stands in for the agent program (and any other program the tests need
// running). It records how it was started beside itself, in
// "<its name>.<process id>.args" (the command line exactly as received,
// UTF-16LE), then:
//   -s quit -c <file>   tells the copy running with <file> to end, and ends;
//   -c <file>           listens on 127.0.0.1 on every "listen N;" port of
//                       <file> and runs until told to quit or killed;
//   -listen <N>...      listens on those ports (0: any free one) and runs
//                       until killed;
//   anything else       runs until killed.
// Once listening it writes the ports, one a line, to "<name>.<pid>.ports".
#include <winsock2.h>
#include <windows.h>

#include <shellapi.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::wstring BesideMe(const wchar_t* extension) {
  wchar_t module[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
  std::wstring path(module, length < MAX_PATH ? length : 0);
  const size_t dot = path.rfind(L'.');
  if (dot != std::wstring::npos) path.erase(dot);
  return path + L"." + std::to_wstring(GetCurrentProcessId()) + extension;
}

// Written under a temporary name and renamed, so a reader never sees half.
bool WriteRecord(const std::wstring& path, const void* data, DWORD bytes) {
  const std::wstring partial = path + L".part";
  HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const BOOL ok = WriteFile(file, data, bytes, &written, nullptr);
  CloseHandle(file);
  return ok && written == bytes &&
         MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

std::wstring QuitEventName(const std::wstring& conf) {
  std::wstring name = L"qv_agent_standin_quit_" + conf;
  for (wchar_t& c : name) c = c == L'\\' ? L'/' : towlower(c);
  return name;
}

std::vector<int> ListenPortsOf(const std::wstring& conf) {
  std::vector<int> ports;
  HANDLE file = CreateFileW(conf.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return ports;
  std::string text(1 << 20, '\0');
  DWORD got = 0;
  ReadFile(file, &text[0], static_cast<DWORD>(text.size()), &got, nullptr);
  CloseHandle(file);
  text.resize(got);
  for (size_t at = 0; (at = text.find("listen ", at)) != std::string::npos; at += 7) {
    ports.push_back(atoi(text.c_str() + at + 7));
  }
  return ports;
}

// Keeps the sockets open for the life of the process.
bool Listen(const std::vector<int>& ports) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  std::string lines;
  for (int port : ports) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(port));
    int size = sizeof(address);
    if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(s, 4) != 0 || getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return false;
    }
    lines += std::to_string(ntohs(address.sin_port)) + "\n";
  }
  return WriteRecord(BesideMe(L".ports"), lines.data(), static_cast<DWORD>(lines.size()));
}

}  // namespace

int wmain() {
  const std::wstring command = GetCommandLineW();
  if (!WriteRecord(BesideMe(L".args"), command.data(),
                   static_cast<DWORD>(command.size() * sizeof(wchar_t)))) {
    return 2;
  }
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(command.c_str(), &argc);
  std::vector<std::wstring> args(argv, argv + argc);
  LocalFree(argv);

  std::wstring conf;
  bool quit = false;
  std::vector<int> ports;
  bool listen_given = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == L"-c" && i + 1 < args.size()) conf = args[++i];
    else if (args[i] == L"-s" && i + 1 < args.size()) quit = args[++i] == L"quit";
    else if (args[i] == L"-listen") listen_given = true;
    else if (listen_given) ports.push_back(_wtoi(args[i].c_str()));
  }

  if (quit) {
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, QuitEventName(conf).c_str());
    if (event == nullptr) return 3;
    SetEvent(event);
    CloseHandle(event);
    return 0;
  }
  if (!conf.empty()) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, QuitEventName(conf).c_str());
    if (event == nullptr || !Listen(ListenPortsOf(conf))) return 4;
    WaitForSingleObject(event, INFINITE);
    return 0;
  }
  if (listen_given && !Listen(ports)) return 5;
  Sleep(INFINITE);
  return 0;
}
