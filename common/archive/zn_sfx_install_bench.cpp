// The installer against outside anchors in the same run: installing the
// archive benchmarks' folder beside ZNPackTool::Extract of the same archive,
// uninstalling it beside RemoveAll of the extracted tree, ZNRegInstall of a
// .reg with 1,000 keys beside Wine's regedit /S of the same file, and the
// self-extracting test program's size beside the ~34 KB a compact
// self-extractor stub typically adds.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/archive/zn_archive_bench_corpus.h"
#include "common/archive/zn_install_journal.h"
#include "common/archive/zn_pack_tool.h"
#include "common/archive/zn_packer.h"
#include "common/archive/zn_reg_file_writer.h"
#include "common/archive/zn_reg_install.h"
#include "common/archive/zn_sfx_install.h"
#include "common/archive/zn_uninstall_record.h"
#include "common/archive/zn_unpacker.h"
#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_reg_parser.h"
#include "common/foundation/zn_reg_value.h"
#include "common/foundation/zn_temp_directory.h"
#include "common/system/zn_pe_depend.h"
#include "testing/bench_rounds.h"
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

bool ReadAll(const std::wstring& path, std::string& out) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size = {};
  DWORD got = 0;
  const bool ok = GetFileSizeEx(file, &size) && size.QuadPart < (1LL << 30) &&
                  (out.resize(static_cast<size_t>(size.QuadPart)), true) &&
                  (size.QuadPart == 0 || ReadFile(file, &out[0], static_cast<DWORD>(size.QuadPart), &got, nullptr)) &&
                  got == static_cast<DWORD>(size.QuadPart);
  CloseHandle(file);
  return ok;
}

