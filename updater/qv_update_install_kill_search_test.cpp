// A seeded search over where an installation stops or fails: the updater's
// install step runs in a child process that ends itself at a random step
// (as a kill, a power loss or a logoff would end it), or has a random step
// fail as the disk would refuse it (a rename, a copy, a delete, the
// journal), or both; a second child perhaps settles part way in the same
// manner; then the real programs of the installed tree settle it, as the
// teacher client's next start has them do: the settler started from the
// tree (the updater's runner copy, or bin\QVUpdate.exe), with nothing of
// the build on the search path.
//
// The tree is a real one: bin\ holds the built QVUpdate.exe and the
// libraries it loads, and the new version's Common.dll and QVUpdate.exe are
// bytes no program can load, so a settling that depends on the files being
// settled does not happen.
//
// Some runs meet a folder link below the install root (as one who may
// write there would plant it): the update's new folder is a link to a
// folder outside before the installation, or a folder the stopped run made
// is swapped for a link to where it was moved before the settling. Nothing
// may be written or deleted through it: the first installation is refused
// whole, the second journal is not settled until the link is gone.
//
// Checked on disk, from outside the installer: after every stop every
// installed name holds its old or its new file; at the end every listed
// file is the new one and the version says so, or every file is the old
// one and no version is recorded; nothing else in the install root, and
// nothing outside the install root, the staging folder and the config file
// changed; the journal is gone and the teacher client was started again,
// without elevation.
//
// The test command runs the corpus and a fixed base (testing/search_seed.h);
// QV_KILL_SEED=<seed> and QV_KILL_RUNS=<n> replay or widen a run. CI runs
// kCiRuns.
#include "updater/qv_update_installer.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_reg_file.h"
#include "src/client/qv_pending_install.h"
#include "testing/bounded_process.h"
#include "testing/folder_link.h"
#include "testing/folder_contents.h"
#include "testing/scoped_temp_dir.h"
#include "testing/search_seed.h"
#include "testing/test_env.h"
#include "testing/wait_until.h"
#include "updater/qv_update_runner.h"
#include "updater/testdata/update_test_support.h"

namespace ZnLib {
namespace updater {
namespace {

using updatetest::Bytes;
using updatetest::Md5;
using updatetest::Utf8;

constexpr unsigned kCiRuns = 12;
const char kFolderVariable[] = "QV_KILL_CHILD_FOLDER";
const char kStepVariable[] = "QV_KILL_CHILD_STEP";
const char kVersion[] = "1.7.0.2";
// The real programs record the version where the installer keeps it.
const wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QVTeacher";

std::wstring Wide(const std::string& text) {
  return ZNStringConvert::MultiByteToUnicodeString(text, CP_UTF8);
}

std::string Env(const char* name) {
  char value[1024];
  const DWORD n = GetEnvironmentVariableA(name, value, sizeof(value));
  return n > 0 && n < sizeof(value) ? std::string(value, n) : std::string();
}

// The build's programs: the updater, the libraries beside it, the stand-in
// teacher client.
std::wstring StageBin() { return qvtest::BuildDir() + L"\\stage\\bin\\"; }
std::vector<std::wstring> StageLibraries() {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  const HANDLE find = FindFirstFileW((StageBin() + L"*.dll").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    names.push_back(found.cFileName);
  } while (FindNextFileW(find, &found));
  FindClose(find);
  return names;
}

// One file of a run: where it goes and its bytes before and after (or
// where its old bytes come from).
struct PlannedFile {
  std::wstring relative_path;  // "\" separated, empty or ending with "\"
  std::wstring name;
  std::wstring old_source;  // a built file, or empty: old_bytes
  std::string old_bytes;
  bool had_old = true;
  std::string new_bytes;
};

PlannedFile Planned(const wchar_t* relative_path, const wchar_t* name) {
  PlannedFile file;
  file.relative_path = relative_path;
  file.name = name;
  return file;
}

struct Plan {
  std::wstring folder;  // holds root\, staging\, data\ and outside\ .
  std::vector<PlannedFile> files;

