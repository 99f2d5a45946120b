/*
 * Checks ZNHardwareDetect in two ways: against what Windows itself reports on the running machine,
 * and with hand-made records and answers that do not depend on it. Score tests inject a processor
 * record and compare two scores, so the share that comes from the real processor cancels out. The
 * 64-bit tests replace the system's WOW64 queries with fakes that read their answers from a global
 * and note which process they were asked about. A scope guard puts the real queries back after
 * each case.
 */
#include "common/system/zn_hardware_detect.h"
#include "testing/test_env.h"

#include <windows.h>

#include <math.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using ZnLib::ZNCPUInfo;
using ZnLib::ZNHardwareDetect;

TEST(ZNHardwareDetectTest, ProcessorOfThisMachine) {
  ZNHardwareDetect detect;
  const bool read = detect.DetectCPU();
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  // The checks below need at least one processor object, since DetectCPU sets the count and type
  // only after reading one.
  if (!read) QV_WINE_SHORTFALL("no Win32_Processor object through WMI");
  EXPECT_EQ(system.dwNumberOfProcessors, detect.GetCPUNum());
  // This is a reference to the live record, so it also shows what a later DetectCPU writes.
  const ZNCPUInfo& cpu = detect.GetCPUInfoForTesting();
  EXPECT_FALSE(cpu.clocks.empty());
  EXPECT_EQ(cpu.type, cpu.level != 0 ? cpu.level : system.dwProcessorType);
  const std::wstring name = detect.GetCPUName(true);
  EXPECT_EQ(std::wstring::npos, name.find(L"  "));
  if (!name.empty()) {
    EXPECT_NE(L' ', name.front());
    EXPECT_NE(L' ', name.back());
  }
  // Detecting again gives the same sum, not twice it.
  const uint32_t sum = cpu.clockSum;
  // The sum was copied by value beforehand; through the reference, the comparison would be of the
  // new sum with itself.
  ASSERT_TRUE(detect.DetectCPU());
  EXPECT_EQ(sum, detect.GetCPUInfoForTesting().clockSum);
  unsigned score = 0;
  detect.MakeCPUScore(score);
  // Holds on any machine: the processor count part alone adds at least 3.5 points.
  EXPECT_GT(score, 0u);
}

TEST(ZNHardwareDetectTest, LevelFromName) {
  // Besides plain matches, the cases cover upper-case input, a name without any keyword (Xeon) and
  // an empty name.
  const struct {
    const wchar_t* name;
    unsigned char level;
  } cases[] = {
      {L"Intel(R) Core(TM) i7-4770 CPU @ 3.40GHz", 7},  // i7 is tried before core
      {L"Intel(R) Core(TM)2 Duo CPU E8400", 4},
      {L"Intel(R) Core(TM) i3-2100", 5},
      {L"AMD Athlon(tm) II X2 250", 13},
      {L"AMD ATHLON 64", 13},
      {L"AMD A10-5800K APU", 8},
      {L"Intel(R) Celeron(R) CPU G530", 1},
      {L"Intel(R) Xeon(R) CPU E5-2670", 0},
      {L"", 0},
  };
  for (const auto& c : cases) {
    // The wide name is narrowed character by character for the failure message, which works
    // because the names in the table are ASCII.
    EXPECT_EQ(c.level, ZNHardwareDetect::CPULevelFromNameForTesting(c.name))
        << std::string(c.name, c.name + wcslen(c.name));
  }
}

TEST(ZNHardwareDetectTest, FrequencyAndMemory) {
  ZNHardwareDetect detect;
  ZNCPUInfo cpu;
  cpu.clockSum = 3400;
  cpu.count = 8;
  detect.SetCPUInfoForTesting(cpu);
  EXPECT_FLOAT_EQ(0.425f, detect.GetCPUFrequency());
  // With no processors the sum is used undivided, so 3400 reads as 3.4.
  cpu.count = 0;
  detect.SetCPUInfoForTesting(cpu);
  EXPECT_FLOAT_EQ(3.4f, detect.GetCPUFrequency());

  ASSERT_TRUE(detect.DetectMemory());
  MEMORYSTATUSEX status = {};
  status.dwLength = sizeof(status);
  ASSERT_TRUE(GlobalMemoryStatusEx(&status));
  // Compares total memory, which stays the same between the two calls, unlike the available
  // amount.
  EXPECT_EQ((status.ullTotalPhys >> 20) + 1, detect.GetMemorySize());
}

// Scores of records that differ in one field: the machine's instruction-set
// part is the same in both and drops out of the difference.
unsigned Score(const ZNCPUInfo& cpu) {
  // A new object for each score keeps the values adjusted in one record from reaching the next.
  ZNHardwareDetect detect;
  detect.SetCPUInfoForTesting(cpu);
  unsigned score = 0;
  detect.MakeCPUScore(score);
  return score;
}

