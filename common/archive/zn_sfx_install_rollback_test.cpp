// What an installation replaces is someone's: another product's shared file
// on the desktop, the user's settings in the install folder, a value in an
// ini that was there, a shortcut written over, a file a task removes. A
// failed or cancelled installation gives all of it back as it was; a whole
// one leaves no copies behind.

#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/archive/zn_archive_test_util.h"
#include "common/archive/zn_install_ini.h"
#include "common/archive/zn_install_journal.h"
#include "common/archive/zn_reg_install.h"
#include "common/archive/zn_sfx_install.h"
#include "common/archive/zn_uninstall_record.h"
#include "common/foundation/zn_file_path_utils.h"
#include "common/system/zn_api_hook.h"
#include "common/system/zn_quick_launch.h"
#include "testing/folder_contents.h"
#include "testing/folder_link.h"
#include "testing/scoped_reg_key.h"
#include "testing/scoped_temp_dir.h"
#include "testing/starts_threads.h"

namespace {

using archive_test::Desktop;
using archive_test::Differs;
using archive_test::Narrow;
using archive_test::Recorder;
using archive_test::Tree;
using ZnLib::ZNSfxInstall;

void Write(const std::wstring& path, const std::string& bytes) {
  ZnLib::ZNFilePathUtils::CreateDirectories(path.substr(0, path.find_last_of(L'\\')));
  qvtest::WriteFileBytes(path, bytes);
}

// The install folder with what the user had in it, a desktop folder of
// another product, and a package that replaces, writes into, writes over
// and removes some of each.
class Scene {
 public:
  Scene(const qvtest::ScopedTempDir& dir, const qvtest::ScopedRegKey& reg, ZnLib::ZNCompressCodeType codec,
        const std::string& extraTasks)
      : install_(dir.Join(L"install")),
        desktop_(Desktop() + L"\\qvrollback-" + std::to_wstring(GetCurrentProcessId())) {
    Write(install_ + L"\\settings.ini", "[user]\r\nk=1\r\n");
    Write(install_ + L"\\z.txt", "user's z");
    Write(install_ + L"\\user.ini", "[s]\r\nk=user\r\n");
    Write(install_ + L"\\keep.txt", "removed by a task");
    Write(install_ + L"\\ro.txt", "read-only");
    SetFileAttributesW((install_ + L"\\ro.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    ZnLib::ZNShortCutInfo info;
    info.targetPath = install_ + L"\\z.txt";
    ZnLib::ZNQuickLaunch shell;
    EXPECT_TRUE(shell.CreateQuickLaunch(install_ + L"\\app.lnk", info));
    Write(desktop_ + L"\\shared.dll", "another product's");

    const std::wstring name = desktop_.substr(desktop_.find_last_of(L'\\') + 1);
    const std::wstring staging = dir.Join(L"staging");
    Write(staging + L"\\##install##\\settings.ini", "[package]\r\nk=2\r\n");
    Write(staging + L"\\##install##\\a.bin", archive_test::Pattern(300000, 5));
    Write(staging + L"\\##install##\\ro.txt", "ours");
    Write(staging + L"\\##install##\\z.txt", archive_test::Pattern(200000, 9));
    Write(staging + L"\\##my_desktop##\\" + name + L"\\shared.dll", "ours");
    Write(staging + L"\\##reg##.reg", "REGEDIT4\r\n\r\n[" + Narrow(reg.FullPath()) + "\\Rollback]\r\n\"v\"=\"1\"\r\n\r\n");
    Write(staging + L"\\##tasks##.txt",
          "ini WriteINIStr \"##install##\\user.ini\" s k package\r\n"
          "CreateShortCut \"##install##\\app.lnk\" \"##install##\\a.bin\"\r\n"
          "DeleteFile \"##install##\\keep.txt\"\r\n" +
              extraTasks);
    archive_ = dir.Join(L"package.znz");
    EXPECT_TRUE(archive_test::PackPackage(staging, archive_, {}, codec));
    SetFileAttributesW((install_ + L"\\ro.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  }
  ~Scene() {
    archive_test::RemoveTree(desktop_);
  }

  Tree Read() const {
    Tree tree = archive_test::SnapshotOf(install_);
    for (const auto& item : archive_test::SnapshotOf(desktop_)) tree[L"desktop\\" + item.first] = item.second;
    return tree;
  }

  const std::wstring& Archive() const { return archive_; }
  const std::wstring& Install() const { return install_; }

 private:
  std::wstring install_, desktop_, archive_;
};

struct Failure {
  const char* what;
  // A task appended to the package's own.
  const char* task;
  // The node whose beginning cancels the installation, or none.
  const wchar_t* cancelAt;
  // The registry key (below the scratch key) that fails to open, or none.
  const wchar_t* failingKey;
  // A file of the user's held open through the installation, for reading
  // but letting others write and remove it, or none: it cannot be copied,
  // yet the installation could still take it, and must not, since nothing
  // could give it back.
  const wchar_t* heldOpen;
};

const Failure kFailures[] = {
    {"a task that fails after the others", "run nosuch-program.exe\r\n", nullptr, nullptr, nullptr},
    {"a cancel on the replaced file's own node", "", L"z.txt", nullptr, nullptr},
    {"a cancel on a later node", "", L"shared.dll", nullptr, nullptr},
    {"a registry key that cannot be written", "", nullptr, L"\\Rollback", nullptr},
    {"a record that cannot be saved", "ini WriteINIStr \"##install##\\ZNUnistall.dat\" s k v\r\n", nullptr, nullptr,
     nullptr},
    {"a file held open that cannot be copied, and a task that fails", "run nosuch-program.exe\r\n", nullptr, nullptr,
     L"z.txt"},
};

const ZnLib::ZNCompressCodeType kCodecs[] = {ZnLib::ZN_CODEC_STORE, ZnLib::ZN_CODEC_ZIP, ZnLib::ZN_CODEC_SOLID_LZMA};

QV_NOT_UNDER_QEMU("ZNSfxInstallRollbackTest.FailedOrCancelledInstallationGivesBackWhatItReplaced",
                  "packs a solid LZMA package, whose encoder asks for more address space in one "
                  "piece than a 32-bit Wine process has free under qemu-user");
TEST(ZNSfxInstallRollbackTest, FailedOrCancelledInstallationGivesBackWhatItReplaced) {
  for (ZnLib::ZNCompressCodeType codec : kCodecs) {
    for (const Failure& failure : kFailures) {
      SCOPED_TRACE(std::string(failure.what) + ", codec " + std::to_string(codec));
      qvtest::ScopedTempDir dir;
      qvtest::ScopedRegKey reg(L"SfxRollback");
      Scene scene(dir, reg, codec, failure.task);
      const Tree before = scene.Read();
      HANDLE held = INVALID_HANDLE_VALUE;
      if (failure.heldOpen != nullptr) {
        held = CreateFileW((scene.Install() + L"\\" + failure.heldOpen).c_str(), GENERIC_READ,
                           FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, held);
      }
      bool done = true;
      {
        ZNSfxInstall installer(scene.Archive(), ZnLib::kRegInstallDefaultView);
        Recorder progress;
        installer.SetProgress(&progress);
        if (failure.cancelAt != nullptr) {
          const std::wstring at = failure.cancelAt;
          progress.onNodeBegin = [&installer, at](const ZnLib::ZNTocNode& node) {
            if (node.name == at) installer.Cancel();
          };
        }
        if (failure.failingKey != nullptr) {
          ZnLib::ZNRegInstall::SetWriteOpenErrorForTesting(reg.FullPath() + failure.failingKey, ERROR_INVALID_HANDLE);
        }
        ASSERT_TRUE(installer.Load(false));
        done = installer.Extract(scene.Install());
        ZnLib::ZNRegInstall::SetWriteOpenErrorForTesting(std::wstring(), 0);
      }
      if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
      EXPECT_FALSE(done);
      EXPECT_EQ("", Differs(before, scene.Read()));
    }
  }
}

// A whole installation replaces what it names, keeps the user's other ini
// values, and keeps beside its record only the copies of the files it
// replaced (for its uninstall to give back), not those of what its tasks
// changed.
QV_NOT_UNDER_QEMU("ZNSfxInstallRollbackTest.WholeInstallationKeepsOnlyCopiesOfWhatItReplaced",
                  "packs a solid LZMA package, whose encoder asks for more address space in one "
                  "piece than a 32-bit Wine process has free under qemu-user");
TEST(ZNSfxInstallRollbackTest, WholeInstallationKeepsOnlyCopiesOfWhatItReplaced) {
  for (ZnLib::ZNCompressCodeType codec : kCodecs) {
    SCOPED_TRACE("codec " + std::to_string(codec));
    qvtest::ScopedTempDir dir;
    qvtest::ScopedRegKey reg(L"SfxRollbackWhole");
    Scene scene(dir, reg, codec, "");
    const Tree before = scene.Read();
    {
      ZNSfxInstall installer(scene.Archive(), ZnLib::kRegInstallDefaultView);
      ASSERT_TRUE(installer.Load(false));
      ASSERT_TRUE(installer.Extract(scene.Install()));
    }
    const Tree after = scene.Read();
    EXPECT_EQ("ours", after.at(L"desktop\\shared.dll").bytes);
    EXPECT_EQ("[package]\r\nk=2\r\n", after.at(L"settings.ini").bytes);
    EXPECT_EQ(0u, after.count(L"keep.txt"));
    std::vector<std::wstring> added;
    std::vector<std::string> copies;
    for (const auto& item : after) {
      if (before.count(item.first) != 0) continue;
      if (item.first.compare(0, 15, L"ZNUnistall.dat.") == 0 && item.first != L"ZNUnistall.dat.journal") {
        if (!item.second.folder) copies.push_back(item.second.bytes);
      } else {
        added.push_back(item.first);
      }
    }
    EXPECT_EQ((std::vector<std::wstring>{L"ZNUnistall.dat", L"ZNUnistall.dat.journal", L"a.bin"}), added);
    std::sort(copies.begin(), copies.end());
    EXPECT_EQ((std::vector<std::string>{"[user]\r\nk=1\r\n", "another product's", "read-only", "user's z"}), copies);
  }
}

// A cancel given before the extraction starts (while the package loads)
// holds: nothing is made and the installation reports the cancel.
TEST(ZNSfxInstallRollbackTest, CancelBeforeTheExtractionHolds) {
  qvtest::ScopedTempDir dir;
  qvtest::ScopedRegKey reg(L"SfxRollbackEarly");
  Scene scene(dir, reg, ZnLib::ZN_CODEC_ZIP, "");
  const Tree before = scene.Read();
  const std::string keys = archive_test::RegQuery(reg.FullPath());
  ZNSfxInstall installer(scene.Archive(), ZnLib::kRegInstallDefaultView);
  Recorder progress;
  installer.SetProgress(&progress);
  ASSERT_TRUE(installer.Load(false));
  installer.Cancel();
  EXPECT_FALSE(installer.Extract(scene.Install()));
  EXPECT_TRUE(progress.endCancelled);
  EXPECT_EQ("", Differs(before, scene.Read()));
  EXPECT_EQ(keys, archive_test::RegQuery(reg.FullPath()));
  const std::wstring fresh = dir.Join(L"fresh");
  EXPECT_FALSE(installer.Extract(fresh));
  EXPECT_FALSE(archive_test::Exists(fresh)) << "a cancelled installer made its folder";
}

}  // namespace

namespace {

// An uninstall that cannot undo a registry change fails and keeps that
// change in its record, as it does a file it cannot remove; a later one
// finishes it.
TEST(ZNSfxInstallRollbackTest, UninstallThatCannotUndoTheRegistryKeepsItsRecord) {
  qvtest::ScopedTempDir dir;
  qvtest::ScopedRegKey reg(L"SfxRollbackUndo");
  const std::wstring staging = dir.Join(L"staging");
  Write(staging + L"\\##install##\\a.txt", "a");
  Write(staging + L"\\##reg##.reg",
        "REGEDIT4\r\n\r\n[" + Narrow(reg.FullPath()) + "\\Made]\r\n\"v\"=\"1\"\r\n\r\n");
  const std::wstring archive = dir.Join(L"package.znz");
  ASSERT_TRUE(archive_test::PackPackage(staging, archive, {}, ZnLib::ZN_CODEC_ZIP));
  const std::string keysBefore = archive_test::RegQuery(reg.FullPath());
  const std::wstring install = dir.Join(L"install");
  {
    ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
    ASSERT_TRUE(installer.Load(false));
    ASSERT_TRUE(installer.Extract(install));
  }
  const std::wstring record = install + L"\\" + ZNSfxInstall::kRecordName;
  for (const DWORD error : {static_cast<DWORD>(ERROR_ACCESS_DENIED), static_cast<DWORD>(ERROR_INVALID_HANDLE)}) {
    SCOPED_TRACE("error " + std::to_string(error));
    ZnLib::ZNRegInstall::SetWriteOpenErrorForTesting(reg.FullPath() + L"\\Made", error);
    const bool done = ZNSfxInstall::Uninstall(record, nullptr, nullptr);
    ZnLib::ZNRegInstall::SetWriteOpenErrorForTesting(std::wstring(), 0);
    EXPECT_FALSE(done) << "an uninstall that left a key it made reported success";
    EXPECT_TRUE(archive_test::Exists(record)) << "the record of the key left is gone";
  }
  EXPECT_TRUE(ZNSfxInstall::Uninstall(record, nullptr, nullptr));
  EXPECT_EQ(keysBefore, archive_test::RegQuery(reg.FullPath()));
  EXPECT_FALSE(archive_test::Exists(install));
}

}  // namespace

namespace {

// An ini the installation made, into which another product wrote since:
// the uninstall takes what the installation wrote and leaves the rest (a
// value of ours that another wrote over is theirs now); one that holds
// nothing else goes.
TEST(ZNSfxInstallRollbackTest, UninstallTakesOnlyItsOwnValuesFromAnIniItMade) {
  for (const int shared : {1, 0, 2}) {
    SCOPED_TRACE(shared == 1   ? "another product wrote into it"
                 : shared == 2 ? "another product wrote over a value of ours"
                               : "nothing else is in it");
    qvtest::ScopedTempDir dir;
    const std::wstring staging = dir.Join(L"staging");
    Write(staging + L"\\##install##\\a.txt", "a");
    Write(staging + L"\\##tasks##.txt",
          "ini WriteINIStr \"##install##\\p.ini\" s k v\r\nini WriteINIStr \"##install##\\p.ini\" t k w\r\n");
    const std::wstring archive = dir.Join(L"package.znz");
    ASSERT_TRUE(archive_test::PackPackage(staging, archive, {}, ZnLib::ZN_CODEC_ZIP));
    const std::wstring install = dir.Join(L"install");
    {
      ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
      ASSERT_TRUE(installer.Load(false));
      ASSERT_TRUE(installer.Extract(install));
    }
    const std::wstring ini = install + L"\\p.ini";
    if (shared == 2) {
      WritePrivateProfileStringW(L"t", L"k", L"theirs", ini.c_str());
      WritePrivateProfileStringW(nullptr, nullptr, nullptr, ini.c_str());
      EXPECT_TRUE(ZNSfxInstall::Uninstall(install + L"\\" + ZNSfxInstall::kRecordName, nullptr, nullptr));
      wchar_t value[16] = {0};
      GetPrivateProfileStringW(L"t", L"k", L"gone", value, 16, ini.c_str());
      EXPECT_STREQ(L"theirs", value);
      GetPrivateProfileStringW(L"s", L"k", L"gone", value, 16, ini.c_str());
      EXPECT_STREQ(L"gone", value);
      continue;
    }
    if (shared) {
      WritePrivateProfileStringW(L"theirs", L"a", L"b", ini.c_str());
      WritePrivateProfileStringW(L"t", L"their", L"c", ini.c_str());
    }
    EXPECT_TRUE(ZNSfxInstall::Uninstall(install + L"\\" + ZNSfxInstall::kRecordName, nullptr, nullptr));
    if (!shared) {
      std::string left;
      for (const auto& item : archive_test::SnapshotOf(install)) left += Narrow(item.first) + " ";
      EXPECT_FALSE(archive_test::Exists(install)) << left;
      continue;
    }
    ASSERT_TRUE(archive_test::Exists(ini)) << "the uninstall took another product's ini values";
    wchar_t value[16] = {0};
    GetPrivateProfileStringW(L"theirs", L"a", L"", value, 16, ini.c_str());
    EXPECT_STREQ(L"b", value);
    GetPrivateProfileStringW(L"t", L"their", L"", value, 16, ini.c_str());
    EXPECT_STREQ(L"c", value);
    GetPrivateProfileStringW(L"s", L"k", L"gone", value, 16, ini.c_str());
    EXPECT_STREQ(L"gone", value);
    GetPrivateProfileStringW(L"t", L"k", L"gone", value, 16, ini.c_str());
    EXPECT_STREQ(L"gone", value);
  }
}

}  // namespace

namespace {

// An installation stopped at a step the way a kill stops it: the journal's
// hook throws past every handler, so no rollback runs.
struct CutShort {};
unsigned g_stopAt = 0;
void StopAtStep(unsigned step) {
  if (step == g_stopAt) throw CutShort();
}

// Installs the scene's package, stopped at step `stopAt` (0: not at all);
// whether it was cut short, and in `done` what Extract said otherwise.
bool InstallCutAt(const Scene& scene, unsigned stopAt, bool& done) {
  g_stopAt = stopAt;
  ZnLib::ZNInstallJournal::SetStepHookForTesting(stopAt == 0 ? nullptr : StopAtStep);
  bool cut = false;
  done = false;
  try {
    ZNSfxInstall installer(scene.Archive(), ZnLib::kRegInstallDefaultView);
    if (installer.Load(false)) done = installer.Extract(scene.Install());
  } catch (const CutShort&) {
    cut = true;
  }
  ZnLib::ZNInstallJournal::SetStepHookForTesting(nullptr);
  return cut;
}

// After a whole installation, the uninstall gives back what it replaced of
// other owners (another product's file on the desktop, the user's settings
// and a read-only file in the install folder), though a task wrote into one
// of them since. A value a task wrote into the user's ini goes back too;
// what other tasks changed of what was there (a shortcut written over, a
// file removed) stays as they left it.
QV_NOT_UNDER_QEMU("ZNSfxInstallRollbackTest.UninstallGivesBackWhatTheInstallationReplaced",
                  "packs a solid LZMA package, whose encoder asks for more address space in one "
                  "piece than a 32-bit Wine process has free under qemu-user");
TEST(ZNSfxInstallRollbackTest, UninstallGivesBackWhatTheInstallationReplaced) {
  for (ZnLib::ZNCompressCodeType codec : kCodecs) {
    SCOPED_TRACE("codec " + std::to_string(codec));
    qvtest::ScopedTempDir dir;
    qvtest::ScopedRegKey reg(L"SfxRollbackGiveBack");
    Scene scene(dir, reg, codec, "ini WriteINIStr \"##install##\\settings.ini\" package more v\r\n");
    Tree before = scene.Read();
    const std::string keys = archive_test::RegQuery(reg.FullPath());
    bool done = false;
    ASSERT_FALSE(InstallCutAt(scene, 0, done));
    ASSERT_TRUE(done);
    EXPECT_EQ("ours", scene.Read().at(L"desktop\\shared.dll").bytes);
    ASSERT_TRUE(ZNSfxInstall::Uninstall(scene.Install() + L"\\" + ZNSfxInstall::kRecordName, nullptr, nullptr));
    Tree after = scene.Read();
    // The value a task wrote into the user's ini goes back with the rest.
    wchar_t value[16] = {0};
    GetPrivateProfileStringW(L"s", L"k", L"", value, 16, (scene.Install() + L"\\user.ini").c_str());
    EXPECT_STREQ(L"user", value);
    for (const wchar_t* changedByTasks : {L"app.lnk", L"keep.txt"}) {
      before.erase(changedByTasks);
      after.erase(changedByTasks);
    }
    EXPECT_EQ("", Differs(before, after));
    EXPECT_EQ(keys, archive_test::RegQuery(reg.FullPath()));
  }
}

// The copy the journal's last entry names when that entry is a copy about
// to be made ('C'); empty otherwise. With `tear`, an entry written before
// its change is cut off instead, as a crash while it was being written
// leaves it (its change never began), and nothing is named.
std::wstring CopyNamedLast(const std::wstring& journal, bool tear) {
  const std::string bytes = qvtest::ReadFileBytes(journal);
  const auto number = [&bytes](size_t at) {
    unsigned value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return static_cast<size_t>(value);
  };
  size_t at = 5, last = std::string::npos;
  while (bytes.size() >= at + 5 && bytes.size() - at - 5 >= number(at + 1)) {
    last = at;
    at += 5 + number(at + 1);
  }
  // A folder of copies is named once made ('F'): one left unnamed is an
  // empty folder, nothing of anyone's.
  if (tear && last != std::string::npos && bytes[last] != 'F') {
    qvtest::WriteFileBytes(journal, bytes.substr(0, last + 3));
    return std::wstring();
  }
  if (last == std::string::npos || bytes[last] != 'C') return std::wstring();
  const size_t length = number(last + 1), pathUnits = number(last + 5);
  std::wstring copy;
  for (size_t i = last + 9 + 2 * pathUnits; i + 1 < last + 5 + length; i += 2) {
    copy.push_back(static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                        (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return copy;
}

// An installation killed at any step leaves what an uninstall undoes
// exactly, and what a run again first undoes: a second run then installs
// whole and its uninstall ends where one after an installation never cut
// short does. Where the step named a copy about to be made, the kill is
// taken to come while the copy was being made: what it leaves (part of the
// copy) never goes back over the file it was taken of. Every other pair of
// steps the kill comes while the step's entry was being written, and leaves
// only part of it: nothing done before that entry may rely on it.
QV_NOT_UNDER_QEMU("ZNSfxInstallRollbackTest.AnInstallationCutShortAtAnyStepIsUndoneExactly",
                  "packs a solid LZMA package, whose encoder asks for more address space in one "
                  "piece than a 32-bit Wine process has free under qemu-user");
TEST(ZNSfxInstallRollbackTest, AnInstallationCutShortAtAnyStepIsUndoneExactly) {
  for (ZnLib::ZNCompressCodeType codec : kCodecs) {
    bool cut = true;
    for (unsigned step = 1; cut && step < 200; ++step) {
      const bool rerun = step % 2 == 0;
      SCOPED_TRACE("codec " + std::to_string(codec) + ", cut at step " + std::to_string(step) +
                   ((step / 2) % 2 == 1 ? " (its entry torn)" : "") + (rerun ? ", run again" : ", uninstalled"));
      qvtest::ScopedTempDir dir;
      qvtest::ScopedRegKey reg(L"SfxRollbackCut");
      Scene scene(dir, reg, codec, "");
      Tree before = scene.Read();
      const std::string keys = archive_test::RegQuery(reg.FullPath());
      const std::wstring record = scene.Install() + L"\\" + ZNSfxInstall::kRecordName;
      bool done = false;
      cut = InstallCutAt(scene, step, done);
      if (!cut) {
        // Past the last step: a whole installation.
        EXPECT_TRUE(done);
        continue;
      }
      const bool torn = (step / 2) % 2 == 1;
      const std::wstring partial = CopyNamedLast(record + ZnLib::ZNInstallJournal::kSuffix, torn);
      if (!partial.empty()) Write(partial, "part of a cop");
      if (rerun) {
        ASSERT_FALSE(InstallCutAt(scene, 0, done));
        ASSERT_TRUE(done) << "a run after one cut short failed";
      }
      ASSERT_TRUE(ZNSfxInstall::Uninstall(record, nullptr, nullptr)) << "an uninstall after a run cut short failed";
      Tree after = scene.Read();
      if (rerun) {
        // What the whole run's tasks changed of what was there stays so,
        // but the value written into the user's ini, which goes back.
        EXPECT_EQ(0u, after.count(L"keep.txt"));
        for (const wchar_t* changedByTasks : {L"app.lnk", L"keep.txt"}) {
          before.erase(changedByTasks);
          after.erase(changedByTasks);
        }
      }
      EXPECT_EQ("", Differs(before, after));
      EXPECT_EQ(keys, archive_test::RegQuery(reg.FullPath()));
      if (HasFailure()) return;
    }
    EXPECT_FALSE(cut) << "the installation never ended";
  }
}

// The install folder is often one the user, or any program of theirs, may
// write to: a journal put beside the record by someone else names copies,
// folders of copies and the places copies go back to, of its choosing. Only
// what an installation makes there (folders of copies beside the record,
// numbered copies in them, reached with no link on the way) is taken or
// removed, and a copy (or an ini value) goes back only where an entry of a
// record could lead; a file or folder elsewhere, or in another user's profile, stays as it is,
// with or without a record beside the journal.
TEST(ZNSfxInstallRollbackTest, AJournalPutThereBySomeoneElseTakesNothingFromElsewhere) {
  struct Plant {
    const char* what;
    // Relative to the install folder ("." for it), to the folder elsewhere
    // ("@") or to another user's profile ("%").
    const wchar_t* copy;
    const wchar_t* folder;
    // Where the copy goes back; null for the installation's own a.txt.
    const wchar_t* target;
    // The folder of copies is a link to the folder elsewhere.
    bool folderIsLink;
    // An ini a value is given back into (spelt as `copy` is), or null.
    const wchar_t* ini;
  };
  const Plant kPlants[] = {
      {"a copy elsewhere", L"@\\victim.txt", L".\\ZNUnistall.dat.1.patch", nullptr, false, nullptr},
      {"a copy led out by dots", L".\\ZNUnistall.dat.1.patch\\..\\..\\elsewhere\\victim.txt",
       L".\\ZNUnistall.dat.1.patch", nullptr, false, nullptr},
      {"a folder of copies elsewhere", L"", L"@", nullptr, false, nullptr},
      {"a folder of copies under another name", L"", L".\\7", nullptr, false, nullptr},
      {"a copy given back into another user's profile", L".\\ZNUnistall.dat.1.patch\\0\\0",
       L".\\ZNUnistall.dat.1.patch", L"%\\keep.txt", false, nullptr},
      {"a folder of copies that is a link elsewhere", L".\\ZNUnistall.dat.1.patch\\7\\3",
       L".\\ZNUnistall.dat.1.patch", nullptr, true, nullptr},
      {"a folder of copies that is a link elsewhere, naming no copy", L"", L".\\ZNUnistall.dat.1.patch", nullptr,
       true, nullptr},
      {"an ini value given back into another user's profile", L"", L".\\ZNUnistall.dat.1.patch", nullptr, false,
       L"%\\keep.ini"},
  };
  wchar_t profile[MAX_PATH + 1] = {0};
  ASSERT_TRUE(SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, SHGFP_TYPE_CURRENT, profile)));
  const std::wstring ownProfile = profile;
  const std::wstring other = ownProfile.substr(0, ownProfile.find_last_of(L'\\')) + L"\\qv-other-" +
                             std::to_wstring(GetCurrentProcessId());
  struct Gone {
    std::wstring folder;
    ~Gone() { archive_test::RemoveTree(folder); }
  } otherGoes{other};
  for (const Plant& plant : kPlants) {
    for (const bool withRecord : {false, true}) {
      SCOPED_TRACE(std::string(plant.what) + (withRecord ? ", beside a record" : ", no record"));
      qvtest::ScopedTempDir dir;
      const std::wstring install = dir.Join(L"install");
      const std::wstring elsewhere = dir.Join(L"elsewhere");
      const auto place = [&](const std::wstring& spelt) {
        if (spelt.empty()) return spelt;
        const std::wstring& base = spelt[0] == L'@' ? elsewhere : spelt[0] == L'%' ? other : install;
        return base + spelt.substr(1);
      };
      Write(install + L"\\a.txt", "ours");
      Write(install + L"\\7\\3\\1", "the user's numbered file in the install folder");
      Write(elsewhere + L"\\victim.txt", "the user's");
      Write(elsewhere + L"\\7\\3", "the user's numbered file");
      Write(other + L"\\keep.txt", "another user's");
      Write(other + L"\\keep.ini", "[s]\r\nk=theirs\r\n");
      const std::wstring folder = place(plant.folder);
      struct Unlink {
        std::wstring link;
        ~Unlink() {
          if (!link.empty()) qvtest::RemoveFolderLink(link);
        }
      } unlink;
      if (plant.folderIsLink) {
        const ::testing::AssertionResult linked = qvtest::CreateFolderLink(folder, elsewhere);
        if (!linked) GTEST_SKIP() << "no folder link can be made here: " << linked.message();
        unlink.link = folder;
      } else if (plant.copy[0] == L'.' && std::wstring(plant.copy).find(L"..") == std::wstring::npos) {
        Write(place(plant.copy), "a copy planted beside the record");
      }
      const std::wstring record = install + L"\\" + ZNSfxInstall::kRecordName;
      if (withRecord) {
        ZnLib::ZNUninstallRecord listing;
        ZnLib::ZNUninstallRecord::AppendEntry(listing.entries, L"a.txt");
        if (plant.target != nullptr) ZnLib::ZNUninstallRecord::AppendEntry(listing.entries, place(plant.target));
        ASSERT_TRUE(listing.Write(record));
      }
      ZnLib::ZNInstallJournal::Contents planted;
      planted.made.push_back(L"a.txt");
      const std::wstring target = plant.target == nullptr ? install + L"\\a.txt" : place(plant.target);
      if (plant.copy[0] != L'\0') {
        planted.copies.emplace_back(target, place(plant.copy));
        // Named whole, of any size: only where it lies and where it goes can
        // keep it.
        planted.whole[planted.copies.back()] = ZnLib::ZNInstallJournal::kAnySize;
      }
      planted.folders.push_back(folder);
      if (plant.ini != nullptr) {
        // The key holds what the entry says was written: only where the
        // file lies can keep the value the entry names from going in.
        ZnLib::ZNInstallJournal::IniValue value;
        value.file = place(plant.ini);
        value.section = L"s";
        value.key = L"k";
        value.written = L"theirs";
        value.old = L"planted";
        value.existed = value.sectionExisted = true;
        planted.ini.push_back(value);
      }
      ASSERT_TRUE(ZnLib::ZNInstallJournal::Write(record + ZnLib::ZNInstallJournal::kSuffix, planted));
      const Tree before = archive_test::SnapshotOf(elsewhere);
      const Tree numbered = archive_test::SnapshotOf(install + L"\\7");
      const Tree otherBefore = archive_test::SnapshotOf(other);
      ZNSfxInstall::Uninstall(record, nullptr, nullptr);
      EXPECT_EQ("", Differs(before, archive_test::SnapshotOf(elsewhere)));
      EXPECT_EQ("", Differs(numbered, archive_test::SnapshotOf(install + L"\\7")));
      EXPECT_EQ("", Differs(otherBefore, archive_test::SnapshotOf(other)));
    }
  }
}

}  // namespace

namespace {

// Every section and key of an ini as "[section]" and "section|key" -> value,
// read through the profile functions as any program reads it.
std::map<std::wstring, std::wstring> IniValues(const std::wstring& file) {
  std::map<std::wstring, std::wstring> out;
  std::vector<wchar_t> names(65536, L'\0');
  GetPrivateProfileSectionNamesW(names.data(), static_cast<DWORD>(names.size()), file.c_str());
  for (const wchar_t* name = names.data(); *name != L'\0'; name += wcslen(name) + 1) {
    out[L"[" + std::wstring(name) + L"]"] = L"";
    std::vector<wchar_t> lines(65536, L'\0');
    GetPrivateProfileSectionW(name, lines.data(), static_cast<DWORD>(lines.size()), file.c_str());
    for (const wchar_t* line = lines.data(); *line != L'\0'; line += wcslen(line) + 1) {
      const std::wstring text = line;
      const size_t equals = text.find(L'=');
      out[std::wstring(name) + L"|" + text.substr(0, equals)] =
          equals == std::wstring::npos ? L"" : text.substr(equals + 1);
    }
  }
  return out;
}

std::string Show(const std::map<std::wstring, std::wstring>& values) {
  std::string out;
  for (const auto& item : values) out += Narrow(item.first) + (item.second.empty() ? "" : "=" + Narrow(item.second)) + " ";
  return out;
}

// What another writer puts into the ini after the installation, if
// anything: section, key, value.
struct IniWriteSince {
  const char* what;
  const wchar_t *section, *key, *theirs;
};

// For each case: an ini that was there (`before`) is changed by the
// package's tasks (`tasks`) to `installed`; another writer then writes the
// case's value, if it has one; the uninstall must leave every key as it was
// before the installation, except the other writer's, which stays.
void ExpectIniGivenBackAroundOthers(const char* tasks, const char* before, const char* installed,
                                    const std::vector<IniWriteSince>& cases) {
  qvtest::ScopedTempDir dir;
  const std::wstring staging = dir.Join(L"staging");
  Write(staging + L"\\##install##\\a.txt", "a");
  Write(staging + L"\\##tasks##.txt", tasks);
  const std::wstring archive = dir.Join(L"package.znz");
  ASSERT_TRUE(archive_test::PackPackage(staging, archive, {}, ZnLib::ZN_CODEC_ZIP));
  for (const IniWriteSince& c : cases) {
    SCOPED_TRACE(c.what);
    const std::wstring install = dir.Join(L"install");
    const std::wstring ini = install + L"\\user.ini";
    Write(ini, before);
    auto expected = IniValues(ini);
    {
      ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
      ASSERT_TRUE(installer.Load(false));
      ASSERT_TRUE(installer.Extract(install));
    }
    ASSERT_EQ(installed, Show(IniValues(ini)));
    if (c.theirs != nullptr) {
      ASSERT_TRUE(WritePrivateProfileStringW(c.section, c.key, c.theirs, ini.c_str()));
      WritePrivateProfileStringW(nullptr, nullptr, nullptr, ini.c_str());
      expected[L"[" + std::wstring(c.section) + L"]"] = L"";
      expected[std::wstring(c.section) + L"|" + c.key] = c.theirs;
    }
    ASSERT_TRUE(ZNSfxInstall::Uninstall(install + L"\\" + ZNSfxInstall::kRecordName, nullptr, nullptr));
    EXPECT_EQ(Show(expected), Show(IniValues(ini)));
    EXPECT_FALSE(archive_test::Exists(install + L"\\" + ZNSfxInstall::kRecordName + ZnLib::ZNInstallJournal::kSuffix));
    archive_test::RemoveTree(install);
  }
}

// Values the installation wrote into the user's ini (a file it did not
// bring): the uninstall gives each key what it held, or takes it away where
// it held nothing (and a section the installation made, once empty), but
// only while the key still holds what the installation wrote. A value
// another program or the user wrote since stays.
TEST(ZNSfxInstallRollbackTest, UninstallGivesBackIniValuesOnlyWhereTheyAreStillOurs) {
  ExpectIniGivenBackAroundOthers(
      "ini WriteINIStr \"##install##\\user.ini\" s had ours\r\n"
      "ini WriteINIStr \"##install##\\user.ini\" s new ours\r\n"
      "ini WriteINIStr \"##install##\\user.ini\" fresh k ours\r\n"
      // Written twice: the second write's old value is the first's.
      "ini WriteINIStr \"##install##\\user.ini\" s had ours2\r\n",
      "[s]\r\nhad=old\r\nkeep=user\r\n[other]\r\nx=1\r\n",
      "[fresh] [other] [s] fresh|k=ours other|x=1 s|had=ours2 s|keep=user s|new=ours ",
      {
          {"nothing changed since", nullptr, nullptr, nullptr},
          {"a value that was there, changed since", L"s", L"had", L"mine"},
          {"a value that was absent, changed since", L"s", L"new", L"mine"},
          {"a value in a section that was absent, changed since", L"fresh", L"k", L"mine"},
          {"another key put into the section the installation made", L"fresh", L"other", L"mine"},
          {"another key put beside ours in a section that was there", L"s", L"beside", L"mine"},
      });
}

// An ini the package replaced, and a task then wrote into, comes back whole
// from its copy: what the key held in the package's file is nothing the user
// had, so the value the task wrote (which the user's file may hold too, as
// after an installation of the same product) is not "given back" over it.
TEST(ZNSfxInstallRollbackTest, AReplacedIniAnInstallationWroteIntoComesBackWhole) {
  struct Case {
    const char* what;
    const char* package;
  };
  const Case kCases[] = {
      {"the package's file held another value", "[s]\r\nk=package\r\n"},
      {"the package's file had neither the key nor its section", "[p]\r\nx=1\r\n"},
  };
  const std::string user = "[s]\r\nk=same\r\nkeep=user\r\n";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    qvtest::ScopedTempDir dir;
    const std::wstring staging = dir.Join(L"staging");
    Write(staging + L"\\##install##\\user.ini", c.package);
    Write(staging + L"\\##tasks##.txt", "ini WriteINIStr \"##install##\\user.ini\" s k same\r\n");
    const std::wstring archive = dir.Join(L"package.znz");
    ASSERT_TRUE(archive_test::PackPackage(staging, archive, {}, ZnLib::ZN_CODEC_ZIP));
    const std::wstring install = dir.Join(L"install");
    Write(install + L"\\user.ini", user);
    {
      ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
      ASSERT_TRUE(installer.Load(false));
      ASSERT_TRUE(installer.Extract(install));
    }
    ASSERT_EQ(L"same", IniValues(install + L"\\user.ini")[L"s|k"]);
    ASSERT_TRUE(ZNSfxInstall::Uninstall(install + L"\\" + ZNSfxInstall::kRecordName, nullptr, nullptr));
    EXPECT_EQ(user, qvtest::ReadFileBytes(install + L"\\user.ini"));
  }
}

}  // namespace

namespace {

// What the package brought and its own task, or a task of a patch, removed
// again is gone when the installation (or the patch) is whole: a file
// another program makes under that name later is theirs, and the uninstall
// leaves it. One a later task makes again is the installation's once more.
TEST(ZNSfxInstallRollbackTest, UninstallLeavesWhatOthersMadeWhereItsTasksRemovedItsOwn) {
  struct Case {
    const char* what;
    // A file of the package, relative to the install folder.
    const wchar_t* made;
    const char* tasks;
    // What another program writes after the installation, or null.
    const wchar_t* theirs;
    // The tasks are a patch's, run on the whole installation.
    bool patch;
    // The patch writes the file over too, before its task removes it.
    bool patchWritesIt;
  };
  const Case kCases[] = {
      {"a file its task removed, written again by another program", L"tmp.txt",
       "DeleteFile \"##install##\\tmp.txt\"\r\n", L"tmp.txt", false, false},
      {"a folder its task removed, made again with a file of that name by another program", L"d\\f.txt",
       "DeleteFile \"##install##\\d\"\r\n", L"d\\f.txt", false, false},
      {"a file its task removed and a later task made again", L"t.ini",
       "DeleteFile \"##install##\\t.ini\"\r\nini WriteINIStr \"##install##\\t.ini\" s k v\r\n", nullptr, false, false},
      {"a file a patch's task removed, written again by another program", L"tmp.txt",
       "DeleteFile \"##install##\\tmp.txt\"\r\n", L"tmp.txt", true, false},
      {"a folder a patch's task removed, made again with a file of that name by another program", L"d\\f.txt",
       "DeleteFile \"##install##\\d\"\r\n", L"d\\f.txt", true, false},
      {"a file a patch's task removed and a later task of it made again", L"t.ini",
       "DeleteFile \"##install##\\t.ini\"\r\nini WriteINIStr \"##install##\\t.ini\" s k v\r\n", nullptr, true, false},
      {"a file a patch wrote over and its task removed, written again by another program", L"tmp.txt",
       "DeleteFile \"##install##\\tmp.txt\"\r\n", L"tmp.txt", true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    qvtest::ScopedTempDir dir;
    const std::wstring staging = dir.Join(L"staging");
    Write(staging + L"\\##install##\\a.txt", "a");
    Write(staging + L"\\##install##\\" + c.made, "the package's");
    if (!c.patch) Write(staging + L"\\##tasks##.txt", c.tasks);
    const std::wstring archive = dir.Join(L"package.znz");
    ASSERT_TRUE(archive_test::PackPackage(staging, archive, {}, ZnLib::ZN_CODEC_ZIP));
    const std::wstring install = dir.Join(L"install");
    {
      ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
      ASSERT_TRUE(installer.Load(false));
      ASSERT_TRUE(installer.Extract(install));
    }
    if (c.patch) {
      const std::wstring patchStaging = dir.Join(L"patch");
      Write(patchStaging + L"\\##install##\\p.txt", "the patch's");
      if (c.patchWritesIt) Write(patchStaging + L"\\##install##\\" + c.made, "the patch's own");
      Write(patchStaging + L"\\##tasks##.txt", c.tasks);
      const std::wstring patch = dir.Join(L"patch.znz");
      ASSERT_TRUE(archive_test::PackPackage(patchStaging, patch, {}, ZnLib::ZN_CODEC_ZIP));
      ZNSfxInstall installer(patch, ZnLib::kRegInstallDefaultView);
      ASSERT_TRUE(installer.Load(false));
      ASSERT_TRUE(installer.InstallPatch(install));
    }
    if (c.theirs != nullptr) {
      ASSERT_FALSE(archive_test::Exists(install + L"\\" + c.made));
      Write(install + L"\\" + c.theirs, "another program's");
    }
    ASSERT_TRUE(ZNSfxInstall::Uninstall(install + L"\\" + ZNSfxInstall::kRecordName, nullptr, nullptr));
    if (c.theirs == nullptr) {
      EXPECT_FALSE(archive_test::Exists(install)) << "what a later task made again is the installation's";
      continue;
    }
    EXPECT_EQ("another program's", qvtest::ReadFileBytes(install + L"\\" + c.theirs));
    EXPECT_FALSE(archive_test::Exists(install + L"\\a.txt"));
  }
}

// A file of the user's the installation replaced, which a task of the
// installation or of a patch then removed, is the user's still: the
// uninstall gives it back though nothing of the installation's stands in its
// place, with the folder a patch's task took it away in.
TEST(ZNSfxInstallRollbackTest, UninstallGivesBackWhatItReplacedThoughATaskRemovedIt) {
  struct Case {
    const char* what;
    const char* tasks;
    bool patch;
  };
  const Case kCases[] = {
      {"the installation's own task", "DeleteFile \"##install##\\shared.txt\"\r\n", false},
      {"a patch's task, a file and a folder",
       "DeleteFile \"##install##\\shared.txt\"\r\nDeleteFile \"##install##\\d\"\r\n", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    qvtest::ScopedTempDir dir;
    const std::wstring staging = dir.Join(L"staging");
    Write(staging + L"\\##install##\\a.txt", "a");
    Write(staging + L"\\##install##\\shared.txt", "the package's");
    Write(staging + L"\\##install##\\d\\f.txt", "the package's");
    if (!c.patch) Write(staging + L"\\##tasks##.txt", c.tasks);
    const std::wstring archive = dir.Join(L"package.znz");
    ASSERT_TRUE(archive_test::PackPackage(staging, archive, {}, ZnLib::ZN_CODEC_ZIP));
    const std::wstring install = dir.Join(L"install");
    Write(install + L"\\shared.txt", "the user's");
    Write(install + L"\\d\\f.txt", "the user's too");
    const auto before = qvtest::FolderContents(install);
    {
      ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
      ASSERT_TRUE(installer.Load(false));
      ASSERT_TRUE(installer.Extract(install));
    }
    if (c.patch) {
      const std::wstring patchStaging = dir.Join(L"patch");
      Write(patchStaging + L"\\##install##\\p.txt", "the patch's");
      Write(patchStaging + L"\\##tasks##.txt", c.tasks);
      const std::wstring patch = dir.Join(L"patch.znz");
      ASSERT_TRUE(archive_test::PackPackage(patchStaging, patch, {}, ZnLib::ZN_CODEC_ZIP));
      ZNSfxInstall installer(patch, ZnLib::kRegInstallDefaultView);
      ASSERT_TRUE(installer.Load(false));
      ASSERT_TRUE(installer.InstallPatch(install));
    }
    ASSERT_FALSE(archive_test::Exists(install + L"\\shared.txt"));
    ASSERT_TRUE(ZNSfxInstall::Uninstall(install + L"\\" + ZNSfxInstall::kRecordName, nullptr, nullptr));
    const auto after = qvtest::FolderContents(install);
    EXPECT_EQ("the user's", after.count(L"shared.txt") ? after.at(L"shared.txt") : "(gone)");
    EXPECT_EQ("the user's too", after.count(L"d\\f.txt") ? after.at(L"d\\f.txt") : "(gone)");
    EXPECT_TRUE(after == before) << "the install folder holds " << after.size() << " names, " << before.size()
                                 << " before the installation";
  }
}

// Where a task (the installation's or a patch's) removed the file the
// installation wrote over another owner's, and another program then wrote
// its own there, the kept copy goes back over nothing: the uninstall keeps
// it and fails, and finishes once the place is free. A patch that writes
// over the installation's file leaves it the installation's to give back.
// A run that fails after such a write (a later task) keeps the copy too.
// A patch killed after it wrote over a file whose copy the installation
// keeps (before it noted what it left there): the uninstall still gives the
// user's file back, where a stale note would take the patch's file for
// someone else's and refuse on every try.
struct PatchKilled {};
class KillAtTheEnd : public archive_test::Recorder {
 public:
  void End(bool) override { throw PatchKilled(); }
};
TEST(ZNSfxInstallRollbackTest, APatchKilledAfterItsWritesLeavesTheUninstallWhole) {
  qvtest::ScopedTempDir dir;
  const std::wstring staging = dir.Join(L"staging");
  Write(staging + L"\\##install##\\shared.txt", "the package's");
  const std::wstring archive = dir.Join(L"package.znz");
  ASSERT_TRUE(archive_test::PackPackage(staging, archive, {}, ZnLib::ZN_CODEC_ZIP));
  const std::wstring install = dir.Join(L"install");
  const std::wstring shared = install + L"\\shared.txt";
  Write(shared, "the user's");
  {
    ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
    ASSERT_TRUE(installer.Load(false));
    ASSERT_TRUE(installer.Extract(install));
  }
  const std::wstring patchStaging = dir.Join(L"patch");
  Write(patchStaging + L"\\##install##\\shared.txt", "the patch's, longer");
  const std::wstring patch = dir.Join(L"patch.znz");
  ASSERT_TRUE(archive_test::PackPackage(patchStaging, patch, {}, ZnLib::ZN_CODEC_ZIP));
  bool killed = false;
  try {
    ZNSfxInstall installer(patch, ZnLib::kRegInstallDefaultView);
    KillAtTheEnd progress;
    installer.SetProgress(&progress);
    ASSERT_TRUE(installer.Load(false));
    installer.InstallPatch(install);
  } catch (const PatchKilled&) {
    killed = true;
  }
  ASSERT_TRUE(killed);
  ASSERT_EQ("the patch's, longer", qvtest::ReadFileBytes(shared));
  EXPECT_TRUE(ZNSfxInstall::Uninstall(install + L"\\" + ZNSfxInstall::kRecordName, nullptr, nullptr));
  EXPECT_EQ("the user's", qvtest::ReadFileBytes(shared));
}

TEST(ZNSfxInstallRollbackTest, AKeptCopyGoesBackOverNoFileThatTookTheInstallationsPlace) {
  struct Case {
    const char* what;
    const char* installTasks;
    const char* patchTasks;  // null: no patch
    bool patchWrites;        // the patch writes shared.txt
    bool others;             // another program writes shared.txt afterwards
  };
  const char* const kRemove = "DeleteFile \"##install##\\shared.txt\"\r\n";
  const Case kCases[] = {
      {"the installation's own task removed it", kRemove, nullptr, false, true},
      {"a patch's task removed it", "", kRemove, false, true},
      {"a patch wrote over it, no one else", "", "", true, false},
  };
  // The user's bytes somewhere in the install folder other than at `name`.
  const auto keptElsewhere = [](const std::map<std::wstring, std::string>& contents, const std::wstring& name) {
    for (const auto& item : contents) {
      if (item.first != name && item.second == "the user's") return true;
    }
    return false;
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    qvtest::ScopedTempDir dir;
    const std::wstring staging = dir.Join(L"staging");
    Write(staging + L"\\##install##\\a.txt", "a");
    Write(staging + L"\\##install##\\shared.txt", "the package's");
    if (*c.installTasks != '\0') Write(staging + L"\\##tasks##.txt", c.installTasks);
    const std::wstring archive = dir.Join(L"package.znz");
    ASSERT_TRUE(archive_test::PackPackage(staging, archive, {}, ZnLib::ZN_CODEC_ZIP));
    const std::wstring install = dir.Join(L"install");
    const std::wstring shared = install + L"\\shared.txt";
    Write(shared, "the user's");
    {
      ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
      ASSERT_TRUE(installer.Load(false));
      ASSERT_TRUE(installer.Extract(install));
    }
    if (c.patchTasks != nullptr) {
      const std::wstring patchStaging = dir.Join(L"patch");
      Write(patchStaging + L"\\##install##\\p.txt", "the patch's");
      if (c.patchWrites) Write(patchStaging + L"\\##install##\\shared.txt", "the patch's, longer");
      if (*c.patchTasks != '\0') Write(patchStaging + L"\\##tasks##.txt", c.patchTasks);
      const std::wstring patch = dir.Join(L"patch.znz");
      ASSERT_TRUE(archive_test::PackPackage(patchStaging, patch, {}, ZnLib::ZN_CODEC_ZIP));
      ZNSfxInstall installer(patch, ZnLib::kRegInstallDefaultView);
      ASSERT_TRUE(installer.Load(false));
      ASSERT_TRUE(installer.InstallPatch(install));
    }
    const std::wstring record = install + L"\\" + ZNSfxInstall::kRecordName;
    if (!c.others) {
      EXPECT_TRUE(ZNSfxInstall::Uninstall(record, nullptr, nullptr));
      EXPECT_EQ("the user's", qvtest::ReadFileBytes(shared));
      continue;
    }
    ASSERT_FALSE(archive_test::Exists(shared));
    Write(shared, "another program's");
    EXPECT_FALSE(ZNSfxInstall::Uninstall(record, nullptr, nullptr));
    const auto after = qvtest::FolderContents(install);
    EXPECT_EQ("another program's", after.count(L"shared.txt") ? after.at(L"shared.txt") : "(gone)");
    EXPECT_TRUE(keptElsewhere(after, L"shared.txt")) << "the user's file is lost";
    // Once the place is free, a later uninstall finishes.
    ASSERT_TRUE(ZnLib::ZNFilePathUtils::RemoveFile(shared));
    EXPECT_TRUE(ZNSfxInstall::Uninstall(record, nullptr, nullptr));
    EXPECT_EQ("the user's", qvtest::ReadFileBytes(shared));
  }
  SCOPED_TRACE("a run that fails after its task removed the file and another program wrote its own");
  qvtest::ScopedTempDir dir;
  const std::wstring install = dir.Join(L"install");
  const std::wstring shared = install + L"\\shared.txt";
  const std::wstring theirs = dir.Join(L"theirs.txt");
  Write(theirs, "another program's");
  Write(shared, "the user's");
  const std::wstring staging = dir.Join(L"staging");
  Write(staging + L"\\##install##\\shared.txt", "the package's");
  Write(staging + L"\\##tasks##.txt", std::string(kRemove) + "run cmd.exe /c copy /y \"" + Narrow(theirs) + "\" \"" +
                                          Narrow(shared) + "\"\r\nrun nosuch-program.exe\r\n");
  const std::wstring archive = dir.Join(L"package.znz");
  ASSERT_TRUE(archive_test::PackPackage(staging, archive, {}, ZnLib::ZN_CODEC_ZIP));
  {
    ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
    ASSERT_TRUE(installer.Load(false));
    EXPECT_FALSE(installer.Extract(install));
  }
  const auto after = qvtest::FolderContents(install);
  EXPECT_EQ("another program's", after.count(L"shared.txt") ? after.at(L"shared.txt") : "(gone)");
  EXPECT_TRUE(keptElsewhere(after, L"shared.txt")) << "the user's file is lost";
}

// A patch given the install folder under its short name (an updater started
// from a path spelt in 8.3 form) writes over the installation's file all the
// same: the uninstall gives the user's file back over the patch's.
TEST(ZNSfxInstallRollbackTest, APatchGivenTheFoldersShortNameLeavesTheUninstallWhole) {
  qvtest::ScopedTempDir dir;
  const std::wstring staging = dir.Join(L"staging");
  Write(staging + L"\\##install##\\shared.txt", "the package's");
  const std::wstring archive = dir.Join(L"package.znz");
  ASSERT_TRUE(archive_test::PackPackage(staging, archive, {}, ZnLib::ZN_CODEC_ZIP));
  const std::wstring install = dir.Join(L"installation folder");
  const std::wstring shared = install + L"\\shared.txt";
  Write(shared, "the user's");
  {
    ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
    ASSERT_TRUE(installer.Load(false));
    ASSERT_TRUE(installer.Extract(install));
  }
  wchar_t shortName[MAX_PATH] = {0};
  const DWORD length = GetShortPathNameW(install.c_str(), shortName, MAX_PATH);
  if (length == 0 || length >= MAX_PATH || _wcsicmp(shortName, install.c_str()) == 0) {
    GTEST_SKIP() << "this file system gives the folder no short name";
  }
  const std::wstring patchStaging = dir.Join(L"patch");
  Write(patchStaging + L"\\##install##\\shared.txt", "the patch's, longer");
  const std::wstring patch = dir.Join(L"patch.znz");
  ASSERT_TRUE(archive_test::PackPackage(patchStaging, patch, {}, ZnLib::ZN_CODEC_ZIP));
  {
    ZNSfxInstall installer(patch, ZnLib::kRegInstallDefaultView);
    ASSERT_TRUE(installer.Load(false));
    ASSERT_TRUE(installer.InstallPatch(shortName));
  }
  ASSERT_EQ("the patch's, longer", qvtest::ReadFileBytes(shared));
  EXPECT_TRUE(ZNSfxInstall::Uninstall(install + L"\\" + ZNSfxInstall::kRecordName, nullptr, nullptr));
  EXPECT_EQ("the user's", qvtest::ReadFileBytes(shared));
}

// A journal that names one path twice gives back, in every loop of the
// uninstall, the oldest copy made whole still there: it holds what stood
// there before the installation. One named whole and never made stands for
// nothing, and so does one never made whole. Once a copy goes back, the
// later ones of its place go: an uninstall that stops after it leaves none
// for the next to put back over what came back. One another program holds
// keeps the copy from going back until it can go.
TEST(ZNSfxInstallRollbackTest, APathTheJournalNamesTwiceGoesBackFromItsOldestCopy) {
  struct Case {
    const char* what;
    bool removed;        // a task of the installation removed the file it wrote
    bool firstIsThere;   // the first copy named is still there
    bool stopped;        // the first uninstall fails after the copy went back
    bool laterHeld;      // another program holds the later copy through it
    bool noNote;         // the journal notes nothing of the place (a patch cut short)
    bool partialFirst;   // a copy never made whole is named before both
  };
  const Case kCases[] = {
      {"our file in place, a later copy too", false, true, false, false, false, false},
      {"the place empty, a later copy too", true, true, false, false, false, false},
      {"our file in place, the first copy never made", false, false, false, false, false, false},
      {"our file in place, a later copy too, an uninstall stopped after the first went back", false, true, true,
       false, false, false},
      {"the place empty, a later copy too, an uninstall stopped after the first went back", true, true, true, false,
       false, false},
      {"the same, the later copy held through the uninstall that stopped", false, true, true, true, false, false},
      {"the same, with no note of the place", false, true, true, true, true, false},
      {"our file in place, a copy never made whole named first", false, true, false, false, false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    qvtest::ScopedTempDir dir;
    const std::wstring staging = dir.Join(L"staging");
    Write(staging + L"\\##install##\\shared.txt", "the package's");
    Write(staging + L"\\##install##\\held.txt", "held by a program while the first uninstall runs");
    if (c.removed) Write(staging + L"\\##tasks##.txt", "DeleteFile \"##install##\\shared.txt\"\r\n");
    const std::wstring archive = dir.Join(L"package.znz");
    ASSERT_TRUE(archive_test::PackPackage(staging, archive, {}, ZnLib::ZN_CODEC_ZIP));
    const std::wstring install = dir.Join(L"install");
    const std::wstring shared = install + L"\\shared.txt";
    Write(shared, "the user's");
    {
      ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
      ASSERT_TRUE(installer.Load(false));
      ASSERT_TRUE(installer.Extract(install));
    }
    const std::wstring record = install + L"\\" + ZNSfxInstall::kRecordName;
    const std::wstring journalPath = record + ZnLib::ZNInstallJournal::kSuffix;
    ZnLib::ZNInstallJournal::Contents journal;
    bool there = false;
    ASSERT_TRUE(ZnLib::ZNInstallJournal::Read(journalPath, journal, there));
    ASSERT_EQ(1u, journal.copies.size());
    ASSERT_EQ(1u, journal.folders.size());
    const auto first = journal.copies[0];
    const std::wstring later = journal.folders[0] + L"\\0\\77";
    if (c.firstIsThere) {
      Write(later, "a later state");
    } else {
      ASSERT_TRUE(MoveFileW(first.second.c_str(), later.c_str()));
    }
    const std::pair<std::wstring, std::wstring> second{first.first, later};
    journal.copies.push_back(second);
    journal.whole[second] = ZnLib::ZNFilePathUtils::FileSize(later);
    if (c.partialFirst) {
      const std::wstring partial = journal.folders[0] + L"\\0\\78";
      Write(partial, "the us");
      journal.copies.insert(journal.copies.begin(), {first.first, partial});
    }
    if (c.noNote) journal.placed.clear();
    ASSERT_TRUE(ZnLib::ZNInstallJournal::Write(journalPath, journal));
    if (c.stopped) {
      const auto hold = [](const std::wstring& path) {
        return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
      };
      const HANDLE held = hold(install + L"\\held.txt");
      const HANDLE laterHeld = c.laterHeld ? hold(later) : INVALID_HANDLE_VALUE;
      ASSERT_NE(INVALID_HANDLE_VALUE, held);
      EXPECT_FALSE(ZNSfxInstall::Uninstall(record, nullptr, nullptr));
      CloseHandle(held);
      if (laterHeld != INVALID_HANDLE_VALUE) CloseHandle(laterHeld);
      if (!c.laterHeld) EXPECT_EQ("the user's", qvtest::ReadFileBytes(shared));
    }
    EXPECT_TRUE(ZNSfxInstall::Uninstall(record, nullptr, nullptr));
    EXPECT_EQ("the user's", qvtest::ReadFileBytes(shared));
    EXPECT_FALSE(archive_test::Exists(journal.folders[0])) << "the copies stay";
  }
}

// A patch over a library a program has loaded takes the library into its
// copies and writes its own in place; the copy, still loaded, cannot be
// removed when the patch is whole. It is named in the record: the uninstall
// fails while the library is loaded and takes it once it is free, leaving
// nothing behind.
TEST(ZNSfxInstallRollbackTest, ACopyOfALoadedLibraryAPatchLeavesIsTheUninstallsToRemove) {
  qvtest::ScopedTempDir dir;
  wchar_t system[MAX_PATH] = {};
  ASSERT_NE(0u, GetSystemDirectoryW(system, MAX_PATH));
  const std::string library = qvtest::ReadFileBytes(std::wstring(system) + L"\\version.dll");
  ASSERT_FALSE(library.empty());
  const std::wstring staging = dir.Join(L"staging");
  Write(staging + L"\\##install##\\a.txt", "a");
  Write(staging + L"\\##install##\\plugin.dll", library);
  const std::wstring archive = dir.Join(L"package.znz");
  ASSERT_TRUE(archive_test::PackPackage(staging, archive, {}, ZnLib::ZN_CODEC_ZIP));
  const std::wstring patchStaging = dir.Join(L"patch");
  Write(patchStaging + L"\\##install##\\plugin.dll", "the patch's");
  const std::wstring patch = dir.Join(L"patch.znz");
  ASSERT_TRUE(archive_test::PackPackage(patchStaging, patch, {}, ZnLib::ZN_CODEC_ZIP));
  // Outside the folders whose file errors are passed over (the profile
  // holds the temporary folder): only there is a file moved aside whole.
  const std::wstring install = ZnLib::ZNSpecialFolderMap().RedirectPath(L"system_driver") +
                               L"\\qv-loaded-patch-" + std::to_wstring(GetCurrentProcessId());
  std::shared_ptr<void> removed(nullptr, [install](void*) { archive_test::RemoveTree(install); });
  {
    ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
    ASSERT_TRUE(installer.Load(false));
    ASSERT_TRUE(installer.Extract(install));
  }
  HMODULE loaded = LoadLibraryW((install + L"\\plugin.dll").c_str());
  ASSERT_NE(nullptr, loaded);
  std::shared_ptr<void> freed(nullptr, [&loaded](void*) {
    if (loaded != nullptr) FreeLibrary(loaded);
  });
  {
    ZNSfxInstall installer(patch, ZnLib::kRegInstallDefaultView);
    ASSERT_TRUE(installer.Load(false));
    ASSERT_TRUE(installer.InstallPatch(install));
  }
  ASSERT_EQ("the patch's", qvtest::ReadFileBytes(install + L"\\plugin.dll"));
  const std::wstring record = install + L"\\" + ZNSfxInstall::kRecordName;
  EXPECT_FALSE(ZNSfxInstall::Uninstall(record, nullptr, nullptr)) << "a copy still loaded was left behind";
  ASSERT_TRUE(archive_test::Exists(record)) << "nothing is left to finish the uninstall";
  FreeLibrary(loaded);
  loaded = nullptr;
  ASSERT_TRUE(ZNSfxInstall::Uninstall(record, nullptr, nullptr));
  std::string left;
  for (const auto& item : qvtest::FolderContents(install)) left += " " + Narrow(item.first);
  EXPECT_FALSE(archive_test::Exists(install)) << "left:" << left;
}

// The package's task list and registry text are read and removed while it
// installs: a file another program puts under either name in the install
// folder later is theirs, and one of the user's that was there comes back.
TEST(ZNSfxInstallRollbackTest, TheTaskListAndRegistryTextAreNoneOfTheRecordsFiles) {
  for (ZnLib::ZNCompressCodeType codec : {ZnLib::ZN_CODEC_STORE, ZnLib::ZN_CODEC_ZIP}) {
    for (const bool there : {false, true}) {
      SCOPED_TRACE(std::string(there ? "the user's files were there" : "written since") + ", codec " +
                   std::to_string(codec));
      qvtest::ScopedTempDir dir;
      const std::wstring staging = dir.Join(L"staging");
      Write(staging + L"\\##install##\\a.txt", "a");
      Write(staging + L"\\##tasks##.txt", "ini WriteINIStr \"##install##\\a.ini\" s k v\r\n");
      Write(staging + L"\\##reg##.reg", "REGEDIT4\r\n\r\n");
      const std::wstring archive = dir.Join(L"package.znz");
      ASSERT_TRUE(archive_test::PackPackage(staging, archive, {}, codec));
      const std::wstring install = dir.Join(L"install");
      if (there) {
        Write(install + L"\\##tasks##.txt", "the user's");
        Write(install + L"\\##reg##.reg", "the user's");
      }
      {
        ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
        ASSERT_TRUE(installer.Load(false));
        ASSERT_TRUE(installer.Extract(install));
      }
      if (!there) {
        Write(install + L"\\##tasks##.txt", "the user's");
        Write(install + L"\\##reg##.reg", "the user's");
      }
      ASSERT_TRUE(ZNSfxInstall::Uninstall(install + L"\\" + ZNSfxInstall::kRecordName, nullptr, nullptr));
      const std::map<std::wstring, std::string> expected = {{L"##reg##.reg", "the user's"},
                                                            {L"##tasks##.txt", "the user's"}};
      const auto after = qvtest::FolderContents(install);
      EXPECT_TRUE(after == expected) << "left: " << after.size() << " names"
                                     << (after.count(L"##tasks##.txt") ? "" : ", the task list's name gone")
                                     << (after.count(L"##reg##.reg") ? "" : ", the registry text's name gone");
    }
  }
}

// A patch writes its task list and registry text into the install folder as
// well, reads and removes them: a file another program or the user put under
// those names after the installation is theirs, there after the patch and
// after the uninstall.
// They are given back as soon as the patch has read and removed its own.
TEST(ZNSfxInstallRollbackTest, APatchKeepsTheFilesOthersPutUnderItsTaskListsName) {
  qvtest::ScopedTempDir dir;
  const std::wstring staging = dir.Join(L"staging");
  Write(staging + L"\\##install##\\a.txt", "a");
  const std::wstring archive = dir.Join(L"package.znz");
  ASSERT_TRUE(archive_test::PackPackage(staging, archive, {}, ZnLib::ZN_CODEC_ZIP));
  const std::wstring patchStaging = dir.Join(L"patch");
  Write(patchStaging + L"\\##install##\\b.txt", "b");
  Write(patchStaging + L"\\##tasks##.txt", "ini WriteINIStr \"##install##\\b.ini\" s k v\r\n");
  Write(patchStaging + L"\\##reg##.reg", "REGEDIT4\r\n\r\n");
  const std::wstring patch = dir.Join(L"patch.znz");
  ASSERT_TRUE(archive_test::PackPackage(patchStaging, patch, {}, ZnLib::ZN_CODEC_ZIP));
  const std::wstring install = dir.Join(L"install");
  {
    ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
    ASSERT_TRUE(installer.Load(false));
    ASSERT_TRUE(installer.Extract(install));
  }
  Write(install + L"\\##tasks##.txt", "the user's");
  Write(install + L"\\##reg##.reg", "the user's");
  {
    ZNSfxInstall installer(patch, ZnLib::kRegInstallDefaultView);
    ASSERT_TRUE(installer.Load(false));
    ASSERT_TRUE(installer.InstallPatch(install));
  }
  ASSERT_TRUE(archive_test::Exists(install + L"\\b.txt"));
  const auto patched = qvtest::FolderContents(install);
  EXPECT_EQ("the user's", patched.count(L"##tasks##.txt") ? patched.at(L"##tasks##.txt") : "(gone)")
      << "after the patch";
  EXPECT_EQ("the user's", patched.count(L"##reg##.reg") ? patched.at(L"##reg##.reg") : "(gone)") << "after the patch";
  ASSERT_TRUE(ZNSfxInstall::Uninstall(install + L"\\" + ZNSfxInstall::kRecordName, nullptr, nullptr));
  const auto after = qvtest::FolderContents(install);
  EXPECT_EQ("the user's", after.count(L"##tasks##.txt") ? after.at(L"##tasks##.txt") : "(gone)");
  EXPECT_EQ("the user's", after.count(L"##reg##.reg") ? after.at(L"##reg##.reg") : "(gone)");
}

// Keys and whole sections the installation's tasks removed from an ini that
// was there come back at the uninstall, each where it is still absent: one
// another program or the user wrote since is theirs, as it is.
TEST(ZNSfxInstallRollbackTest, UninstallGivesBackWhatItsTasksRemovedFromAnIni) {
  ExpectIniGivenBackAroundOthers(
      "ini DeleteINIStr \"##install##\\user.ini\" s gone\r\n"
      "ini DeleteINISec \"##install##\\user.ini\" old\r\n"
      // A section with no key: its header is what there is to give back.
      "ini DeleteINISec \"##install##\\user.ini\" bare\r\n"
      // Neither is there: nothing to give back.
      "ini DeleteINIStr \"##install##\\user.ini\" s absent\r\n"
      "ini DeleteINISec \"##install##\\user.ini\" none\r\n",
      "[s]\r\ngone=1\r\nkeep=user\r\n[old]\r\na=1\r\nb=2\r\n[bare]\r\n[other]\r\nx=1\r\n",
      "[other] [s] other|x=1 s|keep=user ",
      {
          {"nothing changed since", nullptr, nullptr, nullptr},
          {"a removed key written again since", L"s", L"gone", L"mine"},
          {"a key of a removed section written again since", L"old", L"a", L"mine"},
          {"a new key in a removed section since", L"old", L"new", L"mine"},
          {"a key in the removed section that had none since", L"bare", L"k", L"mine"},
      });
}

// The header of a section that held no key, given back at the uninstall,
// is written whole or not at all: a write that stops part way (a full
// disk) leaves the user's ini byte for byte as it was, and no key the
// give-back used stays in it. Whole, it is read as a section of the file's
// own encoding.
TEST(ZNSfxInstallRollbackTest, AnEmptySectionGivenBackLeavesTheIniAsItWasWhenItsWriteFails) {
  struct Case {
    const char* name;
    std::string before, header;
  };
  const std::string wideBefore("\xFF\xFE[\0s\0]\0\r\0\n\0k\0=\0" "1\0\r\0\n\0", 22);
  const std::string wideHeader("[\0b\0a\0r\0e\0]\0\r\0\n\0", 16);
  const Case cases[] = {
      {"the last line ended", "[s]\r\nk=1\r\n", "[bare]\r\n"},
      {"the last line not ended", "[s]\r\nk=1", "\r\n[bare]\r\n"},
      {"UTF-16 with its mark", wideBefore, wideHeader},
  };
  qvtest::ScopedTempDir dir;
  const std::wstring ini = dir.Join(L"user.ini");
  ZnLib::ZNInstallJournal::IniValue bare;
  bare.file = ini;
  bare.section = L"bare";
  bare.removed = true;
  bare.sectionExisted = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every length the write can stop at, then no stop.
    for (long limit = 0; limit <= static_cast<long>(c.header.size()); ++limit) {
      const bool stops = limit < static_cast<long>(c.header.size());
      SCOPED_TRACE(stops ? "the write stops after " + std::to_string(limit) + " bytes" : "the write is whole");
      ASSERT_TRUE(qvtest::WriteFileBytes(ini, c.before));
      ZnLib::ZNInstallIni::SetHeaderWriteLimitForTesting(stops ? limit : -1);
      const bool undone = ZnLib::ZNInstallIni::Undo(bare);
      ZnLib::ZNInstallIni::SetHeaderWriteLimitForTesting(-1);
      if (stops) {
        EXPECT_FALSE(undone);
        EXPECT_EQ(c.before, qvtest::ReadFileBytes(ini));
      } else {
        EXPECT_TRUE(undone);
        EXPECT_EQ(c.before + c.header, qvtest::ReadFileBytes(ini));
        EXPECT_TRUE(ZnLib::ZNInstallIni::HasSection(ini, L"bare"));
        std::wstring value;
        EXPECT_TRUE(ZnLib::ZNInstallIni::Read(ini, L"s", L"k", value));
        EXPECT_EQ(L"1", value);
      }
    }
  }
}

// What the installer's per-file hooks look at, by path.
std::map<std::wstring, int> g_looks;
std::set<std::wstring> g_flushedCopies;
void Probe(ZNSfxInstall::Probe probe, const std::wstring& path) {
  if (probe == ZNSfxInstall::Probe::kLook) ++g_looks[path];
  if (probe == ZNSfxInstall::Probe::kCopyFlushed) g_flushedCopies.insert(path);
}

// A file the package makes where nothing was costs the installer at most one
// look of its own at the name: under Wine each look for a missing name scans
// the folder. The walk's look serves where it looks itself (stored and
// compressed files); a solid pass places its files before it writes any, so
// the installer looks once.
QV_NOT_UNDER_QEMU("ZNSfxInstallRollbackTest.ANewFileCostsTheInstallerAtMostOneLook",
                  "packs a solid LZMA package, whose encoder asks for more address space in one "
                  "piece than a 32-bit Wine process has free under qemu-user");
TEST(ZNSfxInstallRollbackTest, ANewFileCostsTheInstallerAtMostOneLook) {
  for (ZnLib::ZNCompressCodeType codec : kCodecs) {
    SCOPED_TRACE("codec " + std::to_string(codec));
    qvtest::ScopedTempDir dir;
    const std::wstring staging = dir.Join(L"staging");
    for (int i = 0; i < 20; ++i) Write(staging + L"\\##install##\\d\\f" + std::to_wstring(i) + L".txt", "new");
    const std::wstring archive = dir.Join(L"package.znz");
    ASSERT_TRUE(archive_test::PackPackage(staging, archive, {}, codec));
    const std::wstring install = dir.Join(L"install");
    g_looks.clear();
    ZNSfxInstall::SetProbeHookForTesting(Probe);
    bool done = false;
    {
      ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
      if (installer.Load(false)) done = installer.Extract(install);
    }
    ZNSfxInstall::SetProbeHookForTesting(nullptr);
    ASSERT_TRUE(done);
    const int most = codec == ZnLib::ZN_CODEC_SOLID_LZMA ? 1 : 0;
    for (int i = 0; i < 20; ++i) {
      const std::wstring file = install + L"\\d\\f" + std::to_wstring(i) + L".txt";
      EXPECT_LE(g_looks[file], most) << Narrow(file);
    }
  }
}

// The file in place of which a package writes its own is the user's: what
// comes back after a cancel or an uninstall is that very file (another name
// linked to it still is, its identity is the same), not a file made anew with
// its bytes.
TEST(ZNSfxInstallRollbackTest, WhatComesBackIsTheUsersVeryFile) {
  const auto identity = [](const std::wstring& path, DWORD& links) {
    const HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
    BY_HANDLE_FILE_INFORMATION info = {};
    links = 0;
    if (file == INVALID_HANDLE_VALUE) return 0ull;
    const bool read = GetFileInformationByHandle(file, &info) != FALSE;
    CloseHandle(file);
    links = info.nNumberOfLinks;
    return read ? (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow : 0ull;
  };
  for (ZnLib::ZNCompressCodeType codec : {ZnLib::ZN_CODEC_STORE, ZnLib::ZN_CODEC_ZIP}) {
    for (const bool cancel : {true, false}) {
      SCOPED_TRACE(std::string(cancel ? "cancelled" : "uninstalled") + ", codec " + std::to_string(codec));
      qvtest::ScopedTempDir dir;
      const std::wstring staging = dir.Join(L"staging");
      Write(staging + L"\\##install##\\a.txt", "ours");
      Write(staging + L"\\##install##\\b.txt", "ours");
      const std::wstring archive = dir.Join(L"package.znz");
      ASSERT_TRUE(archive_test::PackPackage(staging, archive, {}, codec));
      // Outside the folders whose file errors are passed over (the profile
      // holds the temporary folder): only there is a file moved aside whole.
      const std::wstring install = ZnLib::ZNSpecialFolderMap().RedirectPath(L"system_driver") +
                                   L"\\qv-very-file-" + std::to_wstring(GetCurrentProcessId());
      std::shared_ptr<void> removed(nullptr, [install](void*) { archive_test::RemoveTree(install); });
      const std::wstring theirs = install + L"\\a.txt";
      Write(theirs, "user's");
      ASSERT_TRUE(CreateHardLinkW(dir.Join(L"link.txt").c_str(), theirs.c_str(), nullptr));
      DWORD links = 0;
      const unsigned long long before = identity(theirs, links);
      ASSERT_NE(0ull, before);
      ASSERT_EQ(2u, links);
      {
        ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
        Recorder progress;
        progress.onNodeBegin = [&installer, cancel](const ZnLib::ZNTocNode& node) {
          if (cancel && node.name == L"b.txt") installer.Cancel();
        };
        installer.SetProgress(&progress);
        ASSERT_TRUE(installer.Load(false));
        ASSERT_EQ(!cancel, installer.Extract(install));
      }
      if (!cancel) {
        ASSERT_EQ("ours", qvtest::ReadFileBytes(theirs));
        ASSERT_TRUE(ZNSfxInstall::Uninstall(install + L"\\" + ZNSfxInstall::kRecordName, nullptr, nullptr));
      }
      EXPECT_EQ("user's", qvtest::ReadFileBytes(theirs));
      EXPECT_EQ(before, identity(theirs, links)) << "another file came back in its place";
      EXPECT_EQ(2u, links);
    }
  }
}

// What the journal read at the step `step` names whole for the first time.
std::set<std::pair<std::wstring, std::wstring>> g_wholeSeen;
std::wstring g_journal, g_journalSnapshot;
std::vector<std::string> g_unflushed;
void CheckWholeCopies(unsigned) {
  ZnLib::ZNInstallJournal::Contents contents;
  if (!archive_test::ReadJournalBesideItsWriter(g_journal, g_journalSnapshot, contents)) return;
  for (const auto& whole : contents.whole) {
    if (!g_wholeSeen.insert(whole.first).second) continue;
    // A copy named whole before it is there is the file itself, renamed
    // into the copies after the entry: its bytes were on the disk in place.
    if (archive_test::Exists(whole.first.second) && g_flushedCopies.count(whole.first.second) == 0) {
      g_unflushed.push_back(Narrow(whole.first.first));
    }
  }
}

// A copy the journal calls whole has its bytes on the disk by then: after a
// power loss the uninstall would otherwise put a copy back that is not whole
// over the file it was taken of.
QV_NOT_UNDER_QEMU("ZNSfxInstallRollbackTest.ACopyIsOnTheDiskBeforeTheJournalCallsItWhole",
                  "packs a solid LZMA package, whose encoder asks for more address space in one "
                  "piece than a 32-bit Wine process has free under qemu-user");
TEST(ZNSfxInstallRollbackTest, ACopyIsOnTheDiskBeforeTheJournalCallsItWhole) {
  for (ZnLib::ZNCompressCodeType codec : kCodecs) {
    SCOPED_TRACE("codec " + std::to_string(codec));
    qvtest::ScopedTempDir dir;
    qvtest::ScopedRegKey reg(L"SfxRollbackFlush");
    Scene scene(dir, reg, codec, "");
    g_journal = scene.Install() + L"\\" + ZNSfxInstall::kRecordName + ZnLib::ZNInstallJournal::kSuffix;
    g_journalSnapshot = dir.Join(L"journal-read");
    g_wholeSeen.clear();
    g_flushedCopies.clear();
    g_unflushed.clear();
    ZNSfxInstall::SetProbeHookForTesting(Probe);
    ZnLib::ZNInstallJournal::SetStepHookForTesting(CheckWholeCopies);
    bool done = false;
    {
      ZNSfxInstall installer(scene.Archive(), ZnLib::kRegInstallDefaultView);
      if (installer.Load(false)) done = installer.Extract(scene.Install());
    }
    ZnLib::ZNInstallJournal::SetStepHookForTesting(nullptr);
    ZNSfxInstall::SetProbeHookForTesting(nullptr);
    EXPECT_TRUE(done);
    EXPECT_FALSE(g_wholeSeen.empty()) << "no copy was made";
    std::string unflushed;
    for (const std::string& path : g_unflushed) unflushed += path + " ";
    EXPECT_EQ("", unflushed) << "copies named whole before their bytes were flushed";
  }
}

// The uninstall of an installation that replaced many files asks the system
// to spell places as often per file whatever their number: it once spelt
// every later copy's place again for each copy it gave back, and an
// installation that replaced 10,000 files took minutes to uninstall.
std::atomic<unsigned> g_fullPathAsks{0};
ZnLib::ZNAPIHook* g_fullPathHook = nullptr;
DWORD WINAPI CountedGetFullPathName(LPCWSTR path, DWORD size, LPWSTR buffer, LPWSTR* part) {
  ++g_fullPathAsks;
  using Real = DWORD(WINAPI*)(LPCWSTR, DWORD, LPWSTR, LPWSTR*);
  return reinterpret_cast<Real>(reinterpret_cast<void*>(g_fullPathHook->GetOrgProc()))(path, size, buffer, part);
}

TEST(ZNSfxInstallRollbackTest, AnUninstallAsksNoMorePerFileTheMoreFilesItGivesBack) {
  const auto asksToUninstall = [](int files) -> unsigned {
    qvtest::ScopedTempDir dir;
    const std::wstring staging = dir.Join(L"staging"), install = dir.Join(L"install");
    for (int i = 0; i < files; ++i) {
      const std::wstring name = L"\\f" + std::to_wstring(i) + L".txt";
      Write(staging + L"\\##install##" + name, "the package's");
      Write(install + name, "the user's");
    }
    const std::wstring archive = dir.Join(L"package.znz");
    EXPECT_TRUE(archive_test::PackPackage(staging, archive, {}, ZnLib::ZN_CODEC_ZIP));
    ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
    EXPECT_TRUE(installer.Load(false) && installer.Extract(install));
    ZnLib::ZNAPIHook hook(L"kernel32.dll", L"GetFullPathNameW",
                          reinterpret_cast<PROC>(reinterpret_cast<void*>(&CountedGetFullPathName)), true, false);
    g_fullPathHook = &hook;
    hook.Hook();
    g_fullPathAsks = 0;
    EXPECT_TRUE(ZNSfxInstall::Uninstall(install + L"\\" + ZNSfxInstall::kRecordName, nullptr, nullptr));
    const unsigned asks = g_fullPathAsks;
    hook.UnHook();
    g_fullPathHook = nullptr;
    EXPECT_EQ("the user's", qvtest::ReadFileBytes(install + L"\\f0.txt"));
    return asks;
  };
  const unsigned few = asksToUninstall(50), many = asksToUninstall(200);
  ASSERT_GT(few, 0u) << "the system's calls are not seen: the count shows nothing";
  // Four times the files: about four times the asks where each file costs
  // the same, sixteen where each costs as many as there are files.
  EXPECT_LE(many, 6 * few) << few << " asks for 50 files, " << many << " for 200";
}

}  // namespace
