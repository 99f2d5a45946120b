// Folder-source installations and their task lists, the handler's installer
// branch, failure paths that must leave nothing behind, and damaged records.

#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/archive/zn_archive_test_util.h"
#include "common/archive/zn_file_policy.h"
#include "common/archive/zn_meta_map.h"
#include "common/archive/zn_packer.h"
#include "common/archive/zn_reg_install.h"
#include "common/archive/zn_sfx_install.h"
#include "common/archive/zn_uninstall_record.h"
#include "common/archive/zn_unpacker_handler.h"
#include "common/foundation/zn_file_path_utils.h"
#include "common/system/zn_quick_launch.h"
#include "testing/scoped_reg_key.h"
#include "testing/scoped_temp_dir.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"

namespace {

using archive_test::Narrow;
using archive_test::Recorder;
using archive_test::SnapshotOf;
using archive_test::Tree;
using ZnLib::ZNSfxInstall;



// A source folder whose name holds a blank, with a copy of the system's
// command interpreter as the program its tasks start.
class FolderSource {
 public:
  // The folder name holds a blank so that paths built from it do too. The copy of cmd.exe lies
  // beside the task list, and the tests name it in their lists without a path.
  explicit FolderSource(const qvtest::ScopedTempDir& dir) : folder_(dir.Join(L"My Src")) {
    CreateDirectoryW(folder_.c_str(), nullptr);
    wchar_t system[MAX_PATH] = {0};
    GetSystemDirectoryW(system, MAX_PATH);
    CopyFileW((std::wstring(system) + L"\\cmd.exe").c_str(), (folder_ + L"\\cmd.exe").c_str(), FALSE);
  }
  // Replaces the whole list, so one source can serve many cases, each read by an installer made
  // after the write. The bytes go in as a std::string with its own length, which lets a UTF-16
  // list keep its zero bytes.
  void Tasks(const std::string& bytes) { qvtest::WriteFileBytes(folder_ + L"\\##tasks##.txt", bytes); }
  const std::wstring& Path() const { return folder_; }

 private:
  std::wstring folder_;
};

// Runs one list per row against a single source and a single target. The target is shared on
// purpose: what the ini, shortcut and delete rows did is looked at after the loop, once no more
// rows can disturb it.
TEST(ZNSfxInstallFolderTest, RunsTaskListsFromTheSourceFolder) {
  qvtest::ScopedTempDir dir;
  FolderSource source(dir);
  const std::wstring target = dir.Join(L"target");
  CreateDirectoryW(target.c_str(), nullptr);
  // RunList does not look at what a DeleteFile task achieved, so its row passes whether or not a
  // folder went. The folder has to exist beforehand for its absence at the end to prove anything.
  CreateDirectoryW((target + L"\\gone").c_str(), nullptr);
  // The rows follow the branches of RunList. "runcheck x" gets its expected code from ExitCodeOf,
  // which stops at the first character that is no digit and gives 0, so exit 0 passes and exit 7
  // fails. "Run" and "#" match no verb, as verbs are compared by case, and are passed over. "ini
  // DeleteINIStr a.ini sec" has three tokens where four are needed and throws, while "ini Foo" has
  // enough tokens but matches no command and does nothing.
  const struct {
    const char* tasks;
    bool ok;
    // Type of the one error reported, 0 for a row that succeeds. 0x40000001 is how a failed task
    // arrives, and 0x50000000 is how the exception ProcessIni throws for too few tokens arrives.
    unsigned error;
    // Compared only for task errors. A program that started gives its exit code, so "runcheck
    // 3010" with exit 0 fails with code 0. One that could not start gives the system's error, as
    // "run" with nothing behind it does with ERROR_FILE_NOT_FOUND.
    DWORD code;
  } cases[] = {
      {"run cmd.exe /c exit 0", true, 0, 0},
      {"runcheck 3010 cmd.exe /c exit 3010", true, 0, 0},
      {"runcheck 3010 cmd.exe /c exit 0", false, 0x40000001, 0},
      {"runcheck x cmd.exe /c exit 0", true, 0, 0},
      {"runcheck x cmd.exe /c exit 7", false, 0x40000001, 7},
      {"run", false, 0x40000001, ERROR_FILE_NOT_FOUND},
      {"run nosuch.exe", false, 0x40000001, ERROR_FILE_NOT_FOUND},
      {"Run nosuch.exe\r\n# comment\r\n  \r\n", true, 0, 0},
      {"ini DeleteINIStr a.ini sec", false, 0x50000000, 0},
      {"ini WriteINIStr a.ini sec key", false, 0x50000000, 0},
      {"ini Foo a.ini sec", true, 0, 0},
      {"  ini WriteINIStr \"##install##\\t.ini\" s k \"##install##\\v\"  \r\n"
       "ini WriteINIStr \"##install##\\t.ini\" s gone 1\r\nini DeleteINIStr \"##install##\\t.ini\" s gone",
       true, 0, 0},
      {"CreateShortCut \"##install##\\made\" \"##install##\\x.exe\"", true, 0, 0},
      {"DeleteFile \"##install##\\gone\"", true, 0, 0},
      {"\xff\xfer\0u\0n\0 \0c\0m\0d\0.\0e\0x\0e\0 \0/\0c\0 \0e\0x\0i\0t\0 \0000\0", true, 0, 0},
  };
  for (const auto& c : cases) {
    // The UTF-16 row has zero bytes inside, where strlen would stop after three bytes, so its
    // length is given: 2 bytes of byte order mark and 21 characters of 2 bytes make 44. Its last
    // character is written as \000 followed by 0, because an octal escape takes up to three digits
    // and a shorter one would swallow the digit.
    const std::string tasks(c.tasks, c.tasks[0] == '\xff' ? 44 : std::strlen(c.tasks));
    SCOPED_TRACE(tasks);
    source.Tasks(tasks);
    ZNSfxInstall installer(source.Path(), ZnLib::kRegInstallDefaultView);
    Recorder progress;
    installer.SetProgress(&progress);
    ASSERT_TRUE(installer.Load(false));
    EXPECT_EQ(c.ok, installer.Extract(target));
    if (c.ok) {
      EXPECT_TRUE(progress.errors.empty());
    } else {
      // One failure must be told once. The assertion also ends the test before the element is read
      // when nothing was reported.
      ASSERT_EQ(1u, progress.errors.size());
      EXPECT_EQ(c.error, static_cast<unsigned>(progress.errors[0].type));
      if (c.error == 0x40000001) {
        EXPECT_EQ(c.code, progress.errors[0].systemError);
      }
    }
  }
  wchar_t value[64] = {0};
  GetPrivateProfileStringW(L"s", L"k", L"", value, 64, (target + L"\\t.ini").c_str());
  // The value was written as ##install##\v. ProcessIni resolves the value as well as the file
  // name, so the ini holds the target's real path.
  EXPECT_EQ(target + L"\\v", value);
  // The row wrote this key and deleted it again in its next line. The fallback text coming back
  // shows the deletion took effect, while the check above shows that key k of the same section
  // stayed.
  GetPrivateProfileStringW(L"s", L"gone", L"none", value, 64, (target + L"\\t.ini").c_str());
  EXPECT_STREQ(L"none", value);
  ZnLib::ZNShortCutInfo link;
  ZnLib::ZNQuickLaunch shell;
  // The task named the shortcut "made" without an extension, and LinkFile added .lnk. Only two of
  // the nine possible texts were given. CreateShotCut fills the rest with empty ones, which is why
  // the arguments and the working folder read back empty.
  ASSERT_TRUE(shell.ParseLinkFile(target + L"\\made.lnk", link));
  EXPECT_EQ(target + L"\\x.exe", link.targetPath);
  EXPECT_TRUE(link.arguments.empty());
  EXPECT_TRUE(link.workingDirectory.empty());
  EXPECT_FALSE(archive_test::Exists(target + L"\\gone"));

  // A program given as a complete path is started from where it is.
  wchar_t system[MAX_PATH] = {0};
  GetSystemDirectoryW(system, MAX_PATH);
  // An exit code of 4 has to come from the program itself. A program that did not start would fail
  // the task, and so would one that ended with any other code.
  source.Tasks("runcheck 4 " + Narrow(system) + "\\cmd.exe /c exit 4");
  {
    ZNSfxInstall installer(source.Path(), ZnLib::kRegInstallDefaultView);
    EXPECT_TRUE(installer.Extract(target));
  }

  // ParseTasks refuses both lists before a task runs: the first because the file has no bytes, the
  // second because it begins with the mark of big-endian UTF-16. The explicit length of 4 keeps
  // the zero byte in front of the r.
  for (const std::string& refused : {std::string(), std::string("\xfe\xff\0r", 4)}) {
    source.Tasks(refused);
    ZNSfxInstall installer(source.Path(), ZnLib::kRegInstallDefaultView);
    EXPECT_FALSE(installer.Extract(target));
  }
  // With no folder of that name there is nothing to read. Extract is called although Load failed,
  // and it has to fail too.
  ZNSfxInstall nothing(dir.Join(L"neither"), ZnLib::kRegInstallDefaultView);
  EXPECT_FALSE(nothing.Load(false));
  EXPECT_FALSE(nothing.Extract(target));
}

QV_STARTS_THREADS("ZNSfxInstallFolderTest.HandlerFindsTheProgramToStart",
                  "the handler runs the installation on a worker thread");
TEST(ZNSfxInstallFolderTest, HandlerFindsTheProgramToStart) {
  qvtest::ScopedTempDir dir;
  FolderSource source(dir);
  source.Tasks("# nothing to do\r\n");
  // The program is given relative to the setup folder, and GetExePath must join the two. The
  // znfolder key is there as bait: if a folder source took it over, the setup folder would be
  // target\ignored.
  qvtest::WriteFileBytes(source.Path() + L"\\##metadata##.ini",
                         "[znmeta]\r\nznexe=bin\\app.exe\r\nznargs=/quiet\r\ngmid=7\r\nznfolder=ignored\r\n");
  const std::wstring target = dir.Join(L"target");
  ZnLib::ZNUnpackerHandler handler(new ZNSfxInstall(source.Path(), ZnLib::kRegInstallDefaultView), target, false);
  // Start only sets the worker going. Result, the setup folder and the program path are asked for
  // after Wait, when the installation has ended.
  ASSERT_TRUE(handler.Start());
  handler.Wait();
  EXPECT_TRUE(handler.Result());
  EXPECT_EQ(target, handler.GetSetupDir()) << "no sub folder: the program is in the target";
  EXPECT_EQ(target + L"\\bin\\app.exe", handler.GetExePath());
  EXPECT_EQ(L"/quiet", handler.GetParam());

  ZNSfxInstall installer(source.Path(), ZnLib::kRegInstallDefaultView);
  ASSERT_TRUE(installer.Load(false));
  // The order of these three calls matters. GetGameMetaData adds the key it is asked for when it
  // is absent, so the question whether the source supplied it has to come before that call, and
  // the same question after it gets another answer.
  EXPECT_FALSE(installer.HasGameMetaData(L"znfolder")) << "a folder source reads only its six keys";
  EXPECT_EQ(L"", installer.GetGameMetaData(L"znfolder"));
  EXPECT_TRUE(installer.HasGameMetaData(L"znfolder")) << "an absent key is added empty";
}

// Opens one inherited check to the tests by a using declaration and takes over the base class's
// constructors. It adds no state and changes no behaviour, so what the check answers here is what
// an installation gets.
class Probe : public ZNSfxInstall {
 public:
  using ZNSfxInstall::CheckIgnoreWhenFilesystemError;
  using ZNSfxInstall::ZNSfxInstall;
};

// An error is passed over only when both its kind and its place allow it. The rows therefore pair
// a permitted error with a folder that is not covered, and a covered folder with an error that is
// not permitted. The folders come from the same kind of map the installer resolves names with, so
// the test holds wherever the system keeps them.
TEST(ZNSfxInstallFolderTest, FileErrorsPassedOverOnlyInSystemFolders) {
  qvtest::ScopedTempDir dir;
  ZnLib::ZNSpecialFolderMap map;
  const std::wstring fonts = map.RedirectPath(L"fonts");
  const std::wstring profile = map.RedirectPath(L"my_user");
  const std::wstring programs = map.RedirectPath(L"program_files");
  // The row with the profile path followed by "x" guards the folder boundary: as text the path
  // begins with the profile's path, but it names a neighbour of that folder, and a plain prefix
  // comparison would let it through.
  const struct {
    DWORD error;
    std::wstring path;
    bool ignored;
  } cases[] = {
      {ERROR_ACCESS_DENIED, fonts + L"\\a.ttf", true},
      {ERROR_SHARING_VIOLATION, profile + L"\\App\\x.dll", true},
      {ERROR_ACCESS_DENIED, programs + L"\\App\\x.dll", false},
      {ERROR_ACCESS_DENIED, profile + L"x\\a", false},
      {ERROR_FILE_NOT_FOUND, fonts + L"\\a.ttf", false},
  };
  Probe probe(dir.Path(), ZnLib::kRegInstallDefaultView);
  for (const auto& c : cases) EXPECT_EQ(c.ignored, probe.CheckIgnoreWhenFilesystemError(c.error, c.path)) << Narrow(c.path);
  // With the switch on, place and kind no longer count. The pair used here, a file not found below
  // the program folder, is refused on both grounds in the table's rules.
  probe.SetIgnoreFileError(true);
  EXPECT_TRUE(probe.CheckIgnoreWhenFilesystemError(ERROR_FILE_NOT_FOUND, programs + L"\\x"));

  // The setting belongs to the class, not to one installer, so it holds for every installer made
  // until it is changed. With 1, a request for both views falls back to the default view. With 2
  // it stands. The closing call with 0 ends the override, so that later tests in the same process
  // do not inherit it.
  ZNSfxInstall::SetWindowsBitsForTesting(1);
  EXPECT_EQ(ZnLib::kRegInstallDefaultView, ZNSfxInstall(dir.Path(), ZnLib::kRegInstallBothViews).GetInstallType());
  ZNSfxInstall::SetWindowsBitsForTesting(2);
  EXPECT_EQ(ZnLib::kRegInstallBothViews, ZNSfxInstall(dir.Path(), ZnLib::kRegInstallBothViews).GetInstallType());
  ZNSfxInstall::SetWindowsBitsForTesting(0);
}

// A package of a few files, registry text below `key` and `tasks`.
std::wstring Package(const qvtest::ScopedTempDir& dir, const std::wstring& name, const std::wstring& key,
                     const std::string& tasks, const std::map<std::wstring, std::wstring>& meta) {
  // Everything is staged below a folder named after the package, and the archive gets the same
  // name beside it. Tests that build several packages in one temporary folder must therefore give
  // each its own name.
  const std::wstring staging = dir.Join(name);
  CreateDirectoryW(staging.c_str(), nullptr);
  CreateDirectoryW((staging + L"\\##install##").c_str(), nullptr);
  CreateDirectoryW((staging + L"\\##install##\\sub").c_str(), nullptr);
  for (int i = 0; i < 6; ++i) {
    // Sizes run from 30000 to 35000 bytes and each file has its own pattern number, so the six
    // files differ in length as well as in the seed of their content.
    qvtest::WriteFileBytes(staging + L"\\##install##\\sub\\f" + std::to_wstring(i),
                           archive_test::Pattern(30000 + i * 1000, i));
  }
  qvtest::WriteFileBytes(staging + L"\\##install##\\top.txt", "top");
  // The value is the bare folder mark, which the installation replaces by the real install folder.
  // Tests that install the same package twice can tell by it which installation wrote the key
  // last.
  qvtest::WriteFileBytes(staging + L"\\##reg##.reg", "REGEDIT4\r\n[HKEY_CURRENT_USER\\" + Narrow(key) +
                                                          "\\App]\r\n\"Dir\"=\"##install##\"\r\n");
  // No list is staged when there are no tasks. An empty file would not do instead: ParseTasks
  // refuses a list of zero bytes, and the installation would fail.
  if (!tasks.empty()) qvtest::WriteFileBytes(staging + L"\\##tasks##.txt", tasks);
  const std::wstring archive = dir.Join(name + L".znz");
  // An EXPECT and not an ASSERT, since a fatal assertion can only stand in a function that returns
  // void. After a failed packing the path is still returned, and the caller fails when it loads
  // the archive.
  EXPECT_TRUE(archive_test::PackPackage(staging, archive, meta, ZnLib::ZN_CODEC_ZIP));
  return archive;
}

// Each row fails at another point, and the closing checks are the same for all of them: no install
// folder and the registry as it was. Every row gets its own package and install folder, so nothing
// one row leaves can hide in the next.
TEST(ZNSfxInstallArchiveTest, FailedInstallationsLeaveNothing) {
  qvtest::ScopedTempDir dir;
  qvtest::ScopedRegKey reg(L"SfxFail");
  const std::string before = archive_test::RegQuery(reg.FullPath());
  const struct {
    const char* name;
    // A null pointer stands for the list that is too long to write in the table. It is replaced by
    // the one built below.
    const char* tasks;
    bool lockRegistry;
    // Type of the first error expected, with 0 for the row that must succeed. "ini DeleteINISec"
    // gives ProcessIni a single token, and below three it returns without an error. "ini
    // WriteINIStr a.ini s k" has four tokens where a write needs five, and that throws.
    unsigned error;
  } cases[] = {
      {"registry", "", true, 0x20000001},
      {"task", "ini WriteINIStr \"##install##\\a.ini\" s k v\r\nrun nosuch.exe", false, 0x40000001},
      {"ini", "ini DeleteINISec", false, 0},
      {"bad ini", "ini WriteINIStr a.ini s k", false, 0x50000000},
      // A task list that cannot be read fails like registry text that
      // cannot be parsed, rather than installing without its tasks.
      {"tasks in UTF-16BE", "\xfe\xff\0r\0u\0n\0 \0x", false, 0x50000000},
      {"tasks over 1 MiB", nullptr, false, 0x50000000},
  };
  // The run of # alone is one byte over the 1048576 that ParseTasks accepts. The valid line in
  // front shows that the list is refused as a whole: its ini file must not appear.
  const std::string longTasks = "ini WriteINIStr \"##install##\\a.ini\" s k v\r\n" + std::string(1048577, '#');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The big-endian list holds zero bytes and gets its length by hand: 2 bytes of mark and five
    // characters of 2 bytes make 12.
    const std::string tasks = c.tasks == nullptr ? longTasks
                              : c.tasks[0] == '\xfe' ? std::string(c.tasks, 12) : std::string(c.tasks);
    const std::wstring archive = Package(dir, L"pkg-" + std::to_wstring(&c - cases), reg.SubPath(), tasks, {});
    const std::wstring install = dir.Join(L"install-" + std::to_wstring(&c - cases));
    if (c.lockRegistry) ZnLib::ZNRegInstall::SetWriteOpenErrorForTesting(reg.FullPath() + L"\\App", ERROR_INVALID_HANDLE);
    ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
    Recorder progress;
    installer.SetProgress(&progress);
    ASSERT_TRUE(installer.Load(false));
    const bool ok = installer.Extract(install);
    // Ends the injected registry error straight after the run it is for, ahead of the checks. The
    // setting is static, so otherwise the uninstall below and the rows that follow would meet it
    // too.
    ZnLib::ZNRegInstall::SetWriteOpenErrorForTesting(std::wstring(), 0);
    if (c.error == 0) {
      // This row installs, so it is uninstalled here. After that it has to meet the same closing
      // checks as the rows that failed.
      EXPECT_TRUE(ok);
      ASSERT_TRUE(ZNSfxInstall::Uninstall(install + L"\\ZNUnistall.dat", nullptr, nullptr));
    } else {
      EXPECT_FALSE(ok);
      EXPECT_FALSE(progress.errors.empty());
      if (!progress.errors.empty()) {
        EXPECT_EQ(c.error, static_cast<unsigned>(progress.errors[0].type));
        if (c.lockRegistry) {
          EXPECT_EQ(reg.FullPath() + L"\\App", progress.errors[0].text1);
        }
      }
      // The progress must hear of an end even when the installation fails, or a display that waits
      // for it would stay open.
      EXPECT_GE(progress.ends, 1);
    }
    EXPECT_FALSE(archive_test::Exists(install));
    EXPECT_EQ(before, archive_test::RegQuery(reg.FullPath()));
  }
}

