#include "updater/qv_update_installer.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_reg_file.h"
#include "common/foundation/zn_string_convert.h"
#include "testing/folder_contents.h"
#include "testing/scoped_temp_dir.h"
#include "testing/starts_threads.h"
#include "testing/wait_until.h"
#include "updater/qv_http_request_manager.h"
#include "updater/testdata/update_test_support.h"

namespace ZnLib {
namespace updater {
namespace {

using updatetest::Bytes;
using updatetest::Exists;
using updatetest::Md5;
using updatetest::Utf8;

class QVUpdateInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.install_root = Root();
    paths_.staging_dir = StagingDir();
    paths_.config_file = data_.Path() + L"\\config.cfg";
    paths_.teacher_image = L"QVTeacher.exe";
    paths_.uninstall_key =
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QVTeacherInstall" +
        std::to_wstring(GetCurrentProcessId());
  }
  void TearDown() override {
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, paths_.uninstall_key.c_str(), KEY_WOW64_32KEY, 0);
  }

  std::wstring Root() { return root_.Path() + L"\\"; }
  std::wstring StagingDir() { return staging_.Path() + L"\\"; }

  // A staged file for `relative` (with "\"), its installed copy holding
  // `old_bytes` unless that is empty.
  UpdateFileInfo Prepare(const std::wstring& relative, const std::wstring& name,
                         const std::string& new_bytes, const std::string& old_bytes) {
    UpdateFileInfo file;
    file.name = name;
    file.relative_path = relative;
    file.md5 = Md5(new_bytes);
    file.size = new_bytes.size();
    file.staged_path = StagingDir() + relative + name;
    file.installed_path = Root() + relative + name;
    ZNFilePathUtils::CreateDirectories(StagingDir() + relative);
    EXPECT_TRUE(qvtest::WriteFileBytes(file.staged_path, new_bytes));
    if (!old_bytes.empty()) {
      ZNFilePathUtils::CreateDirectories(Root() + relative);
      EXPECT_TRUE(qvtest::WriteFileBytes(file.installed_path, old_bytes));
    }
    return file;
  }

  std::wstring DisplayVersion() { return updatetest::DisplayVersion(paths_.uninstall_key); }

  // Nothing of the installation left beside the installed files.
  void ExpectNoLeftovers(const std::vector<UpdateFileInfo>& files) {
    for (const UpdateFileInfo& file : files) {
      EXPECT_FALSE(Exists(file.installed_path + L".new")) << Utf8(file.installed_path);
      EXPECT_FALSE(Exists(file.installed_path + L".old")) << Utf8(file.installed_path);
    }
    EXPECT_FALSE(Exists(Root() + L"QVUpdate.journal"));
  }

  qvtest::ScopedTempDir root_;
  qvtest::ScopedTempDir staging_;
  qvtest::ScopedTempDir data_;
  QVUpdatePaths paths_;
};

TEST_F(QVUpdateInstallerTest, ReplacesFilesCreatesNewFoldersAndRecordsTheVersion) {
  const std::string new_exe = Bytes(5000, 1);
  const std::string new_dll = Bytes(3000, 2);
  std::vector<UpdateFileInfo> files = {
      Prepare(L"bin\\", L"QVTeacher.exe", new_exe, Bytes(4000, 3)),
      Prepare(L"plugins\\new\\", L"extra.dll", new_dll, ""),
      // A file of no bytes is a file like any other.
      Prepare(L"res\\", L"empty.txt", "", "old"),
  };
  // A backup left by an earlier update goes before the move.
  ASSERT_TRUE(qvtest::WriteFileBytes(files[0].installed_path + L".old", "stale"));

  EXPECT_TRUE(InstallUpdate(paths_, L"1.7.0.2", files));
  EXPECT_EQ(new_exe, qvtest::ReadFileBytes(files[0].installed_path));
  EXPECT_EQ(new_dll, qvtest::ReadFileBytes(files[1].installed_path));
  EXPECT_EQ("", qvtest::ReadFileBytes(files[2].installed_path));
  EXPECT_TRUE(Exists(files[2].installed_path));
  EXPECT_EQ(L"1.7.0.2", DisplayVersion());
  ExpectNoLeftovers(files);
  for (const UpdateFileInfo& file : files) EXPECT_FALSE(Exists(file.staged_path));
}

