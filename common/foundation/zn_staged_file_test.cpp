#include "common/foundation/zn_staged_file.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/failing_writes.h"
#include "testing/resource_meter.h"
#include "testing/scoped_temp_dir.h"

namespace {

using ZnLib::ZNStagedFile;

// The ways a writer fills the staged file.
enum class Way { kStream, kWrites, kCopy, kEmpty, kReserve };

const Way kWays[] = {Way::kStream, Way::kWrites, Way::kCopy, Way::kEmpty, Way::kReserve};

const char* NameOf(Way way) {
  switch (way) {
    case Way::kStream: return "stream";
    case Way::kWrites: return "writes";
    case Way::kCopy: return "copy";
    case Way::kEmpty: return "empty";
    case Way::kReserve: return "reserve";
  }
  return "?";
}

// Writes `bytes` into the file at `path` as a writer that opens the staged
// file by its name does, sharing it as a database engine would.
bool WriteByName(const std::wstring& path, const std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                            nullptr) &&
                  written == bytes.size() && SetEndOfFile(file);
  return CloseHandle(file) && ok;
}

// Starts the staged file the given way and fills it with `bytes`; false
// when the staged file cannot be had. A copy is made of `source`.
bool Fill(ZNStagedFile& staged, Way way, const std::string& bytes, const std::wstring& source) {
  switch (way) {
    case Way::kStream: {
      FILE* stream = staged.Open();
      return stream != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
    }
    case Way::kWrites:
      return staged.OpenForWrites() && staged.Write(bytes.data(), bytes.size());
    case Way::kCopy:
      return staged.CopyFrom(source) && WriteByName(staged.StagedPath(), bytes);
    case Way::kEmpty:
      return staged.CreateEmpty() && WriteByName(staged.StagedPath(), bytes);
    case Way::kReserve:
      return staged.Reserve() && WriteByName(staged.StagedPath(), bytes);
  }
  return false;
}

class ZNStagedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = dir_.Join(L"target.dat");
    source_ = dir_.Join(L"source.dat");
    ASSERT_TRUE(qvtest::WriteFileBytes(target_, "old"));
    ASSERT_TRUE(qvtest::WriteFileBytes(source_, "source"));
  }
  void TearDown() override {
    ZNStagedFile::SetFlushFunctionForTesting(nullptr);
    ZNStagedFile::SetMoveFunctionForTesting(nullptr);
  }

  // What a directory holds once a commit or a failure is over: the target
  // and the copy's source, nothing beside them.
  std::vector<std::wstring> Clean() const { return {L"source.dat", L"target.dat"}; }

  qvtest::ScopedTempDir dir_;
  std::wstring target_;
  std::wstring source_;
};

TEST_F(ZNStagedFileTest, EachWayPutsTheWholeFileInPlaceAndLeavesNothingBeside) {
  for (Way way : kWays) {
    SCOPED_TRACE(NameOf(way));
    ASSERT_TRUE(qvtest::WriteFileBytes(target_, "old"));
    ZNStagedFile staged(target_);
    ASSERT_TRUE(Fill(staged, way, "new and whole", source_));
    EXPECT_EQ("old", qvtest::ReadFileBytes(target_)) << "the target changed before the commit";
    EXPECT_TRUE(staged.Commit());
    EXPECT_EQ("new and whole", qvtest::ReadFileBytes(target_));
    EXPECT_EQ(Clean(), qvtest::FileNames(dir_.Path()));
  }
}

