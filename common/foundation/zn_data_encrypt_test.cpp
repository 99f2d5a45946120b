/*
 * Checks the cipher against a published vector and a fixed digest, then its handling of tails,
 * short input, the default key and whole files. The vector proves the round structure with other
 * boxes, while the digest pins the built-in boxes and key. Since boxes and default key belong to
 * the process, the fixture puts both back after each of its tests. The last test goes beyond the
 * cipher and holds three file readers to the same rule for a file that shrinks while it is read.
 */
#include "common/foundation/zn_data_encrypt.h"

#include <windows.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/foundation/zn_buffer.h"
#include "common/foundation/zn_image_encrypt.h"
#include "common/foundation/zn_md5_utils.h"
#include "common/foundation/zn_xml_rapid_parse.h"
#include "testing/failing_reads.h"
#include "testing/scoped_temp_dir.h"

namespace {

using ZnLib::ZNDataEncrypt;

// Low byte first, the order in which the cipher reads its words: 0x76543210 becomes 10 32 54 76.
void PutLe(unsigned v, unsigned char* p) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The standard boxes of the 64-bit cipher of RFC 8891 (pi0 on the lowest
// nibble), to check the round structure against its published example.
const unsigned char kRfc8891SBoxes[8][16] = {
    {12, 4, 6, 2, 10, 5, 11, 9, 14, 8, 13, 7, 0, 3, 15, 1},
    {6, 8, 2, 3, 9, 10, 5, 12, 1, 14, 4, 7, 11, 13, 0, 15},
    {11, 3, 5, 8, 2, 15, 10, 13, 14, 1, 7, 4, 12, 9, 6, 0},
    {12, 8, 2, 1, 13, 4, 15, 6, 7, 0, 10, 5, 3, 14, 9, 11},
    {7, 15, 5, 10, 8, 1, 6, 13, 0, 9, 3, 14, 11, 4, 2, 12},
    {5, 13, 15, 6, 9, 2, 12, 10, 11, 7, 8, 1, 4, 3, 14, 0},
    {8, 14, 2, 5, 6, 9, 1, 12, 15, 4, 11, 0, 13, 10, 3, 7},
    {1, 7, 14, 13, 0, 5, 8, 3, 4, 15, 10, 6, 9, 12, 11, 2},
};

// Without this reset, a test that replaces the boxes or the key would change the results of those
// run after it in the same process.
class ZNDataEncryptTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ZNDataEncrypt::SetSBoxesForTesting(nullptr);
    ZNDataEncrypt::SetDefaultKey(nullptr);
  }
};

TEST_F(ZNDataEncryptTest, MatchesRfc8891VectorWithItsSBoxes) {
  ZNDataEncrypt::SetSBoxesForTesting(kRfc8891SBoxes);
  const unsigned key[8] = {0xffeeddcc, 0xbbaa9988, 0x77665544, 0x33221100,
                           0xf0f1f2f3, 0xf4f5f6f7, 0xf8f9fafb, 0xfcfdfeff};
  unsigned char plain[8];
  PutLe(0x76543210, plain);
  PutLe(0xfedcba98, plain + 4);
  unsigned char expected[8];
  PutLe(0xc2d8ca3d, expected);
  PutLe(0x4ee901e5, expected + 4);

  const ZNDataEncrypt cipher(key);
  unsigned char out[8] = {};
  ASSERT_TRUE(cipher.EncodeData(plain, out, 8));
  EXPECT_EQ(0, std::memcmp(expected, out, 8));
  // Input and output are the same buffer here, so this also covers deciphering in place.
  ASSERT_TRUE(cipher.DecodeData(out, out, 8));
  EXPECT_EQ(0, std::memcmp(plain, out, 8));
}

// Files shipped under the built-in boxes and key must stay readable: the
// digest of 64 KiB enciphered as the cipher always did.
TEST_F(ZNDataEncryptTest, BuiltInBoxesAndKeyGiveTheShippedCipherText) {
  // 65541 bytes make 8192 whole blocks and a tail of 5. The i >> 8 term shifts the pattern, so one
  // stretch of 256 bytes differs from the next.
  std::string plain(65536 + 5, '\0');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 131 + (i >> 8));
  std::string out(plain.size(), '\0');
  const ZNDataEncrypt cipher;
  ASSERT_TRUE(cipher.EncodeData(reinterpret_cast<const unsigned char*>(plain.data()),
                                reinterpret_cast<unsigned char*>(&out[0]),
                                static_cast<unsigned>(plain.size())));
  // A round trip alone would still pass if both directions changed together; the fixed digest
  // would not. It covers the 5 clear bytes at the end too.
  EXPECT_EQ(L"6A45E060307CDDE29DD4CA4D4DD6321D", ZnLib::ZNMD5Utils::CalcuteMD5String(out));
  ASSERT_TRUE(cipher.DecodeData(reinterpret_cast<const unsigned char*>(out.data()),
                                reinterpret_cast<unsigned char*>(&out[0]),
                                static_cast<unsigned>(out.size())));
  EXPECT_EQ(plain, out);
}

