// QVTeacherProtect.exe, the guardian: keeps one instance, serves the teacher
// client's crash pipe and starts the crash report sender for every dump, and
// keeps the desktop shortcut current. It has no window and reads no command
// line; it runs until it is terminated.
//
// This module uses the Windows API alone (its C++ runtime is linked in):
// Common, the logging library and the threads library are bound through
// bin\QVTeacherProtectCore.dll only after PATH names the install's folders.
#include <windows.h>

#include <string>

#include "guardian/crash_generation_server.h"
#include "guardian/qv_guardian_binding.h"
#include "src/client/qv_crash_pipe_protocol.h"

namespace {

using ZnLib::CrashClientInfo;
using ZnLib::CrashGenerationServer;
using ZnLib::QVGuardianBinding;

CrashGenerationServer* g_crash_server = nullptr;
// Signalled once the main thread's core start-up has ended (or failed). The
// pipe is served from the first moment so that no crash goes undumped, but a
// report must not run the core while the main thread is still loading its
// configuration and log.
HANDLE g_core_started = nullptr;

void OnCrashClientEvent(void*, const CrashClientInfo*) {}

void OnCrashDumpRequest(void*, const CrashClientInfo*, const std::wstring* dump_path) {
  WaitForSingleObject(g_core_started, INFINITE);
  const QVGuardianBinding::Entries* core = QVGuardianBinding::Bind();
  if (core && dump_path) core->report_crash(dump_path->c_str());
}

void StartCrashServer() {
  if (g_crash_server) return;
  wchar_t temp[MAX_PATH + 1] = {};
  const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  // Without the temporary folder dumps would land in the current folder.
  if (length == 0 || length > MAX_PATH) return;
  g_crash_server = new CrashGenerationServer(
      ZnLib::kQVCrashPipeName, nullptr, &OnCrashClientEvent, nullptr, &OnCrashDumpRequest,
      nullptr, &OnCrashClientEvent, nullptr, true, std::wstring(temp, length));
  if (!g_crash_server->Start()) {
    delete g_crash_server;
    g_crash_server = nullptr;
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // The handle stays open for the life of the process: it is the instance.
  HANDLE instance = CreateEventW(nullptr, FALSE, FALSE, L"QVTeacherProtect");
  if (instance && GetLastError() == ERROR_ALREADY_EXISTS) return 0;

  g_core_started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Without the event reports could not wait: then serving starts only
  // after the core has.
  if (g_core_started) StartCrashServer();
  if (const QVGuardianBinding::Entries* core = QVGuardianBinding::Bind()) core->start();
  if (g_core_started) {
    SetEvent(g_core_started);
  } else {
    StartCrashServer();
  }

  // The crash-dump server works on its own threads; the server and the log
  // stay open until the process is terminated.
  for (;;) Sleep(1000);
}
