// The installer against outside anchors in the same run: installing the
// archive benchmarks' folder beside ZNPackTool::Extract of the same archive,
// uninstalling it beside RemoveAll of the extracted tree, ZNRegInstall of a
// .reg with 1,000 keys beside Wine's regedit /S of the same file, and the
// self-extracting test program's size beside the ~34 KB a compact
// self-extractor stub typically adds.
#include <windows.h>

#include <chrono>
#include <deque>
#include <string>

#include <benchmark/benchmark.h>

#include "common/archive/zn_archive_bench_corpus.h"
#include "common/archive/zn_pack_tool.h"
#include "common/archive/zn_packer.h"
#include "common/archive/zn_reg_file_writer.h"
#include "common/archive/zn_reg_install.h"
#include "common/archive/zn_sfx_install.h"
#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_reg_parser.h"
#include "common/foundation/zn_reg_value.h"
#include "common/foundation/zn_temp_directory.h"
#include "common/system/zn_pe_depend.h"
#include "testing/scoped_reg_key.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::wstring OwnFolder() {
  wchar_t self[MAX_PATH + 1] = {0};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::wstring path = self;
  return path.substr(0, path.find_last_of(L'\\'));
}

// Installing and uninstalling against extracting and removing the same
// archive; the ratios are anchor time over our time (1.0: as fast).
void BM_InstallBesideExtract(benchmark::State& state) {
  ZnLib::ZNTempDirectory dir;
  dir.CreateTempDirectory();
  const std::wstring archive = dir.GetPath() + L"corpus.znz";
  {
    ZnLib::ZNPacker packer(ZnLib::ZN_CODEC_ZIP);
    if (!packer.LoadFolder(archive_bench::CorpusTree(), false) || !packer.Save(archive)) {
      state.SkipWithError("the corpus could not be packed");
      return;
    }
  }
  double install = 0, extract = 0, uninstall = 0, remove = 0;
  bool installFirst = false;
  for (auto _ : state) {
    const std::wstring installed = dir.GetPath() + L"installed";
    const std::wstring extracted = dir.GetPath() + L"extracted";
    // Turns about, so that neither side always meets the other's unwritten
    // pages.
    installFirst = !installFirst;
    for (int side = 0; side < 2; ++side) {
      auto start = Clock::now();
      if ((side == 0) == installFirst) {
        ZnLib::ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
        if (!installer.Load(false) || !installer.Extract(installed)) state.SkipWithError("install failed");
        install += Seconds(start);
      } else {
        if (!ZnLib::ZNPackTool::Extract(extracted, archive)) state.SkipWithError("extract failed");
        extract += Seconds(start);
      }
    }
    for (int side = 0; side < 2; ++side) {
      auto start = Clock::now();
      if ((side == 0) == installFirst) {
        if (!ZnLib::ZNSfxInstall::Uninstall(installed + L"\\ZNUnistall.dat", nullptr, nullptr)) {
          state.SkipWithError("uninstall failed");
        }
        uninstall += Seconds(start);
      } else {
        ZnLib::ZNFilePathUtils::RemoveAll(extracted);
        remove += Seconds(start);
      }
    }
  }
  state.counters["MB"] = static_cast<double>(archive_bench::CorpusBytes()) / 1048576.0;
  state.counters["install_s"] = install;
  state.counters["extract_s"] = extract;
  state.counters["install_ratio"] = extract / install;
  state.counters["uninstall_s"] = uninstall;
  state.counters["removeall_s"] = remove;
  state.counters["uninstall_ratio"] = remove / uninstall;
}

void BM_RegInstallBesideRegedit(benchmark::State& state) {
  qvtest::ScopedRegKey ours(L"BenchOurs");
  qvtest::ScopedRegKey theirs(L"BenchRegedit");
  ZnLib::ZNTempDirectory dir;
  dir.CreateTempDirectory();
  const std::wstring oursFile = dir.GetPath() + L"ours.reg";
  const std::wstring theirsFile = dir.GetPath() + L"theirs.reg";
  for (const auto& pair : {std::make_pair(&ours, oursFile), std::make_pair(&theirs, theirsFile)}) {
    ZnLib::ZNRegFileWriter writer(pair.second, ZnLib::kRegFileTypeVersion5, L"\r\n");
    for (int i = 0; i < 1000; ++i) {
      ZnLib::ZNRegKey key(HKEY_CURRENT_USER, pair.first->SubPath() + L"\\k" + std::to_wstring(i));
      ZnLib::ZNRegValue text(REG_SZ, L"path");
      text.SetString(L"C:\\Program Files\\App\\bin\\app" + std::to_wstring(i) + L".exe", false);
      ZnLib::ZNRegValue number(REG_DWORD, L"n");
      number.SetDoubleWord(static_cast<unsigned>(i));
      key.GetValues() = {text, number};
      writer.WriteRegKey(key);
    }
  }
  double oursTime = 0, regedit = 0;
  for (auto _ : state) {
    RegDeleteTreeW(HKEY_CURRENT_USER, ours.SubPath().c_str());
    RegDeleteTreeW(HKEY_CURRENT_USER, theirs.SubPath().c_str());
    auto start = Clock::now();
    ZnLib::ZNRegParser parser;
    parser.Load(oursFile);
    ZnLib::ZNRegInstall install;
    if (!install.Install(parser.GetRegList(), false)) state.SkipWithError("install failed");
    oursTime += Seconds(start);
    start = Clock::now();
    if (qvtest::RunProcess(L"regedit.exe /S \"" + theirsFile + L"\"") != 0) state.SkipWithError("regedit failed");
    regedit += Seconds(start);
  }
  state.counters["ours_s"] = oursTime;
  state.counters["regedit_s"] = regedit;
  state.counters["ratio"] = regedit / oursTime;
}

void BM_StubSize(benchmark::State& state) {
  const std::wstring stub = OwnFolder() + L"\\zn_sfx_stub.exe";
  unsigned long long alone = 0, beside = 0;
  for (auto _ : state) {
    alone = ZnLib::ZNFilePathUtils::FileSize(stub);
    beside = alone;
    wchar_t windows[MAX_PATH] = {0};
    GetWindowsDirectoryW(windows, MAX_PATH);
    ZnLib::ZNPEDepend depend;
    for (const auto& dll : depend.GetDependFiles(stub, OwnFolder())) {
      if (dll.second.empty() || _wcsnicmp(dll.second.c_str(), windows, wcslen(windows)) == 0) continue;
      beside += ZnLib::ZNFilePathUtils::FileSize(dll.second);
    }
  }
  state.counters["stub_KB"] = static_cast<double>(alone) / 1024.0;
  state.counters["with_libraries_KB"] = static_cast<double>(beside) / 1024.0;
  state.counters["stub_vs_34KB"] = static_cast<double>(alone) / (34.0 * 1024.0);
}

void BM_ConstructInstaller(benchmark::State& state) {
  for (auto _ : state) {
    ZnLib::ZNSfxInstall installer(OwnFolder(), ZnLib::kRegInstallDefaultView);
    benchmark::DoNotOptimize(installer.GetInstallType());
  }
}

BENCHMARK(BM_ConstructInstaller)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StubSize)->Iterations(1);
BENCHMARK(BM_RegInstallBesideRegedit)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InstallBesideExtract)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
