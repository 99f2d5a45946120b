#ifndef COMMON_SYSTEM_ZN_MEM_DUMPER_H_
#define COMMON_SYSTEM_ZN_MEM_DUMPER_H_

#include <windows.h>

#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// The library's crash catcher. Installed as the unhandled-exception filter,
// it writes a minidump of the process into a new temporary file, starts the
// reporter program with a command line describing the crash and ends the
// process with the exception code as exit code, so a crash never reaches the
// system's error dialog. The reporter is started only after a dump was
// written. The machine value HKLM "Software\泽沃游戏" "NoDump" (a DWORD of 1,
// read in the process's registry view) turns it off.
//
// One crash gives one dump: a thread that crashes while another is already
// writing waits until the process ends. The library's filter reads its
// settings from ZNMemDumperSingleton::Instance(), so Install is called on that
// instance when the default filter is used.
class ZN_API ZNMemDumper {
 public:
  ZNMemDumper();

  // Stores the settings, then sets `filter` as the unhandled-exception filter
  // unless the machine turned dumps off; true when set.
  bool Install(const std::wstring& reporterPath, int moduleId, const std::wstring& caption,
               const std::wstring& version, const std::wstring& programFile, bool background,
               LPTOP_LEVEL_EXCEPTION_FILTER filter = &DefaultExceptHanler);

 private:
  // The reporter's parameters for a dump at `dumpFile` and the program's
  // arguments (after its name).
  std::wstring ReporterParameters(const std::wstring& dumpFile, int argc, const wchar_t* const* argv) const;
  static LONG WINAPI DefaultExceptHanler(EXCEPTION_POINTERS* pointers);
  static bool DumpsTurnedOff();
  bool WriteDump(EXCEPTION_POINTERS* pointers, std::wstring& dumpFile) const;
  void StartReporter(const std::wstring& dumpFile) const;

  std::wstring reporterPath_;
  int moduleId_;
  std::wstring caption_;
  std::wstring version_;
  std::wstring programFile_;
  bool background_;
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_MEM_DUMPER_H_
