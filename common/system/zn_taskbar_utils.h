#ifndef COMMON_SYSTEM_ZN_TASKBAR_UTILS_H_
#define COMMON_SYSTEM_ZN_TASKBAR_UTILS_H_

#include <windows.h>

#include <shobjidl.h>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Progress on a window's taskbar button. On Windows before 7's shell
// (major version 5 or lower) every call succeeds and does nothing.
//
// COM is initialised for the constructing thread, which uses the object
// (normally the thread that owns the window), and released again only when
// this object's own initialisation counted. The object owns one reference to
// the taskbar interface and cannot be copied.
class ZN_API ZNTaskbarUtils {
 public:
  ZNTaskbarUtils();
  ~ZNTaskbarUtils();
  ZNTaskbarUtils(const ZNTaskbarUtils&) = delete;
  ZNTaskbarUtils& operator=(const ZNTaskbarUtils&) = delete;

  // Creates the taskbar interface; true at once where unsupported.
  bool Init();
  // False before a successful Init on a supported system.
  bool SetProgressState(HWND window, TBPFLAG state);
  bool SetProgressValue(HWND window, unsigned long long completed, unsigned long long total);

 private:
  void CheckWindowsVersion();

  bool supported_;
  ITaskbarList3* taskbar_;
  bool comInitialized_;
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_TASKBAR_UTILS_H_
