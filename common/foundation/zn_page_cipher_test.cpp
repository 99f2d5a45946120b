/*
 * Tests the page cipher from its parts upwards: RC4 and AES-128 against published vectors, then
 * key derivation, page keys and initial vectors against fixed answers, and last whole pages. The
 * AES tests also compare the table code with the processor's instructions, since stored pages must
 * not depend on the machine. The page tests encrypt and decrypt one buffer in place, so a plain
 * copy is kept for comparison. Page 1 gets separate tests because part of its header stays
 * readable and because two layouts of it must be accepted.
 */
#include "common/foundation/internal/zn_page_cipher.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace ZnLib::internal;

// Turns pairs of hex digits into bytes. An odd last digit is dropped by the i + 1 bound, and a
// pair that does not start with a hex digit makes std::stoul throw.
std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::string ToHex(const uint8_t* data, size_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += kHex[data[i] >> 4];
    text += kHex[data[i] & 0x0F];
  }
  return text;
}

std::string ToHex(const std::vector<uint8_t>& bytes) { return ToHex(bytes.data(), bytes.size()); }

// Passes the length explicitly, so an empty text is a valid input too.
std::string DerivedKey(const std::string& text) {
  uint8_t key[16];
  PageCipherDeriveKey(text.data(), text.size(), key);
  return ToHex(key, 16);
}

