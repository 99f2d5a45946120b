/*
 * Checks the state log that lets a stopped download resume, without starting a transfer: how a
 * total is cut into blocks, which logs are accepted, and what the getters report afterwards. Most
 * tests have CreateLogFile write a genuine log, then either change its bytes through State and
 * Block pointers laid over them or update it with WriteLogBlock. ParseLogFile then reads the file
 * back, and the getters show what it took from it. A refused log must leave both the object and
 * the file as they were.
 */
#include <windows.h>

#include <cstring>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/foundation/zn_file.h"
#include "common/hooks/zn_http_download.h"
#include "testing/scoped_temp_dir.h"

namespace {

using ZnLib::ZNFile;
using ZnLib::ZNHttpDownload;
using Block = ZNHttpDownload::ZNHttpDownloadFileBlock;
using State = ZNHttpDownload::ZNHttpDownloadState;

struct Cut {
  std::uint64_t total;
  unsigned blocks;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;  // start, length
};

// Each block gets the total divided by the count, rounded down, and the last one takes the
// remainder too: 10 in 3 gives 3, 3 and 4.
TEST(ZNHttpDownloadLogTest, CutsBlocksAndClampsTheirCount) {
  const Cut cuts[] = {
      {7, 2, {{0, 3}, {3, 4}}},
      {7, 1, {{0, 7}}},
      {10, 3, {{0, 3}, {3, 3}, {6, 4}}},
      {10, 0, {{0, 10}}},  // clamped up to one block
  };
  qvtest::ScopedTempDir dir;
  for (const Cut& cut : cuts) {
    ZNHttpDownload download;
    ASSERT_EQ(0, download.SetTargetForTesting(dir.Join(L"file.bin"), cut.total));
    download.SetThreadNums(cut.blocks);
    for (unsigned i = 0; i < cut.expected.size(); ++i) {
      Block block;
      ASSERT_TRUE(download.GetBlock(i, block)) << cut.total << "/" << cut.blocks << " #" << i;
      EXPECT_EQ(cut.expected[i].first, block.start);
      EXPECT_EQ(cut.expected[i].second, block.length);
      EXPECT_EQ(block.start, block.position);
      EXPECT_EQ(block.length, block.remaining);
      EXPECT_EQ(0u, block.seconds);
    }
    // The index just past the last block is refused. For the count of 0 this is index 1, which
    // shows that the clamped count is the one in force.
    Block beyond;
    EXPECT_FALSE(download.GetBlock(static_cast<unsigned>(cut.expected.size()), beyond));
  }
  // A total of 1000 has a byte for each of the 1000 blocks asked for, so the 64 comes from the cap
  // on the count and not from a lack of bytes.
  ZNHttpDownload many;
  ASSERT_EQ(0, many.SetTargetForTesting(dir.Join(L"many.bin"), 1000));
  many.SetThreadNums(1000);
  ASSERT_TRUE(many.CreateLogFile());
  EXPECT_EQ(64u, many.BlocksForTesting().size());
}

TEST(ZNHttpDownloadLogTest, TargetsWhosePathsDoNotFitAreRefused) {
  ZNHttpDownload download;
  // The data file and log paths add 4 characters to the target's.
  EXPECT_EQ(E_INVALIDARG, download.SetTargetForTesting(std::wstring(256, L'a'), 1));
  // 255 characters, 4 for the ending and the closing zero make 260, which just fills a path field;
  // one character more leaves no room for the zero.
  EXPECT_EQ(0, download.SetTargetForTesting(std::wstring(255, L'a'), 1));
  EXPECT_EQ(E_INVALIDARG, download.SetTargetForTesting(L"", 1));
}

// A fresh log for a total of 10 in 3 blocks, as bytes to bend.
std::string FreshLog(const qvtest::ScopedTempDir& dir) {
  // The blocks come out as start 0 length 3, start 3 length 3 and start 6 length 4. The numbers in
  // the cases below rest on this cut.
  ZNHttpDownload download;
  EXPECT_EQ(0, download.SetTargetForTesting(dir.Join(L"t.bin"), 10));
  download.SetThreadNums(3);
  EXPECT_TRUE(download.CreateLogFile());
  return qvtest::ReadFileBytes(dir.Join(L"t.bin.znl"));
}

// These pointers reach into the string's own buffer, so resizing the string may invalidate them.
// The cases set their fields first and resize last.
State* StateOf(std::string& bytes) { return reinterpret_cast<State*>(&bytes[0]); }
Block* BlockOf(std::string& bytes, unsigned index) {
  return reinterpret_cast<Block*>(&bytes[sizeof(State) + sizeof(Block) * index]);
}

TEST(ZNHttpDownloadLogTest, ReadsOnlyConsistentLogs) {
  qvtest::ScopedTempDir dir;
  const std::string fresh = FreshLog(dir);
  // Pins the layout on disk, a state of 9848 bytes and 40 for each block: a changed field or
  // packing would make existing logs unreadable.
  ASSERT_EQ(9848u + 3 * 40, fresh.size());

  struct Case {
    const char* name;
    std::function<void(std::string&)> bend;
    bool valid;
  };
  const Case cases[] = {
      {"fresh", [](std::string&) {}, true},
      {"half written",
       [](std::string& b) {
         // 2 of block 1's 3 bytes are written: 1 remains and the position is 3 + 2 = 5.
         BlockOf(b, 1)->remaining = 1;
         BlockOf(b, 1)->position = 5;
       },
       true},
      {"all written",
       [](std::string& b) {
         for (unsigned i = 0; i < 3; ++i) {
           BlockOf(b, i)->position = BlockOf(b, i)->start + BlockOf(b, i)->length;
           BlockOf(b, i)->remaining = 0;
         }
       },
       true},
      {"one byte longer", [](std::string& b) { b.push_back('\0'); }, false},
      {"one byte shorter", [](std::string& b) { b.pop_back(); }, false},
      {"remaining over length",
       [](std::string& b) {
         // 4 remaining of 3 would mean -1 bytes written, which wraps to a huge number in unsigned
         // arithmetic.
         BlockOf(b, 0)->remaining = 4;
         BlockOf(b, 0)->position = 0;
       },
       false},
      {"lengths add up to more", [](std::string& b) { BlockOf(b, 2)->length = 5; }, false},
      {"lengths add up to less",
       [](std::string& b) {
         // Length and remaining change together so that the block still agrees with itself; what
         // is wrong is the sum, 3 + 3 + 3 = 9 for a total of 10.
         BlockOf(b, 2)->length = 3;
         BlockOf(b, 2)->remaining = 3;
       },
       false},
      {"no blocks",
       [](std::string& b) {
         // The file is cut to fit the count, so a check of its size alone would let this through.
         StateOf(b)->blockCount = 0;
         b.resize(sizeof(State));
       },
       false},
      {"65 blocks",
       [](std::string& b) {
         StateOf(b)->blockCount = 65;
         b.resize(sizeof(State) + 65 * sizeof(Block));
       },
       false},
      {"first block not at 0",
       [](std::string& b) {
         // Block 0 now covers bytes 1 and 2 and still ends where block 1 starts, so byte 0 belongs
         // to no block.
         BlockOf(b, 0)->start = 1;
         BlockOf(b, 0)->position = 1;
         BlockOf(b, 0)->length = 2;
         BlockOf(b, 0)->remaining = 2;
       },
       false},
      {"gap between blocks",
       [](std::string& b) {
         // Block 1 now covers bytes 4 and 5, which leaves byte 3 to no block.
         BlockOf(b, 1)->start = 4;
         BlockOf(b, 1)->position = 4;
         BlockOf(b, 1)->length = 2;
         BlockOf(b, 1)->remaining = 2;
       },
       false},
      {"position not start + written", [](std::string& b) { BlockOf(b, 1)->position = 5; },
       false},
      {"length wrapping around 64 bits",
       [](std::string& b) {
         // The length is 2^64 - 3, so start + length wraps from 6 to 3 and looks as if it lay
         // within the total of 10.
         BlockOf(b, 2)->length = ~std::uint64_t{0} - 2;
         BlockOf(b, 2)->remaining = BlockOf(b, 2)->length;
       },
       false},
      {"the largest block count", [](std::string& b) { StateOf(b)->blockCount = 0xFFFFFFFF; },
       false},
      {"a block count whose records wrap at 2^32",
       [](std::string& b) { StateOf(b)->blockCount = 0x06666667; },  // x 40 = 2^32 + 24
       false},
      {"a total of 2^64 - 1 with blocks of 10",
       [](std::string& b) { StateOf(b)->totalSize = ~0ull; }, false},
      {"position past the block's end",
       [](std::string& b) {
         BlockOf(b, 0)->position = BlockOf(b, 0)->start + BlockOf(b, 0)->length + 1;
       },
       false},
      {"path without its zero",
       [](std::string& b) {
         // With no zero in the field, reading it as a plain string would run on into whatever
         // follows.
         for (wchar_t& c : StateOf(b)->cachePath) c = L'x';
       },
       false},
      {"a data file not beside the target",
       [](std::string& b) { wcscpy(StateOf(b)->cachePath, L"C:\\other.bin"); }, false},
      {"a log not beside the target",
       [](std::string& b) { wcscpy(StateOf(b)->logPath, L"C:\\other.znl"); }, false},
  };
  for (const Case& c : cases) {
    std::string bytes = fresh;
    c.bend(bytes);
    // The valid cases pass under this name although the log itself names t.bin.znl: ParseLogFile
    // does not compare the path it opens with the one inside.
    const std::wstring path = dir.Join(L"case.znl");
    ASSERT_TRUE(qvtest::WriteFileBytes(path, bytes));
    ZNHttpDownload download;
    EXPECT_EQ(c.valid, download.ParseLogFile(path)) << c.name;
    if (!c.valid) {
      EXPECT_EQ(0u, download.GetTotalSize()) << c.name << ": a rejected log changes nothing";
      EXPECT_EQ(bytes, qvtest::ReadFileBytes(path)) << c.name << ": the file stays";
    }
  }
  ZNHttpDownload download;
  EXPECT_FALSE(download.ParseLogFile(dir.Join(L"missing.znl")));
}

TEST(ZNHttpDownloadLogTest, BlockWritesAreReadBackAndTheGettersReportThem) {
  qvtest::ScopedTempDir dir;
  ZNHttpDownload download;
  ASSERT_EQ(0, download.SetTargetForTesting(dir.Join(L"t.bin"), 10));
  download.SetThreadNums(3);
  ASSERT_TRUE(download.CreateLogFile());
  const std::wstring logPath = dir.Join(L"t.bin.znl");
  EXPECT_EQ(dir.Join(L"t.bin.znt"), download.GetCacheFileName());
  EXPECT_EQ(0.0, download.GetAverageSpeed()) << "no seconds yet";

  ASSERT_TRUE(download.ParseLogFile(logPath));
  EXPECT_EQ(10u, download.GetTotalSize());
  EXPECT_EQ(0u, download.GetCompletedSize());

  ZNFile log;
  // OPEN_EXISTING keeps the log's contents, since WriteLogBlock updates single records in place.
  ASSERT_TRUE(log.Create(logPath, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL));
  EXPECT_FALSE(download.WriteLogBlock(0, 4, log)) << "more than the block holds";
  EXPECT_FALSE(download.WriteLogBlock(3, 0, log)) << "no such block";
  ASSERT_TRUE(download.WriteLogBlock(0, 2, log));
  ASSERT_TRUE(download.WriteLogBlock(2, 4, log));
  log.Close();

  // The write cleared the parsed flag: the file is read again.
  ASSERT_TRUE(download.ParseLogFile(logPath));
  // 2 from block 0 and 4 from block 2; the two refused writes added nothing.
  EXPECT_EQ(6u, download.GetCompletedSize());
  const auto blocks = download.BlocksForTesting();
  EXPECT_EQ(2u, blocks[0].position);
  EXPECT_EQ(1u, blocks[0].remaining);
  EXPECT_EQ(10u, blocks[2].position);
  EXPECT_EQ(0u, blocks[2].remaining);
}

TEST(ZNHttpDownloadLogTest, AverageSpeedAndMd5ComeFromTheLog) {
  qvtest::ScopedTempDir dir;
  std::string bytes = FreshLog(dir);
  BlockOf(bytes, 0)->remaining = 1;  // 2 of 3 written in 2 s
  BlockOf(bytes, 0)->position = 2;
  BlockOf(bytes, 0)->seconds = 2;
  BlockOf(bytes, 2)->remaining = 0;  // 4 of 4 written in 2 s
  BlockOf(bytes, 2)->position = 10;
  BlockOf(bytes, 2)->seconds = 2;
  const std::wstring md5 = L"0123456789abcdef0123456789ABCDEF";
  std::memcpy(StateOf(bytes)->md5, md5.data(), 32 * sizeof(wchar_t));  // no zero after it
  const std::wstring path = dir.Join(L"speed.znl");
  ASSERT_TRUE(qvtest::WriteFileBytes(path, bytes));

  ZNHttpDownload download;
  EXPECT_EQ(0.0, download.GetAverageSpeed()) << "no blocks";
  ASSERT_TRUE(download.ParseLogFile(path));
  // All bytes over all seconds, (2 + 4) / (2 + 2) = 1.5, and not the sum of the blocks' own
  // speeds, which would be 1 + 2 = 3.
  EXPECT_DOUBLE_EQ(6.0 / 4.0, download.GetAverageSpeed());
  // The digest has to end after 32 characters by count, and its mixed letter case is kept.
  EXPECT_EQ(md5, download.GetMD5());
  EXPECT_EQ(6u, download.GetCompletedSize());
}

}  // namespace
