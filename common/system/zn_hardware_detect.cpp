/*
 * Reads the processor, physical memory and Windows version through WMI, CPUID and Win32 calls, and
 * turns the processor record into a single score. Detection fills the object's records, and the
 * getters and the scoring code then read those instead of asking the machine again. Within
 * processor detection the brand string yields a level, the level decides the type, and the type
 * later selects a bonus, so those steps must run in that order. Scoring first replaces zero or
 * oversized fields in the stored record, so getters called afterwards return the adjusted values.
 * The operating system record is written only once its name is complete.
 */
#include "common/system/zn_hardware_detect.h"

#include <windows.h>

#include <cpuid.h>
#include <math.h>
#include <objbase.h>
#include <oleauto.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "common/foundation/zn_string_convert.h"
#include "common/foundation/zn_string_utils.h"
#include "common/system/internal/zn_wmi_connection.h"

namespace ZnLib {

namespace {

// Joins the 16 bytes of registers from three consecutive CPUID leaves into one string. An empty
// result is normal for a processor without those leaves, and LevelFromName then gives 0.
std::wstring CpuBrand() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid(0x80000000, a, b, c, d);
  // Leaf 0x80000000 reports the highest extended leaf in EAX. The loop below reads up to
  // 0x80000004, so a lower maximum means the text is not available.
  if (a < 0x80000004) return std::wstring();
  // Three leaves of 16 bytes fill 48 characters; the 49th stays zero and ends the string even when
  // the processor uses all 48.
  char brand[49] = {0};
  for (unsigned leaf = 0; leaf < 3; ++leaf) {
    unsigned r[4];
    __cpuid(0x80000002 + leaf, r[0], r[1], r[2], r[3]);
    memcpy(brand + 16 * leaf, r, 16);
  }
  std::wstring name = ZNStringConvert::CharToZNString(brand);
  ZNStringUtils::Trim(name, L" \r\t\n");
  return name;
}

// Returns the level of the first keyword found anywhere in the name, ignoring case, or 0 when none
// occurs. DetectCPUTypeInfo treats 0 as "not recognised".
unsigned char LevelFromName(const std::wstring& name) {
  struct Keyword {
    const wchar_t* text;  // lower case
    unsigned char level;
  };
  // Order decides the result because matching is by substring. "Intel(R) Core(TM) i7-4770"
  // contains both "i7" and "core", and gets 7 only because "i7" comes first. The two Core 2
  // spellings must likewise stay ahead of plain "core". New keywords belong before any shorter
  // text they contain.
  static const Keyword kKeywords[] = {
      {L"i7", 7},   {L"i5", 6},      {L"i3", 5},      {L"core2", 4},   {L"core(tm)2", 4},
      {L"core", 3}, {L"pentium", 2}, {L"celeron", 1}, {L"a10", 8},     {L"a8", 9},
      {L"a6", 10},  {L"a4", 11},     {L"phenom", 12}, {L"athlon", 13}, {L"sempron", 14},
  };
  std::wstring lower = name;
  ZNStringUtils::MakeLower(lower);
  for (const Keyword& keyword : kKeywords) {
    if (lower.find(keyword.text) != std::wstring::npos) return keyword.level;
  }
  return 0;
}

// Takes cpu_.type, which holds one of two kinds of number: a level from 1 to 14 found in the name,
// or the dwProcessorType value Windows reports. Both share this switch, so a new level must not
// reuse a number already listed. Level 7 earns 250, type 586 earns 150, and an unlisted value
// earns 100.
double TypeBonus(uint32_t type) {
  switch (type) {
    case 1:
    case 386:
      return 130;
    case 2:
    case 3:
    case 12:
    case 586:
      return 150;
    case 4:
      return 170;
    case 5:
    case 9:
      return 200;
    case 6:
      return 220;
    case 7:
      return 250;
    case 8:
      return 230;
    case 10:
    case 8664:
      return 180;
    case 11:
    case 2200:
      return 160;
    case 13:
    case 486:
      return 140;
    case 14:
    case 601:
    case 603:
    case 604:
    case 620:
      return 120;
    case 4000:
    case 21064:
      return 0;
    default:
      return 100;
  }
}

typedef BOOL(WINAPI* GetLogicalProcessorInformationFn)(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION,
                                                       PDWORD);

// The system's processor records; 0 on success, else the cache result code.
int ReadProcessorRecords(GetLogicalProcessorInformationFn read,
                         std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION>& records) {
  // Size 0 with a null buffer makes the first call fail with the number of bytes needed.
  DWORD size = 0;
  // The required size may change between asking and reading, so the read is repeated, but a system
  // that keeps asking for more ends after five attempts with code 3.
  for (int attempt = 0; attempt < 5; ++attempt) {
    BOOL ok = read(records.empty() ? nullptr : records.data(), &size);
    if (ok) {
      // The buffer is larger than the answer, so it is cut to the bytes actually written;
      // otherwise callers would walk over blank records at the end.
      records.resize(size / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
      return 0;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return 3;
    try {
      // The extra record covers a size that is not a whole multiple and leaves a little room for
      // growth. With 32-byte records, a need of 320 bytes allocates 11 records, and 352 is passed
      // as the capacity next time.
      records.assign(size / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION) + 1,
                     SYSTEM_LOGICAL_PROCESSOR_INFORMATION());
    } catch (const std::bad_alloc&) {
      return 2;
    }
    size = static_cast<DWORD>(records.size() * sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
  }
  return 3;
}

// Translates the code from GetProductInfo. DetectOS passes 0 when that function is absent, which
// ends up in the default branch.
const wchar_t* ProductEdition(DWORD product) {
  switch (product) {
    case 1:
      return L"Ultimate Edition";
    case 2:
      return L"Home Basic Edition";
    case 3:
      return L"Home Premium Edition";
    case 4:
    case 10:
      return L"Enterprise Edition";
    case 6:
      return L"Business Edition";
    case 7:
      return L"Standard Edition";
    case 8:
      return L"Datacenter Edition";
    case 9:
      return L"Small Business Server";
    case 11:
    case 47:
      return L"Starter Edition";
    case 12:
      return L"Datacenter Edition (core installation)";
    case 13:
      return L"Standard Edition (core installation)";
    case 14:
      return L"Enterprise Edition (core installation)";
    case 15:
      return L"Enterprise Edition for Itanium-based Systems";
    case 17:
      return L"Web Server Edition";
    case 18:
      return L"Cluster Server Edition";
    case 25:
      return L"Small Business Server Premium Edition";
    case 48:
    case 49:
      return L"Professional Edition";
    default:
      return L"Unknown";
  }
}

}  // namespace

// With the memory record zeroed, GetMemorySize returns 1 until DetectMemory has succeeded.
ZNHardwareDetect::ZNHardwareDetect() { memset(&memory_, 0, sizeof(memory_)); }

// The table is stored even when detectNow is false. The four detections do not depend on each
// other's success: their results are ignored here, so one failing does not stop the next.
void ZNHardwareDetect::Detect(const std::map<std::wstring, unsigned>& scores, bool detectNow) {
  if (scores != scores_) scores_ = scores;
  if (!detectNow) return;
  DetectOS();
  DetectMemory();
  DetectCPU();
  DetectVideoCard();
}

unsigned char ZNHardwareDetect::CPULevelFromNameForTesting(const std::wstring& name) {
  return LevelFromName(name);
}

bool ZNHardwareDetect::DetectMemory() {
  // GlobalMemoryStatusEx checks this length and fails if it is not set beforehand.
  memory_.dwLength = sizeof(memory_);
  return GlobalMemoryStatusEx(&memory_) != FALSE;
}

// Reads the objects CPU0, CPU1 and so on until one cannot be read. During the walk cpu_.count is
// both the tally and the index of the next object; DetectCPUTypeInfo then replaces it with the
// number of logical processors. When not even CPU0 can be read, the level, type and cache fields
// keep their earlier values.
bool ZNHardwareDetect::DetectCPU() {
  cpu_.clocks.clear();
  cpu_.count = 0;
  // A second detection must not add the clocks to the first one's sum.
  cpu_.clockSum = 0;
  for (;;) {
    std::wstring path;
    ZNStringUtils::Format(path, L"Win32_Processor.DeviceID=\"CPU%d\"",
                          static_cast<int>(cpu_.count));
    internal::WmiConnection wmi;
    uint32_t speed = 0;
    if (!wmi.GetUInt32(path, L"CurrentClockSpeed", speed)) break;
    ++cpu_.count;
    cpu_.clocks.push_back(speed);
    cpu_.clockSum += speed;
  }
  cpu_.name = CpuBrand();
  if (cpu_.count == 0) return false;
  // Must precede DetectCPUTypeInfo, which reads the level to choose the type.
  cpu_.level = LevelFromName(cpu_.name);
  DetectCPUTypeInfo();
  // The result code is dropped on purpose of the flow: missing cache data leaves the processor
  // detection successful.
  DetectCPUCache();
  return true;
}

bool ZNHardwareDetect::DetectCPUTypeInfo() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  // A recognised name wins over the type Windows reports. A Xeon name has level 0, so in a 64-bit
  // x64 process the type becomes 8664 and TypeBonus gives 180.
  cpu_.type = cpu_.level != 0 ? cpu_.level : info.dwProcessorType;
  cpu_.count = info.dwNumberOfProcessors;
  return true;
}

// Reads the processor records twice and stores the cache fields only after both reads succeeded,
// so an error code means the earlier values are still in place.
int ZNHardwareDetect::DetectCPUCache() {
  HMODULE kernel = GetModuleHandleW(L"kernel32");
  if (kernel == nullptr) return 4;
  GetLogicalProcessorInformationFn read = reinterpret_cast<GetLogicalProcessorInformationFn>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "GetLogicalProcessorInformation")));
  if (read == nullptr) return 1;
  std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> records;
  int result = ReadProcessorRecords(read, records);
  if (result != 0) return result;
  int64_t sizes[5] = {0, 0, 0, 0, 0};
  bool seen[5] = {false, false, false, false, false};
  for (const SYSTEM_LOGICAL_PROCESSOR_INFORMATION& record : records) {
    if (record.Relationship != RelationCache) continue;
    const unsigned level = record.Cache.Level;
    // The level indexes the arrays directly, so anything outside 1 to 4 is skipped. Only the first
    // record of a level counts: the list repeats a level for different cores, and the stored size
    // is that of one cache, not a sum.
    if (level < 1 || level > 4 || seen[level]) continue;
    seen[level] = true;
    // Bytes become KiB, the unit the score formula divides by: 262144 becomes 256.
    sizes[level] = static_cast<int64_t>(record.Cache.Size >> 10);
  }
  // The line size comes from a second, fresh list.
  records.clear();
  result = ReadProcessorRecords(read, records);
  if (result != 0) return result;
  // Stays 0 when no level 1 record is listed; CheckCPUInfo turns that into 32 before scoring.
  cpu_.l1LineSize = 0;
  for (const SYSTEM_LOGICAL_PROCESSOR_INFORMATION& record : records) {
    if (record.Relationship == RelationCache && record.Cache.Level == 1) {
      cpu_.l1LineSize = record.Cache.LineSize;
      break;
    }
  }
  cpu_.l2Size = sizes[2];
  cpu_.l3Size = sizes[3];
  cpu_.spareCount = 0;
  return 0;
}

