/*
 * Runs ZNQuickLaunch against the real shell link object and real files. Links are saved through
 * its Create methods and most are read back through the ParseLinkFile overloads, to be compared
 * with what went in. One test also gives the saved file to a separate program, which would show an
 * error that the class's writer and reader share. All tests but the special-folder one keep their
 * files in a temporary folder, so listing that folder also shows leftovers. Paths the shell
 * returns are mostly compared without regard to case, because Windows paths may come back in
 * another spelling.
 */
#include "common/system/zn_quick_launch.h"

#include <windows.h>

#include <objbase.h>
#include <shlobj.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/host_program.h"
#include "testing/scoped_temp_dir.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"

namespace {

using ZnLib::ZNQuickLaunch;
using ZnLib::ZNShortCutInfo;

// True for folders as well as files, since the attribute query succeeds for both.
bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::wstring SystemFile(const wchar_t* name) {
  // Zero-filled so that a failed call leaves an empty folder text instead of stray characters.
  wchar_t folder[MAX_PATH] = {0};
  GetSystemDirectoryW(folder, MAX_PATH);
  return std::wstring(folder) + L"\\" + name;
}

// Keeps the low byte of each character, which is exact for ASCII text only; that is enough to
// search the report for a plain path.
std::string Narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out += static_cast<char>(c);
  return out;
}

// What Debian's lnkinfo (liblnk) reads from the file: an independent reader
// of the link format. Wine starts Unix programs directly; the shell leaves
// the output in a file that is polled for.
bool RunLnkInfo(const std::wstring& link, std::string& output) {
  using UnixFileName = char*(CDECL*)(LPCWSTR);
  // Only Wine exports this function, so it is looked up at run time; elsewhere the lookup gives
  // null and the helper returns false. The step through void* avoids a compiler warning about
  // casting between unrelated function types.
  const auto unixName = reinterpret_cast<UnixFileName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (unixName == nullptr) return false;
  char* unixPath = unixName(link.c_str());
  if (unixPath == nullptr) return false;
  const std::string file = unixPath;
  // Wine allocates the path on the process heap and leaves freeing it to the caller, so the text
  // is copied into `file` first.
  HeapFree(GetProcessHeap(), 0, unixPath);
  // The marker is touched only after lnkinfo has ended, so its presence means the report is
  // complete. Polling for the ".info" file would not do: the shell creates that one, still empty,
  // before lnkinfo starts.
  const std::wstring done = link + L".info-done";
  // The semicolon runs touch whatever lnkinfo's exit status is, and 2>&1 puts its error messages
  // into the report, where a failed expectation prints them.
  const std::string command =
      "lnkinfo '" + file + "' >'" + file + ".info' 2>&1; touch '" + file + ".info-done'";
  if (!qvtest::StartHostShell(command, 10000)) return false;
  // Waits at most 200 times 50 ms, about 10 seconds, and stops early once the marker appears.
  for (int i = 0; i < 200 && !Exists(done); ++i) Sleep(50);
  output = qvtest::ReadFileBytes(link + L".info");
  // True means that the command ran to its end, not that lnkinfo accepted the link; the caller
  // judges that from the report's text.
  return Exists(done);
}

TEST(ZNQuickLaunchTest, WritesALinkThatIndependentReadersAgreeOn) {
  qvtest::ScopedTempDir dir;
  const std::wstring target = SystemFile(L"notepad.exe");
  ASSERT_TRUE(Exists(target));
  // Neither the folder chain nor the extension exists yet.
  const std::wstring base = dir.Join(L"deep\\er\\Teacher");
  const std::wstring workDir = dir.Path();
  {
    // The writing object is gone before a new one reads the link, so the values checked below can
    // only come from the file.
    ZNQuickLaunch launch;
    ASSERT_TRUE(launch.CreateQuickLaunch(target, L"-x \"a b\"", L"Teacher client", base,
                                         L"C:\\icons\\qv.ico", 5, workDir.c_str(), true));
  }
  const std::wstring link = base + L".lnk";
  ASSERT_TRUE(Exists(link));

  ZNQuickLaunch launch;
  ZNShortCutInfo info;
  info.hotkey = 77;
  ASSERT_TRUE(launch.ParseLinkFile(link, info));
  EXPECT_EQ(0, _wcsicmp(target.c_str(), info.targetPath.c_str())) << info.targetPath;
  EXPECT_EQ(L"-x \"a b\"", info.arguments);
  EXPECT_EQ(L"Teacher client", info.description);
  EXPECT_EQ(workDir, info.workingDirectory);
  EXPECT_EQ(L"C:\\icons\\qv.ico", info.iconPath);
  EXPECT_EQ(0, info.iconIndex);  // an icon file ignores the index argument
  EXPECT_EQ(SW_SHOWNORMAL, info.showCommand);

  std::string report;
  ASSERT_TRUE(RunLnkInfo(link, report)) << "lnkinfo could not be run";
  // Searches for fragments, so the test does not depend on how lnkinfo lays out its report.
  EXPECT_NE(std::string::npos, report.find("Teacher client")) << report;
  EXPECT_NE(std::string::npos, report.find("-x \"a b\"")) << report;
  EXPECT_NE(std::string::npos, report.find(Narrow(workDir))) << report;
  EXPECT_NE(std::string::npos, report.find("notepad.exe")) << report;
  EXPECT_NE(std::string::npos, report.find("qv.ico")) << report;
}

