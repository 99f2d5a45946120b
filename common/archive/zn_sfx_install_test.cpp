// The installer end to end: packages built with the packer are installed
// into temporary folders and the prefix's real desktop, checked with Wine's
// reg, crudini and lnkinfo, uninstalled, repacked and reinstalled.

#include "common/archive/zn_sfx_install.h"

#include <windows.h>
#include <shlobj.h>

#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/archive/zn_archive_test_util.h"
#include "common/archive/zn_file_policy.h"
#include "common/archive/zn_packer.h"
#include "common/archive/zn_reg_install.h"
#include "common/archive/zn_special_folder_map.h"
#include "common/archive/zn_meta_map.h"
#include "common/archive/zn_offline_package.h"
#include "common/archive/zn_uninstall_record.h"
#include "common/archive/zn_unpacker_handler.h"
#include "common/foundation/zn_file.h"
#include "common/foundation/zn_md5_utils.h"
#include "common/system/zn_quick_launch.h"
#include "testing/host_tool.h"
#include "testing/scoped_reg_key.h"
#include "testing/scoped_temp_dir.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"

namespace {

using archive_test::Desktop;
using archive_test::Narrow;
using archive_test::Recorder;
using ZnLib::ZNSfxInstall;



// Reads a text value below HKEY_CURRENT_USER. A key that cannot be opened and a value that cannot
// be read both give "<missing>", so one comparison in a test covers either case. The value's type
// is not checked.
std::wstring RegText(const std::wstring& subPath, const wchar_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, subPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return L"<missing>";
  wchar_t buffer[1024] = {0};
  // Two bytes less than the buffer are offered, 2046 of 2048, so the last character stays the zero
  // it was set to and the text ends even when the stored data has no terminator. A longer value
  // makes the query fail and reads as "<missing>".
  DWORD size = sizeof(buffer) - 2;
  const LONG result = RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  return result == ERROR_SUCCESS ? std::wstring(buffer) : L"<missing>";
}

// A host tool's standard output, through a file in `folder`.
std::string HostOutput(const std::string& command, const std::wstring& folder) {
  // The number keeps the outputs of several calls in one folder apart: host1.txt, host2.txt and so
  // on through the life of the process.
  static int counter = 0;
  const std::wstring out = folder + L"\\host" + std::to_wstring(++counter) + L".txt";
  qvtest::WriteFileBytes(out, "");
  std::string why;
  // A tool that could not be run gives its reason as the returned text, so the caller's comparison
  // fails and shows that reason in the test's message.
  if (!qvtest::HostTool::Run(command + " > '" + qvtest::HostTool::UnixPath(out) + "'", out + L".done", why)) {
    return "failed: " + why;
  }
  return qvtest::ReadFileBytes(out);
}

// Shared ground of the installer tests: packages, staging folders and most targets lie in dir_,
// registry keys below reg_, and what has to go to the real desktop carries unique_ in its name.
// The helpers build a package from a map of files and leave the installing and the checking to the
// tests, except InstallIntoKey, which does both.
class ZNSfxInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    // The desktop is shared with other processes, and with other tests of this one: the process id
    // separates the former, the counter the latter, giving names such as qvsfx-1234-1 and
    // qvsfx-1234-2.
    unique_ = L"qvsfx-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
    desktop_ = Desktop();
    ASSERT_FALSE(desktop_.empty());
  }
  void TearDown() override {
    // Runs after a failed assertion too, so a test that stopped halfway does not leave its desktop
    // folder or shortcut behind. Only these two names are covered: a test that uses another suffix
    // removes its own.
    archive_test::RemoveTree(desktop_ + L"\\" + unique_);
    DeleteFileW((desktop_ + L"\\" + unique_ + L"-app.lnk").c_str());
    // The fixture's members are destroyed after TearDown, so the folder of dir_ still exists here
    // and what it holds can be made writable before it goes.
    archive_test::MakeWritable(dir_.Path());
  }

  // Staging files (relative path -> bytes) packed with `meta` in "znmeta".
  std::wstring Package(const std::wstring& name, const std::map<std::wstring, std::string>& files,
                       const std::map<std::wstring, std::wstring>& meta,
                       ZnLib::ZNCompressCodeType codec = ZnLib::ZN_CODEC_LZMA) {
    // The staging folder's name follows from the package's name. A caller may therefore put things
    // there beforehand, as MainPackage does with a link in main-staging, and they are packed along
    // with `files`.
    const std::wstring staging = dir_.Join(name + L"-staging");
    for (const auto& file : files) {
      const std::wstring path = staging + L"\\" + file.first;
      std::wstring folder = path.substr(0, path.find_last_of(L'\\'));
      // Makes the folders from the outside in, since CreateDirectoryW makes one level at a time.
      // For ##install##\bin\app.exe the first round makes the staging folder itself, the second
      // ##install##, and the call after the loop bin. Folders that exist already make the call
      // fail, which is ignored.
      for (size_t at = staging.size(); at != std::wstring::npos; at = folder.find(L'\\', at + 1)) {
        CreateDirectoryW(folder.substr(0, at).c_str(), nullptr);
      }
      CreateDirectoryW(folder.c_str(), nullptr);
      // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and this
      // function returns the archive's path.
      EXPECT_TRUE(qvtest::WriteFileBytes(path, file.second)) << Narrow(path);
    }
    const std::wstring archive = dir_.Join(name + L".znz");
    EXPECT_TRUE(archive_test::PackPackage(staging, archive, meta, codec));
    return archive;
  }

  // Installs into Games\Demo a package whose registry text writes Path
  // (and the lines of `moreValues`) into `key`; `install` is the
  // installation's folder.
  void InstallIntoKey(const std::wstring& name, const std::wstring& key, const std::string& moreValues,
                      std::wstring* install) {
    // In registry text a backslash inside a quoted value is written twice, hence four in the C++
    // literal. The stored value is the install folder followed by \a.txt, which the last assertion
    // here checks.
    const std::string reg = "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\" + Narrow(key) +
                            "]\r\n\"Path\"=\"##install##\\\\a.txt\"\r\n" + moreValues;
    // The znfolder entry makes the installation go into a subfolder of the folder given to
    // Extract: Games is passed, and the files land in Games\Demo.
    const std::wstring archive =
        Package(name, {{L"##install##\\a.txt", "a"}, {L"##reg##.reg", reg}}, {{L"znfolder", L"Demo"}});
    const std::wstring target = dir_.Join(L"Games");
    *install = target + L"\\Demo";
    {
      // The helper returns void so that it can use fatal assertions, and hands the folder back
      // through `install`. Such an assertion leaves this helper only, so a caller has to ask
      // HasFatalFailure before it goes on.
      ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
      ASSERT_TRUE(installer.Load(false));
      ASSERT_TRUE(installer.Extract(target));
    }
    ASSERT_EQ(*install + L"\\a.txt", RegText(key, L"Path"));
  }

  // The main package: files, a folder on the desktop, an extracted link,
  // registry text and tasks, all through placeholders.
  std::wstring MainPackage() {
    const std::string reg = "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\" + Narrow(reg_.SubPath()) +
                            "\\App]\r\n\"Path\"=\"##install##\\\\bin\\\\app.exe\"\r\n\"Version\"=dword:00000003\r\n";
    // Four lines, which the patch test counts on when it looks into the merged task list. The
    // indented command must work like an unindented one, and neither the comment nor the last line
    // may make the installation fail or report an error.
    const std::string tasks = "ini WriteINIStr \"##install##\\conf.ini\" main home \"##install##\"\r\n"
                              "  CreateShortCut \"##my_desktop##\\" + Narrow(unique_) +
                              "-app\" \"##install##\\bin\\app.exe\" \"/x\" \"\" 0 1 0 \"The app\" \"##install##\\bin\"\r\n"
                              "# a comment\r\nRun nothing\r\n";
    std::map<std::wstring, std::string> files = {
        {L"##install##\\bin\\app.exe", archive_test::Pattern(70000, 5)},
        {L"##install##\\data\\notes.txt", "notes"},
        {L"##my_desktop##\\" + unique_ + L"\\readme.txt", "read me"},
        {L"##reg##.reg", reg},
        {L"##tasks##.txt", tasks},
    };
    // Written straight into the folder that Package will use as staging for the name "main"; the
    // two names have to stay in step, or the link is not packed. Both folders are made first
    // because Package has not run yet.
    const std::wstring link = dir_.Join(L"main-staging\\##install##\\app.lnk");
    CreateDirectoryW(dir_.Join(L"main-staging").c_str(), nullptr);
    CreateDirectoryW(dir_.Join(L"main-staging\\##install##").c_str(), nullptr);
    ZnLib::ZNShortCutInfo info;
    // The placeholder stands behind a drive so that the link holds an absolute path. The
    // installation has to replace drive and placeholder together: the installed link is expected
    // to point to bin\app.exe in the install folder, with no Z: in front.
    info.targetPath = L"Z:\\##install##\\bin\\app.exe";
    info.workingDirectory = L"Z:\\##install##\\bin";
    info.description = L"packed link";
    ZnLib::ZNQuickLaunch shell;
    EXPECT_TRUE(shell.CreateQuickLaunch(link, info));
    return Package(L"main", files, {{L"znfolder", L"Demo"}, {L"znexe", L"bin\\app.exe"}, {L"gmid", L"12abc"}});
  }

  qvtest::ScopedTempDir dir_;
  qvtest::ScopedRegKey reg_{L"Sfx"};
  // Stem of the names used outside dir_, on the desktop and beside the test program, where nothing
  // but the name tells this test's files from others.
  std::wstring unique_;
  std::wstring desktop_;
};

