/*
 * Checks the MD5 object and the helpers built on it against published digests, and against each
 * other where no published value exists. Known answers come first; once they hold, the in-memory
 * digest from DigestOf serves as the reference for piecewise updates and for files. The file tests
 * write their input into a temporary directory and digest it from there. Buffers are filled with a
 * marker byte before calls that must either overwrite them or leave them alone, so both outcomes
 * can be told apart.
 */
#include "common/foundation/zn_md5.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/foundation/zn_md5_utils.h"
#include "testing/failing_reads.h"
#include "testing/scoped_temp_dir.h"

namespace {

using ZnLib::ZNMD5;
using ZnLib::ZNMD5Utils;

// The test suite of RFC 1321, appendix A.5.
struct Rfc1321Case {
  const char* message;
  const wchar_t* digest;
};
const Rfc1321Case kRfc1321[] = {
    {"a", L"0CC175B9C0F1B6A831C399E269772661"},
    {"abc", L"900150983CD24FB0D6963F7D28E17F72"},
    {"message digest", L"F96B697D7CB7938D525A2F31AAF161D0"},
    {"abcdefghijklmnopqrstuvwxyz", L"C3FCD3D76192E4007DFB496CCA67E13B"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     L"D174AB98D277D9F5A5611C2C9F419D9F"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     L"57EDF4A22BE3C955AC49DA2E2107B67A"},
};

// Makes test bytes that do not repeat from block to block. The i * 7 part alone has a period of
// 256, so i / 251 shifts it: byte 0 is 0, byte 256 is (1792 + 1) & 0xFF = 1, and byte 65536 is 5.
// A block skipped, repeated or swapped therefore changes the digest.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

// Reference digest as text, taken in one call. The byte array is scratch space that the helper
// fills and this function drops. For an empty string the result is 32 zeros, not the MD5 of the
// empty message.
std::wstring DigestOf(const std::string& bytes) {
  unsigned char digest[16];
  return ZNMD5Utils::GetMD5String(reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()), digest);
}

TEST(ZNMD5UtilsTest, Rfc1321SuiteInUpperCaseHex) {
  for (const Rfc1321Case& c : kRfc1321) {
    EXPECT_EQ(c.digest, ZNMD5Utils::CalcuteMD5String(c.message)) << c.message;
    EXPECT_EQ(c.digest, DigestOf(c.message)) << c.message;
  }
  // The object itself digests the empty message as MD5 defines it.
  ZNMD5 md5;
  // ZNMD5 is driven directly here because the helpers return zeros for empty input before they
  // reach it.
  md5.Init();
  md5.Finish();
  EXPECT_EQ(L"D41D8CD98F00B204E9800998ECF8427E", ZNMD5Utils::GetMD5String(md5.GetValue()));
}

TEST(ZNMD5UtilsTest, EmptyOrNullInputGivesAllZeroDigest) {
  const std::wstring zeros(32, L'0');
  EXPECT_EQ(zeros, ZNMD5Utils::CalcuteMD5String(std::string()));

  unsigned char digest[16];
  // The 0xAB filler shows that the zeros are written by the call and were not there before.
  std::memset(digest, 0xAB, sizeof(digest));
  // The length of 10 makes the null pointer the sole reason for the zero digest; the call below
  // has valid data and a length of 0 instead.
  ZNMD5Utils::CalculateMD5(nullptr, 10, digest);
  EXPECT_EQ(zeros, ZNMD5Utils::GetMD5String(digest));
  std::memset(digest, 0xAB, sizeof(digest));
  ZNMD5Utils::CalculateMD5(reinterpret_cast<const unsigned char*>("abc"), 0, digest);
  EXPECT_EQ(zeros, ZNMD5Utils::GetMD5String(digest));
  EXPECT_EQ(std::string(32, '0'), ZNMD5Utils::GetMD5StringA(digest));
}

TEST(ZNMD5UtilsTest, HexTextIsUpperCaseInByteOrder) {
  unsigned char digest[16];
  // Gives sixteen bytes whose two hex digits differ, so swapped halves would show: 0 gives 0x0A, 1
  // gives 27 = 0x1B, and 15 gives 265, which wraps to 0x09 and also tests the leading zero.
  for (int i = 0; i < 16; ++i) digest[i] = static_cast<unsigned char>(i * 17 + 10);
  EXPECT_EQ("0A1B2C3D4E5F708192A3B4C5D6E7F809", ZNMD5Utils::GetMD5StringA(digest));
  EXPECT_EQ(L"0A1B2C3D4E5F708192A3B4C5D6E7F809", ZNMD5Utils::GetMD5String(digest));
}

