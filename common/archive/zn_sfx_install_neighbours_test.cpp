// Other owners' files around an installation's own moments: one that
// appears under a name the solid pass placed before its bytes come, one
// saved under a name a run killed had only announced, a replaced file
// behind a folder link or where a folder stands now, a kept file changed
// through another name of it, and a journal that cannot be read.

#include <windows.h>

#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/archive/zn_archive_test_util.h"
#include "common/archive/zn_install_journal.h"
#include "common/archive/zn_sfx_install.h"
#include "common/foundation/zn_file_path_utils.h"
#include "testing/folder_link.h"
#include "testing/scoped_temp_dir.h"
#include "testing/starts_threads.h"

namespace {

using archive_test::Differs;
using archive_test::Exists;
using archive_test::Recorder;
using archive_test::Tree;
using ZnLib::ZNSfxInstall;

void Write(const std::wstring& path, const std::string& bytes) {
  ZnLib::ZNFilePathUtils::CreateDirectories(path.substr(0, path.find_last_of(L'\\')));
  qvtest::WriteFileBytes(path, bytes);
}

std::string Bytes(const std::wstring& path) { return Exists(path) ? qvtest::ReadFileBytes(path) : "(gone)"; }

std::wstring RecordOf(const std::wstring& install) { return install + L"\\" + ZNSfxInstall::kRecordName; }

const ZnLib::ZNCompressCodeType kCodecs[] = {ZnLib::ZN_CODEC_STORE, ZnLib::ZN_CODEC_ZIP, ZnLib::ZN_CODEC_SOLID_LZMA};

enum class End { kCancel, kFailingTask, kUninstall };

// A package of a.txt, b.txt and c.txt; its last task fails when asked to.
std::wstring PackThreeFiles(const qvtest::ScopedTempDir& dir, ZnLib::ZNCompressCodeType codec, bool failingTask) {
  return archive_test::PackThreeFiles(dir, codec, failingTask, 3000);
}

// Another program writes c.txt while the installation writes its first
// file: the solid pass has placed every file by then (c.txt was not there),
// the walk has not reached c.txt yet. Whatever the run's end, their file is
// theirs: a failed or cancelled run leaves it, a whole one replaces it and
// its uninstall gives it back.
QV_NOT_UNDER_QEMU("ZNSfxInstallNeighboursTest.AFileThatAppearsUnderAPlacedNameIsKept",
                  "packs a solid LZMA package, whose encoder asks for more address space in one "
                  "piece than a 32-bit Wine process has free under qemu-user");
TEST(ZNSfxInstallNeighboursTest, AFileThatAppearsUnderAPlacedNameIsKept) {
  for (ZnLib::ZNCompressCodeType codec : kCodecs) {
    for (const End end : {End::kCancel, End::kFailingTask, End::kUninstall}) {
      SCOPED_TRACE("codec " + std::to_string(codec) + ", ending " + std::to_string(static_cast<int>(end)));
      qvtest::ScopedTempDir dir;
      const std::wstring archive = PackThreeFiles(dir, codec, end == End::kFailingTask);
      const std::wstring install = dir.Join(L"install");
      const std::wstring theirs = install + L"\\c.txt";
      bool written = false;
      bool done = false;
      {
        ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
        Recorder progress;
        progress.onNodeBegin = [&](const ZnLib::ZNTocNode& node) {
          if (node.name == L"c.txt") {
            // Cancelled once c.txt is written over: the rollback must give
            // theirs back.
            if (end == End::kCancel) installer.Cancel();
            return;
          }
          // At the first file: the solid pass has placed them all by then.
          if (written || !node.IsFile()) return;
          written = true;
          Write(theirs, "theirs c");
        };
        installer.SetProgress(&progress);
        ASSERT_TRUE(installer.Load(false));
        done = installer.Extract(install);
      }
      ASSERT_TRUE(written) << "c.txt came first";
      ASSERT_EQ(end == End::kUninstall, done);
      if (done) {
        EXPECT_EQ("ours c", Bytes(theirs));
        ASSERT_TRUE(ZNSfxInstall::Uninstall(RecordOf(install), nullptr, nullptr));
      }
      EXPECT_EQ("theirs c", Bytes(theirs));
      EXPECT_FALSE(Exists(install + L"\\a.txt"));
    }
  }
}

// Killed at every step in turn; then, before its undo, another program
// (or the user) saves a file of its own under every name the package
// writes that is not there: names the run had only announced, its task
// list's once the run read and removed it, an ini its task makes. The
// undo takes what the run wrote and nothing of theirs.
QV_NOT_UNDER_QEMU("ZNSfxInstallNeighboursTest.TheUndoOfAKilledRunTakesNoFileSavedUnderItsNamesSince",
                  "packs a solid LZMA package, whose encoder asks for more address space in one "
                  "piece than a 32-bit Wine process has free under qemu-user");
TEST(ZNSfxInstallNeighboursTest, TheUndoOfAKilledRunTakesNoFileSavedUnderItsNamesSince) {
  const std::vector<std::wstring> kNames = {L"a.txt", L"b.txt", L"sub\\d.txt", L"##tasks##.txt", L"p.ini",
                                            L"p.lnk"};
  for (ZnLib::ZNCompressCodeType codec : kCodecs) {
    qvtest::ScopedTempDir dir;
    const std::wstring staging = dir.Join(L"staging");
    Write(staging + L"\\##install##\\a.txt", archive_test::Pattern(2000, 3));
    Write(staging + L"\\##install##\\b.txt", "ours b");
    Write(staging + L"\\##install##\\sub\\d.txt", "ours d");
    Write(staging + L"\\##tasks##.txt",
          "ini WriteINIStr \"##install##\\p.ini\" s k v\r\n"
          "CreateShortCut \"##install##\\p.lnk\" \"##install##\\a.txt\"\r\n");
    const std::wstring archive = dir.Join(L"package.znz");
    ASSERT_TRUE(archive_test::PackPackage(staging, archive, {}, codec));
    const std::wstring install = dir.Join(L"install");
    Write(install + L"\\keep.txt", "the user's");
    bool killed = true;
    for (unsigned step = 1; killed && step < 100; ++step) {
      SCOPED_TRACE("codec " + std::to_string(codec) + ", killed at step " + std::to_string(step));
      const Tree before = archive_test::SnapshotOf(install);
      archive_test::g_killAt = step;
      killed = archive_test::InstallUntilKilled(archive, install, archive_test::KillAtStep);
      if (!killed) {
        ASSERT_TRUE(ZNSfxInstall::Uninstall(RecordOf(install), nullptr, nullptr));
        break;
      }
      std::map<std::wstring, std::string> theirs;
      for (const std::wstring& name : kNames) {
        if (Exists(install + L"\\" + name)) continue;
        theirs[name] = "theirs, saved since: " + archive_test::Narrow(name);
        Write(install + L"\\" + name, theirs[name]);
      }
      Tree expected = archive_test::SnapshotOf(install);
      for (auto it = expected.begin(); it != expected.end();) {
        const bool theirsOrBefore = before.count(it->first) != 0 || theirs.count(it->first) != 0 ||
                                    (it->second.folder && it->first == L"sub" && theirs.count(L"sub\\d.txt") != 0);
        it = theirsOrBefore ? std::next(it) : expected.erase(it);
      }
      ASSERT_TRUE(ZNSfxInstall::Uninstall(RecordOf(install), nullptr, nullptr));
      for (const auto& file : theirs) {
        EXPECT_EQ(file.second, Bytes(install + L"\\" + file.first)) << archive_test::Narrow(file.first);
      }
      ASSERT_EQ("", Differs(expected, archive_test::SnapshotOf(install)));
      // Theirs go before the next step: the next run writes where nothing is.
      for (const auto& file : theirs) DeleteFileW((install + L"\\" + file.first).c_str());
      RemoveDirectoryW((install + L"\\sub").c_str());
    }
    EXPECT_FALSE(killed) << "the installation never ran to its end";
  }
}

// A package that writes over the user's sub\u.txt and makes a.txt.
std::wstring PackOverSubFile(const qvtest::ScopedTempDir& dir, ZnLib::ZNCompressCodeType codec) {
  const std::wstring staging = dir.Join(L"staging");
  Write(staging + L"\\##install##\\sub\\u.txt", "ours u");
  Write(staging + L"\\##install##\\a.txt", "ours a");
  const std::wstring archive = dir.Join(L"package.znz");
  EXPECT_TRUE(archive_test::PackPackage(staging, archive, {}, codec));
  return archive;
}

// A file the installation replaced whose place is reached through a folder
// link now (the user moved the folder to another drive and left a link), or
// where a folder stands now: its copy cannot go back, so the uninstall
// fails, keeps it and takes nothing else there (an empty folder of someone
// else's neither); once the place is as it was, it gives the copy back.
TEST(ZNSfxInstallNeighboursTest, AKeptCopyThatCannotGoBackFailsTheUninstallAndStays) {
  enum class Place { kFolderLink, kFolder, kEmptyFolder };
  for (const Place place : {Place::kFolderLink, Place::kFolder, Place::kEmptyFolder}) {
    SCOPED_TRACE("place " + std::to_string(static_cast<int>(place)));
    qvtest::ScopedTempDir dir;
    const std::wstring archive = PackOverSubFile(dir, ZnLib::ZN_CODEC_ZIP);
    const std::wstring install = dir.Join(L"install");
    const std::wstring sub = install + L"\\sub";
    const std::wstring kept = sub + L"\\u.txt";
    Write(kept, "user's u");
    {
      ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
      ASSERT_TRUE(installer.Load(false));
      ASSERT_TRUE(installer.Extract(install));
    }
    ASSERT_EQ("ours u", Bytes(kept));
    const std::wstring moved = dir.Join(L"other-drive");
    struct Unlink {
      std::wstring link;
      ~Unlink() {
        if (!link.empty()) qvtest::RemoveFolderLink(link);
      }
    } unlink;
    if (place == Place::kFolderLink) {
      ASSERT_TRUE(MoveFileW(sub.c_str(), moved.c_str()));
      const ::testing::AssertionResult linked = qvtest::CreateFolderLink(sub, moved);
      if (!linked) GTEST_SKIP() << "no folder link can be made here: " << linked.message();
      unlink.link = sub;
    } else {
      ASSERT_TRUE(DeleteFileW(kept.c_str()));
      ASSERT_TRUE(CreateDirectoryW(kept.c_str(), nullptr));
      if (place == Place::kFolder) Write(kept + L"\\theirs.txt", "theirs");
    }
    EXPECT_FALSE(ZNSfxInstall::Uninstall(RecordOf(install), nullptr, nullptr))
        << "a copy that did not go back was reported given back";
    if (place == Place::kFolderLink) {
      EXPECT_EQ("ours u", Bytes(moved + L"\\u.txt")) << "something was taken through the link";
      ASSERT_TRUE(qvtest::RemoveFolderLink(sub));
      unlink.link.clear();
      ASSERT_TRUE(MoveFileW(moved.c_str(), sub.c_str()));
    } else {
      ASSERT_TRUE(ZnLib::ZNFilePathUtils::IsDirectory(kept)) << "someone else's folder was removed";
      if (place == Place::kFolder) {
        EXPECT_EQ("theirs", Bytes(kept + L"\\theirs.txt"));
      }
      ZnLib::ZNFilePathUtils::RemoveAll(kept);
    }
    ASSERT_TRUE(ZNSfxInstall::Uninstall(RecordOf(install), nullptr, nullptr));
    EXPECT_EQ("user's u", Bytes(kept));
  }
}

// The walk keeps a file it replaces by identity: a second name of it (or
// the file itself renamed into the copies). A third program's own name of
// that file writes into it after the installation: it is still the user's
// file, and the uninstall gives it back as it is now.
QV_NOT_UNDER_QEMU("ZNSfxInstallNeighboursTest.AKeptFileChangedThroughAnotherOfItsNamesGoesBack",
                  "packs a solid LZMA package, whose encoder asks for more address space in one "
                  "piece than a 32-bit Wine process has free under qemu-user");
TEST(ZNSfxInstallNeighboursTest, AKeptFileChangedThroughAnotherOfItsNamesGoesBack) {
  for (ZnLib::ZNCompressCodeType codec : kCodecs) {
    SCOPED_TRACE("codec " + std::to_string(codec));
    qvtest::ScopedTempDir dir;
    const std::wstring archive = PackOverSubFile(dir, codec);
    const std::wstring install = dir.Join(L"install");
    const std::wstring kept = install + L"\\sub\\u.txt";
    Write(kept, "user's u");
    const std::wstring third = dir.Join(L"third.txt");
    ASSERT_TRUE(CreateHardLinkW(third.c_str(), kept.c_str(), nullptr));
    {
      ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
      ASSERT_TRUE(installer.Load(false));
      ASSERT_TRUE(installer.Extract(install));
    }
    ASSERT_EQ("ours u", Bytes(kept));
    qvtest::WriteFileBytes(third, "user's u, longer since: written through another name");
    ASSERT_TRUE(ZNSfxInstall::Uninstall(RecordOf(install), nullptr, nullptr));
    EXPECT_EQ("user's u, longer since: written through another name", Bytes(kept));
    EXPECT_TRUE(ZnLib::ZNFilePathUtils::IsSameFile(third, kept)) << "another file came back in its place";
  }
}

// The files beside an install folder whose names end so.
std::vector<std::wstring> SetAside(const std::wstring& install) {
  std::vector<std::wstring> out;
  WIN32_FIND_DATAW data;
  const HANDLE find = FindFirstFileW((install + L"\\ZNUnistall.dat.journal.*.unreadable").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return out;
  do {
    out.push_back(install + L"\\" + data.cFileName);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return out;
}

// A journal that can never be read, damaged or another program's file under
// its name, is set aside with its bytes (the user finds it beside the
// record, and the log names it) and no longer stands in the way: the
// uninstall removes what the record names, failing where the journal was
// one (what it kept did not go back), and an installation into a folder
// with no record installs.
TEST(ZNSfxInstallNeighboursTest, AJournalThatCannotBeReadIsSetAsideAndStandsInNoOnesWay) {
  const struct {
    const char* what;
    std::string bytes;
    bool journal;
  } kJournals[] = {
      {"a journal with a damaged entry", std::string("ZNUJ\x02", 5) + std::string("Z\x03\x00\x00\x00" "abc", 8), true},
      {"another program's file", "theirs, under the journal's name", false},
  };
  for (const auto& bad : kJournals) {
    for (const bool withRecord : {true, false}) {
      SCOPED_TRACE(std::string(bad.what) + (withRecord ? ", beside a record" : ", no record"));
      qvtest::ScopedTempDir dir;
      const std::wstring archive = PackOverSubFile(dir, ZnLib::ZN_CODEC_ZIP);
      const std::wstring install = dir.Join(L"install");
      const std::wstring journal = RecordOf(install) + ZnLib::ZNInstallJournal::kSuffix;
      if (withRecord) {
        ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
        ASSERT_TRUE(installer.Load(false));
        ASSERT_TRUE(installer.Extract(install));
      }
      Write(journal, bad.bytes);
      if (withRecord) {
        EXPECT_EQ(!bad.journal, ZNSfxInstall::Uninstall(RecordOf(install), nullptr, nullptr));
        EXPECT_FALSE(Exists(install + L"\\a.txt"));
        EXPECT_FALSE(Exists(RecordOf(install)));
      } else {
        ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
        ASSERT_TRUE(installer.Load(false));
        ASSERT_TRUE(installer.Extract(install)) << "the installation was refused";
        EXPECT_EQ("ours a", Bytes(install + L"\\a.txt"));
      }
      const std::vector<std::wstring> aside = SetAside(install);
      ASSERT_EQ(1u, aside.size());
      EXPECT_EQ(bad.bytes, qvtest::ReadFileBytes(aside[0]));
    }
  }
}

// The holder of a file the run found held sharing nothing lets go of it
// the moment after. No copy of it could be taken, so it stays the
// holder's: the walk (the solid pass too) passes over it where a held file
// is passed over and fails the run in the install folder, and a task that
// removes or writes it, or removes its folder, leaves it as it is. One the
// walk passed over is left by a task that removes it later too: a whole
// run would keep no copy of it.
HANDLE g_holder = INVALID_HANDLE_VALUE;
void LetGoOnceLeft(ZNSfxInstall::Probe probe, const std::wstring&) {
  if (probe != ZNSfxInstall::Probe::kLeftToItsHolder || g_holder == INVALID_HANDLE_VALUE) return;
  CloseHandle(g_holder);
  g_holder = INVALID_HANDLE_VALUE;
}

QV_NOT_UNDER_QEMU("ZNSfxInstallNeighboursTest.AFileLetGoOfRightAfterItWasFoundHeldStaysItsHolders",
                  "packs a solid LZMA package, whose encoder asks for more address space in one "
                  "piece than a 32-bit Wine process has free under qemu-user");
TEST(ZNSfxInstallNeighboursTest, AFileLetGoOfRightAfterItWasFoundHeldStaysItsHolders) {
  struct Case {
    const char* what;
    ZnLib::ZNCompressCodeType codec;
    bool inInstallFolder;  // else in a folder on the desktop
    const char* task;      // a task line on the file (%s its path, %d its folder)
    const wchar_t* name;
    bool written;  // the package writes the file too (the walk passes over it first)
    bool shortName = false;  // the task spells the file's folder by its short name
    bool walkShort = false;  // the package does
  };
  const Case cases[] = {
      {"the walk, on the desktop", ZnLib::ZN_CODEC_ZIP, false, nullptr, L"held.txt", true},
      {"the solid pass, on the desktop", ZnLib::ZN_CODEC_SOLID_LZMA, false, nullptr, L"held.txt", true},
      {"the walk, in the install folder", ZnLib::ZN_CODEC_STORE, true, nullptr, L"held.txt", true},
      {"the solid pass, in the install folder", ZnLib::ZN_CODEC_SOLID_LZMA, true, nullptr, L"held.txt", true},
      {"a task removes it", ZnLib::ZN_CODEC_ZIP, false, "DeleteFile \"%s\"", L"held.txt", false},
      {"a task removes its folder", ZnLib::ZN_CODEC_ZIP, false, "DeleteFile \"%d\"", L"held.txt", false},
      {"a task writes a shortcut over it", ZnLib::ZN_CODEC_ZIP, false,
       "CreateShortCut \"%s\" \"##install##\\a.txt\"", L"held.lnk", false},
      {"a task writes a key into it", ZnLib::ZN_CODEC_ZIP, false, "ini WriteINIStr \"%s\" s k v", L"held.ini", false},
      {"the walk passes over it, a task then removes it", ZnLib::ZN_CODEC_ZIP, false, "DeleteFile \"%s\"",
       L"held.txt", true},
      {"the walk passes over it, a task then removes its folder", ZnLib::ZN_CODEC_ZIP, false,
       "DeleteFile \"%d\"", L"held.txt", true},
      {"the walk passes over it, a task then removes it spelled short", ZnLib::ZN_CODEC_ZIP, false,
       "DeleteFile \"%s\"", L"held.txt", true, true},
      {"the walk passes over it, a task then removes its folder spelled short", ZnLib::ZN_CODEC_ZIP, false,
       "DeleteFile \"%d\"", L"held.txt", true, true},
      {"the walk passes over it, a task then writes a shortcut over it", ZnLib::ZN_CODEC_ZIP, false,
       "CreateShortCut \"%s\" \"##install##\\a.txt\"", L"held.lnk", true},
      {"the walk passes over it spelled short, a task then removes it spelled long", ZnLib::ZN_CODEC_ZIP, false,
       "DeleteFile \"%s\"", L"held.txt", true, false, true},
      {"the walk passes over it spelled short, a task then removes its folder spelled long", ZnLib::ZN_CODEC_ZIP,
       false, "DeleteFile \"%d\"", L"held.txt", true, false, true},
      {"the walk passes over it spelled short, a task then writes a shortcut over it spelled long",
       ZnLib::ZN_CODEC_ZIP, false, "CreateShortCut \"%s\" \"##install##\\a.txt\"", L"held.lnk", true, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qvtest::ScopedTempDir dir;
    archive_test::DesktopFolder desktop;
    // Outside the folders where a file that cannot be removed is passed
    // over (the profile holds the temporary folder).
    const std::wstring install = c.inInstallFolder ? ZnLib::ZNSpecialFolderMap().RedirectPath(L"system_driver") +
                                                         L"\\qv-let-go-" + std::to_wstring(GetCurrentProcessId())
                                                   : dir.Join(L"install");
    std::shared_ptr<void> removed(nullptr, [install](void*) { archive_test::RemoveTree(install); });
    const std::wstring folderName = L"a long folder name";
    const std::wstring inPackage = c.inInstallFolder ? L"##install##" : desktop.InPackage() + L"\\" + folderName;
    const std::wstring folder = c.inInstallFolder ? install : desktop.Path() + L"\\" + folderName;
    const std::wstring held = folder + L"\\" + c.name;
    const std::wstring staging = dir.Join(L"staging");
    Write(staging + L"\\##install##\\a.txt", "ours a");
    std::wstring written = inPackage;
    if (c.walkShort) {
      ZnLib::ZNFilePathUtils::CreateDirectories(folder);
      written = desktop.InPackage() + L"\\" + archive_test::ShortName(folder);
      ASSERT_NE(inPackage, written) << "no short name here";
    }
    if (c.written) Write(staging + L"\\" + written + L"\\" + c.name, "the package's");
    if (c.task != nullptr) {
      std::string line = c.task;
      std::wstring named = inPackage;
      if (c.shortName) {
        ZnLib::ZNFilePathUtils::CreateDirectories(folder);
        named = desktop.InPackage() + L"\\" + archive_test::ShortName(folder);
        ASSERT_NE(inPackage, named) << "no short name here";
      }
      const std::string inTasks = archive_test::Narrow(named);
      const size_t file = line.find("%s");
      if (file != std::string::npos) line.replace(file, 2, inTasks + "\\" + archive_test::Narrow(c.name));
      const size_t inFolder = line.find("%d");
      if (inFolder != std::string::npos) line.replace(inFolder, 2, inTasks);
      Write(staging + L"\\##tasks##.txt", line + "\r\n");
    }
    const std::wstring archive = dir.Join(L"package.znz");
    ASSERT_TRUE(archive_test::PackPackage(staging, archive, {}, c.codec));
    Write(held, "the user's");
    g_holder = CreateFileW(held.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, g_holder);
    ZNSfxInstall::SetProbeHookForTesting(LetGoOnceLeft);
    bool done = false;
    {
      ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
      if (installer.Load(false)) done = installer.Extract(install);
    }
    ZNSfxInstall::SetProbeHookForTesting(nullptr);
    const bool neverFoundHeld = g_holder != INVALID_HANDLE_VALUE;
    if (neverFoundHeld) CloseHandle(g_holder);
    g_holder = INVALID_HANDLE_VALUE;
    ASSERT_FALSE(neverFoundHeld) << "the run never found the file held";
    EXPECT_EQ(!c.inInstallFolder, done) << "a file held in the install folder fails the run";
    EXPECT_EQ("the user's", Bytes(held)) << "the run took a file its holder let go of with no copy";
    if (done) {
      EXPECT_TRUE(ZNSfxInstall::Uninstall(RecordOf(install), nullptr, nullptr));
      EXPECT_EQ("the user's", Bytes(held));
    }
  }
}

// Another program saves a file in a folder a task removes, just as the
// task comes to copy what the folder holds, and holds it sharing nothing
// until the task finds it so: the task leaves it to them, even once let go
// of, as one that was there before the task looked.
std::wstring g_appearIn, g_gone;
void SaveHeldOnceGone(unsigned) {
  if (g_appearIn.empty() || Exists(g_gone)) return;
  const std::wstring path = g_appearIn + L"\\theirs.txt";
  g_appearIn.clear();
  Write(path, "theirs");
  g_holder = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

TEST(ZNSfxInstallNeighboursTest, AFileSavedHeldWhileATaskRemovesItsFolderStaysItsHolders) {
  qvtest::ScopedTempDir dir;
  archive_test::DesktopFolder desktop;
  const std::wstring folder = desktop.Path() + L"\\f";
  // The first task removes gone.txt: the second's first step, the copy of
  // the folder, comes next, and with it the other program's file.
  Write(folder + L"\\gone.txt", "the user's, removed by the first task");
  const std::string inTasks = desktop.InTasks() + "\\f";
  const std::wstring staging = dir.Join(L"staging");
  Write(staging + L"\\##install##\\a.txt", "ours a");
  Write(staging + L"\\##tasks##.txt", "DeleteFile \"" + inTasks + "\\gone.txt\"\r\nDeleteFile \"" + inTasks + "\"\r\n");
  const std::wstring archive = dir.Join(L"package.znz");
  ASSERT_TRUE(archive_test::PackPackage(staging, archive, {}, ZnLib::ZN_CODEC_ZIP));
  g_appearIn = folder;
  g_gone = folder + L"\\gone.txt";
  ZnLib::ZNInstallJournal::SetStepHookForTesting(SaveHeldOnceGone);
  ZNSfxInstall::SetProbeHookForTesting(LetGoOnceLeft);
  bool done = false;
  {
    ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
    if (installer.Load(false)) done = installer.Extract(dir.Join(L"install"));
  }
  ZNSfxInstall::SetProbeHookForTesting(nullptr);
  ZnLib::ZNInstallJournal::SetStepHookForTesting(nullptr);
  const bool neverLetGo = g_holder != INVALID_HANDLE_VALUE;
  if (neverLetGo) CloseHandle(g_holder);
  g_holder = INVALID_HANDLE_VALUE;
  ASSERT_TRUE(g_appearIn.empty()) << "the other program's file was never saved";
  ASSERT_FALSE(neverLetGo) << "the task never found it held";
  EXPECT_TRUE(done);
  EXPECT_EQ("theirs", Bytes(folder + L"\\theirs.txt")) << "the task took a file its holder let go of with no copy";
  EXPECT_EQ("(gone)", Bytes(g_gone));
}

}  // namespace
