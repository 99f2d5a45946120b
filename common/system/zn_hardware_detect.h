#ifndef COMMON_SYSTEM_ZN_HARDWARE_DETECT_H_
#define COMMON_SYSTEM_ZN_HARDWARE_DETECT_H_

#include <windows.h>

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "common/foundation/zn_export.h"
#include "common/system/zn_cpu_info.h"
#include "common/system/zn_os_info.h"
#include "common/system/zn_video_card_info.h"

namespace ZnLib {

// Describes the machine for suitability checks: processor (WMI, CPUID and
// the system's processor and cache information), physical memory, the
// operating system and the video cards (WMI, with the clocks of the first AMD
// or NVIDIA card from the vendor's driver library), and turns processor and
// video card into two scores.
//
// Nothing is detected at construction; each detection overwrites its own
// fields only. The processor detection opens a WMI connection per processor
// object, initialising apartment COM around each: the calling thread's COM
// state must allow that. An object belongs to one thread.
class ZN_API ZNHardwareDetect {
 public:
  ZNHardwareDetect();
  ZNHardwareDetect(const ZNHardwareDetect&) = default;
  ZNHardwareDetect& operator=(const ZNHardwareDetect&) = default;

  // Keeps a copy of `scores` (video card name to score) when it differs
  // from the stored table; with `detectNow`, detects the OS, memory,
  // processor and video cards.
  void Detect(const std::map<std::wstring, unsigned>& scores, bool detectNow);
  // True when at least one WMI processor object was read; the name is set
  // either way.
  bool DetectCPU();
  bool DetectMemory();
  std::wstring GetCPUName(bool squeeze) const;
  unsigned GetCPUNum() const;
  unsigned char GetCPULevel() const;
  // GHz: (clock sum / count) / 1000, the clock sum alone when the count is 0.
  float GetCPUFrequency() const;
  // Physical memory in MiB, plus one.
  unsigned long long GetMemorySize() const;
  // Clamps the processor record to sane values first (so later reads see the
  // clamped ones), then scores count, clock, caches, family and instruction
  // sets.
  void MakeCPUScore(unsigned& score);

  // The operating system from GetVersionExW, which sees the version the
  // calling program's compatibility settings present. False, record
  // untouched, before Windows 2000 on NT.
  bool DetectOS();
  const std::wstring& GetOSName() const;
  unsigned char GetOSVersion() const;
  // 2 on a 64-bit Windows, else 1.
  int GetOSBit() const;

  // What a 32-bit process asks the system to learn whether Windows is
  // 64-bit; a null function is one the system lacks.
  struct Wow64Queries {
    BOOL(WINAPI* isWow64Process2)(HANDLE process, USHORT* processMachine, USHORT* nativeMachine);
    BOOL(WINAPI* isWow64Process)(HANDLE process, PBOOL wow64);
  };
  // DetectOS asks `queries` instead of the system, in a 64-bit build too
  // (where it otherwise asks nothing); null asks the system again. The
  // queries must outlive their use.
  static void SetWow64QueriesForTesting(const Wow64Queries* queries);

  // Lists the video controllers and reads the first AMD card's clocks
  // through ADL or, without ADL, the first NVIDIA GPU's through NVAPI. True
  // when at least one controller was listed; the clocks are optional.
  bool DetectVideoCard();
  // The first card's name, empty without cards.
  std::wstring GetVideoCardName(bool squeeze) const;
  // The largest adapter RAM of the listed cards in MiB; 0 without cards.
  unsigned GetVideoCardRAW() const;
  // The score of the table entry that best matches the first card's name
  // (x 10), or, without a good match, one computed from the normalised
  // clocks and RAM figure (at most 500). Normalises the summary in place.
  void MakeGPUScore(unsigned& score);

  const ZNCPUInfo& GetCPUInfoForTesting() const { return cpu_; }
  const ZNVideoCardInfo& GetVideoSummaryForTesting() const { return video_; }
  const std::vector<ZNVideoCardInfo>& GetVideoCardsForTesting() const { return cards_; }
  void SetVideoCardsForTesting(const std::vector<ZNVideoCardInfo>& cards,
                               const ZNVideoCardInfo& summary) {
    cards_ = cards;
    video_ = summary;
  }
  // The family code DetectCPU takes from a processor name.
  static unsigned char CPULevelFromNameForTesting(const std::wstring& name);
  void SetCPUInfoForTesting(const ZNCPUInfo& cpu) { cpu_ = cpu; }

 private:
  bool DetectCPUTypeInfo();
  // 0 done, 1 GetLogicalProcessorInformation missing, 2 out of memory,
  // 3 another error, 4 no kernel32 handle.
  int DetectCPUCache();
  void CheckCPUInfo();
  void CheckCPUInstruction(double& score);
  // Reads the clocks: true only when no ADL library is present (then NVAPI
  // was asked).
  bool DetectGPUFrequency();
  // 0 clocks read, 1 no ADL library, 2 any other failure or no active AMD
  // adapter.
  int DetectATIGpuFrequency();
  bool DetectNVIDIAGpuFrequency();
  void CheckGPUInfo();

  MEMORYSTATUSEX memory_;
  ZNCPUInfo cpu_;
  ZNVideoCardInfo video_;
  std::vector<ZNVideoCardInfo> cards_;
  ZNOSInfo os_;
  std::map<std::wstring, unsigned> scores_;
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_HARDWARE_DETECT_H_
