// What lives beside an installation belongs to others: a program's plugin in
// its folder, another product's library on the desktop, the user's ini
// values, a file someone holds open. A patch that writes over them keeps
// them for the uninstall to give back; a patch killed part way leaves the
// installation's notes of whose file stands where; a file a run cannot
// remove keeps its marks, and a copy that cannot go back stays named.

#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/archive/zn_archive_test_util.h"
#include "common/archive/zn_install_journal.h"
#include "common/archive/zn_sfx_install.h"
#include "common/foundation/zn_file_path_utils.h"
#include "testing/failing_writes.h"
#include "testing/folder_link.h"
#include "testing/scoped_temp_dir.h"

namespace {

using archive_test::Desktop;
using archive_test::DesktopFolder;
using archive_test::ShortName;
using archive_test::Recorder;
using ZnLib::ZNSfxInstall;

void Write(const std::wstring& path, const std::string& bytes) {
  ZnLib::ZNFilePathUtils::CreateDirectories(path.substr(0, path.find_last_of(L'\\')));
  qvtest::WriteFileBytes(path, bytes);
}

std::string Read(const std::wstring& path) {
  return archive_test::Exists(path) ? qvtest::ReadFileBytes(path) : std::string("(gone)");
}

// Whatever is in `folder` is reported as left behind.
void ExpectNothingLeftIn(const std::wstring& folder) {
  for (const auto& item : archive_test::SnapshotOf(folder)) {
    ADD_FAILURE() << archive_test::Narrow(item.first) << " is left in the install folder";
  }
}

std::wstring Stage(const qvtest::ScopedTempDir& dir, const std::wstring& name,
                   const std::map<std::wstring, std::string>& files) {
  const std::wstring staging = dir.Join(name);
  for (const auto& file : files) Write(staging + L"\\" + file.first, file.second);
  const std::wstring archive = dir.Join(name + L".znz");
  EXPECT_TRUE(archive_test::PackPackage(staging, archive, {}, ZnLib::ZN_CODEC_ZIP));
  return archive;
}

bool Install(const std::wstring& archive, const std::wstring& folder) {
  ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
  return installer.Load(false) && installer.Extract(folder);
}

bool Patch(const std::wstring& archive, const std::wstring& folder) {
  ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
  return installer.Load(false) && installer.InstallPatch(folder);
}

// The user's file at `held`, held open (sharing `share`) while `archive`
// installs into `install`, stays as the user wrote it; `patch` then runs
// over the installation, whole.
void InstallBesideAHeldFileThenPatch(const std::wstring& held, DWORD share, const std::wstring& archive,
                                     const std::wstring& patch, const std::wstring& install) {
  Write(held, "the user's");
  const HANDLE holder = CreateFileW(held.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, holder);
  EXPECT_TRUE(Install(archive, install));
  CloseHandle(holder);
  EXPECT_EQ("the user's", Read(held));
  EXPECT_TRUE(Patch(patch, install));
}

// A package that places m.txt on the desktop, where the user's file of that
// name stands, and a patch whose task removes that file.
struct UsersDesktopFile {
  UsersDesktopFile()
      : archive(Stage(dir, L"package",
                      {{L"##install##\\a.txt", "a"}, {desktop.InPackage() + L"\\m.txt", "the package's"}})),
        removes(Stage(dir, L"removes",
                      {{L"##install##\\a.txt", "patched a"},
                       {L"##tasks##.txt", "DeleteFile \"" + desktop.InTasks() + "\\m.txt\"\r\n"}})),
        user(desktop.Path() + L"\\m.txt"),
        install(dir.Join(L"install")) {
    Write(user, "the user's");
  }
  qvtest::ScopedTempDir dir;
  DesktopFolder desktop;
  const std::wstring archive, removes, user, install;
};

// Stops a patch where it stands, the way a kill does: past every handler.
struct Killed {};
class KillAt : public Recorder {
 public:
  // Node beginnings counted from 0; past them, the end of the extraction.
  explicit KillAt(int at) : at_(at) {}
  void NodeBegin(const ZnLib::ZNTocNode& node) override {
    Recorder::NodeBegin(node);
    if (seen_++ == at_) throw Killed();
  }
  void End(bool) override { throw Killed(); }

