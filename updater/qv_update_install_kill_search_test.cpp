// A seeded search over where an installation stops: the updater's install
// step runs in a child process that ends itself at a random step (as a
// kill, a power loss or a logoff would end it), then the updater starts
// again, itself perhaps stopped once more, and once more to its end.
// Checked on disk, from outside the installer: every listed file is the new
// one and the version says so, or every file is the old one and no version
// is recorded; nothing else in the install root, and nothing outside the
// install root, the staging folder and the config file changed.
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
#include "testing/bounded_process.h"
#include "testing/folder_contents.h"
#include "testing/scoped_temp_dir.h"
#include "testing/search_seed.h"
#include "updater/testdata/update_test_support.h"

namespace ZnLib {
namespace updater {
namespace {

using updatetest::Bytes;
using updatetest::Md5;
using updatetest::Utf8;

constexpr unsigned kCiRuns = 10;
const char kFolderVariable[] = "QV_KILL_CHILD_FOLDER";
const char kStepVariable[] = "QV_KILL_CHILD_STEP";
const char kVersion[] = "1.7.0.2";

std::wstring Wide(const std::string& text) {
  return ZNStringConvert::MultiByteToUnicodeString(text, CP_UTF8);
}

std::string Env(const char* name) {
  char value[1024];
  const DWORD n = GetEnvironmentVariableA(name, value, sizeof(value));
  return n > 0 && n < sizeof(value) ? std::string(value, n) : std::string();
}

// One file of a run: where it goes and its bytes before and after.
struct PlannedFile {
  std::wstring relative_path;  // "\" separated, empty or ending with "\"
  std::wstring name;
  std::string old_bytes;  // empty with had_old false: a file the update adds
  bool had_old = true;
  std::string new_bytes;
};

struct Plan {
  std::wstring folder;  // holds root\, staging\, data\ and outside\ .
  std::wstring key;
  std::vector<PlannedFile> files;