TEST(ZNSfxInstallArchiveTest, CancelAtAnyPointLeavesAllOrNothing) {
  qvtest::ScopedTempDir dir;
  qvtest::ScopedRegKey reg(L"SfxCancel");
  const std::string before = archive_test::RegQuery(reg.FullPath());
  const std::wstring archive =
      Package(dir, L"pkg", reg.SubPath(), "ini WriteINIStr \"##install##\\a.ini\" s k v\r\n", {{L"gmid", L"9"}});
  // A fixed seed makes the twelve cancel positions the same on every run, so a failing round can
  // be repeated.
  std::mt19937 random(20261214);
  int completed = 0;
  int cancelled = 0;
  for (int round = 0; round < 12; ++round) {
    // Gives a position from 0 to 13. One that lies past the last node begun is not reached, and
    // that round installs whole. The counts at the end demand that both outcomes occurred, so a
    // change to the package that adds or removes nodes may need another range or seed.
    const int cancelAt = static_cast<int>(random() % 14);
    SCOPED_TRACE("cancel at node " + std::to_string(cancelAt));
    const std::wstring install = dir.Join(L"install-" + std::to_wstring(round));
    ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
    Recorder progress;
    int seen = 0;
    // The counter is raised after the comparison, so position 0 means the first node. The lambda
    // refers to the counter and the installer of its own round, and both outlive the call to
    // Extract.
    progress.onNodeBegin = [&](const ZnLib::ZNTocNode&) {
      if (seen++ == cancelAt) installer.Cancel();
    };
    installer.SetProgress(&progress);
    ASSERT_TRUE(installer.Load(false));
    if (installer.Extract(install)) {
      ++completed;
      EXPECT_TRUE(archive_test::Exists(install + L"\\ZNUnistall.dat"));
      // Shows that the installation did write to the registry. Without it, the comparison after
      // the uninstall would also pass for a package whose registry text was ignored.
      EXPECT_NE(before, archive_test::RegQuery(reg.FullPath()));
      ASSERT_TRUE(ZNSfxInstall::Uninstall(install + L"\\ZNUnistall.dat", nullptr, nullptr));
    } else {
      ++cancelled;
    }
    // Reached by both branches: after a cancel the installation took itself back, and after a
    // whole run the uninstall did. In either case nothing may remain.
    EXPECT_FALSE(archive_test::Exists(install));
    EXPECT_EQ(before, archive_test::RegQuery(reg.FullPath()));
  }
  EXPECT_GT(completed, 0);
  EXPECT_GT(cancelled, 0);
}

QV_STARTS_THREADS("ZNSfxInstallArchiveTest.CancelFromAnotherThreadLeavesAllOrNothing",
                  "calls from a second thread");
// Cancels from another thread at random moments rather than only at node
// starts; which phase each lands in is not observed. Whatever the moment,
// the installation is whole or gone.
TEST(ZNSfxInstallArchiveTest, CancelFromAnotherThreadLeavesAllOrNothing) {
  qvtest::ScopedTempDir dir;
  qvtest::ScopedRegKey reg(L"SfxCancelAny");
  const std::string before = archive_test::RegQuery(reg.FullPath());
  wchar_t system[MAX_PATH] = {0};
  GetSystemDirectoryW(system, MAX_PATH);
  // The programs are named by their full path because this package, unlike a folder source, brings
  // no copy of cmd.exe. Three of them in a row stretch the task phase, so that some of the random
  // moments can fall into it.
  const std::string cmd = Narrow(system) + "\\cmd.exe /c exit 0";
  const std::wstring archive =
      Package(dir, L"pkg", reg.SubPath(),
              "ini WriteINIStr \"##install##\\a.ini\" s k v\r\nrun " + cmd + "\r\nrun " + cmd + "\r\nrun " + cmd + "\r\n",
              {});
  std::mt19937 random(20261215);
  int completed = 0;
  int cancelled = 0;
  for (int round = 0; round < 16; ++round) {
    // Delays run from 0 to 1199 ms, counted from the first node and not from the start of the
    // thread.
    const int delayMs = static_cast<int>(random() % 1200);
    SCOPED_TRACE("cancel after " + std::to_string(delayMs) + " ms");
    const std::wstring install = dir.Join(L"install-" + std::to_wstring(round));
    ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
    Recorder progress;
    installer.SetProgress(&progress);
    ASSERT_TRUE(installer.Load(false));
    // Set by the worker when the first node begins and awaited below. An extraction clears a
    // cancel that came before it started, so without the wait a short delay could be spent on a
    // cancel that has no effect. It is atomic because two threads use it while both run.
    std::atomic<bool> started(false);
    progress.onNodeBegin = [&](const ZnLib::ZNTocNode&) { started = true; };
    // A plain bool is enough: the worker writes it and this thread reads it after join, which
    // orders the two.
    bool ok = false;
    std::thread worker([&] { ok = installer.Extract(install); });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    // May arrive after Extract has returned. The round then counts as completed and is uninstalled
    // like any whole installation.
    installer.Cancel();
    worker.join();
    if (ok) {
      ++completed;
      EXPECT_TRUE(archive_test::Exists(install + L"\\a.ini"));
      ASSERT_TRUE(ZNSfxInstall::Uninstall(install + L"\\ZNUnistall.dat", nullptr, nullptr));
    } else {
      ++cancelled;
    }
    EXPECT_FALSE(archive_test::Exists(install));
    EXPECT_EQ(before, archive_test::RegQuery(reg.FullPath()));
  }
  // Which rounds end which way depends on this machine's speed, so neither
  // count is asserted; both ends are checked above whenever they occur.
  RecordProperty("completed", completed);
  RecordProperty("cancelled", cancelled);
}

QV_NOT_UNDER_QEMU("ZNSfxInstallArchiveTest.DamagedRecordsAreRefusedWithNothingRemoved",
                  archive_test::kQemuAddressSpace);