TEST(ZNQuickLaunchTest, ExtensionRules) {
  qvtest::ScopedTempDir dir;
  const std::wstring target = SystemFile(L"notepad.exe");
  // "upper.LNK" shows that the suffix is recognised in any case, and "note.txt" that another
  // extension is kept and ".lnk" added behind it.
  const struct {
    const wchar_t* given;
    const wchar_t* saved;
  } cases[] = {
      {L"plain", L"plain.lnk"},
      {L"upper.LNK", L"upper.LNK"},
      {L"note.txt", L"note.txt.lnk"},
  };
  ZNQuickLaunch launch;
  for (const auto& c : cases) {
    EXPECT_TRUE(
        launch.CreateQuickLaunch(target, L"", L"", dir.Join(c.given), L"", -1, nullptr, true))
        << c.given;
    EXPECT_TRUE(Exists(dir.Join(c.saved))) << c.saved;
  }
  // Without a working folder the target's folder is used.
  std::wstring found;
  std::wstring arguments;
  std::wstring workDir;
  ASSERT_TRUE(launch.ParseLinkFile(dir.Join(L"plain.lnk"), found, arguments, workDir));
  EXPECT_EQ(0, _wcsicmp(found.substr(0, found.rfind(L'\\') + 1).c_str(), workDir.c_str()))
      << std::string(workDir.begin(), workDir.end());
  // An empty target and an empty link path are each refused, whatever the other arguments hold.
  EXPECT_FALSE(launch.CreateQuickLaunch(L"", L"", L"", dir.Join(L"x"), L"", 0, nullptr, true));
  EXPECT_FALSE(launch.CreateQuickLaunch(target, L"", L"", L"", L"", 0, nullptr, true));
}

TEST(ZNQuickLaunchTest, ReplacingKeepsNoHalfWrittenFile) {
  qvtest::ScopedTempDir dir;
  const std::wstring link = dir.Join(L"app.lnk");
  ZNQuickLaunch launch;
  ZNShortCutInfo first;
  first.targetPath = SystemFile(L"notepad.exe");
  first.description = L"first";
  ASSERT_TRUE(launch.CreateQuickLaunch(link, first));
  // Starts as a copy of the first record. The hot key and show command then get values unlike a
  // new link's, so the checks at the end can tell that they were not written.
  ZNShortCutInfo second = first;
  second.targetPath = SystemFile(L"cmd.exe");
  second.description = L"second";
  second.hotkey = 0x0241;
  second.showCommand = SW_SHOWMINNOACTIVE;
  ASSERT_TRUE(launch.CreateQuickLaunch(link, second));
  // Overwrite off replaces too once the save succeeds.
  ASSERT_TRUE(
      launch.CreateQuickLaunch(second.targetPath, L"", L"third", link, L"", 0, nullptr, false));
  ZNShortCutInfo read;
  ASSERT_TRUE(launch.ParseLinkFile(link, read));
  EXPECT_EQ(L"third", read.description);
  EXPECT_EQ(0, _wcsicmp(second.targetPath.c_str(), read.targetPath.c_str()));
  // After a successful replace the side file has been moved over the link, so its name must be
  // free again.
  EXPECT_FALSE(Exists(link + L".new"));

  // The record form writes no hot key or show command.
  ASSERT_TRUE(launch.CreateQuickLaunch(link, second));
  ASSERT_TRUE(launch.ParseLinkFile(link, read));
  EXPECT_EQ(0, read.hotkey);
  EXPECT_EQ(SW_SHOWNORMAL, read.showCommand);
  EXPECT_EQ(L"", read.workingDirectory);  // an empty record folder stays empty
  // Listing the whole folder catches a leftover side file under any name, not only ".new".
  EXPECT_EQ(std::vector<std::wstring>{L"app.lnk"}, qvtest::FileNames(dir.Path()));
}

