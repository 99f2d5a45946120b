// A child program for the hook tests: the hooks are process-wide and some
// never come off, so each scenario runs in a process of its own and prints
// what it saw as "key=value" lines.
//   zn_hooks_probe speedup         the time hooks
//   zn_hooks_probe speedup-first   the first reading after SetSpeed
#include <windows.h>
#include <mmsystem.h>

#include <stdio.h>
#include <string.h>

#include "common/hooks/zn_speed_up.h"

namespace {

using ZnLib::ZNSpeedUp;
using ClockFunction = DWORD (*)();

double RealMs() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

// The import slot of `module` for `function` of `dll`, or null.
void* ImportSlot(HMODULE module, const char* dll, const char* function) {
  auto* base = reinterpret_cast<BYTE*>(module);
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (dir.VirtualAddress == 0) return nullptr;
  for (auto* desc = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); desc->Name != 0; ++desc) {
    if (_stricmp(reinterpret_cast<char*>(base + desc->Name), dll) != 0) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + desc->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + desc->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (strcmp(reinterpret_cast<char*>(byName->Name), function) == 0) {
        return reinterpret_cast<void*>(slots->u1.Function);
      }
    }
  }
  return nullptr;
}

// Steps of a clock over `ms` of real time: "<name>_clock=<step>" and
// "<name>_real=<real step>".
void Measure(const char* name, ClockFunction clock, DWORD ms) {
  const DWORD c0 = clock();
  const double r0 = RealMs();
  Sleep(ms);
  const DWORD c1 = clock();
  const double r1 = RealMs();
  printf("%s_clock=%lu\n%s_real=%.0f\n", name, static_cast<unsigned long>(c1 - c0), name, r1 - r0);
}

DWORD Tick() { return GetTickCount(); }
DWORD MmTime() { return timeGetTime(); }

int SpeedUp() {
  ZNSpeedUp::SetSpeed(3.0f);
  printf("speed_before_init=%g\n", ZNSpeedUp::GetSpeed());
  printf("is_init_before=%d\n", ZNSpeedUp::IsInit() ? 1 : 0);
  printf("init=%d\n", ZNSpeedUp::Init() ? 1 : 0);
  printf("is_init=%d\n", ZNSpeedUp::IsInit() ? 1 : 0);
  printf("speed_after_init=%g\n", ZNSpeedUp::GetSpeed());
  const DWORD tick0 = GetTickCount();
  const DWORD time0 = timeGetTime();
  Sleep(100);
  printf("standing_tick=%lu,%lu\n", static_cast<unsigned long>(tick0), static_cast<unsigned long>(GetTickCount()));
  printf("standing_time=%lu,%lu\n", static_cast<unsigned long>(time0), static_cast<unsigned long>(timeGetTime()));

  // Modules loaded now are hooked as well; Common's own slot is not.
  HMODULE late = LoadLibraryW(L"zn_tick_caller.dll");
  auto lateTick = reinterpret_cast<ClockFunction>(reinterpret_cast<void*>(GetProcAddress(late, "CallGetTickCount")));
  auto lateTime = reinterpret_cast<ClockFunction>(reinterpret_cast<void*>(GetProcAddress(late, "CallTimeGetTime")));
  if (lateTick == nullptr || lateTime == nullptr) return 2;
  printf("late_tick=%lu\nlate_time=%lu\n", static_cast<unsigned long>(lateTick()), static_cast<unsigned long>(lateTime()));
  void* commonSlot = ImportSlot(GetModuleHandleW(L"Common.dll"), "kernel32.dll", "GetTickCount");
  void* real = reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTickCount"));
  printf("common_slot=%s\n", commonSlot == nullptr ? "none" : (commonSlot == real ? "real" : "other"));

  ZNSpeedUp::SetSpeed(2.0f);
  printf("speed=%g\n", ZNSpeedUp::GetSpeed());
  Measure("x2_tick", &Tick, 200);
  Measure("x2_time", &MmTime, 200);
  Measure("x2_late", lateTick, 200);
  ZNSpeedUp::SetSpeed(-1.0f);
  Measure("x1_tick", &Tick, 200);
  Measure("x1_time", &MmTime, 200);
  return 0;
}

// The first reading after SetSpeed, with no reading since Init.
int SpeedUpFirstReading() {
  if (!ZNSpeedUp::Init()) return 2;
  const double init = RealMs();
  Sleep(100);
  ZNSpeedUp::SetSpeed(2.0f);
  const DWORD first = GetTickCount();
  printf("first_after_set=%lu\nsince_init=%.0f\n", static_cast<unsigned long>(first), RealMs() - init);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc >= 2 && strcmp(argv[1], "speedup") == 0) return SpeedUp();
  if (argc >= 2 && strcmp(argv[1], "speedup-first") == 0) return SpeedUpFirstReading();
  return 1;
}
