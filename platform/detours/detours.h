#ifndef PLATFORM_DETOURS_DETOURS_H_
#define PLATFORM_DETOURS_DETOURS_H_

// Our function-hooking layer: redirects a function of the running process to
// a replacement by writing a 5-byte jump over its first instructions, and
// hands the caller a trampoline that runs those instructions and jumps back,
// so the replacement can still reach the real function.
//
//   DetourTransactionBegin();
//   DetourUpdateThread(otherThread);          // threads that may be inside
//   DetourAttach(&realPointer, replacement);  // realPointer = trampoline
//   DetourTransactionCommit();                // 0 or a Win32 error
//
// Attach first follows jumps at the address (import thunks, jmp rel32/rel8,
// a hot-patch no-op before such a jump), so the patch lands in the code that
// every caller reaches. What cannot be moved safely (a short jump among the
// first instructions, a function shorter than the jump) is refused with
// ERROR_INVALID_BLOCK rather than copied wrongly.
//
// Commit suspends the threads given to DetourUpdateThread (never the
// caller), writes every patch, moves a suspended thread whose instruction
// pointer lies in overwritten bytes into the trampoline (and back on
// detach), stores the trampoline in the caller's pointer (the real address
// on detach) and resumes them. A transaction applies all of its operations
// or none. A thread that was not listed may run concurrently: where the
// function's start allows, the jump goes in with one aligned 8-byte store,
// so such a thread sees either the old bytes or the whole jump. Trampolines
// are never freed, so a call already on its way through one stays valid.
//
// One transaction is open at a time in the process; Begin on another thread
// meanwhile returns ERROR_INVALID_OPERATION.

#include <windows.h>

// Common carries the layer and exports it; the layer's own tests link it
// statically.
#if defined(QV_DETOURS_BUILD) || defined(ZN_COMMON_BUILD)
#define QV_DETOURS_API __declspec(dllexport)
#else
#define QV_DETOURS_API __declspec(dllimport)
#endif

#ifdef __cplusplus
extern "C" {
#endif

QV_DETOURS_API LONG WINAPI DetourTransactionBegin(void);
QV_DETOURS_API LONG WINAPI DetourTransactionAbort(void);
QV_DETOURS_API LONG WINAPI DetourTransactionCommit(void);
QV_DETOURS_API LONG WINAPI DetourUpdateThread(HANDLE thread);
QV_DETOURS_API LONG WINAPI DetourAttach(PVOID* pointer, PVOID detour);
QV_DETOURS_API LONG WINAPI DetourDetach(PVOID* pointer, PVOID detour);

#ifdef __cplusplus
}
#endif

#endif  // PLATFORM_DETOURS_DETOURS_H_
