// bin\QVTeacherProtectCore.dll: the part of the guardian that links Common,
// the logging library and the threads library (see guardian_core.h).
#include "guardian/guardian_core.h"

#include <exception>
#include <string>
#include <type_traits>

#include "common/foundation/zn_log.h"
#include "guardian/qv_crash_report.h"
#include "guardian/qv_guardian_app.h"

// The result is 0 even when Start threw: both handlers only log, so the caller can't tell a failed
// start-up from a good one.
extern "C" __declspec(dllexport) int QVGuardianStart() {
  try {
    ZnLib::QVGuardianApp::Start();
  } catch (const std::exception& error) {
    // The format is wide while what() returns narrow text, hence %S and not %s.
    ZN_LOGF_ERROR(L"QVGuardianApp::Start failed: %S", error.what());
  } catch (...) {
    ZN_LOG_ERROR(L"QVGuardianApp::Start failed");
  }
  return 0;
}

extern "C" __declspec(dllexport) int QVGuardianUpkeep() {
  try {
    ZnLib::QVGuardianApp::KeepShortcut();
  } catch (const std::exception& error) {
    ZN_LOGF_ERROR(L"QVGuardianApp::KeepShortcut failed: %S", error.what());
  } catch (...) {
    ZN_LOG_ERROR(L"QVGuardianApp::KeepShortcut failed");
  }
  return 0;
}

// A null path is turned away before the call below builds a std::wstring from it, which is
// undefined for null. That conversion can itself throw, so it stays inside the try.
extern "C" __declspec(dllexport) void QVGuardianReportCrash(const wchar_t* dump_path) {
  if (!dump_path) return;
  try {
    ZnLib::QVCrashReport::OnCrashDumpRequest(dump_path);
  } catch (const std::exception& error) {
    ZN_LOGF_ERROR(L"QVCrashReport::OnCrashDumpRequest failed: %S", error.what());
  } catch (...) {
    ZN_LOG_ERROR(L"QVCrashReport::OnCrashDumpRequest failed");
  }
}

// The program calls these through the typedefs of guardian_core.h.
static_assert(std::is_same<decltype(&QVGuardianStart), QVGuardianStartFunction>::value,
              "start entry type");
// The binding casts the untyped result of GetProcAddress to these typedefs, so without the asserts
// a changed signature would still build and fail only when called.
static_assert(std::is_same<decltype(&QVGuardianReportCrash), QVGuardianReportCrashFunction>::value,
              "crash entry type");
static_assert(std::is_same<decltype(&QVGuardianUpkeep), QVGuardianUpkeepFunction>::value,
              "upkeep entry type");
