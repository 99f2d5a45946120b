#ifndef SRC_TEACHER_QV_UPDATER_LAUNCHER_H_
#define SRC_TEACHER_QV_UPDATER_LAUNCHER_H_

#include <windows.h>

#include <string>

#include "src/webapi/qv_client_service_rsp.h"

namespace ZnLib {

// Starts the updater (bin\QVUpdate.exe) for a newer version. The updater
// reads the switches with ZNCmdLineParser, ends this program by its process
// name, replaces the files and starts it again; the client neither waits nor
// exits.
class QVUpdaterLauncher {
 public:
  QVUpdaterLauncher() = delete;

  // "-version=%s -url=%s -pid=%d -hwnd=%d -bUseAgent=0". Empty when the
  // version or the address holds a blank or a double quote: unquoted values
  // end at a blank, so such a reply could slip its own switches to the
  // updater.
  static std::wstring BuildArguments(const std::wstring& number, const std::wstring& url,
                                     int pid, HWND main_window);

  // Nothing when the reply has no newer version. True when the updater was
  // started; its start is not otherwise checked.
  static bool RunUpdater(const QVUpdateCheckRsp& reply, HWND main_window);

  // Starts `exe_path` with `arguments` in the executable's own folder.
  static bool Launch(const std::wstring& exe_path, const std::wstring& arguments);
};

}  // namespace ZnLib

#endif  // SRC_TEACHER_QV_UPDATER_LAUNCHER_H_