  QVUpdatePaths Paths() const {
    QVUpdatePaths paths;
    paths.install_root = folder + L"\\root\\";
    paths.staging_dir = folder + L"\\staging\\";
    paths.config_file = folder + L"\\data\\config.cfg";
    paths.teacher_image = L"QVTeacher.exe";
    paths.uninstall_key = key;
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
// "<relative path>\t<name>\t<md5>", after a line naming the uninstall key.
std::wstring ManifestPath(const std::wstring& folder) { return folder + L"\\manifest.txt"; }

void WriteManifest(const Plan& plan) {
  std::string text = Utf8(plan.key) + "\n";
  for (const UpdateFileInfo& info : plan.Infos()) {
    text += Utf8(info.relative_path) + "\t" + Utf8(info.name) + "\t" + Utf8(info.md5) + "\n";
  }
  ASSERT_TRUE(qvtest::WriteFileBytes(ManifestPath(plan.folder), text));
}

Plan ReadManifest(const std::wstring& folder, std::vector<UpdateFileInfo>* infos) {
  Plan plan;
  plan.folder = folder;
  const std::string text = qvtest::ReadFileBytes(ManifestPath(folder));
  size_t at = text.find('\n');
  plan.key = Wide(text.substr(0, at));
  const QVUpdatePaths paths = plan.Paths();
  while (at != std::string::npos && at + 1 < text.size()) {
    const size_t end = text.find('\n', at + 1);
    const std::string line = text.substr(at + 1, end - at - 1);
    const size_t tab1 = line.find('\t');
    const size_t tab2 = line.find('\t', tab1 + 1);
    UpdateFileInfo info;
    info.relative_path = Wide(line.substr(0, tab1));
    info.name = Wide(line.substr(tab1 + 1, tab2 - tab1 - 1));
    info.md5 = Wide(line.substr(tab2 + 1));
    info.installed_path = paths.install_root + info.relative_path + info.name;
    info.staged_path = paths.staging_dir + info.relative_path + info.name;
    infos->push_back(info);
    at = end;
  }
  return plan;
}

int g_kill_step = -1;

bool KillAtStep(int step) {
  if (step == g_kill_step) TerminateProcess(GetCurrentProcess(), 77);
  return true;
}

// The child: the installation, or with kStepVariable's "again:" prefix the
// updater's next start, ended at the step the parent names.
TEST(QVUpdateInstallKillChild, DISABLED_Install) {
  const std::string folder = Env(kFolderVariable);
  if (folder.empty()) GTEST_SKIP() << "run by QVUpdateInstallKillSearchTest only";
  std::string step = Env(kStepVariable);
  const bool again = step.compare(0, 6, "again:") == 0;
  if (again) step = step.substr(6);
  g_kill_step = std::atoi(step.c_str());
  std::vector<UpdateFileInfo> infos;
  const Plan plan = ReadManifest(Wide(folder), &infos);
  SetInstallStepHook(&KillAtStep);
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

// Runs the child; its exit code (77 when it ended itself at the step).
int RunChild(const Plan& plan, const std::string& step, std::string* output) {
  SetEnvironmentVariableA(kFolderVariable, Utf8(plan.folder).c_str());
  SetEnvironmentVariableA(kStepVariable, step.c_str());
  const int code = qvtest::RunBoundedProcess(
      L"\"" + SelfPath() +
          L"\" --gtest_also_run_disabled_tests --gtest_filter=QVUpdateInstallKillChild.*",
      *output, 60000);
  SetEnvironmentVariableA(kFolderVariable, nullptr);
  SetEnvironmentVariableA(kStepVariable, nullptr);
  return code;
}

std::wstring DisplayVersion(const std::wstring& key_path) {
  ZNRegFile key;
  std::wstring version;
  if (key.OpenKey(HKEY_LOCAL_MACHINE, key_path.c_str(), KEY_QUERY_VALUE | KEY_WOW64_32KEY,
                  false)) {
    key.GetValue(L"DisplayVersion", version);
  }
  return version;
}

Plan MakePlan(const std::wstring& folder, uint32_t seed) {
  std::mt19937 rng(seed);
  Plan plan;
  plan.folder = folder;
  plan.key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QVTeacherKill" +
             std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(seed);
  const PlannedFile pool[] = {
      {L"bin\\", L"QVTeacher.exe"}, {L"bin\\", L"Common.dll"}, {L"", L"QVUpdate.exe"},
      {L"plugins\\score\\", L"score.dll"}, {L"res\\", L"empty.txt"}, {L"", L"readme.txt"},
  };
  for (const PlannedFile& candidate : pool) {
    if (rng() % 3 == 0 && candidate.name != L"QVTeacher.exe") continue;
    PlannedFile file = candidate;
    const size_t size = candidate.name == L"empty.txt" ? 0 : 100 + rng() % 3000;
    file.new_bytes = Bytes(size, rng());
    file.had_old = rng() % 4 != 0;
    if (file.had_old) file.old_bytes = Bytes(100 + rng() % 3000, rng());
    plan.files.push_back(file);
  }
  return plan;
}

void Lay(const Plan& plan) {
  const QVUpdatePaths paths = plan.Paths();
  for (const wchar_t* sub : {L"\\root", L"\\staging", L"\\data", L"\\outside"}) {
    ZNFilePathUtils::CreateDirectories(plan.folder + sub + L"\\");
  }
  ASSERT_TRUE(qvtest::WriteFileBytes(plan.folder + L"\\outside\\keep.dll", "outside"));
  ASSERT_TRUE(qvtest::WriteFileBytes(paths.install_root + L"unlisted.dll", "unlisted"));
  for (const PlannedFile& file : plan.files) {
    ZNFilePathUtils::CreateDirectories(paths.install_root + file.relative_path);
    ZNFilePathUtils::CreateDirectories(paths.staging_dir + file.relative_path);
    if (file.had_old) {
      ASSERT_TRUE(qvtest::WriteFileBytes(paths.install_root + file.relative_path + file.name,
                                         file.old_bytes));
    }
    ASSERT_TRUE(qvtest::WriteFileBytes(paths.staging_dir + file.relative_path + file.name,
                                       file.new_bytes));
  }
  WriteManifest(plan);
}

// The install root as it must be: every listed file old (or absent when
// the update adds it), or every one new; the unlisted file as it was.
std::map<std::wstring, std::string> Expected(const Plan& plan, bool new_version,
                                             const std::map<std::wstring, std::string>& before) {
  std::map<std::wstring, std::string> expected = before;
  if (!new_version) return expected;
  for (const PlannedFile& file : plan.files) {
    // Folders the update adds are listed as folders too.
    std::wstring folder;
    for (size_t i = 0; i < file.relative_path.size(); ++i) {
      folder += file.relative_path[i];
      if (file.relative_path[i] == L'\\') expected[folder] = std::string();
    }
    expected[file.relative_path + file.name] = file.new_bytes;
  }
  return expected;
}

TEST(QVUpdateInstallKillSearchTest, EveryStopLeavesTheOldOrTheNewVersionWhole) {
  const std::string runs_text = Env("QV_KILL_RUNS");
  const unsigned runs =
      runs_text.empty() ? kCiRuns : static_cast<unsigned>(std::strtoul(runs_text.c_str(), nullptr, 10));
  qvtest::SearchSeeds seeds("update-install-kills", "QV_KILL_SEED", 1217018, runs);
  for (const uint64_t run_seed : seeds) {
    const uint32_t seed = static_cast<uint32_t>(run_seed);
    std::mt19937 rng(seed ^ 0x9E3779B9u);
    qvtest::ScopedTempDir dir;
    const Plan plan = MakePlan(dir.Path(), seed);
    Lay(plan);
    if (HasFatalFailure()) return;
    const QVUpdatePaths paths = plan.Paths();
    const auto root_before = qvtest::FolderContents(dir.Path() + L"\\root");
    const auto outside_before = qvtest::FolderContents(dir.Path() + L"\\outside");

    // Steps are a few per file; some stops land past the end on purpose.
    const int first = static_cast<int>(rng() % (8 * plan.files.size() + 8));
    std::string output;
    const int first_code = RunChild(plan, std::to_string(first), &output);
    std::string trail = "seed " + std::to_string(seed) + ": stopped at step " +
                        std::to_string(first) + " (exit " + std::to_string(first_code) + ")";
    ASSERT_TRUE(first_code == 77 || first_code == 0) << trail << "\n" << output;
    if (rng() % 2 == 0) {
      const int second = static_cast<int>(rng() % (6 * plan.files.size() + 4));
      const int code = RunChild(plan, "again:" + std::to_string(second), &output);
      trail += ", next start stopped at step " + std::to_string(second) + " (exit " +
               std::to_string(code) + ")";
      ASSERT_TRUE(code == 77 || code == 0) << trail << "\n" << output;
    }
    // The updater's next start, to its end.
    ASSERT_EQ(0, RunChild(plan, "again:-1", &output)) << trail << "\n" << output;

    const std::wstring version = DisplayVersion(plan.key);
    const auto root_after = qvtest::FolderContents(dir.Path() + L"\\root");
    const bool is_new = version == Wide(kVersion);
    EXPECT_TRUE(is_new || version.empty()) << trail << ": version " << Utf8(version);
    const std::wstring difference =
        qvtest::FirstDifference(Expected(plan, is_new, root_before), root_after);
    EXPECT_EQ(L"", difference) << trail << (is_new ? ": recorded new, " : ": recorded old, ")
                               << "the install root differs";
    EXPECT_EQ(L"", qvtest::FirstDifference(outside_before,
                                           qvtest::FolderContents(dir.Path() + L"\\outside")))
        << trail;

    // Undone, the staged files still serve the next update.
    if (!is_new) {
      EXPECT_TRUE(InstallUpdate(paths, Wide(kVersion), plan.Infos())) << trail;
      EXPECT_EQ(L"", qvtest::FirstDifference(Expected(plan, true, root_before),
                                             qvtest::FolderContents(dir.Path() + L"\\root")))
          << trail << ": the update after the undo";
    }
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, plan.key.c_str(), KEY_WOW64_32KEY, 0);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace updater
}  // namespace ZnLib