TEST(ZNSfxInstallArchiveTest, DamagedRecordsAreRefusedWithNothingRemoved) {
  qvtest::ScopedTempDir dir;
  qvtest::ScopedRegKey reg(L"SfxRecord");
  const std::wstring archive = Package(dir, L"pkg", reg.SubPath(), "", {{L"znver_patch_to", L"3"}});
  const std::wstring install = dir.Join(L"install");
  {
    ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
    ASSERT_TRUE(installer.Load(false));
    ASSERT_TRUE(installer.Extract(install));
  }
  const std::wstring recordPath = install + L"\\ZNUnistall.dat";
  const std::string record = qvtest::ReadFileBytes(recordPath);
  ASSERT_GT(record.size(), 20u);
  // The damaged copies go into a folder below the installation, where the entries of a record
  // would be taken relative to that folder. The real record stays untouched in its place and is
  // needed again at the end.
  const std::wstring copy = install + L"\\sub\\ZNUnistall.dat";
  // Tries every proper beginning of the real record, from no bytes to all but the last. Each must
  // be refused. The assertion is fatal, so the first length that gets through is named and the
  // loop ends.
  for (size_t cut = 0; cut < record.size(); ++cut) {
    qvtest::WriteFileBytes(copy, record.substr(0, cut));
    ASSERT_FALSE(ZNSfxInstall::Uninstall(copy, nullptr, nullptr)) << cut;
  }
  // Builds a block as the record stores it: a length of four bytes, low byte first on the machines
  // this runs on, then the bytes. A version 1 record is the five bytes of its header followed by
  // two such blocks, first the entries and then the registry undo data.
  auto entry = [](const std::string& bytes) {
    const unsigned length = static_cast<unsigned>(bytes.size());
    return std::string(reinterpret_cast<const char*>(&length), 4) + bytes;
  };
  // A block of length zero, used as the registry part where only the entries matter.
  const std::string empty(4, '\0');
  // The first record has an entries block of three bytes, too short even for the length of one
  // entry. In the second, an entry claims eight bytes and only two follow. The last has a wrong
  // letter in the four that open the file.
  const std::string damaged[] = {
      "ZNUT\x01" + entry(std::string("a\0b", 3)) + empty,
      "ZNUT\x01" + entry(std::string("\x08\0\0\0a\0", 6)) + empty,
      "ZNUT\x00" + entry("") + empty,
      "ZNUX\x01" + entry("") + empty,
  };
  for (const std::string& bytes : damaged) {
    qvtest::WriteFileBytes(copy, bytes);
    EXPECT_FALSE(ZNSfxInstall::Uninstall(copy, nullptr, nullptr));
  }
  // The refusals must have come before any removal. This file lies in the very folder the damaged
  // copies were in.
  EXPECT_TRUE(archive_test::Exists(install + L"\\sub\\f0"));
  // The inner entry has 0xA00000 - 4 bytes of text and a length of 4, which makes a block of
  // exactly 0xA00000 bytes, the 10 MiB that are still allowed.
  const std::string limit = "ZNUT\x01" + entry(entry(std::string(0xA00000 - 4, 'x'))) + empty;
  qvtest::WriteFileBytes(copy, limit);
  ZnLib::ZNUninstallRecord read;
  EXPECT_TRUE(read.Read(copy)) << "a block of exactly 10 MiB reads";
  std::string over = limit;
  // Bytes 5 to 8 hold the length of the entries block, low byte first. Setting byte 5 to 1 and
  // leaving 0xA0 in byte 7 turns 0x00A00000 into 0x00A00001, one more than the limit. The bytes
  // behind it stay the same.
  over[5] = 1;
  over[6] = 0;
  over[7] = static_cast<char>(0xA0);
  qvtest::WriteFileBytes(copy, over);
  EXPECT_FALSE(read.Read(copy));

  // A version 1 record (entries and registry only) still uninstalls.
  ZnLib::ZNUninstallRecord full;
  ASSERT_TRUE(full.Read(recordPath));
  // The first two blocks are taken from the real record and put behind a version 1 header, so the
  // old form describes this very installation. Its uninstall must therefore remove the real files
  // and registry keys without the parts that later versions add.
  const std::string v1 = "ZNUT\x01" + entry(std::string(reinterpret_cast<const char*>(full.entries.data()),
                                                       full.entries.GetDataLength())) +
                         entry(std::string(reinterpret_cast<const char*>(full.registry.data()),
                                           full.registry.GetDataLength()));
  qvtest::WriteFileBytes(recordPath, v1);
  // The copies are this test's, not the installation's, and would keep its
  // folder.
  DeleteFileW(copy.c_str());
  ASSERT_TRUE(ZNSfxInstall::Uninstall(recordPath, nullptr, nullptr));
  EXPECT_FALSE(archive_test::Exists(install));
  EXPECT_EQ("", archive_test::RegQuery(reg.FullPath()));
}

// A package of one file and the given registry text.
std::wstring RegPackage(const qvtest::ScopedTempDir& dir, const std::wstring& name, const std::string& reg) {
  const std::wstring staging = dir.Join(name);
  CreateDirectoryW(staging.c_str(), nullptr);
  CreateDirectoryW((staging + L"\\##install##").c_str(), nullptr);
  // File name and content both come from the package's name, so a test can tell which package put
  // a file there, as the check for big.txt does.
  qvtest::WriteFileBytes(staging + L"\\##install##\\" + name + L".txt", Narrow(name));
  // The caller's text follows the header as it is. It has to bring its own key lines, with the
  // full path from the root key on.
  qvtest::WriteFileBytes(staging + L"\\##reg##.reg", "REGEDIT4\r\n\r\n" + reg);
  const std::wstring archive = dir.Join(name + L".znz");
  EXPECT_TRUE(archive_test::PackPackage(staging, archive, {}, ZnLib::ZN_CODEC_ZIP));
  return archive;
}

// A patch for Package's installation: top.txt patched, the files of
// `more` added beside it, `tasks`, and with `regPath` a key Patch below
// it. Empty where it could not be packed.
std::wstring PatchPackage(const qvtest::ScopedTempDir& dir, const std::string& tasks,
                          const std::wstring& regPath = L"",
                          const std::map<std::wstring, std::string>& more = {}) {
  const std::wstring staging = dir.Join(L"patch");
  // May find the folder there already. A test that adds files in a subfolder creates that folder
  // below patch\##install## first, since the writes below make no folders.
  CreateDirectoryW(staging.c_str(), nullptr);
  CreateDirectoryW((staging + L"\\##install##").c_str(), nullptr);
  qvtest::WriteFileBytes(staging + L"\\##install##\\top.txt", "patched");
  for (const auto& file : more) qvtest::WriteFileBytes(staging + L"\\##install##\\" + file.first, file.second);
  // Written even when the text is empty, and an empty list is one ParseTasks refuses. Callers
  // therefore pass at least one task line.
  qvtest::WriteFileBytes(staging + L"\\##tasks##.txt", tasks);
  if (!regPath.empty()) {
    qvtest::WriteFileBytes(staging + L"\\##reg##.reg",
                           "REGEDIT4\r\n\r\n[" + Narrow(regPath) + "\\Patch]\r\n\"v\"=\"1\"\r\n");
  }
  const std::wstring patch = dir.Join(L"patch.znz");
  // Failure is told by an empty path, which each caller asserts on before it goes further.
  if (!archive_test::PackPackage(staging, patch, {}, ZnLib::ZN_CODEC_ZIP)) return std::wstring();
  return patch;
}

// Each call makes its own installer and gives it no progress, so only the result tells how it
// went. Tests that look at errors or act while the run is under way build the installer
// themselves.
bool Install(const std::wstring& archive, const std::wstring& folder, bool patch = false) {
  ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
  if (!installer.Load(false)) return false;
  return patch ? installer.InstallPatch(folder) : installer.Extract(folder);
}

// Installs a patch made with `regPath` while the registry refuses to open
// its key Patch, so that the patch fails.
bool PatchWithItsKeyRefused(const std::wstring& patch, const std::wstring& install, const std::wstring& regPath) {
  // Only the key the patch brings is refused. The App key of the installation stays writable, so
  // the undo of the failed patch is not hindered by the injected error.
  ZnLib::ZNRegInstall::SetWriteOpenErrorForTesting(regPath + L"\\Patch", ERROR_INVALID_HANDLE);
  const bool patched = Install(patch, install, true);
  // Taken back before returning, so that the same patch can be installed for real afterwards,
  // which several tests do.
  ZnLib::ZNRegInstall::SetWriteOpenErrorForTesting(std::wstring(), 0);
  return patched;
}

// Each entry of `before` is in `now` with its bytes.
void ExpectGivenBack(const Tree& before, const Tree& now) {
  // Looks only at what was there before: entries that are new pass unseen. ExpectNothingLeft asks
  // the opposite question, and a test that wants the two states to be equal needs both, or a
  // comparison of their sizes.
  for (const auto& entry : before) {
    const auto found = now.find(entry.first);
    EXPECT_TRUE(found != now.end() && found->second.bytes == entry.second.bytes)
        << "not given back: " << Narrow(entry.first);
  }
}

// No entry of `now` is new beside `before`.
void ExpectNothingLeft(const Tree& before, const Tree& now) {
  for (const auto& entry : now) EXPECT_TRUE(before.count(entry.first) != 0) << "left: " << Narrow(entry.first);
}

// Registry text of 16 nested keys without values, as exported from a deep
// tree, installs with a record that reads and uninstalls whole.
TEST(ZNSfxInstallArchiveTest, DeepBareKeysLeaveARecordThatUninstalls) {
  qvtest::ScopedTempDir dir;
  qvtest::ScopedRegKey reg(L"SfxDeep");
  std::string text, path = Narrow(reg.FullPath());
  // Each round extends the path by one level and writes a line for it, so the text lists 16 keys,
  // each inside the one before: L0, L0\L1 and so on. Only the deepest has a value.
  for (int level = 0; level < 16; ++level) {
    path += "\\L" + std::to_string(level);
    text += "[" + path + "]\r\n" + (level == 15 ? "\"v\"=\"##install##\"\r\n" : "") + "\r\n";
  }
  const std::wstring install = dir.Join(L"deep-install");
  ASSERT_TRUE(Install(RegPackage(dir, L"deep", text), install));
  ZnLib::ZNUninstallRecord record;
  ASSERT_TRUE(record.Read(install + L"\\ZNUnistall.dat"));
  // Sixteen keys with a single value need little undo data. The bound fails if the data of the
  // nested keys were stored again at every level above them.
  EXPECT_LT(record.registry.GetDataLength(), 64u * 1024u);
  ASSERT_TRUE(ZNSfxInstall::Uninstall(install + L"\\ZNUnistall.dat", nullptr, nullptr));
  EXPECT_FALSE(archive_test::Exists(install));
  EXPECT_EQ("", archive_test::RegQuery(reg.FullPath()));
}

// A record the reader would refuse is never written: the installation or
// patch that needs it fails and leaves everything as it was, the record of
// the installation a patch was for included.
TEST(ZNSfxInstallArchiveTest, ARecordTheReaderWouldRefuseFailsTheInstallation) {
  QV_QEMU_USER_SHORTFALL("the registry text past the record's 10 MiB block is copied whole several times "
                         "while the package is made and installed, and a 32-bit process under qemu-user "
                         "has far less heap than on a CPU: std::bad_alloc in the emulated run");
  qvtest::ScopedTempDir dir;
  qvtest::ScopedRegKey reg(L"SfxBigRecord");
  // Registry text is kept whole in the record: a comment makes it too long.
  const std::string big = "; " + std::string(ZnLib::ZNUninstallRecord::kMaxBlock, 'x') + "\r\n[" +
                          Narrow(reg.FullPath()) + "\\Big]\r\n\"v\"=\"1\"\r\n";
  const std::wstring archive = RegPackage(dir, L"big", big);
  const std::string before = archive_test::RegQuery(reg.FullPath());
  EXPECT_FALSE(Install(archive, dir.Join(L"big-install")));
  EXPECT_FALSE(archive_test::Exists(dir.Join(L"big-install")));
  EXPECT_EQ(before, archive_test::RegQuery(reg.FullPath()));

  const std::wstring install = dir.Join(L"small");
  ASSERT_TRUE(Install(Package(dir, L"small", reg.SubPath(), "", {}), install));
  const std::wstring recordPath = install + L"\\ZNUnistall.dat";
  const std::string record = qvtest::ReadFileBytes(recordPath);
  const std::string installed = archive_test::RegQuery(reg.FullPath());
  // The oversized package is now used as a patch. The record of the installation would have to
  // take up its registry text, so the patch fails, and record, registry and files must be as they
  // were.
  EXPECT_FALSE(Install(archive, install, true));
  EXPECT_TRUE(record == qvtest::ReadFileBytes(recordPath)) << "the patched installation's record is kept";
  EXPECT_EQ(installed, archive_test::RegQuery(reg.FullPath()));
  EXPECT_FALSE(archive_test::Exists(install + L"\\big.txt"));

  ZnLib::ZNUninstallRecord over;
  ASSERT_TRUE(over.Read(recordPath));
  // Room is made first and the length is set after it. The content does not matter, as the writer
  // must refuse for the length alone, one byte over the limit.
  over.regText.SetCapacity(ZnLib::ZNUninstallRecord::kMaxBlock + 1);
  over.regText.SetDataLength(ZnLib::ZNUninstallRecord::kMaxBlock + 1);
  EXPECT_FALSE(over.Write(recordPath));
  EXPECT_TRUE(record == qvtest::ReadFileBytes(recordPath)) << "a refused write leaves the record as it was";
  // An uninstall that works is the strongest proof that the record survived both the failed patch
  // and the refused write.
  ASSERT_TRUE(ZNSfxInstall::Uninstall(recordPath, nullptr, nullptr));
  EXPECT_EQ(before, archive_test::RegQuery(reg.FullPath()));
}