// A staged file changed or gone, or an installed file that cannot be
// replaced: every file stays (or goes back to) the old one, nothing is
// recorded, the staged files that still match stay for the next run.
TEST_F(QVUpdateInstallerTest, AnyFileThatCannotGoInKeepsEveryFileOld) {
  enum Fault { kChanged, kMissing, kInUse };
  for (Fault fault : {kChanged, kMissing, kInUse}) {
    SCOPED_TRACE(fault);
    const std::string old_exe = Bytes(1000, 4);
    const std::string old_a = Bytes(1000, 5);
    const std::string old_b = Bytes(1000, 6);
    // Listed with the teacher client first: the order of the list is not
    // the order of the installation.
    std::vector<UpdateFileInfo> files = {
        Prepare(L"bin\\", L"QVTeacher.exe", Bytes(1000, 7), old_exe),
        // New, in a folder the installation makes before the others fail.
        Prepare(L"plugins\\new\\", L"extra.dll", Bytes(1000, 11), ""),
        Prepare(L"", L"a.dll", Bytes(1000, 8), old_a),
        Prepare(L"", L"b.dll", Bytes(1000, 9), old_b),
    };
    HANDLE busy = INVALID_HANDLE_VALUE;
    if (fault == kChanged) {
      // Swapped after the download was checked.
      ASSERT_TRUE(qvtest::WriteFileBytes(files[3].staged_path, Bytes(1000, 10)));
    } else if (fault == kMissing) {
      ASSERT_TRUE(DeleteFileW(files[3].staged_path.c_str()));
    } else {
      busy = CreateFileW(files[3].installed_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(INVALID_HANDLE_VALUE, busy);
    }
    EXPECT_FALSE(InstallUpdate(paths_, L"1.7.0.2", files));
    if (busy != INVALID_HANDLE_VALUE) CloseHandle(busy);

    EXPECT_EQ(old_exe, qvtest::ReadFileBytes(files[0].installed_path));
    EXPECT_EQ(old_a, qvtest::ReadFileBytes(files[2].installed_path));
    EXPECT_EQ(old_b, qvtest::ReadFileBytes(files[3].installed_path));
    // The folders it made go with it.
    EXPECT_FALSE(Exists(Root() + L"plugins"));
    EXPECT_EQ(L"", DisplayVersion());
    ExpectNoLeftovers(files);
    EXPECT_TRUE(Exists(files[0].staged_path));
    EXPECT_TRUE(Exists(files[1].staged_path));
    EXPECT_TRUE(Exists(files[2].staged_path));
    // A changed staged file is never used again.
    EXPECT_EQ(fault == kInUse, Exists(files[3].staged_path));

    if (fault == kInUse) {
      // The next run completes the job.
      EXPECT_TRUE(InstallUpdate(paths_, L"1.7.0.2", files));
      for (const UpdateFileInfo& file : files) {
        EXPECT_EQ(file.md5, Md5(qvtest::ReadFileBytes(file.installed_path)));
      }
      EXPECT_EQ(L"1.7.0.2", DisplayVersion());
    }
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, paths_.uninstall_key.c_str(), KEY_WOW64_32KEY, 0);
  }
}

// Undone, an installation takes away only the folders it made: an empty
// folder that was there before (the user's, or another program's) stays.
TEST_F(QVUpdateInstallerTest, AnUndoneInstallationKeepsTheFoldersItDidNotMake) {
  ASSERT_TRUE(CreateDirectoryW((Root() + L"res").c_str(), nullptr));
  std::vector<UpdateFileInfo> files = {
      Prepare(L"res\\skin\\", L"x.png", Bytes(1000, 12), ""),
      // An executable goes in after the other files: this one fails then.
      Prepare(L"", L"z.exe", Bytes(1000, 13), Bytes(1000, 14)),
  };
  ASSERT_TRUE(DeleteFileW(files[1].staged_path.c_str()));
  EXPECT_FALSE(InstallUpdate(paths_, L"1.7.0.2", files));
  EXPECT_TRUE(ZNFilePathUtils::IsDirectory(Root() + L"res"));
  EXPECT_FALSE(Exists(Root() + L"res\\skin"));
  EXPECT_EQ(L"", DisplayVersion());
}

