#ifndef GUARDIAN_QV_PROCESS_LAUNCHER_H_
#define GUARDIAN_QV_PROCESS_LAUNCHER_H_

#include <string>

namespace ZnLib {

// Starts the programs the guardian hands work to, without waiting for them.
class QVProcessLauncher {
 public:
  QVProcessLauncher() = delete;

  // Runs the command line "\"<program>\" <arguments>" shown normally, with
  // no inherited handles, the guardian's environment and current folder;
  // the process and thread handles are closed at once. True when it started.
  static bool Start(const std::wstring& program, const std::wstring& arguments);
};

}  // namespace ZnLib

#endif  // GUARDIAN_QV_PROCESS_LAUNCHER_H_