// An uninstall that cannot remove a file says so and keeps a record of
// what remains; a later uninstall finishes the work.
TEST(ZNSfxInstallArchiveTest, UninstallThatLeavesAFileFailsAndCanBeFinished) {
  qvtest::ScopedTempDir dir;
  qvtest::ScopedRegKey reg(L"SfxLocked");
  const std::string before = archive_test::RegQuery(reg.FullPath());
  const std::wstring install = dir.Join(L"install");
  ASSERT_TRUE(Install(Package(dir, L"pkg", reg.SubPath(), "", {}), install));
  const std::wstring recordPath = install + L"\\ZNUnistall.dat";
  // The handle shares reading but not deletion, so the system refuses to remove this one file
  // while it is open.
  HANDLE open = CreateFileW((install + L"\\sub\\f3").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, open);
  const bool done = ZNSfxInstall::Uninstall(recordPath, nullptr, nullptr);
  // Closed before the first check, so that a failing assertion does not leave the file held and
  // the temporary folder impossible to remove.
  CloseHandle(open);
  EXPECT_FALSE(done);
  // One file that stays does not stop the uninstall: the others still go. The record is then
  // written anew, and the checks below find the held file in it but no longer this one, so the
  // second run has only the remainder to do.
  EXPECT_FALSE(archive_test::Exists(install + L"\\top.txt"));
  ZnLib::ZNUninstallRecord record;
  ASSERT_TRUE(record.Read(recordPath));
  std::vector<std::wstring> entries;
  ASSERT_TRUE(ZnLib::ZNUninstallRecord::ParseEntries(record.entries, entries));
  EXPECT_NE(entries.end(), std::find(entries.begin(), entries.end(), L"sub\\f3"));
  EXPECT_EQ(entries.end(), std::find(entries.begin(), entries.end(), L"top.txt"));
  ASSERT_TRUE(ZNSfxInstall::Uninstall(recordPath, nullptr, nullptr));
  EXPECT_FALSE(archive_test::Exists(install));
  EXPECT_EQ(before, archive_test::RegQuery(reg.FullPath()));
}

// The whole record is checked before anything goes: a damaged registry
// block leaves every file in place.
TEST(ZNSfxInstallArchiveTest, DamagedRegistryBlockIsFoundBeforeAnyFileGoes) {
  qvtest::ScopedTempDir dir;
  qvtest::ScopedRegKey reg(L"SfxDamagedReg");
  const std::wstring install = dir.Join(L"install");
  ASSERT_TRUE(Install(Package(dir, L"pkg", reg.SubPath(), "", {}), install));
  const std::wstring recordPath = install + L"\\ZNUnistall.dat";
  const std::string good = qvtest::ReadFileBytes(recordPath);
  ZnLib::ZNUninstallRecord record;
  ASSERT_TRUE(record.Read(recordPath));
  // Eight bytes that begin with 5, low byte first, and hold nothing more: too little for the five
  // keys it announces. The record around it is well formed, so the damage shows only when the
  // registry block itself is read.
  const unsigned char claimsFive[8] = {5, 0, 0, 0, 0, 0, 0, 0};
  record.registry.SetCapacity(8);
  std::memcpy(record.registry.data(), claimsFive, 8);
  record.registry.SetDataLength(8);
  // The write succeeds, since the writer does not look into the registry block. That is what lets
  // the damage reach the uninstall.
  ASSERT_TRUE(record.Write(recordPath));
  EXPECT_FALSE(ZNSfxInstall::Uninstall(recordPath, nullptr, nullptr));
  // The two files looked at lie in different folders, so a removal that had begun in either one
  // would show.
  EXPECT_TRUE(archive_test::Exists(install + L"\\top.txt"));
  EXPECT_TRUE(archive_test::Exists(install + L"\\sub\\f5"));
  // With the sound record back in place the same installation uninstalls whole, which shows the
  // refused attempt had taken nothing from it.
  qvtest::WriteFileBytes(recordPath, good);
  ASSERT_TRUE(ZNSfxInstall::Uninstall(recordPath, nullptr, nullptr));
  EXPECT_FALSE(archive_test::Exists(install));
}

// Another installation inside our folder, or a file another program put
// there, outlives our uninstall; a second installation into a folder that
// holds a record is refused before anything changes.
TEST(ZNSfxInstallArchiveTest, UninstallKeepsWhatOthersPutInOurFolder) {
  qvtest::ScopedTempDir dir;
  qvtest::ScopedRegKey reg(L"SfxNested");
  const std::string before = archive_test::RegQuery(reg.FullPath());
  const std::wstring a = dir.Join(L"A"), b = a + L"\\B";
  ASSERT_TRUE(Install(Package(dir, L"a", reg.SubPath() + L"\\A", "", {}), a));
  const std::string recordA = qvtest::ReadFileBytes(a + L"\\ZNUnistall.dat");
  const std::wstring archiveB = Package(dir, L"b", reg.SubPath() + L"\\B", "", {});
  EXPECT_FALSE(Install(archiveB, a)) << "a folder holding another installation's record is refused";
  EXPECT_TRUE(recordA == qvtest::ReadFileBytes(a + L"\\ZNUnistall.dat")) << "A's record is kept";
  // The refused installation must not have got as far as its registry text either. Its key would
  // show as \B\App.
  EXPECT_EQ(std::string::npos, archive_test::RegQuery(reg.FullPath()).find("\\B\\App"));
  ASSERT_TRUE(Install(archiveB, b));
  ASSERT_TRUE(qvtest::WriteFileBytes(a + L"\\sub\\theirs.txt", "theirs"));

  // Succeeds although its folder stays. What others put there is no entry of this record, so
  // leaving it is not a failure, unlike a file of its own that could not be removed.
  ASSERT_TRUE(ZNSfxInstall::Uninstall(a + L"\\ZNUnistall.dat", nullptr, nullptr));
  EXPECT_FALSE(archive_test::Exists(a + L"\\top.txt"));
  EXPECT_FALSE(archive_test::Exists(a + L"\\sub\\f0"));
  EXPECT_EQ("theirs", qvtest::ReadFileBytes(a + L"\\sub\\theirs.txt"));
  EXPECT_TRUE(archive_test::Exists(b + L"\\sub\\f0"));
  ASSERT_TRUE(archive_test::Exists(b + L"\\ZNUnistall.dat"));
  // The inner installation is removed by its own record, which shows that the outer uninstall took
  // neither its files nor the data its undo needs.
  ASSERT_TRUE(ZNSfxInstall::Uninstall(b + L"\\ZNUnistall.dat", nullptr, nullptr));
  EXPECT_FALSE(archive_test::Exists(b));
  EXPECT_EQ(std::string::npos, archive_test::RegQuery(reg.FullPath()).find("App"));
}

// A patch checks the record it is for before it changes anything, and one
// that fails puts back every file it replaced or changed.
TEST(ZNSfxInstallArchiveTest, FailedPatchLeavesTheInstallationAsItWas) {
  qvtest::ScopedTempDir dir;
  qvtest::ScopedRegKey reg(L"SfxPatchBack");
  const std::wstring install = dir.Join(L"install");
  ASSERT_TRUE(Install(Package(dir, L"pkg", reg.SubPath(), "ini WriteINIStr \"##install##\\a.ini\" s k v\r\n", {}),
                      install));
  const std::wstring patch =
      PatchPackage(dir, "ini WriteINIStr \"##install##\\a.ini\" s k patched\r\n", reg.FullPath(),
                   {{L"new.txt", "new"}});
  ASSERT_FALSE(patch.empty());
  // Not constant, because the second block below changes one entry to the damaged record it puts
  // in place.
  Tree before = SnapshotOf(install);
  const std::string registry = archive_test::RegQuery(reg.FullPath());
  // Equal size and every earlier entry present with its bytes mean the two trees are the same. The
  // snapshot is captured by reference, so a later change to it counts in the next call.
  auto unchanged = [&] {
    const Tree now = SnapshotOf(install);
    EXPECT_EQ(before.size(), now.size());
    ExpectGivenBack(before, now);
    EXPECT_EQ(registry, archive_test::RegQuery(reg.FullPath()));
  };
  {
    SCOPED_TRACE("the registry fails");
    EXPECT_FALSE(PatchWithItsKeyRefused(patch, install, reg.FullPath()));
    unchanged();
  }
  {
    SCOPED_TRACE("the record does not read");
    const std::string record = qvtest::ReadFileBytes(install + L"\\ZNUnistall.dat");
    // Nine bytes are the header of five and the length of the first block, so the record breaks
    // off where the entries should begin. The expected tree is changed to match, since the failed
    // patch must leave even this record alone.
    qvtest::WriteFileBytes(install + L"\\ZNUnistall.dat", record.substr(0, 9));
    before[L"ZNUnistall.dat"].bytes = record.substr(0, 9);
    EXPECT_FALSE(Install(patch, install, true));
    unchanged();
    qvtest::WriteFileBytes(install + L"\\ZNUnistall.dat", record);
  }
  // The same package that failed twice now installs, so the earlier failures came from the
  // injected causes and not from the patch.
  ASSERT_TRUE(Install(patch, install, true));
  EXPECT_EQ("patched", qvtest::ReadFileBytes(install + L"\\top.txt"));
  ASSERT_TRUE(ZNSfxInstall::Uninstall(install + L"\\ZNUnistall.dat", nullptr, nullptr));
  // Also covers new.txt, which only the patch brought: the folder could not go if the record had
  // not taken up the patch's files.
  EXPECT_FALSE(archive_test::Exists(install));
}

// A failed patch gives back what its tasks removed or replaced (a file a
// DeleteFile task took, a folder with the empty folders in it, an empty
// folder on its own, the installation's shortcut it made again), but not a
// file it made itself and its task removed, and leaves alone the files of
// others that carry the names of its temporary files; a whole patch leaves
// those too.
TEST(ZNSfxInstallArchiveTest, PatchKeepsWhatItRemovesAndWhatIsNotItsOwn) {
  qvtest::ScopedTempDir dir;
  qvtest::ScopedRegKey reg(L"SfxPatchTasks");
  const std::wstring install = dir.Join(L"install");
  const std::string link = "CreateShortCut \"##install##\\app.lnk\" \"##install##\\top.txt\"\r\n";
  ASSERT_TRUE(Install(Package(dir, L"pkg", reg.SubPath(), link, {}), install));
  ASSERT_TRUE(archive_test::Exists(install + L"\\app.lnk"));
  // Others' files under the names the patch and the record writer once
  // used beside the record.
  CreateDirectoryW((install + L"\\ZNUnistall.dat.patch").c_str(), nullptr);
  qvtest::WriteFileBytes(install + L"\\ZNUnistall.dat.patch\\theirs.txt", "theirs");
  qvtest::WriteFileBytes(install + L"\\ZNUnistall.dat.new", "theirs too");
  // The outer folder comes before the one inside it, as CreateDirectoryW makes a single level at a
  // time.
  for (const wchar_t* empty : {L"\\sub\\empty", L"\\sub\\empty\\deeper", L"\\bare"}) {
    CreateDirectoryW((install + empty).c_str(), nullptr);
  }
  // The tasks overlap on purpose. The file f0 goes on its own and then the folder it was in, so
  // the undo needs the copies of both tasks to rebuild sub. The file made.txt arrives with this
  // patch and is removed by it, so the undo must not bring it back. The last line makes the
  // installation's own shortcut again.
  const std::wstring patch = PatchPackage(dir,
                                          "DeleteFile \"##install##\\sub\\f0\"\r\nDeleteFile \"##install##\\sub\"\r\n"
                                          "DeleteFile \"##install##\\bare\"\r\nDeleteFile \"##install##\\made.txt\"\r\n" +
                                              link,
                                          reg.FullPath(), {{L"made.txt", "the patch's own"}});
  ASSERT_FALSE(patch.empty());
  const Tree before = SnapshotOf(install);
  const std::string registry = archive_test::RegQuery(reg.FullPath());
  EXPECT_FALSE(PatchWithItsKeyRefused(patch, install, reg.FullPath()));
  const Tree now = SnapshotOf(install);
  // Both directions are needed. The first finds what was lost, the second finds what the undo
  // brought back or left, such as made.txt.
  ExpectGivenBack(before, now);
  ExpectNothingLeft(before, now);
  EXPECT_EQ(registry, archive_test::RegQuery(reg.FullPath()));

  ASSERT_TRUE(Install(patch, install, true));
  EXPECT_EQ("patched", qvtest::ReadFileBytes(install + L"\\top.txt"));
  EXPECT_FALSE(archive_test::Exists(install + L"\\sub\\f0"));
  EXPECT_EQ("theirs", qvtest::ReadFileBytes(install + L"\\ZNUnistall.dat.patch\\theirs.txt"));
  EXPECT_EQ("theirs too", qvtest::ReadFileBytes(install + L"\\ZNUnistall.dat.new"));
  // The removed files are still fine for an uninstall after the patch: those the tasks took are
  // simply no longer there, and that does not make it fail.
  EXPECT_TRUE(ZNSfxInstall::Uninstall(install + L"\\ZNUnistall.dat", nullptr, nullptr));
  EXPECT_FALSE(archive_test::Exists(install + L"\\app.lnk"));
  EXPECT_EQ("theirs", qvtest::ReadFileBytes(install + L"\\ZNUnistall.dat.patch\\theirs.txt"));
  EXPECT_EQ("theirs too", qvtest::ReadFileBytes(install + L"\\ZNUnistall.dat.new"));
}

