/*
 * Converts bytes to Base64 text and back. The static functions write into the caller's buffer,
 * while Encrypt and Decrypt run the same code into m_buffer, which Reserve enlarges first when
 * needed. Decoding looks characters up in kDecode, which is derived from kAlphabet during static
 * initialisation and must be filled before the first decode.
 */
#include "common/foundation/zn_base64.h"

#include <stdint.h>
#include <string.h>

#include <string>

namespace ZnLib {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const int kFirstBufferSize = 512;
// Alphabet positions run from 0 to 63, so this value can't be mistaken for one.
const unsigned char kNotInAlphabet = 0xFF;

// There is an entry for every byte value, so the decoder can index with any input byte without a
// range check. "=" and line breaks keep the marker.
struct DecodeTable {
  unsigned char value[256];
  DecodeTable() {
    memset(value, kNotInAlphabet, sizeof(value));
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
  }
};

const DecodeTable kDecode;

// Three bytes become four characters of six bits each: "Man" is 0x4D616E and gives "TWFu". A rest
// of two bytes, "Ma", gives "TWE=", and a single "M" gives "TQ==".
int EncodeBytes(char* dest, const unsigned char* src, int length) {
  char* out = dest;
  int i = 0;
  for (; i + 3 <= length; i += 3) {
    const unsigned group = (src[i] << 16) | (src[i + 1] << 8) | src[i + 2];
    *out++ = kAlphabet[(group >> 18) & 0x3F];
    *out++ = kAlphabet[(group >> 12) & 0x3F];
    *out++ = kAlphabet[(group >> 6) & 0x3F];
    *out++ = kAlphabet[group & 0x3F];
  }
  const int rest = length - i;
  if (rest > 0) {
    const unsigned group = (src[i] << 16) | (rest == 2 ? src[i + 1] << 8 : 0);
    *out++ = kAlphabet[(group >> 18) & 0x3F];
    *out++ = kAlphabet[(group >> 12) & 0x3F];
    *out++ = rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    *out++ = '=';
  }
  *out = '\0';
  return static_cast<int>(out - dest);
}

int SourceLength(const char* src, int length) {
  return length == 0 ? static_cast<int>(strlen(src)) : length;
}

}  // namespace

ZNBase64::ZNBase64() : m_buffer(new char[kFirstBufferSize]), m_size(kFirstBufferSize) {}

ZNBase64::~ZNBase64() { delete[] m_buffer; }

bool ZNBase64::Encode(unsigned char* dest, const unsigned char* src, int length) {
  if (dest == nullptr || src == nullptr || length < 1) return false;
  EncodeBytes(reinterpret_cast<char*>(dest), src, length);
  return true;
}

int ZNBase64::Encode2(char* dest, const char* src, int length) {
  if (dest == nullptr || src == nullptr) return 0;
  length = SourceLength(src, length);
  if (length < 1) return 0;
  return EncodeBytes(dest, reinterpret_cast<const unsigned char*>(src), length);
}

int ZNBase64::Decode(char* dest, const char* src, int length) {
  if (dest == nullptr || src == nullptr) return 0;
  length = SourceLength(src, length);
  const unsigned char* in = reinterpret_cast<const unsigned char*>(src);
  unsigned char* out = reinterpret_cast<unsigned char*>(dest);
  // Collects six bits per character. For "TQ==" the values 19 and 16 make 0x4D0 when the padding
  // stops the loop; shifting out the four spare bits leaves 0x4D, "M".
  unsigned bits = 0;
  int pending = 0;  // characters of the current group read so far
  for (int i = 0; i < length; ++i) {
    const unsigned char value = kDecode.value[in[i]];
    // Nothing after the first padding is read, so "TQ==TWFu" gives just "M".
    if (value == kNotInAlphabet) break;
    bits = (bits << 6) | value;
    if (++pending == 4) {
      *out++ = static_cast<unsigned char>(bits >> 16);
      *out++ = static_cast<unsigned char>(bits >> 8);
      *out++ = static_cast<unsigned char>(bits);
      bits = 0;
      pending = 0;
    }
  }
  // A last group of two or three characters (padded or not) holds one or two
  // bytes; a single character holds none.
  if (pending == 2) {
    *out++ = static_cast<unsigned char>(bits >> 4);
  } else if (pending == 3) {
    *out++ = static_cast<unsigned char>(bits >> 10);
    *out++ = static_cast<unsigned char>(bits >> 2);
  }
  *out = '\0';
  // The decoded bytes may include NULs, so this count, not strlen, gives the length.
  return static_cast<int>(reinterpret_cast<char*>(out) - dest);
}

void ZNBase64::Reserve(int inputLength) {
  // Twice the input covers the encoder's need once inputs pass 256 bytes, and the first 512 bytes
  // cover the shorter ones: 256 bytes encode to 344 characters and a NUL.
  if (inputLength > m_size / 2) {
    const int size = inputLength * 2;
    // Allocated before the old buffer is freed, so a throwing new leaves the object intact. The
    // old contents are not carried over.
    char* buffer = new char[size];
    delete[] m_buffer;
    m_buffer = buffer;
    m_size = size;
  }
}

// True for a pointer anywhere in the buffer, so a source may also be the tail of an earlier
// result. Ask before Reserve, which may replace the buffer.
bool ZNBase64::LiesInBuffer(const char* src) const {
  // Compared as integers: relational operators on pointers into different
  // arrays are undefined.
  const uintptr_t start = reinterpret_cast<uintptr_t>(m_buffer);
  const uintptr_t where = reinterpret_cast<uintptr_t>(src);
  return where >= start && where < start + static_cast<uintptr_t>(m_size);
}

char* ZNBase64::Encrypt(const char* src, int length) {
  if (src == nullptr) return nullptr;
  length = SourceLength(src, length);
  // Our own earlier result as the source: Reserve may free it and the encoder
  // would overwrite it while reading, so work from a copy.
  std::string own;
  if (LiesInBuffer(src)) {
    own.assign(src, length);
    src = own.data();
  }
  Reserve(length);
  if (!Encode(reinterpret_cast<unsigned char*>(m_buffer),
              reinterpret_cast<const unsigned char*>(src), length))
    return nullptr;
  return m_buffer;
}

// For a null source decodedLength keeps the caller's value. Otherwise it is set even when the
// result is null, and is then 0.
char* ZNBase64::Decrypt(const char* src, int length, int& decodedLength) {
  if (src == nullptr) return nullptr;
  length = SourceLength(src, length);
  std::string own;
  if (LiesInBuffer(src)) {
    own.assign(src, length);
    src = own.data();
  }
  Reserve(length);
  decodedLength = Decode(m_buffer, src, length);
  return decodedLength > 0 ? m_buffer : nullptr;
}

// Drops the count, so it suits results that are text without NUL bytes.
char* ZNBase64::Decrypt(const char* src, int length) {
  int decodedLength = 0;
  return Decrypt(src, length, decodedLength);
}

}  // namespace ZnLib