// The pattern names this fixture alone, so the record test at the end of the file is not covered
// by it.
QV_NOT_UNDER_QEMU("ZNSfxInstallTest.*",
                  archive_test::kQemuAddressSpace);
TEST_F(ZNSfxInstallTest, InstallsAnArchiveAndUninstallsItWithoutTrace) {
  const std::wstring archive = MainPackage();
  // Taken before the installation and compared as text after the uninstall, so that a key or value
  // left behind, or one removed too many, shows up as a difference.
  const std::string registryBefore = archive_test::RegQuery(reg_.FullPath());
  const std::wstring target = dir_.Join(L"Games");
  const std::wstring install = target + L"\\Demo";
  {
    ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
    Recorder progress;
    installer.SetProgress(&progress);
    ASSERT_TRUE(installer.Load(false));
    // The target is given with a trailing backslash here and without one in other tests; both must
    // lead to Games\Demo. Games does not exist yet, so the installation has to make it as well.
    ASSERT_TRUE(installer.Extract(target + L"\\")) << progress.errors.size();
    EXPECT_TRUE(progress.errors.empty());
  }
  EXPECT_EQ(archive_test::Pattern(70000, 5), qvtest::ReadFileBytes(install + L"\\bin\\app.exe"));
  EXPECT_EQ("read me", qvtest::ReadFileBytes(desktop_ + L"\\" + unique_ + L"\\readme.txt"));
  // The registry text and the task list are instructions, not files of the program: once carried
  // out they may not remain in the install folder. The record does remain, since the uninstall
  // works from it.
  EXPECT_FALSE(archive_test::Exists(install + L"\\##reg##.reg"));
  EXPECT_FALSE(archive_test::Exists(install + L"\\##tasks##.txt"));
  EXPECT_TRUE(archive_test::Exists(install + L"\\ZNUnistall.dat"));
  EXPECT_EQ(install + L"\\bin\\app.exe", RegText(reg_.SubPath() + L"\\App", L"Path"));

  ZnLib::ZNQuickLaunch shell;
  ZnLib::ZNShortCutInfo packed, made;
  ASSERT_TRUE(shell.ParseLinkFile(install + L"\\app.lnk", packed));
  EXPECT_EQ(install + L"\\bin\\app.exe", packed.targetPath) << "the packed link points into the install folder";
  EXPECT_EQ(L"packed link", packed.description);
  ASSERT_TRUE(shell.ParseLinkFile(desktop_ + L"\\" + unique_ + L"-app.lnk", made));
  EXPECT_EQ(install + L"\\bin\\app.exe", made.targetPath);
  EXPECT_EQ(L"/x", made.arguments);
  // The INI file and the shortcut are read here by programs that share no code with the installer,
  // so that a mistake made alike in writing and reading would still be seen. These are host
  // programs, hence the test for Wine.
  if (qvtest::RunningUnderWine()) {
    const std::string ini = HostOutput("crudini --get '" + qvtest::HostTool::UnixPath(install + L"\\conf.ini") +
                                           "' main home",
                                       dir_.Path());
    EXPECT_EQ(Narrow(install) + "\n", ini);
    const std::string link = HostOutput(
        "lnkinfo '" + qvtest::HostTool::UnixPath(desktop_ + L"\\" + unique_ + L"-app.lnk") + "'", dir_.Path());
    EXPECT_NE(std::string::npos, link.find("The app")) << link;
  }

  std::vector<std::wstring> removed;
  // The lambda captures nothing; the list it fills comes in through `user`, the last argument of
  // Uninstall.
  auto callback = [](std::wstring path, int index, int count, void* user) {
    auto* list = static_cast<std::vector<std::wstring>*>(user);
    // Index zero has to come while the list is still empty. For a later index the check that bites
    // is the next one, that the index stays below the count.
    EXPECT_EQ(static_cast<int>(list->size()), index == 0 ? 0 : static_cast<int>(list->size()));
    EXPECT_GT(count, index);
    list->push_back(path);
  };
  ASSERT_TRUE(ZNSfxInstall::Uninstall(install + L"\\ZNUnistall.dat", callback, &removed));
  EXPECT_FALSE(removed.empty());
  EXPECT_FALSE(archive_test::Exists(install));
  EXPECT_TRUE(archive_test::Exists(target)) << "a folder made above the install folder is not the installation's";
  EXPECT_FALSE(archive_test::Exists(desktop_ + L"\\" + unique_));
  EXPECT_FALSE(archive_test::Exists(desktop_ + L"\\" + unique_ + L"-app.lnk"));
  EXPECT_EQ(registryBefore, archive_test::RegQuery(reg_.FullPath()));
}

