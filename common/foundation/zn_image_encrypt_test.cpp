/*
 * Checks whole-file enciphering on small temporary files: the file form against the cipher applied
 * directly, the buffer form against the same bytes, then the way back, in-place use and sources
 * that must fail.
 */
#include "common/foundation/zn_image_encrypt.h"

#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "common/foundation/zn_data_encrypt.h"
#include "testing/scoped_temp_dir.h"

namespace {

using ZnLib::ZNBuffer;
using ZnLib::ZNDataEncrypt;
using ZnLib::ZNImageEncrypt;

std::string Bytes(const ZNBuffer<unsigned char>& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.GetDataLength());
}

TEST(ZNImageEncryptTest, FileAndBufferFormsAgreeAndRoundTrip) {
  qvtest::ScopedTempDir dir;
  // 44 bytes: five blocks of 8 and a tail of 4, so the length is no multiple of the block size.
  const std::string plain = "an image file body, 8-byte blocks and a tail";
  ASSERT_TRUE(qvtest::WriteFileBytes(dir.Join(L"plain.bin"), plain));

  ASSERT_TRUE(ZNImageEncrypt::EncodeFile(dir.Join(L"plain.bin"), dir.Join(L"enc.bin")));
  const std::string enciphered = qvtest::ReadFileBytes(dir.Join(L"enc.bin"));
  std::string expected = plain;
  auto* raw = reinterpret_cast<unsigned char*>(&expected[0]);
  // Enciphers in place: source and target are the same bytes of `expected`.
  ASSERT_TRUE(ZNDataEncrypt().EncodeData(raw, raw, static_cast<unsigned>(expected.size())));
  EXPECT_EQ(expected, enciphered);

  ZNBuffer<unsigned char> buffer;
  ASSERT_TRUE(ZNImageEncrypt::EncodeFile(dir.Join(L"plain.bin"), buffer));
  EXPECT_EQ(expected, Bytes(buffer));
  EXPECT_EQ(plain.size(), buffer.GetCapacity());

  // The buffer still holds the enciphered bytes, so this also covers reuse of a filled one.
  ASSERT_TRUE(ZNImageEncrypt::DecodeFile(dir.Join(L"enc.bin"), buffer));
  EXPECT_EQ(plain, Bytes(buffer));
  ASSERT_TRUE(ZNImageEncrypt::DecodeFile(dir.Join(L"enc.bin"), dir.Join(L"dec.bin")));
  EXPECT_EQ(plain, qvtest::ReadFileBytes(dir.Join(L"dec.bin")));
}

// Creating the destination first would truncate a source that is also the
// destination and lose it.
TEST(ZNImageEncryptTest, InPlaceEncipherKeepsData) {
  qvtest::ScopedTempDir dir;
  const std::wstring path = dir.Join(L"same.bin");
  const std::string plain = "in place file content";
  ASSERT_TRUE(qvtest::WriteFileBytes(path, plain));
  ASSERT_TRUE(ZNImageEncrypt::EncodeFile(path, path));
  // Without this check, an encode and a decode that both did nothing would pass.
  EXPECT_NE(plain, qvtest::ReadFileBytes(path));
  ASSERT_TRUE(ZNImageEncrypt::DecodeFile(path, path));
  EXPECT_EQ(plain, qvtest::ReadFileBytes(path));
}

TEST(ZNImageEncryptTest, UnusableSourcesFailWithoutDestination) {
  qvtest::ScopedTempDir dir;
  ASSERT_TRUE(qvtest::WriteFileBytes(dir.Join(L"short.bin"), "abc"));
  ASSERT_TRUE(qvtest::WriteFileBytes(dir.Join(L"empty.bin"), ""));
  // short.bin has 3 bytes, one below the minimum of 4.
  for (const wchar_t* source : {L"missing.bin", L"short.bin", L"empty.bin"}) {
    EXPECT_FALSE(ZNImageEncrypt::EncodeFile(dir.Join(source), dir.Join(L"out.bin")));
    // out.bin must not exist, as the source has to be read before the destination is created.
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(dir.Join(L"out.bin").c_str()));
    ZNBuffer<unsigned char> buffer;
    EXPECT_FALSE(ZNImageEncrypt::DecodeFile(dir.Join(source), buffer));
  }
}

}  // namespace