std::wstring ZNHardwareDetect::GetCPUName(bool squeeze) const {
  // Works on a copy, so squeezing repeated spaces leaves the stored name as detected.
  std::wstring name = cpu_.name;
  if (squeeze) ZNStringUtils::TrimDupChar(name, L' ');
  return name;
}

unsigned ZNHardwareDetect::GetCPUNum() const { return cpu_.count; }

unsigned char ZNHardwareDetect::GetCPULevel() const { return cpu_.level; }

float ZNHardwareDetect::GetCPUFrequency() const {
  // The count is 0 when no processor object was read, and dividing would then crash. The division
  // is in whole numbers: 3400 over 8 gives 425, reported as 0.425.
  const uint32_t perProcessor = cpu_.count != 0 ? cpu_.clockSum / cpu_.count : cpu_.clockSum;
  return static_cast<float>(perProcessor) / 1000.0f;
}

unsigned long long ZNHardwareDetect::GetMemorySize() const {
  // The shift rounds down, and Windows usually reports slightly less than the installed memory. A
  // total just under 8 GiB shifts to 8191 and is returned as 8192.
  return (memory_.ullTotalPhys >> 20) + 1;
}

// Changes cpu_ itself. The clock limits apply to the sum over the processor objects, not to a
// single one.
void ZNHardwareDetect::CheckCPUInfo() {
  if (cpu_.count == 0) cpu_.count = 1;
  if (cpu_.count > 16) cpu_.count = 16;
  if (cpu_.clockSum == 0) cpu_.clockSum = 1500;
  if (cpu_.clockSum > 5000) cpu_.clockSum = 5000;
  if (cpu_.spareCount == 0) cpu_.spareCount = 1;
  if (cpu_.l1LineSize == 0) cpu_.l1LineSize = 32;
  if (cpu_.type == 0) cpu_.type = 586;
}