  QVUpdatePaths Paths() const {
    QVUpdatePaths paths;
    paths.install_root = folder + L"\\root\\";
    paths.staging_dir = folder + L"\\staging\\";
    paths.config_file = folder + L"\\data\\config.cfg";
    paths.teacher_image = L"QVTeacher.exe";
    paths.uninstall_key = kUninstallKey;
    return paths;
  }
  std::vector<UpdateFileInfo> Infos() const {
    std::vector<UpdateFileInfo> infos;
    const QVUpdatePaths paths = Paths();
    for (const PlannedFile& file : files) {
      UpdateFileInfo info;
      info.name = file.name;
      info.relative_path = file.relative_path;
      info.md5 = Md5(file.new_bytes);
      info.size = file.new_bytes.size();
      info.installed_path = paths.install_root + file.relative_path + file.name;
      info.staged_path = paths.staging_dir + file.relative_path + file.name;
      infos.push_back(info);
    }
    return infos;
  }
};

// The child reads what to install from the folder: one line per file,
// "<relative path>\t<name>\t<md5>".
std::wstring ManifestPath(const std::wstring& folder) { return folder + L"\\manifest.txt"; }

void WriteManifest(const Plan& plan) {
  std::string text;
  for (const UpdateFileInfo& info : plan.Infos()) {
    text += Utf8(info.relative_path) + "\t" + Utf8(info.name) + "\t" + Utf8(info.md5) + "\n";
  }
  ASSERT_TRUE(qvtest::WriteFileBytes(ManifestPath(plan.folder), text));
}

Plan ReadManifest(const std::wstring& folder, std::vector<UpdateFileInfo>* infos) {
  Plan plan;
  plan.folder = folder;
  const std::string text = qvtest::ReadFileBytes(ManifestPath(folder));
  const QVUpdatePaths paths = plan.Paths();
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    const size_t tab1 = line.find('\t');
    const size_t tab2 = line.find('\t', tab1 + 1);
    UpdateFileInfo info;
    info.relative_path = Wide(line.substr(0, tab1));
    info.name = Wide(line.substr(tab1 + 1, tab2 - tab1 - 1));
    info.md5 = Wide(line.substr(tab2 + 1));
    info.installed_path = paths.install_root + info.relative_path + info.name;
    info.staged_path = paths.staging_dir + info.relative_path + info.name;
    infos->push_back(info);
    at = end + 1;
  }
  return plan;
}

// What a child does at which step: "kill@<step>" ends it there,
// "fail@<step>" has that change fail; several, comma separated.
std::map<int, char> g_actions;

bool ActAtStep(int step) {
  const auto action = g_actions.find(step);
  if (action == g_actions.end()) return true;
  if (action->second == 'k') TerminateProcess(GetCurrentProcess(), 77);
  return false;
}

void ParseActions(const std::string& text) {
  g_actions.clear();
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    const std::string one = text.substr(at, end - at);
    const size_t sign = one.find('@');
    if (sign != std::string::npos) g_actions[std::atoi(one.c_str() + sign + 1)] = one[0];
    at = end + 1;
  }
}

// The child: the installation, or with kStepVariable's "again:" prefix a
// settling started by the test, stopped or failed where the parent says.
TEST(QVUpdateInstallKillChild, DISABLED_Install) {
  const std::string folder = Env(kFolderVariable);
  if (folder.empty()) GTEST_SKIP() << "run by QVUpdateInstallKillSearchTest only";
  std::string actions = Env(kStepVariable);
  const bool again = actions.compare(0, 6, "again:") == 0;
  if (again) actions = actions.substr(6);
  ParseActions(actions);
  std::vector<UpdateFileInfo> infos;
  const Plan plan = ReadManifest(Wide(folder), &infos);
  SetInstallStepHook(&ActAtStep);
  if (again) {
    FinishPendingInstall(plan.Paths());
  } else {
    InstallUpdate(plan.Paths(), Wide(kVersion), infos);
  }
  SetInstallStepHook(nullptr);
}

std::wstring SelfPath() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::wstring(path, n);
}