// Relative path -> entry of the installed tree, without what differs by
// design between two installations (the record, the INI holding the path).
std::map<std::wstring, archive_test::Entry> Installed(const std::wstring& folder) {
  // Snapshot keys the tree by path relative to `folder`, which is what makes the trees of two
  // install folders comparable.
  std::map<std::wstring, archive_test::Entry> tree;
  archive_test::Snapshot(folder, L"", tree);
  tree.erase(L"ZNUnistall.dat");
  tree.erase(L"conf.ini");
  // The copies of what the installation replaced (the second finds the
  // first one's desktop files), and the journal naming them.
  for (auto it = tree.begin(); it != tree.end();) {
    // The prefix is the record's name with a dot after it, 15 characters, so it matches names such
    // as ZNUnistall.dat.x but not the record itself, which was taken out above. The iterator is
    // moved on either by erase or by std::next, since an erased one can no longer be advanced.
    it = it->first.compare(0, 15, L"ZNUnistall.dat.") == 0 ? tree.erase(it) : std::next(it);
  }
  for (auto& item : tree) {
    // A folder's write time changes when something is made inside it, so it depends on the moment
    // of installation. Files keep theirs for the comparison.
    if (item.second.folder) item.second.writeTime = 0;
  }
  return tree;
}

// An installed folder is turned back into a package from its own record, and that package is
// installed while the first installation is still there. The two trees must then match in names,
// contents and file times.
TEST_F(ZNSfxInstallTest, RepackOfAnInstallationInstallsTheSameElsewhere) {
  const std::wstring archive = MainPackage();
  const std::string registryBefore = archive_test::RegQuery(reg_.FullPath());
  const std::wstring first = dir_.Join(L"first\\Demo");
  {
    ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
    ASSERT_TRUE(installer.Load(false));
    ASSERT_TRUE(installer.Extract(dir_.Join(L"first")));
  }
  const std::wstring repacked = dir_.Join(L"repacked.znz");
  {
    ZnLib::ZNPacker packer(ZnLib::ZN_CODEC_LZMA);
    // Fills the packer's tree from the record and the installed files. Nothing is written until
    // Save, so the names can be looked at in between.
    ASSERT_TRUE(ZNSfxInstall::RepackByUninstall(packer.Toc(), std::make_shared<ZnLib::ZNFilePolicy>(),
                                                first + L"\\ZNUnistall.dat", first));
    std::vector<std::wstring> names;
    for (const auto& node : packer.Toc().GetSubNodes()) names.push_back(node->name);
    // The order is checked as well as the names: folders of files first, then the metadata, then
    // the tasks and the registry text.
    EXPECT_EQ((std::vector<std::wstring>{L"##my_desktop##", L"##install##", L"znmeta", L"##tasks##.txt",
                                         L"##reg##.reg"}),
              names);
    ASSERT_TRUE(packer.Save(repacked));
  }
  const std::wstring second = dir_.Join(L"second\\Demo");
  {
    ZNSfxInstall installer(repacked, ZnLib::kRegInstallDefaultView);
    ASSERT_TRUE(installer.Load(false));
    ASSERT_TRUE(installer.Extract(dir_.Join(L"second")));
  }
  const auto a = Installed(first);
  const auto b = Installed(second);
  // Equal sizes, together with every path of the first tree being found in the second, mean that
  // neither has an entry the other lacks.
  ASSERT_EQ(a.size(), b.size());
  for (const auto& item : a) {
    auto other = b.find(item.first);
    ASSERT_NE(b.end(), other) << Narrow(item.first);
    EXPECT_EQ(item.second.folder, other->second.folder) << Narrow(item.first);
    // The link holds the path of its install folder, so its bytes differ between first and second.
    // Its size and write time are still compared below.
    if (item.first != L"app.lnk") {
      EXPECT_EQ(ZnLib::ZNMD5Utils::CalcuteMD5String(item.second.bytes), ZnLib::ZNMD5Utils::CalcuteMD5String(other->second.bytes))
          << Narrow(item.first);
    }
    EXPECT_EQ(item.second.bytes.size(), other->second.bytes.size()) << Narrow(item.first);
    EXPECT_EQ(item.second.writeTime, other->second.writeTime) << Narrow(item.first);
  }
  EXPECT_EQ(second + L"\\bin\\app.exe", RegText(reg_.SubPath() + L"\\App", L"Path"));
  // The later installation goes first. It wrote over desktop files and registry values of the
  // earlier one and has to put those back before the earlier one removes them; after both, the
  // registry must read as it did at the start.
  ASSERT_TRUE(ZNSfxInstall::Uninstall(second + L"\\ZNUnistall.dat", nullptr, nullptr));
  ASSERT_TRUE(ZNSfxInstall::Uninstall(first + L"\\ZNUnistall.dat", nullptr, nullptr));
  EXPECT_FALSE(archive_test::Exists(first));
  EXPECT_FALSE(archive_test::Exists(second));
  EXPECT_EQ(registryBefore, archive_test::RegQuery(reg_.FullPath()));
}

