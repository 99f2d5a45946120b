/*
 * Turns a reply that announces a newer version into a command line and starts the updater with it.
 * RunUpdater drops a reply without an update, has BuildArguments check and format its strings, and
 * hands the result to Launch. An empty argument string is the refusal signal between them; a
 * formatted one holds at least the switch names.
 */
#include "src/teacher/qv_updater_launcher.h"

#include <process.h>
#include <shellapi.h>

#include "common/foundation/zn_log.h"
#include "common/foundation/zn_string_utils.h"
#include "src/client/qv_path_utils.h"

namespace ZnLib {
namespace {

bool SafeValue(const std::wstring& value) {
  return value.find_first_of(L" \t\r\n\"") == std::wstring::npos;
}

}  // namespace

std::wstring QVUpdaterLauncher::BuildArguments(const std::wstring& number, const std::wstring& url,
                                               int pid, HWND main_window) {
  // Only the reply's two strings need the check: the process id and the handle are printed as
  // decimal numbers, which hold no blank.
  if (!SafeValue(number) || !SafeValue(url)) return {};
  std::wstring arguments;
  // Window handles keep to 32 significant bits on 64-bit Windows too.
  ZNStringUtils::Format(arguments, L"-version=%s -url=%s -pid=%d -hwnd=%d -bUseAgent=0",
                        number.c_str(), url.c_str(), pid,
                        static_cast<int>(reinterpret_cast<INT_PTR>(main_window)));
  return arguments;
}

bool QVUpdaterLauncher::RunUpdater(const QVUpdateCheckRsp& reply, HWND main_window) {
  if (!reply.has_update) return false;
  const std::wstring arguments =
      BuildArguments(reply.number, reply.url, _getpid(), main_window);
  if (arguments.empty()) {
    ZN_LOG_ERROR(L"QVUpdaterLauncher: refused an update reply with blanks or quotes, version:"
                 << reply.number << L", url:" << reply.url);
    return false;
  }
  return Launch(QVPathUtils::GetUpdaterExePath(), arguments);
}

bool QVUpdaterLauncher::Launch(const std::wstring& exe_path, const std::wstring& arguments) {
  // Either separator counts: C:\app\bin\QVUpdate.exe gives C:\app\bin, and a bare file name gives
  // an empty folder, passed on as null.
  const size_t slash = exe_path.find_last_of(L"\\/");
  const std::wstring folder =
      slash == std::wstring::npos ? std::wstring() : exe_path.substr(0, slash);

  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  // The full path, not the bare name: a bare name is searched for, and a
  // same-named program elsewhere on the search path could start instead.
  info.lpFile = exe_path.c_str();
  info.lpParameters = arguments.c_str();
  info.lpDirectory = folder.empty() ? nullptr : folder.c_str();
  info.nShow = SW_SHOW;
  const BOOL started = ShellExecuteExW(&info);
  // SEE_MASK_NOCLOSEPROCESS makes this process the handle's owner. It can be null even after a
  // successful start, so success is judged by the return value.
  if (info.hProcess != nullptr) CloseHandle(info.hProcess);
  if (!started) {
    ZN_LOG_ERROR(L"QVUpdaterLauncher: could not start " << exe_path << L" (" << GetLastError()
                                                         << L")");
  }
  return started != FALSE;
}

}  // namespace ZnLib