// Files already under the names a writer of its own would take are
// someone else's: never written over, deleted or moved onto the target.
TEST_F(ZNStagedFileTest, FilesUnderOwnSideNamesAreLeftAlone) {
  for (Way way : kWays) {
    SCOPED_TRACE(NameOf(way));
    ZNStagedFile staged(target_);
    // "<target>.<process>-<n>.part": the first name and the two after it.
    const std::wstring first = staged.StagedPath();
    const size_t dash = first.rfind(L'-');
    ASSERT_NE(std::wstring::npos, dash);
    const unsigned n = std::stoul(first.substr(dash + 1));
    std::vector<std::wstring> others;
    for (unsigned k = 0; k < 3; ++k) {
      others.push_back(first.substr(0, dash + 1) + std::to_wstring(n + k) + L".part");
      ASSERT_TRUE(qvtest::WriteFileBytes(others.back(), "not yours"));
    }
    ASSERT_TRUE(Fill(staged, way, "new", source_));
    EXPECT_TRUE(staged.Commit());
    EXPECT_EQ("new", qvtest::ReadFileBytes(target_));
    size_t changed = 0;
    for (const std::wstring& other : others) {
      if (qvtest::ReadFileBytes(other) != "not yours") ++changed;
      DeleteFileW(other.c_str());
    }
    EXPECT_EQ(0u, changed) << "another's file was written over, deleted or put in place";
    EXPECT_EQ(Clean(), qvtest::FileNames(dir_.Path()));
  }
}