// A task may name what the patch itself made in another spelling than the
// unpacker's (a forward slash, a trailing or doubled backslash): it is still
// the patch's own, and a failed patch leaves neither it nor its folder.
TEST(ZNSfxInstallArchiveTest, FailedPatchLeavesNothingItMadeHoweverATaskSpellsIt) {
  const char* const kSpellings[] = {"##install##/made.txt", "##install##\\\\made.txt", "##install##\\newdir\\",
                                    "##install##/newdir", "##install##\\newdir\\\\f.txt"};
  for (const char* spelling : kSpellings) {
    SCOPED_TRACE(spelling);
    qvtest::ScopedTempDir dir;
    qvtest::ScopedRegKey reg(L"SfxPatchSpelt");
    const std::wstring install = dir.Join(L"install");
    // Everything is made anew for each spelling, so a folder that one failed patch left could not
    // be taken for something that was there before the next.
    ASSERT_TRUE(Install(Package(dir, L"pkg", reg.SubPath(), "", {}), install));
    // Created ahead of PatchPackage, which writes newdir\f.txt but makes no folder for it.
    ASSERT_TRUE(ZnLib::ZNFilePathUtils::CreateDirectories(dir.Join(L"patch\\##install##\\newdir")));
    const std::wstring patch =
        PatchPackage(dir, std::string("DeleteFile \"") + spelling + "\"\r\n", reg.FullPath(),
                     {{L"made.txt", "the patch's own"}, {L"newdir\\f.txt", "the patch's own too"}});
    ASSERT_FALSE(patch.empty());
    const Tree before = SnapshotOf(install);
    EXPECT_FALSE(PatchWithItsKeyRefused(patch, install, reg.FullPath()));
    // Asks only for what is new. The snapshot has neither made.txt nor newdir, so both show as
    // left over if the undo did not recognise them under the task's spelling.
    ExpectNothingLeft(before, SnapshotOf(install));
  }
}

// A file a failed patch cannot put back (held open by another program) is
// not lost with the patch: its copy stays, and the progress is told where.
TEST(ZNSfxInstallArchiveTest, FailedRestoreKeepsTheCopyAndSaysWhere) {
  qvtest::ScopedTempDir dir;
  qvtest::ScopedRegKey reg(L"SfxPatchHeld");
  const std::wstring install = dir.Join(L"install");
  ASSERT_TRUE(Install(Package(dir, L"pkg", reg.SubPath(), "", {}), install));
  // A program that does not exist fails the patch in its task phase, when top.txt has already been
  // replaced. That is what makes the undo necessary.
  const std::wstring patch = PatchPackage(dir, "run nosuch-program.exe\r\n");
  ASSERT_FALSE(patch.empty());
  const std::wstring top = install + L"\\top.txt";
  ZNSfxInstall installer(patch, ZnLib::kRegInstallDefaultView);
  Recorder progress;
  HANDLE held = INVALID_HANDLE_VALUE;
  // Looks at the start of each node whether the new content has arrived and opens the file once
  // when it has. The handle shares reading only, so from then on the file can be neither replaced
  // nor removed, and the undo has to fail on it.
  progress.onNodeBegin = [&](const ZnLib::ZNTocNode&) {
    if (held == INVALID_HANDLE_VALUE && qvtest::ReadFileBytes(top) == "patched") {
      held = CreateFileW(top.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    }
  };
  installer.SetProgress(&progress);
  ASSERT_TRUE(installer.Load(false));
  const bool patched = installer.InstallPatch(install);
  ASSERT_NE(INVALID_HANDLE_VALUE, held) << "the patched file was never seen written before the patch ended";
  // Released ahead of the checks, so that the temporary folder can be removed however they end.
  CloseHandle(held);
  EXPECT_FALSE(patched);
  std::wstring copy;
  for (const auto& error : progress.errors) {
    // In this error the first text is the file that could not be put back and the second is where
    // its copy lies.
    if (error.type == ZnLib::ZNCompressProgress::ERROR_FILE_WRITE && error.text1 == top) copy = error.text2;
  }
  ASSERT_FALSE(copy.empty()) << "no error names the file that was not put back";
  // The copy holds the content from before the patch, so the user can still put it back by hand.
  EXPECT_EQ("top", qvtest::ReadFileBytes(copy));
}

// What a failed patch removed on another volume than its folder (a file a
// DeleteFile task took there) comes back: its copy, kept beside the record,
// is moved across volumes. Wine's Z: reaches a tmpfs at /dev/shm, another
// volume than the prefix's temporary folder.
TEST(ZNSfxInstallArchiveTest, FailedPatchGivesBackWhatItRemovedOnAnotherVolume) {
  qvtest::ScopedTempDir dir;
  qvtest::ScopedRegKey reg(L"SfxPatchVolume");
  // Process id and tick count keep the name apart from that of another run, as this folder lies
  // outside the temporary folder the test owns.
  const std::wstring other = L"Z:\\dev\\shm\\qvtest_patch_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                             std::to_wstring(GetTickCount());
  if (!CreateDirectoryW(other.c_str(), nullptr)) GTEST_SKIP() << "no folder on another volume here";
  const std::wstring probe = dir.Join(L"probe");
  qvtest::WriteFileBytes(probe, "probe");
  // Without the flag that allows copying, a move across volumes is refused, so success means both
  // places are on one volume. The case would then prove nothing and is skipped.
  const bool sameVolume = MoveFileExW(probe.c_str(), (other + L"\\probe").c_str(), 0) != FALSE;
  // The probe may have been moved here. It has to go in any case, since RemoveDirectoryW only
  // removes an empty folder.
  DeleteFileW((other + L"\\probe").c_str());
  if (sameVolume) {
    RemoveDirectoryW(other.c_str());
    GTEST_SKIP() << "Z:\\dev\\shm is on the same volume as the temporary folder";
  }
  const std::wstring theirs = other + L"\\theirs.txt";
  qvtest::WriteFileBytes(theirs, "theirs");
  const std::wstring install = dir.Join(L"install");
  ASSERT_TRUE(Install(Package(dir, L"pkg", reg.SubPath(), "", {}), install));
  // The first task removes the file on the other volume, and the second fails because its program
  // does not exist, so the undo has to bring the file back.
  const std::wstring patch = PatchPackage(dir, "DeleteFile \"" + Narrow(theirs) + "\"\r\nrun nosuch-program.exe\r\n");
  ASSERT_FALSE(patch.empty());
  ZNSfxInstall installer(patch, ZnLib::kRegInstallDefaultView);
  Recorder progress;
  installer.SetProgress(&progress);
  ASSERT_TRUE(installer.Load(false));
  EXPECT_FALSE(installer.InstallPatch(install));
  const std::string given = qvtest::ReadFileBytes(theirs);
  EXPECT_EQ("theirs", given);
  // A file that could not be put back is reported as a write error. None may appear, and one that
  // does is named with its paths and its code.
  for (const auto& error : progress.errors) {
    EXPECT_NE(ZnLib::ZNCompressProgress::ERROR_FILE_WRITE, error.type)
        << "not put back: " << Narrow(error.text1) << " (error " << error.number1 << ")";
  }
  EXPECT_EQ("top", qvtest::ReadFileBytes(install + L"\\top.txt"));
  DeleteFileW(theirs.c_str());
  RemoveDirectoryW(other.c_str());
}

// A patch task that would remove the folder holding the installation (its
// own folder, or one above) would take the record and the patch's copies
// with it: nothing could be put back. The patch fails and the installation
// is there as it was.
TEST(ZNSfxInstallArchiveTest, PatchTaskRemovingTheInstallationLeavesItWhole) {
  // The second target is the folder above, where the patch package lies too. For both, DeleteFileW
  // sees that the install folder is inside what would be removed and throws before it copies or
  // deletes anything.
  for (const char* target : {"##install##", "##install##\\.."}) {
    SCOPED_TRACE(target);
    qvtest::ScopedTempDir dir;
    qvtest::ScopedRegKey reg(L"SfxPatchRemovesAll");
    const std::wstring install = dir.Join(L"install");
    ASSERT_TRUE(Install(Package(dir, L"pkg", reg.SubPath(), "", {}), install));
    const Tree before = SnapshotOf(install);
    const std::wstring patch = PatchPackage(dir, "DeleteFile \"" + std::string(target) + "\"\r\n");
    ASSERT_FALSE(patch.empty());
    EXPECT_FALSE(Install(patch, install, true));
    ExpectGivenBack(before, SnapshotOf(install));
    EXPECT_TRUE(archive_test::Exists(patch)) << "the patch package, beside the folder, was removed";
  }
}

// A record that appears in the folder while an installation runs is another
// installation's: the installation fails and takes itself back rather than
// putting its own record over it.
TEST(ZNSfxInstallArchiveTest, ARecordThatAppearsMeanwhileIsNeverReplaced) {
  qvtest::ScopedTempDir dir;
  qvtest::ScopedRegKey reg(L"SfxRecordRace");
  const std::wstring archive = Package(dir, L"pkg", reg.SubPath(), "", {});
  const std::wstring install = dir.Join(L"install");
  const std::string before = archive_test::RegQuery(reg.FullPath());
  ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
  Recorder progress;
  bool planted = false;
  // The record is planted at the first node that begins once the install folder exists. By then
  // the check at the start of the installation has passed, so the run only meets the foreign
  // record later. The flag keeps it to a single write.
  progress.onNodeBegin = [&](const ZnLib::ZNTocNode&) {
    if (!planted && archive_test::Exists(install)) {
      planted = qvtest::WriteFileBytes(install + L"\\ZNUnistall.dat", "another installation's record");
    }
  };
  installer.SetProgress(&progress);
  ASSERT_TRUE(installer.Load(false));
  EXPECT_FALSE(installer.Extract(install));
  ASSERT_TRUE(planted);
  EXPECT_EQ("another installation's record", qvtest::ReadFileBytes(install + L"\\ZNUnistall.dat"));
  // The installation removed its own files but not the record, which is not its own.
  EXPECT_FALSE(archive_test::Exists(install + L"\\top.txt"));
  EXPECT_EQ(before, archive_test::RegQuery(reg.FullPath()));
}

// A failed installation takes back what it put outside its folder too.
TEST(ZNSfxInstallArchiveTest, FailedInstallationTakesBackItsDesktopFiles) {
  qvtest::ScopedTempDir dir;
  qvtest::ScopedRegKey reg(L"SfxOutside");
  wchar_t desktop[MAX_PATH + 1] = {0};
  ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, desktop, CSIDL_DESKTOPDIRECTORY, FALSE));
  // The process id keeps the names apart from the user's own files, since the real desktop is used
  // here.
  const std::wstring name = L"qvoutside-" + std::to_wstring(GetCurrentProcessId());
  const std::wstring staging = dir.Join(L"pkg");
  // Listed from the outside in, as each call makes one level. The desktop part gets a folder with
  // a file in it as well as a loose file, since the undo has to handle both.
  for (const std::wstring& folder : {staging, staging + L"\\##install##", staging + L"\\##my_desktop##",
                                     staging + L"\\##my_desktop##\\" + name}) {
    CreateDirectoryW(folder.c_str(), nullptr);
  }
  qvtest::WriteFileBytes(staging + L"\\##install##\\a.txt", "a");
  qvtest::WriteFileBytes(staging + L"\\##my_desktop##\\" + name + L"\\d.txt", "d");
  qvtest::WriteFileBytes(staging + L"\\##my_desktop##\\" + name + L".txt", "e");
  qvtest::WriteFileBytes(staging + L"\\##reg##.reg",
                         "REGEDIT4\r\n\r\n[" + Narrow(reg.FullPath()) + "\\App]\r\n\"v\"=\"1\"\r\n");
  const std::wstring archive = dir.Join(L"pkg.znz");
  ASSERT_TRUE(archive_test::PackPackage(staging, archive, {}, ZnLib::ZN_CODEC_ZIP));
  ZnLib::ZNRegInstall::SetWriteOpenErrorForTesting(reg.FullPath() + L"\\App", ERROR_INVALID_HANDLE);
  const bool installed = Install(archive, dir.Join(L"install"));
  ZnLib::ZNRegInstall::SetWriteOpenErrorForTesting(std::wstring(), 0);
  // The outcome is noted first, then the desktop is tidied, and only then is anything checked. A
  // failing check therefore leaves no files on the user's desktop.
  const bool folderLeft = archive_test::Exists(std::wstring(desktop) + L"\\" + name);
  const bool fileLeft = archive_test::Exists(std::wstring(desktop) + L"\\" + name + L".txt");
  archive_test::RemoveTree(std::wstring(desktop) + L"\\" + name);
  DeleteFileW((std::wstring(desktop) + L"\\" + name + L".txt").c_str());
  EXPECT_FALSE(installed);
  EXPECT_FALSE(folderLeft);
  EXPECT_FALSE(fileLeft);
  EXPECT_FALSE(archive_test::Exists(dir.Join(L"install")));
}