// The installer keeps "<file>.old", "<file>.new" and its journal beside the
// installed files; a list that names one of them (or a folder of that name)
// would have its own file deleted as a leftover, or a backup taken for the
// file it installs. Such a list is refused before anything changes, in
// every spelling the file system takes for the same name: other case in
// any script, a doubled separator, the short name the system gives a file.
TEST_F(QVUpdateInstallerTest, AListNamingTheInstallersOwnFilesIsRefusedWhole) {
  // Stands for the short (8.3) name the system gives the first entry.
  const std::wstring kShortOfFirst = L"<short name of the first entry>";
  struct Case {
    const char* what;
    std::vector<std::pair<std::wstring, std::wstring>> entries;  // folder, name
  };
  const Case cases[] = {
      {"another entry's backup", {{L"", L"a.dll"}, {L"", L"a.dll.old"}}},
      {"another entry's backup, other case", {{L"bin\\", L"A.dll"}, {L"BIN\\", L"a.DLL.OLD"}}},
      {"another entry's backup, other case beyond ASCII",
       {{L"bin\\", L"\u00c4\u03a9.dll"}, {L"bin\\", L"\u00e4\u03c9.dll.old"}}},
      {"another entry's new copy, in a folder of other case beyond ASCII",
       {{L"\u0416\\", L"a.dll"}, {L"\u0436\\", L"a.dll.new"}}},
      {"another entry's backup behind a doubled separator",
       {{L"bin\\", L"a.dll"}, {L"bin\\\\", L"a.dll.old"}}},
      {"another entry by its short name", {{L"bin\\", L"QVTeacher.exe"}, {L"bin\\", kShortOfFirst}}},
      {"the journal", {{L"", L"a.dll"}, {L"", L"QVUpdate.journal"}}},
      {"a folder of the journal's name", {{L"", L"a.dll"}, {L"QVUpdate.journal.tmp\\", L"x.dll"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qvtest::ScopedTempDir root;
    qvtest::ScopedTempDir staging;
    QVUpdatePaths paths = paths_;
    paths.install_root = root.Path() + L"\\";
    paths.staging_dir = staging.Path() + L"\\";
    // The first entry is installed already, in its old version.
    const std::wstring first = paths.install_root + c.entries[0].first + c.entries[0].second;
    ZNFilePathUtils::CreateDirectories(paths.install_root + c.entries[0].first);
    ASSERT_TRUE(qvtest::WriteFileBytes(first, "old"));
    std::vector<UpdateFileInfo> files;
    for (size_t i = 0; i < c.entries.size(); ++i) {
      const std::string bytes = Bytes(900 + i, static_cast<int>(20 + i));
      UpdateFileInfo file;
      file.relative_path = c.entries[i].first;
      file.name = c.entries[i].second;
      if (file.name == kShortOfFirst) {
        wchar_t short_path[MAX_PATH] = {};
        const DWORD n = GetShortPathNameW(first.c_str(), short_path, MAX_PATH);
        ASSERT_TRUE(n > 0 && n < MAX_PATH);
        file.name = std::wstring(short_path, n);
        file.name = file.name.substr(file.name.find_last_of(L'\\') + 1);
        ASSERT_NE(std::wstring::npos, file.name.find(L'~'))
            << "the system gives no short name here: " << Utf8(file.name);
      }
      file.md5 = Md5(bytes);
      file.size = bytes.size();
      file.staged_path = paths.staging_dir + file.relative_path + file.name;
      file.installed_path = paths.install_root + file.relative_path + file.name;
      files.push_back(file);
    }
    // Staged last entry first: a short name written after its long name
    // would be taken for that file in the staging folder as well.
    for (size_t i = files.size(); i-- > 0;) {
      ZNFilePathUtils::CreateDirectories(paths.staging_dir + files[i].relative_path);
      ASSERT_TRUE(qvtest::WriteFileBytes(files[i].staged_path,
                                         Bytes(900 + i, static_cast<int>(20 + i))));
    }
    const auto before = qvtest::FolderContents(root.Path());

    const bool installed = InstallUpdate(paths, L"1.7.0.2", files);
    if (installed) {
      // Reported in: then every listed file must hold what was listed.
      for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_TRUE(Exists(files[i].installed_path) &&
                    Md5(qvtest::ReadFileBytes(files[i].installed_path)) == files[i].md5)
            << Utf8(files[i].name) << " reported installed, but missing or other bytes";
      }
    }
    EXPECT_FALSE(installed);
    EXPECT_EQ(L"", qvtest::FirstDifference(before, qvtest::FolderContents(root.Path())));
    EXPECT_EQ(L"", DisplayVersion());
    for (const UpdateFileInfo& file : files) EXPECT_TRUE(Exists(file.staged_path));
    // A case that installed must not fail the next.
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, paths_.uninstall_key.c_str(), KEY_WOW64_32KEY, 0);
  }
}

// Names the file system keeps apart stay apart: only a second spelling of
// one name is refused, not a name that merely looks like another.
TEST_F(QVUpdateInstallerTest, NamesTheFileSystemKeepsApartInstallSideBySide) {
  const std::pair<std::wstring, std::wstring> entries[] = {
      {L"", L"a.dll"},         {L"", L"a.dll.older"},   {L"", L"a.old.dll"},
      {L"", L"\u00df.dll"},    {L"", L"SS.dll"},        {L"\u00c4\\", L"a.dll"},
      {L"A\\", L"a.dll"},      {L"bin\\", L"setup~long-name.dll"}};
  std::vector<UpdateFileInfo> files;
  for (size_t i = 0; i < sizeof(entries) / sizeof(entries[0]); ++i) {
    files.push_back(Prepare(entries[i].first, entries[i].second,
                            Bytes(500 + i, static_cast<int>(40 + i)), ""));
  }
  ASSERT_TRUE(InstallUpdate(paths_, L"1.7.0.2", files));
  for (const UpdateFileInfo& file : files) {
    EXPECT_EQ(file.md5, Md5(qvtest::ReadFileBytes(file.installed_path))) << Utf8(file.name);
  }
  ExpectNoLeftovers(files);
}

// The guard reads each entry once: a list as large as the reply bound lets
// through is judged in a fraction of a second, in the two shapes that cost a
// check of every pair of entries most (every entry against every other took
// 8.8 s for 4,000 entries, minutes for a list at the bound): as many short
// entries as fit, and entries as deep as the system's paths go. Each list
// ends with the first entry's backup, so the whole of it is read before
// it is refused.
TEST_F(QVUpdateInstallerTest, AListAtTheReplyBoundIsJudgedInOnePass) {
  const std::wstring digest = L"0123456789ABCDEF0123456789ABCDEF";
  // The list's own text of an entry, in its shortest shape (tags of one
  // letter): how many entries of a kind the reply bound lets through.
  auto listed = [&](const std::wstring& folder, const std::wstring& name) {
    return Utf8(L"<f><n>" + name + L"</n><p>" + folder + L"</p><m>" + digest +
                L"</m><s>1</s></f>").size();
  };
  const size_t bound = QVHttpRequestManager::kMaxReplyBytes;
  std::wstring deep;
  while (Root().size() + deep.size() + 16 < 32000) deep += L"a\\";
  const struct Shape {
    const char* what;
    std::wstring folder;
    size_t count;
  } shapes[] = {
      {"short entries", L"bin\\", bound / listed(L"bin/", L"00000.d")},
      {"deep entries", deep, bound / listed(deep, L"00000.d")},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.what);
    std::vector<UpdateFileInfo> files;
    for (size_t i = 0; i < shape.count; ++i) {
      wchar_t name[16];
      swprintf(name, 16, L"%05u.d", static_cast<unsigned>(i));
      UpdateFileInfo file;
      file.name = i + 1 < shape.count ? name : files[0].name + L".old";
      file.relative_path = shape.folder;
      file.md5 = digest;
      file.size = 1;
      file.staged_path = StagingDir() + shape.folder + file.name;
      file.installed_path = Root() + shape.folder + file.name;
      files.push_back(file);
    }
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(InstallUpdate(paths_, L"1.7.0.2", files));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%s: %u entries judged in %.3f s\n", shape.what,
                static_cast<unsigned>(files.size()), seconds);
    EXPECT_LT(seconds, 5.0) << files.size() << " entries";
    EXPECT_TRUE(qvtest::FolderContents(root_.Path()).empty());
  }
}