// A second instance replacing the same link now has its side file closed
// between its save and its commit: nothing tells it from a leftover. A
// replace that took it over would hand that writer an empty file to put in
// place, a commit reported whole over a link with nothing in it.
TEST(ZNQuickLaunchTest, ReplacingLeavesAnotherWritersSideFileAlone) {
  qvtest::ScopedTempDir dir;
  const std::wstring link = dir.Join(L"app.lnk");
  ZNQuickLaunch launch;
  ZNShortCutInfo info;
  info.targetPath = SystemFile(L"notepad.exe");
  info.description = L"first";
  ASSERT_TRUE(launch.CreateQuickLaunch(link, info));
  // Takes the plain side name before the replace starts, so the replace has to save under another
  // one.
  const std::wstring other = link + L".new";
  ASSERT_TRUE(qvtest::WriteFileBytes(other, "another writer's link"));
  info.description = L"second";
  ASSERT_TRUE(launch.CreateQuickLaunch(link, info));
  // Unchanged bytes show that the other file was neither written to nor moved over the link.
  EXPECT_EQ("another writer's link", qvtest::ReadFileBytes(other));
  ZNShortCutInfo read;
  ASSERT_TRUE(launch.ParseLinkFile(link, read));
  EXPECT_EQ(L"second", read.description);
  // The replace's own side file must be gone as well, so only the link and the other writer's file
  // remain.
  EXPECT_EQ((std::vector<std::wstring>{L"app.lnk", L"app.lnk.new"}), qvtest::FileNames(dir.Path()));
}

// Covers three ways to fail: a text file of another type, a path with no file, and a file with the
// right extension but the wrong content. Each must clear the target and leave the description as
// it was.
TEST(ZNQuickLaunchTest, ParseRejectsMissingAndForeignFiles) {
  qvtest::ScopedTempDir dir;
  const std::wstring url = dir.Join(L"site.url");
  ASSERT_TRUE(qvtest::WriteFileBytes(url, "[InternetShortcut]\r\nURL=http://127.0.0.1/\r\n"));
  const std::wstring junk = dir.Join(L"junk.lnk");
  ASSERT_TRUE(qvtest::WriteFileBytes(junk, "not a link"));
  ZNQuickLaunch launch;
  ZNShortCutInfo info;
  info.targetPath = L"old";
  info.description = L"kept";
  std::wstring target = L"old";
  for (const std::wstring& path : {url, dir.Join(L"missing.lnk"), junk}) {
    EXPECT_FALSE(launch.ParseLinkFile(path, info));
    EXPECT_EQ(L"", info.targetPath);
    EXPECT_EQ(L"kept", info.description);
    EXPECT_FALSE(launch.ParseLinkFile(path, target));
    EXPECT_EQ(L"", target);
  }
}

// A link whose target and working folder hold environment references.
std::wstring WriteEnvironmentLink(ZNQuickLaunch& launch, const qvtest::ScopedTempDir& dir) {
  // Failure is returned as an empty path because a gtest ASSERT can be used only in a function
  // that returns void; the callers assert on the result instead.
  const std::wstring link = dir.Join(L"env.lnk");
  // The argument is an environment reference too, which lets a test show that arguments are not
  // expanded. With no icon file, index -1 asks for no icon.
  if (!launch.CreateQuickLaunch(L"%SystemRoot%\\system32\\notepad.exe", L"%TEMP%", L"", link, L"",
                                -1, L"%SystemRoot%", true)) {
    return L"";
  }
  return link;
}

// The expected expansion is read from this process's own environment, so no Windows folder is
// fixed in the tests.
std::wstring SystemRoot() {
  wchar_t root[MAX_PATH] = {0};
  GetEnvironmentVariableW(L"SystemRoot", root, MAX_PATH);
  return root;
}

TEST(ZNQuickLaunchTest, TextFormsExpandTheWorkingFolderNotTheArguments) {
  qvtest::ScopedTempDir dir;
  ZNQuickLaunch launch;
  const std::wstring link = WriteEnvironmentLink(launch, dir);
  ASSERT_FALSE(link.empty());
  std::wstring target;
  std::wstring arguments;
  std::wstring workDir;
  ASSERT_TRUE(launch.ParseLinkFile(link, target, arguments, workDir));
  EXPECT_EQ(0, _wcsicmp(SystemRoot().c_str(), workDir.c_str()))
      << std::string(workDir.begin(), workDir.end());
  EXPECT_EQ(L"%TEMP%", arguments);
  ZNShortCutInfo info;
  ASSERT_TRUE(launch.ParseLinkFile(link, info));
  EXPECT_EQ(L"%SystemRoot%", info.workingDirectory);  // the record keeps it as stored
}

