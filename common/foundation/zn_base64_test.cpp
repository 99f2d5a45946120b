/*
 * Checks the Base64 codec in three ways: fixed pairs in both directions, short or malformed text
 * given to the decoder, and an object that hands out pointers to its own buffer. The static calls
 * write into arrays on the stack, so those tests compare the returned count as well as the bytes.
 * The tables and AllBytes serve encoding and decoding alike, which holds both directions to the
 * same pairs. PageEndText makes a read past the input crash the test, and the last two tests use
 * one object for several calls, where an earlier result can become the next source.
 */
#include "common/foundation/zn_base64.h"

#include <windows.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

using ZnLib::ZNBase64;

// RFC 4648 section 10.
const struct {
  // The tests measure both members with strlen, so no vector here may contain a zero byte;
  // AllBytes covers that value.
  const char* bytes;
  const char* text;
} kRfc4648Vectors[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

// Bytes 0x00..0xFF, encoded with Python's base64.b64encode.
const char kAllBytesEncoded[] =
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BB"
    "QkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKD"
    "hIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TF"
    "xsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/w==";

// Built byte by byte because the first byte is 0, at which a string made from a C literal would
// end. Index and value agree: bytes[65] is 'A'.
std::string AllBytes() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes;
}

// Places text so that it ends exactly where an inaccessible page begins: any
// read past its end faults.
class PageEndText {
 public:
  // Commits two pages, closes the second and copies the text to the tail of the first. With
  // 4096-byte pages and "QUI", the text starts at offset 4093 and offset 4096 already faults. The
  // text must fit into one page.
  explicit PageEndText(const std::string& text) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    page_ = info.dwPageSize;
    base_ = static_cast<char*>(
        VirtualAlloc(nullptr, page_ * 2, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    // VirtualProtect fails without a place to store the old protection, so `old` is passed
    // although nothing reads it.
    VirtualProtect(base_ + page_, page_, PAGE_NOACCESS, &old);
    text_ = base_ + page_ - text.size();
    std::memcpy(text_, text.data(), text.size());
  }
  // MEM_RELEASE requires size 0 and the exact address VirtualAlloc returned, which is why base_ is
  // kept beside text_.
  ~PageEndText() { VirtualFree(base_, 0, MEM_RELEASE); }
  // A copy would share base_, and the second destructor would release the same pages again.
  PageEndText(const PageEndText&) = delete;
  PageEndText& operator=(const PageEndText&) = delete;

  // No NUL follows the text, so callers must pass its length: strlen on this pointer would run
  // into the closed page.
  const char* get() const { return text_; }

 private:
  size_t page_ = 0;
  char* base_ = nullptr;
  char* text_ = nullptr;
};

TEST(ZNBase64Test, EncodesRfc4648Vectors) {
  for (const auto& v : kRfc4648Vectors) {
    char out[16];
    // The filler makes a missing terminator visible: without it, a zero already on the stack could
    // end the string by luck.
    std::memset(out, '#', sizeof(out));
    const int length = static_cast<int>(std::strlen(v.bytes));
    // The count leaves out the terminator: "foob" must give 8, for "Zm9vYg==".
    EXPECT_EQ(static_cast<int>(std::strlen(v.text)), ZNBase64::Encode2(out, v.bytes, length));
    // The empty vector skips this part: Encode refuses length 0, as a later test shows, and
    // nothing is expected of the text left in `out`.
    if (length > 0) {
      EXPECT_STREQ(v.text, out) << v.bytes;
      unsigned char raw[16];
      EXPECT_TRUE(ZNBase64::Encode(raw, reinterpret_cast<const unsigned char*>(v.bytes), length));
      EXPECT_STREQ(v.text, reinterpret_cast<const char*>(raw));
    }
  }
  char out[16];
  EXPECT_EQ(8, ZNBase64::Encode2(out, "abcd", 0));  // 0: up to the NUL
  // One byte still fills a whole group of four characters, two of them padding.
  EXPECT_EQ(4, ZNBase64::Encode2(out, "a", 1));
}

TEST(ZNBase64Test, DecodesRfc4648Vectors) {
  for (const auto& v : kRfc4648Vectors) {
    char out[16];
    std::memset(out, '#', sizeof(out));
    const int length = static_cast<int>(std::strlen(v.bytes));
    EXPECT_EQ(length, ZNBase64::Decode(out, v.text, static_cast<int>(std::strlen(v.text))))
        << v.text;
    EXPECT_EQ(std::string(v.bytes), std::string(out, length));
    EXPECT_EQ('\0', out[length]);
  }
}

TEST(ZNBase64Test, AllByteValuesAgainstPython) {
  const std::string bytes = AllBytes();
  // 256 bytes make 85 full groups and one of a single byte, so 86 * 4 = 344 characters and the NUL
  // fit.
  char encoded[400];
  ASSERT_EQ(344, ZNBase64::Encode2(encoded, bytes.data(), 256));
  EXPECT_STREQ(kAllBytesEncoded, encoded);

  char decoded[300];
  // Length 0 lets the decoder find the end of the text itself. The last group "/w==" holds one
  // byte: 85 * 3 + 1 = 256.
  ASSERT_EQ(256, ZNBase64::Decode(decoded, kAllBytesEncoded, 0));
  EXPECT_EQ(bytes, std::string(decoded, 256));
}

TEST(ZNBase64Test, EncodeRejectsEmptyOrNullInput) {
  // The word shows that the refused calls leave the output untouched.
  unsigned char out[8] = "keep";
  EXPECT_FALSE(ZNBase64::Encode(out, reinterpret_cast<const unsigned char*>("a"), 0));
  EXPECT_FALSE(ZNBase64::Encode(out, nullptr, 1));
  EXPECT_FALSE(ZNBase64::Encode(nullptr, reinterpret_cast<const unsigned char*>("a"), 1));
  EXPECT_STREQ("keep", reinterpret_cast<const char*>(out));
  char text[8];
  EXPECT_EQ(0, ZNBase64::Encode2(text, "", 0));
  EXPECT_EQ(0, ZNBase64::Encode2(text, nullptr, 1));
}

TEST(ZNBase64Test, LastGroupAndMalformedInput) {
  // `length` is the number of characters offered, which can be less than the text holds. In the
  // last case five characters of "QUJDRA==" are offered: "QUJD" gives three bytes and the lone "R"
  // none.
  struct Case {
    const char* text;
    int length;
    const char* bytes;
    int count;
  } cases[] = {
      {"QUI=", 4, "AB", 2},
      {"QQ==", 4, "A", 1},
      {"QUI", 3, "AB", 2},       // unpadded last group
      {"QQ", 2, "A", 1},
      {"Q", 1, "", 0},           // one character holds no byte
      {"QUJDRA", 6, "ABCD", 4},
      {"QUJD*QUJD", 9, "ABC", 3},  // stops at a character outside the alphabet
      {"QQ==QUJD", 8, "A", 1},     // padding ends the data
      {"QUJDRA==", 5, "ABC", 3},   // the length limits the input
  };
  for (const Case& c : cases) {
    char out[16];
    ASSERT_EQ(c.count, ZNBase64::Decode(out, c.text, c.length)) << c.text;
    EXPECT_EQ(std::string(c.bytes), std::string(out, c.count)) << c.text;
    EXPECT_EQ('\0', out[c.count]);
  }
}

// The last groups have 2, 3, 1 and 2 characters, the cases in which a decoder that fetches four at
// a time would cross the end.
TEST(ZNBase64Test, UnpaddedInputIsNeverReadPastItsEnd) {
  const struct {
    const char* text;
    int count;
  } cases[] = {{"QQ", 1}, {"QUI", 2}, {"Q", 0}, {"QUJDRA", 4}};
  for (const auto& c : cases) {
    // A read past the end faults and ends the test program.
    PageEndText input(c.text);
    char out[16];
    EXPECT_EQ(c.count, ZNBase64::Decode(out, input.get(), static_cast<int>(std::strlen(c.text))))
        << c.text;
  }
}

TEST(ZNBase64Test, OwnedBufferRoundTrip) {
  ZNBase64 codec;
  EXPECT_STREQ("Zm9vYmFy", codec.Encrypt("foobar", 0));
  int length = -1;
  const char* decoded = codec.Decrypt("Zm9vYmFy", 0, length);
  ASSERT_NE(nullptr, decoded);
  EXPECT_EQ(6, length);
  EXPECT_STREQ("foobar", decoded);
  EXPECT_STREQ("fo", codec.Decrypt("Zm8=", 4));

  // Larger than the first 512-byte buffer: it is replaced by a larger one.
  const std::string big(300, 'x');
  const char* encoded = codec.Encrypt(big.data(), 300);
  ASSERT_NE(nullptr, encoded);
  // Copied out so that the decode below reads text held outside the codec; the next test covers a
  // source inside it.
  const std::string text(encoded);
  // 300 bytes are 100 full groups, hence 400 characters and no padding. Each "xxx" becomes "eHh4",
  // so the text must begin with that group repeated.
  EXPECT_EQ(400u, text.size());
  EXPECT_EQ(0u, text.find("eHh4eHh4eHh4eHh4eHh4"));
  decoded = codec.Decrypt(text.data(), 400, length);
  ASSERT_NE(nullptr, decoded);
  EXPECT_EQ(300, length);
  EXPECT_EQ(big, std::string(decoded, 300));

  EXPECT_EQ(nullptr, codec.Encrypt(nullptr, 3));
  EXPECT_EQ(nullptr, codec.Encrypt("", 0));
  EXPECT_EQ(nullptr, codec.Decrypt(nullptr, 3));
  EXPECT_EQ(nullptr, codec.Decrypt("*", 1, length));
  // `length` still held 300 from the decode above, so 0 proves that a failed decode resets it.
  EXPECT_EQ(0, length);
}

// A result fed back into the same object: the encoder would overwrite the text
// it reads, and a decode that outgrows the buffer would read it after freeing.
TEST(ZNBase64Test, OwnResultAsSource) {
  const std::string big(300, 'x');  // encodes to 400 characters: the buffer grows
  ZNBase64 codec;
  const char* encoded = codec.Encrypt(big.data(), 300);
  ASSERT_NE(nullptr, encoded);
  // Saved now, since the calls below work on the buffer that `encoded` points into.
  const std::string expected_text(encoded);

  int length = -1;
  const char* decoded = codec.Decrypt(encoded, 0, length);
  ASSERT_NE(nullptr, decoded);
  // A fatal check, because the next line reads 300 bytes from `decoded`.
  ASSERT_EQ(300, length);
  EXPECT_EQ(big, std::string(decoded, 300));

  const char* again = codec.Encrypt(decoded, 300);
  ASSERT_NE(nullptr, again);
  EXPECT_EQ(expected_text, again);

  // A source that starts inside the buffer, not at its start.
  const char* foobar = codec.Decrypt("Zm9vYmFy", 0);
  ASSERT_NE(nullptr, foobar);
  // The source is "obar": "oba" gives "b2Jh" and the remaining "r" gives "cg==".
  EXPECT_STREQ("b2Jhcg==", codec.Encrypt(foobar + 2, 4));
}

}  // namespace