// Two updaters started one after the other (a second click, the client's
// start and the user's): the second leaves a running installation alone,
// and the first finishes as if it were alone.
int g_pause_step = -1;
std::atomic<DWORD> g_pause_thread{0};
HANDLE g_paused = nullptr;
HANDLE g_resume = nullptr;
bool PauseAtStep(int step) {
  if (step == g_pause_step && GetCurrentThreadId() == g_pause_thread) {
    SetEvent(g_paused);
    WaitForSingleObject(g_resume, 60000);
  }
  return true;
}

QV_STARTS_THREADS("QVUpdateInstallerTest.ASecondUpdaterLeavesARunningInstallationAlone",
                  "the first installation runs on a thread of its own");
TEST_F(QVUpdateInstallerTest, ASecondUpdaterLeavesARunningInstallationAlone) {
  // Paused while copying, and while renaming (the journal says committing).
  for (int pause : {2, 6}) {
    SCOPED_TRACE(pause);
    const std::string new_exe = Bytes(2000, 30 + pause);
    const std::string new_dll = Bytes(2000, 31 + pause);
    const std::vector<UpdateFileInfo> files = {
        Prepare(L"bin\\", L"QVTeacher.exe", new_exe, Bytes(1500, 32)),
        Prepare(L"", L"a.dll", new_dll, Bytes(1500, 33)),
        Prepare(L"", L"b.dll", Bytes(100, 34), ""),
    };
    g_paused = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_resume = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_pause_step = pause;
    std::atomic<bool> first_done{false};
    bool first = false;
    SetInstallStepHook(&PauseAtStep);
    std::thread runner([&] {
      g_pause_thread = GetCurrentThreadId();
      first = InstallUpdate(paths_, L"1.7.0.2", files);
      first_done = true;
    });
    while (g_pause_thread == 0) Sleep(1);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(g_paused, 60000));

    EXPECT_FALSE(FinishPendingInstall(paths_));
    EXPECT_FALSE(InstallUpdate(paths_, L"1.7.0.2", files));
    EXPECT_FALSE(first_done);

    SetEvent(g_resume);
    runner.join();
    SetInstallStepHook(nullptr);
    g_pause_thread = 0;
    CloseHandle(g_paused);
    CloseHandle(g_resume);
    EXPECT_TRUE(first);
    EXPECT_EQ(new_exe, qvtest::ReadFileBytes(files[0].installed_path));
    EXPECT_EQ(new_dll, qvtest::ReadFileBytes(files[1].installed_path));
    EXPECT_EQ(Bytes(100, 34), qvtest::ReadFileBytes(files[2].installed_path));
    EXPECT_EQ(L"1.7.0.2", DisplayVersion());
    ExpectNoLeftovers(files);
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, paths_.uninstall_key.c_str(), KEY_WOW64_32KEY, 0);
    for (const UpdateFileInfo& file : files) DeleteFileW(file.installed_path.c_str());
  }
}