// One side name for every writer of a path: a file under it that a writer
// under way holds fails this writer and stays as it was; once nobody holds
// it, it is a leftover and makes room.
TEST_F(ZNStagedFileTest, ASharedSideNameHeldFailsTheWriterAndALeftoverMakesRoom) {
  const std::wstring side = target_ + L".busy";
  for (Way way : kWays) {
    SCOPED_TRACE(NameOf(way));
    ASSERT_TRUE(qvtest::WriteFileBytes(side, "another writer's"));
    HANDLE held = CreateFileW(side.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    {
      ZNStagedFile staged(target_, ZNStagedFile::Name::kShared, L".busy");
      EXPECT_FALSE(Fill(staged, way, "new", source_));
      EXPECT_FALSE(staged.Commit());
    }
    CloseHandle(held);
    EXPECT_EQ("another writer's", qvtest::ReadFileBytes(side));
    EXPECT_EQ("old", qvtest::ReadFileBytes(target_));

    ZNStagedFile staged(target_, ZNStagedFile::Name::kShared, L".busy");
    ASSERT_TRUE(Fill(staged, way, "new", source_)) << "a leftover blocks the writer";
    EXPECT_TRUE(staged.Commit());
    EXPECT_EQ("new", qvtest::ReadFileBytes(target_));
    EXPECT_EQ(Clean(), qvtest::FileNames(dir_.Path()));
    ASSERT_TRUE(qvtest::WriteFileBytes(target_, "old"));
  }
}

BOOL WINAPI FlushThatFails(HANDLE) {
  SetLastError(ERROR_DISK_FULL);
  return FALSE;
}

BOOL WINAPI MoveThatFails(LPCWSTR, LPCWSTR, DWORD) {
  SetLastError(ERROR_SHARING_VIOLATION);
  return FALSE;
}

// What a commit reports put in place has reached the disk and its name: a
// flush that fails (the disk filling while it writes back) or a move that
// fails (the target held open elsewhere) fails the commit, with that step's
// error, and leaves the target as it was.
TEST_F(ZNStagedFileTest, AFailedFlushOrMoveFailsTheCommitAndLeavesTheTarget) {
  const struct {
    const char* step;
    ZNStagedFile::FlushFunction flush;
    ZNStagedFile::MoveFunction move;
    DWORD error;
  } kSteps[] = {
      {"flush", &FlushThatFails, nullptr, ERROR_DISK_FULL},
      {"move", nullptr, &MoveThatFails, ERROR_SHARING_VIOLATION},
  };
  for (const auto& step : kSteps) {
    ZNStagedFile::SetFlushFunctionForTesting(step.flush);
    ZNStagedFile::SetMoveFunctionForTesting(step.move);
    for (Way way : kWays) {
      SCOPED_TRACE(std::string(step.step) + " fails, " + NameOf(way));
      ZNStagedFile staged(target_);
      ASSERT_TRUE(Fill(staged, way, "new", source_));
      EXPECT_FALSE(staged.Commit());
      EXPECT_EQ(step.error, GetLastError());
      EXPECT_EQ("old", qvtest::ReadFileBytes(target_));
      EXPECT_EQ(Clean(), qvtest::FileNames(dir_.Path()));
    }
  }
}

// A commit puts in place only what the writer's every write delivered: one
// write the disk refused (full, or taking fewer bytes than it was given and
// saying so by its count alone) fails the commit though every later write
// and the flush went through, the writer having left the checking to the
// commit. A C stream keeps that only in its error flag: the failed flush of
// its buffer dropped the bytes.
TEST_F(ZNStagedFileTest, AWriteRefusedOnceFailsTheCommitThoughTheLaterOnesWentThrough) {
  qvtest::ResourceMeter meter;
  if (!meter.Active()) GTEST_SKIP() << "this process cannot patch its modules' imports";
  const char* const kPieces[] = {"ab", "cd", "ef"};
  for (const qvtest::WriteFailure failure :
       {qvtest::WriteFailure::kDiskFullOnce, qvtest::WriteFailure::kShortCountOnce}) {
    for (const Way way : {Way::kStream, Way::kWrites}) {
      SCOPED_TRACE(std::string(qvtest::Describe(failure)) + " " + NameOf(way));
      ZNStagedFile staged(target_);
      // The second piece meets the refusal.
      if (way == Way::kStream) {
        FILE* stream = staged.Open();
        ASSERT_NE(nullptr, stream);
        // Each piece a write of its own, as a full buffer's flush is.
        ASSERT_EQ(0, std::setvbuf(stream, nullptr, _IONBF, 0));
        meter.FailDiskWrites(dir_.Path(), 2, failure);
        for (const char* piece : kPieces) std::fwrite(piece, 1, 2, stream);
      } else {
        ASSERT_TRUE(staged.OpenForWrites());
        const qvtest::ScopedWriteFailureAfter disk(2, failure);
        for (const char* piece : kPieces) (void)staged.Write(piece, 2);
      }
      EXPECT_FALSE(staged.Commit());
      meter.ClearDiskFailure();
      EXPECT_EQ("old", qvtest::ReadFileBytes(target_));
      EXPECT_EQ(Clean(), qvtest::FileNames(dir_.Path()));
    }
  }
}

// A change made in place through a copy keeps the file's read-only mark; a file already at the path is kept when the commit may not
// replace it, and a path left free is taken.
TEST_F(ZNStagedFileTest, MarksAndTheChoiceNotToReplaceAreKept) {
  const DWORD marks = FILE_ATTRIBUTE_READONLY;
  ASSERT_TRUE(SetFileAttributesW(target_.c_str(), marks));
  {
    ZNStagedFile staged(target_);
    ASSERT_TRUE(staged.CopyFrom(target_));
    ASSERT_TRUE(WriteByName(staged.StagedPath(), "changed"));
    EXPECT_TRUE(staged.Commit());
  }
  EXPECT_EQ("changed", qvtest::ReadFileBytes(target_));
  EXPECT_EQ(marks, GetFileAttributesW(target_.c_str()) & (marks | FILE_ATTRIBUTE_DIRECTORY));
  ASSERT_TRUE(SetFileAttributesW(target_.c_str(), FILE_ATTRIBUTE_NORMAL));

  for (Way way : kWays) {
    SCOPED_TRACE(NameOf(way));
    ASSERT_TRUE(qvtest::WriteFileBytes(target_, "old"));
    {
      ZNStagedFile staged(target_);
      ASSERT_TRUE(Fill(staged, way, "new", source_));
      EXPECT_FALSE(staged.Commit(false));
    }
    EXPECT_EQ("old", qvtest::ReadFileBytes(target_));
    EXPECT_EQ(Clean(), qvtest::FileNames(dir_.Path()));
    ASSERT_TRUE(DeleteFileW(target_.c_str()));
    ZNStagedFile staged(target_);
    ASSERT_TRUE(Fill(staged, way, "new", source_));
    EXPECT_TRUE(staged.Commit(false));
    EXPECT_EQ("new", qvtest::ReadFileBytes(target_));
  }
}

}  // namespace
