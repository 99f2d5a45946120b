/*
 * Runs the walker over a small real tree and compares the exact sequence of callbacks. Recorder
 * writes each entered folder and each file as one line and can ask for a stop at a chosen point;
 * the fixture builds the tree anew for each test, and Walk runs one enumeration and returns the
 * lines. Many checks compare just the number of lines, which works because the order of the walk
 * is fixed.
 */
#include "common/foundation/zn_file_finder_enum.h"

#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/folder_link.h"
#include "testing/scoped_temp_dir.h"

namespace {

using ZnLib::ZNFileFinderEnum;
using ZnLib::ZNFileFinderEnumCallback;

// Records every call as one line; can stop the walk on a chosen call.
class Recorder : public ZNFileFinderEnumCallback {
 public:
  bool IsCancelled() override {
    ++cancelChecks;
    // Zero switches the limit off; without the first test, files >= 0 would cancel the walk at the
    // first check.
    return cancelAfterFiles > 0 && files >= cancelAfterFiles;
  }
  bool OnEnterFolder(const std::wstring& folder) override {
    // The line is recorded before the answer is given, so a folder that stops the walk still
    // counts as one call.
    calls.push_back(L"enter " + folder);
    return folder == stopAtFolder;
  }
  bool OnFile(const std::wstring& name, const std::wstring& folder) override {
    ++files;
    calls.push_back(L"file " + folder + L"|" + name);
    return name == stopAtFile;
  }

