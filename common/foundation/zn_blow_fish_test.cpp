/*
 * Checks the cipher against published vectors, then its zero padding, in-place use and refusal of
 * an empty key. The vectors are stored as printed hex; FromHex turns them into bytes and
 * SwapHalves moves blocks between the published byte order and that of the class. One test avoids
 * the helper and compares raw output bytes, so the byte order is also fixed independently of it.
 */
#include "common/foundation/zn_blow_fish.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using ZnLib::ZNBlowFish;

// Reads two digits per byte, so "4EF9" gives 0x4E, 0xF9; an odd last digit is dropped.
std::vector<unsigned char> FromHex(const char* hex) {
  std::vector<unsigned char> bytes;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
    bytes.push_back(static_cast<unsigned char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  }
  return bytes;
}

// Our blocks are little-endian halves; the published vectors are big-endian.
void SwapHalves(std::vector<unsigned char>& block) {
  // Needs a block of 8 bytes. 4E F9 97 45 becomes 45 97 F9 4E, and a second call restores it, so
  // one function serves both directions.
  std::swap(block[0], block[3]);
  std::swap(block[1], block[2]);
  std::swap(block[4], block[7]);
  std::swap(block[5], block[6]);
}

TEST(ZNBlowFishTest, MatchesPublishedVectorsWithHalvesByteReversed) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  const Case cases[] = {
      {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
      {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
      {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
      {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
      {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> key = FromHex(c.key);
    std::vector<unsigned char> block = FromHex(c.plain);
    ZNBlowFish fish;
    ASSERT_TRUE(fish.Initialize(key.data(), static_cast<int>(key.size())));
    // Only the block is swapped, before and after enciphering; the key bytes go in as printed.
    SwapHalves(block);
    std::vector<unsigned char> out(8);
    ASSERT_EQ(8u, fish.Encode(block.data(), 8, out.data()));
    SwapHalves(out);
    EXPECT_EQ(FromHex(c.cipher), out) << c.key;
  }
}

TEST(ZNBlowFishTest, ZeroKeyAndBlockGiveLittleEndianBytes) {
  unsigned char key[8] = {};
  unsigned char block[8] = {};
  ZNBlowFish fish;
  ASSERT_TRUE(fish.Initialize(key, 8));
  fish.Encode(block, 8, block);
  // The first published result, 4EF99745 6198DD78, with the bytes of each half reversed.
  const unsigned char expected[8] = {0x45, 0x97, 0xF9, 0x4E, 0x78, 0xDD, 0x98, 0x61};
  EXPECT_EQ(0, std::memcmp(expected, block, 8));
}

TEST(ZNBlowFishTest, PadsWithZerosAndRoundTripsInPlaceOrNot) {
  EXPECT_EQ(0u, ZNBlowFish::GetOutputLength(0));
  EXPECT_EQ(8u, ZNBlowFish::GetOutputLength(1));
  EXPECT_EQ(8u, ZNBlowFish::GetOutputLength(8));
  EXPECT_EQ(16u, ZNBlowFish::GetOutputLength(9));

  const unsigned char key[] = "a longer key, cycled";
  ZNBlowFish fish;
  // Subtracting one leaves out the literal's NUL, which makes the key 20 bytes long.
  ASSERT_TRUE(fish.Initialize(key, sizeof(key) - 1));
  // The 0xAA bytes lie past the length of 5 but inside the first block. The cipher must put zeros
  // in their place, or the decoded block below would show them.
  unsigned char input[16] = {'h', 'e', 'l', 'l', 'o', 0xAA, 0xAA, 0xAA};
  unsigned char output[16] = {};
  EXPECT_EQ(0u, fish.Encode(input, 0, output));
  ASSERT_EQ(8u, fish.Encode(input, 5, output));
  unsigned char inPlace[16] = {'h', 'e', 'l', 'l', 'o', 0xAA, 0xAA, 0xAA};
  ASSERT_EQ(8u, fish.Encode(inPlace, 5, inPlace));
  // Both runs must agree, although the in-place one has to overwrite its own 0xAA bytes with
  // padding.
  EXPECT_EQ(0, std::memcmp(output, inPlace, 8));

  unsigned char plain[8] = {};
  ASSERT_TRUE(fish.Decode(output, 8, plain));
  const unsigned char expected[8] = {'h', 'e', 'l', 'l', 'o', 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(expected, plain, 8));
}

TEST(ZNBlowFishTest, EmptyKeyFailsAndLeavesObjectUnkeyed) {
  ZNBlowFish fish;
  unsigned char key[1] = {1};
  EXPECT_FALSE(fish.Initialize(key, 0));
  EXPECT_FALSE(fish.Initialize(nullptr, 4));
  unsigned char block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // An unkeyed object reports this through its result: 0 bytes from Encode, false from Decode.
  EXPECT_EQ(0u, fish.Encode(block, 8, block));
  EXPECT_FALSE(fish.Decode(block, 8, block));
}

}  // namespace