// A key that was there before the installation wrote into it, deleted by
// hand since: the uninstall succeeds without making it again.
TEST_F(ZNSfxInstallTest, AKeyDeletedSinceTheInstallationIsNotMadeAgain) {
  const std::wstring existing = reg_.SubPath() + L"\\Existing";
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, existing.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                           nullptr, &key, nullptr));
  // The package sets Old to 2, so the record has an earlier value, 1, to restore. That is what
  // could tempt the uninstall to make the deleted key again.
  const DWORD old = 1;
  RegSetValueExW(key, L"Old", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&old), sizeof(old));
  RegCloseKey(key);
  std::wstring install;
  InstallIntoKey(L"deleted", existing, "\"Old\"=dword:00000002\r\n", &install);
  if (HasFatalFailure()) return;
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeW(HKEY_CURRENT_USER, existing.c_str()));
  EXPECT_TRUE(ZNSfxInstall::Uninstall(install + L"\\ZNUnistall.dat", nullptr, nullptr));
  // The variable still holds the handle closed earlier. Reset, it tells after the call whether the
  // key was opened and so has to be closed.
  key = nullptr;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_CURRENT_USER, existing.c_str(), 0, KEY_READ, &key))
      << archive_test::RegQuery(reg_.FullPath());
  if (key != nullptr) RegCloseKey(key);
  EXPECT_FALSE(archive_test::Exists(install));
}

// A registry error while the uninstall undoes the registry (a key that
// cannot be opened for a reason other than its absence) is the uninstall's
// failure, said by its result: the record stays, and a later uninstall
// finishes what this one could not.
TEST_F(ZNSfxInstallTest, ARegistryErrorAtUninstallFailsItAndALaterOneFinishes) {
  // The key exists before the installation, so the uninstall has to open it and take the value out
  // of it.
  const std::wstring existing = reg_.SubPath() + L"\\Existing";
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, existing.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                           nullptr, &key, nullptr));
  RegCloseKey(key);
  std::wstring install;
  InstallIntoKey(L"failing", existing, "", &install);
  if (HasFatalFailure()) return;
  // From here on, opening this key for writing fails with an error that does not mean absence,
  // unlike ERROR_FILE_NOT_FOUND, which the uninstall may take as nothing left to do.
  ZnLib::ZNRegInstall::SetWriteOpenErrorForTesting(L"HKEY_CURRENT_USER\\" + existing, ERROR_INVALID_HANDLE);
  // Starts as true, so that an uninstall that throws also fails the check for a false result
  // below.
  bool done = true;
  try {
    done = ZNSfxInstall::Uninstall(install + L"\\ZNUnistall.dat", nullptr, nullptr);
  } catch (const std::exception& error) {
    ADD_FAILURE() << "the uninstall threw: " << error.what();
  }
  // The error set above is static state that would reach into the next uninstall and into later
  // tests. It is cleared before anything is checked, and the catch above makes sure that an
  // exception does not skip this.
  ZnLib::ZNRegInstall::SetWriteOpenErrorForTesting(std::wstring(), 0);
  EXPECT_FALSE(done);
  EXPECT_TRUE(archive_test::Exists(install + L"\\ZNUnistall.dat"));
  EXPECT_TRUE(ZNSfxInstall::Uninstall(install + L"\\ZNUnistall.dat", nullptr, nullptr));
  EXPECT_EQ(L"<missing>", RegText(existing, L"Path"));
  EXPECT_FALSE(archive_test::Exists(install));
}

