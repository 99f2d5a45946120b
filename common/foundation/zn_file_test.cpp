/*
 * Exercises ZNFile against real files in a temporary directory, checking return values, output
 * arguments and bytes on disk together. Tests that need existing content seed it with
 * WriteFileBytes and then go through OpenExisting, while the others let Create make the file.
 * Counts are preset to odd values before a call, so an argument left alone can be told from one
 * set to zero. Where the final content matters, the file is closed first and then read back by
 * path.
 */
#include "common/foundation/zn_file.h"

#include <string>

#include <gtest/gtest.h>

#include "testing/failing_writes.h"
#include "testing/scoped_temp_dir.h"

namespace {

using ZnLib::ZNFile;

class ZNFileTest : public ::testing::Test {
 protected:
  // OPEN_EXISTING makes this fail when the file is absent, so a test has to write its content
  // first. Other handles may read meanwhile but not write.
  bool OpenExisting(ZNFile& file, const std::wstring& path) {
    return file.Create(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL);
  }

  // Belongs to the fixture, so it outlives the ZNFile locals of a test body.
  qvtest::ScopedTempDir dir_;
};

TEST_F(ZNFileTest, WriteThenReadBackToEndOfFile) {
  const std::wstring path = dir_.Join(L"data.bin");
  ZNFile file;
  ASSERT_TRUE(file.Create(path, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL));
  DWORD written = 0;
  ASSERT_TRUE(file.Write("hello world", 11, written));
  EXPECT_EQ(11u, written);

  ASSERT_TRUE(file.SeekBeginOfFile());
  char buffer[32] = {};
  // Starts at a value no call here should return, so the checks prove that Read stored a count.
  DWORD read = 99;
  ASSERT_TRUE(file.Read(buffer, 5, read));
  EXPECT_EQ(5u, read);
  EXPECT_EQ("hello", std::string(buffer, read));
  // Asks for 32 bytes with only 11 - 5 = 6 left: a short read that reaches some data still counts
  // as success.
  ASSERT_TRUE(file.Read(buffer, sizeof(buffer), read));
  EXPECT_EQ(" world", std::string(buffer, read));

  // At the end: false with a count of 0, and the file stays open.
  read = 99;
  EXPECT_FALSE(file.Read(buffer, sizeof(buffer), read));
  EXPECT_EQ(0u, read);
  EXPECT_TRUE(file.IsOpen());
}

TEST_F(ZNFileTest, SeekPositionAndSize) {
  const std::wstring path = dir_.Join(L"seek.bin");
  ASSERT_TRUE(qvtest::WriteFileBytes(path, "0123456789"));
  ZNFile file;
  ASSERT_TRUE(OpenExisting(file, path));

  unsigned long long position = 0;
  ASSERT_TRUE(file.Seek(4, FILE_BEGIN, position));
  EXPECT_EQ(4u, position);
  // Each origin is used once, and the result is always absolute: 4 from the start, 4 - 1 = 3 from
  // the current position, 10 - 2 = 8 from the end.
  ASSERT_TRUE(file.Seek(-1, FILE_CURRENT, position));
  EXPECT_EQ(3u, position);
  ASSERT_TRUE(file.Seek(-2, FILE_END, position));
  EXPECT_EQ(8u, position);
  unsigned long long current = 0;
  ASSERT_TRUE(file.GetPosition(current));
  EXPECT_EQ(8u, current);
  unsigned long long size = 0;
  ASSERT_TRUE(file.GetSize(size));
  EXPECT_EQ(10u, size);
  ASSERT_TRUE(file.SeekEndOfFile(position));
  EXPECT_EQ(10u, position);
  // Would land before byte 0, which the system refuses.
  EXPECT_FALSE(file.Seek(-20, FILE_BEGIN, position));

  // Past 4 GiB: the upper half of the position must survive.
  const unsigned long long beyond = 0x100000005ull;
  // 0x100000005 is 4294967301; with the upper half lost the position would come back as 5. Seeking
  // beyond the end does not lengthen the file by itself.
  ASSERT_TRUE(file.Seek(static_cast<long long>(beyond), FILE_BEGIN, position));
  EXPECT_EQ(beyond, position);
}

TEST_F(ZNFileTest, SetLengthGrowsFromTheEndAndSetEndOfFileTruncates) {
  const std::wstring path = dir_.Join(L"len.bin");
  ASSERT_TRUE(qvtest::WriteFileBytes(path, "abcdef"));
  ZNFile file;
  ASSERT_TRUE(OpenExisting(file, path));
  unsigned long long position = 0;
  // Position 2 keeps the possible origins apart: a length of 4 counted from the start gives 4
  // bytes, from here 6, from the end 10.
  ASSERT_TRUE(file.Seek(2, FILE_BEGIN, position));

  // Relative to the end, not to the start: 6 + 4 bytes.
  ASSERT_TRUE(file.SetLength(4));
  unsigned long long size = 0;
  ASSERT_TRUE(file.GetSize(size));
  EXPECT_EQ(10u, size);
  ASSERT_TRUE(file.GetPosition(position));
  // SetLength also moves the position, leaving it at the new end instead of restoring 2.
  EXPECT_EQ(10u, position);

  ASSERT_TRUE(file.Seek(3, FILE_BEGIN, position));
  // Cuts at the current position, so the preceding seek to 3 decides that only "abc" remains.
  ASSERT_TRUE(file.SetEndOfFile());
  ASSERT_TRUE(file.Close());
  EXPECT_EQ("abc", qvtest::ReadFileBytes(path));
}

TEST_F(ZNFileTest, CreateClosesHeldFileAndFailedCreateLeavesItClosed) {
  const std::wstring first = dir_.Join(L"first.txt");
  ZNFile file;
  ASSERT_TRUE(file.Create(first, GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL));
  // The first handle shares nothing: opening the file again only works once it is closed.
  ASSERT_TRUE(file.Create(first, GENERIC_READ, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(file.IsOpen());

  // The folder "missing" does not exist, so the open fails, but only after the held file was given
  // up: a failed Create does not keep the old one.
  EXPECT_FALSE(file.Create(dir_.Join(L"missing\\x.txt"), GENERIC_READ, 0, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL));
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(INVALID_HANDLE_VALUE, file.GetHandle());
  // The earlier handle is gone too: the file can be deleted.
  EXPECT_TRUE(DeleteFileW(first.c_str()));
}

TEST_F(ZNFileTest, ClosedFileRefusesEverything) {
  ZNFile file;
  char buffer[4];
  // Carried through the whole test: the last check for 77 also covers the Write on the closed
  // file, not just the null-buffer calls.
  DWORD count = 77;
  unsigned long long value = 0;
  FILETIME time = {};
  EXPECT_FALSE(file.Read(buffer, 4, count));
  EXPECT_EQ(77u, count);  // untouched
  EXPECT_FALSE(file.Write("x", 1, count));
  EXPECT_FALSE(file.Seek(0, FILE_BEGIN, value));
  EXPECT_FALSE(file.SeekBeginOfFile());
  EXPECT_FALSE(file.SeekEndOfFile(value));
  EXPECT_FALSE(file.GetPosition(value));
  EXPECT_FALSE(file.GetSize(value));
  EXPECT_FALSE(file.SetEndOfFile());
  EXPECT_FALSE(file.SetLength(1));
  EXPECT_FALSE(file.GetTime(&time, &time, &time));
  EXPECT_FALSE(file.SetTime(time, time, time));
  // Closing with nothing open is a success, and stays one when repeated.
  EXPECT_TRUE(file.Close());
  EXPECT_TRUE(file.Close());

  // A null buffer is refused on an open file as well, count untouched.
  const std::wstring path = dir_.Join(L"null.bin");
  ASSERT_TRUE(file.Create(path, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL));
  EXPECT_FALSE(file.Read(nullptr, 4, count));
  EXPECT_FALSE(file.Write(nullptr, 4, count));
  EXPECT_EQ(77u, count);
}

TEST_F(ZNFileTest, ShortWriteReportsCountAndFails) {
  // A file opened for reading only takes no bytes at all.
  const std::wstring path = dir_.Join(L"ro.bin");
  ASSERT_TRUE(qvtest::WriteFileBytes(path, "x"));
  ZNFile file;
  ASSERT_TRUE(file.Create(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL));
  // Unlike a call refused up front, a write that reaches the system and fails does store its
  // count, so 5 must turn into 0.
  DWORD written = 5;
  EXPECT_FALSE(file.Write("abc", 3, written));
  EXPECT_EQ(0u, written);

  // A disk that takes two of the three bytes, failing the write or
  // reporting it done with the short count: neither is a whole write.
  for (const auto failure : {qvtest::WriteFailure::kDiskFull, qvtest::WriteFailure::kShortCount}) {
    // Names the failure mode in the output, since both passes run the same checks.
    SCOPED_TRACE(static_cast<int>(failure));
    const std::wstring full = dir_.Join(L"full.bin");
    ZNFile out;
    ASSERT_TRUE(out.Create(full, GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL));
    {
      // The inner block ends the simulated failure before Close and the read-back. The limit of 2
      // lets "ab" through and stops "c".
      const qvtest::ScopedWriteFailureAfter disk(2, failure);
      written = 5;
      EXPECT_FALSE(out.Write("abc", 3, written));
      EXPECT_EQ(2u, written);
    }
    out.Close();
    // Bytes accepted before the failure stay in the file; nothing is rolled back. CREATE_ALWAYS
    // empties it again for the next pass.
    EXPECT_EQ("ab", qvtest::ReadFileBytes(full));
  }
}

TEST_F(ZNFileTest, TimesRoundTrip) {
  const std::wstring path = dir_.Join(L"time.bin");
  ZNFile file;
  ASSERT_TRUE(file.Create(path, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL));
  // The third field is the day of the week, which SystemTimeToFileTime ignores, so this is 29
  // February 2020, 12:34:56.
  SYSTEMTIME system = {2020, 2, 0, 29, 12, 34, 56, 0};
  FILETIME stamp;
  ASSERT_TRUE(SystemTimeToFileTime(&system, &stamp));
  ASSERT_TRUE(file.SetTime(stamp, stamp, stamp));
  FILETIME creation = {}, access = {}, write = {};
  ASSERT_TRUE(file.GetTime(&creation, &access, &write));
  // Write and creation times must match to the tick. The access time is left out of the
  // comparison, as file systems may store it more coarsely.
  EXPECT_EQ(0, CompareFileTime(&stamp, &write));
  EXPECT_EQ(0, CompareFileTime(&stamp, &creation));
}

}  // namespace