TEST(ZNSfxInstallArchiveTest, RecognisesInstallerArchives) {
  qvtest::ScopedTempDir dir;
  qvtest::ScopedRegKey reg(L"SfxIs");
  // The id has letters behind its digits and must count as 12, so the comparison goes by the
  // leading number.
  const std::wstring with = Package(dir, L"with", reg.SubPath(), "", {{L"gmid", L"12abc"}});
  const std::wstring without = Package(dir, L"without", reg.SubPath(), "", {{L"znexe", L"a.exe"}});
  CopyFileW(with.c_str(), dir.Join(L"vol.PART0").c_str(), FALSE);
  CopyFileW(with.c_str(), dir.Join(L"with.zip").c_str(), FALSE);
  // Has the right extension but content that is no archive, so the name alone must not be enough.
  qvtest::WriteFileBytes(dir.Join(L"fake.znz"), "ZNX and more bytes");
  const struct {
    std::wstring path;
    // 0xFFFFFFFF accepts a package whatever its id, even one without an id. Any other number has
    // to match, so the package without one is refused for 12.
    unsigned gmid;
    bool is;
  } cases[] = {
      {with, 0xFFFFFFFFu, true},  {with, 12, true},   {with, 13, false},
      {without, 0xFFFFFFFFu, true}, {without, 12, false}, {dir.Join(L"vol.PART0"), 12, true},
      {dir.Join(L"with.zip"), 12, false}, {dir.Join(L"fake.znz"), 0xFFFFFFFFu, false},
      {dir.Join(L"missing.znz"), 0xFFFFFFFFu, false},
  };
  // The copies of one archive under three names show the part the extension plays: .znz and .PART0
  // are accepted, the latter in capitals, while .zip is refused with the same bytes inside.
  for (const auto& c : cases) EXPECT_EQ(c.is, ZNSfxInstall::IsSfxFile(c.path, c.gmid, false)) << Narrow(c.path) << c.gmid;
}

TEST(ZNSfxInstallArchiveTest, ShortcutsBecomeTaskLines) {
  qvtest::ScopedTempDir dir;
  const std::wstring install = dir.Join(L"App");
  const std::wstring links = install + L"\\links";
  CreateDirectoryW(install.c_str(), nullptr);
  CreateDirectoryW(links.c_str(), nullptr);
  ZnLib::ZNQuickLaunch shell;
  ZnLib::ZNShortCutInfo info;
  info.targetPath = install + L"\\bin\\a.exe";
  info.arguments = L"/go";
  info.description = L"An app";
  info.workingDirectory = install + L"\\bin";
  info.iconIndex = 2;
  ASSERT_TRUE(shell.CreateQuickLaunch(links + L"\\a.lnk", info));
  info.description = L"says \"hi\"";
  // A task line cannot express a quote inside a quoted text, so this shortcut must be left out and
  // not written as a line that splits wrongly.
  ASSERT_TRUE(shell.CreateQuickLaunch(links + L"\\quoted.lnk", info));
  info.description = L"elsewhere";
  // The folder Apple begins with the same letters as the install folder App. The target must be
  // compared by whole folder names, or this shortcut would count as one of the installation's.
  info.targetPath = dir.Join(L"Apple\\a.exe");
  ASSERT_TRUE(shell.CreateQuickLaunch(links + L"\\other.lnk", info));
  std::vector<std::wstring> lines;
  ZNSfxInstall::ParseShortCuts(lines, links, install);
  ASSERT_EQ(1u, lines.size());
  ZnLib::ZNShortCutInfo read;
  // The shortcut is read back because the shell may fill in texts and numbers that were not set.
  // The expected line takes the icon, the show command and the hotkey from what was really stored.
  shell.ParseLinkFile(links + L"\\a.lnk", read);
  EXPECT_EQ(L"CreateShortCut \"##install##\\links\\a.lnk\" \"##install##\\bin\\a.exe\" \"/go\" \"" +
                (read.iconPath.empty() ? std::wstring() : L"##install##\\bin\\a.exe") + L"\" 2 " +
                std::to_wstring(read.showCommand) + L" " + std::to_wstring(read.hotkey) +
                L" \"An app\" \"##install##\\bin\"",
            lines[0]);
}

QV_STARTS_THREADS("ZNSfxInstallFolderTest.CancelEndsTheRunningProgram",
                  "calls from a second thread");
TEST(ZNSfxInstallFolderTest, CancelEndsTheRunningProgram) {
  qvtest::ScopedTempDir dir;
  FolderSource source(dir);
  // The loop keeps cmd.exe busy far beyond the time this test allows. The ini line behind it must
  // not run, which its file would betray.
  source.Tasks("run cmd.exe /c for /l %i in (1,1,100000000) do @rem\r\nini WriteINIStr \"##install##\\a.ini\" s k v\r\n");
  const std::wstring target = dir.Join(L"target");
  CreateDirectoryW(target.c_str(), nullptr);
  ZNSfxInstall installer(source.Path(), ZnLib::kRegInstallDefaultView);
  Recorder progress;
  installer.SetProgress(&progress);
  ASSERT_TRUE(installer.Load(false));
  const auto start = std::chrono::steady_clock::now();
  bool result = true;
  std::atomic<bool> done(false);
  std::thread worker([&] {
    result = installer.Extract(target);
    done = true;
  });
  // Gives the program time to start, so that the cancel meets a running process and not the
  // preparations for it.
  Sleep(1500);
  // Again and again: an extraction that starts late clears a cancel that
  // came before it.
  while (!done) {
    // ExecuteCommand looks for a cancel each time its wait of 100 ms runs out, then ends the
    // process and waits until it is gone.
    installer.Cancel();
    Sleep(100);
  }
  worker.join();
  EXPECT_FALSE(result);
  // A generous bound for slow machines. It is still exceeded if the cancel only took effect when
  // the program ended by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_FALSE(archive_test::Exists(target + L"\\a.ini")) << "the list stops at the cancelled program";
  EXPECT_TRUE(progress.endCancelled);
}

TEST(ZNSfxInstallArchiveTest, UninstallKeepsWhatNoInstallationOwns) {
  qvtest::ScopedTempDir dir;
  ZnLib::ZNSpecialFolderMap map;
  const std::wstring install = dir.Join(L"inst");
  CreateDirectoryW(install.c_str(), nullptr);
  CreateDirectoryW((install + L"\\keep").c_str(), nullptr);
  qvtest::WriteFileBytes(install + L"\\keep\\file", "x");
  qvtest::WriteFileBytes(dir.Join(L"outside.txt"), "stays");
  const std::wstring favorites = map.RedirectPath(L"my_favorites");
  const std::wstring profile = map.RedirectPath(L"my_user");
  // Without the folder there, the check at the end that it still exists would fail for a reason
  // that has nothing to do with the uninstall.
  ASSERT_TRUE(archive_test::Exists(favorites));
  ZnLib::ZNUninstallRecord record;
  // Five of the six entries name something no uninstall may take: a special folder, the folder
  // above the user's profile, the root of the system drive, and a file outside the install folder
  // reached in two ways. The second of these, keep\..\..\outside.txt, starts inside the folder and
  // leaves it again, so looking at the beginning of an entry is not enough.
  for (const std::wstring& entry : {favorites, profile.substr(0, profile.find_last_of(L'\\')),
                                    map.RedirectPath(L"system_driver") + L"\\", std::wstring(L"..\\outside.txt"),
                                    std::wstring(L"keep\\..\\..\\outside.txt"), std::wstring(L"keep\\file")}) {
    ZnLib::ZNUninstallRecord::AppendEntry(record.entries, entry);
  }
  ASSERT_TRUE(record.Write(install + L"\\ZNUnistall.dat"));
  std::vector<std::wstring> removed;
  // Entries that are refused do not make the uninstall fail. The callback collects each path it is
  // told into the vector passed as the user pointer.
  ASSERT_TRUE(ZNSfxInstall::Uninstall(
      install + L"\\ZNUnistall.dat",
      [](std::wstring path, int, int, void* user) { static_cast<std::vector<std::wstring>*>(user)->push_back(path); },
      &removed));
  // The whole list is compared, so the callback must name the one file that went and none of the
  // entries that were left alone.
  EXPECT_EQ(std::vector<std::wstring>{install + L"\\keep\\file"}, removed);
  EXPECT_TRUE(archive_test::Exists(favorites));
  EXPECT_TRUE(archive_test::Exists(dir.Join(L"outside.txt")));
  EXPECT_FALSE(archive_test::Exists(install + L"\\ZNUnistall.dat"));
  EXPECT_TRUE(archive_test::Exists(install)) << "the folder existed before: it has no entry";
}

TEST(ZNSfxInstallArchiveTest, RepackStoresLongTaskListsAsDataAndRefusesLongMetadata) {
  qvtest::ScopedTempDir dir;
  qvtest::ScopedRegKey reg(L"SfxRepack");
  std::string tasks;
  // A hundred lines make 3590 bytes. Their first word is #, which is no verb, so they lengthen the
  // list without doing anything.
  for (int i = 0; i < 100; ++i) tasks += "# padding line " + std::to_string(i) + " of the task list\r\n";
  // The one real task comes last, so it runs only if the whole list came through the repacking.
  tasks += "ini WriteINIStr \"##install##\\a.ini\" s k \"##install##\"\r\n";
  const std::wstring archive = Package(dir, L"pkg", reg.SubPath(), tasks, {{L"znexe", L"top.txt"}});
  const std::wstring first = dir.Join(L"first");
  {
    ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
    ASSERT_TRUE(installer.Load(false));
    ASSERT_TRUE(installer.Extract(first));
  }
  ZnLib::ZNPacker packer(ZnLib::ZN_CODEC_ZIP);
  auto policy = std::make_shared<ZnLib::ZNFilePolicy>();
  // Leaves the a.ini of the first installation out by its extension. The one found after the
  // second installation then has to come from the task.
  policy->SetIgnoreFilter(L".ini");
  ASSERT_TRUE(ZNSfxInstall::RepackByUninstall(packer.Toc(), policy, first + L"\\ZNUnistall.dat", first));
  std::shared_ptr<ZnLib::ZNTocNode> taskNode;
  for (const auto& node : packer.Toc().GetSubNodes()) {
    if (node->name == L"##tasks##.txt") taskNode = node;
  }
  ASSERT_TRUE(taskNode);
  // A list of this length has to be kept as file data in the archive.
  EXPECT_EQ(ZnLib::ZN_NODE_DATA, taskNode->GetType());
  const std::wstring repacked = dir.Join(L"repacked.znz");
  ASSERT_TRUE(packer.Save(repacked));
  const std::wstring second = dir.Join(L"second");
  {
    ZNSfxInstall installer(repacked, ZnLib::kRegInstallDefaultView);
    ASSERT_TRUE(installer.Load(false));
    ASSERT_TRUE(installer.Extract(second));
  }
  wchar_t value[MAX_PATH] = {0};
  GetPrivateProfileStringW(L"s", L"k", L"", value, MAX_PATH, (second + L"\\a.ini").c_str());
  // The value is the second install folder. A copy of the first installation's ini would hold the
  // first folder's path, so the task must have run again with the mark resolved anew.
  EXPECT_EQ(second, value) << "the data node's task lines ran";
  EXPECT_EQ("top", qvtest::ReadFileBytes(second + L"\\top.txt"));
  ASSERT_TRUE(ZNSfxInstall::Uninstall(second + L"\\ZNUnistall.dat", nullptr, nullptr));
  ASSERT_TRUE(ZNSfxInstall::Uninstall(first + L"\\ZNUnistall.dat", nullptr, nullptr));

  ZnLib::ZNUninstallRecord big;
  ZnLib::ZNUninstallRecord::AppendEntry(big.entries, L"top.txt");
  // A single metadata text of 3000 characters, more than a package can carry. The rest of the
  // record is valid, so the repacking can fail for nothing else.
  ZnLib::ZNUninstallRecord::WriteMap({{L"note", std::wstring(3000, L'n')}}, big.metadata);
  CreateDirectoryW(first.c_str(), nullptr);
  qvtest::WriteFileBytes(first + L"\\top.txt", "top");
  ASSERT_TRUE(big.Write(first + L"\\ZNUnistall.dat"));
  ZnLib::ZNTocNode root;
  EXPECT_FALSE(ZNSfxInstall::RepackByUninstall(root, policy, first + L"\\ZNUnistall.dat", first));
  // The refusal must come before anything is added, so that a caller is not left with half a
  // package.
  EXPECT_TRUE(root.GetSubNodes().empty());
}