// A package may give a folder the read-only attribute, and Windows refuses
// to remove such a folder: neither an uninstall nor a failed installation
// may leave it, and the install folder around it, behind.
TEST_F(ZNSfxInstallTest, AReadOnlyFolderOfThePackageGoesWithTheInstallation) {
  // Staged by hand and not through Package, because the test has to change a node of the packer's
  // tree between loading and saving.
  const std::wstring staging = dir_.Join(L"ro-staging");
  for (const wchar_t* folder : {L"", L"\\##install##", L"\\##install##\\ro"}) {
    CreateDirectoryW((staging + folder).c_str(), nullptr);
  }
  ASSERT_TRUE(qvtest::WriteFileBytes(staging + L"\\##install##\\ro\\inner.txt", "inner"));
  const std::wstring key = reg_.SubPath() + L"\\Ro";
  ASSERT_TRUE(qvtest::WriteFileBytes(staging + L"\\##reg##.reg", "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\" + Narrow(key) +
                                                                     "]\r\n\"v\"=dword:00000001\r\n"));
  const std::wstring archive = dir_.Join(L"ro.znz");
  {
    ZnLib::ZNPacker packer(ZnLib::ZN_CODEC_ZIP);
    ASSERT_TRUE(packer.LoadFolder(staging, false));
    bool marked = false;
    // The attribute is set on the node in the package, not on the staging folder, so it does not
    // depend on what the file system here keeps.
    for (const auto& top : packer.Toc().GetSubNodes()) {
      if (top->name != L"##install##") continue;
      for (const auto& node : top->GetSubNodes()) {
        if (node->name != L"ro") continue;
        node->attributes |= FILE_ATTRIBUTE_READONLY;
        marked = true;
      }
    }
    // Without this, a change in how the tree is laid out would leave the folder unmarked and the
    // test would pass without trying anything.
    ASSERT_TRUE(marked);
    ASSERT_TRUE(packer.Save(archive));
  }
  // This package has no metadata and so no znfolder: its files go straight into the given folder,
  // and ro lies directly below it.
  const std::wstring done = dir_.Join(L"done");
  {
    ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
    ASSERT_TRUE(installer.Load(false));
    ASSERT_TRUE(installer.Extract(done));
  }
  const DWORD attributes = GetFileAttributesW((done + L"\\ro").c_str());
  ASSERT_NE(INVALID_FILE_ATTRIBUTES, attributes);
  // If the attribute did not reach the disk, removing the folder would prove nothing, so both the
  // uninstall and the failed installation below are skipped.
  if ((attributes & FILE_ATTRIBUTE_READONLY) == 0) {
    GTEST_SKIP() << "the system keeps no read-only attribute on a folder here (Wine sets it on files only)";
  }
  EXPECT_TRUE(ZNSfxInstall::Uninstall(done + L"\\ZNUnistall.dat", nullptr, nullptr));
  EXPECT_FALSE(archive_test::Exists(done));

  const std::wstring failed = dir_.Join(L"failed");
  // Makes the registry step of the second installation fail. Extract must report that and take
  // back the files it has placed, the read-only folder among them.
  ZnLib::ZNRegInstall::SetWriteOpenErrorForTesting(L"HKEY_CURRENT_USER\\" + key, ERROR_INVALID_HANDLE);
  {
    ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
    ASSERT_TRUE(installer.Load(false));
    EXPECT_FALSE(installer.Extract(failed));
  }
  ZnLib::ZNRegInstall::SetWriteOpenErrorForTesting(std::wstring(), 0);
  EXPECT_FALSE(archive_test::Exists(failed));
}

// A patch does not get a record of its own beside the first one: it is merged into the existing
// record, and one uninstall then undoes both. The test reads the merged record part by part to see
// the order in which the two are joined.
TEST_F(ZNSfxInstallTest, PatchIsMergedIntoTheRecordAndUninstalledWithIt) {
  const std::wstring archive = MainPackage();
  const std::string registryBefore = archive_test::RegQuery(reg_.FullPath());
  const std::wstring target = dir_.Join(L"Games");
  const std::wstring install = target + L"\\Demo";
  {
    ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
    ASSERT_TRUE(installer.Load(false));
    ASSERT_TRUE(installer.Extract(target));
  }
  const std::string reg = "REGEDIT4\r\n[HKEY_CURRENT_USER\\" + Narrow(reg_.SubPath()) +
                          "\\Patch]\r\n\"Plugin\"=\"##install##\\\\plugin.dll\"\r\n";
  // The same znfolder as the main package, so that InstallPatch, given Games, finds the
  // installation in Games\Demo.
  const std::wstring patch = Package(L"patch",
                                     {{L"##install##\\plugin.dll", "plugin"},
                                      {L"##reg##.reg", reg},
                                      {L"##tasks##.txt", "ini WriteINIStr \"##install##\\conf.ini\" main patched yes\r\n"}},
                                     {{L"znfolder", L"Demo"}, {L"znver_patch_to", L"2"}});
  {
    ZNSfxInstall installer(patch, ZnLib::kRegInstallDefaultView);
    ASSERT_TRUE(installer.Load(false));
    ASSERT_TRUE(installer.InstallPatch(target));
  }
  EXPECT_EQ(install + L"\\plugin.dll", RegText(reg_.SubPath() + L"\\Patch", L"Plugin"));
  ZnLib::ZNUninstallRecord record;
  ASSERT_TRUE(record.Read(install + L"\\ZNUnistall.dat"));
  std::vector<std::wstring> entries, tasks;
  ASSERT_TRUE(ZnLib::ZNUninstallRecord::ParseEntries(record.entries, entries));
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(L"plugin.dll", entries.front()) << "the patch's entries come first";
  // The patch's task list was read and removed: it is none of its entries.
  EXPECT_EQ((std::vector<std::wstring>{L"plugin.dll", L""}),
            std::vector<std::wstring>(entries.begin(), entries.begin() + 2))
      << "then the first installation's, its folder first";
  ZnLib::ZNUninstallRecord::ReadLines(record.tasks.data(), record.tasks.GetDataLength(), tasks);
  // Each file's trailing line end leaves one empty line.
  ASSERT_EQ(7u, tasks.size());
  EXPECT_EQ(0u, tasks.front().find(L"ini WriteINIStr")) << "the first installation's lines come first";
  EXPECT_EQ(std::wstring::npos, tasks.front().find(L"patched"));
  // The main package's four lines and the empty one after them take indexes 0 to 4, so the patch's
  // line is number 5 and its own empty one number 6, seven in all.
  EXPECT_NE(std::wstring::npos, tasks[5].find(L"patched"));
  std::map<std::wstring, std::wstring> meta;
  ZnLib::ZNUninstallRecord::ReadMap(record.metadata.data(), record.metadata.GetDataLength(), meta);
  // The patch's metadata names no znexe, so the first installation's entry has to survive the
  // merge, while the key the patch brings is added to it.
  EXPECT_EQ(L"bin\\app.exe", meta[L"znexe"]);
  EXPECT_EQ(L"2", meta[L"znver_patch_to"]);

  ASSERT_TRUE(ZNSfxInstall::Uninstall(install + L"\\ZNUnistall.dat", nullptr, nullptr));
  EXPECT_FALSE(archive_test::Exists(install));
  EXPECT_EQ(registryBefore, archive_test::RegQuery(reg_.FullPath()));
}

// The folder of the running test program, where the stub lies too. The buffer is one character
// longer than the size passed and starts as zeros, so the path is terminated even if it was cut
// off.
std::wstring TestsDir() {
  wchar_t self[MAX_PATH + 1] = {0};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::wstring path = self;
  return path.substr(0, path.find_last_of(L'\\'));
}

