// An uninstall decides by the place the system opens, not by the spelling
// of a record: a junction in the install folder, a subst drive or an admin
// share leads to no protected place, and other users' profiles, the system
// folders and Program Files are protected too.

#include <windows.h>
#include <shlobj.h>
#include <userenv.h>
#include <winioctl.h>

#include <cstring>
#include <functional>
#include <memory>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/archive/zn_archive_test_util.h"
#include "common/archive/zn_sfx_install.h"
#include "common/archive/zn_special_folder_map.h"
#include "common/archive/zn_uninstall_record.h"
#include "common/foundation/zn_file.h"
#include "testing/scoped_temp_dir.h"
#include "testing/test_env.h"

namespace {

using archive_test::Narrow;
using ZnLib::ZNSfxInstall;

std::wstring ShellFolder(int id) {
  wchar_t buffer[MAX_PATH + 1] = {0};
  if (FAILED(SHGetFolderPathW(nullptr, id, nullptr, SHGFP_TYPE_CURRENT, buffer))) return std::wstring();
  return buffer;
}

std::wstring FolderOf(const std::wstring& path) { return path.substr(0, path.find_last_of(L'\\')); }
std::string FolderOf(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

// Wine 8 makes none of these links as Windows does: FSCTL_SET_REPARSE_POINT
// fails with ERROR_NOT_SUPPORTED, and DefineDosDeviceW and
// CreateSymbolicLinkW succeed with links no file open follows. Wine shows a
// Unix symbolic link as the link itself (one in its "dosdevices" folder as
// a drive, one in "dosdevices/unc/<server>/<share>" as a share), so under
// Wine the test makes that with /bin/ln.
std::string UnixPath(const std::wstring& path) {
  using ToUnix = char*(CDECL*)(LPCWSTR);
  auto toUnix = reinterpret_cast<ToUnix>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (toUnix == nullptr) return std::string();
  char* name = toUnix(path.c_str());
  if (name == nullptr) return std::string();
  std::string out = name;
  HeapFree(GetProcessHeap(), 0, name);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Runs a Unix program under Wine; the caller checks what it did.
void RunUnix(const std::wstring& program, const std::string& arguments) {
  std::wstring line = program + L" " + std::wstring(arguments.begin(), arguments.end());
  const std::wstring application = L"Z:\\bin\\" + program;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(application.c_str(), &line[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &startup, &process)) {
    return;
  }
  WaitForSingleObject(process.hProcess, 30000);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

// Wine's handle of a Unix program can signal before the program is done:
// what it does is waited for.
bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 600; ++i) {
    if (done()) return true;
    Sleep(50);
  }
  return done();
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Whether the system names `path` (a file or folder that is there) through
// `drive` ("X:") when asked what it opens.
bool NamedThrough(const std::wstring& path, const std::wstring& drive) {
  HANDLE handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  std::wstring final(MAX_PATH + 1, L'\0');
  const DWORD length =
      GetFinalPathNameByHandleW(handle, &final[0], MAX_PATH, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  CloseHandle(handle);
  final.resize(length <= MAX_PATH ? length : 0);
  if (final.compare(0, 4, L"\\\\?\\") == 0) final.erase(0, 4);
  return final.size() >= drive.size() && _wcsnicmp(final.c_str(), drive.c_str(), drive.size()) == 0;
}

bool SetMountPoint(const std::wstring& link, const std::wstring& target) {
  const std::wstring substitute = L"\\??\\" + target;
  std::vector<unsigned char> buffer(16 + (substitute.size() + target.size() + 2) * 2);
  const auto substituteBytes = static_cast<WORD>(substitute.size() * 2);
  const auto printBytes = static_cast<WORD>(target.size() * 2);
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  const auto dataBytes = static_cast<WORD>(8 + substituteBytes + 2 + printBytes + 2);
  const WORD fields[] = {dataBytes, 0, 0, substituteBytes, static_cast<WORD>(substituteBytes + 2), printBytes};
  std::memcpy(buffer.data(), &tag, 4);
  std::memcpy(buffer.data() + 4, fields, sizeof(fields));
  std::memcpy(buffer.data() + 16, substitute.c_str(), substituteBytes);
  std::memcpy(buffer.data() + 16 + substituteBytes + 2, target.c_str(), printBytes);
  HANDLE handle = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  DWORD got = 0;
  const BOOL set = DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer.data(), 8u + dataBytes, nullptr, 0, &got,
                                   nullptr);
  CloseHandle(handle);
  return set != FALSE;
}

// A junction, a subst drive or an admin share of the test's, taken away at
// the end. `why` says what failed when none could be made.
class ScopedLink {
 public:
  ~ScopedLink() {
    // A Unix link goes with rm, which never follows it.
    if (!unixLink_.empty()) {
      RunUnix(L"rm", Quoted(unixLink_));
      const std::wstring shown = !folder_.empty() ? folder_ : drive_ + L"\\";
      WaitUntil([&] { return !archive_test::Exists(shown); });
      // Until Wine reads its drives again, it still names the target's
      // files through the drive that is gone (see Drive).
      if (!named_.empty()) WaitUntil([&] { return !NamedThrough(named_, drive_); });
    } else if (!drive_.empty()) {
      DefineDosDeviceW(DDD_REMOVE_DEFINITION, drive_.c_str(), nullptr);
    } else if (!folder_.empty()) {
      RemoveDirectoryW(folder_.c_str());
    }
    // Wine keeps the folders it looked through open a while: rmdir takes
    // them from under it.
    for (auto made = madeFolders_.rbegin(); made != madeFolders_.rend(); ++made) {
      if (!RemoveDirectoryW(made->c_str())) RunUnix(L"rmdir", Quoted(UnixPath(*made)));
      WaitUntil([&] { return !archive_test::Exists(*made); });
    }
  }

  const std::wstring& drive() const { return drive_; }

  // `link` (a folder path that does not exist) leads to `target`; `probe`
  // is a name in `target` that shows the link works.
  bool Junction(const std::wstring& link, const std::wstring& target, const std::wstring& probe) {
    if (CreateDirectoryW(link.c_str(), nullptr)) {
      folder_ = link;
      if (SetMountPoint(link, target) && archive_test::Exists(link + L"\\" + probe)) return true;
      RemoveDirectoryW(link.c_str());
      folder_.clear();
    }
    if (!qvtest::RunningUnderWine()) {
      why = "FSCTL_SET_REPARSE_POINT made no junction (" + std::to_string(GetLastError()) + ")";
      return false;
    }
    unixLink_ = UnixPath(link);
    const std::string unixTarget = UnixPath(target);
    if (unixLink_.empty() || unixTarget.empty()) {
      why = "Wine gave no Unix path for the junction";
      return false;
    }
    RunUnix(L"ln", "-s " + Quoted(unixTarget) + " " + Quoted(unixLink_));
    folder_ = link;
    if (WaitUntil([&] { return archive_test::Exists(link + L"\\" + probe); })) return true;
    why = "neither FSCTL_SET_REPARSE_POINT nor a Unix symbolic link made a junction under Wine";
    return false;
  }

  // A free drive letter that leads to `target`, as "X:".
  bool Drive(const std::wstring& target, const std::wstring& probe) {
    for (wchar_t letter = L'Y'; letter >= L'M' && drive_.empty(); --letter) {
      const std::wstring root = std::wstring(1, letter) + L":\\";
      if (GetDriveTypeW(root.c_str()) == DRIVE_NO_ROOT_DIR) drive_ = root.substr(0, 2);
    }
    if (drive_.empty()) {
      why = "no free drive letter";
      return false;
    }
    if (DefineDosDeviceW(0, drive_.c_str(), target.c_str()) && archive_test::Exists(drive_ + L"\\" + probe)) {
      return true;
    }
    DefineDosDeviceW(DDD_REMOVE_DEFINITION, drive_.c_str(), nullptr);
    if (!qvtest::RunningUnderWine()) {
      why = "DefineDosDeviceW made no drive (" + std::to_string(GetLastError()) + ")";
      drive_.clear();
      return false;
    }
    const std::string devices = FolderOf(UnixPathOfC());
    const std::string unixTarget = UnixPath(target);
    if (devices.empty() || unixTarget.empty()) {
      why = "Wine gave no Unix path for its drives";
      drive_.clear();
      return false;
    }
    wchar_t lower = drive_[0];
    CharLowerBuffW(&lower, 1);
    unixLink_ = devices + "/" + static_cast<char>(lower) + ":";
    RunUnix(L"ln", "-s " + Quoted(unixTarget) + " " + Quoted(unixLink_));
    if (!WaitUntil([&] { return archive_test::Exists(drive_ + L"\\" + probe); })) {
      why = "neither DefineDosDeviceW nor a drive link in Wine's dosdevices made a drive";
      return false;
    }
    // Wine names every file through the deepest of its drives whose root
    // holds it, from a list of drives each process reads again at most once
    // a second: for a while after the link appears the target's files keep
    // their old names, then all take the drive's. An uninstall that compares
    // names taken on either side of that change (its protected folders, then
    // an entry) sees two places where there is one. The case starts once this
    // process names the target through the drive; every other process of the
    // run's Wine renames its files there too, which is why the cases that
    // make a drive run alone (common/CMakeLists.txt).
    named_ = target + L"\\" + probe;
    if (WaitUntil([&] { return NamedThrough(named_, drive_); })) return true;
    why = "Wine never named the drive's target through the drive";
    return false;
  }

  // "\\localhost\C$" reaching C:\ (`probe` is a path below C:\).
  bool AdminShare(const std::wstring& probe) {
    if (archive_test::Exists(L"\\\\localhost\\C$\\" + probe)) return true;
    if (!qvtest::RunningUnderWine()) {
      why = "\\\\localhost\\C$ is not shared here";
      return false;
    }
    const std::string devices = FolderOf(UnixPathOfC());
    if (devices.empty()) {
      why = "Wine gave no Unix path for its drives";
      return false;
    }
    // Made as Windows folders through Wine's Z: drive, so that they go again.
    std::wstring folder = L"Z:";
    for (char c : devices) folder += c == '/' ? L'\\' : static_cast<wchar_t>(c);
    for (const wchar_t* part : {L"\\unc", L"\\unc\\localhost"}) {
      if (CreateDirectoryW((folder + part).c_str(), nullptr)) madeFolders_.push_back(folder + part);
    }
    unixLink_ = devices + "/unc/localhost/c$";
    drive_.clear();
    folder_ = folder + L"\\unc\\localhost\\c$";
    RunUnix(L"ln", "-s " + Quoted(devices + "/c:") + " " + Quoted(unixLink_));
    if (WaitUntil([&] { return archive_test::Exists(L"\\\\localhost\\C$\\" + probe); })) return true;
    why = "no admin share under Wine: a link in dosdevices/unc made none";
    return false;
  }

  std::string why;

 private:
  static std::string UnixPathOfC() { return UnixPath(L"C:\\"); }
  std::wstring folder_, drive_;
  // A path in a drive's target that Wine names through the drive while the
  // drive stands.
  std::wstring named_;
  std::string unixLink_;
  std::vector<std::wstring> madeFolders_;
};

// A record as the file holds it, as an older version wrote it.
bool WriteRawRecord(const std::wstring& path, const std::vector<std::wstring>& entries) {
  std::string bytes = "ZNUT";
  bytes += static_cast<char>(2);
  std::string block;
  auto number = [](std::string& out, unsigned value) { out.append(reinterpret_cast<const char*>(&value), 4); };
  for (const std::wstring& entry : entries) {
    number(block, static_cast<unsigned>(entry.size() * 2));
    for (wchar_t c : entry) {
      block += static_cast<char>(c & 0xFF);
      block += static_cast<char>((c >> 8) & 0xFF);
    }
  }
  number(bytes, static_cast<unsigned>(block.size()));
  bytes += block;
  for (int i = 0; i < 4; ++i) number(bytes, 0);
  return qvtest::WriteFileBytes(path, bytes);
}

// Uninstalls a record of `entries` in a folder of `dir`: the uninstall
// succeeds, tries to remove none of them (its callback names every path it
// removes or tries), and `kept` stays.
void ExpectUninstallLeaves(const qvtest::ScopedTempDir& dir, const std::vector<std::wstring>& entries,
                           const std::wstring& kept) {
  const std::wstring install = dir.Join(L"inst");
  CreateDirectoryW(install.c_str(), nullptr);
  ASSERT_TRUE(WriteRawRecord(install + L"\\ZNUnistall.dat", entries));
  std::vector<std::wstring> tried;
  auto collect = [](std::wstring path, int, int, void* user) {
    static_cast<std::vector<std::wstring>*>(user)->push_back(path);
  };
  EXPECT_TRUE(ZNSfxInstall::Uninstall(install + L"\\ZNUnistall.dat", collect, &tried));
  EXPECT_TRUE(tried.empty()) << "tried " << Narrow(tried.empty() ? std::wstring() : tried[0]);
  EXPECT_TRUE(archive_test::Exists(kept));
  archive_test::RemoveTree(install);
}

// Another user's profile folder with a file in it, planted by a case and
// removed when it ends.
struct PlantedProfile {
  std::wstring folder, file;
  ~PlantedProfile() {
    DeleteFileW(file.c_str());
    RemoveDirectoryW(folder.c_str());
  }
};

std::wstring WithoutDrive(const std::wstring& path) { return path.size() > 3 ? path.substr(3) : std::wstring(); }

// Each case: a record whose one entry leads to a protected place, through
// a link the case makes or as it is spelled. The uninstall neither removes
// the place nor tries to (its callback names every path it removes or
// tries), and what is inside stays. An entry on the network or through the
// device namespace outside this user's own folders stays in the record and
// fails the uninstall; a record on the network itself is refused before
// anything goes.
TEST(ZNSfxInstallProtectTest, NoSpellingOrLinkLeadsAnUninstallToAProtectedPlace) {
  qvtest::ScopedTempDir dir;
  const std::wstring tag = std::to_wstring(GetCurrentProcessId());
  const std::wstring profile = ShellFolder(CSIDL_PROFILE);
  const std::wstring profiles = FolderOf(profile);
  const std::wstring windows = ShellFolder(CSIDL_WINDOWS);
  ZnLib::ZNSpecialFolderMap map;
  const std::wstring favorites = map.RedirectPath(L"my_favorites");
  ASSERT_TRUE(archive_test::Exists(favorites));
  ASSERT_FALSE(profiles.empty());
  // Another user's profile, and a file of the user's in a special folder.
  const std::wstring other = profiles + L"\\qv-other-" + tag;
  const std::wstring otherFile = other + L"\\keep.txt";
  const std::wstring marker = favorites + L"\\qv-keep-" + tag;
  auto plant = [&] {
    CreateDirectoryW(other.c_str(), nullptr);
    if (!archive_test::Exists(otherFile)) qvtest::WriteFileBytes(otherFile, "theirs");
    if (!archive_test::Exists(marker)) qvtest::WriteFileBytes(marker, "keep");
    return archive_test::Exists(otherFile) && archive_test::Exists(marker);
  };
  const std::wstring leaf = favorites.substr(favorites.find_last_of(L'\\') + 1);
  wchar_t wow64[MAX_PATH + 1] = {0};
  GetSystemWow64DirectoryW(wow64, MAX_PATH);

  struct Case {
    const char* name;
    // Makes the link the case needs and gives the record's one entry; an
    // empty entry skips the case (`skip` says why).
    std::function<std::wstring(ScopedLink&, const std::wstring& install, std::string& skip)> entry;
    bool refused;
    // The record lies under this folder rather than in the install folder.
    std::function<std::wstring(ScopedLink&, const std::wstring& install, std::string& skip)> recordFolder;
  };
  auto plain = [](std::wstring path) {
    return [path](ScopedLink&, const std::wstring&, std::string& skip) {
      if (path.empty() || !archive_test::Exists(path)) skip = "this system has no such folder";
      return path;
    };
  };
  auto viaJunction = [](std::wstring target, std::wstring probe, std::wstring rest) {
    return [=](ScopedLink& link, const std::wstring& install, std::string& skip) {
      if (!link.Junction(install + L"\\link", target, probe)) {
        skip = link.why;
        return std::wstring();
      }
      return L"link" + rest;
    };
  };
  auto viaDrive = [](std::wstring target, std::wstring probe, std::wstring rest) {
    return [=](ScopedLink& link, const std::wstring&, std::string& skip) {
      if (!link.Drive(target, probe)) {
        skip = link.why;
        return std::wstring();
      }
      return link.drive() + rest;
    };
  };
  auto viaShare = [](std::wstring prefix, std::wstring below) {
    return [=](ScopedLink& link, const std::wstring&, std::string& skip) {
      if (!link.AdminShare(WithoutDrive(below))) {
        skip = link.why;
        return std::wstring();
      }
      return prefix + WithoutDrive(below);
    };
  };
  const Case cases[] = {
      {"another user's profile", plain(other), false, nullptr},
      {"a file in another user's profile", plain(otherFile), false, nullptr},
      {"System32", plain(ShellFolder(CSIDL_SYSTEM)), false, nullptr},
      {"SysWOW64", plain(wow64), false, nullptr},
      {"Program Files", plain(ShellFolder(CSIDL_PROGRAM_FILES)), false, nullptr},
      {"Program Files (x86)", plain(ShellFolder(CSIDL_PROGRAM_FILESX86)), false, nullptr},
      {"a junction to a special folder, a file there", viaJunction(favorites, L"qv-keep-" + tag, L"\\qv-keep-" + tag),
       false, nullptr},
      {"a junction to the Windows folder, System32", viaJunction(windows, L"system32", L"\\system32"), false, nullptr},
      {"a junction to a special folder's parent, the folder", viaJunction(FolderOf(favorites), leaf, L"\\" + leaf),
       false, nullptr},
      {"a subst drive of the Windows folder, System32", viaDrive(windows, L"system32", L"\\system32"), false, nullptr},
      {"a subst drive of a special folder's parent, the folder",
       viaDrive(FolderOf(favorites), leaf, L"\\" + leaf),
       false, nullptr},
      {"an admin share, a file in a special folder", viaShare(L"\\\\localhost\\C$\\", marker), true, nullptr},
      {"an admin share in the long form", viaShare(L"\\\\?\\UNC\\localhost\\C$\\", marker), true, nullptr},
      {"a device path", plain(L"\\\\.\\" + marker), true, nullptr},
      {"a record on an admin share", [&](ScopedLink&, const std::wstring&, std::string&) { return std::wstring(L"keep.txt"); }, true,
       [&](ScopedLink& link, const std::wstring& install, std::string& skip) {
         if (!link.AdminShare(WithoutDrive(install))) {
           skip = link.why;
           return std::wstring();
         }
         return L"\\\\localhost\\C$\\" + WithoutDrive(install);
       }},
  };
  int ran = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool planted = plant();
    ASSERT_TRUE(archive_test::Exists(marker));
    const std::wstring install = dir.Join(L"inst");
    CreateDirectoryW(install.c_str(), nullptr);
    qvtest::WriteFileBytes(install + L"\\keep.txt", "the record's own folder");
    std::string skip;
    std::unique_ptr<ScopedLink> link(new ScopedLink);
    const std::wstring entry = c.entry(*link, install, skip);
    std::wstring folder = install;
    if (skip.empty() && c.recordFolder) folder = c.recordFolder(*link, install, skip);
    if (!skip.empty() || entry.empty()) {
      std::cout << "[ SKIPPED ROW ] " << c.name << ": " << (skip.empty() ? "no entry" : skip) << std::endl;
      link.reset();
      ASSERT_FALSE(archive_test::Exists(install + L"\\link")) << "the junction was not taken away";
      archive_test::RemoveTree(install);
      continue;
    }
    ++ran;
    ASSERT_TRUE(WriteRawRecord(install + L"\\ZNUnistall.dat", {entry}));
    std::vector<std::wstring> tried;
    auto collect = [](std::wstring path, int, int, void* user) {
      static_cast<std::vector<std::wstring>*>(user)->push_back(path);
    };
    const bool ok = ZNSfxInstall::Uninstall(folder + L"\\ZNUnistall.dat", collect, &tried);
    EXPECT_EQ(!c.refused, ok) << Narrow(entry);
    EXPECT_TRUE(tried.empty()) << "tried " << Narrow(tried.empty() ? std::wstring() : tried[0]);
    EXPECT_TRUE(planted && archive_test::Exists(otherFile));
    EXPECT_TRUE(archive_test::Exists(marker));
    if (c.recordFolder) {
      EXPECT_TRUE(archive_test::Exists(install + L"\\keep.txt"));
    }
    link.reset();
    // A link left in the folder would take the tree's removal elsewhere.
    ASSERT_FALSE(archive_test::Exists(install + L"\\link")) << "the junction was not taken away";
    DeleteFileW((install + L"\\ZNUnistall.dat").c_str());
    archive_test::RemoveTree(install);
  }
  DeleteFileW(marker.c_str());
  DeleteFileW(otherFile.c_str());
  RemoveDirectoryW(other.c_str());
  // The cases without a link run everywhere.
  EXPECT_GE(ran, 5) << "too few cases could be made here";
}

// What the record reader refuses the installer never writes: an
// installation into a folder on the network, whose record an uninstall
// would refuse, fails before it writes a file.
TEST(ZNSfxInstallProtectTest, AnInstallationOnTheNetworkIsRefusedBeforeAFileIsWritten) {
  qvtest::ScopedTempDir dir;
  const std::wstring staging = dir.Join(L"staging");
  CreateDirectoryW(staging.c_str(), nullptr);
  CreateDirectoryW((staging + L"\\##install##").c_str(), nullptr);
  qvtest::WriteFileBytes(staging + L"\\##install##\\a.txt", "a");
  const std::wstring archive = dir.Join(L"pkg.znz");
  ASSERT_TRUE(archive_test::PackPackage(staging, archive, {}, ZnLib::ZN_CODEC_ZIP));
  ScopedLink link;
  if (!link.AdminShare(WithoutDrive(dir.Path()))) {
    if (qvtest::RunningUnderWine()) GTEST_SKIP() << "Wine: " << link.why;
    GTEST_SKIP() << link.why;
  }
  for (const std::wstring& target : {L"\\\\localhost\\C$\\" + WithoutDrive(dir.Join(L"share")),
                                     L"\\\\?\\UNC\\localhost\\C$\\" + WithoutDrive(dir.Join(L"long"))}) {
    SCOPED_TRACE(Narrow(target));
    ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
    ASSERT_TRUE(installer.Load(false));
    EXPECT_FALSE(installer.Extract(target));
    EXPECT_FALSE(archive_test::Exists(dir.Join(L"share"))) << "the installation wrote into the share";
    EXPECT_FALSE(archive_test::Exists(dir.Join(L"long"))) << "the installation wrote into the share";
    archive_test::RemoveTree(dir.Join(L"share"));
    archive_test::RemoveTree(dir.Join(L"long"));
  }
}

// An old record may name a shortcut on a desktop a school redirected to a
// server. It is read, and what is local goes; an entry on the network
// outside this user's own folders is not even looked at: it stays listed
// and the uninstall says it is not done.
TEST(ZNSfxInstallProtectTest, AnEntryOnTheNetworkStaysListedAndTheRestIsUninstalled) {
  qvtest::ScopedTempDir dir;
  const std::wstring rows[] = {
      L"\\\\qv-no-server\\home\\u\\Desktop\\App.lnk",
      L"\\\\?\\UNC\\qv-no-server\\home\\u\\Desktop\\App.lnk",
      L"\\\\.\\" + dir.Join(L"device.txt"),
  };
  for (const std::wstring& network : rows) {
    SCOPED_TRACE(Narrow(network));
    const std::wstring install = dir.Join(L"inst");
    CreateDirectoryW(install.c_str(), nullptr);
    ASSERT_TRUE(qvtest::WriteFileBytes(install + L"\\a.txt", "a"));
    ASSERT_TRUE(qvtest::WriteFileBytes(dir.Join(L"device.txt"), "d"));
    ASSERT_TRUE(WriteRawRecord(install + L"\\ZNUnistall.dat", {L"", L"a.txt", network}));
    std::vector<std::wstring> tried;
    auto collect = [](std::wstring path, int, int, void* user) {
      static_cast<std::vector<std::wstring>*>(user)->push_back(path);
    };
    EXPECT_FALSE(ZNSfxInstall::Uninstall(install + L"\\ZNUnistall.dat", collect, &tried));
    EXPECT_FALSE(archive_test::Exists(install + L"\\a.txt"));
    EXPECT_TRUE(archive_test::Exists(dir.Join(L"device.txt")));
    for (const std::wstring& path : tried) EXPECT_EQ(std::wstring::npos, path.find(L"device")) << Narrow(path);
    ZnLib::ZNUninstallRecord rest;
    ASSERT_TRUE(rest.Read(install + L"\\ZNUnistall.dat"));
    std::vector<std::wstring> entries;
    ASSERT_TRUE(ZnLib::ZNUninstallRecord::ParseEntries(rest.entries, entries));
    EXPECT_EQ((std::vector<std::wstring>{L"", network}), entries);
    archive_test::RemoveTree(install);
  }
}

const wchar_t* const kKeys[2] = {L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
                                 L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders"};

// Points one of this user's shell folders (named as in the registry) at
// `folder`, as a school's redirection does, and puts the values back at the
// end.
class ScopedShellFolder {
 public:
  ScopedShellFolder(const std::wstring& name, const std::wstring& folder) : name_(name) {
    for (int i = 0; i < 2; ++i) {
      HKEY key = nullptr;
      if (RegCreateKeyExW(HKEY_CURRENT_USER, kKeys[i], 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr) !=
          ERROR_SUCCESS) {
        continue;
      }
      wchar_t buffer[MAX_PATH + 1] = {0};
      DWORD size = sizeof(buffer) - 2;
      DWORD type = 0;
      had_[i] = RegQueryValueExW(key, name_.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) ==
                ERROR_SUCCESS;
      old_[i] = buffer;
      oldType_[i] = type;
      RegSetValueExW(key, name_.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                     static_cast<DWORD>((folder.size() + 1) * 2));
      RegCloseKey(key);
    }
  }
  ~ScopedShellFolder() {
    for (int i = 0; i < 2; ++i) {
      HKEY key = nullptr;
      if (RegOpenKeyExW(HKEY_CURRENT_USER, kKeys[i], 0, KEY_WRITE, &key) != ERROR_SUCCESS) continue;
      if (had_[i]) {
        RegSetValueExW(key, name_.c_str(), 0, oldType_[i], reinterpret_cast<const BYTE*>(old_[i].c_str()),
                       static_cast<DWORD>((old_[i].size() + 1) * 2));
      } else {
        RegDeleteValueW(key, name_.c_str());
      }
      RegCloseKey(key);
    }
  }
  ScopedShellFolder(const ScopedShellFolder&) = delete;
  ScopedShellFolder& operator=(const ScopedShellFolder&) = delete;

 private:
  std::wstring name_;
  bool had_[2] = {false, false};
  std::wstring old_[2];
  DWORD oldType_[2] = {REG_SZ, REG_SZ};
};

// A desktop redirected to a server: an installation makes its shortcut
// there, and the uninstall removes it again, as it removes an old record's
// entry there; an entry beside the desktop on the same share stays.
TEST(ZNSfxInstallProtectTest, AShortcutOnARedirectedDesktopIsInstalledAndUninstalled) {
  qvtest::ScopedTempDir dir;
  const std::wstring desk = dir.Join(L"desk");
  const std::wstring beside = dir.Join(L"beside.txt");
  ASSERT_TRUE(CreateDirectoryW(desk.c_str(), nullptr));
  ASSERT_TRUE(qvtest::WriteFileBytes(beside, "beside"));
  ScopedLink link;
  if (!link.AdminShare(WithoutDrive(desk))) GTEST_SKIP() << link.why;
  const std::wstring share = L"\\\\localhost\\C$\\" + WithoutDrive(dir.Path());
  ScopedShellFolder redirect(L"Desktop", share + L"\\desk");
  const std::wstring shown = ShellFolder(CSIDL_DESKTOPDIRECTORY);
  if (_wcsicmp(shown.c_str(), (share + L"\\desk").c_str()) != 0) {
    GTEST_SKIP() << "the desktop does not follow the registry here: " << Narrow(shown);
  }
  {
    SCOPED_TRACE("an old record");
    const std::wstring install = dir.Join(L"old");
    CreateDirectoryW(install.c_str(), nullptr);
    ASSERT_TRUE(qvtest::WriteFileBytes(desk + L"\\Old.lnk", "old"));
    ASSERT_TRUE(WriteRawRecord(install + L"\\ZNUnistall.dat", {L"", share + L"\\desk\\Old.lnk"}));
    EXPECT_TRUE(ZNSfxInstall::Uninstall(install + L"\\ZNUnistall.dat", nullptr, nullptr));
    EXPECT_FALSE(archive_test::Exists(desk + L"\\Old.lnk"));
    EXPECT_FALSE(archive_test::Exists(install));
    // Beside the desktop on the same share: not this user's folder.
    CreateDirectoryW(install.c_str(), nullptr);
    ASSERT_TRUE(WriteRawRecord(install + L"\\ZNUnistall.dat", {L"", share + L"\\beside.txt"}));
    EXPECT_FALSE(ZNSfxInstall::Uninstall(install + L"\\ZNUnistall.dat", nullptr, nullptr));
    EXPECT_TRUE(archive_test::Exists(beside));
    archive_test::RemoveTree(install);
  }
  {
    SCOPED_TRACE("an installation");
    const std::wstring staging = dir.Join(L"staging");
    for (const wchar_t* folder : {L"", L"\\##install##", L"\\##my_desktop##"}) {
      CreateDirectoryW((staging + folder).c_str(), nullptr);
    }
    qvtest::WriteFileBytes(staging + L"\\##install##\\a.txt", "a");
    qvtest::WriteFileBytes(staging + L"\\##my_desktop##\\App.txt", "app");
    const std::wstring archive = dir.Join(L"pkg.znz");
    ASSERT_TRUE(archive_test::PackPackage(staging, archive, {}, ZnLib::ZN_CODEC_ZIP));
    const std::wstring install = dir.Join(L"app");
    {
      ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
      ASSERT_TRUE(installer.Load(false));
      EXPECT_TRUE(installer.Extract(install));
    }
    EXPECT_TRUE(archive_test::Exists(desk + L"\\App.txt"));
    EXPECT_TRUE(ZNSfxInstall::Uninstall(install + L"\\ZNUnistall.dat", nullptr, nullptr));
    EXPECT_FALSE(archive_test::Exists(desk + L"\\App.txt"));
    EXPECT_FALSE(archive_test::Exists(install + L"\\a.txt"));
  }
  EXPECT_TRUE(archive_test::Exists(beside));
}

// Points the system's profiles folder at `folder` and puts the setting back
// at the end; `ok` says whether it could be changed (it needs an
// administrator).
class ScopedProfilesFolder {
 public:
  explicit ScopedProfilesFolder(const std::wstring& folder) {
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ | KEY_WRITE, &key_) != ERROR_SUCCESS) {
      key_ = nullptr;
      return;
    }
    wchar_t buffer[MAX_PATH + 1] = {0};
    DWORD size = sizeof(buffer) - 2;
    had_ = RegQueryValueExW(key_, kValue, nullptr, &type_, reinterpret_cast<BYTE*>(buffer), &size) == ERROR_SUCCESS;
    old_ = buffer;
    ok = RegSetValueExW(key_, kValue, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                        static_cast<DWORD>((folder.size() + 1) * 2)) == ERROR_SUCCESS;
  }
  ~ScopedProfilesFolder() {
    if (key_ == nullptr) return;
    if (had_) {
      RegSetValueExW(key_, kValue, 0, type_, reinterpret_cast<const BYTE*>(old_.c_str()),
                     static_cast<DWORD>((old_.size() + 1) * 2));
    } else {
      RegDeleteValueW(key_, kValue);
    }
    RegCloseKey(key_);
  }
  ScopedProfilesFolder(const ScopedProfilesFolder&) = delete;
  ScopedProfilesFolder& operator=(const ScopedProfilesFolder&) = delete;

  bool ok = false;

 private:
  static constexpr const wchar_t* kKey = L"Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
  static constexpr const wchar_t* kValue = L"ProfilesDirectory";
  HKEY key_ = nullptr;
  bool had_ = false;
  DWORD type_ = REG_EXPAND_SZ;
  std::wstring old_;
};

std::wstring ProfilesDirectory() {
  wchar_t buffer[MAX_PATH + 1] = {0};
  DWORD size = MAX_PATH;
  return GetProfilesDirectoryW(buffer, &size) ? std::wstring(buffer) : std::wstring();
}

// The profiles folder is the one the system names, not the parent of this
// user's profile. With this user's profile moved away from the others (Wine
// follows the profile's shell folder value), an old record's entries in
// another user's profile are still left alone, the profiles folder where it
// was or moved by the system's setting; so is a folder that holds it.
TEST(ZNSfxInstallProtectTest, AnotherUsersProfileStaysWhileThisUsersProfileIsElsewhere) {
  qvtest::ScopedTempDir dir;
  const std::wstring tag = std::to_wstring(GetCurrentProcessId());
  const std::wstring before = ProfilesDirectory();
  ASSERT_FALSE(before.empty()) << GetLastError();
  const std::wstring moved = dir.Join(L"away\\me");
  ASSERT_TRUE(CreateDirectoryW(dir.Join(L"away").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(moved.c_str(), nullptr));
  ScopedShellFolder redirect(L"{5E6C858F-0E22-4760-9AFE-EA3317B67173}", moved);
  const std::wstring shown = ShellFolder(CSIDL_PROFILE);
  if (_wcsicmp(shown.c_str(), moved.c_str()) != 0) {
    GTEST_SKIP() << "this user's profile does not follow its shell folder value here: " << Narrow(shown);
  }
  ASSERT_EQ(Narrow(before), Narrow(ProfilesDirectory())) << "moving this user's profile moved the profiles folder";

  int ran = 0;
  for (const bool setting : {false, true}) {
    SCOPED_TRACE(setting ? "profiles moved by the system's setting" : "profiles where they were");
    const std::wstring holder = dir.Join(L"moved");
    std::unique_ptr<ScopedProfilesFolder> movedProfiles;
    if (setting) {
      ASSERT_TRUE(CreateDirectoryW(holder.c_str(), nullptr));
      ASSERT_TRUE(CreateDirectoryW((holder + L"\\profiles").c_str(), nullptr));
      movedProfiles.reset(new ScopedProfilesFolder(holder + L"\\profiles"));
      if (!movedProfiles->ok) {
        std::cout << "[ SKIPPED ROW ] the profiles folder setting cannot be changed here" << std::endl;
        continue;
      }
      ASSERT_EQ(Narrow(holder + L"\\profiles"), Narrow(ProfilesDirectory()));
      ASSERT_EQ(Narrow(moved), Narrow(ShellFolder(CSIDL_PROFILE)));
    }
    ++ran;
    const std::wstring other = ProfilesDirectory() + L"\\qv-other-" + tag;
    const std::wstring otherFile = other + L"\\keep.txt";
    const PlantedProfile planted{other, otherFile};
    ASSERT_TRUE(CreateDirectoryW(other.c_str(), nullptr));
    ASSERT_TRUE(qvtest::WriteFileBytes(otherFile, "theirs"));
    std::vector<std::wstring> entries = {other, otherFile};
    if (setting) entries.insert(entries.begin(), holder);
    ExpectUninstallLeaves(dir, entries, otherFile);
    if (HasFatalFailure()) return;
  }
  EXPECT_GE(ran, 1);
}

// The system's setting for the profiles folder counts only where it names a
// whole path: one relative to the current folder (a variable the system
// does not know, a bare name, a drive without a root) names a folder that
// depends on where the uninstall runs, and neither it nor a drive's root nor
// nothing may take the place of the folder the profiles are in. An old
// record's entries in another user's profile stay whatever the setting.
TEST(ZNSfxInstallProtectTest, AProfilesSettingThatNamesNoFolderLeavesTheProfilesProtected) {
  qvtest::ScopedTempDir dir;
  const std::wstring tag = std::to_wstring(GetCurrentProcessId());
  const std::wstring profiles = ProfilesDirectory();
  const std::wstring own = ShellFolder(CSIDL_PROFILE);
  ASSERT_FALSE(profiles.empty()) << GetLastError();
  if (_wcsicmp((profiles + L"\\").c_str(), own.substr(0, profiles.size() + 1).c_str()) != 0) {
    GTEST_SKIP() << "this user's profile is not in the profiles folder here: " << Narrow(own);
  }
  const struct {
    const char* name;
    std::wstring setting;
  } rows[] = {
      {"a variable the system does not know", L"%QV_NO_SUCH_VARIABLE%\\Users"},
      {"a bare name", L"qv-profiles-" + tag},
      {"a drive without a root", profiles.substr(0, 2)},
      {"a drive's root", profiles.substr(0, 3)},
      {"nothing", L""},
      {"the folder with a trailing backslash", profiles + L"\\"},
  };
  // This user's profile stays where it is whatever the setting (Wine would
  // move it with the setting otherwise).
  ScopedShellFolder pinned(L"{5E6C858F-0E22-4760-9AFE-EA3317B67173}", own);
  int ran = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedProfilesFolder setting(row.setting);
    if (!setting.ok) {
      std::cout << "[ SKIPPED ROW ] the profiles folder setting cannot be changed here" << std::endl;
      continue;
    }
    ++ran;
    const std::wstring other = profiles + L"\\qv-other-" + tag;
    const std::wstring otherFile = other + L"\\keep.txt";
    const PlantedProfile planted{other, otherFile};
    ASSERT_TRUE(CreateDirectoryW(other.c_str(), nullptr));
    ASSERT_TRUE(qvtest::WriteFileBytes(otherFile, "theirs"));
    ExpectUninstallLeaves(dir, {other, otherFile}, otherFile);
    if (HasFatalFailure()) return;
  }
  EXPECT_GE(ran, 1);
}

// Another user's profile the system lists outside the profiles folder (an
// administrator moved it by its own setting, leaving the profiles folder
// where it was): what lies in it, the profile itself and a folder that
// holds it all stay out of an uninstall's reach.
TEST(ZNSfxInstallProtectTest, AnotherUsersProfileMovedByItsOwnSettingStays) {
  qvtest::ScopedTempDir dir;
  const std::wstring tag = std::to_wstring(GetCurrentProcessId());
  const std::wstring holder = dir.Join(L"elsewhere");
  const std::wstring other = holder + L"\\bob";
  const std::wstring otherFile = other + L"\\keep.txt";
  ASSERT_TRUE(CreateDirectoryW(holder.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(other.c_str(), nullptr));
  ASSERT_TRUE(qvtest::WriteFileBytes(otherFile, "theirs"));
  const std::wstring listed =
      L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\S-1-5-21-7-7-7-" + tag;
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, listed.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    GTEST_SKIP() << "the list of profiles cannot be changed here";
  }
  struct Listed {
    std::wstring path;
    ~Listed() { RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str()); }
  } cleanup{listed};
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, L"ProfileImagePath", 0, REG_EXPAND_SZ,
                                          reinterpret_cast<const BYTE*>(other.c_str()),
                                          static_cast<DWORD>((other.size() + 1) * 2)));
  RegCloseKey(key);
  const struct {
    const char* name;
    std::vector<std::wstring> entries;
  } rows[] = {
      {"a file in it", {otherFile}},
      {"the profile", {other}},
      {"a folder that holds it", {holder}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ExpectUninstallLeaves(dir, row.entries, otherFile);
    if (HasFatalFailure()) return;
  }
}