TEST_F(QVUpdateInstallerTest, ABackupLeftBetweenTwoRenamesComesBackFirst) {
  // An earlier updater renamed the old file aside and died before the new
  // one moved in: only the backup is left.
  const std::string old_bytes = Bytes(3000, 15);
  const std::string new_bytes = Bytes(3000, 16);
  UpdateFileInfo file = Prepare(L"bin\\", L"QVTeacher.exe", new_bytes, old_bytes);
  ASSERT_TRUE(MoveFileW(file.installed_path.c_str(), (file.installed_path + L".old").c_str()));

  // Staged file gone too: the backup comes back, not deleted.
  const std::wstring staged = file.staged_path;
  ASSERT_TRUE(MoveFileW(staged.c_str(), (staged + L".aside").c_str()));
  EXPECT_FALSE(InstallUpdate(paths_, L"1.7.0.2", {file}));
  EXPECT_EQ(old_bytes, qvtest::ReadFileBytes(file.installed_path));

  // With the staged file there the next run installs the new version.
  ASSERT_TRUE(MoveFileW((staged + L".aside").c_str(), staged.c_str()));
  ASSERT_TRUE(MoveFileW(file.installed_path.c_str(), (file.installed_path + L".old").c_str()));
  EXPECT_TRUE(InstallUpdate(paths_, L"1.7.0.2", {file}));
  EXPECT_EQ(new_bytes, qvtest::ReadFileBytes(file.installed_path));
  ExpectNoLeftovers({file});
}

