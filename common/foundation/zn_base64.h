#ifndef COMMON_FOUNDATION_ZN_BASE64_H_
#define COMMON_FOUNDATION_ZN_BASE64_H_

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Base64 with the standard alphabet and '=' padding, no line breaks.
// `Encrypt` and `Decrypt` mean encoding and decoding into a result buffer that
// the object owns (no cipher is involved); their pointers stay valid until the
// next call on the same object. A length of 0 given with a `char*` source
// means the source runs up to its first NUL byte. The source may be the
// pointer an earlier call on the same object returned.
//
// The decoder stops at the first character outside the alphabet (padding
// included) and returns what the complete characters before it give; it never
// reads past the given length.
class ZN_API ZNBase64 {
 public:
  ZNBase64();
  ~ZNBase64();
  ZNBase64(const ZNBase64&) = delete;
  ZNBase64& operator=(const ZNBase64&) = delete;

  // `dest` must hold 4 * ceil(length / 3) + 1 bytes. False, nothing written,
  // for a null pointer or a length below 1.
  static bool Encode(unsigned char* dest, const unsigned char* src, int length);
  // Returns the number of characters written (without the NUL); 0 for empty input.
  static int Encode2(char* dest, const char* src, int length);
  // Writes the bytes and a NUL; `dest` must hold 3 * ceil(length / 4) + 1
  // bytes. Returns the number of bytes.
  static int Decode(char* dest, const char* src, int length);

  // Null for a null or empty source.
  char* Encrypt(const char* src, int length);
  // Null for a null source or when nothing was decoded.
  char* Decrypt(const char* src, int length, int& decodedLength);
  char* Decrypt(const char* src, int length);

 private:
  void Reserve(int inputLength);
  bool LiesInBuffer(const char* src) const;

  char* m_buffer;
  int m_size;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_BASE64_H_