TEST_F(ZNSfxInstallTest, SelfExtractingProgramInstallsItsPayload) {
  const std::string stub = qvtest::ReadFileBytes(TestsDir() + L"\\zn_sfx_stub.exe");
  ASSERT_FALSE(stub.empty());
  // Beside the libraries the stub loads.
  const std::wstring setup = TestsDir() + L"\\" + unique_ + L"-setup.exe";
  const std::wstring staging = dir_.Join(L"payload");
  CreateDirectoryW(staging.c_str(), nullptr);
  CreateDirectoryW((staging + L"\\##install##").c_str(), nullptr);
  qvtest::WriteFileBytes(staging + L"\\##install##\\hello.txt", "hello");
  {
    // Builds the setup program in the order it is read back: the stub's image, the flags record,
    // then the package. WriteFlags and Save write through the same open file, so each goes on
    // where the one before stopped.
    ZnLib::ZNFile out;
    ASSERT_TRUE(out.Create(setup, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL));
    DWORD written = 0;
    ASSERT_TRUE(out.Write(stub.data(), static_cast<DWORD>(stub.size()), written));
    ZnLib::ZNOfflinePackage::VersionOne record;
    record.value = 1;
    ASSERT_TRUE(ZnLib::ZNOfflinePackage::WriteFlags(&out, record));
    ZnLib::ZNPacker packer(ZnLib::ZN_CODEC_LZMA);
    ASSERT_TRUE(packer.LoadFolder(staging, false));
    // LoadFolder brings the files only, so the metadata is added by hand as a node whose content
    // lies in memory, before Save writes the tree.
    auto meta = std::make_shared<ZnLib::ZNTocNode>(&packer.Toc(), ZnLib::ZN_NODE_INLINE);
    meta->name = L"znmeta";
    ASSERT_TRUE(ZnLib::ZNMetaMap::Serial({{L"znexe", L"hello.txt"}}, meta->buffer));
    packer.Toc().GetSubNodes().push_back(meta);
    ASSERT_TRUE(packer.Save(out));
  }
  {
    // The block above has to end first: the file was created without sharing and could not be
    // opened a second time while `out` held it.
    ZnLib::ZNOfflinePackage package(setup);
    EXPECT_TRUE(package.CheckVersion());
    EXPECT_EQ(stub.size(), package.GetVersionStartPos()) << "the stripped image ends where the file did";
  }
  if (qvtest::RunningUnderWine()) {
    // pefile's own reading of the image (Debian's python3-pefile, hence
    // Debian's python): where it ends and what follows.
    const std::string script =
        "import pefile,struct,sys; p=pefile.PE(sys.argv[1]); s=p.sections[-1]; "
        "end=s.PointerToRawData+s.SizeOfRawData; d=open(sys.argv[1],'rb').read()[end:end+28]; "
        "print(end, d[:3]==b'ZN\\xee', struct.unpack('<I',d[24:28])[0]==0x11223344)";
    const std::string report =
        HostOutput("/usr/bin/python3 -c \"" + script + "\" '" + qvtest::HostTool::UnixPath(setup) + "'", dir_.Path());
    EXPECT_EQ(std::to_string(stub.size()) + " True True\n", report);
  }
  // The space in the name tests that the setup program takes its quoted argument as one path.
  const std::wstring target = dir_.Join(L"sfx target");
  const int code = qvtest::RunProcess(L"\"" + setup + L"\" \"" + target + L"\"");
  // Deleted before the exit code is asserted, so that a failed run does not leave the program
  // among the test binaries.
  DeleteFileW(setup.c_str());
  ASSERT_EQ(0, code);
  EXPECT_EQ("hello", qvtest::ReadFileBytes(target + L"\\hello.txt"));
  ASSERT_TRUE(ZNSfxInstall::Uninstall(target + L"\\ZNUnistall.dat", nullptr, nullptr));
  EXPECT_FALSE(archive_test::Exists(target));
}