// With both views the record keeps the type, and the uninstall gives every
// inverse back to its own view.
TEST(ZNSfxInstallArchiveTest, BothViewsAreRecordedAndUndone) {
  qvtest::ScopedTempDir dir;
  qvtest::ScopedRegKey reg(L"SfxViews");
  const std::string before = archive_test::RegQuery(reg.FullPath());
  const std::wstring archive = Package(dir, L"pkg", reg.SubPath(), "", {});
  const std::wstring install = dir.Join(L"install");
  // Pretends a 64-bit system, as a request for both views otherwise may fall back to the default
  // view.
  ZNSfxInstall::SetWindowsBitsForTesting(2);
  {
    ZNSfxInstall installer(archive, ZnLib::kRegInstallBothViews);
    ASSERT_TRUE(installer.Load(false));
    ASSERT_TRUE(installer.Extract(install));
  }
  // Ended before the uninstall. The views to undo must come from the record and not from what the
  // system appears to be at that time.
  ZNSfxInstall::SetWindowsBitsForTesting(0);
  ZnLib::ZNUninstallRecord record;
  ASSERT_TRUE(record.Read(install + L"\\ZNUnistall.dat"));
  std::map<std::wstring, std::wstring> meta;
  ZnLib::ZNUninstallRecord::ReadMap(record.metadata.data(), record.metadata.GetDataLength(), meta);
  EXPECT_EQ(L"2", meta[L"znregview"]);
  std::deque<ZnLib::ZNRegKey> inverses;
  ASSERT_TRUE(ZnLib::ZNRegInstall::DeserialRegFromBuffer(record.registry, inverses));
  // The package writes a single key, so two sets of undo data mean one for each view.
  EXPECT_EQ(2u, inverses.size()) << "one inverse per view";
  EXPECT_NE(before, archive_test::RegQuery(reg.FullPath()));
  ASSERT_TRUE(ZNSfxInstall::Uninstall(install + L"\\ZNUnistall.dat", nullptr, nullptr));
  EXPECT_EQ(before, archive_test::RegQuery(reg.FullPath()));
}

// An old record (entries and registry undo data only) is repacked with the
// registry as it stands now, its folders marked, so that the new package
// writes the values again for its own install folder. The package's key list
// holds only keys with a path: an installer that knows no marks in the undo
// data would take a key of no path for the whole root ("remove
// HKEY_CURRENT_USER") and copy all of it into its own undo data. A key that
// was there before (its undo data marked so) is the case that shows it.
TEST(ZNSfxInstallArchiveTest, RepackOfAnOldRecordTakesTheRegistryAsItIs) {
  for (const bool keyWasThere : {false, true}) {
    SCOPED_TRACE(keyWasThere ? "the key was there before" : "the key was made");
    qvtest::ScopedTempDir dir;
    qvtest::ScopedRegKey reg(L"SfxOld");
    if (keyWasThere) {
      HKEY made = nullptr;
      ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, (reg.SubPath() + L"\\App").c_str(), 0, nullptr, 0,
                                               KEY_ALL_ACCESS, nullptr, &made, nullptr));
      // The size counts bytes: one character and the closing zero, two bytes each.
      RegSetValueExW(made, L"Theirs", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"t"), 4);
      RegCloseKey(made);
    }
    // Taken before the first installation and, in the second round, with the foreign value in it.
    // The registry must return to this state after each of the two uninstalls.
    const std::string registry = archive_test::RegQuery(reg.FullPath());
    const std::wstring archive = Package(dir, L"pkg", reg.SubPath(), "", {});
    const std::wstring first = dir.Join(L"first");
    {
      ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
      ASSERT_TRUE(installer.Load(false));
      ASSERT_TRUE(installer.Extract(first));
    }
    ZnLib::ZNUninstallRecord full;
    ASSERT_TRUE(full.Read(first + L"\\ZNUnistall.dat"));
    const std::string bytes = qvtest::ReadFileBytes(first + L"\\ZNUnistall.dat");
    // Header of 5 bytes, then two blocks with a length of 4 bytes each in front. Cutting here
    // keeps the entries and the registry undo data and drops everything later versions put behind
    // them. Setting byte 4 to 1 makes the rest a proper version 1 record.
    const unsigned length = 5 + 4 + full.entries.GetDataLength() + 4 + full.registry.GetDataLength();
    std::string v1 = bytes.substr(0, length);
    v1[4] = 1;
    qvtest::WriteFileBytes(first + L"\\ZNUnistall.dat", v1);

    ZnLib::ZNPacker packer(ZnLib::ZN_CODEC_ZIP);
    ASSERT_TRUE(ZNSfxInstall::RepackByUninstall(packer.Toc(), nullptr, first + L"\\ZNUnistall.dat", first));
    const auto& nodes = packer.Toc().GetSubNodes();
    ASSERT_FALSE(nodes.empty());
    // The key list is expected as the last node, and the lines below read it from there.
    EXPECT_EQ(L"##reg##.bin", nodes.back()->name);
    std::deque<ZnLib::ZNRegKey> keys;
    ASSERT_TRUE(ZnLib::ZNRegInstall::DeserialRegFromBuffer(nodes.back()->buffer, keys));
    // A stack of keys still to visit replaces recursion. It holds pointers into the deque and its
    // subkeys, which stay valid because nothing changes them during the walk.
    std::vector<const ZnLib::ZNRegKey*> walk;
    for (const ZnLib::ZNRegKey& key : keys) walk.push_back(&key);
    int withPath = 0;
    while (!walk.empty()) {
      const ZnLib::ZNRegKey* key = walk.back();
      walk.pop_back();
      EXPECT_FALSE(key->GetSubPath().empty())
          << "a key of no path under " << (key->GetRoot() == HKEY_CURRENT_USER ? "HKEY_CURRENT_USER" : "a root")
          << (key->GetRemoveFlag() ? ", marked for removal" : "");
      if (!key->GetSubPath().empty()) ++withPath;
      for (const ZnLib::ZNRegKey& sub : key->GetSubKeys()) walk.push_back(&sub);
    }
    // An empty key list would pass the loop without a single check, so at least one key with a
    // path is demanded.
    EXPECT_GT(withPath, 0);
    const std::wstring repacked = dir.Join(L"repacked.znz");
    ASSERT_TRUE(packer.Save(repacked));
    // The first installation is removed before the repacked one goes in. The value found later can
    // then only come from the new package.
    ASSERT_TRUE(ZNSfxInstall::Uninstall(first + L"\\ZNUnistall.dat", nullptr, nullptr));
    EXPECT_EQ(registry, archive_test::RegQuery(reg.FullPath()));

    const std::wstring second = dir.Join(L"second");
    {
      ZNSfxInstall installer(repacked, ZnLib::kRegInstallDefaultView);
      ASSERT_TRUE(installer.Load(false));
      ASSERT_TRUE(installer.Extract(second));
    }
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, (reg.SubPath() + L"\\App").c_str(), 0, KEY_READ, &key));
    wchar_t value[MAX_PATH] = {0};
    // Leaves room for one character. The registry does not promise a closing zero, and the zeroed
    // buffer supplies it.
    DWORD size = sizeof(value) - 2;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, L"Dir", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size));
    RegCloseKey(key);
    // The old record knew nothing of folder marks, so the repacking had to turn the first folder's
    // path in the value into one. A value copied as it stood would still name the first folder.
    EXPECT_EQ(second, value);
    EXPECT_EQ("top", qvtest::ReadFileBytes(second + L"\\top.txt"));
    ASSERT_TRUE(ZNSfxInstall::Uninstall(second + L"\\ZNUnistall.dat", nullptr, nullptr));
    EXPECT_EQ(registry, archive_test::RegQuery(reg.FullPath()));
  }
}

// A cancel that arrives between two tasks ends the list as a stopped task
// does: reported, not only returned.
TEST(ZNSfxInstallFolderTest, CancelBetweenTasksIsReportedAsAFailedTask) {
  qvtest::ScopedTempDir dir;
  FolderSource source(dir);
  source.Tasks("run cmd.exe /c exit 0\r\nini WriteINIStr \"##install##\\a.ini\" s k v\r\n");
  const std::wstring target = dir.Join(L"target");
  CreateDirectoryW(target.c_str(), nullptr);
  ZNSfxInstall installer(source.Path(), ZnLib::kRegInstallDefaultView);
  // The folder source reports each finished program: the cancel comes
  // after the first task and before the second.
  struct CancelAfterFirst : Recorder {
    // Set after construction, because the recorder is created without knowing its installer.
    ZNSfxInstall* installer = nullptr;
    // RunList calls this after each finished program of a folder source, before it looks for a
    // cancel at the top of the next round. That places the cancel exactly between the two tasks.
    void Percent(double total, double node) override {
      Recorder::Percent(total, node);
      installer->Cancel();
    }
  } progress;
  progress.installer = &installer;
  installer.SetProgress(&progress);
  ASSERT_TRUE(installer.Load(false));
  EXPECT_FALSE(installer.Extract(target));
  ASSERT_EQ(1u, progress.errors.size());
  EXPECT_EQ(0x40000001u, static_cast<unsigned>(progress.errors[0].type));
  EXPECT_EQ(static_cast<DWORD>(ERROR_CANCELLED), progress.errors[0].systemError);
  // The fields of a failed task: its verb, then its command text.
  EXPECT_EQ(L"ini", progress.errors[0].text1);
  // The text is the rest of the line as written, with its mark unresolved and its quotes in place,
  // since the task was stopped before ExecuteCommand or ProcessIni saw it.
  EXPECT_EQ(L"WriteINIStr \"##install##\\a.ini\" s k v", progress.errors[0].text2);
  EXPECT_TRUE(progress.endCancelled);
  EXPECT_FALSE(archive_test::Exists(target + L"\\a.ini"));
}

// A program whose folder holds a blank goes to the system quoted: unquoted,
// the system first tries the path cut at the blank, and a program placed
// there (the decoy) would run instead.
TEST(ZNSfxInstallArchiveTest, ProgramInAFolderWithBlanksStartsQuoted) {
  qvtest::ScopedTempDir dir;
  qvtest::ScopedRegKey reg(L"SfxQuoted");
  wchar_t system[MAX_PATH] = {0};
  GetSystemDirectoryW(system, MAX_PATH);
  const std::wstring staging = dir.Join(L"staging");
  CreateDirectoryW(staging.c_str(), nullptr);
  CreateDirectoryW((staging + L"\\##install##").c_str(), nullptr);
  ASSERT_TRUE(CopyFileW((std::wstring(system) + L"\\cmd.exe").c_str(), (staging + L"\\##install##\\cmd.exe").c_str(), FALSE));
  // Blanks in the package's own folder too: the program is not cut there.
  CreateDirectoryW((staging + L"\\##install##\\My Tools").c_str(), nullptr);
  ASSERT_TRUE(CopyFileW((std::wstring(system) + L"\\cmd.exe").c_str(),
                        (staging + L"\\##install##\\My Tools\\cmd.exe").c_str(), FALSE));
  // A data file named like the folder's first word is no program: the
  // system would not start it (it looks for My.exe there) and goes on.
  qvtest::WriteFileBytes(staging + L"\\##install##\\My", "data");
  qvtest::WriteFileBytes(staging + L"\\##tasks##.txt",
                         "runcheck 3 ##install##\\cmd.exe /c exit 3\r\nruncheck 4 ##install##\\My Tools\\cmd.exe /c exit 4\r\n");
  const std::wstring archive = dir.Join(L"pkg.znz");
  // The znfolder name adds a subfolder, so the package goes to Program Files\App. That is the path
  // the uninstall at the end uses.
  ASSERT_TRUE(archive_test::PackPackage(staging, archive, {{L"znfolder", L"App"}}, ZnLib::ZN_CODEC_ZIP));
  const std::wstring target = dir.Join(L"Program Files");
  CreateDirectoryW(target.c_str(), nullptr);
  // Started with the rest of the line as its arguments, the decoy ends with
  // an exit code other than 3.
  ASSERT_TRUE(CopyFileW((std::wstring(system) + L"\\reg.exe").c_str(), dir.Join(L"Program.exe").c_str(), FALSE));
  ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
  Recorder progress;
  installer.SetProgress(&progress);
  ASSERT_TRUE(installer.Load(false));
  EXPECT_TRUE(installer.Extract(target));
  EXPECT_TRUE(progress.errors.empty());
  // Adds the command and the code of each failed task to the output, which the check above does
  // not show.
  for (const auto& error : progress.errors) ADD_FAILURE() << "task failed: " << Narrow(error.text2) << " (" << error.number1 << ")";
  if (progress.errors.empty()) {
    ASSERT_TRUE(ZNSfxInstall::Uninstall(target + L"\\App\\ZNUnistall.dat", nullptr, nullptr));
  }
  EXPECT_FALSE(archive_test::Exists(target + L"\\App"));
}