// Whether every file under `ours` has the bytes of the file of the same
// name under `theirs`, and `ours` has no entry `theirs` lacks (the
// installer's record aside).
bool SameFiles(const std::wstring& ours, const std::wstring& theirs, bool top = true) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((theirs + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  bool same = true;
  size_t count = 0;
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    ++count;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      same = SameFiles(ours + L"\\" + name, theirs + L"\\" + name, false);
    } else {
      std::string a, b;
      same = ReadAll(ours + L"\\" + name, a) && ReadAll(theirs + L"\\" + name, b) && a == b;
    }
  } while (same && FindNextFileW(find, &data));
  FindClose(find);
  if (!same) return false;
  size_t ourCount = 0;
  find = FindFirstFileW((ours + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  do {
    const std::wstring name = data.cFileName;
    // The record, and beside it the journal and the copies of what the
    // installation replaced.
    const std::wstring record = ZnLib::ZNSfxInstall::kRecordName;
    if (name != L"." && name != L".." && !(top && name.compare(0, record.size(), record) == 0)) ++ourCount;
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return ourCount == count;
}

// 4,000 files of 1 KiB in 40 folders, made once: where the per-file work
// of the installer weighs most against the bytes.
const std::wstring& SmallFilesTree() {
  static ZnLib::ZNTempDirectory dir;
  static std::wstring tree;
  if (!tree.empty()) return tree;
  dir.CreateTempDirectory();
  tree = dir.GetPath() + L"small";
  CreateDirectoryW(tree.c_str(), nullptr);
  std::string bytes(1024, 'x');
  for (int i = 0; i < 4000; ++i) {
    const std::wstring folder = tree + L"\\d" + std::to_wstring(i / 100);
    CreateDirectoryW(folder.c_str(), nullptr);
    bytes.replace(0, 8, std::to_string(10000000 + i));
    HANDLE file = CreateFileW((folder + L"\\f" + std::to_wstring(i) + L".bin").c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, 0, nullptr);
    DWORD wrote = 0;
    if (file != INVALID_HANDLE_VALUE) {
      WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr);
      CloseHandle(file);
    }
  }
  return tree;
}

// The installer with the time of its per-file hooks summed, each hook on
// its own: what it does for each file beyond what the unpacker does (the
// look at whether the file was there and the copy of one that was, the
// record entry, placing mapped folders, links), and the folders it makes.
class TimedInstall : public ZnLib::ZNSfxInstall {
 public:
  using ZNSfxInstall::ZNSfxInstall;
  double before = 0, examined = 0, after = 0, made = 0;
  double Hooks() const { return before + examined + after + made; }

 protected:
  bool BeforeNodeExtract(ZnLib::ZNTocNode& node, std::wstring& folder, std::wstring& name, bool& skip) override {
    const auto start = Clock::now();
    const bool result = ZNSfxInstall::BeforeNodeExtract(node, folder, name, skip);
    before += Seconds(start);
    return result;
  }
  bool OutputExamined(const ZnLib::ZNTocNode& node, const std::wstring& target, DWORD attributes) override {
    const auto start = Clock::now();
    const bool there = ZNSfxInstall::OutputExamined(node, target, attributes);
    examined += Seconds(start);
    return there;
  }
  bool AfterNodeExtract(const ZnLib::ZNTocNode& node) override {
    const auto start = Clock::now();
    const bool result = ZNSfxInstall::AfterNodeExtract(node);
    after += Seconds(start);
    return result;
  }
  bool MakeDir(const std::wstring& path) override {
    const auto start = Clock::now();
    const bool result = ZNSfxInstall::MakeDir(path);
    made += Seconds(start);
    return result;
  }
};

// A failure's message with the room left on the drive of `path`: a round
// that fails on a full shared disk says so, not only that it failed.
std::string WithRoomLeft(const char* failure, const std::wstring& path) {
  ULARGE_INTEGER room = {};
  if (!GetDiskFreeSpaceExW(path.substr(0, 3).c_str(), &room, nullptr, nullptr)) return failure;
  return std::string(failure) + " (" + std::to_string(room.QuadPart / 1048576) + " MB free on the drive)";
}

// The journal's flushes in one installation (each entry or batch on the
// disk is one step), and the largest it grew to (read at each flush).
std::atomic<unsigned> g_flushes(0);
std::wstring g_journalPath;
unsigned long long g_journalPeak = 0;
// The copies made and flushed in one installation (a file it replaces
// that is neither renamed nor linked into the copies).
std::atomic<unsigned> g_copies(0);
void CountCopy(ZnLib::ZNSfxInstall::Probe probe, const std::wstring&) {
  if (probe == ZnLib::ZNSfxInstall::Probe::kCopyFlushed) ++g_copies;
}
void CountFlush(unsigned) {
  ++g_flushes;
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  if (GetFileAttributesExW(g_journalPath.c_str(), GetFileExInfoStandard, &data)) {
    g_journalPeak = std::max(g_journalPeak,
                             (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  }
}

// Installing and uninstalling against extracting and removing the same
// archive (the archive benchmarks' folder, or with 1 the small files); the ratios are anchor time over our time (1.0: as fast), the
// median of the rounds with the lowest and highest beside it, as another
// builder's burst on this shared machine moves a single round. Both trees
// are compared, outside the clock, after every round. The installer's time
// is split into making the object (the folder map and the system probe),
// loading the archive and extracting, and so is the anchor's; the record is
// written once more after each round (outside both clocks) to show what
// its write and flush cost when both sides have just written their trees.
// The installer's per-file hooks are timed within its extraction (hooks_ms).
// The package is packed with the codec given (each file on its own, or
// all in one solid stream that the installer's solid pass cuts).
// With replace 1 both write over a tree the same extraction left there
// before each round (outside both clocks): the installer then keeps a copy
// of every file it replaces until it is whole.
void BM_InstallBesideExtract(benchmark::State& state) {
  ZnLib::ZNTempDirectory dir;
  // The temporary folder lies under the user's profile, a folder where a
  // file that cannot be removed is passed over: there the installer keeps
  // a file it replaces by a hard link (its name then removed through the
  // same open), not by a rename, and makes a real copy only of a file that
  // is read-only or held open ("copies" counts those);
  // QV_INSTALL_BENCH_PARENT (a Windows path) puts the trees elsewhere.
  const char* parent = std::getenv("QV_INSTALL_BENCH_PARENT");
  if (parent != nullptr && *parent != '\0') {
    const std::string narrow(parent);
    dir.CreateTempDirectory(std::wstring(narrow.begin(), narrow.end()));
  } else {
    dir.CreateTempDirectory();
  }
  const std::wstring archive = dir.GetPath() + L"corpus.znz";
  const bool small = state.range(0) == 1;
  const bool replace = state.range(1) == 1;
  const auto codec = static_cast<ZnLib::ZNCompressCodeType>(state.range(2));
  {
    ZnLib::ZNPacker packer(codec);
    if (!packer.LoadFolder(small ? SmallFilesTree() : archive_bench::CorpusTree(), false) || !packer.Save(archive)) {
      state.SkipWithError("the corpus could not be packed");
      return;
    }
  }
  const std::wstring installed = dir.GetPath() + L"installed";
  const std::wstring extracted = dir.GetPath() + L"extracted";
  std::vector<double> installRatios, uninstallRatios;
  double hooks = 0, beforeHook = 0, examinedHook = 0, afterHook = 0, folderHook = 0, flushes = 0, copies = 0, made = 0, loaded = 0, unpacked = 0, anchorLoad = 0, anchorUnpack = 0, recordWrite = 0, recordBytes = 0,
         journalBytes = 0, journalPeak = 0;
  g_journalPath = installed + L"\\ZNUnistall.dat" + ZnLib::ZNInstallJournal::kSuffix;
  size_t round = 0;
  for (auto _ : state) {
    if (replace) {
      for (const std::wstring& target : {installed, extracted}) {
        ZnLib::ZNUnpacker unpacker(archive);
        if (!unpacker.Load(false) || !unpacker.Extract(target)) state.SkipWithError(WithRoomLeft("the tree to replace was not made", target).c_str());
      }
    }
    double install = -1, extract = -1;
    qvtest::TakeTurns(round, {[&] {
                                g_flushes = 0;
                                g_copies = 0;
                                g_journalPeak = 0;
                                ZnLib::ZNInstallJournal::SetStepHookForTesting(CountFlush);
                                ZnLib::ZNSfxInstall::SetProbeHookForTesting(CountCopy);
                                auto start = Clock::now();
                                TimedInstall installer(archive, ZnLib::kRegInstallDefaultView);
                                const double a = Seconds(start);
                                const bool ready = installer.Load(false);
                                const double b = Seconds(start);
                                if (!ready || !installer.Extract(installed)) state.SkipWithError(WithRoomLeft("install failed", installed).c_str());
                                install = Seconds(start);
                                made += a;
                                loaded += b - a;
                                unpacked += install - b;
                                ZnLib::ZNInstallJournal::SetStepHookForTesting(nullptr);
                                ZnLib::ZNSfxInstall::SetProbeHookForTesting(nullptr);
                                copies += g_copies.load();
                                hooks += installer.Hooks();
                                beforeHook += installer.before;
                                examinedHook += installer.examined;
                                afterHook += installer.after;
                                folderHook += installer.made;
                                flushes += g_flushes.load();
                                journalPeak = std::max(journalPeak, static_cast<double>(g_journalPeak));
                              },
                              [&] {
                                auto start = Clock::now();
                                ZnLib::ZNUnpacker unpacker(archive);
                                const bool ready = unpacker.Load(false);
                                const double b = Seconds(start);
                                if (!ready || !unpacker.Extract(extracted)) state.SkipWithError(WithRoomLeft("extract failed", extracted).c_str());
                                extract = Seconds(start);
                                anchorLoad += b;
                                anchorUnpack += extract - b;
                              }});
    if (!SameFiles(installed, extracted)) state.SkipWithError("the installation differs from the extraction");
    {
      ZnLib::ZNUninstallRecord record;
      if (!record.Read(installed + L"\\ZNUnistall.dat")) state.SkipWithError("the record is unreadable");
      auto start = Clock::now();
      if (!record.Write(dir.GetPath() + L"record-again.dat")) state.SkipWithError("the record was not written");
      recordWrite += Seconds(start);
      recordBytes = static_cast<double>(ZnLib::ZNFilePathUtils::FileSize(dir.GetPath() + L"record-again.dat"));
      const std::wstring journal = installed + L"\\ZNUnistall.dat" + ZnLib::ZNInstallJournal::kSuffix;
      journalBytes = ZnLib::ZNFilePathUtils::IsExistsFile(journal)
                         ? static_cast<double>(ZnLib::ZNFilePathUtils::FileSize(journal))
                         : 0.0;
    }
    double uninstall = -1, remove = -1;
    qvtest::TakeTurns(round, {[&] {
                                auto start = Clock::now();
                                if (!ZnLib::ZNSfxInstall::Uninstall(installed + L"\\ZNUnistall.dat", nullptr, nullptr)) {
                                  state.SkipWithError("uninstall failed");
                                }
                                uninstall = Seconds(start);
                              },
                              [&] {
                                auto start = Clock::now();
                                ZnLib::ZNFilePathUtils::RemoveAll(extracted);
                                remove = Seconds(start);
                              }});
    // The folders that were there before the installation stay with it.
    if (replace) ZnLib::ZNFilePathUtils::RemoveAll(installed);
    installRatios.push_back(extract / install);
    uninstallRatios.push_back(remove / uninstall);
    ++round;
  }
  if (round == 0) return;
  const double rounds = static_cast<double>(round);
  state.counters["MB"] = small ? 4000.0 / 1024.0 : static_cast<double>(archive_bench::CorpusBytes()) / 1048576.0;
  state.counters["hooks_ms"] = hooks * 1000 / rounds;
  state.counters["before_ms"] = beforeHook * 1000 / rounds;
  state.counters["examined_ms"] = examinedHook * 1000 / rounds;
  state.counters["after_ms"] = afterHook * 1000 / rounds;
  state.counters["makedir_ms"] = folderHook * 1000 / rounds;
  state.counters["flushes"] = flushes / rounds;
  state.counters["copies"] = copies / rounds;
  state.counters["load"] = qvtest::MachineLoad();
  state.counters["install_ratio"] = qvtest::Median(installRatios);
  state.counters["install_ratio_lo"] = *std::min_element(installRatios.begin(), installRatios.end());
  state.counters["install_ratio_hi"] = *std::max_element(installRatios.begin(), installRatios.end());
  state.counters["uninstall_ratio"] = qvtest::Median(uninstallRatios);
  state.counters["uninstall_ratio_lo"] = *std::min_element(uninstallRatios.begin(), uninstallRatios.end());
  state.counters["uninstall_ratio_hi"] = *std::max_element(uninstallRatios.begin(), uninstallRatios.end());
  state.counters["ours_make_ms"] = made * 1000 / rounds;
  state.counters["ours_load_ms"] = loaded * 1000 / rounds;
  state.counters["ours_extract_ms"] = unpacked * 1000 / rounds;
  state.counters["anchor_load_ms"] = anchorLoad * 1000 / rounds;
  state.counters["anchor_extract_ms"] = anchorUnpack * 1000 / rounds;
  state.counters["record_write_ms"] = recordWrite * 1000 / rounds;
  state.counters["record_KB"] = recordBytes / 1024;
  // The record against the bytes of the files it lists.
  state.counters["record_per_MB"] = recordBytes / 1024 / state.counters["MB"];
  // What stays beside the record after a whole installation: the list of
  // the copies of the files it replaced (none when it replaced nothing).
  state.counters["journal_KB"] = journalBytes / 1024;
  // The journal at its largest while the installation ran (what a run cut
  // short leaves to undo it), against the megabytes installed.
  state.counters["journal_peak_KB_per_MB"] = journalPeak / 1024 / state.counters["MB"];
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

// A patch whose task removes a folder of 5,000 or 20,000 files: it keeps a
// copy of each before the folder goes (so that a failed patch gives all
// back), and each file it keeps is looked up among those kept already. The
// time per file stays flat as the folder grows only where that look-up does
// not walk all the files kept before.
void BM_PatchRemovingAFolderOfFiles(benchmark::State& state) {
  const int kFiles = static_cast<int>(state.range(0));
  ZnLib::ZNTempDirectory dir;
  dir.CreateTempDirectory();
  const std::wstring base = dir.GetPath();
  auto pack = [&](const std::wstring& name, const std::string& top, const std::string& tasks) {
    const std::wstring staging = base + name;
    ZnLib::ZNFilePathUtils::CreateDirectories(staging + L"\\##install##");
    HANDLE file = CreateFileW((staging + L"\\##install##\\top.txt").c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(file, top.data(), static_cast<DWORD>(top.size()), &written, nullptr);
    CloseHandle(file);
    if (!tasks.empty()) {
      file = CreateFileW((staging + L"\\##tasks##.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
      WriteFile(file, tasks.data(), static_cast<DWORD>(tasks.size()), &written, nullptr);
      CloseHandle(file);
    }
    ZnLib::ZNPacker packer(ZnLib::ZN_CODEC_ZIP);
    const std::wstring archive = base + name + L".znz";
    return packer.LoadFolder(staging, false) && packer.Save(archive) ? archive : std::wstring();
  };
  const std::wstring package = pack(L"pkg", "top", "");
  const std::wstring patch = pack(L"patch", "patched", "DeleteFile \"##install##\\big\"\r\n");
  const std::wstring installed = base + L"installed";
  {
    ZnLib::ZNSfxInstall installer(package, ZnLib::kRegInstallDefaultView);
    if (package.empty() || patch.empty() || !installer.Load(false) || !installer.Extract(installed)) {
      state.SkipWithError("the installation to patch could not be made");
      return;
    }
  }
  const std::wstring big = installed + L"\\big";
  double patched = 0;
  for (auto _ : state) {
    state.PauseTiming();
    CreateDirectoryW(big.c_str(), nullptr);
    for (int i = 0; i < kFiles; ++i) {
      const std::wstring name = big + L"\\a-file-of-the-installation-" + std::to_wstring(100000 + i) + L".dat";
      HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
      DWORD written = 0;
      WriteFile(file, "x", 1, &written, nullptr);
      CloseHandle(file);
    }
    state.ResumeTiming();
    auto start = Clock::now();
    ZnLib::ZNSfxInstall installer(patch, ZnLib::kRegInstallDefaultView);
    if (!installer.Load(false) || !installer.InstallPatch(installed)) state.SkipWithError("the patch failed");
    patched += Seconds(start);
    if (GetFileAttributesW(big.c_str()) != INVALID_FILE_ATTRIBUTES) state.SkipWithError("the folder is still there");
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["files"] = kFiles;
  state.counters["patch_ms"] = patched * 1000 / rounds;
  state.counters["per_file_us"] = patched * 1e6 / rounds / kFiles;
}

BENCHMARK(BM_ConstructInstaller)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StubSize)->Iterations(1);
BENCHMARK(BM_RegInstallBesideRegedit)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
// Codec 1 is ZIP (each file on its own), 3 the solid LZMA stream.
BENCHMARK(BM_InstallBesideExtract)
    ->ArgNames({"small_files", "replace", "codec"})
    ->Args({0, 0, 1})
    ->Args({0, 1, 1})
    ->Args({0, 0, 3})
    ->Args({0, 1, 3})
    ->Args({1, 0, 1})
    ->Args({1, 1, 1})
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PatchRemovingAFolderOfFiles)->Arg(5000)->Arg(20000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