// Runs the child; its exit code (77 when it ended itself at a step).
int RunChild(const Plan& plan, const std::string& actions, std::string* output) {
  SetEnvironmentVariableA(kFolderVariable, Utf8(plan.folder).c_str());
  SetEnvironmentVariableA(kStepVariable, actions.c_str());
  const int code = qvtest::RunBoundedProcess(
      L"\"" + SelfPath() +
          L"\" --gtest_also_run_disabled_tests --gtest_filter=QVUpdateInstallKillChild.*",
      *output, 60000);
  SetEnvironmentVariableA(kFolderVariable, nullptr);
  SetEnvironmentVariableA(kStepVariable, nullptr);
  return code;
}

// The teacher client's next start (its first step, as its program entry
// takes it): the settler it finds is started from the tree, with a search
// path that holds nothing of the build, so that it loads what the tree
// holds. The settler's exit code; -1 when nothing was handed over, -2 when
// the settler outlived a minute (it is ended then).
int StartTeacherClientOfTree(const std::wstring& root) {
  wchar_t old_path[8192] = {};
  GetEnvironmentVariableW(L"PATH", old_path, 8192);
  wchar_t windows[MAX_PATH] = {};
  GetWindowsDirectoryW(windows, MAX_PATH);
  const std::wstring bare = std::wstring(windows) + L"\\system32;" + windows;
  SetEnvironmentVariableW(L"PATH", bare.c_str());
  HANDLE process = nullptr;
  const std::wstring command_line = L"\"" + root + L"bin\\QVTeacher.exe\"";
  const bool handed = QVPendingInstall::HandToSettler(root, command_line.c_str(), &process);
  SetEnvironmentVariableW(L"PATH", old_path);
  if (!handed || process == nullptr) return -1;
  int code = -2;
  if (WaitForSingleObject(process, 60000) == WAIT_OBJECT_0) {
    DWORD exit_code = 0;
    GetExitCodeProcess(process, &exit_code);
    code = static_cast<int>(exit_code);
  } else {
    TerminateProcess(process, 99);
  }
  CloseHandle(process);
  return code;
}

std::wstring DisplayVersion() { return updatetest::DisplayVersion(kUninstallKey); }

// What the checks compare files by: their size and a 64-bit FNV-1a of
// their bytes (the built libraries are tens of megabytes; a digest of the
// installer's own is not needed to tell two files apart).
struct FingerprintState {
  uint64_t hash = 1469598103934665603ull;
  uint64_t size = 0;
  void Add(const char* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      hash = (hash ^ static_cast<unsigned char>(bytes[i])) * 1099511628211ull;
    }
    size += count;
  }
  std::wstring Text() const {
    wchar_t text[48];
    swprintf(text, 48, L"%llu:%016llx", static_cast<unsigned long long>(size),
             static_cast<unsigned long long>(hash));
    return text;
  }
};

std::wstring Fingerprint(const std::string& bytes) {
  FingerprintState state;
  state.Add(bytes.data(), bytes.size());
  return state.Text();
}

// Read in blocks: a 32-bit test program has no room for a library whole.
std::wstring FileFingerprint(const std::wstring& path) {
  FingerprintState state;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return L"<unreadable>";
  static char block[1 << 16];
  DWORD read = 0;
  while (ReadFile(file, block, sizeof(block), &read, nullptr) && read > 0) state.Add(block, read);
  CloseHandle(file);
  return state.Text();
}

// Every file and folder below `folder` with its fingerprint ("<folder>"
// for a folder). Most of the large files never change: a file whose
// identity, size and time were read already is not read again (a file the
// installer writes or moves in is another file, or has another time).
std::map<std::wstring, std::wstring> g_digest_cache;

