#ifndef COMMON_FOUNDATION_INTERNAL_ZN_PAGE_CIPHER_H_
#define COMMON_FOUNDATION_INTERNAL_ZN_PAGE_CIPHER_H_

// The database page cipher: the published AES-128 page scheme that stored
// databases use byte for byte. A 16-byte database key is derived from the
// key text with MD5 and RC4; each page is enciphered with AES-128 in CBC mode
// under its own key and initial vector, both made from its page number, so a
// page deciphers only in its own place. Page 1 keeps its bytes 16 to 23 (page
// size, format versions, reserved space, payload fractions) in plain so that
// the page size can be read without the key.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/foundation/internal/zn_aes128.h"
#include "common/foundation/internal/zn_rc4.h"
#include "common/foundation/zn_md5.h"

namespace ZnLib {
namespace internal {

const size_t kPageCipherKeySize = 16;
const size_t kPageCipherMaxKeyText = 32;

// The password padding string of the PDF standard security handler.
inline constexpr uint8_t kPageCipherPadding[32] = {
    0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E, 0x56, 0xFF, 0xFA, 0x01, 0x08,
    0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68, 0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};

inline constexpr uint8_t kPageCipherSalt[4] = {0x73, 0x41, 0x6C, 0x54};

inline void PageCipherMd5(const uint8_t* data, size_t length, uint8_t digest[16]) {
  ZNMD5 md5;
  md5.Init();
  md5.Update(data, static_cast<unsigned>(length));
  md5.Finish();
  std::memcpy(digest, md5.GetValue(), 16);
}

inline void PageCipherStore32(uint32_t v, uint8_t* p) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// The 16-byte database key of a key text. Only the first 32 bytes of the text
// count.
inline void PageCipherDeriveKey(const void* keyText, size_t length, uint8_t key[16]) {
  if (length > kPageCipherMaxKeyText) length = kPageCipherMaxKeyText;
  uint8_t userPad[32];
  if (length > 0) std::memcpy(userPad, keyText, length);
  std::memcpy(userPad + length, kPageCipherPadding, 32 - length);

  uint8_t digest[16];
  PageCipherMd5(kPageCipherPadding, 32, digest);
  for (int i = 0; i < 50; ++i) PageCipherMd5(digest, 16, digest);

  uint8_t both[64];
  std::memcpy(both, userPad, 32);
  uint8_t* ownerKey = both + 32;
  std::memcpy(ownerKey, userPad, 32);
  for (uint8_t round = 0; round < 20; ++round) {
    uint8_t rc4Key[16];
    for (int i = 0; i < 16; ++i) rc4Key[i] = digest[i] ^ round;
    Rc4(rc4Key, sizeof(rc4Key)).Apply(ownerKey, 32);
  }

  PageCipherMd5(both, sizeof(both), digest);
  for (int i = 0; i < 50; ++i) PageCipherMd5(digest, 16, digest);
  std::memcpy(key, digest, 16);
}

inline void PageCipherPageKey(const uint8_t key[16], uint32_t page, uint8_t pageKey[16]) {
  uint8_t material[24];
  std::memcpy(material, key, 16);
  PageCipherStore32(page, material + 16);
  std::memcpy(material + 20, kPageCipherSalt, 4);
  PageCipherMd5(material, sizeof(material), pageKey);
}

// L'Ecuyer's multiplicative generator seeded with the page number.
inline void PageCipherInitialVector(uint32_t page, uint8_t iv[16]) {
  uint8_t seed[16];
  int64_t z = int64_t(page) + 1;
  for (int i = 0; i < 4; ++i) {
    const int64_t q = z / 52774;
    z = 40692 * (z - 52774 * q) - 3791 * q;
    if (z < 0) z += 2147483399;
    PageCipherStore32(static_cast<uint32_t>(z), seed + 4 * i);
  }
  PageCipherMd5(seed, sizeof(seed), iv);
}

// AES-128-CBC with page's key and initial vector over length bytes (a
// multiple of 16) in place; the chain starts at data[0].
inline void PageCipherAes(uint32_t page, bool encrypt, const uint8_t key[16], uint8_t* data,
                          size_t length) {
  uint8_t pageKey[16];
  uint8_t iv[16];
  PageCipherPageKey(key, page, pageKey);
  PageCipherInitialVector(page, iv);
  Aes128 aes;
  if (encrypt) {
    aes.SetEncryptKey(pageKey);
    Aes128CbcEncrypt(aes, iv, data, length);
  } else {
    aes.SetDecryptKey(pageKey);
    Aes128CbcDecrypt(aes, iv, data, length);
  }
}

inline void PageCipherEncryptPage(uint32_t page, const uint8_t key[16], uint8_t* data,
                                  size_t pageSize) {
  if (page != 1) {
    PageCipherAes(page, true, key, data, pageSize);
    return;
  }
  uint8_t plainHeader[8];
  std::memcpy(plainHeader, data + 16, 8);
  PageCipherAes(page, true, key, data, 16);
  PageCipherAes(page, true, key, data + 16, pageSize - 16);
  std::memcpy(data + 8, data + 16, 8);
  std::memcpy(data + 16, plainHeader, 8);
}

// Whether bytes 16 to 23 of a stored page 1 look like SQLite's own header.
inline bool PageCipherHasPlainHeader(const uint8_t* data) {
  const uint32_t pageSize = uint32_t(data[16]) * 256 + uint32_t(data[17]) * 65536;
  const bool powerOfTwo = pageSize >= 512 && pageSize <= 65536 && (pageSize & (pageSize - 1)) == 0;
  return powerOfTwo && data[21] == 64 && data[22] == 32 && data[23] == 32;
}

// Deciphers in place. Page 1 is read in either layout: with its header bytes
// in plain (as written here) or enciphered whole. When page 1 does not
// decipher to its own plain header bytes (a wrong key), its first 16 bytes
// stay noise and SQLite rejects the file.
inline void PageCipherDecryptPage(uint32_t page, const uint8_t key[16], uint8_t* data,
                                  size_t pageSize) {
  if (page != 1 || !PageCipherHasPlainHeader(data)) {
    PageCipherAes(page, false, key, data, pageSize);
    return;
  }
  uint8_t plainHeader[8];
  std::memcpy(plainHeader, data + 16, 8);
  std::memcpy(data + 16, data + 8, 8);
  PageCipherAes(page, false, key, data + 16, pageSize - 16);
  if (std::memcmp(data + 16, plainHeader, 8) == 0) std::memcpy(data, "SQLite format 3", 16);
}

}  // namespace internal
}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_INTERNAL_ZN_PAGE_CIPHER_H_
