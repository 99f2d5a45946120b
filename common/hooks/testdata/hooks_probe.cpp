// A child program for the hook tests: the hooks are process-wide and some
// never come off, so each scenario runs in a process of its own and prints
// what it saw as "key=value" lines.
//   zn_hooks_probe speedup         the time hooks
//   zn_hooks_probe speedup-first   the first reading after SetSpeed
//   zn_hooks_probe_winxp windows-major  the Windows major version it is given
//   zn_hooks_probe_winxp sound-old the sound control's old-Windows path (the
//                                  test has Wine present XP to this program)
//   zn_hooks_probe_winxp sound-old-maker create8|com  the old-Windows path
//                                  with the first device made by
//                                  DirectSoundCreate8 or CoCreateInstance
//   zn_hooks_probe_winxp sound-old-primary  the same, with a primary buffer
//                                  made before any secondary one
//   zn_hooks_probe_winxp sound-old-churn <cycles>  the same, with controls
//                                  made, muted and ended while an audio thread
//                                  writes to waveOut
#include <windows.h>
#include <mmsystem.h>
#include <dsound.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <thread>

#include "common/hooks/zn_sound_ctrl.h"
#include "common/hooks/zn_speed_up.h"
#include "common/system/zn_system_info.h"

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

bool AllBytes(const void* data, size_t size, unsigned char value) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) {
    if (p[i] != value) return false;
  }
  return true;
}

// Writes a buffer of 0x55 to waveOut; what the buffer holds afterwards.
const char* WaveOutAfterWrite() {
  WAVEFORMATEX format = {WAVE_FORMAT_PCM, 1, 8000, 8000, 1, 8, 0};
  HWAVEOUT device = nullptr;
  if (waveOutOpen(&device, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR) return "no-device";
  static char data[800];
  memset(data, 0x55, sizeof(data));
  WAVEHDR header = {};
  header.lpData = data;
  header.dwBufferLength = sizeof(data);
  waveOutPrepareHeader(device, &header, sizeof(header));
  const MMRESULT written = waveOutWrite(device, &header, sizeof(header));
  const char* seen = written != MMSYSERR_NOERROR ? "write-failed"
                     : AllBytes(data, sizeof(data), 0) ? "zeroed"
                     : AllBytes(data, sizeof(data), 0x55) ? "kept"
                                                          : "mixed";
  waveOutReset(device);
  waveOutUnprepareHeader(device, &header, sizeof(header));
  waveOutClose(device);
  return seen;
}

// Fills a DirectSound buffer region with 0x55 through Lock and Unlock; what
// the buffer holds afterwards. The device comes from DirectSoundCreate, from
// DirectSoundCreate8 (and the buffer is used as an IDirectSoundBuffer8), or
// from CoCreateInstance of the DirectSound8 class.
enum class SoundMaker { kCreate, kCreate8, kCom };

const char* DirectSoundAfterUnlock(SoundMaker maker = SoundMaker::kCreate) {
  IDirectSound* sound = nullptr;
  if (maker == SoundMaker::kCreate) {
    if (FAILED(DirectSoundCreate(nullptr, &sound, nullptr))) return "no-device";
  } else if (maker == SoundMaker::kCreate8) {
    IDirectSound8* sound8 = nullptr;
    if (FAILED(DirectSoundCreate8(nullptr, &sound8, nullptr))) return "no-device";
    sound = reinterpret_cast<IDirectSound*>(sound8);  // the 8 interface extends it
  } else {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);  // for the process's life
    IDirectSound8* sound8 = nullptr;
    if (FAILED(CoCreateInstance(CLSID_DirectSound8, nullptr, CLSCTX_INPROC_SERVER, IID_IDirectSound8,
                                reinterpret_cast<void**>(&sound8)))) {
      return "no-object";
    }
    if (FAILED(sound8->Initialize(nullptr))) {
      sound8->Release();
      return "no-device";
    }
    sound = reinterpret_cast<IDirectSound*>(sound8);  // the 8 interface extends it
  }
  sound->SetCooperativeLevel(GetDesktopWindow(), DSSCL_NORMAL);
  WAVEFORMATEX format = {WAVE_FORMAT_PCM, 1, 8000, 8000, 1, 8, 0};
  DSBUFFERDESC description = {};
  description.dwSize = sizeof(description);
  description.dwBufferBytes = 800;
  description.lpwfxFormat = &format;
  IDirectSoundBuffer* made = nullptr;
  const char* seen = "no-buffer";
  if (SUCCEEDED(sound->CreateSoundBuffer(&description, &made, nullptr))) {
    IDirectSoundBuffer* buffer = made;
    IDirectSoundBuffer8* buffer8 = nullptr;
    if (maker != SoundMaker::kCreate &&
        SUCCEEDED(made->QueryInterface(IID_IDirectSoundBuffer8, reinterpret_cast<void**>(&buffer8)))) {
      buffer = reinterpret_cast<IDirectSoundBuffer*>(buffer8);  // likewise
    }
    void* region = nullptr;
    DWORD size = 0;
    seen = "lock-failed";
    if (SUCCEEDED(buffer->Lock(0, 800, &region, &size, nullptr, nullptr, 0))) {
      memset(region, 0x55, size);
      buffer->Unlock(region, size, nullptr, 0);
      if (SUCCEEDED(buffer->Lock(0, 800, &region, &size, nullptr, nullptr, 0))) {
        seen = AllBytes(region, size, 0) ? "zeroed" : AllBytes(region, size, 0x55) ? "kept" : "mixed";
        buffer->Unlock(region, 0, nullptr, 0);
      }
    }
    if (buffer8 != nullptr) buffer8->Release();
    made->Release();
  }
  sound->Release();
  return seen;
}

