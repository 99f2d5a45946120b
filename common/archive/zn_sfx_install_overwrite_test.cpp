// Files that were there before an installation are not its own until it has
// written them: one it passed over or never reached stays with its owner.

#include <windows.h>
#include <shlobj.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "common/archive/zn_archive_test_util.h"
#include "common/archive/zn_sfx_install.h"
#include "testing/scoped_temp_dir.h"
#include "testing/starts_threads.h"

namespace {

using archive_test::Desktop;
using archive_test::Recorder;
using ZnLib::ZNSfxInstall;

std::wstring Stage(const qvtest::ScopedTempDir& dir, const std::wstring& name,
                   const std::map<std::wstring, std::string>& files, ZnLib::ZNCompressCodeType codec) {
  const std::wstring staging = dir.Join(name);
  for (const auto& file : files) {
    const std::wstring path = staging + L"\\" + file.first;
    const std::wstring folder = path.substr(0, path.find_last_of(L'\\'));
    for (size_t at = staging.size(); at != std::wstring::npos; at = folder.find(L'\\', at + 1)) {
      CreateDirectoryW(folder.substr(0, at).c_str(), nullptr);
    }
    CreateDirectoryW(folder.c_str(), nullptr);
    qvtest::WriteFileBytes(path, file.second);
  }
  const std::wstring archive = dir.Join(name + L".znz");
  EXPECT_TRUE(archive_test::PackPackage(staging, archive, {}, codec));
  return archive;
}

// A file held open on the desktop is passed over by the installation: it is
// not the installation's, and its uninstall must leave it.
TEST(ZNSfxInstallOverwriteTest, PassedOverFileSurvivesTheUninstall) {
  qvtest::ScopedTempDir dir;
  const std::wstring name = L"qvoverwrite-" + std::to_wstring(GetCurrentProcessId());
  const std::wstring theirs = Desktop() + L"\\" + name;
  const std::wstring archive =
      Stage(dir, L"held", {{L"##install##\\a.txt", "a"}, {L"##my_desktop##\\" + name + L"\\held.txt", "new"}},
            ZnLib::ZN_CODEC_ZIP);
  CreateDirectoryW(theirs.c_str(), nullptr);
  qvtest::WriteFileBytes(theirs + L"\\held.txt", "theirs");
  HANDLE held = CreateFileW((theirs + L"\\held.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, held);
  const std::wstring install = dir.Join(L"install");
  {
    ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
    ASSERT_TRUE(installer.Load(false));
    EXPECT_TRUE(installer.Extract(install));
  }
  CloseHandle(held);
  EXPECT_EQ("theirs", qvtest::ReadFileBytes(theirs + L"\\held.txt"));
  EXPECT_TRUE(ZNSfxInstall::Uninstall(install + L"\\ZNUnistall.dat", nullptr, nullptr));
  const std::string after = qvtest::ReadFileBytes(theirs + L"\\held.txt");
  archive_test::RemoveTree(theirs);
  EXPECT_EQ("theirs", after) << "the uninstall took a file the installation never wrote";
}

QV_NOT_UNDER_QEMU("ZNSfxInstallOverwriteTest.CancelledSolidPassKeepsFilesItNeverReached",
                  archive_test::kQemuAddressSpace);

// A cancel early in the solid pass: files the pass never reached were not
// touched, and the failed installation must leave them.
TEST(ZNSfxInstallOverwriteTest, CancelledSolidPassKeepsFilesItNeverReached) {
  qvtest::ScopedTempDir dir;
  const std::wstring archive =
      Stage(dir, L"solid", {{L"##install##\\a.bin", archive_test::Pattern(3000000, 3)}, {L"##install##\\z.txt", "new"}},
            ZnLib::ZN_CODEC_SOLID_LZMA);
  const std::wstring install = dir.Join(L"install");
  CreateDirectoryW(install.c_str(), nullptr);
  qvtest::WriteFileBytes(install + L"\\z.txt", "user's");
  bool done = true;
  {
    ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
    Recorder progress;
    installer.SetProgress(&progress);
    progress.onNodeBegin = [&installer](const ZnLib::ZNTocNode& node) {
      if (node.name == L"a.bin") installer.Cancel();
    };
    ASSERT_TRUE(installer.Load(false));
    done = installer.Extract(install);
  }
  EXPECT_FALSE(done);
  EXPECT_EQ("user's", qvtest::ReadFileBytes(install + L"\\z.txt"));
}

}  // namespace