// Relative entries hang on the record's folder however the record's path
// is spelled: a bare name must not reach the drive's root, a relative path
// must still take the install folder.
TEST(ZNSfxInstallArchiveTest, RelativeRecordPathsStayInTheRecordsFolder) {
  qvtest::ScopedTempDir dir;
  const std::wstring decoyName = L"qv-uninstall-decoy-" + std::to_wstring(GetCurrentProcessId());
  // The first two characters of the temporary path are its drive, so the decoy lies in the root of
  // that same drive. This is where a relative entry would lead if the record's folder came out
  // empty.
  const std::wstring decoy = dir.Path().substr(0, 2) + L"\\" + decoyName;
  ASSERT_TRUE(CreateDirectoryW(decoy.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  qvtest::WriteFileBytes(decoy + L"\\file", "not the installation's");
  wchar_t current[MAX_PATH + 1] = {0};
  // The current folder belongs to the whole process, so it is noted here and put back after each
  // uninstall, ahead of the checks.
  GetCurrentDirectoryW(MAX_PATH, current);
  const struct {
    const char* name;
    bool fromInside;
    std::wstring recordPath;
  } cases[] = {
      {"a bare name from inside the folder", true, L"ZNUnistall.dat"},
      {"a relative path from its parent", false, L"inst\\ZNUnistall.dat"},
      {"a relative path with forward slashes", false, L"inst/ZNUnistall.dat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring install = dir.Join(L"inst");
    CreateDirectoryW(install.c_str(), nullptr);
    CreateDirectoryW((install + L"\\bin").c_str(), nullptr);
    qvtest::WriteFileBytes(install + L"\\bin\\app.exe", "app");
    ZnLib::ZNUninstallRecord record;
    // The empty entry stands for the install folder itself. The last one is a relative name with
    // nothing behind it inside the folder. It only does harm when it is joined to the drive's
    // root, where the decoy has the same name.
    for (const std::wstring& entry : {std::wstring(), std::wstring(L"bin"), std::wstring(L"bin\\app.exe"), decoyName}) {
      ZnLib::ZNUninstallRecord::AppendEntry(record.entries, entry);
    }
    ASSERT_TRUE(record.Write(install + L"\\ZNUnistall.dat"));
    SetCurrentDirectoryW(c.fromInside ? install.c_str() : dir.Path().c_str());
    const bool ok = ZNSfxInstall::Uninstall(c.recordPath, nullptr, nullptr);
    SetCurrentDirectoryW(current);
    EXPECT_TRUE(ok);
    EXPECT_EQ("not the installation's", qvtest::ReadFileBytes(decoy + L"\\file"));
    EXPECT_FALSE(archive_test::Exists(install + L"\\bin"));
    EXPECT_FALSE(archive_test::Exists(install + L"\\ZNUnistall.dat"));
    // Windows keeps a process's current folder; Wine lets it go.
    if (!c.fromInside) {
      EXPECT_FALSE(archive_test::Exists(install)) << "the folder's own entry was met";
    }
    // Where the current folder was the install folder, it may still be there. It is removed so
    // that the next case starts from nothing.
    archive_test::RemoveTree(install);
  }
  archive_test::RemoveTree(decoy);
}

// A tampered record may name a protected folder in any spelling the system
// accepts for it; none of them removes it.
TEST(ZNSfxInstallArchiveTest, ProtectedFoldersStayInEverySpelling) {
  qvtest::ScopedTempDir dir;
  ZnLib::ZNSpecialFolderMap map;
  const std::wstring favorites = map.RedirectPath(L"my_favorites");
  ASSERT_TRUE(archive_test::Exists(favorites));
  // An uninstall that removed the folder and made it again would pass a check for the folder
  // alone. The file inside shows that its content stayed.
  const std::wstring marker = favorites + L"\\qv-keep-" + std::to_wstring(GetCurrentProcessId());
  ASSERT_TRUE(qvtest::WriteFileBytes(marker, "keep"));
  wchar_t shortName[MAX_PATH + 1] = {0};
  GetShortPathNameW(favorites.c_str(), shortName, MAX_PATH);
  std::wstring slashes = favorites;
  for (wchar_t& c : slashes) {
    if (c == L'\\') c = L'/';
  }
  std::wstring lower = favorites;
  CharLowerBuffW(&lower[0], static_cast<DWORD>(lower.size()));
  const std::wstring parent = favorites.substr(0, favorites.find_last_of(L'\\'));
  const std::wstring spellings[] = {
      L"\\\\?\\" + favorites, favorites + L".", favorites + L" ", favorites + L". .", favorites + L"\\",
      shortName,              slashes,          lower,
      L"\\\\?\\" + parent + L".",   favorites + L"::$INDEX_ALLOCATION",
  };
  const std::wstring install = dir.Join(L"inst");
  for (const std::wstring& spelling : spellings) {
    SCOPED_TRACE(Narrow(spelling));
    CreateDirectoryW(install.c_str(), nullptr);
    ZnLib::ZNUninstallRecord record;
    ZnLib::ZNUninstallRecord::AppendEntry(record.entries, spelling);
    ASSERT_TRUE(record.Write(install + L"\\ZNUnistall.dat"));
    // Such an entry is passed over and counts as done, so the uninstall succeeds and must still
    // have left the marker.
    EXPECT_TRUE(ZNSfxInstall::Uninstall(install + L"\\ZNUnistall.dat", nullptr, nullptr));
    EXPECT_TRUE(archive_test::Exists(marker));
    // A failing case must not leave the prefix without the folder.
    if (!archive_test::Exists(favorites)) CreateDirectoryW(favorites.c_str(), nullptr);
    if (!archive_test::Exists(marker)) qvtest::WriteFileBytes(marker, "keep");
  }
  // A device path is written and read, but left alone: it stays in the
  // record and the uninstall is not done.
  {
    CreateDirectoryW(install.c_str(), nullptr);
    ZnLib::ZNUninstallRecord record;
    ZnLib::ZNUninstallRecord::AppendEntry(record.entries, L"\\\\.\\" + favorites);
    ASSERT_TRUE(record.Write(install + L"\\ZNUnistall.dat"));
    EXPECT_FALSE(ZNSfxInstall::Uninstall(install + L"\\ZNUnistall.dat", nullptr, nullptr));
    EXPECT_TRUE(archive_test::Exists(favorites));
    EXPECT_TRUE(archive_test::Exists(install + L"\\ZNUnistall.dat"));
  }
  DeleteFileW(marker.c_str());
}

// The view a 64-bit process does not see by default (the 32-bit view), or
// the 64-bit view for a 32-bit process: through the seam it is the "second"
// view, and it really differs from the default one.
DWORD OtherView() { return sizeof(void*) == 8 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY; }

// Tells three states apart: no such key in this view, a key without the value v, and the value's
// text. The marks in angle brackets cannot be taken for a folder path, so a comparison fails
// clearly.
std::wstring ViewText(const std::wstring& subPath, DWORD view) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, subPath.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS) {
    return L"<missing>";
  }
  wchar_t buffer[MAX_PATH + 1] = {0};
  // Holds back one character, so that text stored without a closing zero still ends inside the
  // zeroed buffer.
  DWORD size = sizeof(buffer) - 2;
  const LONG result = RegQueryValueExW(key, L"v", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  return result == ERROR_SUCCESS ? std::wstring(buffer) : L"<no value>";
}

// A package repacked from an installation into both views carries that
// installation's view in its metadata; an installation of the default view
// from it must record its own view, or its uninstall sends inverses into the
// other view. Runs the views for real below HKEY_LOCAL_MACHINE\Software,
// which the system keeps apart per view.
TEST(ZNSfxInstallArchiveTest, RepackedViewDoesNotOutliveAnInstallationOfTheDefaultView) {
  const std::wstring base = L"Software\\QuaveraTest\\SfxView-" + std::to_wstring(GetCurrentProcessId());
  HKEY probe = nullptr;
  // The probe key is made in the other view only. It tells whether this user may write here at all
  // and, just below, whether the default view fails to see it, which is what keeping the views
  // apart means.
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, (base + L"\\probe").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | OtherView(),
                      nullptr, &probe, nullptr) != ERROR_SUCCESS) {
    GTEST_SKIP() << "HKEY_LOCAL_MACHINE\\Software is not writable for this user";
  }
  RegCloseKey(probe);
  const bool apart = ViewText(base + L"\\probe", 0) == L"<missing>";
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, base.c_str());
  {
    HKEY other = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software", 0, KEY_ALL_ACCESS | OtherView(), &other) == ERROR_SUCCESS) {
      // RegDeleteTreeW takes no view, so Software is opened in the wanted view first and the path
      // is given relative to it. The 9 characters cut off are Software and its backslash.
      RegDeleteTreeW(other, (base.substr(9)).c_str());
      RegCloseKey(other);
    }
  }
  if (!apart) QV_WINE_SHORTFALL("this prefix keeps no separate 32-bit and 64-bit registry views");

  qvtest::ScopedTempDir dir;
  const std::wstring staging = dir.Join(L"staging");
  CreateDirectoryW(staging.c_str(), nullptr);
  CreateDirectoryW((staging + L"\\##install##").c_str(), nullptr);
  qvtest::WriteFileBytes(staging + L"\\##install##\\top.txt", "top");
  qvtest::WriteFileBytes(staging + L"\\##reg##.reg", "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\" + Narrow(base) +
                                                         "\\One]\r\n\"v\"=\"##install##\"\r\n[HKEY_LOCAL_MACHINE\\" +
                                                         Narrow(base) + "\\Two]\r\n\"v\"=\"##install##\"\r\n");
  const std::wstring archive = dir.Join(L"pkg.znz");
  ASSERT_TRUE(archive_test::PackPackage(staging, archive, {}, ZnLib::ZN_CODEC_ZIP));
  // Makes the installer's second view the one that really differs from this process's default.
  // Together with the pretended 64-bit system, a request for both views then writes to two
  // separate places.
  ZnLib::ZNRegInstall::SetSecondViewAccessForTesting(OtherView());
  ZNSfxInstall::SetWindowsBitsForTesting(2);
  const std::wstring first = dir.Join(L"first");
  const std::wstring second = dir.Join(L"second");
  // Gives the view kept in the metadata of a folder's record. A record that has none, or does not
  // read, gives a text of its own that no stored view equals.
  auto recordedView = [](const std::wstring& folder) {
    ZnLib::ZNUninstallRecord record;
    std::map<std::wstring, std::wstring> meta;
    if (record.Read(folder + L"\\ZNUnistall.dat")) {
      ZnLib::ZNUninstallRecord::ReadMap(record.metadata.data(), record.metadata.GetDataLength(), meta);
    }
    return meta.count(L"znregview") ? meta[L"znregview"] : std::wstring(L"<none>");
  };
  // The steps run inside a lambda because a fatal assertion only leaves the function it stands in.
  // The settings are then reset and the keys removed below however far the steps got.
  [&] {
    {
      ZNSfxInstall installer(archive, ZnLib::kRegInstallBothViews);
      ASSERT_TRUE(installer.Load(false));
      ASSERT_TRUE(installer.Extract(first));
    }
    EXPECT_EQ(L"2", recordedView(first));
    // The first installation has to be in both views, or the later checks could not tell a view
    // that was left alone from one that was not written at all.
    for (DWORD view : {static_cast<DWORD>(0), OtherView()}) {
      EXPECT_EQ(first, ViewText(base + L"\\One", view));
      EXPECT_EQ(first, ViewText(base + L"\\Two", view));
    }
    const std::wstring repacked = dir.Join(L"repacked.znz");
    {
      ZnLib::ZNPacker packer(ZnLib::ZN_CODEC_ZIP);
      ASSERT_TRUE(ZNSfxInstall::RepackByUninstall(packer.Toc(), nullptr, first + L"\\ZNUnistall.dat", first));
      ASSERT_TRUE(packer.Save(repacked));
    }
    {
      ZNSfxInstall installer(repacked, ZnLib::kRegInstallDefaultView);
      ASSERT_TRUE(installer.Load(false));
      ASSERT_TRUE(installer.Extract(second));
    }
    // The package carries the first installation's view in its metadata. The second was asked for
    // the default view only, so its record must not take that over.
    EXPECT_EQ(L"<none>", recordedView(second));
    EXPECT_EQ(second, ViewText(base + L"\\Two", 0));
    // The other view still names the first folder, so the second installation wrote to the default
    // view alone.
    EXPECT_EQ(first, ViewText(base + L"\\Two", OtherView()));
    ASSERT_TRUE(ZNSfxInstall::Uninstall(second + L"\\ZNUnistall.dat", nullptr, nullptr));
    // The undo gives the default view back what the first installation had there and leaves the
    // other one as it was. An undo sent to the wrong view would leave the second folder's path
    // standing in the default view.
    for (DWORD view : {static_cast<DWORD>(0), OtherView()}) {
      EXPECT_EQ(first, ViewText(base + L"\\One", view)) << "view " << view;
      EXPECT_EQ(first, ViewText(base + L"\\Two", view)) << "view " << view;
    }
    // Removed in the reverse order of installing, since the second's undo data holds the values of
    // the first. With the first gone as well, not even the base key may remain in either view.
    ASSERT_TRUE(ZNSfxInstall::Uninstall(first + L"\\ZNUnistall.dat", nullptr, nullptr));
    for (DWORD view : {static_cast<DWORD>(0), OtherView()}) {
      EXPECT_EQ(L"<missing>", ViewText(base, view)) << "view " << view;
    }
  }();
  ZNSfxInstall::SetWindowsBitsForTesting(0);
  ZnLib::ZNRegInstall::SetSecondViewAccessForTesting(0);
  // Clears both views even if the steps ended early, as these keys lie outside what the scoped
  // helpers remove.
  for (DWORD view : {static_cast<DWORD>(0), OtherView()}) {
    HKEY software = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software", 0, KEY_ALL_ACCESS | view, &software) == ERROR_SUCCESS) {
      RegDeleteTreeW(software, base.substr(9).c_str());
      RegCloseKey(software);
    }
  }
}

}  // namespace