std::wstring CachedDigest(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  BY_HANDLE_FILE_INFORMATION info = {};
  const bool known = file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &info);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  if (!known) return FileFingerprint(path);
  wchar_t key[160];
  swprintf(key, 160, L"%lx:%lx:%lx:%lx:%lx:%lx:%lx", info.dwVolumeSerialNumber,
           info.nFileIndexHigh, info.nFileIndexLow, info.nFileSizeHigh, info.nFileSizeLow,
           info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime);
  const std::wstring identity = key;
  const auto found = g_digest_cache.find(identity);
  if (found != g_digest_cache.end()) return found->second;
  return g_digest_cache[identity] = FileFingerprint(path);
}

void AddFolderDigests(const std::wstring& folder, const std::wstring& below,
                      std::map<std::wstring, std::wstring>* digests) {
  WIN32_FIND_DATAW found;
  const HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      (*digests)[below + name + L"\\"] = L"<folder>";
      AddFolderDigests(folder + L"\\" + name, below + name + L"\\", digests);
    } else {
      (*digests)[below + name] = CachedDigest(folder + L"\\" + name);
    }
  } while (FindNextFileW(find, &found));
  FindClose(find);
}

std::map<std::wstring, std::wstring> FolderDigests(const std::wstring& folder) {
  std::map<std::wstring, std::wstring> digests;
  AddFolderDigests(folder, L"", &digests);
  return digests;
}

std::wstring FirstDifference(const std::map<std::wstring, std::wstring>& expected,
                             const std::map<std::wstring, std::wstring>& now) {
  for (const auto& entry : expected) {
    const auto found = now.find(entry.first);
    if (found == now.end()) return entry.first + L" (gone)";
    if (found->second != entry.second) return entry.first + L" (changed)";
  }
  for (const auto& entry : now) {
    if (expected.find(entry.first) == expected.end()) return entry.first + L" (new)";
  }
  return std::wstring();
}

// Where a run meets a folder link: none, the update's new folder is one
// from the start, or a folder is swapped for one before the settling.
enum class LinkPlant { kNone, kBeforeInstall, kBeforeSettling };

Plan MakePlan(const std::wstring& folder, uint32_t seed, LinkPlant link) {
  std::mt19937 rng(seed);
  Plan plan;
  plan.folder = folder;
  const std::string standin = qvtest::ReadFileBytes(updatetest::StandinPath());
  // The teacher client is always listed: a stand-in, its new version the
  // stand-in with bytes after it. The updater and Common.dll are the built
  // ones; their new versions load nowhere.
  PlannedFile teacher = Planned(L"bin\\", L"QVTeacher.exe");
  teacher.old_bytes = standin;
  teacher.new_bytes = standin + Bytes(100 + rng() % 1000, rng());
  plan.files.push_back(teacher);
  for (const wchar_t* built : {L"Common.dll", L"QVUpdate.exe"}) {
    if (rng() % 3 == 0) continue;
    PlannedFile file = Planned(L"bin\\", built);
    file.old_source = StageBin() + built;
    file.new_bytes = Bytes(100 + rng() % 3000, rng());
    plan.files.push_back(file);
  }
  const PlannedFile pool[] = {Planned(L"plugins\\score\\", L"score.dll"),
                              Planned(L"res\\", L"empty.txt"), Planned(L"", L"readme.txt")};
  for (const PlannedFile& candidate : pool) {
    const bool through_link = link != LinkPlant::kNone && candidate.name == L"score.dll";
    if (rng() % 3 == 0 && !through_link) continue;
    PlannedFile file = candidate;
    const size_t size = candidate.name == L"empty.txt" ? 0 : 100 + rng() % 3000;
    file.new_bytes = Bytes(size, rng());
    file.had_old = rng() % 4 != 0;
    // A new folder can be a link from the start; a folder swapped later
    // holds the old file.
    if (through_link) file.had_old = link == LinkPlant::kBeforeSettling;
    if (file.had_old) file.old_bytes = Bytes(100 + rng() % 3000, rng());
    plan.files.push_back(file);
  }
  return plan;
}

// Links a built file in (the installer never writes a file in place),
// else copies it. Common.dll, which the update may replace, is copied: the
// test programs have the build's own loaded, and a loaded file cannot be
// replaced under any of its names.
bool PlaceBuilt(const std::wstring& name, const std::wstring& target) {
  const std::wstring source = StageBin() + name;
  return (name != L"Common.dll" && CreateHardLinkW(target.c_str(), source.c_str(), nullptr)) ||
         CopyFileW(source.c_str(), target.c_str(), FALSE);
}