TEST_F(ZNDataEncryptTest, TailStaysInClearAndShortRunsFail) {
  const ZNDataEncrypt cipher;
  const unsigned char text[] = "0123456789abcdefXYZ";  // two blocks and a tail of 3
  unsigned char out[19] = {};
  ASSERT_TRUE(cipher.EncodeData(text, out, 19));
  EXPECT_NE(0, std::memcmp(text, out, 16));
  EXPECT_EQ(0, std::memcmp(text + 16, out + 16, 3));
  // Electronic codebook: each block on its own.
  unsigned char second[8] = {};
  // The second block enciphered alone must equal its result within the longer run, which would
  // fail if blocks were chained.
  ASSERT_TRUE(cipher.EncodeData(text + 8, second, 8));
  EXPECT_EQ(0, std::memcmp(out + 8, second, 8));
  unsigned char back[19] = {};
  ASSERT_TRUE(cipher.DecodeData(out, back, 19));
  EXPECT_EQ(0, std::memcmp(text, back, 19));

  unsigned char small[5] = {};
  // Five bytes are enough to be accepted but hold no whole block, so the output is a plain copy.
  // Three bytes, below, are refused and the output keeps its 7s.
  ASSERT_TRUE(cipher.EncodeData(text, small, 5));
  EXPECT_EQ(0, std::memcmp(text, small, 5));
  unsigned char untouched[3] = {7, 7, 7};
  EXPECT_FALSE(cipher.EncodeData(text, untouched, 3));
  EXPECT_EQ(7, untouched[0]);
  EXPECT_FALSE(cipher.DecodeData(nullptr, untouched, 8));
}

TEST_F(ZNDataEncryptTest, DefaultKeyIsReplaceableSetting) {
  const unsigned char text[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  unsigned char shipped[8], replaced[8], explicitKey[8];
  ASSERT_TRUE(ZNDataEncrypt().EncodeData(text, shipped, 8));
  const unsigned key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ZNDataEncrypt::SetDefaultKey(key);
  // The temporary is built after the key was set, so it takes the new one. Matching the object
  // given the same key explicitly shows that the setting was really used, not merely that
  // something changed.
  ASSERT_TRUE(ZNDataEncrypt().EncodeData(text, replaced, 8));
  ASSERT_TRUE(ZNDataEncrypt(key).EncodeData(text, explicitKey, 8));
  EXPECT_NE(0, std::memcmp(shipped, replaced, 8));
  EXPECT_EQ(0, std::memcmp(explicitKey, replaced, 8));
  ZNDataEncrypt::SetDefaultKey(nullptr);
  unsigned char again[8];
  ASSERT_TRUE(ZNDataEncrypt().EncodeData(text, again, 8));
  EXPECT_EQ(0, std::memcmp(shipped, again, 8));
}

TEST_F(ZNDataEncryptTest, DecodeFileDecipherOrLeavesNoDestination) {
  qvtest::ScopedTempDir dir;
  std::string plain = "<xml>some enciphered settings</xml>!";  // 36 bytes: tail of 4
  std::string cipherText = plain;
  auto* bytes = reinterpret_cast<unsigned char*>(&cipherText[0]);
  // Enciphered in place, so cipherText holds the result and `plain` stays as the text to compare
  // with.
  ASSERT_TRUE(ZNDataEncrypt().EncodeData(bytes, bytes, static_cast<unsigned>(plain.size())));
  ASSERT_TRUE(qvtest::WriteFileBytes(dir.Join(L"c.bin"), cipherText));
  ASSERT_TRUE(ZNDataEncrypt::Decode(dir.Join(L"c.bin"), dir.Join(L"p.xml")));
  EXPECT_EQ(plain, qvtest::ReadFileBytes(dir.Join(L"p.xml")));

  ASSERT_TRUE(qvtest::WriteFileBytes(dir.Join(L"short.bin"), "abc"));
  ASSERT_TRUE(qvtest::WriteFileBytes(dir.Join(L"empty.bin"), ""));
  // short.bin can be read but falls under the cipher's minimum of 4 bytes. The attribute query
  // then confirms that out.xml was not created, not even as an empty file.
  for (const wchar_t* source : {L"missing.bin", L"short.bin", L"empty.bin"}) {
    EXPECT_FALSE(ZNDataEncrypt::Decode(dir.Join(source), dir.Join(L"out.xml")));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(dir.Join(L"out.xml").c_str()));
  }
}

// The whole-file readers take the size first and read up to it: a file
// another writer cut short meanwhile (its reads end early with nothing) is
// a failure, never a wait for bytes that will not come.
TEST(WholeFileReadersTest, AFileCutShortWhileReadFails) {
  qvtest::ScopedTempDir dir;
  const std::wstring path = dir.Join(L"list.xml");
  const std::string text = "<list>" + std::string(100000, ' ') + "</list>";
  ASSERT_TRUE(qvtest::WriteFileBytes(path, text));
  // The text is 100013 bytes long, so these ends fall at the very start, after one byte, and well
  // inside the file.
  for (const unsigned long long end : {0ull, 1ull, 70000ull}) {
    qvtest::ScopedFileEndAt cut(end);
    ZnLib::ZNXmlRapidParse xml;
    EXPECT_FALSE(xml.LoadXmlFile(path)) << end;
    EXPECT_FALSE(ZNDataEncrypt::Decode(path, dir.Join(L"plain"))) << end;
    ZnLib::ZNBuffer<unsigned char> buffer;
    EXPECT_FALSE(ZnLib::ZNImageEncrypt::DecodeFile(path, buffer)) << end;
  }
  // The same file loads once the last cut is out of scope, so the failures above came from the cut
  // and not from the content.
  ZnLib::ZNXmlRapidParse xml;
  EXPECT_TRUE(xml.LoadXmlFile(path));
}

}  // namespace
