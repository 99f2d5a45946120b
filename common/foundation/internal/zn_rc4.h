#ifndef COMMON_FOUNDATION_INTERNAL_ZN_RC4_H_
#define COMMON_FOUNDATION_INTERNAL_ZN_RC4_H_

#include <cstddef>
#include <cstdint>

namespace ZnLib {
namespace internal {

// The ARCFOUR stream cipher: a key schedule over 256 bytes, then a keystream
// that is XORed onto the data. Enciphering and deciphering are the same
// operation. Only the database key derivation uses it; it is no cipher to
// protect new data with.
class Rc4 {
 public:
  Rc4(const uint8_t* key, size_t keyLength) {
    for (int i = 0; i < 256; ++i) s_[i] = static_cast<uint8_t>(i);
    uint8_t j = 0;
    for (int i = 0; i < 256; ++i) {
      j = static_cast<uint8_t>(j + s_[i] + key[i % keyLength]);
      Swap(i, j);
    }
  }

  // XORs the next length bytes of the keystream onto data, in place.
  void Apply(uint8_t* data, size_t length) {
    for (size_t n = 0; n < length; ++n) {
      i_ = static_cast<uint8_t>(i_ + 1);
      j_ = static_cast<uint8_t>(j_ + s_[i_]);
      Swap(i_, j_);
      data[n] ^= s_[static_cast<uint8_t>(s_[i_] + s_[j_])];
    }
  }

 private:
  void Swap(int a, int b) {
    const uint8_t t = s_[a];
    s_[a] = s_[b];
    s_[b] = t;
  }

  uint8_t s_[256];
  uint8_t i_ = 0;
  uint8_t j_ = 0;
};

}  // namespace internal
}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_INTERNAL_ZN_RC4_H_
