// A child program for the redirected-pipe tests:
//   zn_shell_child print N          writes N bytes to standard output
//   zn_shell_child echo [N]         writes N bytes first, then copies standard
//                                   input to standard output until it ends
//   zn_shell_child error TEXT       writes TEXT to standard error, exit code 5
//   zn_shell_child args ...         writes its arguments, one a line
//   zn_shell_child wait             sleeps until it is ended
//   zn_shell_child file PATH N      writes N bytes to the file PATH
//   zn_shell_child spawn            starts "wait" as a grandchild that
//                                   inherits its standard handles, writes
//                                   the grandchild's process id and a line
//                                   end, then sleeps until it is ended
//   zn_shell_child spawn exit       the same, but ends at once (exit code 6)
//   zn_shell_child input-access     writes who may open its standard input:
//                                   "ace user|other allow|deny MASK" a line,
//                                   "no list" for a null access list, or
//                                   "unreadable ERROR"
#include <windows.h>

#include <aclapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <string>

namespace {

bool WriteAll(HANDLE out, const char* data, size_t size) {
  while (size > 0) {
    DWORD written = 0;
    const DWORD chunk = size > 0x10000 ? 0x10000 : static_cast<DWORD>(size);
    if (!WriteFile(out, data, chunk, &written, nullptr)) return false;
    data += written;
    size -= written;
  }
  return true;
}

bool WritePattern(HANDLE out, unsigned long long count) {
  std::string block(0x10000, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
  while (count > 0) {
    const size_t chunk = count > block.size() ? block.size() : static_cast<size_t>(count);
    if (!WriteAll(out, block.data(), chunk)) return false;
    count -= chunk;
  }
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const std::wstring mode = argv[1];
  if (mode == L"print" && argc == 3) return WritePattern(out, _wtoi64(argv[2])) ? 0 : 3;
  if (mode == L"echo") {
    if (argc == 3 && !WritePattern(out, _wtoi64(argv[2]))) return 3;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    char buffer[0x10000];
    DWORD read = 0;
    while (ReadFile(in, buffer, sizeof(buffer), &read, nullptr) && read > 0) {
      if (!WriteAll(out, buffer, read)) return 3;
    }
    return 7;
  }
  if (mode == L"error" && argc == 3) {
    char text[1024];
    WideCharToMultiByte(CP_UTF8, 0, argv[2], -1, text, sizeof(text), nullptr, nullptr);
    WriteAll(GetStdHandle(STD_ERROR_HANDLE), text, strlen(text));
    return 5;
  }
  if (mode == L"args") {
    for (int i = 2; i < argc; ++i) {
      char text[1024];
      WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, text, sizeof(text), nullptr, nullptr);
      WriteAll(out, text, strlen(text));
      WriteAll(out, "\n", 1);
    }
    return 0;
  }
  if (mode == L"wait") {
    Sleep(INFINITE);
    return 0;
  }
  if (mode == L"spawn" && (argc == 2 || (argc == 3 && std::wstring(argv[2]) == L"exit"))) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" wait";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info = {};
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &info)) {
      return 4;
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    const std::string line = std::to_string(info.dwProcessId) + "\n";
    WriteAll(out, line.data(), line.size());
    if (argc == 3) return 6;
    Sleep(INFINITE);
    return 0;
  }
  if (mode == L"input-access") {
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD error = GetSecurityInfo(GetStdHandle(STD_INPUT_HANDLE), SE_KERNEL_OBJECT,
                                        DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl, nullptr,
                                        &descriptor);
    std::string text;
    if (error != ERROR_SUCCESS) {
      text = "unreadable " + std::to_string(error) + "\n";
    } else if (acl == nullptr) {
      text = "no list\n";
    } else {
      HANDLE token = nullptr;
      char user[256] = {};
      DWORD size = 0;
      OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
      GetTokenInformation(token, TokenUser, user, sizeof(user), &size);
      CloseHandle(token);
      PSID self = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;
      for (DWORD i = 0; i < acl->AceCount; ++i) {
        ACE_HEADER* header = nullptr;
        if (!GetAce(acl, i, reinterpret_cast<void**>(&header))) break;
        // Allowed and denied entries share their layout.
        ACCESS_ALLOWED_ACE* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
        const bool mine = self != nullptr && EqualSid(&ace->SidStart, self);
        text += std::string("ace ") + (mine ? "user " : "other ") +
                (header->AceType == ACCESS_ALLOWED_ACE_TYPE ? "allow " : "deny ") +
                std::to_string(ace->Mask) + "\n";
      }
    }
    if (descriptor != nullptr) LocalFree(descriptor);
    WriteAll(out, text.data(), text.size());
    return 0;
  }
  if (mode == L"file" && argc == 4) {
    HANDLE file = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 4;
    const bool ok = WritePattern(file, _wtoi64(argv[3]));
    CloseHandle(file);
    return ok ? 0 : 3;
  }
  return 2;
}