 private:
  int at_, seen_ = 0;
};

// Stops a run the same way at the first error it reports (a task's).
class KilledAtAnError : public Recorder {
 public:
  bool OnError(const ZNError&) override { throw Killed(); }
};

// A whole patch that writes over another program's plugin in the folder,
// another product's library on the desktop and a value of the user's ini
// keeps each for the uninstall to give back, as the installation keeps
// what it replaced; the same ini value written by the installation and then
// by its patch comes back as the user had it.
TEST(ZNSfxInstallNeighboursTest, AWholePatchKeepsWhatItWritesOverOfOthers) {
  struct Case {
    const char* what;
    bool installationWritesTheValue;
  };
  const Case cases[] = {{"the installation writes no ini value", false},
                        {"the installation writes the value the patch writes again", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qvtest::ScopedTempDir dir;
    DesktopFolder desktop;
    const std::string ini = desktop.InTasks() + "\\user.ini";
    const std::wstring archive =
        Stage(dir, L"package",
              {{L"##install##\\a.txt", "a"},
               {L"##tasks##.txt", c.installationWritesTheValue ? "ini WriteINIStr \"" + ini + "\" s k install\r\n" : ""}});
    const std::wstring patch = Stage(dir, L"patch",
                                     {{L"##install##\\a.txt", "patched a"},
                                      {L"##install##\\plugin.dll", "the patch's"},
                                      {desktop.InPackage() + L"\\shared.dll", "the patch's"},
                                      {L"##tasks##.txt", "ini WriteINIStr \"" + ini + "\" s k patch\r\n"}});
    const std::wstring install = dir.Join(L"install");
    Write(desktop.Path() + L"\\user.ini", "[s]\r\nk=user\r\n");
    ASSERT_TRUE(Install(archive, install));
    Write(install + L"\\plugin.dll", "another program's");
    Write(desktop.Path() + L"\\shared.dll", "another product's");
    ASSERT_TRUE(Patch(patch, install));
    ASSERT_EQ("the patch's", Read(install + L"\\plugin.dll"));
    EXPECT_TRUE(ZNSfxInstall::Uninstall(install + L"\\" + ZNSfxInstall::kRecordName, nullptr, nullptr));
    EXPECT_EQ("another program's", Read(install + L"\\plugin.dll"));
    EXPECT_EQ("another product's", Read(desktop.Path() + L"\\shared.dll"));
    wchar_t value[64] = {0};
    GetPrivateProfileStringW(L"s", L"k", L"(none)", value, 64, (desktop.Path() + L"\\user.ini").c_str());
    EXPECT_STREQ(L"user", value);
    // Nothing of the installation, its patch or their copies is left.
    for (const auto& item : archive_test::SnapshotOf(install)) {
      if (item.first != L"plugin.dll") ADD_FAILURE() << archive_test::Narrow(item.first) << " is left behind";
    }
  }
}

// Stops a run at the journal's `g_killAtCall`-th flush (of any of its
// journals), the way a kill does.
unsigned g_killAtCall = 0, g_calls = 0;
void KillAtCall(unsigned) {
  if (++g_calls == g_killAtCall) throw Killed();
}

// From the error that fails the run on: holds the patch's file at `path`
// open, sharing nothing (its copy cannot go back over it), when given one;
// and, when told so, the disk is full; and another program writes its file
// at `theirs`, when given one.
class AtAnError : public Recorder {
 public:
  AtAnError(const std::wstring& path, bool diskFull, const std::wstring& theirs = std::wstring())
      : path_(path), theirs_(theirs), diskFull_(diskFull) {}
  ~AtAnError() override {
    if (held_ != INVALID_HANDLE_VALUE) CloseHandle(held_);
  }
  bool OnError(const ZNError& error) override {
    if (!path_.empty() && held_ == INVALID_HANDLE_VALUE)
      held_ = CreateFileW(path_.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (diskFull_ && !full_) full_ = std::make_unique<qvtest::ScopedWriteFailureAfter>(0);
    if (!theirs_.empty() && !archive_test::Exists(theirs_)) Write(theirs_, "another program's");
    return Recorder::OnError(error);
  }
  bool Holds() const { return path_.empty() || held_ != INVALID_HANDLE_VALUE; }
  bool Full() const { return !diskFull_ || full_ != nullptr; }

 private:
  std::wstring path_, theirs_;
  bool diskFull_;
  HANDLE held_ = INVALID_HANDLE_VALUE;
  std::unique_ptr<qvtest::ScopedWriteFailureAfter> full_;
};

// A failed patch keeps only the ini values of files that did not come back
// (here none: one copy of another file could not go back, or the disk is
// full from its failure on, so that its journal cannot be written whole
// again): the value it wrote into the user's ini came back with the file,
// and one kept besides would later put the value the patch found back over
// another program's.
TEST(ZNSfxInstallNeighboursTest, AFailedPatchKeepsNoIniValueItsFileGaveBack) {
  struct Case {
    const char* what;
    bool holds, diskFull;
  };
  const Case cases[] = {{"a copy of another file stays", true, false},
                        {"the disk is full", false, true},
                        {"both", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qvtest::ScopedTempDir dir;
    DesktopFolder desktop;
    const std::string ini = desktop.InTasks() + "\\user.ini";
    const std::wstring userIni = desktop.Path() + L"\\user.ini";
    const std::wstring install = dir.Join(L"install");
    Write(userIni, "[s]\r\nk=user\r\n");
    ASSERT_TRUE(Install(Stage(dir, L"package",
                              {{L"##install##\\a.txt", "a"},
                               {L"##tasks##.txt", "ini WriteINIStr \"" + ini + "\" s k install\r\n"}}),
                        install));
    {
      ZNSfxInstall installer(Stage(dir, L"patch",
                                   {{L"##install##\\a.txt", "patched a"},
                                    {L"##tasks##.txt", "ini WriteINIStr \"" + ini + "\" s k patch\r\n"
                                                       "run nosuch-program.exe\r\n"}}),
                             ZnLib::kRegInstallDefaultView);
      AtAnError progress(c.holds ? install + L"\\a.txt" : std::wstring(), c.diskFull);
      installer.SetProgress(&progress);
      ASSERT_TRUE(installer.Load(false));
      EXPECT_FALSE(installer.InstallPatch(install));
      ASSERT_TRUE(progress.Holds());
      ASSERT_TRUE(progress.Full());
    }
    const auto value = [&userIni] {
      wchar_t text[64] = {0};
      GetPrivateProfileStringW(L"s", L"k", L"(none)", text, 64, userIni.c_str());
      return std::wstring(text);
    };
    ASSERT_EQ(L"install", value());
    // Another program writes there what the patch had written.
    ASSERT_TRUE(WritePrivateProfileStringW(L"s", L"k", L"patch", userIni.c_str()));
    ZNSfxInstall::Uninstall(install + L"\\" + ZNSfxInstall::kRecordName, nullptr, nullptr);
    EXPECT_EQ(L"patch", value()) << "another program's value was not kept";
  }
}

// A failed patch whose task removed a place the installation kept a copy
// for leaves the place whose it was, and the copy going back where it would
// have: another program's file that took the installation's place, in a
// folder the task removed, stays theirs, and so does one it wrote there
// after the task removed the installation's own (before the failure, at
// the rollback's look at the place, or before a kill stopped the rollback
// ahead of its journal written whole); the installation's own file, put
// back from the task's copy on a disk full from the failure on (no journal
// written whole again), is still the installation's, and the user's file
// comes back over it; a file another program writes over it later is
// theirs.
// The other program's file as the rollback is about to give a copy back:
// its path, and whether the rollback has begun.
std::wstring g_writtenAtTheLook;
bool g_rollingBack = false, g_wroteAtTheLook = false;
void WriteAtTheRollbacksLook(ZNSfxInstall::Probe probe, const std::wstring& path) {
  if (probe != ZNSfxInstall::Probe::kGivingBack || !g_rollingBack || _wcsicmp(path.c_str(), g_writtenAtTheLook.c_str()) != 0 ||
      archive_test::Exists(path)) {
    return;
  }
  Write(path, "another program's");
  g_wroteAtTheLook = true;
}
TEST(ZNSfxInstallNeighboursTest, AFailedPatchsRemovalLeavesEachPlaceWhoseItWas) {
  enum Theirs { kNone, kAtTheError, kAtTheRollbacksLook, kAfterThePatch };
  // Whole, or killed at the error (before the rollback), or at the
  // rollback's first flush (before its journal is written whole).
  enum Kill { kNotKilled, kKilledAtTheError, kKilledInTheRollback };
  struct Case {
    const char* what;
    bool folder;
    Theirs theirs;
    Kill killed;
    // The patch writes the place too, before its task removes it.
    bool patchWrites;
  };
  const Case cases[] = {
      {"another program's file, in a folder the task removes", true, kNone, kNotKilled, false},
      {"the installation's own file, the disk full", false, kNone, kNotKilled, false},
      {"another program's file, written after the task removed ours", false, kAtTheError, kNotKilled, false},
      {"the same where the patch wrote the place first", false, kAtTheError, kNotKilled, true},
      {"the same, the patch killed at its error", false, kAtTheError, kKilledAtTheError, true},
      {"the same, the rollback killed before its journal is written whole", false, kAtTheError,
       kKilledInTheRollback, true},
      {"another program's file, written between the rollback's look and its move", false, kAtTheRollbacksLook,
       kNotKilled, true},
      {"another program's file, written after the patch that wrote the place failed on a full disk", false,
       kAfterThePatch, kNotKilled, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qvtest::ScopedTempDir dir;
    const std::wstring install = dir.Join(L"install");
    const std::wstring place = install + L"\\data\\shared.txt";
    Write(place, "the user's");
    ASSERT_TRUE(Install(Stage(dir, L"package",
                              {{L"##install##\\a.txt", "a"},
                               {L"##install##\\data\\shared.txt", "the package's"},
                               {L"##tasks##.txt", c.folder ? "DeleteFile \"##install##\\data\\shared.txt\"\r\n" : ""}}),
                        install));
    if (c.folder) Write(place, "another program's");
    const std::string removes = c.folder ? "##install##\\data" : "##install##\\data\\shared.txt";
    bool killed = false;
    {
      std::map<std::wstring, std::string> files = {
          {L"##install##\\a.txt", "patched a"},
          {L"##tasks##.txt", "DeleteFile \"" + removes + "\"\r\nrun nosuch-program.exe\r\n"}};
      if (c.patchWrites) files[L"##install##\\data\\shared.txt"] = "the patch's";
      ZNSfxInstall installer(Stage(dir, L"patch", files), ZnLib::kRegInstallDefaultView);
      class Failing : public AtAnError {
       public:
        Failing(const Case& c, const std::wstring& place)
            : AtAnError(std::wstring(), !c.folder && (c.theirs == kNone || c.theirs == kAfterThePatch),
                        c.theirs == kAtTheError ? place : std::wstring()),
              killed_(c.killed) {}
        bool OnError(const ZNError& error) override {
          // The rollback begins: a kill stops it at its first flush.
          if (killed_ == kKilledInTheRollback) g_killAtCall = g_calls + 1;
          g_rollingBack = true;
          const bool goOn = AtAnError::OnError(error);
          if (killed_ == kKilledAtTheError) throw Killed();
          return goOn;
        }

       private:
        Kill killed_;
      } progress(c, place);
      g_calls = 0;
      g_killAtCall = 0;
      g_rollingBack = false;
      g_wroteAtTheLook = false;
      g_writtenAtTheLook = c.theirs == kAtTheRollbacksLook ? place : std::wstring();
      ZnLib::ZNInstallJournal::SetStepHookForTesting(KillAtCall);
      ZNSfxInstall::SetProbeHookForTesting(WriteAtTheRollbacksLook);
      installer.SetProgress(&progress);
      ASSERT_TRUE(installer.Load(false));
      try {
        EXPECT_FALSE(installer.InstallPatch(install));
      } catch (const Killed&) {
        killed = true;
      }
      ZnLib::ZNInstallJournal::SetStepHookForTesting(nullptr);
      ZNSfxInstall::SetProbeHookForTesting(nullptr);
      ASSERT_TRUE(progress.Full());
    }
    ASSERT_EQ(c.killed != kNotKilled, killed);
    ASSERT_EQ(c.theirs == kAtTheRollbacksLook, g_wroteAtTheLook);
    if (c.theirs == kAfterThePatch) {
      ASSERT_EQ("the package's", Read(place));
      Write(place, "another program's");
    }
    const std::wstring record = install + L"\\" + ZNSfxInstall::kRecordName;
    if (c.folder || c.theirs != kNone) {
      EXPECT_EQ("another program's", Read(place));
      EXPECT_FALSE(ZNSfxInstall::Uninstall(record, nullptr, nullptr));
      EXPECT_EQ("another program's", Read(place));
      ASSERT_TRUE(DeleteFileW(place.c_str()));
    } else {
      EXPECT_EQ("the package's", Read(place));
    }
    EXPECT_TRUE(ZNSfxInstall::Uninstall(record, nullptr, nullptr));
    EXPECT_EQ("the user's", Read(place));
  }
}

// A patch killed anywhere leaves the installation's notes of the places it
// did not write as they were: a file another program wrote since where the
// installation's own task had removed the one it replaced is theirs, and
// the uninstall keeps both it and the copy until they take theirs away.
TEST(ZNSfxInstallNeighboursTest, APatchKilledAnywhereKeepsTheNotesOfPlacesItDidNotWrite) {
  for (int at = 0;; ++at) {
    SCOPED_TRACE("killed at node " + std::to_string(at));
    qvtest::ScopedTempDir dir;
    const std::wstring archive = Stage(dir, L"package",
                                       {{L"##install##\\a.txt", "a"},
                                        {L"##install##\\shared.txt", "the package's"},
                                        {L"##tasks##.txt", "DeleteFile \"##install##\\shared.txt\"\r\n"}});
    const std::wstring patch =
        Stage(dir, L"patch", {{L"##install##\\a.txt", "patched a"}, {L"##install##\\sub\\b.txt", "b"}});
    const std::wstring install = dir.Join(L"install");
    const std::wstring shared = install + L"\\shared.txt";
    Write(shared, "the user's");
    ASSERT_TRUE(Install(archive, install));
    ASSERT_FALSE(archive_test::Exists(shared));
    bool killed = false;
    try {
      ZNSfxInstall installer(patch, ZnLib::kRegInstallDefaultView);
      KillAt progress(at);
      installer.SetProgress(&progress);
      ASSERT_TRUE(installer.Load(false));
      installer.InstallPatch(install);
    } catch (const Killed&) {
      killed = true;
    }
    ASSERT_TRUE(killed) << "the end of the extraction is a kill point too";
    Write(shared, "another program's");
    const std::wstring record = install + L"\\" + ZNSfxInstall::kRecordName;
    EXPECT_FALSE(ZNSfxInstall::Uninstall(record, nullptr, nullptr));
    EXPECT_EQ("another program's", Read(shared));
    ASSERT_TRUE(DeleteFileW(shared.c_str()));
    EXPECT_TRUE(ZNSfxInstall::Uninstall(record, nullptr, nullptr));
    EXPECT_EQ("the user's", Read(shared));
    // The end of the extraction comes after the nodes: every point is met.
    if (at > 8) break;
  }
}

// The installation replaced the user's shared.txt, and its own task removed
// its file again; another program then wrote its own there, and a patch
// writes over that. Whole, failed, or killed anywhere (then run again
// whole), the patch keeps the other program's file: the uninstall gives it
// back, keeps the user's copy (the other program's file took its place) and
// fails, and gives the user's file back once the other program took its
// own away. Where a third program then wrote over the patch's file and the
// patch ran again, each comes back in turn, the newest first.
TEST(ZNSfxInstallNeighboursTest, AFileThatTookTheInstallationsPlaceIsKeptByAPatchThatWritesOverIt) {
  struct Ending {
    bool failing = false;
    int node = -1;
    unsigned flush = 0;
    bool thirdThenAgain = false;
    bool removesThenFails = false;
  };
  std::vector<Ending> endings(4);
  endings[1].failing = true;
  endings[2].thirdThenAgain = true;
  endings[3].removesThenFails = true;
  for (int node = 0; node < 8; ++node) endings.push_back({false, node, 0, false, false});
  for (unsigned flush = 1; flush < 12; ++flush) endings.push_back({false, -1, flush, false, false});
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.removesThenFails ? std::string("a patch whose task removes it, then one fails")
                 : ending.thirdThenAgain ? std::string("a third program's file, patched again")
                 : ending.failing      ? std::string("a patch whose task fails")
                 : ending.node >= 0  ? "killed at node " + std::to_string(ending.node)
                 : ending.flush != 0 ? "killed at journal flush " + std::to_string(ending.flush) +
                                           ", then patched again"
                                     : std::string("a whole patch"));
    qvtest::ScopedTempDir dir;
    const std::wstring archive = Stage(dir, L"package",
                                       {{L"##install##\\a.txt", "a"},
                                        {L"##install##\\shared.txt", "the package's"},
                                        {L"##tasks##.txt", "DeleteFile \"##install##\\shared.txt\"\r\n"}});
    const std::map<std::wstring, std::string> patchFiles = {{L"##install##\\a.txt", "patched a"},
                                                            {L"##install##\\shared.txt", "the patch's"}};
    std::map<std::wstring, std::string> failingFiles = patchFiles;
    failingFiles[L"##tasks##.txt"] = "run nosuch-program.exe\r\n";
    const std::wstring patch = Stage(dir, L"patch", patchFiles);
    const std::wstring failing = Stage(dir, L"failing", failingFiles);
    const std::wstring removes = Stage(dir, L"removes",
                                       {{L"##install##\\a.txt", "patched a"},
                                        {L"##tasks##.txt", "DeleteFile \"##install##\\shared.txt\"\r\n"
                                                           "run nosuch-program.exe\r\n"}});
    const std::wstring install = dir.Join(L"install");
    const std::wstring shared = install + L"\\shared.txt";
    Write(shared, "the user's");
    ASSERT_TRUE(Install(archive, install));
    ASSERT_FALSE(archive_test::Exists(shared));
    Write(shared, "another program's");
    bool killed = false, done = false;
    g_calls = 0;
    g_killAtCall = ending.flush;
    if (ending.flush != 0) ZnLib::ZNInstallJournal::SetStepHookForTesting(KillAtCall);
    try {
      ZNSfxInstall installer(ending.removesThenFails ? removes : ending.failing ? failing : patch,
                             ZnLib::kRegInstallDefaultView);
      KillAt progress(ending.node);
      if (ending.node >= 0) installer.SetProgress(&progress);
      ASSERT_TRUE(installer.Load(false));
      done = installer.InstallPatch(install);
    } catch (const Killed&) {
      killed = true;
    }
    ZnLib::ZNInstallJournal::SetStepHookForTesting(nullptr);
    if (ending.flush != 0 && !killed) break;
    EXPECT_EQ(ending.node >= 0 || ending.flush != 0, killed) << "the end of the extraction is a kill point too";
    const bool fails = ending.failing || ending.removesThenFails;
    EXPECT_EQ(!killed && !fails, done);
    if (fails) EXPECT_EQ("another program's", Read(shared));
    if (ending.flush != 0) ASSERT_TRUE(Patch(patch, install));
    if (ending.thirdThenAgain) {
      Write(shared, "a third program's");
      ASSERT_TRUE(Patch(patch, install));
    }
    if (done || ending.flush != 0) EXPECT_EQ("the patch's", Read(shared));
    const std::wstring record = install + L"\\" + ZNSfxInstall::kRecordName;
    if (ending.thirdThenAgain) {
      EXPECT_FALSE(ZNSfxInstall::Uninstall(record, nullptr, nullptr));
      EXPECT_EQ("a third program's", Read(shared));
      ASSERT_TRUE(DeleteFileW(shared.c_str()));
    }
    EXPECT_FALSE(ZNSfxInstall::Uninstall(record, nullptr, nullptr));
    EXPECT_EQ("another program's", Read(shared));
    ASSERT_TRUE(DeleteFileW(shared.c_str()));
    EXPECT_TRUE(ZNSfxInstall::Uninstall(record, nullptr, nullptr));
    EXPECT_EQ("the user's", Read(shared));
    for (const auto& item : archive_test::SnapshotOf(install)) {
      if (item.first != L"shared.txt") ADD_FAILURE() << archive_test::Narrow(item.first) << " is left";
    }
  }
}

// A whole patch whose installation's journal cannot be written whole again
// (the disk refuses the new one) has noted, in the few bytes it appended
// first, what it left where it kept another owner's file: a file a third
// program writes over the patch's later is theirs, and the copy goes back
// only once they took it away. The other owner's file is one in the folder
// no note names, or one that took the place of the installation's own.
unsigned g_rewritesRefused = 0;
BOOL RefuseJournalRewrites(HANDLE file, const void* data, DWORD count, DWORD* done) {
  // Staged as "<journal>.<process>-<n>.new".
  static const std::wstring kStaged = std::wstring(L"\\") + ZNSfxInstall::kRecordName + L".journal.";
  static const std::wstring kNew = L".new";
  std::wstring name(MAX_PATH + 1, L'\0');
  name.resize(GetFinalPathNameByHandleW(file, &name[0], MAX_PATH, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS));
  const size_t at = name.find_last_of(L'\\');
  if (at != std::wstring::npos && _wcsnicmp(name.c_str() + at, kStaged.c_str(), kStaged.size()) == 0 &&
      name.size() >= at + kStaged.size() + kNew.size() &&
      _wcsicmp(name.c_str() + name.size() - kNew.size(), kNew.c_str()) == 0) {
    ++g_rewritesRefused;
    if (done != nullptr) *done = 0;
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
  }
  return WriteFile(file, data, count, done, nullptr);
}
TEST(ZNSfxInstallNeighboursTest, AWholePatchWhoseJournalCannotBeWrittenWholeKeepsWhatItNoted) {
  struct Case {
    const char* what;
    // The installation replaced the user's file there and its task removed
    // its own again, before the other program wrote theirs.
    bool tookInstallationsPlace;
  };
  const Case cases[] = {{"another program's file no note names", false},
                        {"another program's file that took the installation's place", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qvtest::ScopedTempDir dir;
    const std::wstring install = dir.Join(L"install");
    const std::wstring place = install + L"\\shared.txt";
    std::map<std::wstring, std::string> package = {{L"##install##\\a.txt", "a"}};
    if (c.tookInstallationsPlace) {
      package[L"##install##\\shared.txt"] = "the package's";
      package[L"##tasks##.txt"] = "DeleteFile \"##install##\\shared.txt\"\r\n";
      Write(place, "the user's");
    }
    ASSERT_TRUE(Install(Stage(dir, L"package", package), install));
    ASSERT_FALSE(archive_test::Exists(place));
    Write(place, "another program's");
    const std::wstring patch =
        Stage(dir, L"patch", {{L"##install##\\a.txt", "patched a"}, {L"##install##\\shared.txt", "the patch's"}});
    g_rewritesRefused = 0;
    ZnLib::ZNFile::SetWriteFunctionForTesting(RefuseJournalRewrites);
    const bool done = Patch(patch, install);
    ZnLib::ZNFile::SetWriteFunctionForTesting(nullptr);
    ASSERT_TRUE(done);
    ASSERT_NE(0u, g_rewritesRefused) << "the journal was not written whole again";
    ASSERT_EQ("the patch's", Read(place));
    Write(place, "a third program's");
    const std::wstring record = install + L"\\" + ZNSfxInstall::kRecordName;
    EXPECT_FALSE(ZNSfxInstall::Uninstall(record, nullptr, nullptr));
    EXPECT_EQ("a third program's", Read(place));
    ASSERT_TRUE(DeleteFileW(place.c_str()));
    EXPECT_EQ(!c.tookInstallationsPlace, ZNSfxInstall::Uninstall(record, nullptr, nullptr));
    EXPECT_EQ("another program's", Read(place));
    if (c.tookInstallationsPlace) {
      ASSERT_TRUE(DeleteFileW(place.c_str()));
      EXPECT_TRUE(ZNSfxInstall::Uninstall(record, nullptr, nullptr));
      EXPECT_EQ("the user's", Read(place));
    }
  }
}

// A patch that could not rename another owner's file into its copies named
// that copy whole and then made one of its own: the first, never made, says
// nothing of the place. A later patch writes over the first one's file as
// the installation's own, and the uninstall gives the other owner's file
// back first.
TEST(ZNSfxInstallNeighboursTest, AMarkedCopyNeverMadeBeforeOneThatWasLeavesThePlaceAsItWas) {
  qvtest::ScopedTempDir dir;
  const std::wstring install = dir.Join(L"install");
  const std::wstring shared = install + L"\\shared.txt";
  Write(shared, "the user's");
  ASSERT_TRUE(Install(Stage(dir, L"package",
                            {{L"##install##\\a.txt", "a"},
                             {L"##install##\\shared.txt", "the package's"},
                             {L"##tasks##.txt", "DeleteFile \"##install##\\shared.txt\"\r\n"}}),
                      install));
  Write(shared, "another program's");
  ASSERT_TRUE(Patch(Stage(dir, L"patch", {{L"##install##\\a.txt", "patched a"}, {L"##install##\\shared.txt", "the patch's"}}),
                    install));
  const std::wstring journalPath = install + L"\\" + ZNSfxInstall::kRecordName + ZnLib::ZNInstallJournal::kSuffix;
  ZnLib::ZNInstallJournal::Contents journal;
  bool there = false;
  ASSERT_TRUE(ZnLib::ZNInstallJournal::Read(journalPath, journal, there));
  ASSERT_EQ(1u, journal.tookPlace.size());
  const auto kept = *journal.tookPlace.begin();
  // Named as the next copy would be, and never made.
  const std::pair<std::wstring, std::wstring> never{kept.first, kept.second + L"9"};
  journal.copies.insert(std::find(journal.copies.begin(), journal.copies.end(), kept), never);
  journal.whole[never] = ZnLib::ZNInstallJournal::kAnySize;
  journal.tookPlace.insert(never);
  ASSERT_TRUE(ZnLib::ZNInstallJournal::Write(journalPath, journal));
  ASSERT_TRUE(Patch(Stage(dir, L"again", {{L"##install##\\a.txt", "patched a again"},
                                          {L"##install##\\shared.txt", "the second patch's"}}),
                    install));
  EXPECT_EQ("the second patch's", Read(shared));
  const std::wstring record = install + L"\\" + ZNSfxInstall::kRecordName;
  EXPECT_FALSE(ZNSfxInstall::Uninstall(record, nullptr, nullptr));
  EXPECT_EQ("another program's", Read(shared));
  ASSERT_TRUE(DeleteFileW(shared.c_str()));
  EXPECT_TRUE(ZNSfxInstall::Uninstall(record, nullptr, nullptr));
  EXPECT_EQ("the user's", Read(shared));
}

// A marked file on the desktop held open by its owner, without leave to
// remove it: the walk passes over it (it cannot remove it), and so does a
// task that removes it; whether the run then fails or is whole the file
// keeps its bytes and its marks. The run knows its removal was refused: the
// file is the owner's as it stands, its copy goes at once, and no copy is
// left anywhere. An owner who writes its file again later (in place, or
// anew) meets no undo that waits on it, nor one that puts the old bytes
// back (a run killed after it passed over the file).
TEST(ZNSfxInstallNeighboursTest, AFileTheWalkCannotRemoveKeepsItsMarks) {
  // The owner may write its file again once the run is over, in place or
  // anew (removed and made again): still theirs, and no undo waits on it.
  enum class Since { kNothing, kInPlace, kAnew };
  struct Case {
    const char* what;
    const char* tasks;
    bool done;
    Since since;
    bool killed;  // at the end of its extraction, past the walk; or at the error of a task
    bool byTask;  // a task removes the file, which the package does not write
    bool inFolder = false;  // the file is in a folder, which the task removes
  };
  const Case cases[] = {
      {"a run that fails", "run nosuch-program.exe\r\n", false, Since::kNothing, false, false},
      {"a whole run", "", true, Since::kNothing, false, false},
      {"a whole run, the owner writing its file again in place", "", true, Since::kInPlace, false, false},
      {"a whole run, the owner making its file anew", "", true, Since::kAnew, false, false},
      {"a run that fails, the owner making its file anew", "run nosuch-program.exe\r\n", false, Since::kAnew,
       false, false},
      {"a run killed, the owner writing its file again in place", "", false, Since::kInPlace, true, false},
      {"a run killed, the owner making its file anew", "", false, Since::kAnew, true, false},
      {"a task's removal, a run that fails, the owner writing again in place", "run nosuch-program.exe\r\n", false,
       Since::kInPlace, false, true},
      {"a task's removal, a whole run, the owner making its file anew", "", true, Since::kAnew, false, true},
      {"a task's removal, a run killed at the next task, the owner writing again in place",
       "run nosuch-program.exe\r\n", false, Since::kInPlace, true, true},
      {"a task's removal of its folder, a run that fails, the owner writing again in place",
       "run nosuch-program.exe\r\n", false, Since::kInPlace, false, true, true},
      {"a task's removal of its folder, a run killed at the next task, the owner writing again in place",
       "run nosuch-program.exe\r\n", false, Since::kInPlace, true, true, true}};
  const DWORD marks = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qvtest::ScopedTempDir dir;
    DesktopFolder desktop;
    std::map<std::wstring, std::string> files = {{L"##install##\\a.txt", "a"}, {L"##tasks##.txt", c.tasks}};
    if (c.byTask) {
      files[L"##tasks##.txt"] =
          "DeleteFile \"" + desktop.InTasks() + (c.inFolder ? "\\dir" : "\\held.txt") + "\"\r\n" + c.tasks;
    } else {
      files[desktop.InPackage() + L"\\held.txt"] = "the package's";
    }
    const std::wstring archive = Stage(dir, L"package", files);
    const std::wstring held = desktop.Path() + (c.inFolder ? L"\\dir\\held.txt" : L"\\held.txt");
    Write(held, "the user's");
    ASSERT_TRUE(SetFileAttributesW(held.c_str(), marks));
    const HANDLE holder =
        CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, holder);
    const std::wstring install = dir.Join(L"install");
    bool done = false;
    if (c.killed) {
      ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
      KillAt atTheEnd(1 << 20);
      KilledAtAnError atTheError;
      installer.SetProgress(c.byTask ? static_cast<Recorder*>(&atTheError) : &atTheEnd);
      ASSERT_TRUE(installer.Load(false));
      EXPECT_THROW(installer.Extract(install), Killed);
    } else {
      done = Install(archive, install);
    }
    CloseHandle(holder);
    EXPECT_EQ(c.done, done);
    EXPECT_EQ("the user's", Read(held));
    EXPECT_EQ(marks, GetFileAttributesW(held.c_str()) & (marks | FILE_ATTRIBUTE_NORMAL));
    std::string theirs = "the user's";
    DWORD theirMarks = marks;
    if (c.since != Since::kNothing) {
      theirs = "the user's, written since";
      theirMarks = 0;
      SetFileAttributesW(held.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (c.since == Since::kAnew) {
        ASSERT_TRUE(DeleteFileW(held.c_str()));
      }
      Write(held, theirs);
    }
    const std::wstring record = install + L"\\" + ZNSfxInstall::kRecordName;
    if (done || archive_test::Exists(record + L".journal")) {
      EXPECT_TRUE(ZNSfxInstall::Uninstall(record, nullptr, nullptr));
      EXPECT_EQ(theirs, Read(held));
      EXPECT_EQ(theirMarks, GetFileAttributesW(held.c_str()) & marks);
    }
    ExpectNothingLeftIn(install);
    SetFileAttributesW(held.c_str(), FILE_ATTRIBUTE_NORMAL);
  }
}

// Another program's file under the name the package reads its task list
// by, held without leave to remove it, in an install folder where a file
// that cannot be removed is passed over (on the desktop): the package's
// list can be neither written nor read, and the run fails rather than
// install without its tasks. The other program's file stays as it was, and
// stays theirs: a run killed past it keeps no copy of it for the undo to
// put back over what they write since.
TEST(ZNSfxInstallNeighboursTest, ATaskListThatCannotBeWrittenFailsTheRun) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "a run killed once its extraction is over" : "a run to its end");
    qvtest::ScopedTempDir dir;
    DesktopFolder desktop;
    const std::wstring archive = Stage(
        dir, L"package",
        {{L"##install##\\a.txt", "a"}, {L"##tasks##.txt", "ini WriteINIStr \"##install##\\p.ini\" s k v\r\n"}});
    const std::wstring install = desktop.Path() + L"\\app";
    const std::wstring theirs = install + L"\\##tasks##.txt";
    Write(theirs, "another program's");
    const HANDLE holder = CreateFileW(theirs.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, holder);
    bool done = false;
    {
      ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
      KillAt atTheEnd(1 << 20);
      if (killed) installer.SetProgress(&atTheEnd);
      ASSERT_TRUE(installer.Load(false));
      try {
        done = installer.Extract(install);
      } catch (const Killed&) {
      }
    }
    CloseHandle(holder);
    EXPECT_FALSE(done) << "the run went on without its tasks";
    EXPECT_EQ("another program's", Read(theirs));
    EXPECT_FALSE(archive_test::Exists(install + L"\\p.ini"));
    const std::wstring record = install + L"\\" + ZNSfxInstall::kRecordName;
    EXPECT_FALSE(archive_test::Exists(record));
    Write(theirs, "another program's, written since");
    if (archive_test::Exists(record + L".journal")) EXPECT_TRUE(ZNSfxInstall::Uninstall(record, nullptr, nullptr));
    EXPECT_EQ("another program's, written since", Read(theirs));
  }
}