// Adds up the weighted parts of the adjusted record. Four processors, a clock sum of 3000, 64-byte
// lines, no L2 or L3 size and type 586 give 75 + 51.6 + 0.9 + 150, about 277, before the
// instruction sets.
void ZNHardwareDetect::MakeCPUScore(unsigned& score) {
  // Has to run first: it keeps the count from being 0, which the logarithm cannot take, and bounds
  // the product below at 16 * 5000 * 500 = 40,000,000, which fits 32 bits.
  CheckCPUInfo();
  // Unsigned division drops the fraction before the conversion: one processor at 3000 gives 18,
  // not 18.75.
  double sum = static_cast<double>(cpu_.count * cpu_.clockSum * 500u / 80000u);
  // The logarithm of 1 is 0, so a single processor is counted as 1.1 and still earns about 3.5
  // points.
  sum += log(cpu_.count == 1 ? 1.1 : static_cast<double>(cpu_.count)) / log(10.0) / 3.5 * 300;
  sum += static_cast<double>(cpu_.l1LineSize) * 7.5 * 0.001953125;
  sum += static_cast<double>(cpu_.l2Size) * 30 * 0.000244140625;
  sum += static_cast<double>(cpu_.l3Size) * 112.5 / 12288;
  sum += TypeBonus(cpu_.type);
  CheckCPUInstruction(sum);
  score = static_cast<unsigned>(sum);
}

