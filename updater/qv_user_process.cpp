/*
 * Starts a command line without the elevation of the calling process, where there is any to shed.
 * StartAsDesktopUser inspects this process's own token and settles on one source: no token at all,
 * the shell's, or the linked half of its own. A borrowed token is first duplicated into a primary
 * one by PrimaryTokenOf, and Start then launches with it. Handle closes tokens on each way out, so
 * the chosen one must stay in scope until Start returns.
 */
#include "updater/qv_user_process.h"

#include <windows.h>

#include "common/foundation/zn_log.h"

namespace ZnLib {
namespace updater {
namespace {

// Owns one kernel handle and closes it on leaving scope. Null and INVALID_HANDLE_VALUE both count
// as empty. Copying is deleted because two owners would close the same handle twice.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  // Lets an API write the handle in place. A handle already held would be overwritten unclosed, so
  // pass this only for an empty Handle.
  HANDLE* out() { return &handle_; }

 private:
  HANDLE handle_ = nullptr;
};

// A primary token made from `token`, with the rights a new process needs.
bool PrimaryTokenOf(HANDLE token, Handle* primary) {
  return DuplicateTokenEx(token,
                          TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE |
                              TOKEN_ADJUST_DEFAULT | TOKEN_ADJUST_SESSIONID,
                          nullptr, SecurityImpersonation, TokenPrimary, primary->out()) != FALSE;
}

// The token of the process that owns the desktop's shell window.
bool ShellToken(Handle* primary) {
  const HWND shell = GetShellWindow();
  DWORD process_id = 0;
  if (shell == nullptr || GetWindowThreadProcessId(shell, &process_id) == 0 || process_id == 0) {
    return false;
  }
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
  Handle token;
  if (process.get() == nullptr ||
      !OpenProcessToken(process.get(), TOKEN_DUPLICATE | TOKEN_QUERY, token.out())) {
    ZN_LOGF_ERROR(L"update: cannot read the shell's token (process %lu, error %lu)", process_id,
                  GetLastError());
    return false;
  }
  return PrimaryTokenOf(token.get(), primary);
}

bool Start(HANDLE token, const std::wstring& command_line) {
  // The W form of CreateProcess may write into its command line buffer, so it gets a private,
  // writable copy.
  std::wstring command = command_line;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW | STARTF_FORCEOFFFEEDBACK;
  startup.wShowWindow = SW_SHOW;
  PROCESS_INFORMATION process = {};
  BOOL started = FALSE;
  if (token == nullptr) {
    started = CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &process);
  } else {
    // Windows lets an administrator start a process with another's token
    // through the secondary logon (CreateProcessWithTokenW); the first
    // call needs a right services hold. Wine honours only the first.
    started = CreateProcessAsUserW(token, nullptr, &command[0], nullptr, nullptr, FALSE, 0,
                                   nullptr, nullptr, &startup, &process);
    if (!started) {
      // The failed call may have altered the buffer, so the second attempt starts from the
      // untouched parameter.
      command = command_line;
      started = CreateProcessWithTokenW(token, 0, nullptr, &command[0], 0, nullptr, nullptr,
                                        &startup, &process);
    }
  }
  if (!started) return false;
  // Closing these handles does not end the new process; it only gives up this side's references.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

}  // namespace

bool StartAsDesktopUser(const std::wstring& command_line) {
  Handle own;
  TOKEN_ELEVATION elevation = {};
  TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
  DWORD returned = 0;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, own.out()) ||
      !GetTokenInformation(own.get(), TokenElevation, &elevation, sizeof(elevation), &returned) ||
      !GetTokenInformation(own.get(), TokenElevationType, &type, sizeof(type), &returned)) {
    return false;
  }
  // With UAC off the token is elevated but its type is TokenElevationTypeDefault, so the type test
  // sends it here. Only a Full type has a limited half to fall back on.
  if (!elevation.TokenIsElevated || type != TokenElevationTypeFull) {
    return Start(nullptr, command_line);
  }
  Handle user;
  if (!ShellToken(&user)) {
    TOKEN_LINKED_TOKEN linked = {};
    if (!GetTokenInformation(own.get(), TokenLinkedToken, &linked, sizeof(linked), &returned)) {
      ZN_LOGF_ERROR(L"update: no shell and no unelevated token (%lu)", GetLastError());
      return false;
    }
    // The query hands over a new handle that the caller must close; the duplicate in `user` does
    // not depend on it.
    Handle linked_token(linked.LinkedToken);
    if (!PrimaryTokenOf(linked_token.get(), &user)) {
      ZN_LOGF_ERROR(L"update: the unelevated token cannot start a program (%lu)",
                    GetLastError());
      return false;
    }
  }
  return Start(user.get(), command_line);
}

}  // namespace updater
}  // namespace ZnLib