// A file held open without sharing: on the desktop the installation passes
// it over, in the install folder it fails and leaves nothing.
TEST_F(ZNSfxInstallTest, LockedFilesArePassedOverOnlyInSystemFolders) {
  // No metadata, so each installation below goes straight into the folder it is given. The same
  // archive serves twice: with a held file on the desktop, and then with one in the install
  // folder.
  const std::wstring archive = Package(L"locked", {{L"##install##\\a.txt", "a"},
                                                   {L"##install##\\b.txt", "b"},
                                                   {L"##my_desktop##\\" + unique_ + L"\\held.txt", "new"}},
                                       {});
  CreateDirectoryW((desktop_ + L"\\" + unique_).c_str(), nullptr);
  qvtest::WriteFileBytes(desktop_ + L"\\" + unique_ + L"\\held.txt", "old");
  // A share mode of 0 makes other attempts to open the file fail with a sharing violation for as
  // long as this handle lives.
  HANDLE held = CreateFileW((desktop_ + L"\\" + unique_ + L"\\held.txt").c_str(), GENERIC_READ, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, held);
  // Succeeds with no error reported: what is held is passed over.
  const auto installPassingOver = [](const std::wstring& package, const std::wstring& folder) {
    ZNSfxInstall installer(package, ZnLib::kRegInstallDefaultView);
    Recorder progress;
    installer.SetProgress(&progress);
    ASSERT_TRUE(installer.Load(false));
    EXPECT_TRUE(installer.Extract(folder));
    EXPECT_TRUE(progress.errors.empty());
  };
  const std::wstring install = dir_.Join(L"held");
  installPassingOver(archive, install);
  // Released before the check, because reading the file back would run into the same refusal.
  CloseHandle(held);
  EXPECT_EQ("old", qvtest::ReadFileBytes(desktop_ + L"\\" + unique_ + L"\\held.txt"));
  EXPECT_EQ("b", qvtest::ReadFileBytes(install + L"\\b.txt"));
  ASSERT_TRUE(ZNSfxInstall::Uninstall(install + L"\\ZNUnistall.dat", nullptr, nullptr));

  // A library another program has loaded can be renamed but not removed:
  // there too it is passed over, not moved aside from under that program.
  wchar_t system[MAX_PATH] = {};
  ASSERT_NE(0u, GetSystemDirectoryW(system, MAX_PATH));
  const std::wstring library = desktop_ + L"\\" + unique_ + L"\\held.dll";
  // Any library that can be loaded would do; this one comes with the system. The copy needs the
  // desktop folder to have outlived the uninstall above: the folder was there before the
  // installation and is not its to remove.
  ASSERT_TRUE(CopyFileW((std::wstring(system) + L"\\version.dll").c_str(), library.c_str(), FALSE));
  const std::string loadedBytes = qvtest::ReadFileBytes(library);
  HMODULE loaded = LoadLibraryW(library.c_str());
  ASSERT_NE(nullptr, loaded);
  const std::wstring withLibrary = Package(L"loaded", {{L"##install##\\a.txt", "a"},
                                                       {L"##my_desktop##\\" + unique_ + L"\\held.dll", "new"}},
                                           {});
  const std::wstring second = dir_.Join(L"loaded");
  installPassingOver(withLibrary, second);
  // The contents are compared inside EXPECT_TRUE, which keeps a whole library's bytes out of the
  // message on failure.
  EXPECT_TRUE(qvtest::ReadFileBytes(library) == loadedBytes) << "the loaded library was replaced under it";
  // The library is let go before the uninstall, so that nothing but the record keeps the file in
  // place: what was passed over was not installed and may not be removed.
  FreeLibrary(loaded);
  ASSERT_TRUE(ZNSfxInstall::Uninstall(second + L"\\ZNUnistall.dat", nullptr, nullptr));
  EXPECT_TRUE(qvtest::ReadFileBytes(library) == loadedBytes);
  DeleteFileW(library.c_str());

  // The temporary folder lies in the profile, whose errors are passed over:
  // this one lies beside it, on the system drive.
  const std::wstring inside = ZnLib::ZNSpecialFolderMap().RedirectPath(L"system_driver") + L"\\" + unique_;
  ASSERT_TRUE(CreateDirectoryW(inside.c_str(), nullptr));
  qvtest::WriteFileBytes(inside + L"\\b.txt", "old");
  held = CreateFileW((inside + L"\\b.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, held);
  ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
  Recorder progress;
  installer.SetProgress(&progress);
  ASSERT_TRUE(installer.Load(false));
  EXPECT_FALSE(installer.Extract(inside));
  CloseHandle(held);
  ASSERT_FALSE(progress.errors.empty());
  // The first error reported has to be the refused file itself, not something that followed from
  // it while the installation was being undone.
  EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), progress.errors[0].systemError);
  EXPECT_FALSE(archive_test::Exists(inside + L"\\a.txt")) << "what the failed installation made is gone";
  // The user's own file keeps its old contents, and the folder stays too, since it was there
  // before the installation; the test removes it itself.
  EXPECT_EQ("old", qvtest::ReadFileBytes(inside + L"\\b.txt"));
  archive_test::RemoveTree(inside);
}

// Solid files are placed by a second pass that asks the node hook again,
// after the walk has renamed the top-level folders it placed. Every mapped
// folder the maps define gets a solid file, each below a folder of its own.
TEST_F(ZNSfxInstallTest, SolidFilesLandInEveryMappedFolder) {
  std::map<std::wstring, std::wstring> folders;
  ZnLib::ZNSpecialFolderMap().GetMap(folders);
  std::map<std::wstring, std::string> files = {{L"##install##\\bin\\app.exe", archive_test::Pattern(20000, 7)}};
  std::map<std::wstring, std::wstring> expected;  // real path -> key
  for (const auto& folder : folders) {
    const std::wstring& real = folder.second;
    if (real.find(L'\\') == std::wstring::npos || GetFileAttributesW(real.c_str()) == INVALID_FILE_ATTRIBUTES) {
      continue;  // a drive root or a folder this system lacks: the hook keeps such a node's name
    }
    // Two keys may stand for the same real folder. With the key in the folder's name their files
    // do not meet: my_desktop gives a folder such as qvsfx-1234-1-my_desktop.
    const std::wstring own = real + L"\\" + unique_ + L"-" + folder.first;
    // Making the folder is the test for write access. It is removed at once, so that the
    // installation has to make it and the uninstall has to take it away again.
    if (!CreateDirectoryW(own.c_str(), nullptr)) continue;  // not writable for this user
    RemoveDirectoryW(own.c_str());
    // The file contains its own key, so a file that landed in another key's folder is told apart
    // by its contents.
    files[L"##" + folder.first + L"##\\" + unique_ + L"-" + folder.first + L"\\f.txt"] = Narrow(folder.first);
    expected[own + L"\\f.txt"] = folder.first;
  }
  // If every folder had been skipped, the loops below would check nothing and the test would pass
  // empty.
  ASSERT_FALSE(expected.empty());
  const std::wstring archive = Package(L"solid", files, {{L"znfolder", L"Demo"}}, ZnLib::ZN_CODEC_SOLID_LZMA);
  const std::wstring install = dir_.Join(L"Games\\Demo");
  {
    ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
    Recorder progress;
    installer.SetProgress(&progress);
    ASSERT_TRUE(installer.Load(false));
    EXPECT_TRUE(installer.Extract(dir_.Join(L"Games")));
    EXPECT_TRUE(progress.errors.empty());
  }
  EXPECT_EQ(archive_test::Pattern(20000, 7), qvtest::ReadFileBytes(install + L"\\bin\\app.exe"));
  for (const auto& file : expected) {
    EXPECT_EQ(Narrow(file.second), qvtest::ReadFileBytes(file.first)) << Narrow(file.first);
  }
  // A placeholder that was not resolved in the second pass would show here, as a folder such as
  // ##my_desktop## inside the install folder. The map is sorted, so bin comes before bin\app.exe.
  std::map<std::wstring, archive_test::Entry> tree;
  archive_test::Snapshot(install, L"", tree);
  tree.erase(L"ZNUnistall.dat");
  std::vector<std::wstring> names;
  for (const auto& entry : tree) names.push_back(entry.first);
  EXPECT_EQ((std::vector<std::wstring>{L"bin", L"bin\\app.exe"}), names) << "nothing else in the install folder";
  ASSERT_TRUE(ZNSfxInstall::Uninstall(install + L"\\ZNUnistall.dat", nullptr, nullptr));
  EXPECT_FALSE(archive_test::Exists(install));
  for (const auto& file : expected) {
    const std::wstring folder = file.first.substr(0, file.first.find_last_of(L'\\'));
    EXPECT_FALSE(archive_test::Exists(folder)) << Narrow(folder);
    // Removed even after the check has failed: these are the user's real folders, and TearDown
    // does not know the names.
    archive_test::RemoveTree(folder);
  }
}