// A drive letter can lead to a share, its spelling local: what the system
// opens for the entry is on the network and outside this user's folders,
// so it stays listed and the uninstall is not done.
TEST(ZNSfxInstallProtectTest, AnEntryThroughADriveToAShareStaysListed) {
  qvtest::ScopedTempDir dir;
  const std::wstring beside = dir.Join(L"beside.txt");
  ASSERT_TRUE(qvtest::WriteFileBytes(beside, "beside"));
  ScopedLink share;
  if (!share.AdminShare(WithoutDrive(beside))) GTEST_SKIP() << share.why;
  ScopedLink drive;
  if (!drive.Drive(L"\\\\localhost\\C$\\" + WithoutDrive(dir.Path()), L"beside.txt")) GTEST_SKIP() << drive.why;
  const std::wstring entry = drive.drive() + L"\\beside.txt";
  std::wstring final(MAX_PATH + 1, L'\0');
  HANDLE handle = CreateFileW(entry.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, handle);
  final.resize(GetFinalPathNameByHandleW(handle, &final[0], MAX_PATH, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS));
  CloseHandle(handle);
  if (final.compare(0, 8, L"\\\\?\\UNC\\") != 0) {
    GTEST_SKIP() << "the drive's final path is not on the network here: " << Narrow(final);
  }
  const std::wstring install = dir.Join(L"inst");
  CreateDirectoryW(install.c_str(), nullptr);
  ASSERT_TRUE(WriteRawRecord(install + L"\\ZNUnistall.dat", {L"", entry}));
  EXPECT_FALSE(ZNSfxInstall::Uninstall(install + L"\\ZNUnistall.dat", nullptr, nullptr));
  EXPECT_TRUE(archive_test::Exists(beside));
}

}  // namespace
