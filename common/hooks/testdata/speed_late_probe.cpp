// A child program of the time-hook tests; prints "key=value" lines.
//   zn_speed_late_probe late    a clock DLL that arrives after Init: links
//                               no clock DLL itself, so winmm.dll is loaded
//                               only when the library calling it is
//   zn_speed_late_probe loader  Init while another thread, holding the
//                               loader lock, calls a clock already patched
#include <windows.h>

#include <stdio.h>
#include <string.h>
#include <tlhelp32.h>

#include <vector>

#include "common/hooks/zn_speed_up.h"

namespace {

using ClockFunction = DWORD(WINAPI*)();

double RealMs() {
  LARGE_INTEGER frequency;
  LARGE_INTEGER now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

// The import slots for kernel32's GetTickCount in `module`.
void AddTickCountSlots(HMODULE module, std::vector<void* volatile*>& found) {
  auto* base = reinterpret_cast<BYTE*>(module);
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (dir.VirtualAddress == 0) return;
  for (auto* desc = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); desc->Name != 0; ++desc) {
    if (_stricmp(reinterpret_cast<char*>(base + desc->Name), "kernel32.dll") != 0 || desc->OriginalFirstThunk == 0) {
      continue;
    }
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + desc->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + desc->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (strcmp(reinterpret_cast<char*>(byName->Name), "GetTickCount") == 0) {
        found.push_back(reinterpret_cast<void* volatile*>(&slots->u1.Function));
      }
    }
  }
}

// Every module's slot for GetTickCount but Common's, which Init leaves.
std::vector<void* volatile*> TickCountSlots() {
  std::vector<void* volatile*> slots;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return slots;
  MODULEENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  const HMODULE common = GetModuleHandleW(L"Common.dll");
  for (BOOL ok = Module32FirstW(snapshot, &entry); ok; ok = Module32NextW(snapshot, &entry)) {
    if (entry.hModule != common) AddTickCountSlots(entry.hModule, slots);
  }
  CloseHandle(snapshot);
  return slots;
}

using LoaderLockFunction = LONG(NTAPI*)(ULONG, ULONG*, ULONG_PTR*);
using LoaderUnlockFunction = LONG(NTAPI*)(ULONG, ULONG_PTR);

// Waits until Init has patched this program's GetTickCount slot, then takes
// the loader lock at a moment Init's thread does not hold it (that thread is
// suspended meanwhile, so it cannot finish its walk first) and calls the
// clock with the lock held, as a DllMain would.
struct LoaderLockCall {
  HANDLE initThread;
  std::vector<void* volatile*> slots;
};

DWORD WINAPI CallClockUnderLoaderLock(void* argument) {
  const LoaderLockCall& call = *static_cast<LoaderLockCall*>(argument);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto lock = reinterpret_cast<LoaderLockFunction>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrLockLoaderLock")));
  auto unlock = reinterpret_cast<LoaderUnlockFunction>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrUnlockLoaderLock")));
  if (lock == nullptr || unlock == nullptr || call.slots.empty()) return 1;
  void* const real = reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTickCount"));
  // The first slot patched: the walk over the other modules is still ahead.
  void* patched = nullptr;
  while (patched == nullptr) {
    for (void* volatile* slot : call.slots) {
      if (*slot != real) {
        patched = *slot;
        break;
      }
    }
    YieldProcessor();
  }
  const ULONG kTryOnly = 2;
  ULONG_PTR cookie = 0;
  for (;;) {
    if (SuspendThread(call.initThread) == static_cast<DWORD>(-1)) return 2;
    ULONG disposition = 0;
    const bool locked = lock(kTryOnly, &disposition, &cookie) >= 0 && disposition == 1;
    ResumeThread(call.initThread);
    if (locked) break;
    Sleep(0);
  }
  reinterpret_cast<ClockFunction>(patched)();
  unlock(0, cookie);
  return 0;
}

// Ends the program as hung when Init does not come back.
DWORD WINAPI Watchdog(void*) {
  Sleep(30000);
  printf("hung=1\n");
  TerminateProcess(GetCurrentProcess(), 9);
  return 0;
}

int InitBesideLoaderLock() {
  CreateThread(nullptr, 0, &Watchdog, nullptr, 0, nullptr);
  static LoaderLockCall call;
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &call.initThread, 0, FALSE,
                  DUPLICATE_SAME_ACCESS);
  call.slots = TickCountSlots();
  printf("slots=%u\n", static_cast<unsigned>(call.slots.size()));
  HANDLE caller = CreateThread(nullptr, 0, &CallClockUnderLoaderLock, &call, 0, nullptr);
  if (caller == nullptr) return 3;
  printf("init=%d\n", ZnLib::ZNSpeedUp::Init() ? 1 : 0);
  WaitForSingleObject(caller, INFINITE);
  DWORD code = 1;
  GetExitCodeThread(caller, &code);
  printf("caller=%lu\nhung=0\n", static_cast<unsigned long>(code));
  return 0;
}

int LateClockDll() {
  printf("winmm_at_init=%d\n", GetModuleHandleW(L"winmm.dll") != nullptr ? 1 : 0);
  if (!ZnLib::ZNSpeedUp::Init()) return 2;
  const double init = RealMs();
  HMODULE late = LoadLibraryW(L"zn_tick_caller.dll");
  auto lateTime = reinterpret_cast<ClockFunction>(
      reinterpret_cast<void*>(GetProcAddress(late, "CallTimeGetTime")));
  if (lateTime == nullptr) return 3;
  Sleep(50);
  ZnLib::ZNSpeedUp::SetSpeed(2.0f);
  const DWORD first = lateTime();
  const double firstReal = RealMs();
  Sleep(200);
  const DWORD second = lateTime();
  const double secondReal = RealMs();
  printf("first_after_set=%lu\nsince_init=%.0f\n", static_cast<unsigned long>(first), firstReal - init);
  printf("step_clock=%lu\nstep_real=%.0f\n", static_cast<unsigned long>(second - first), secondReal - firstReal);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc >= 2 && strcmp(argv[1], "late") == 0) return LateClockDll();
  if (argc >= 2 && strcmp(argv[1], "loader") == 0) return InitBesideLoaderLock();
  return 1;
}