// A file of the user's under a name the package writes and its patch's task
// removes. One the installation replaced goes with the patch's removal (also
// one its owner holds with leave to remove it, whose name goes when they
// close it), and the uninstall gives it back. One the installation passed
// over (its owner held it then, without leave to remove it) stays its
// owner's: the patch leaves it, and so does the uninstall.
TEST(ZNSfxInstallNeighboursTest, AFileAPatchsTaskRemovesIsGivenBackOrLeftToItsOwner) {
  struct Case {
    const char* what;
    bool heldAtInstall, heldAtPatch;
  };
  const Case cases[] = {{"replaced by the installation", false, false},
                        {"replaced, and held with leave to remove it during the patch", false, true},
                        {"passed over by the installation", true, false},
                        {"passed over, and held with leave to remove it during the patch", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UsersDesktopFile f;
    const std::wstring& user = f.user;
    const auto hold = [&user](bool held, DWORD share) {
      return held ? CreateFileW(user.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr)
                  : INVALID_HANDLE_VALUE;
    };
    HANDLE holder = hold(c.heldAtInstall, FILE_SHARE_READ | FILE_SHARE_WRITE);
    const bool installed = Install(f.archive, f.install);
    if (holder != INVALID_HANDLE_VALUE) CloseHandle(holder);
    ASSERT_TRUE(installed);
    ASSERT_EQ(c.heldAtInstall ? "the user's" : "the package's", Read(user));
    holder = hold(c.heldAtPatch, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    const bool patched = Patch(f.removes, f.install);
    if (holder != INVALID_HANDLE_VALUE) CloseHandle(holder);
    ASSERT_TRUE(patched);
    EXPECT_EQ(c.heldAtInstall ? "the user's" : "(gone)", Read(user));
    EXPECT_TRUE(ZNSfxInstall::Uninstall(f.install + L"\\" + ZNSfxInstall::kRecordName, nullptr, nullptr));
    EXPECT_EQ("the user's", Read(user));
    ExpectNothingLeftIn(f.install);
  }
}

// A place the installation passed over whose owner let its file go, and a
// patch then wrote: the file there is the patch's, which a later patch's
// task removes, and the uninstall too. One whose owner still held it, so
// that the patch passed over it again, stays the owner's throughout.
TEST(ZNSfxInstallNeighboursTest, APassedOverPlaceAPatchWritesIsThePatchs) {
  struct Case {
    const char* what;
    bool stillHeld, laterPatchRemoves;
  };
  const Case cases[] = {{"the uninstall removes the patch's file", false, false},
                        {"a later patch's task removes the patch's file", false, true},
                        {"held through the patch, which passes over it again", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UsersDesktopFile f;
    const std::wstring writes = Stage(
        f.dir, L"writes", {{L"##install##\\a.txt", "patched a"}, {f.desktop.InPackage() + L"\\m.txt", "the patch's"}});
    HANDLE holder = CreateFileW(f.user.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    const bool installed = Install(f.archive, f.install);
    if (!c.stillHeld) CloseHandle(holder);
    ASSERT_TRUE(installed);
    ASSERT_EQ("the user's", Read(f.user));
    if (!c.stillHeld) {
      ASSERT_TRUE(DeleteFileW(f.user.c_str()));
    }
    ASSERT_TRUE(Patch(writes, f.install));
    if (c.stillHeld) CloseHandle(holder);
    if (c.laterPatchRemoves) ASSERT_TRUE(Patch(f.removes, f.install));
    const std::string left = c.stillHeld ? "the user's" : "(gone)";
    EXPECT_EQ(c.laterPatchRemoves ? left : "the patch's", Read(f.user));
    EXPECT_TRUE(ZNSfxInstall::Uninstall(f.install + L"\\" + ZNSfxInstall::kRecordName, nullptr, nullptr));
    EXPECT_EQ(left, Read(f.user));
    ExpectNothingLeftIn(f.install);
  }
}

// What a patch's task removes that no record names is the package's to
// remove, as before: a file the installed program made in its folder (a
// cache, say), and what another program put in a folder of the package's.
// The uninstall waits on none of it, nor makes any of it again, when the
// program makes its file again.
TEST(ZNSfxInstallNeighboursTest, WhatAPatchsTaskRemovesThatNoRecordNamesStaysRemoved) {
  struct Case {
    const char* what;
    const char* removed;  // as the task names it below the install folder
    const wchar_t* theirs;
    const wchar_t* madeAgain;  // by the program, after the patch; or none
  };
  const Case cases[] = {{"the program's cache", "cache.dat", L"cache.dat", L"cache.dat"},
                        {"a folder of the package's, another program's file in it", "d\\e", L"d\\e\\theirs.dat",
                         nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qvtest::ScopedTempDir dir;
    const std::wstring archive =
        Stage(dir, L"package", {{L"##install##\\a.txt", "a"}, {L"##install##\\d\\e\\x.txt", "x"}});
    const std::wstring patch =
        Stage(dir, L"patch",
              {{L"##install##\\a.txt", "patched a"},
               {L"##tasks##.txt", std::string("DeleteFile \"##install##\\") + c.removed + "\"\r\n"}});
    const std::wstring install = dir.Join(L"install");
    ASSERT_TRUE(Install(archive, install));
    Write(install + L"\\" + c.theirs, "another program's");
    ASSERT_TRUE(Patch(patch, install));
    ASSERT_FALSE(archive_test::Exists(install + L"\\" + c.theirs));
    if (c.madeAgain != nullptr) Write(install + L"\\" + c.madeAgain, "the program's, again");
    EXPECT_TRUE(ZNSfxInstall::Uninstall(install + L"\\" + ZNSfxInstall::kRecordName, nullptr, nullptr));
    for (const auto& item : archive_test::SnapshotOf(install)) {
      if (c.madeAgain != nullptr && item.first == c.madeAgain && item.second.bytes == "the program's, again") continue;
      ADD_FAILURE() << archive_test::Narrow(item.first) << " is in the install folder after the uninstall";
    }
  }
}

// Two nodes of a package reach one file (the desktop named as itself and
// within the profile, or the install folder named twice). The first cannot
// remove what stands there; before the second, its holder lets go, or
// another program writes the file and holds it. The second decides what
// the copy is of: a failed run leaves the user's file as it was.
TEST(ZNSfxInstallNeighboursTest, AnotherNodeOfTheSameTargetDecidesWhatItsCopyIsOf) {
  wchar_t profileBuffer[MAX_PATH + 1] = {0}, programsBuffer[MAX_PATH + 1] = {0};
  ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, profileBuffer, CSIDL_PROFILE, FALSE));
  ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, programsBuffer, CSIDL_PROGRAM_FILES, FALSE));
  const std::wstring profile = profileBuffer;
  ASSERT_EQ(0, _wcsnicmp(Desktop().c_str(), (profile + L"\\").c_str(), profile.size() + 1));
  for (const bool onDesktop : {true, false}) {
    SCOPED_TRACE(onDesktop ? "on the desktop, held at the first node and let go before the second"
                           : "in a folder of programs, taken by the first node, another program's held at the second");
    qvtest::ScopedTempDir dir;
    DesktopFolder desktop;
    const std::wstring programs = programsBuffer + (L"\\" + desktop.Name());
    archive_test::RemoveTree(programs);
    const std::wstring install = onDesktop ? dir.Join(L"install") : programs;
    const std::wstring user = onDesktop ? desktop.Path() + L"\\m.txt" : programs + L"\\m.txt";
    const std::wstring first = onDesktop ? desktop.InPackage() + L"\\m.txt" : L"##install##\\m.txt";
    const std::wstring second = onDesktop ? L"##my_user##\\" + Desktop().substr(profile.size() + 1) + L"\\" +
                                                desktop.Name() + L"\\m.txt"
                                          : L"##program_files##\\" + desktop.Name() + L"\\m.txt";
    const std::wstring archive = Stage(dir, L"package",
                                       {{L"##install##\\a.txt", "a"},
                                        {first, "the package's (1)"},
                                        {second, "the package's (2)"},
                                        {L"##tasks##.txt", "run nosuch-program.exe\r\n"}});
    Write(user, "the user's");
    const auto hold = [&user] {
      return CreateFileW(user.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                         nullptr);
    };
    HANDLE holder = onDesktop ? hold() : INVALID_HANDLE_VALUE;
    int seen = 0;
    Recorder progress;
    progress.onNodeBegin = [&](const ZnLib::ZNTocNode& node) {
      if (_wcsicmp(node.name.c_str(), L"m.txt") != 0 || ++seen != 2) return;
      if (onDesktop) {
        CloseHandle(holder);
        holder = INVALID_HANDLE_VALUE;
      } else {
        Write(user, "another program's");
        holder = hold();
      }
    };
    bool installed = true;
    {
      ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
      installer.SetProgress(&progress);
      ASSERT_TRUE(installer.Load(false));
      installed = installer.Extract(install);
    }
    if (holder != INVALID_HANDLE_VALUE) CloseHandle(holder);
    EXPECT_EQ(2, seen);
    EXPECT_FALSE(installed);
    const std::wstring record = install + L"\\" + ZNSfxInstall::kRecordName;
    if (archive_test::Exists(record + ZnLib::ZNInstallJournal::kSuffix)) {
      ZNSfxInstall::Uninstall(record, nullptr, nullptr);
    }
    const std::string after = Read(user);
    archive_test::RemoveTree(programs);
    EXPECT_EQ("the user's", after);
  }
}

// A file on the desktop held open by its owner with leave to remove it: the
// walk's removal only marks it (Wine), the package's file cannot be made in
// its place, and the name goes when the owner closes it. Neither a failed
// run nor a whole one can tell: the copy stays named, and the next undo (an
// uninstall, or a run into the same folder) gives the user's bytes back
// once the name is free.
TEST(ZNSfxInstallNeighboursTest, AFileRemovedUnderItsHolderComesBackFromTheNamedCopy) {
  for (const bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "a run that fails" : "a whole run");
    qvtest::ScopedTempDir dir;
    DesktopFolder desktop;
    const std::wstring archive = Stage(dir, L"package",
                                       {{L"##install##\\a.txt", "a"},
                                        {desktop.InPackage() + L"\\held.txt", "the package's"},
                                        {L"##tasks##.txt", fails ? "run nosuch-program.exe\r\n" : ""}});
    const std::wstring held = desktop.Path() + L"\\held.txt";
    Write(held, "the user's");
    const HANDLE holder = CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, holder);
    const std::wstring install = dir.Join(L"install");
    EXPECT_EQ(!fails, Install(archive, install));
    CloseHandle(holder);
    const std::wstring record = install + L"\\" + ZNSfxInstall::kRecordName;
    if (!fails || archive_test::Exists(record + L".journal")) {
      EXPECT_TRUE(ZNSfxInstall::Uninstall(record, nullptr, nullptr));
    }
    EXPECT_EQ("the user's", Read(held));
    ExpectNothingLeftIn(install);
  }
}