  std::vector<std::wstring> calls;
  int files = 0;
  int cancelChecks = 0;
  int cancelAfterFiles = 0;
  std::wstring stopAtFolder;
  std::wstring stopAtFile;
};

// root\r.txt, root\b\b.txt, root\b\c\c.txt, root\B2\x.txt
class ZNFileFinderEnumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.Join(L"root");
    ASSERT_TRUE(CreateDirectoryW(root_.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((root_ + L"\\b").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((root_ + L"\\b\\c").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((root_ + L"\\B2").c_str(), nullptr));
    ASSERT_TRUE(qvtest::WriteFileBytes(root_ + L"\\r.txt", "r"));
    ASSERT_TRUE(qvtest::WriteFileBytes(root_ + L"\\b\\b.txt", "b"));
    ASSERT_TRUE(qvtest::WriteFileBytes(root_ + L"\\b\\c\\c.txt", "c"));
    ASSERT_TRUE(qvtest::WriteFileBytes(root_ + L"\\B2\\x.txt", "x"));
  }

  std::vector<std::wstring> Walk(Recorder& recorder, const std::wstring& patterns,
                                 bool ignoreCase, bool recursive, bool expected = true) {
    ZNFileFinderEnum walker(&recorder, patterns, ignoreCase, recursive);
    // The trailing backslash is part of the test: the recorded lines start with the root without
    // it, so Enumerate has to strip it.
    EXPECT_EQ(expected, walker.Enumerate(root_ + L"\\"));
    return recorder.calls;
  }

  qvtest::ScopedTempDir dir_;
  std::wstring root_;
};

TEST_F(ZNFileFinderEnumTest, FilesBeforeSubfoldersInOrdinalOrder) {
  Recorder recorder;
  const std::wstring r = root_;
  // "B2" sorts before "b": upper case comes first in code-unit order.
  const std::vector<std::wstring> expected = {
      L"enter " + r,
      L"file " + r + L"\\|r.txt",
      L"enter " + r + L"\\B2",
      L"file " + r + L"\\B2\\|x.txt",
      L"enter " + r + L"\\b",
      L"file " + r + L"\\b\\|b.txt",
      L"enter " + r + L"\\b\\c",
      L"file " + r + L"\\b\\c\\|c.txt",
  };
  EXPECT_EQ(expected, Walk(recorder, L"", false, true));
  // Once per file and once per subfolder listed.
  EXPECT_EQ(4 + 3, recorder.cancelChecks);

  // Without recursion the subfolders b and B2 are still listed, but neither is entered, so two
  // lines remain.
  Recorder flat;
  EXPECT_EQ((std::vector<std::wstring>{L"enter " + r, L"file " + r + L"\\|r.txt"}),
            Walk(flat, L"", false, false));
}

TEST_F(ZNFileFinderEnumTest, PatternsLeaveOutSubfoldersOnly) {
  const std::wstring r = root_;
  Recorder recorder;
  // *\b matches root\b (and so nothing under it is visited); files are never filtered.
  const std::vector<std::wstring> expected = {
      L"enter " + r,
      L"file " + r + L"\\|r.txt",
      L"enter " + r + L"\\B2",
      L"file " + r + L"\\B2\\|x.txt",
  };
  // The pattern text splits into "*\b" and "*.none"; the blanks and the empty pieces between
  // semicolons must not turn into patterns of their own.
  EXPECT_EQ(expected, Walk(recorder, L" *\\b ; ;*.none;", false, true));

  Recorder noCase;
  // Ignoring case, *\b2 leaves out B2 (and b still does not match).
  const std::vector<std::wstring> expectedNoCase = {
      L"enter " + r,
      L"file " + r + L"\\|r.txt",
      L"enter " + r + L"\\b",
      L"file " + r + L"\\b\\|b.txt",
      L"enter " + r + L"\\b\\c",
      L"file " + r + L"\\b\\c\\|c.txt",
  };
  EXPECT_EQ(expectedNoCase, Walk(noCase, L"*\\b2", true, true));

  Recorder withCase;
  // A complete walk gives eight lines: four folders entered and four files reported.
  Walk(withCase, L"*\\b2", false, true);
  EXPECT_EQ(8u, withCase.calls.size());  // B2 is not b2 when case counts
}

TEST_F(ZNFileFinderEnumTest, CallbacksStopTheWalk) {
  Recorder afterFirst;
  afterFirst.cancelAfterFiles = 1;
  // Entering the root and reporting r.txt make two lines; the cancel check right after that file
  // then ends the walk.
  EXPECT_EQ(2u, Walk(afterFirst, L"", false, true, false).size());

  Recorder atFile;
  atFile.stopAtFile = L"x.txt";
  // Four lines: the root, r.txt, B2 and x.txt. B2 is walked before b, so nothing from b is
  // recorded.
  EXPECT_EQ(4u, Walk(atFile, L"", false, true, false).size());

  Recorder atFolder;
  atFolder.stopAtFolder = root_ + L"\\b";
  // The same four lines plus the one for entering b, whose answer stops the walk before b is
  // searched.
  EXPECT_EQ(5u, Walk(atFolder, L"", false, true, false).size());
}

TEST_F(ZNFileFinderEnumTest, SingleFilesAndBadPaths) {
  Recorder recorder;
  ZNFileFinderEnum walker(&recorder, L"", false, true);
  // The forward slashes must become backslashes before the path is split, or the folder would not
  // come out as the root followed by "\b". No enter line is expected, because a lone file is
  // reported without a walk.
  EXPECT_TRUE(walker.Enumerate(root_ + L"/b/b.txt"));
  EXPECT_EQ((std::vector<std::wstring>{L"file " + root_ + L"\\b|b.txt"}), recorder.calls);
  EXPECT_EQ(1, recorder.cancelChecks);

  Recorder stop;
  stop.stopAtFile = L"r.txt";
  ZNFileFinderEnum stopping(&stop, L"", false, true);
  EXPECT_FALSE(stopping.Enumerate(root_ + L"\\r.txt"));

  EXPECT_FALSE(walker.Enumerate(L""));
  EXPECT_FALSE(walker.Enumerate(root_ + L"\\missing"));

  // Without a callback the walk just succeeds.
  ZNFileFinderEnum silent(nullptr, L"*", true, true);
  EXPECT_TRUE(silent.Enumerate(root_));
  EXPECT_TRUE(silent.Enumerate(root_ + L"\\r.txt"));
}

TEST_F(ZNFileFinderEnumTest, LinkedFoldersAreNotEntered) {
  const std::wstring outside = dir_.Join(L"outside");
  ASSERT_TRUE(CreateDirectoryW(outside.c_str(), nullptr));
  ASSERT_TRUE(qvtest::WriteFileBytes(outside + L"\\far.txt", "far"));
  // One link leads back to the root from inside the tree and the other leads out of it, covering
  // both an endless loop and an escape.
  QV_CREATE_FOLDER_LINK_OR_SKIP(root_ + L"\\b\\c\\loop", root_);
  QV_CREATE_FOLDER_LINK_OR_SKIP(root_ + L"\\away", outside);

  Recorder recorder;
  const std::vector<std::wstring> calls = Walk(recorder, L"", false, true);
  // The links are removed before the results are judged, so they are gone by the time the
  // temporary folder is destroyed, even when an expectation below fails.
  EXPECT_TRUE(qvtest::RemoveFolderLink(root_ + L"\\b\\c\\loop"));
  EXPECT_TRUE(qvtest::RemoveFolderLink(root_ + L"\\away"));
  // Eight lines is the count for the tree without links, so a link must not even produce an enter
  // line.
  EXPECT_EQ(8u, calls.size());
  for (const std::wstring& call : calls) {
    EXPECT_EQ(std::wstring::npos, call.find(L"loop")) << call;
    EXPECT_EQ(std::wstring::npos, call.find(L"far.txt")) << call;
  }
}

}  // namespace