void Lay(const Plan& plan, LinkPlant link) {
  const QVUpdatePaths paths = plan.Paths();
  for (const wchar_t* sub : {L"\\root\\bin", L"\\staging", L"\\data", L"\\outside"}) {
    ZNFilePathUtils::CreateDirectories(plan.folder + sub + L"\\");
  }
  ASSERT_TRUE(qvtest::WriteFileBytes(plan.folder + L"\\outside\\keep.dll", "outside"));
  ASSERT_TRUE(qvtest::WriteFileBytes(paths.install_root + L"unlisted.dll", "unlisted"));
  // The built libraries the updater loads, listed or not.
  std::vector<std::wstring> libraries;
  for (const std::wstring& name : StageLibraries()) {
    libraries.push_back(paths.install_root + L"bin\\" + name);
    ASSERT_TRUE(PlaceBuilt(name, libraries.back())) << Utf8(name);
  }
  const std::wstring updater = paths.install_root + L"bin\\QVUpdate.exe";
  ASSERT_TRUE(PlaceBuilt(L"QVUpdate.exe", updater));
  for (const PlannedFile& file : plan.files) {
    // A folder only the update's new files need is made by the update.
    if (file.had_old) ZNFilePathUtils::CreateDirectories(paths.install_root + file.relative_path);
    ZNFilePathUtils::CreateDirectories(paths.staging_dir + file.relative_path);
    const std::wstring installed = paths.install_root + file.relative_path + file.name;
    if (file.had_old && file.old_source.empty()) {
      ASSERT_TRUE(qvtest::WriteFileBytes(installed, file.old_bytes));
    }
    ASSERT_TRUE(qvtest::WriteFileBytes(paths.staging_dir + file.relative_path + file.name,
                                       file.new_bytes));
  }
  if (link == LinkPlant::kBeforeInstall) {
    ZNFilePathUtils::CreateDirectories(plan.folder + L"\\outside\\elsewhere\\score\\");
    ASSERT_TRUE(qvtest::WriteFileBytes(plan.folder + L"\\outside\\elsewhere\\score\\score.dll",
                                       "not the installation's"));
    ASSERT_TRUE(qvtest::CreateFolderLink(paths.install_root + L"plugins",
                                         plan.folder + L"\\outside\\elsewhere"));
  }
  WriteManifest(plan);
  // As the updater started from bin\ makes it before anything changes.
  ASSERT_TRUE(PrepareUpdateRunner(paths, updater, libraries));
}

// The install root as it must be: every listed file old (or absent when
// the update adds it), or every one new; everything else as it was.
std::map<std::wstring, std::wstring> Expected(
    const Plan& plan, bool new_version, const std::map<std::wstring, std::wstring>& before) {
  std::map<std::wstring, std::wstring> expected = before;
  if (!new_version) return expected;
  for (const PlannedFile& file : plan.files) {
    // Folders the update adds are listed as folders too.
    std::wstring folder;
    for (size_t i = 0; i < file.relative_path.size(); ++i) {
      folder += file.relative_path[i];
      if (file.relative_path[i] == L'\\') expected[folder] = L"<folder>";
    }
    expected[file.relative_path + file.name] = Fingerprint(file.new_bytes);
  }
  return expected;
}

// After any stop: every installed name holds its old file or its new one
// (a file the update adds: none yet, or the new one).
std::wstring FirstEmptyName(const Plan& plan, const std::map<std::wstring, std::wstring>& before) {
  const auto now = FolderDigests(plan.folder + L"\\root");
  for (const PlannedFile& file : plan.files) {
    const std::wstring name = file.relative_path + file.name;
    const auto found = now.find(name);
    if (found == now.end()) {
      if (file.had_old) return name + L" is missing";
      continue;
    }
    const auto old = before.find(name);
    if (found->second != Fingerprint(file.new_bytes) &&
        (old == before.end() || found->second != old->second)) {
      return name + L" holds neither its old nor its new bytes";
    }
  }
  return std::wstring();
}