// RFC 6229: keystream bytes at several offsets for three keys.
TEST(PageCipherPartsTest, Rc4MatchesRfc6229) {
  struct Case {
    const char* key;
    // Position in the keystream of the 16 expected bytes, counted from the first byte after
    // keying.
    size_t offset;
    const char* stream;
  };
  const Case cases[] = {
      {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
      {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
      {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
      {"0102030405", 4096, "ff25b58995996707e51fbdf08b34d875"},
      {"0102030405060708", 0, "97ab8a1bf0afb96132f2f67258da15a8"},
      {"0102030405060708", 256, "d0a990ff2c05fef5b90373c9ff4b870a"},
      {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
      {"0102030405060708090a0b0c0d0e0f10", 4096, "a36a4c301ae8ac13610ccbc12256cacc"},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> key = Hex(c.key);
    // RC4 XORs its keystream into the buffer, so a buffer of zeros becomes the keystream itself.
    // It has to reach 16 bytes past the offset because the cipher cannot skip ahead. For offset
    // 4096 the two calls take 2048 and 2064 bytes; for offset 0 the first call is empty.
    std::vector<uint8_t> stream(c.offset + 16, 0);
    Rc4 rc4(key.data(), key.size());
    // In two pieces: the keystream must run on across calls.
    rc4.Apply(stream.data(), c.offset / 2);
    rc4.Apply(stream.data() + c.offset / 2, stream.size() - c.offset / 2);
    EXPECT_EQ(c.stream, ToHex(stream.data() + c.offset, 16)) << c.key << " @" << c.offset;
  }
}

TEST(PageCipherPartsTest, Aes128MatchesFips197) {
  const std::vector<uint8_t> key = Hex("000102030405060708090a0b0c0d0e0f");
  const std::vector<uint8_t> plain = Hex("00112233445566778899aabbccddeeff");
  uint8_t out[16];
  Aes128 aes;
  aes.SetEncryptKey(key.data());
  aes.EncryptBlock(plain.data(), out);
  EXPECT_EQ("69c4e0d86a7b0430d8cdb78070b4c55a", ToHex(out, 16));
  // The same object is keyed again: encryption and decryption need different round keys, so the
  // key must be set for the direction before a block is processed.
  aes.SetDecryptKey(key.data());
  // Input and output are the same array, so this also covers decrypting a block in place.
  aes.DecryptBlock(out, out);
  EXPECT_EQ(ToHex(plain), ToHex(out, 16));
}

TEST(PageCipherPartsTest, CbcMatchesSp800_38a) {
  const std::vector<uint8_t> key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
  const std::vector<uint8_t> iv = Hex("000102030405060708090a0b0c0d0e0f");
  const std::string plain =
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
  const std::string cipher =
      "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
      "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7";
  // The tables, and the processor's AES instructions where it has them.
  for (bool instructions : {false, true}) {
    // Built anew for each round because both CBC calls overwrite it; decryption then starts from
    // the ciphertext just checked.
    std::vector<uint8_t> data = Hex(plain);
    Aes128 aes(instructions);
    aes.SetEncryptKey(key.data());
    Aes128CbcEncrypt(aes, iv.data(), data.data(), data.size());  // F.2.1
    EXPECT_EQ(cipher, ToHex(data)) << instructions;
    aes.SetDecryptKey(key.data());
    Aes128CbcDecrypt(aes, iv.data(), data.data(), data.size());  // F.2.2
    EXPECT_EQ(plain, ToHex(data)) << instructions;
  }
}

// Pages go through the AES instructions where the processor has them: they
// must give the tables' bytes for every length the page code uses, including
// decryption's four-block steps and the single blocks after them.
TEST(PageCipherPartsTest, InstructionsGiveTheTablesBytes) {
  // Passing true is a request, and UsesInstructions tells whether it was met. Without this check
  // the test would compare the tables with themselves.
  if (!Aes128(true).UsesInstructions()) {
    GTEST_SKIP() << "this processor has no AES instructions: the tables alone are used";
  }
  uint8_t key[16];
  uint8_t iv[16];
  std::vector<uint8_t> plain(4096 + 48);
  // A small xorshift generator with a fixed seed gives the same bytes on every run, so a failure
  // can be repeated. The seed must not be 0, as the state would then stay 0.
  uint32_t x = 2463534242u;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return static_cast<uint8_t>(x);
  };
  for (uint8_t& b : key) b = next();
  for (uint8_t& b : iv) b = next();
  for (uint8_t& b : plain) b = next();
  // Lengths are multiples of the 16-byte block. 48 is three single blocks, 64 one four-block step,
  // and 80 a step plus one block. 1008 and 4080 are what remains of 1024- and 4096-byte pages
  // after their first block; both leave three single blocks after the last step.
  for (size_t length : {16u, 48u, 64u, 80u, 1008u, 1024u, 4080u, 4096u, 4096u + 48u}) {
    std::vector<uint8_t> tables(plain.begin(), plain.begin() + length);
    std::vector<uint8_t> instructions = tables;
    Aes128 soft(false);
    Aes128 hard(true);
    soft.SetEncryptKey(key);
    hard.SetEncryptKey(key);
    Aes128CbcEncrypt(soft, iv, tables.data(), length);
    Aes128CbcEncrypt(hard, iv, instructions.data(), length);
    ASSERT_EQ(ToHex(tables), ToHex(instructions)) << "encrypting " << length;
    soft.SetDecryptKey(key);
    hard.SetDecryptKey(key);
    Aes128CbcDecrypt(soft, iv, tables.data(), length);
    Aes128CbcDecrypt(hard, iv, instructions.data(), length);
    ASSERT_EQ(ToHex(tables), ToHex(instructions)) << "decrypting " << length;
    // Agreement alone could mean that both are wrong in the same way, so the round trip is checked
    // against the plain bytes as well.
    EXPECT_EQ(ToHex(std::vector<uint8_t>(plain.begin(), plain.begin() + length)), ToHex(tables));
  }
}

TEST(PageCipherTest, KeyDerivationKnownAnswers) {
  EXPECT_EQ("1ed0b3d11eb935d323e975766e80cc70", DerivedKey(""));
  EXPECT_EQ("cb2b71233ac2ec0421853a36332072f6", DerivedKey("test"));

  // Only the first 32 bytes of a key text count, and all of them do.
  const std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  // The text has 40 characters, so cutting it to 32 must not change the key, while cutting it to
  // 31 must.
  EXPECT_EQ(DerivedKey(forty.substr(0, 32)), DerivedKey(forty));
  EXPECT_NE(DerivedKey(forty.substr(0, 31)), DerivedKey(forty.substr(0, 32)));
}

TEST(PageCipherTest, PageKeyAndInitialVectorKnownAnswers) {
  uint8_t key[16];
  PageCipherDeriveKey("test", 4, key);
  uint8_t pageKey[16];
  PageCipherPageKey(key, 1, pageKey);
  EXPECT_EQ("e5f4296a898ddb8d7266b9b5787ff5bc", ToHex(pageKey, 16));

  uint8_t iv[16];
  // The vector is made from the page number alone; the key has no part in it.
  PageCipherInitialVector(1, iv);
  EXPECT_EQ("20d7420f9c37a35dca6fe92a1c6999a9", ToHex(iv, 16));
  PageCipherInitialVector(2, iv);
  EXPECT_EQ("b2547aac5270eef583e1d267a725d988", ToHex(iv, 16));
}

// A page 1 as SQLite writes it: 4096-byte pages, header bytes 16 to 23 as
// they always are (64, 32, 32 at 21 to 23).
std::vector<uint8_t> PlainPageOne(size_t pageSize) {
  // Filler goes in first, then the magic text and the header bytes over it. The size is stored in
  // two bytes: 4096 gives 16 and 0, while 65536 does not fit and gives 0 and 1, which is how
  // SQLite writes that size.
  std::vector<uint8_t> page(pageSize);
  for (size_t i = 0; i < pageSize; ++i) page[i] = static_cast<uint8_t>(i * 31 + 7);
  // The text has 15 characters; the length of 16 takes in the terminating zero, which belongs to
  // the magic.
  const std::string magic("SQLite format 3", 16);
  std::copy(magic.begin(), magic.end(), page.begin());
  const uint8_t header[8] = {static_cast<uint8_t>(pageSize >> 8),
                             static_cast<uint8_t>(pageSize >> 16),
                             1,
                             1,
                             0,
                             64,
                             32,
                             32};
  std::copy(header, header + 8, page.begin() + 16);
  return page;
}

TEST(PageCipherTest, PageOneLayoutKeepsHeaderBytesInPlain) {
  uint8_t key[16];
  PageCipherDeriveKey("test", 4, key);
  for (size_t pageSize : {512u, 4096u, 65536u}) {
    const std::vector<uint8_t> plain = PlainPageOne(pageSize);

    // Built by hand: first block as one chain, the rest as a second chain;
    // the second chain's first 8 bytes take the place of the first block's
    // second half.
    std::vector<uint8_t> first(plain.begin(), plain.begin() + 16);
    std::vector<uint8_t> rest(plain.begin() + 16, plain.end());
    PageCipherAes(1, true, key, first.data(), first.size());
    PageCipherAes(1, true, key, rest.data(), rest.size());
    // The stored page is bytes 0 to 7 from the first chain, 8 to 15 from the start of the second,
    // 16 to 23 in plain, and the second chain's remainder from 24 on. That adds up to the page
    // size again, since the second chain is 16 bytes shorter than the page.
    std::vector<uint8_t> expected(first.begin(), first.begin() + 8);
    expected.insert(expected.end(), rest.begin(), rest.begin() + 8);
    expected.insert(expected.end(), plain.begin() + 16, plain.begin() + 24);
    expected.insert(expected.end(), rest.begin() + 8, rest.end());

    std::vector<uint8_t> page = plain;
    PageCipherEncryptPage(1, key, page.data(), page.size());
    EXPECT_EQ(ToHex(expected), ToHex(page)) << pageSize;
    EXPECT_TRUE(PageCipherHasPlainHeader(page.data()));

    // Half of the first chain's block is not stored, yet the whole page must come back.
    PageCipherDecryptPage(1, key, page.data(), page.size());
    EXPECT_EQ(ToHex(plain), ToHex(page)) << pageSize;
  }
}

TEST(PageCipherTest, PageOneEncipheredWholeIsReadToo) {
  uint8_t key[16];
  PageCipherDeriveKey("test", 4, key);
  const std::vector<uint8_t> plain = PlainPageOne(1024);
  std::vector<uint8_t> page = plain;
  PageCipherAes(1, true, key, page.data(), page.size());
  // Decryption is not told which layout it gets and has to judge by the page, so this makes sure
  // that the page does not look like the one with a plain header.
  ASSERT_FALSE(PageCipherHasPlainHeader(page.data()));
  PageCipherDecryptPage(1, key, page.data(), page.size());
  EXPECT_EQ(ToHex(plain), ToHex(page));
}

TEST(PageCipherTest, WrongKeyLeavesPageOneUnrecognisable) {
  uint8_t key[16];
  uint8_t other[16];
  PageCipherDeriveKey("test", 4, key);
  // The two texts differ in the case of one letter, which must be enough to give another key.
  PageCipherDeriveKey("tesT", 4, other);
  std::vector<uint8_t> page = PlainPageOne(4096);
  PageCipherEncryptPage(1, key, page.data(), page.size());
  PageCipherDecryptPage(1, other, page.data(), page.size());
  EXPECT_NE(std::string("SQLite format 3", 16), std::string(page.begin(), page.begin() + 16));
}

TEST(PageCipherTest, PageDeciphersOnlyUnderItsOwnNumber) {
  uint8_t key[16];
  PageCipherDeriveKey("test", 4, key);
  std::vector<uint8_t> plain(2048);
  // The values wrap at 256, so the page holds eight equal runs of 256 bytes.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> stored = plain;
  PageCipherEncryptPage(5, key, stored.data(), stored.size());
  EXPECT_NE(ToHex(plain), ToHex(stored));

  // Both neighbours of page 5 are tried, and page 1, which has its own layout.
  for (uint32_t page : {1u, 4u, 6u}) {
    // Works on a copy, because decryption overwrites the buffer and the stored page is needed
    // again below.
    std::vector<uint8_t> misplaced = stored;
    PageCipherDecryptPage(page, key, misplaced.data(), misplaced.size());
    EXPECT_NE(ToHex(plain), ToHex(misplaced)) << page;
  }
  PageCipherDecryptPage(5, key, stored.data(), stored.size());
  EXPECT_EQ(ToHex(plain), ToHex(stored));
}

}  // namespace