// Another program's file the patch writes over, which that program also
// reaches by a name of its own (a hard link elsewhere), is kept as a second
// name of it: the program goes on writing it through its name, and the
// uninstall gives the file back as it is then, as it does for a copy the
// installation kept so. Judged by its size, the copy would never go back
// and the uninstall would fail for ever.
TEST(ZNSfxInstallNeighboursTest, APatchsCopyKeptAsASecondNameIsJudgedByWhatItIs) {
  qvtest::ScopedTempDir dir;
  const std::wstring archive = Stage(dir, L"package", {{L"##install##\\a.txt", "a"}});
  const std::wstring patch = Stage(dir, L"patch", {{L"##install##\\plugin.dll", "the patch's"}});
  const std::wstring install = dir.Join(L"install");
  ASSERT_TRUE(Install(archive, install));
  const std::wstring theirs = dir.Join(L"their-own-name.dll");
  Write(install + L"\\plugin.dll", "another program's");
  ASSERT_TRUE(CreateHardLinkW(theirs.c_str(), (install + L"\\plugin.dll").c_str(), nullptr));
  ASSERT_TRUE(Patch(patch, install));
  ASSERT_EQ("the patch's", Read(install + L"\\plugin.dll"));
  Write(theirs, "another program's, longer since the patch");
  EXPECT_TRUE(ZNSfxInstall::Uninstall(install + L"\\" + ZNSfxInstall::kRecordName, nullptr, nullptr));
  EXPECT_EQ("another program's, longer since the patch", Read(install + L"\\plugin.dll"));
  EXPECT_EQ("another program's, longer since the patch", Read(theirs));
  EXPECT_FALSE(archive_test::Exists(install + L"\\a.txt"));
}