// A patch that places a file and a shortcut outside the install folder:
// the uninstall of the patched installation takes them too.
TEST_F(ZNSfxInstallTest, UninstallAfterAPatchTakesThePatchsEntriesOutsideTheFolder) {
  const std::wstring archive = MainPackage();
  const std::string registryBefore = archive_test::RegQuery(reg_.FullPath());
  const std::wstring target = dir_.Join(L"Games");
  const std::wstring install = target + L"\\Demo";
  {
    ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
    ASSERT_TRUE(installer.Load(false));
    ASSERT_TRUE(installer.Extract(target));
  }
  // The folder and the link have suffixes that TearDown does not cover, which is why the test
  // removes both at its end.
  const std::wstring outside = desktop_ + L"\\" + unique_ + L"-patch";
  const std::wstring link = desktop_ + L"\\" + unique_ + L"-patch-link.lnk";
  // A packed link the patch rewrites to the install folder.
  CreateDirectoryW(dir_.Join(L"patch-staging").c_str(), nullptr);
  // As in MainPackage, the link is put into the staging folder before Package fills it; the
  // folder's name has to match the package name "patch".
  CreateDirectoryW(dir_.Join(L"patch-staging\\##install##").c_str(), nullptr);
  ZnLib::ZNShortCutInfo packed;
  packed.targetPath = L"Z:\\##install##\\plugin.dll";
  packed.description = L"patched link";
  ASSERT_TRUE(ZnLib::ZNQuickLaunch().CreateQuickLaunch(dir_.Join(L"patch-staging\\##install##\\plugin.lnk"), packed));
  const std::wstring patch = Package(
      L"patch",
      {{L"##install##\\plugin.dll", "plugin"},
       {L"##my_desktop##\\" + unique_ + L"-patch\\note.txt", "note"},
       {L"##tasks##.txt", "CreateShortCut \"##my_desktop##\\" + Narrow(unique_) +
                              "-patch-link\" \"##install##\\plugin.dll\"\r\n"}},
      {{L"znfolder", L"Demo"}, {L"znver_patch_to", L"2"}});
  {
    ZNSfxInstall installer(patch, ZnLib::kRegInstallDefaultView);
    ASSERT_TRUE(installer.Load(false));
    ASSERT_TRUE(installer.InstallPatch(target));
  }
  ASSERT_EQ("note", qvtest::ReadFileBytes(outside + L"\\note.txt"));
  ASSERT_TRUE(archive_test::Exists(link));
  // Two links are looked at: the one the patch's task made, which has to name the library, and the
  // packed one, which has to keep its description, lose the placeholder and name the install
  // folder.
  if (qvtest::RunningUnderWine()) {
    const std::string made = HostOutput("lnkinfo '" + qvtest::HostTool::UnixPath(link) + "'", dir_.Path());
    EXPECT_NE(std::string::npos, made.find("plugin.dll")) << made;
    const std::string rewritten =
        HostOutput("lnkinfo '" + qvtest::HostTool::UnixPath(install + L"\\plugin.lnk") + "'", dir_.Path());
    EXPECT_NE(std::string::npos, rewritten.find("patched link")) << rewritten;
    EXPECT_EQ(std::string::npos, rewritten.find("##install##")) << rewritten;
    EXPECT_NE(std::string::npos, rewritten.find("Demo")) << rewritten;
  }
  // A single uninstall has to take the first installation's desktop shortcut as well as the
  // patch's, so the merge may not have lost the entries of either.
  ASSERT_TRUE(ZNSfxInstall::Uninstall(install + L"\\ZNUnistall.dat", nullptr, nullptr));
  EXPECT_FALSE(archive_test::Exists(install));
  EXPECT_FALSE(archive_test::Exists(outside));
  EXPECT_FALSE(archive_test::Exists(link));
  EXPECT_FALSE(archive_test::Exists(desktop_ + L"\\" + unique_ + L"-app.lnk"));
  EXPECT_EQ(registryBefore, archive_test::RegQuery(reg_.FullPath()));
  archive_test::RemoveTree(outside);
  DeleteFileW(link.c_str());
}

}  // namespace

namespace {

// The names of the copy folders and of a journal set aside go into the
// journal and the record: of one length however many a process gave before,
// what a run writes (and where a full disk stops it) is the same on its
// first run as on its thousandth in one process.
TEST(ZNUninstallRecordTest, UniqueNamesAreOfOneLengthAndNeverRepeat) {
  // Just a name to build on; nothing in the test makes or opens this file.
  const std::wstring path = L"C:\\x\\ZNUnistall.dat";
  std::set<std::wstring> seen;
  // The first name sets the length that the next thousand must keep. A plain counter in the name
  // would fail here, growing by a digit at 10, 100 and 1000.
  const size_t length = ZnLib::ZNUninstallRecord::UniqueName(path, L".patch").size();
  for (int i = 0; i < 1000; ++i) {
    const std::wstring name = ZnLib::ZNUninstallRecord::UniqueName(path, L".patch");
    ASSERT_EQ(length, name.size()) << "name " << i << " is " << std::string(name.begin(), name.end());
    ASSERT_TRUE(seen.insert(name).second) << "name " << i << " repeats";
  }
}

}  // namespace
