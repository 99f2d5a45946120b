// The journal on a disk that fills while it is appended to: an entry cut
// short is taken off again, so the entries named before it and after it
// (once there is room) are all read back, and the journal never becomes
// unreadable through a write it reported as failed.

#include <windows.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/archive/zn_install_journal.h"
#include "testing/failing_writes.h"
#include "testing/scoped_temp_dir.h"

namespace {

TEST(ZNInstallJournalTest, AnEntryCutShortByAFullDiskLeavesTheJournalReadable) {
  struct Case {
    qvtest::WriteFailure failure;
    // Whether the entry named right after the failed one finds room.
    bool nextFits;
  };
  const Case cases[] = {
      {qvtest::WriteFailure::kDiskFull, false},
      {qvtest::WriteFailure::kShortCount, false},
      {qvtest::WriteFailure::kDiskFullOnce, true},
      {qvtest::WriteFailure::kShortCountOnce, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(qvtest::Describe(c.failure));
    qvtest::ScopedTempDir dir;
    const std::wstring path = dir.Join(L"record.dat.journal");
    ZnLib::ZNInstallJournal journal;
    ASSERT_TRUE(journal.Create(path));
    journal.Made(L"before.txt");
    {
      // Room for the entry's head and a few bytes of its path.
      qvtest::ScopedWriteFailureAfter full(9, c.failure, &ZnLib::ZNInstallJournal::SetWriteFunctionForTesting);
      EXPECT_THROW(journal.Made(L"cut-short-by-the-full-disk.txt"), std::runtime_error);
      if (c.nextFits) {
        journal.Made(L"with-room-again.txt");
      } else {
        EXPECT_THROW(journal.Made(L"with-room-again.txt"), std::runtime_error);
      }
    }
    journal.Made(L"after.txt");
    journal.Close();

    ZnLib::ZNInstallJournal::Contents contents;
    bool there = false;
    ASSERT_TRUE(ZnLib::ZNInstallJournal::Read(path, contents, there));
    std::vector<std::wstring> expected = {L"before.txt"};
    if (c.nextFits) expected.push_back(L"with-room-again.txt");
    expected.push_back(L"after.txt");
    EXPECT_EQ(expected, contents.made);
  }
}

}  // namespace
