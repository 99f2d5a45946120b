#ifndef SRC_CLIENT_QV_CRASH_PIPE_NAME_H_
#define SRC_CLIENT_QV_CRASH_PIPE_NAME_H_

#include <windows.h>

#include <string>

#include "src/client/qv_crash_pipe_protocol.h"

namespace ZnLib {

// The crash pipe of one Windows session: kQVCrashPipeName, a dash and the
// session's id. The guardian keeps one instance per session (its event is
// the session's), so each session's guardian serves a pipe of its own; under
// one machine-wide name the first session's guardian took it and every
// other session's crashes went undumped.
inline std::wstring QVCrashPipeNameForSession(DWORD session) {
  return std::wstring(kQVCrashPipeName) + L"-" + std::to_wstring(session);
}

// The pipe of the calling process's session; both the teacher client and the
// guardian take their name from here. A session that cannot be read counts
// as session 0 on both sides.
inline std::wstring QVCrashPipeNameOfThisSession() {
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) session = 0;
  return QVCrashPipeNameForSession(session);
}

}  // namespace ZnLib

#endif  // SRC_CLIENT_QV_CRASH_PIPE_NAME_H_