TEST(ZNHardwareDetectTest, ScoreParts) {
  ZNCPUInfo base;
  base.count = 4;
  base.clockSum = 3000;
  base.l1LineSize = 64;
  base.type = 586;
  const double baseScore = Score(base);

  ZNCPUInfo noBonus = base;
  noBonus.type = 4000;
  // Type 586 earns 150 and type 4000 nothing. Both scores lose their fraction, so their difference
  // can be off by less than 1, which is the tolerance used throughout.
  EXPECT_NEAR(150, baseScore - Score(noBonus), 1);
  ZNCPUInfo unknown = base;
  unknown.type = 12345;
  // An unlisted type falls back to 100, which is 50 less than 586.
  EXPECT_NEAR(50, baseScore - Score(unknown), 1);
  ZNCPUInfo i7 = base;
  i7.type = 7;
  EXPECT_NEAR(100, Score(i7) - baseScore, 1);

  ZNCPUInfo withL3 = base;
  // Equals the divisor in the formula, so the full weight of 112.5 appears; 4096 does the same for
  // L2 below.
  withL3.l3Size = 12288;
  EXPECT_NEAR(112.5, Score(withL3) - baseScore, 1);
  ZNCPUInfo withL2 = base;
  withL2.l2Size = 4096;
  EXPECT_NEAR(30, Score(withL2) - baseScore, 1);

  // Clock sums above 5000 score as 5000, and the record keeps the clamp.
  ZNCPUInfo fast = base;
  fast.clockSum = 9000;
  ZNCPUInfo capped = base;
  capped.clockSum = 5000;
  EXPECT_EQ(Score(capped), Score(fast));
  // Score works on its own object, so a separate one is needed to look at the record after
  // scoring.
  ZNHardwareDetect detect;
  detect.SetCPUInfoForTesting(fast);
  unsigned score = 0;
  detect.MakeCPUScore(score);
  EXPECT_EQ(5000u, detect.GetCPUInfoForTesting().clockSum);
  EXPECT_EQ(1u, detect.GetCPUInfoForTesting().spareCount);

  // One processor scores its count part with log(1.1), not log(1) = 0, and
  // an empty record takes the defaults.
  ZNCPUInfo one = base;
  one.count = 1;
  ZNCPUInfo two = base;
  two.count = 2;
  const double countPartOne = log(1.1) / log(10.0) / 3.5 * 300;
  const double countPartTwo = log(2.0) / log(10.0) / 3.5 * 300;
  // Repeats the unsigned division of the scoring code, including its lost fractions: 37 - 18 = 19.
  // With count parts of about 25.8 and 3.5, the expected difference is about 41.
  const double clockDiff = (2u * 3000u * 500u / 80000u) - (1u * 3000u * 500u / 80000u);
  EXPECT_NEAR(countPartTwo - countPartOne + clockDiff, Score(two) - double(Score(one)), 1);
  ZNCPUInfo empty;
  ZNCPUInfo defaults;
  defaults.count = 1;
  defaults.clockSum = 1500;
  defaults.l1LineSize = 32;
  defaults.type = 586;
  // The zero fields of the empty record are replaced by exactly the values set in defaults, so
  // both scores match.
  EXPECT_EQ(Score(defaults), Score(empty));
}

TEST(ZNHardwareDetectTest, OperatingSystemOfThisProcess) {
  ZNHardwareDetect detect;
  // Before any detection the flag is unset, and that reads as 32-bit.
  EXPECT_EQ(1, detect.GetOSBit());
  ASSERT_TRUE(detect.DetectOS());
  EXPECT_EQ(0u, detect.GetOSName().find(L"Microsoft "));
  EXPECT_NE(std::wstring::npos, detect.GetOSName().find(L" (build "));
#ifdef _WIN64
  EXPECT_EQ(2, detect.GetOSBit());
#endif

  std::map<std::wstring, unsigned> scores = {{L"Card", 10}};
  detect.Detect(scores, true);
  // An object whose memory was never read returns exactly 1, so a larger value proves that Detect
  // ran the memory step.
  EXPECT_GT(detect.GetMemorySize(), 1u);
}

// What the fake queries answer; a query that fails still fills its outputs
// with a 64-bit answer, so that one read regardless of the result shows.
struct Wow64Answers {
  bool hasProcess2;
  BOOL process2Succeeds;
  USHORT nativeMachine;
  bool hasProcess;
  BOOL processSucceeds;
  BOOL wow64;
};

// The fakes are plain function pointers and cannot carry state, so their answers and the handles
// they receive live in globals.
Wow64Answers g_answers;
std::vector<HANDLE> g_askedAbout;

