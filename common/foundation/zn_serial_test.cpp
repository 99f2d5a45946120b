/*
 * Pins down the byte layout and the buffer handling of the serializer. Each test writes through
 * the overloads and then compares the resulting bytes, or the length and capacity of the buffer,
 * with values worked out by hand. Together they cover number and text encoding, growth, counting
 * without writing, output into a caller's buffer, and what copies share.
 */
#include "common/foundation/zn_serial.h"

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using ZnLib::ZNBuffer;
using ZnLib::ZNSerial;

// Takes the bytes up to the data length, not the capacity, so spare room never enters a
// comparison.
std::vector<unsigned char> Bytes(const ZNBuffer<unsigned char>& buffer) {
  return std::vector<unsigned char>(buffer.data(), buffer.data() + buffer.GetDataLength());
}

TEST(ZNSerialTest, WritesEachTypeInItsWidthLittleEndian) {
  ZNSerial serial;
  serial.Write('A')
      .Write(static_cast<unsigned char>(0xFE))
      .Write(true)
      .Write(static_cast<short>(-2))
      .Write(static_cast<unsigned short>(0x1234))
      .Write(L'\x20AC')
      .Write(-1)
      .Write(0x01020304u)
      .Write(static_cast<DWORD>(5))
      .Write(1.0f)
      .Write(-2.0)
      .Write(-3LL)
      .Write(0x0102030405060708ULL)
      .Write(std::string("ab"))
      .Write(std::wstring(L"\x4E2D"));
  // Low bytes come first: 0x1234 gives 34 12, and 1.0f, whose bits are 0x3F800000, gives 00 00 80
  // 3F.
  const std::vector<unsigned char> expected = {
      0x41, 0xFE, 0x01, 0xFE, 0xFF, 0x34, 0x12, 0xAC, 0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0x04, 0x03, 0x02, 0x01,
      0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0,
      0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
      0x02, 0x00, 0x00, 0x00, 'a',  'b',  0x01, 0x00, 0x00, 0x00, 0x2D, 0x4E,
  };
  EXPECT_EQ(expected, Bytes(serial.GetBuffer()));
  // The need size stays zero outside counting mode, however much was written.
  EXPECT_EQ(0u, serial.GetNeedSize());
}

TEST(ZNSerialTest, ListsAndMapsOfTexts) {
  ZNSerial serial;
  serial.Write(std::vector<std::wstring>{L"a", L""});
  // The pairs are given with k2 first, yet k1 is expected first because the map sorts its keys.
  serial.Write(std::map<std::wstring, std::wstring>{{L"k2", L"v"}, {L"k1", L""}});
  const std::vector<unsigned char> expected = {
      2, 0, 0, 0, 1, 0, 0, 0, 'a', 0, 0, 0, 0, 0,                                    // list
      2, 0, 0, 0, 2, 0, 0, 0, 'k', 0, '1', 0, 0, 0, 0, 0,                             // k1 = ""
      2, 0, 0, 0, 'k', 0, '2', 0, 1, 0, 0, 0, 'v', 0,                                 // k2 = v
  };
  EXPECT_EQ(expected, Bytes(serial.GetBuffer()));
}

TEST(ZNSerialTest, GrowsInStepsUntilTheItemFits) {
  const std::vector<unsigned char> block(5000, 0x5A);
  ZNSerial serial;
  serial.WriteData(block.data(), 5000);
  // One step of 4096 can't hold 5000 bytes, two can.
  EXPECT_EQ(8192u, serial.GetBuffer().GetCapacity());
  EXPECT_EQ(5000u, serial.GetBuffer().GetDataLength());

  // Far more than one step beyond the free room.
  const std::vector<unsigned char> big(20000, 0xA5);
  serial.WriteData(big.data(), 20000);
  EXPECT_EQ(25000u, serial.GetBuffer().GetDataLength());
  // 25000 bytes are needed: four more steps reach only 24576, the fifth gives 28672.
  EXPECT_EQ(8192u + 5 * 4096, serial.GetBuffer().GetCapacity());
  EXPECT_EQ(0x5A, serial.GetBuffer()[4999]);
  EXPECT_EQ(0xA5, serial.GetBuffer()[24999]);

  ZNSerial text;
  text.Write(std::wstring(3000, L'w'));
  // A 4-byte count plus 3000 units of two bytes.
  EXPECT_EQ(6004u, text.GetBuffer().GetDataLength());
  EXPECT_EQ(8192u, text.GetBuffer().GetCapacity());
}

TEST(ZNSerialTest, CountingModeWritesNothing) {
  ZNSerial counter(4096, true);
  counter.Write(std::wstring(L"12345"));
  // 4 bytes of count plus 5 units of two bytes.
  EXPECT_EQ(14u, counter.GetNeedSize());
  counter.Write(1.0).Write(std::string("abc")).WriteData("xy", 2);
  // The double takes 8, the string 4 + 3, and the raw data 2 with no length in front.
  EXPECT_EQ(14u + 8 + 7 + 2, counter.GetNeedSize());
  EXPECT_EQ(0u, counter.GetBuffer().GetDataLength());
}

TEST(ZNSerialTest, WritesBehindTheCallersData) {
  ZNBuffer<unsigned char> target(2);
  target.data()[0] = 0x11;
  target.SetDataLength(1);
  {
    ZNSerial serial(target);
    serial.Write(static_cast<unsigned short>(0x2233));
  }
  EXPECT_EQ((std::vector<unsigned char>{0x11, 0x33, 0x22}), Bytes(target));
  // Growth adds whole steps to the caller's capacity of 2 and doesn't round it to a multiple of
  // 4096.
  EXPECT_EQ(2u + 4096, target.GetCapacity());
}

TEST(ZNSerialTest, CopiesNeverShareAnOwnBuffer) {
  ZNSerial* source = new ZNSerial;
  source->Write(1);
  ZNSerial copy(*source);
  source->Write(2);
  // With the source gone, a copy still pointing at its buffer would write into freed memory.
  delete source;
  copy.Write(3);
  EXPECT_EQ((std::vector<unsigned char>{1, 0, 0, 0, 3, 0, 0, 0}), Bytes(copy.GetBuffer()));

  ZNSerial assigned;
  assigned.Write('z');
  assigned = copy;
  assigned.Write('!');
  EXPECT_EQ(8u, copy.GetBuffer().GetDataLength());
  // Assignment replaced the 'z': 8 copied bytes plus the '!'.
  EXPECT_EQ(9u, assigned.GetBuffer().GetDataLength());

  // A copy of one that writes to a caller's buffer keeps writing there.
  ZNBuffer<unsigned char> target;
  ZNSerial onTarget(target);
  ZNSerial second(onTarget);
  second.Write('q');
  EXPECT_EQ(&target, &onTarget.GetBuffer());
  EXPECT_EQ(1u, target.GetDataLength());
}

}  // namespace
