#ifndef GUARDIAN_QV_GUARDIAN_BINDING_H_
#define GUARDIAN_QV_GUARDIAN_BINDING_H_

#include <string>

#include "guardian/guardian_core.h"

namespace ZnLib {

// The guardian program's side of its library binding (see guardian_core.h):
// PATH set-up and the one load of the core library. Windows API only.
class QVGuardianBinding {
 public:
  struct Entries {
    QVGuardianStartFunction start = nullptr;
    QVGuardianReportCrashFunction report_crash = nullptr;
    QVGuardianUpkeepFunction upkeep = nullptr;  // may be null
  };

  QVGuardianBinding() = delete;

  // The value of the environment variable "path"; empty when it is absent.
  static std::wstring GetPathEnvironment();
  // PATH = "<program folder>bin;<program folder>;<old value>". Nothing
  // changes when the program's own path cannot be read.
  static void SetupPathEnvironment();
  // The first call sets PATH and loads the core library from bin\; every
  // call returns the same entries, null when the library or an entry point
  // is missing. Safe from any thread: a crash served before the main thread
  // got here binds from the server's thread.
  static const Entries* Bind();
};

}  // namespace ZnLib

#endif  // GUARDIAN_QV_GUARDIAN_BINDING_H_