// Adds up to 100 points, one equal step for each of seventeen checks: thirteen CPUID bits and four
// Windows feature queries. Adding or removing a check means changing the 17 as well.
void ZNHardwareDetect::CheckCPUInstruction(double& score) {
  const double kStep = 100.0 / 17;
  double part = 0;
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid(0, a, b, c, d);
  const int highestBasic = static_cast<int>(a);
  __cpuid(0x80000000, a, b, c, d);
  const unsigned highestExtended = a;
  // A leaf above the reported maximum returns unrelated data, so each group of bits is read only
  // if the processor has its leaf.
  if (highestBasic >= 1) {
    __cpuid(1, a, b, c, d);
    for (int bit : {23, 25, 26}) {
      if (d & (1u << bit)) part += kStep;
    }
    for (int bit : {0, 9, 12, 19, 20, 28}) {
      if (c & (1u << bit)) part += kStep;
    }
  }
  if (highestExtended >= 0x80000001u) {
    __cpuid(0x80000001, a, b, c, d);
    if (d & (1u << 29)) part += kStep;
    for (int bit : {6, 11, 16}) {
      if (c & (1u << bit)) part += kStep;
    }
  }
  for (DWORD feature : {PF_3DNOW_INSTRUCTIONS_AVAILABLE, PF_RDTSC_INSTRUCTION_AVAILABLE,
                        PF_XMMI_INSTRUCTIONS_AVAILABLE, PF_XMMI64_INSTRUCTIONS_AVAILABLE}) {
    if (IsProcessorFeaturePresent(feature)) part += kStep;
  }
  // Keeps the part at 100 even if rounding makes the seventeen steps add up to slightly more.
  score += part > 100 ? 100 : part;
}