TEST(ZNQuickLaunchTest, RecordKeepsTargetReferencesTextFormExpandsThem) {
  qvtest::ScopedTempDir dir;
  ZNQuickLaunch launch;
  const std::wstring link = WriteEnvironmentLink(launch, dir);
  ASSERT_FALSE(link.empty());
  ZNShortCutInfo info;
  ASSERT_TRUE(launch.ParseLinkFile(link, info));
  // find gives 0 only when the text starts with the reference; a match further on or no match at
  // all counts as a shortfall.
  if (info.targetPath.find(L"%SystemRoot%") != 0) {
    QV_WINE_SHORTFALL("the link object stores a target with references as a relative path: "
                      << std::string(info.targetPath.begin(), info.targetPath.end()));
  }
  EXPECT_EQ(L"%SystemRoot%\\system32\\notepad.exe", info.targetPath);
  std::wstring target;
  ASSERT_TRUE(launch.ParseLinkFile(link, target));
  EXPECT_EQ(0, _wcsicmp((SystemRoot() + L"\\system32\\notepad.exe").c_str(), target.c_str()));
}

TEST(ZNQuickLaunchTest, TargetAttributes) {
  qvtest::ScopedTempDir dir;
  const std::wstring link = dir.Join(L"folder.lnk");
  ZNQuickLaunch launch;
  // The target is a folder because its directory attribute tells it from an ordinary file.
  ASSERT_TRUE(launch.CreateQuickLaunch(dir.Path(), L"", L"", link, L"", -1, nullptr, true));
  std::wstring target;
  unsigned long attributes = 0;
  ASSERT_TRUE(launch.ParseLinkFile(link, target, attributes));
  if (attributes == 0) QV_WINE_SHORTFALL("GetPath leaves the find data's attributes empty");
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

TEST(ZNQuickLaunchTest, SpecialFolderLink) {
  wchar_t desktop[MAX_PATH] = {0};
  ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, desktop, CSIDL_DESKTOPDIRECTORY, FALSE));
  // The process id keeps test runs going on at the same time from sharing, and deleting, one
  // folder on the desktop.
  const std::wstring sub = L"qv-test-" + std::to_wstring(GetCurrentProcessId());
  const std::wstring folder = std::wstring(desktop) + L"\\" + sub;
  {
    ZNQuickLaunch launch;
    // EXPECT instead of ASSERT lets the test go on after a failure, so the clean-up on the desktop
    // still runs.
    EXPECT_TRUE(launch.CreateSpecialQuickLaunch(SystemFile(L"notepad.exe"), L"", L"", L"Pad",
                                                CSIDL_DESKTOPDIRECTORY, 0, sub, nullptr));
  }
  EXPECT_TRUE(Exists(folder + L"\\Pad.lnk"));
  // The file goes first because RemoveDirectoryW removes only an empty folder.
  DeleteFileW((folder + L"\\Pad.lnk").c_str());
  RemoveDirectoryW(folder.c_str());
}

QV_STARTS_THREADS("ZNQuickLaunchTest.LeavesTheCallersApartmentAlone", "calls from a second thread");
// The object undoes only its own COM initialisation.
TEST(ZNQuickLaunchTest, LeavesTheCallersApartmentAlone) {
  // S_OK, not S_FALSE, shows that COM was not yet initialised on this thread, so the later result
  // depends only on this call and the object.
  ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  { ZNQuickLaunch launch; }
  // Still initialised: another call only counts up.
  EXPECT_EQ(S_FALSE, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  // Both successful initialisations above, the S_OK and the S_FALSE one, need an uninitialise of
  // their own.
  CoUninitialize();
  CoUninitialize();

  // Starts as a failure, so a worker that returns early cannot pass the final check.
  HRESULT after = E_FAIL;
  std::thread worker([&after] {
    // In a multi-threaded apartment the object's request for an apartment-threaded one fails, so
    // it has nothing to undo. An uninitialise from it here would take away the caller's count.
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return;
    {
      ZNQuickLaunch launch;
      qvtest::ScopedTempDir dir;
      // The result is not checked; the call only makes the object do real work in this apartment.
      launch.CreateQuickLaunch(SystemFile(L"notepad.exe"), L"", L"", dir.Join(L"mta"), L"", 0,
                               nullptr, true);
    }
    // Gives S_FALSE while the first initialisation still stands, and would give S_OK had the
    // object ended it.
    after = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Balances the probe just made; the call after it balances the worker's first initialisation.
    if (SUCCEEDED(after)) CoUninitialize();
    CoUninitialize();
  });
  // The worker writes `after` through a reference, so it must have ended before the value is read.
  worker.join();
  EXPECT_EQ(S_FALSE, after);  // the caller's multi-threaded apartment survived
}

}  // namespace