// The journal of an earlier updater that stopped between its two renames
// of Common.dll: Common.dll.old is the only old copy. When that run cannot
// be finished (here another file is neither waiting nor in), its undo puts
// the backup back; it must not delete it as a mere copy of an installed
// file, with the new copy after it, leaving no Common.dll at all. Both
// states of the journal, and both its versions, are met.
TEST_F(QVUpdateInstallerTest, AnUndoPutsBackABackupThatIsTheOnlyOldCopy) {
  const std::string old_bytes = Bytes(2000, 17);
  const std::string new_bytes = Bytes(2000, 18);
  for (const char* head : {"QVUpdate install 1", "QVUpdate install 2"}) {
    for (const char* state : {"committing", "preparing"}) {
      SCOPED_TRACE(std::string(head) + " " + state);
      UpdateFileInfo common = Prepare(L"bin\\", L"Common.dll", new_bytes, old_bytes);
      UpdateFileInfo other = Prepare(L"bin\\", L"Other.dll", Bytes(900, 19), Bytes(800, 20));
      ASSERT_TRUE(MoveFileW(common.installed_path.c_str(),
                            (common.installed_path + L".old").c_str()));
      ASSERT_TRUE(qvtest::WriteFileBytes(common.installed_path + L".new", new_bytes));
      ASSERT_TRUE(qvtest::WriteFileBytes(
          Root() + L"QVUpdate.journal",
          std::string(head) + "\n" + state + "\n1.7.0.2\n" + Utf8(common.md5) +
              "\t1\tbin\\Common.dll\n" + Utf8(other.md5) + "\t1\tbin\\Other.dll\nend\n"));
      EXPECT_FALSE(FinishPendingInstall(paths_));  // undone, not finished
      EXPECT_EQ(Md5(old_bytes), Md5(qvtest::ReadFileBytes(common.installed_path)))
          << "the undo left no Common.dll";
      EXPECT_EQ(Md5(Bytes(800, 20)), Md5(qvtest::ReadFileBytes(other.installed_path)));
      ExpectNoLeftovers({common, other});
      EXPECT_EQ(L"", DisplayVersion());
      for (const wchar_t* left : {L"", L".old", L".new"}) {
        DeleteFileW((common.installed_path + left).c_str());
      }
      DeleteFileW((Root() + L"QVUpdate.journal").c_str());
    }
  }
}