namespace {

// One pointer for the whole process; null selects the real system functions. Being atomic protects
// the pointer only, not the lifetime of the struct behind it.
std::atomic<const ZNHardwareDetect::Wow64Queries*> g_wow64QueriesForTesting(nullptr);

// A 32-bit process's view: IsWow64Process2 names the native machine, and
// answers for an x86 process on ARM64 too; without it (before Windows 10
// 1511) a WOW64 process is one on a 64-bit Windows.
bool AnswersSay64Bit(const ZNHardwareDetect::Wow64Queries& queries) {
  if (queries.isWow64Process2 != nullptr) {
    USHORT process = 0;
    USHORT native = 0;
    // A failed call falls through to the older query, while a successful one is final, even when
    // it names a 32-bit machine.
    if (queries.isWow64Process2(GetCurrentProcess(), &process, &native)) {
      return native == IMAGE_FILE_MACHINE_AMD64 || native == IMAGE_FILE_MACHINE_ARM64 ||
             native == IMAGE_FILE_MACHINE_IA64;
    }
  }
  BOOL wow64 = FALSE;
  // The order matters: wow64 is looked at only after the function is known to exist and to have
  // succeeded.
  return queries.isWow64Process != nullptr &&
         queries.isWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

// Whether Windows itself is 64-bit, from the machine the process really runs
// on rather than from the version: later versions report no version this
// code names, and the installer chooses the registry view from this flag.
bool WindowsIs64Bit(HMODULE kernel) {
  // Tested ahead of the _WIN64 branch, so injected answers take effect in either build.
  if (const ZNHardwareDetect::Wow64Queries* injected = g_wow64QueriesForTesting.load()) {
    return AnswersSay64Bit(*injected);
  }
#ifdef _WIN64
  (void)kernel;
  // A 64-bit process can run only on a 64-bit Windows, so nothing needs asking.
  return true;
#else
  if (kernel == nullptr) return false;
  ZNHardwareDetect::Wow64Queries system = {};
  // Looked up at run time because an older Windows lacks the export; a direct import would keep
  // the program from loading there.
  system.isWow64Process2 = reinterpret_cast<decltype(system.isWow64Process2)>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "IsWow64Process2")));
  system.isWow64Process = reinterpret_cast<decltype(system.isWow64Process)>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "IsWow64Process")));
  return AnswersSay64Bit(system);
#endif
}

}  // namespace

void ZNHardwareDetect::SetWow64QueriesForTesting(const Wow64Queries* queries) {
  g_wow64QueriesForTesting = queries;
}