// A task removes a folder that holds a link to another owner's folder (or
// names the link itself): the link goes at most, never what it leads to,
// whether the run is whole or fails.
TEST(ZNSfxInstallNeighboursTest, AFolderATaskRemovesLeavesWhereItsLinksLead) {
  struct Case {
    const char* what;
    bool taskNamesTheLink;
    bool fails;
  };
  const Case cases[] = {{"a link in the folder, a whole run", false, false},
                        {"a link in the folder, a run that fails", false, true},
                        {"the link itself, a whole run", true, false},
                        {"the link itself, a run that fails", true, true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qvtest::ScopedTempDir dir;
    DesktopFolder desktop;
    const std::wstring others = dir.Join(L"others");
    const std::wstring theirs = others + L"\\theirs.txt";
    Write(theirs, "another owner's");
    // A folder of each case's own: a link a failing case leaves stands in no other's way.
    const std::wstring sub = L"dir" + std::to_wstring(++n);
    const std::wstring link = desktop.Path() + L"\\" + sub + L"\\link";
    ZnLib::ZNFilePathUtils::CreateDirectories(desktop.Path() + L"\\" + sub);
    QV_CREATE_FOLDER_LINK_OR_SKIP(link, others);
    const std::string removed =
        desktop.InTasks() + "\\" + archive_test::Narrow(sub) + (c.taskNamesTheLink ? "\\link" : "");
    const std::wstring archive = Stage(
        dir, L"package",
        {{L"##install##\\a.txt", "a"},
         {L"##tasks##.txt", "DeleteFile \"" + removed + "\"\r\n" + (c.fails ? "run nosuch-program.exe\r\n" : "")}});
    EXPECT_EQ(!c.fails, Install(archive, dir.Join(L"install")));
    EXPECT_EQ("another owner's", Read(theirs));
    qvtest::RemoveFolderLink(link);
  }
}

// The walk passed over the user's file (held open, no leave to remove it,
// or not even to read it) in a folder a task removes, the installation's
// own or a patch's: the file stays the user's, and a later patch's task
// that removes it, or its folder, leaves it as it is, however it spells it.
TEST(ZNSfxInstallNeighboursTest, AFileTheWalkPassedOverStaysPassedOverInAFolderATaskRemoves) {
  struct Case {
    const char* what;
    bool installationRemovesTheFolder;
    bool patchRemovesTheFolder;  // or the file alone
    DWORD share;
    bool shortName = false;  // the patch's task names the folder by its short name
  };
  const DWORD kReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;
  const Case cases[] = {
      {"the patch removes the file", false, false, kReadWrite},
      {"the installation's task removes its folder, the patch the file", true, false, kReadWrite},
      {"the patch removes its folder", false, true, kReadWrite},
      {"held sharing nothing, the patch removes the file", false, false, 0},
      {"held sharing nothing, the installation's task removes its folder, the patch the file", true, false, 0},
      {"held sharing nothing, the patch removes its folder", false, true, 0},
      {"the patch removes the file, its folder named short", false, false, kReadWrite, true},
      {"the patch removes its folder, named short", false, true, kReadWrite, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qvtest::ScopedTempDir dir;
    DesktopFolder desktop;
    const std::wstring name = L"a long folder name";
    const std::wstring folder = desktop.Path() + L"\\" + name;
    ZnLib::ZNFilePathUtils::CreateDirectories(folder);
    const std::wstring spelled = c.shortName ? ShortName(folder) : name;
    ASSERT_NE(c.shortName, spelled == name) << "no short name here";
    const std::string inTasks = desktop.InTasks() + "\\" + archive_test::Narrow(name);
    const std::wstring archive =
        Stage(dir, L"package",
              {{L"##install##\\a.txt", "a"},
               {desktop.InPackage() + L"\\" + name + L"\\held.txt", "the package's"},
               {L"##tasks##.txt", c.installationRemovesTheFolder ? "DeleteFile \"" + inTasks + "\"\r\n" : ""}});
    const std::string removed = desktop.InTasks() + "\\" + archive_test::Narrow(spelled) +
                                (c.patchRemovesTheFolder ? "" : "\\held.txt");
    const std::wstring patch = Stage(
        dir, L"patch",
        {{L"##install##\\a.txt", "patched a"}, {L"##tasks##.txt", "DeleteFile \"" + removed + "\"\r\n"}});
    const std::wstring held = folder + L"\\held.txt";
    InstallBesideAHeldFileThenPatch(held, c.share, archive, patch, dir.Join(L"install"));
    EXPECT_EQ("the user's", Read(held)) << "the patch took a file the installation passed over";
  }
}

// A place the walk passed over (its owner held it) is its owner's to the
// end: through an ini task of the installation that could not write it,
// and whether the installation or a patch's task spells its folder by the
// short name or the long. One the patch's own walk wrote after the owner
// let go is the patch's, which its task removes however it spells it.
TEST(ZNSfxInstallNeighboursTest, APassedOverPlaceStaysItsOwnersHoweverItIsSpelledOrWritten) {
  struct Case {
    const char* what;
    const wchar_t* file;
    DWORD share;
    bool installIniTask;  // the installation's ini task writes the file too
    bool installShort;    // the installation spells its folder short
    bool taskShort;       // the patch's task does
    bool patchWrites;     // the patch's walk writes the file, its task removes it
  };
  const Case cases[] = {
      {"an ini task writes it, held sharing nothing", L"held.ini", 0, true, false, false, false},
      {"an ini task writes it, held for reading", L"held.ini", FILE_SHARE_READ, true, false, false, false},
      {"the installation spells it short, the patch long", L"held.txt", 0, false, true, false, false},
      {"the patch writes it and removes it spelled short", L"held.txt", 0, false, false, true, true},
      {"the patch writes it and removes it spelled long", L"held.txt", 0, false, false, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qvtest::ScopedTempDir dir;
    DesktopFolder desktop;
    const std::wstring name = L"a long folder name";
    const std::wstring folder = desktop.Path() + L"\\" + name;
    ZnLib::ZNFilePathUtils::CreateDirectories(folder);
    const std::wstring shortName = ShortName(folder);
    ASSERT_NE(name, shortName) << "no short name here";
    const std::wstring inPackage = desktop.InPackage() + L"\\" + (c.installShort ? shortName : name) + L"\\" + c.file;
    const std::string inTasks = desktop.InTasks() + "\\" + archive_test::Narrow(name) + "\\" + archive_test::Narrow(c.file);
    std::map<std::wstring, std::string> files = {{L"##install##\\a.txt", "a"}, {inPackage, "[s]\r\nk=package\r\n"}};
    if (c.installIniTask) files[L"##tasks##.txt"] = "ini WriteINIStr \"" + inTasks + "\" s k install\r\n";
    const std::wstring archive = Stage(dir, L"package", files);
    const std::string removed = desktop.InTasks() + "\\" + archive_test::Narrow(c.taskShort ? shortName : name) +
                                "\\" + archive_test::Narrow(c.file);
    std::map<std::wstring, std::string> patchFiles = {{L"##install##\\a.txt", "patched a"},
                                                      {L"##tasks##.txt", "DeleteFile \"" + removed + "\"\r\n"}};
    if (c.patchWrites) patchFiles[desktop.InPackage() + L"\\" + name + L"\\" + c.file] = "the patch's";
    const std::wstring patch = Stage(dir, L"patch", patchFiles);
    const std::wstring held = folder + L"\\" + c.file;
    InstallBesideAHeldFileThenPatch(held, c.share, archive, patch, dir.Join(L"install"));
    if (c.patchWrites) {
      EXPECT_EQ("(gone)", Read(held)) << "the patch's task left what the patch wrote";
    } else {
      EXPECT_EQ("the user's", Read(held)) << "the patch took a file the installation passed over";
    }
  }
}


// A place the installation spells long and a patch short is one place,
// whether a file stands there or not: the uninstall gives back what it
// would under one spelling. Here the installation replaced the owner's
// file and its own task removed it again, another product wrote there, the
// patch replaced that (and a second patch, spelling the place the other
// way, its file), and the user removed the patch's file before the
// uninstall. The other product's file comes back, and the owner's once
// the other product took its own away.
TEST(ZNSfxInstallNeighboursTest, APlaceSpelledShortByAPatchIsOnePlaceWhenItsFileIsGone) {
  struct Spelling {
    bool installShort, patchShort, patchedAgain;
  };
  for (const Spelling c : {Spelling{false, false, false}, Spelling{false, true, false}, Spelling{true, false, false},
                           Spelling{false, true, true}, Spelling{true, false, true}}) {
    SCOPED_TRACE(std::string(c.installShort ? "the installation spells the folder short" : "it spells it long") +
                 (c.patchShort ? ", the patch short" : ", the patch long") +
                 (c.patchedAgain ? ", a second patch the other way" : ""));
    qvtest::ScopedTempDir dir;
    DesktopFolder desktop;
    const std::wstring name = L"a long folder name";
    const std::wstring folder = desktop.Path() + L"\\" + name;
    const std::wstring place = folder + L"\\a.dll";
    Write(place, "the owner's");
    const std::wstring shortName = ShortName(folder);
    ASSERT_NE(name, shortName) << "no short name here";
    const std::string inTasks = desktop.InTasks() + "\\" + archive_test::Narrow(name) + "\\a.dll";
    const std::wstring install = dir.Join(L"install");
    ASSERT_TRUE(Install(Stage(dir, L"package",
                              {{L"##install##\\b.txt", "b"},
                               {desktop.InPackage() + L"\\" + (c.installShort ? shortName : name) + L"\\a.dll",
                                "the package's"},
                               {L"##tasks##.txt", "DeleteFile \"" + inTasks + "\"\r\n"}}),
                        install));
    ASSERT_EQ("(gone)", Read(place));
    Write(place, "another product's");
    ASSERT_TRUE(Patch(Stage(dir, L"patch",
                            {{L"##install##\\b.txt", "patched b"},
                             {desktop.InPackage() + L"\\" + (c.patchShort ? shortName : name) + L"\\a.dll",
                              "the patch's"}}),
                      install));
    if (c.patchedAgain) {
      ASSERT_TRUE(Patch(Stage(dir, L"again",
                              {{L"##install##\\b.txt", "patched b again"},
                               {desktop.InPackage() + L"\\" + (c.patchShort ? name : shortName) + L"\\a.dll",
                                "the patch's"}}),
                        install));
    }
    ASSERT_EQ("the patch's", Read(place));
    ASSERT_TRUE(DeleteFileW(place.c_str()));
    const std::wstring record = install + L"\\" + ZNSfxInstall::kRecordName;
    EXPECT_FALSE(ZNSfxInstall::Uninstall(record, nullptr, nullptr));
    EXPECT_EQ("another product's", Read(place));
    ASSERT_TRUE(DeleteFileW(place.c_str()));
    EXPECT_TRUE(ZNSfxInstall::Uninstall(record, nullptr, nullptr));
    EXPECT_EQ("the owner's", Read(place));
    ExpectNothingLeftIn(install);
  }
}

}  // namespace
