/*
 * Checks the binary finder against small files written to a temporary folder. One table runs many
 * formats over the same 18 bytes, covering both byte orders, ignored text, the file's end and
 * malformed items; a second test covers empty and missing files.
 */
#include "common/foundation/zn_version_finder_binary.h"

#include <string>

#include <gtest/gtest.h>
#include "testing/scoped_temp_dir.h"

namespace ZnLib {
namespace {

TEST(ZNVersionFinderBinaryTest, ReadsNumbersInEitherByteOrder) {
  qvtest::ScopedTempDir dir;
  // The explicit length of 18 is needed because the data holds zero bytes, at which a plain
  // literal conversion would stop. Offsets 0 to 3 hold 01 to 04, offsets 4 to 9 the two-byte
  // numbers with a gap between them, and offsets 10 to 17 the eight-byte run.
  ASSERT_TRUE(
      qvtest::WriteFileBytes(dir.Join(L"v.bin"), std::string("\x01\x02\x03\x04"
                                                             "\x00\x05\x00\x00\x00\x0C"
                                                             "\x01\x02\x03\x04\x05\x06\x07\x08",
                                                             18)));
  struct Case {
    unsigned long long offset;
    const wchar_t* format;
    ZNEndianType order;
    const wchar_t* expected;
  };
  // In the [4] cases, bytes 01 02 03 04 are 0x01020304 = 16909060 big-endian and 0x04030201 =
  // 67305985 little-endian. The two huge skips fail at different stages: 18446744073709551615
  // parses but exceeds the 17 bytes left after the first read, while the twenty nines already
  // overflow in ParseItems. Both expect an empty text although the first [1] could be read.
  const Case cases[] = {
      {0, L"[1][1][1][1]", ZNLittleEndian, L"1 2 3 4"},
      {0, L"[4]", ZNBigEndian, L"16909060"},
      {0, L"[4]", ZNLittleEndian, L"67305985"},
      {0, L"[4]", static_cast<ZNEndianType>(5), L"67305985"},  // only 1 is big-endian
      {4, L"[2](2)[2]", ZNBigEndian, L"5 12"},
      {4, L"[2](2)[2]", ZNLittleEndian, L"1280 3072"},
      {4, L"v[2] . (2) x[2]", ZNBigEndian, L"5 12"},  // text outside items is ignored
      {10, L"[8]", ZNBigEndian, L"72623859790382856"},
      {10, L"[3]", ZNLittleEndian, L"197121"},
      {14, L"[4]", ZNLittleEndian, L"134678021"},  // the last four bytes
      {0, L"(4)", ZNLittleEndian, L""},            // nothing read
      // Reads stay inside the file.
      {15, L"[4]", ZNLittleEndian, L""},
      {18, L"[1]", ZNLittleEndian, L""},
      {100, L"[1]", ZNLittleEndian, L""},
      {0, L"[1](18446744073709551615)[1]", ZNLittleEndian, L""},
      {0, L"[1](99999999999999999999)[1]", ZNLittleEndian, L""},
      // Malformed items.
      {0, L"[1][2", ZNLittleEndian, L""},
      {0, L"[1](2", ZNLittleEndian, L""},
      {0, L"[]", ZNLittleEndian, L""},
      {0, L"[0]", ZNLittleEndian, L""},
      {0, L"[9]", ZNLittleEndian, L""},
      {0, L"[1x]", ZNLittleEndian, L""},
  };
  for (const Case& c : cases) {
    ZNVersionFinderBinary finder(L"v.bin", c.offset, 0, c.format, c.order);
    EXPECT_EQ(c.expected, finder.GetVersion(dir.Path()))
        << c.offset << " " << std::string(c.format, c.format + wcslen(c.format));
  }
}

TEST(ZNVersionFinderBinaryTest, EmptyOrMissingFileGivesNothing) {
  qvtest::ScopedTempDir dir;
  ASSERT_TRUE(qvtest::WriteFileBytes(dir.Join(L"empty.bin"), ""));
  // "(0)" is a valid item that needs no bytes, so the bounds check alone would not refuse it.
  EXPECT_EQ(
      L"",
      ZNVersionFinderBinary(L"empty.bin", 0, 0, L"(0)", ZNLittleEndian).GetVersion(dir.Path()));
  EXPECT_EQ(
      L"",
      ZNVersionFinderBinary(L"missing.bin", 0, 0, L"[1]", ZNLittleEndian).GetVersion(dir.Path()));
  EXPECT_EQ(L"Binay", ZNVersionFinderBinary(L"v.bin", 0, 0, L"[1]", ZNLittleEndian).GetType());
}

}  // namespace
}  // namespace ZnLib
