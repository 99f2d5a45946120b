#ifndef GUARDIAN_GUARDIAN_CORE_H_
#define GUARDIAN_GUARDIAN_CORE_H_

// The guardian is two modules. QVTeacherProtect.exe, in the install root,
// uses the Windows API alone: it keeps the single instance, serves the crash
// pipe and puts bin\ and its own folder in front of PATH. Everything that
// needs Common, the logging library or the threads library lives in
// bin\QVTeacherProtectCore.dll, which the program loads only after PATH is
// set, so those libraries bind at first use from the install's own folders.
// (MinGW's linker has no /DELAYLOAD switch, and the C++ runtime's data
// imports could not be delay-loaded anyway; a library loaded on demand gives
// the same order of binding.)
//
// The two modules meet only through these C entry points: no C++ object,
// allocation or exception crosses between them, since the program carries
// its own static copy of the C++ runtime.

#define QV_GUARDIAN_CORE_FILE L"QVTeacherProtectCore.dll"
#define QV_GUARDIAN_START_ENTRY "QVGuardianStart"
#define QV_GUARDIAN_CRASH_ENTRY "QVGuardianReportCrash"
#define QV_GUARDIAN_UPKEEP_ENTRY "QVGuardianUpkeep"

extern "C" {
// Start-up after binding: install root, edition, config.cfg and the log.
// Returns 0.
typedef int (*QVGuardianStartFunction)();
// The desktop shortcut's upkeep, after the start-up: the shell may take its
// time over it. Returns 0.
typedef int (*QVGuardianUpkeepFunction)();
// Starts the crash report sender for the dump file `dump_path`.
typedef void (*QVGuardianReportCrashFunction)(const wchar_t* dump_path);
}

#endif  // GUARDIAN_GUARDIAN_CORE_H_