// A stop or failures for one child: a kill, a failure, a failure and then a
// kill (in the undo it brings), or two failures.
std::string Actions(std::mt19937& rng, int steps) {
  const int first = static_cast<int>(rng() % steps);
  const int later = first + 1 + static_cast<int>(rng() % 8);
  const unsigned kind = rng() % 20;
  if (kind < 8) return "kill@" + std::to_string(first);
  if (kind < 12) return "fail@" + std::to_string(first);
  if (kind < 17) return "fail@" + std::to_string(first) + ",kill@" + std::to_string(later);
  return "fail@" + std::to_string(first) + ",fail@" + std::to_string(later);
}

// The tree's programs record the version in the installation's own
// uninstall entry and end every teacher client of the Wine session: one
// run of this search at a time (the explorer runs several at once) holds
// the session while it lays, stops and settles a tree.
class SessionTurn {
 public:
  SessionTurn() : mutex_(CreateMutexW(nullptr, FALSE, L"QVUpdateInstallKillSearchTurn")) {
    if (mutex_ != nullptr) WaitForSingleObject(mutex_, INFINITE);
  }
  ~SessionTurn() {
    if (mutex_ == nullptr) return;
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
  }
  SessionTurn(const SessionTurn&) = delete;
  SessionTurn& operator=(const SessionTurn&) = delete;

 private:
  HANDLE mutex_;
};

int Starts(const std::wstring& folder, std::string* text) {
  *text = qvtest::ReadFileBytes(folder + L"started.txt");
  int lines = 0;
  for (char c : *text) lines += c == '\n';
  return lines;
}

