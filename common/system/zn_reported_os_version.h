#ifndef COMMON_SYSTEM_ZN_REPORTED_OS_VERSION_H_
#define COMMON_SYSTEM_ZN_REPORTED_OS_VERSION_H_

#include <windows.h>

namespace ZnLib {

// The version Windows reports to this program through GetVersionExW: what
// the manifest lets it see, not the true build (ZNSystemInfo reads that one).
// Callers that choose behaviour or describe themselves to peers by the
// reported version use this; on failure the record stays zeroed.
inline bool ReadReportedOsVersion(OSVERSIONINFOW* version) {
  ZeroMemory(version, sizeof(*version));
  version->dwOSVersionInfoSize = sizeof(*version);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const BOOL ok = GetVersionExW(version);
#pragma GCC diagnostic pop
  if (!ok) {
    ZeroMemory(version, sizeof(*version));
    return false;
  }
  return true;
}

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_REPORTED_OS_VERSION_H_
