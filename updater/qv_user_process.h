#ifndef UPDATER_QV_USER_PROCESS_H_
#define UPDATER_QV_USER_PROCESS_H_

#include <string>

namespace ZnLib {
namespace updater {

// Starts `command_line` (shown normally, busy cursor off, no handles
// inherited) as the desktop's user, without the elevation the updater runs
// with: the teacher client it starts again would otherwise run its browser
// host, its classroom server and the guardian it starts as administrator
// until the next manual start. The token:
//  - this process's own, where it is not elevated or has no unelevated half
//    (UAC off, the built-in administrator): then the desktop runs so too;
//  - else the token of the desktop's shell (the process of the shell
//    window): the user who is logged on, also where another
//    administrator's name and password elevated the updater;
//  - with no shell window, the unelevated half of this process's token.
// This elevated token is never handed on: with none of those, nothing is
// started and the result is false, with GetLastError set.
bool StartAsDesktopUser(const std::wstring& command_line);

}  // namespace updater
}  // namespace ZnLib

#endif  // UPDATER_QV_USER_PROCESS_H_