TEST(QVUpdateInstallKillSearchTest, EveryStopLeavesTheOldOrTheNewVersionWhole) {
  const std::string runs_text = Env("QV_KILL_RUNS");
  const unsigned runs =
      runs_text.empty() ? kCiRuns : static_cast<unsigned>(std::strtoul(runs_text.c_str(), nullptr, 10));
  qvtest::SearchSeeds seeds("update-install-kills", "QV_KILL_SEED", 1217018, runs);
  for (const uint64_t run_seed : seeds) {
    const uint32_t seed = static_cast<uint32_t>(run_seed);
    std::mt19937 rng(seed ^ 0x9E3779B9u);
    SessionTurn turn;
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, KEY_WOW64_32KEY, 0);
    const LinkPlant link = rng() % 8 == 0   ? LinkPlant::kBeforeInstall
                           : rng() % 7 == 0 ? LinkPlant::kBeforeSettling
                                            : LinkPlant::kNone;
    qvtest::ScopedTempDir dir;
    const Plan plan = MakePlan(dir.Path(), seed, link);
    Lay(plan, link);
    if (HasFatalFailure()) return;
    const QVUpdatePaths paths = plan.Paths();
    const auto root_before = FolderDigests(dir.Path() + L"\\root");
    const auto outside_before = FolderDigests(dir.Path() + L"\\outside");

    // Five or six steps a file and a few more; some land past the end.
    const int steps = static_cast<int>(6 * plan.files.size() + 4);
    std::string output;
    std::string actions = Actions(rng, steps);
    const int first_code = RunChild(plan, actions, &output);
    std::string trail = "seed " + std::to_string(seed) +
                        (link == LinkPlant::kBeforeInstall ? ": plugins a link, installed with "
                                                           : ": installed with ") +
                        actions + " (exit " + std::to_string(first_code) + ")";
    ASSERT_TRUE(first_code == 77 || first_code == 0) << trail << "\n" << output;
    std::wstring empty = FirstEmptyName(plan, root_before);
    ASSERT_EQ(L"", empty) << trail;
    if (rng() % 2 == 0) {
      actions = Actions(rng, static_cast<int>(4 * plan.files.size() + 3));
      const int code = RunChild(plan, "again:" + actions, &output);
      trail += ", settled in a test with " + actions + " (exit " + std::to_string(code) + ")";
      ASSERT_TRUE(code == 77 || code == 0) << trail << "\n" << output;
      empty = FirstEmptyName(plan, root_before);
      ASSERT_EQ(L"", empty) << trail;
    }
    const std::wstring plugins = paths.install_root + L"plugins";
    if (link == LinkPlant::kBeforeInstall) {
      // Refused whole: nothing to settle, nothing changed anywhere.
      EXPECT_FALSE(QVPendingInstall::IsPending(paths.install_root)) << trail;
    } else if (link == LinkPlant::kBeforeSettling &&
               QVPendingInstall::IsPending(paths.install_root)) {
      // The folder the journal leads through now leads outside.
      const std::wstring moved = dir.Path() + L"\\outside\\moved";
      ASSERT_TRUE(MoveFileW(plugins.c_str(), moved.c_str())) << trail;
      ASSERT_TRUE(qvtest::CreateFolderLink(plugins, moved)) << trail;
      const auto outside_linked = FolderDigests(dir.Path() + L"\\outside");
      const int code = StartTeacherClientOfTree(paths.install_root);
      KillProcessByImageName(L"QVTeacher.exe");
      DeleteFileW((paths.install_root + L"bin\\started.txt").c_str());
      trail += ", settled through a link (exit " + std::to_string(code) + ")";
      EXPECT_EQ(L"", FirstDifference(outside_linked, FolderDigests(dir.Path() + L"\\outside")))
          << trail << ": settled through the link";
      EXPECT_TRUE(QVPendingInstall::IsPending(paths.install_root)) << trail;
      EXPECT_NE(Wide(kVersion), DisplayVersion()) << trail;
      ASSERT_TRUE(qvtest::RemoveFolderLink(plugins)) << trail;
      ASSERT_TRUE(MoveFileW(moved.c_str(), plugins.c_str())) << trail;
    }
    // The teacher client's next start has the tree's programs settle it.
    const bool pending = QVPendingInstall::IsPending(paths.install_root);
    if (pending) {
      const std::wstring settler = QVPendingInstall::SettlerPath(paths.install_root);
      const int code = StartTeacherClientOfTree(paths.install_root);
      trail += ", settled by " + Utf8(settler) + " (exit " + std::to_string(code) + ")";
      EXPECT_EQ(1, code) << trail;
      std::string started;
      EXPECT_TRUE(qvtest::WaitUntil(
          [&] { return Starts(paths.install_root + L"bin\\", &started) == 1; }, 30000))
          << trail << ": the teacher client was not started again";
      KillProcessByImageName(L"QVTeacher.exe");
      EXPECT_NE(std::string::npos, started.find("\tlimited\n"))
          << trail << ": the teacher client started as " << started;
      DeleteFileW((paths.install_root + L"bin\\started.txt").c_str());
    }
    EXPECT_FALSE(QVPendingInstall::IsPending(paths.install_root)) << trail << ": still pending";

    const std::wstring version = DisplayVersion();
    auto root_after = FolderDigests(dir.Path() + L"\\root");
    const bool is_new = version == Wide(kVersion);
    // A backup whose delete failed once the version was recorded stays
    // until the next update clears it (as one held by another program
    // would): not a part of either version.
    if (is_new && trail.find("fail@") != std::string::npos) {
      for (const PlannedFile& file : plan.files) {
        root_after.erase(file.relative_path + file.name + L".old");
      }
    }
    EXPECT_TRUE(is_new || version.empty()) << trail << ": version " << Utf8(version);
    EXPECT_TRUE(!is_new || link != LinkPlant::kBeforeInstall) << trail << ": installed through a link";
    EXPECT_EQ(L"", FirstDifference(Expected(plan, is_new, root_before), root_after))
        << trail << (is_new ? ": recorded new, " : ": recorded old, ") << "the install root differs";
    EXPECT_EQ(L"", FirstDifference(outside_before, FolderDigests(dir.Path() + L"\\outside")))
        << trail;

    // Undone, the staged files still serve the next update.
    if (!is_new && !HasFailure() && link != LinkPlant::kBeforeInstall) {
      EXPECT_TRUE(InstallUpdate(paths, Wide(kVersion), plan.Infos())) << trail;
      EXPECT_EQ(L"", FirstDifference(Expected(plan, true, root_before),
                                     FolderDigests(dir.Path() + L"\\root")))
          << trail << ": the update after the undo";
    }
    if (link == LinkPlant::kBeforeInstall) {
      EXPECT_TRUE(qvtest::RemoveFolderLink(plugins)) << trail;
    }
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, KEY_WOW64_32KEY, 0);
    std::printf("%s: %s\n", trail.c_str(), is_new ? "new" : "old");
    if (HasFailure()) return;
  }
}