// The system the process was given, as the sound control reads it.
void PrintWindowsMajor() {
  std::wstring name;
  unsigned major = 0;
  unsigned minor = 0;
  ZnLib::ZNSystemInfo::GetWindowsVersion(name, major, minor);
  printf("major=%u\n", major);
}

int SoundOldWindows() {
  PrintWindowsMajor();
  {
    ZnLib::ZNSoundCtrl control;
    printf("mute_at_start=%d\n", control.GetMute() ? 1 : 0);
    printf("wave_before=%s\n", WaveOutAfterWrite());
    control.SetMute(true);
    printf("mute_set=%d\n", control.GetMute() ? 1 : 0);
    printf("wave_muted=%s\n", WaveOutAfterWrite());
    printf("ds_muted=%s\n", DirectSoundAfterUnlock());
    control.SetMute(false);
    printf("mute_cleared=%d\n", control.GetMute() ? 1 : 0);
    printf("wave_unmuted=%s\n", WaveOutAfterWrite());
    printf("ds_unmuted=%s\n", DirectSoundAfterUnlock());
    control.SetMute(true);
  }
  printf("wave_after_destroy=%s\n", WaveOutAfterWrite());
  ZnLib::ZNSoundCtrl again;
  again.SetMute(true);
  printf("wave_second_control=%s\n", WaveOutAfterWrite());
  printf("ds_second_control=%s\n", DirectSoundAfterUnlock());
  return 0;
}

// A program whose first DirectSound device comes from DirectSoundCreate8 or
// from COM: no buffer table has been patched through DirectSoundCreate yet.
int SoundOldWindowsOtherMaker(const char* maker) {
  PrintWindowsMajor();
  const SoundMaker which = strcmp(maker, "com") == 0 ? SoundMaker::kCom : SoundMaker::kCreate8;
  ZnLib::ZNSoundCtrl control;
  control.SetMute(true);
  printf("mute_set=%d\n", control.GetMute() ? 1 : 0);
  printf("ds_muted=%s\n", DirectSoundAfterUnlock(which));
  control.SetMute(false);
  printf("ds_unmuted=%s\n", DirectSoundAfterUnlock(which));
  return 0;
}

// A program that makes its primary buffer first, as games do to set the
// output format: its secondary buffers are of another class.
int SoundOldWindowsPrimaryFirst() {
  PrintWindowsMajor();
  ZnLib::ZNSoundCtrl control;
  control.SetMute(true);
  IDirectSound* sound = nullptr;
  if (FAILED(DirectSoundCreate(nullptr, &sound, nullptr))) {
    printf("primary=no-device\n");
    return 0;
  }
  sound->SetCooperativeLevel(GetDesktopWindow(), DSSCL_PRIORITY);
  DSBUFFERDESC description = {};
  description.dwSize = sizeof(description);
  description.dwFlags = DSBCAPS_PRIMARYBUFFER;
  IDirectSoundBuffer* primary = nullptr;
  printf("primary=%s\n", SUCCEEDED(sound->CreateSoundBuffer(&description, &primary, nullptr)) ? "made" : "failed");
  printf("ds_secondary_muted=%s\n", DirectSoundAfterUnlock());
  if (primary != nullptr) primary->Release();
  sound->Release();
  return 0;
}

// A call through the import slot that reads the slot at each call. GCC takes
// an import's address for a constant and, in a loop, loads it once before
// the loop: a thread that started writing before the first mute would then
// reach the real waveOutWrite for its whole life, past the patched slot.
__attribute__((noipa)) MMRESULT WaveOutWriteThroughSlot(HWAVEOUT device, LPWAVEHDR header, UINT size) {
  return waveOutWrite(device, header, size);
}

