/*
 * Runs the shortcut upkeep against temporary folders that stand in for the desktop and the install
 * root, so the user's real desktop is not touched. The cases cover a link that exists, one that is
 * missing, folders bearing the link names, and an empty desktop path. Results are read back from
 * the disk, and a created link is parsed to check what it points at.
 */
#include "guardian/qv_desktop_shortcut.h"

#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "common/system/zn_quick_launch.h"
#include "testing/scoped_temp_dir.h"

namespace ZnLib {
namespace {

// False both for a missing path and for a folder, so a directory with a link's name does not pass
// as a link.
bool IsFile(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Only the path is built; no test creates this file, so the link is made for a target that does
// not exist.
std::wstring Target(const qvtest::ScopedTempDir& root) {
  return root.Join(L"bin\\QVTeacher.exe");
}

TEST(QVDesktopShortcutTest, FormerGoesAndAnExistingCurrentOneStaysUnchanged) {
  qvtest::ScopedTempDir desktop;
  qvtest::ScopedTempDir root;
  const std::wstring former = QVDesktopShortcut::LinkPath(desktop.Path(), QVDesktopShortcut::kFormerName);
  const std::wstring current =
      QVDesktopShortcut::LinkPath(desktop.Path(), QVDesktopShortcut::kCurrentName);
  EXPECT_EQ(desktop.Path() + L"\\Tavelin老师端.lnk", former);
  EXPECT_EQ(desktop.Path() + L"\\Artevia老师端.lnk", current);
  // Neither file holds a real link. Upkeep goes by name and existence, and plain text makes a
  // rewrite of the second file easy to see.
  ASSERT_TRUE(qvtest::WriteFileBytes(former, "old link"));
  ASSERT_TRUE(qvtest::WriteFileBytes(current, "someone else's link"));

  QVDesktopShortcut::Upkeep(desktop.Path(), Target(root));
  EXPECT_FALSE(IsFile(former));
  EXPECT_EQ("someone else's link", qvtest::ReadFileBytes(current));
}

TEST(QVDesktopShortcutTest, MissingCurrentShortcutIsCreatedForTheTeacherClient) {
  qvtest::ScopedTempDir desktop;
  qvtest::ScopedTempDir root;
  QVDesktopShortcut::Upkeep(desktop.Path(), Target(root));
  const std::wstring current =
      QVDesktopShortcut::LinkPath(desktop.Path(), QVDesktopShortcut::kCurrentName);
  ASSERT_TRUE(IsFile(current));
  // The former link was never there, so this also covers the upkeep running with nothing to
  // delete.
  EXPECT_FALSE(IsFile(QVDesktopShortcut::LinkPath(desktop.Path(), QVDesktopShortcut::kFormerName)));
  ZNShortCutInfo info;
  ZNQuickLaunch links;
  ASSERT_TRUE(links.ParseLinkFile(current, info));
  EXPECT_EQ(Target(root), info.targetPath);
  EXPECT_EQ(L"", info.arguments);
  EXPECT_EQ(L"", info.description);
}

// Only files count: a folder of either name is neither deleted nor taken
// for the shortcut, and the upkeep goes on.
TEST(QVDesktopShortcutTest, FoldersNamedLikeTheShortcutsAreNotShortcuts) {
  qvtest::ScopedTempDir desktop;
  qvtest::ScopedTempDir root;
  const std::wstring former = QVDesktopShortcut::LinkPath(desktop.Path(), QVDesktopShortcut::kFormerName);
  const std::wstring current =
      QVDesktopShortcut::LinkPath(desktop.Path(), QVDesktopShortcut::kCurrentName);
  ASSERT_TRUE(CreateDirectoryW(former.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(current.c_str(), nullptr));
  // The file inside shows that the folder was left in place with its content, not removed and made
  // again.
  ASSERT_TRUE(qvtest::WriteFileBytes(current + L"\\keep.txt", "x"));

  QVDesktopShortcut::Upkeep(desktop.Path(), Target(root));
  EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(former.c_str()));
  EXPECT_EQ("x", qvtest::ReadFileBytes(current + L"\\keep.txt"));
}

// An unknown desktop must not turn into the root of the current drive.
TEST(QVDesktopShortcutTest, NoDesktopFolderTouchesNothing) {
  qvtest::ScopedTempDir root;
  QVDesktopShortcut::Upkeep(L"", Target(root));
  // With an empty desktop, LinkPath would give "\Artevia老师端.lnk", the path checked here.
  EXPECT_FALSE(IsFile(L"\\Artevia老师端.lnk"));
}

}  // namespace
}  // namespace ZnLib