// Collects the name and version flag in locals and copies them into os_ at the end, so the early
// failures change nothing. A typical result is "Microsoft Windows 7 Professional Edition, 64-bit
// Service Pack 1 (build 7601)".
bool ZNHardwareDetect::DetectOS() {
  OSVERSIONINFOEXW version;
  ZeroMemory(&version, sizeof(version));
  // The size of the extended structure makes GetVersionExW fill the suite mask and product type
  // used below.
  version.dwOSVersionInfoSize = sizeof(version);
  if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&version))) return false;
  SYSTEM_INFO system;
  ZeroMemory(&system, sizeof(system));
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  typedef void(WINAPI * GetNativeSystemInfoFn)(LPSYSTEM_INFO);
  GetNativeSystemInfoFn nativeInfo =
      kernel ? reinterpret_cast<GetNativeSystemInfoFn>(
                   reinterpret_cast<void*>(GetProcAddress(kernel, "GetNativeSystemInfo")))
             : nullptr;
  // Under WOW64 GetSystemInfo describes the emulated x86 processor; the native call gives the real
  // architecture, which the edition texts depend on.
  if (nativeInfo != nullptr) {
    nativeInfo(&system);
  } else {
    GetSystemInfo(&system);
  }
  const WORD architecture = system.wProcessorArchitecture;
  const bool nt = version.dwPlatformId == VER_PLATFORM_WIN32_NT;
  if (version.dwPlatformId != VER_PLATFORM_WIN32_WINDOWS && !(nt && version.dwMajorVersion >= 5)) {
    return false;
  }
  std::wstring name = L"Microsoft ";
  // Each named version sets one distinct bit, from 1 for the 9x line to 64 for Windows 8. A
  // version without a branch below keeps the value already stored.
  uint8_t bit = os_.versionBit;
  const uint8_t is64 = WindowsIs64Bit(kernel) ? 1 : 0;
  const bool workstation = version.wProductType == VER_NT_WORKSTATION;
  const WORD suite = version.wSuiteMask;
  if (!nt) {
    bit = 1;
    if (version.dwMinorVersion == 90) {
      name += L"Windows Me ";
    } else if (version.dwMinorVersion == 10) {
      name += L"Windows 98 ";
    } else {
      name += L"Windows 95 ";
    }
    os_.name = name;
    os_.versionBit = bit;
    os_.is64Bit = is64;
    return true;
  }
  if (version.dwMajorVersion == 6) {
    if (version.dwMinorVersion == 0) {
      bit = 16;
      name += workstation ? L"Windows Vista " : L"Windows Server 2008 ";
    } else if (version.dwMinorVersion == 1) {
      bit = 32;
      name += L"Windows 7 ";
    } else if (version.dwMinorVersion == 2) {
      bit = 64;
      name += L"Windows 8 ";
    }
    typedef BOOL(WINAPI * GetProductInfoFn)(DWORD, DWORD, DWORD, DWORD, PDWORD);
    GetProductInfoFn productInfo =
        kernel ? reinterpret_cast<GetProductInfoFn>(
                     reinterpret_cast<void*>(GetProcAddress(kernel, "GetProductInfo")))
               : nullptr;
    DWORD product = 0;
    if (productInfo != nullptr) {
      productInfo(version.dwMajorVersion, version.dwMinorVersion, 0, 0, &product);
    }
    name += ProductEdition(product);
    if (architecture == PROCESSOR_ARCHITECTURE_AMD64) {
      name += L", 64-bit";
    } else if (architecture == PROCESSOR_ARCHITECTURE_INTEL) {
      name += L", 32-bit";
    }
  } else if (version.dwMajorVersion == 5 && version.dwMinorVersion == 2) {
    bit = 8;
    // The server edition texts apply only when the product is not a workstation.
    bool editionStep = !workstation;
    if (GetSystemMetrics(SM_SERVERR2) != 0) {
      name += L"Windows Server 2003 R2, ";
    } else if (suite == VER_SUITE_STORAGE_SERVER) {
      name += L"Windows Storage Server 2003";
    } else if (workstation && architecture == PROCESSOR_ARCHITECTURE_AMD64) {
      name += L"Windows XP Professional x64 Edition";
      editionStep = false;
    } else {
      name += L"Windows Server 2003, ";
    }
    if (editionStep) {
      if (architecture == PROCESSOR_ARCHITECTURE_IA64) {
        // Datacenter is tested before Enterprise, so a mask with both bits is named Datacenter.
        if (suite & VER_SUITE_DATACENTER) {
          name += L"Datacenter Edition for Itanium-based Systems";
        } else if (suite & VER_SUITE_ENTERPRISE) {
          name += L"Enterprise Edition for Itanium-based Systems";
        }
      } else if (architecture == PROCESSOR_ARCHITECTURE_AMD64) {
        if (suite & VER_SUITE_DATACENTER) {
          name += L"Datacenter x64 Edition";
        } else if (suite & VER_SUITE_ENTERPRISE) {
          name += L"Enterprise x64 Edition";
        } else {
          name += L"Standard x64 Edition";
        }
      } else if (suite & VER_SUITE_COMPUTE_SERVER) {
        name += L"Compute Cluster Edition";
      } else if (suite & VER_SUITE_DATACENTER) {
        name += L"Datacenter Edition";
      } else if (suite & VER_SUITE_ENTERPRISE) {
        name += L"Enterprise Edition";
      } else if (suite & VER_SUITE_BLADE) {
        name += L"Web Edition";
      } else {
        name += L"Standard Edition";
      }
    }
  } else if (version.dwMajorVersion == 5 && version.dwMinorVersion == 1) {
    bit = 4;
    name += L"Windows XP ";
    name += (suite & VER_SUITE_PERSONAL) ? L"Home Edition" : L"Professional";
  } else if (version.dwMajorVersion == 5 && version.dwMinorVersion == 0) {
    bit = 2;
    name += L"Windows 2000 ";
    if (workstation) {
      name += L"Professional";
    } else if (suite & VER_SUITE_DATACENTER) {
      name += L"Datacenter Server";
    } else if (suite & VER_SUITE_ENTERPRISE) {
      name += L"Advanced Server";
    } else {
      name += L"Server";
    }
  }
  if (version.szCSDVersion[0] != L'\0') {
    name += L" ";
    name += version.szCSDVersion;
  }
  std::wstring build;
  ZNStringUtils::Format(build, L" (build %d)", static_cast<int>(version.dwBuildNumber));
  name += build;
  os_.name = name;
  os_.versionBit = bit;
  os_.is64Bit = is64;
  return true;
}

const std::wstring& ZNHardwareDetect::GetOSName() const { return os_.name; }

unsigned char ZNHardwareDetect::GetOSVersion() const { return os_.versionBit; }

int ZNHardwareDetect::GetOSBit() const { return os_.is64Bit ? 2 : 1; }

}  // namespace ZnLib
