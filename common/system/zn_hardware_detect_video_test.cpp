#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/system/zn_hardware_detect.h"
#include "testing/bounded_process.h"
#include "testing/scoped_temp_dir.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"

namespace {

using ZnLib::ZNHardwareDetect;
using ZnLib::ZNVideoCardInfo;

std::wstring TestFolder() {
  wchar_t path[MAX_PATH] = {0};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder = path;
  return folder.substr(0, folder.rfind(L'\\') + 1);
}

#if defined(_WIN64)
const wchar_t kNvapiName[] = L"nvapi64.dll";
#else
const wchar_t kNvapiName[] = L"nvapi.dll";
#endif

struct VideoCase {
  const char* label;
  bool adl;
  bool nvapi;
  const wchar_t* adlMode;
  const wchar_t* nvapiMode;
  unsigned long long memory;
  unsigned long long engine;
  unsigned score;
};

// Runs a copy of the probe from its own folder, with the stand-in vendor
// libraries the case asks for beside it (a library beside the test programs
// would reach every case).
std::string RunProbe(const VideoCase& c, const std::wstring& nvapiLog = std::wstring()) {
  qvtest::ScopedTempDir folder;
  const std::wstring probe = folder.Join(L"zn_video_probe.exe");
  if (!CopyFileW((TestFolder() + L"zn_video_probe.exe").c_str(), probe.c_str(), FALSE)) return "";
  if (c.adl && !CopyFileW((TestFolder() + L"zn_fake_adl.dll").c_str(),
                          folder.Join(L"atiadlxx.dll").c_str(), FALSE)) {
    return "";
  }
  if (c.nvapi && !CopyFileW((TestFolder() + L"zn_fake_nvapi.dll").c_str(),
                            folder.Join(kNvapiName).c_str(), FALSE)) {
    return "";
  }
  SetEnvironmentVariableW(L"QV_FAKE_ADL", c.adlMode);
  SetEnvironmentVariableW(L"QV_FAKE_NVAPI", c.nvapiMode);
  SetEnvironmentVariableW(L"QV_FAKE_NVAPI_LOG", nvapiLog.empty() ? nullptr : nvapiLog.c_str());
  std::string output;
  const int code = qvtest::RunBoundedProcess(L"\"" + probe + L"\"", output);
  SetEnvironmentVariableW(L"QV_FAKE_ADL", nullptr);
  SetEnvironmentVariableW(L"QV_FAKE_NVAPI", nullptr);
  SetEnvironmentVariableW(L"QV_FAKE_NVAPI_LOG", nullptr);
  if (code != 0) return "exit " + std::to_string(code) + ": " + output;
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

std::string Expected(unsigned long long memory, unsigned long long engine, unsigned score) {
  return "detect|1|cards|1|memory|" + std::to_string(memory) + "|engine|" +
         std::to_string(engine) + "|score|" + std::to_string(score);
}

QV_NOT_UNDER_QEMU("ZNHardwareDetectVideoTest.*",
                  "under qemu-user WMI lists no video controller to the 32-bit probe "
                  "(detect 0, cards 0), so the vendor libraries are never asked; "
                  "ZNHardwareDetectTest.ProcessorOfThisMachine finds no Win32_Processor there "
                  "either");
// Wine lists one controller with 512 MiB (a figure the score clamps to 4096)
// and ships neither vendor library; the stand-ins play the drivers.
TEST(ZNHardwareDetectVideoTest, VendorLibrariesBesideTheProgram) {
  const VideoCase cases[] = {
      {"none", false, false, L"", L"", 0, 0, 242},
      // ADL clocks in 10 kHz: 1.2 GHz memory, 850 MHz engine.
      {"adl", true, false, L"ok", L"", 1200000, 850000, (37 + 240 + 350) / 2},
      {"nvapi", false, true, L"", L"ok", 1400000, 1600000, (70 + 280 + 350) / 2},
      // With both drivers only ADL is asked.
      {"both", true, true, L"ok", L"ok", 1200000, 850000, (37 + 240 + 350) / 2},
      // ADL present but failing: NVAPI is not asked either.
      {"adl fails", true, true, L"fail", L"ok", 0, 0, 242},
      {"adl huge count", true, false, L"hostile", L"", 0, 0, 242},
      {"adl negative count", true, false, L"negative", L"", 0, 0, 242},
      {"adl none active", true, false, L"noactive", L"", 0, 0, 242},
      {"adl adapter index -1", true, false, L"minusone", L"", 0, 0, 242},
      {"nvapi fails", false, true, L"", L"fail", 0, 0, 242},
      {"nvapi no p-states", false, true, L"", L"nopstates", 0, 0, 242},
      {"nvapi huge gpu count", false, true, L"", L"hostile_gpus", 0, 0, 242},
      {"nvapi huge clock count", false, true, L"", L"hostile_clocks", 1400000, 1600000,
       (70 + 280 + 350) / 2},
  };
  for (const VideoCase& c : cases) {
    EXPECT_EQ(Expected(c.memory, c.engine, c.score), RunProbe(c)) << c.label;
  }
}

TEST(ZNHardwareDetectVideoTest, NvapiFailureAsksForTheStatusText) {
  qvtest::ScopedTempDir logs;
  const std::wstring log = logs.Join(L"calls.txt");
  const VideoCase fails = {"nvapi fails", false, true, L"", L"fail", 0, 0, 242};
  EXPECT_EQ(Expected(0, 0, 242), RunProbe(fails, log));
  EXPECT_EQ("initialize\npstates20\nerror_message\n", qvtest::ReadFileBytes(log));
}

// An initialised NVAPI is not unloaded under the driver's feet: the library
// stays for the process, as ADL does.
TEST(ZNHardwareDetectVideoTest, NvapiStaysLoadedOnceInitialised) {
  qvtest::ScopedTempDir logs;
  const std::wstring log = logs.Join(L"calls.txt");
  const VideoCase ok = {"nvapi", false, true, L"", L"ok", 1400000, 1600000, (70 + 280 + 350) / 2};
  EXPECT_EQ(Expected(ok.memory, ok.engine, ok.score), RunProbe(ok, log));
  EXPECT_EQ("initialize\npstates20\n", qvtest::ReadFileBytes(log));
}

// A vendor library in the current folder only is never loaded: the folder a
// program is started from is not the program's to trust.
TEST(ZNHardwareDetectVideoTest, LibraryInTheCurrentFolderIsIgnored) {
  qvtest::ScopedTempDir current;
  ASSERT_TRUE(CopyFileW((TestFolder() + L"zn_fake_adl.dll").c_str(),
                        current.Join(L"atiadlxx.dll").c_str(), FALSE));
  wchar_t previous[MAX_PATH] = {0};
  GetCurrentDirectoryW(MAX_PATH, previous);
  ASSERT_TRUE(SetCurrentDirectoryW(current.Path().c_str()));
  const VideoCase none = {"adl in the current folder", false, false, L"ok", L"", 0, 0, 242};
  const std::string output = RunProbe(none);
  SetCurrentDirectoryW(previous);
  EXPECT_EQ(Expected(0, 0, 242), output);
}

TEST(ZNHardwareDetectVideoTest, ControllersOfThisMachine) {
  ZNHardwareDetect detect;
  if (!detect.DetectVideoCard()) QV_WINE_SHORTFALL("no Win32_VideoController through WMI");
  const std::vector<ZNVideoCardInfo>& cards = detect.GetVideoCardsForTesting();
  ASSERT_FALSE(cards.empty());
  EXPECT_FALSE(detect.GetVideoCardName(false).empty());
  uint32_t largest = 0;
  for (const ZNVideoCardInfo& card : cards) largest = card.adapterRam > largest ? card.adapterRam : largest;
  EXPECT_EQ(largest >> 20, detect.GetVideoCardRAW());
  // Detect ends with the video cards.
  ZNHardwareDetect whole;
  whole.Detect(std::map<std::wstring, unsigned>(), true);
  EXPECT_EQ(cards.size(), whole.GetVideoCardsForTesting().size());
}

ZNVideoCardInfo Card(const wchar_t* name, uint32_t ram) {
  ZNVideoCardInfo card;
  card.name = name;
  card.adapterRam = ram;
  return card;
}

TEST(ZNHardwareDetectVideoTest, ScoreFromTheTableOrTheClocks) {
  const std::map<std::wstring, unsigned> table = {
      {L"GeForce GTX 660", 30},       {L"NVIDIA GeForce GTX 660", 40},
      {L"Radeon HD 7850", 25},        {L"AMD Radeon HD 7850 Series", 27},
      {L"Intel HD Graphics 4000", 9}, {L"nvidia geforce gtx", 11},
  };
  const struct {
    const char* label;
    std::vector<ZNVideoCardInfo> cards;
    uint64_t memory;
    uint64_t engine;
    unsigned score;
  } cases[] = {
      // Exact names win whatever else matches; case and blank runs don't count.
      {"exact", {Card(L"NVIDIA  GeForce GTX 660", 0)}, 0, 0, 400},
      {"exact lower case", {Card(L"intel hd graphics 4000", 0)}, 0, 0, 90},
      // Three tokens all shared: the best entry; ties keep the earlier key.
      {"three shared", {Card(L"GTX 660 GeForce", 0), Card(L"other", 0)}, 0, 0, 300},
      {"tie keeps the earlier", {Card(L"GeForce GTX 660 Ti", 0)}, 0, 0, 300},
      // Two shared: computed; eight tokens sharing four: computed.
      {"two shared", {Card(L"GeForce GTX", 0)}, 0, 0, 111},
      {"four of eight", {Card(L"AMD Radeon HD 7850 X Y Z W", 0)}, 0, 0, 111},
      {"four of seven", {Card(L"AMD Radeon HD 7850 X Y Z", 0)}, 0, 0, 270},
      // No card: RAM figure 1024, clocks 500/800 MHz.
      {"no card", {}, 0, 0, 111},
      // RAM in bytes always clamps to 4096.
      {"bytes", {Card(L"Unknown Card", 536870912)}, 0, 0, 242},
      // Memory above 1.5 GHz: both clocks go to the top, the highest score.
      {"fast memory", {Card(L"Unknown Card", 4096)}, 1600000, 900000, 500},
      // Clocks already in MHz are kept.
      {"mhz", {Card(L"Unknown Card", 2048)}, 1000, 4000, (175 + 200 + 175) / 2},
  };
  for (const auto& c : cases) {
    ZNHardwareDetect detect;
    detect.Detect(table, false);
    ZNVideoCardInfo summary;
    summary.memoryClock = c.memory;
    summary.engineClock = c.engine;
    detect.SetVideoCardsForTesting(c.cards, summary);
    unsigned score = 1;
    detect.MakeGPUScore(score);
    EXPECT_EQ(c.score, score) << c.label;
  }
}

TEST(ZNHardwareDetectVideoTest, EmptyTableComputesAndNormalisesOnce) {
  ZNHardwareDetect detect;
  ZNVideoCardInfo summary;
  summary.memoryClock = 1400000;
  summary.engineClock = 1600000;
  detect.SetVideoCardsForTesting({Card(L"Card", 0)}, summary);
  unsigned score = 0;
  detect.MakeGPUScore(score);
  EXPECT_EQ((70u + 280 + 87) / 2, score);
  // The summary is normalised in place; a second score sees the same figures.
  EXPECT_EQ(1400u, detect.GetVideoSummaryForTesting().memoryClock);
  EXPECT_EQ(1024u, detect.GetVideoSummaryForTesting().adapterRam);
  detect.MakeGPUScore(score);
  EXPECT_EQ((70u + 280 + 87) / 2, score);
  EXPECT_EQ(L"", ZNHardwareDetect().GetVideoCardName(true));
  EXPECT_EQ(0u, ZNHardwareDetect().GetVideoCardRAW());
}

}  // namespace
