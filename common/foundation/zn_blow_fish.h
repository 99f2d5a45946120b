#ifndef COMMON_FOUNDATION_ZN_BLOW_FISH_H_
#define COMMON_FOUNDATION_ZN_BLOW_FISH_H_

#include <cstdint>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Blowfish in electronic-codebook form, the last block padded with zeros.
//
// Each 8-byte block is read as two little-endian 32-bit halves, so
// ciphertexts differ from the published vectors (which read the halves
// big-endian) by a byte reversal of each half. An object belongs to one thread.
class ZN_API ZNBlowFish {
 public:
  ZNBlowFish();
  ~ZNBlowFish();

  ZNBlowFish(const ZNBlowFish&) = delete;
  ZNBlowFish& operator=(const ZNBlowFish&) = delete;

  // Runs the key schedule; the key bytes are cycled. False for a null or
  // empty key, which leaves the object unkeyed (Encode and Decode then do
  // nothing and return 0 / false).
  bool Initialize(const unsigned char* key, int keyLength);

  // `length` rounded up to a multiple of 8.
  static unsigned GetOutputLength(unsigned length);

  // Enciphers ceil(length / 8) blocks into `output`, which must hold
  // GetOutputLength(length) bytes; returns that length. `input` may equal
  // `output`, in which case the padding zeros are written behind the data.
  unsigned Encode(unsigned char* input, unsigned length, unsigned char* output);
  // Deciphers `length` bytes (a multiple of 8; a tail is left untouched);
  // may work in place.
  bool Decode(unsigned char* input, unsigned length, unsigned char* output);

 private:
  uint32_t F(uint32_t x) const;
  void EncipherBlock(uint32_t& left, uint32_t& right) const;
  void DecipherBlock(uint32_t& left, uint32_t& right) const;

  uint32_t* m_p;
  uint32_t* m_s;
  bool m_keyed;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_BLOW_FISH_H_