// Stopped after the teacher client moved in and before the version was
// recorded, an installation left a new client that offers no update: the
// journal, every ".old" and the old recorded version stayed until the next
// release. The teacher client's next start has it settled, by the tree's
// own programs, and is started again after.
struct StopHere {};
std::wstring* g_teacher = nullptr;
std::string* g_teacher_new = nullptr;
bool StopOnceTheTeacherClientIsIn(int) {
  if (qvtest::ReadFileBytes(*g_teacher) == *g_teacher_new) throw StopHere();
  return true;
}

TEST(QVUpdateInstallKillSearchTest, TheTeacherClientsNextStartFinishesWhatStoppedAfterItMovedIn) {
  SessionTurn turn;
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, KEY_WOW64_32KEY, 0);
  qvtest::ScopedTempDir dir;
  Plan plan;
  plan.folder = dir.Path();
  const std::string standin = qvtest::ReadFileBytes(updatetest::StandinPath());
  PlannedFile teacher = Planned(L"bin\\", L"QVTeacher.exe");
  teacher.old_bytes = standin;
  teacher.new_bytes = standin + Bytes(500, 70);
  PlannedFile common = Planned(L"bin\\", L"Common.dll");
  common.old_source = StageBin() + L"Common.dll";
  common.new_bytes = Bytes(2000, 71);
  PlannedFile readme = Planned(L"", L"readme.txt");
  readme.old_bytes = Bytes(300, 72);
  readme.new_bytes = Bytes(400, 73);
  plan.files = {common, readme, teacher};
  Lay(plan, LinkPlant::kNone);
  if (HasFatalFailure()) return;
  const QVUpdatePaths paths = plan.Paths();
  const auto before = FolderDigests(dir.Path() + L"\\root");

  std::wstring teacher_path = paths.install_root + L"bin\\QVTeacher.exe";
  g_teacher = &teacher_path;
  g_teacher_new = &teacher.new_bytes;
  SetInstallStepHook(&StopOnceTheTeacherClientIsIn);
  bool stopped = false;
  try {
    InstallUpdate(paths, Wide(kVersion), plan.Infos());
  } catch (const StopHere&) {
    stopped = true;
  }
  SetInstallStepHook(nullptr);
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(QVPendingInstall::IsPending(paths.install_root));
  ASSERT_EQ(L"", DisplayVersion());

  EXPECT_EQ(1, StartTeacherClientOfTree(paths.install_root))
      << "the teacher client's start did not have the installation settled";
  EXPECT_EQ(Wide(kVersion), DisplayVersion());
  EXPECT_FALSE(QVPendingInstall::IsPending(paths.install_root));
  std::string started;
  EXPECT_TRUE(qvtest::WaitUntil(
      [&] { return Starts(paths.install_root + L"bin\\", &started) == 1; }, 30000))
      << "the teacher client was not started again";
  KillProcessByImageName(L"QVTeacher.exe");
  DeleteFileW((paths.install_root + L"bin\\started.txt").c_str());
  EXPECT_EQ(L"", FirstDifference(Expected(plan, true, before),
                                 FolderDigests(dir.Path() + L"\\root")));
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, KEY_WOW64_32KEY, 0);
}

}  // namespace
}  // namespace updater
}  // namespace ZnLib
