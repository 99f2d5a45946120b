#ifndef COMMON_FOUNDATION_ZN_DATA_ENCRYPT_H_
#define COMMON_FOUNDATION_ZN_DATA_ENCRYPT_H_

#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// The GOST 28147-89 block cipher in electronic-codebook mode: 8-byte blocks
// read as two little-endian words, a tail of fewer than 8 bytes left in
// clear. The library protects its own files (enciphered XML, ZNImageEncrypt)
// with it under the process-wide default key.
//
// This obscures files; it does not authenticate them, and electronic-codebook
// mode shows equal blocks as equal. Objects belong to one thread; the shared
// substitution tables and the default key may be used from any thread.
class ZN_API ZNDataEncrypt {
 public:
  // Takes the process-wide default key.
  ZNDataEncrypt();
  // Copies eight key words, word 0 first.
  explicit ZNDataEncrypt(const unsigned int* key);
  ~ZNDataEncrypt() = default;

  ZNDataEncrypt(const ZNDataEncrypt&) = default;
  ZNDataEncrypt& operator=(const ZNDataEncrypt&) = default;

  // False, nothing written, for a null pointer or fewer than 4 bytes.
  // `input` may equal `output`.
  bool EncodeData(const unsigned char* input, unsigned char* output, unsigned length) const;
  bool DecodeData(const unsigned char* input, unsigned char* output, unsigned length) const;

  // Deciphers a whole file with the default key into `destination`. On
  // failure no destination written by this call is left behind.
  static bool Decode(const std::wstring& source, const std::wstring& destination);

  // The default key is a setting: files written under one key are read only
  // under the same key, so every build that shares files keeps the shipped
  // value unless the deployment replaces it. Null restores the shipped key.
  static void SetDefaultKey(const unsigned int* key);
  static void GetDefaultKey(unsigned int* key);

  // Replaces the eight 4-bit substitution boxes (S1 first, each acting on
  // one nibble, S1 on the lowest) process-wide; null restores the built-in
  // set. Not safe while other threads encipher.
  static void SetSBoxesForTesting(const unsigned char (*sboxes)[16]);

 private:
  bool Run(const unsigned char* input, unsigned char* output, unsigned length,
           bool encipher) const;

  unsigned int m_key[8];
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_DATA_ENCRYPT_H_