TEST(ZNMD5Test, PiecesOfAnySizeGiveTheWholeDigest) {
  const std::string bytes = Pattern(1000);
  const std::wstring whole = DigestOf(bytes);
  // MD5 works on 64-byte blocks, so 63, 64 and 65 end just before, on and just after a block edge.
  // With 999 the second piece is a single byte.
  for (unsigned piece : {1u, 3u, 55u, 56u, 63u, 64u, 65u, 127u, 999u}) {
    ZNMD5 md5;
    md5.Init();
    // Odd offsets: input need not be aligned.
    const unsigned char* data = reinterpret_cast<const unsigned char*>(bytes.data());
    for (size_t at = 0; at < bytes.size(); at += piece) {
      const size_t n = std::min<size_t>(piece, bytes.size() - at);
      md5.Update(data + at, static_cast<unsigned>(n));
      // An update of no bytes between two pieces must leave the running digest unchanged.
      md5.Update(data, 0);
    }
    md5.Finish();
    EXPECT_EQ(whole, ZNMD5Utils::GetMD5String(md5.GetValue())) << "piece " << piece;
  }
  // Init starts over.
  ZNMD5 md5;
  md5.Init();
  // These four bytes must be forgotten by the second Init, or the result would be the digest of
  // "junkabc".
  md5.Update(reinterpret_cast<const unsigned char*>("junk"), 4);
  md5.Init();
  md5.Update(reinterpret_cast<const unsigned char*>("abc"), 3);
  md5.Finish();
  EXPECT_EQ(L"900150983CD24FB0D6963F7D28E17F72", ZNMD5Utils::GetMD5String(md5.GetValue()));
}

// Google Test builds a new fixture object for each test, so the tests do not share a dir_.
class ZNMD5FileTest : public ::testing::Test {
 protected:
  qvtest::ScopedTempDir dir_;
};

TEST_F(ZNMD5FileTest, FileDigestMatchesMemoryDigestAcrossBlockBoundary) {
  // CalculateFileMD5 reads 65536 bytes at a time. The sizes give a short block, one byte less than
  // a block, exactly one block, a block plus one byte, and three blocks plus 3392 bytes.
  for (size_t size : {1u, 65535u, 65536u, 65537u, 200000u}) {
    const std::string bytes = Pattern(size);
    const std::wstring path = dir_.Join(L"f" + std::to_wstring(size) + L".bin");
    ASSERT_TRUE(qvtest::WriteFileBytes(path, bytes));
    unsigned char digest[16] = {};
    ASSERT_TRUE(ZNMD5Utils::CalculateFileMD5(path, digest)) << size;
    EXPECT_EQ(DigestOf(bytes), ZNMD5Utils::GetMD5String(digest)) << size;
    // Reads the file a second time, since the text form calls CalculateFileMD5 itself.
    EXPECT_EQ(DigestOf(bytes), ZNMD5Utils::GetFileMD5String(path, digest)) << size;
  }
}

TEST_F(ZNMD5FileTest, MissingFileFailsAndLeavesDigest) {
  unsigned char digest[16];
  std::memset(digest, 0x5A, sizeof(digest));
  EXPECT_FALSE(ZNMD5Utils::CalculateFileMD5(dir_.Join(L"missing.bin"), digest));
  EXPECT_EQ(L"", ZNMD5Utils::GetFileMD5String(dir_.Join(L"missing.bin"), digest));
  // Checked after both calls, so neither of them may have touched the buffer.
  for (unsigned char b : digest) EXPECT_EQ(0x5A, b);
}

// A file of no bytes is a file like any other: its digest is the empty
// message's, not a failure (an update that lists one could never install),
// and not the all-zero digest the in-memory functions keep for no bytes.
TEST_F(ZNMD5FileTest, EmptyFileHasTheEmptyMessagesDigest) {
  const std::wstring empty = dir_.Join(L"empty.bin");
  ASSERT_TRUE(qvtest::WriteFileBytes(empty, std::string()));
  unsigned char digest[16] = {};
  EXPECT_TRUE(ZNMD5Utils::CalculateFileMD5(empty, digest));
  EXPECT_EQ(L"D41D8CD98F00B204E9800998ECF8427E", ZNMD5Utils::GetFileMD5String(empty, digest));
  EXPECT_EQ(std::wstring(32, L'0'), ZNMD5Utils::CalcuteMD5String(std::string()));
}

TEST_F(ZNMD5FileTest, ReadErrorMidFileFailsInsteadOfDigestingPart) {
  const std::wstring path = dir_.Join(L"bad-sector.bin");
  // The failure is set at offset 150000, inside the third 65536-byte block (131072 to 196607), so
  // two whole blocks have gone into the digest by then.
  const std::string bytes = Pattern(300000);
  ASSERT_TRUE(qvtest::WriteFileBytes(path, bytes));

  unsigned char digest[16];
  std::memset(digest, 0x5A, sizeof(digest));
  {
    // Past the first block, so some of the file was already digested.
    qvtest::ScopedReadFailureAt failing(150000);
    EXPECT_FALSE(ZNMD5Utils::CalculateFileMD5(path, digest));
    for (unsigned char b : digest) EXPECT_EQ(0x5A, b);
  }
  // With the failure out of scope the same file must digest normally, which shows that the
  // injected error caused the refusal.
  ASSERT_TRUE(ZNMD5Utils::CalculateFileMD5(path, digest));
  EXPECT_EQ(DigestOf(bytes), ZNMD5Utils::GetMD5String(digest));
}

}  // namespace