TEST_F(QVUpdateInstallerTest, AJournalNamingAFileTheCodePageNowLacksIsStillSettled) {
  // The run that wrote it stopped before it moved anything in; since then
  // the system's code page changed and no longer holds the file's name.
  std::wstring name;
  for (const wchar_t* candidate : {L"\u4e50\u8c31.png", L"\u03bb\u03b1.png"}) {
    const std::string narrow = ZNStringConvert::UnicodeStringToMultiByte(candidate, CP_ACP);
    if (ZNStringConvert::MultiByteToUnicodeString(narrow, CP_ACP) != candidate) {
      name = candidate;
      break;
    }
  }
  if (name.empty()) GTEST_SKIP() << "this system's code page holds every name tried";
  const std::wstring incoming = Root() + L"bin\\" + name + L".new";
  ZNFilePathUtils::CreateDirectories(Root() + L"bin");
  ASSERT_TRUE(qvtest::WriteFileBytes(incoming, Bytes(100, 3)));
  ASSERT_TRUE(qvtest::WriteFileBytes(
      Root() + L"QVUpdate.journal",
      "QVUpdate install 1\npreparing\n1.7.0.2\n0123456789abcdef0123456789abcdef\t1\tbin\\" +
          Utf8(name) + "\nend\n"));
  EXPECT_FALSE(FinishPendingInstall(paths_));  // undone, not finished
  EXPECT_FALSE(Exists(incoming)) << "the journal was thrown away instead of settled";
  EXPECT_FALSE(Exists(Root() + L"QVUpdate.journal"));
}

TEST_F(QVUpdateInstallerTest, RecordsTheVersionInConfigAndUninstallEntry) {
  QVUpdatePaths paths;
  paths.config_file = root_.Path() + L"\\data\\config.cfg";
  paths.uninstall_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QVTeacherTest" +
                        std::to_wstring(GetCurrentProcessId());
  ASSERT_TRUE(RecordNewVersion(paths, L"1.7.0.2"));

  wchar_t value[64] = {};
  GetPrivateProfileStringW(L"INTRODUCT", L"ENABLE", L"", value, 64, paths.config_file.c_str());
  EXPECT_STREQ(L"1", value);

  ZNRegFile key;
  ASSERT_TRUE(key.OpenKey(HKEY_LOCAL_MACHINE, paths.uninstall_key.c_str(),
                          KEY_QUERY_VALUE | KEY_WOW64_32KEY, false));
  std::wstring name;
  std::wstring version;
  EXPECT_TRUE(key.GetValue(L"DisplayName", name));
  EXPECT_TRUE(key.GetValue(L"DisplayVersion", version));
  EXPECT_EQ(L"Artevia老师端1.7.0.2", name);
  EXPECT_EQ(L"1.7.0.2", version);
  key.CloseKey();
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, paths.uninstall_key.c_str(), KEY_WOW64_32KEY, 0);
}

TEST_F(QVUpdateInstallerTest, EndsEveryProcessOfAnImageNameAndStartsOneAgain) {
  const std::wstring image = L"QVStandin" + std::to_wstring(GetCurrentProcessId()) + L".exe";
  const std::wstring copy = Root() + image;
  ASSERT_TRUE(CopyFileW(updatetest::StandinPath().c_str(), copy.c_str(), FALSE));
  const std::wstring started = Root() + L"started.txt";
  auto starts = [&] {
    const std::string text = qvtest::ReadFileBytes(started);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  };

  ASSERT_TRUE(updatetest::StartStandin(copy));
  ASSERT_TRUE(updatetest::StartStandin(copy));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return starts() == 2; }));

  EXPECT_TRUE(KillProcessByImageName(image));
  // Both are gone: the copy can be deleted.
  EXPECT_TRUE(qvtest::WaitUntil([&] { return DeleteFileW(copy.c_str()) != FALSE; }, 5000));
  EXPECT_TRUE(KillProcessByImageName(image));  // none left: nothing to do

  ASSERT_TRUE(CopyFileW(updatetest::StandinPath().c_str(), copy.c_str(), FALSE));
  ASSERT_TRUE(StartTeacherClient(copy));
  EXPECT_TRUE(qvtest::WaitUntil([&] { return starts() == 3; }));
  EXPECT_TRUE(KillProcessByImageName(image));
  EXPECT_FALSE(StartTeacherClient(Root() + L"missing.exe"));
}

}  // namespace
}  // namespace updater
}  // namespace ZnLib
