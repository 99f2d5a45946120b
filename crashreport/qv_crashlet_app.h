#ifndef CRASHREPORT_QV_CRASHLET_APP_H_
#define CRASHREPORT_QV_CRASHLET_APP_H_

#include <windows.h>

namespace ZnLib {

// Starts the crash report sender's one window from the process command line.
class QVCrashletApp {
 public:
  // Reads the command line, hands `instance` to the window library for its
  // resources, creates and shows the window. False when the window could not
  // be created: then no quit message would ever come, so the caller must not
  // enter its message loop.
  bool Run(HINSTANCE instance);
};

}  // namespace ZnLib

#endif  // CRASHREPORT_QV_CRASHLET_APP_H_