// An audio thread writes one buffer of 0x55 to waveOut after another while
// the main thread makes a control, mutes, unmutes now and then and ends it,
// `cycles` times. Each write must return what the real waveOutWrite returns
// (a missing real function gives MMSYSERR_ERROR). The main thread numbers
// the stretches between its steps: 4k+0 no control mutes, 4k+1 a control is
// muting, 4k+2 it mutes, 4k+3 it is unmuting or ending. A write that began
// and ended within one stretch must find its buffer zeroed in a muted one
// and kept in one where nothing mutes; the main thread goes on only once a
// write has done so in each of those two stretches.
int SoundOldWindowsChurn(int cycles) {
  PrintWindowsMajor();
  WAVEFORMATEX format = {WAVE_FORMAT_PCM, 1, 8000, 8000, 1, 8, 0};
  HWAVEOUT device = nullptr;
  if (waveOutOpen(&device, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR) {
    printf("churn=no-device\n");
    return 0;
  }
  // Large enough that a muted write spends a while in the replacement.
  static char data[64 * 1024];
  WAVEHDR header = {};
  header.lpData = data;
  header.dwBufferLength = sizeof(data);
  waveOutPrepareHeader(device, &header, sizeof(header));

  std::atomic<unsigned> stretch{0};
  std::atomic<unsigned> lastWholeStretch{~0u};
  std::atomic<bool> stop{false};
  long writes = 0, failed = 0, mutedChecked = 0, audibleChecked = 0, wrongWhileMuted = 0, wrongWhileAudible = 0;
  MMRESULT firstFailure = MMSYSERR_NOERROR;
  std::thread audio([&] {
    while (!stop.load()) {
      memset(data, 0x55, sizeof(data));
      const unsigned before = stretch.load();
      const MMRESULT written = WaveOutWriteThroughSlot(device, &header, sizeof(header));
      const unsigned after = stretch.load();
      ++writes;
      if (written != MMSYSERR_NOERROR) {
        if (failed++ == 0) firstFailure = written;
      } else if (before == after && before % 4 == 2) {
        ++mutedChecked;
        if (!AllBytes(data, sizeof(data), 0)) ++wrongWhileMuted;
      } else if (before == after && before % 4 == 0) {
        ++audibleChecked;
        if (!AllBytes(data, sizeof(data), 0x55)) ++wrongWhileAudible;
      }
      waveOutReset(device);
      if (before == after) lastWholeStretch.store(before);
    }
  });
  const auto nextStretch = [&](bool waitForAWrite) {
    const unsigned now = stretch.fetch_add(1) + 1;
    while (waitForAWrite && lastWholeStretch.load() != now) SwitchToThread();
  };
  // The audio thread is already playing when the first control mutes, as
  // a program's usually is.
  while (lastWholeStretch.load() != 0) SwitchToThread();
  for (int i = 0; i < cycles; ++i) {
    {
      ZnLib::ZNSoundCtrl control;
      nextStretch(false);
      control.SetMute(true);
      nextStretch(true);
      nextStretch(false);
      if (i % 2 == 1) control.SetMute(false);
    }
    nextStretch(true);
  }
  stop.store(true);
  audio.join();
  waveOutReset(device);
  waveOutUnprepareHeader(device, &header, sizeof(header));
  waveOutClose(device);
  printf("cycles=%d\nwrites=%ld\nfailed_writes=%ld\nfirst_failure=%u\n", cycles, writes, failed,
         static_cast<unsigned>(firstFailure));
  printf("muted_checked=%ld\naudible_checked=%ld\nwrong_while_muted=%ld\nwrong_while_audible=%ld\n", mutedChecked,
         audibleChecked, wrongWhileMuted, wrongWhileAudible);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc >= 2 && strcmp(argv[1], "speedup") == 0) return SpeedUp();
  if (argc >= 2 && strcmp(argv[1], "speedup-first") == 0) return SpeedUpFirstReading();
  if (argc >= 2 && strcmp(argv[1], "windows-major") == 0) {
    PrintWindowsMajor();
    return 0;
  }
  if (argc >= 2 && strcmp(argv[1], "sound-old") == 0) return SoundOldWindows();
  if (argc >= 2 && strcmp(argv[1], "sound-old-primary") == 0) return SoundOldWindowsPrimaryFirst();
  if (argc >= 3 && strcmp(argv[1], "sound-old-maker") == 0) return SoundOldWindowsOtherMaker(argv[2]);
  if (argc >= 3 && strcmp(argv[1], "sound-old-churn") == 0) return SoundOldWindowsChurn(atoi(argv[2]));
  return 1;
}