BOOL WINAPI FakeIsWow64Process2(HANDLE process, USHORT* processMachine, USHORT* nativeMachine) {
  g_askedAbout.push_back(process);
  *processMachine = IMAGE_FILE_MACHINE_I386;
  *nativeMachine = g_answers.process2Succeeds ? g_answers.nativeMachine : IMAGE_FILE_MACHINE_AMD64;
  return g_answers.process2Succeeds;
}

BOOL WINAPI FakeIsWow64Process(HANDLE process, PBOOL wow64) {
  g_askedAbout.push_back(process);
  *wow64 = g_answers.processSucceeds ? g_answers.wow64 : TRUE;
  return g_answers.processSucceeds;
}

// Installs the queries for one scope. The destructor also runs when a failed ASSERT leaves the
// test early, so later tests do not meet a dangling pointer. Copying is disabled because the
// copy's end would remove the queries too soon.
class ScopedWow64Queries {
 public:
  explicit ScopedWow64Queries(const ZNHardwareDetect::Wow64Queries* queries) {
    ZNHardwareDetect::SetWow64QueriesForTesting(queries);
  }
  ~ScopedWow64Queries() { ZNHardwareDetect::SetWow64QueriesForTesting(nullptr); }
  ScopedWow64Queries(const ScopedWow64Queries&) = delete;
  ScopedWow64Queries& operator=(const ScopedWow64Queries&) = delete;
};

// The 64-bit flag as a 32-bit process learns it, whichever build runs the
// case: each query the system may have, lack or fail.
TEST(ZNHardwareDetectTest, OperatingSystemBitsFromTheWow64Queries) {
  const USHORT kI386 = IMAGE_FILE_MACHINE_I386;
  const USHORT kAmd64 = IMAGE_FILE_MACHINE_AMD64;
  const USHORT kArm64 = IMAGE_FILE_MACHINE_ARM64;
  const USHORT kIa64 = IMAGE_FILE_MACHINE_IA64;
  struct Case {
    const char* name;
    // Filled in the order of Wow64Answers: the machine query's presence, success and machine, then
    // the WOW64 query's presence, success and answer.
    Wow64Answers answers;
    int bits;
  } cases[] = {
      {"native x64", {true, TRUE, kAmd64, true, TRUE, TRUE}, 2},
      {"native ARM64", {true, TRUE, kArm64, true, TRUE, TRUE}, 2},
      {"native Itanium", {true, TRUE, kIa64, true, TRUE, TRUE}, 2},
      {"native x86 outweighs a WOW64 answer", {true, TRUE, kI386, true, TRUE, TRUE}, 1},
      {"machine query fails, WOW64", {true, FALSE, 0, true, TRUE, TRUE}, 2},
      {"machine query fails, not WOW64", {true, FALSE, 0, true, TRUE, FALSE}, 1},
      {"no machine query, WOW64", {false, FALSE, 0, true, TRUE, TRUE}, 2},
      {"no machine query, not WOW64", {false, FALSE, 0, true, TRUE, FALSE}, 1},
      {"no machine query, WOW64 query fails", {false, FALSE, 0, true, FALSE, FALSE}, 1},
      {"neither query", {false, FALSE, 0, false, FALSE, FALSE}, 1},
  };
  for (const Case& c : cases) {
    g_answers = c.answers;
    g_askedAbout.clear();
    // Starts with null pointers, so a query the case lacks looks like an export missing from the
    // system.
    ZNHardwareDetect::Wow64Queries queries = {};
    if (c.answers.hasProcess2) queries.isWow64Process2 = &FakeIsWow64Process2;
    if (c.answers.hasProcess) queries.isWow64Process = &FakeIsWow64Process;
    // Declared after queries and therefore destroyed first, so the global pointer is cleared
    // before the struct it points to goes away.
    ScopedWow64Queries seam(&queries);
    ZNHardwareDetect detect;
    ASSERT_TRUE(detect.DetectOS()) << c.name;
    EXPECT_EQ(c.bits, detect.GetOSBit()) << c.name;
    // GetCurrentProcess returns a constant pseudo handle, so plain equality is enough. With
    // neither query the list is empty and nothing is compared.
    for (HANDLE asked : g_askedAbout) {
      EXPECT_EQ(GetCurrentProcess(), asked) << c.name << ": asked about another process";
    }
  }

  // Asked of the system again, the flag is the native machine's.
  SYSTEM_INFO native = {};
  // The last guard has already reset the pointer, so DetectOS below uses its normal path, checked
  // here against the native architecture.
  GetNativeSystemInfo(&native);
  const bool nativeIs64 = native.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ||
                          native.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64 ||
                          native.wProcessorArchitecture == 12;  // ARM64
  ZNHardwareDetect detect;
  ASSERT_TRUE(detect.DetectOS());
  EXPECT_EQ(nativeIs64 ? 2 : 1, detect.GetOSBit());
}

}  // namespace
