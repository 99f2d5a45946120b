/*
 * Computes MD5 over a message fed in pieces of any size. The calls go Init, any number of Update,
 * Finish, then GetValue, all working on the one context the object owns. Update gathers bytes into
 * 64-byte blocks and hands each full block to Transform, which folds it into the four state words.
 * Finish pads through Update itself and writes the state out as the digest.
 */
#include "common/foundation/zn_md5.h"

#include <cstdint>
#include <cstring>

namespace ZnLib {

struct ZNMD5::TContext {
  uint32_t count[2];  // message length in bits, low word first
  uint32_t state[4];
  // Holds the bytes of the block not yet full; how many is derived from count, not stored.
  unsigned char buffer[64];
  unsigned char digest[16];
};

namespace {

// n must be from 1 to 31, as a shift by 32 is undefined; the steps below use 4 to 23.
inline uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Reads byte by byte, so neither alignment nor the host's byte order matters. The casts come
// before the shifts because a byte of 0x80 or more shifted by 24 would overflow int.
inline uint32_t LoadLittleEndian(const unsigned char* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void StoreLittleEndian(uint32_t v, unsigned char* p) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// Sets a to b + rotate(a + f(b, c, d) + x + t, s), modulo 2^32. It expands to two statements, so
// it cannot be the body of an unbraced if or loop.
#define ZN_MD5_STEP(f, a, b, c, d, x, t, s) \
  (a) += f((b), (c), (d)) + (x) + (t);      \
  (a) = RotateLeft((a), (s)) + (b)

// Picks bits: where x is 1 the bit of y, where x is 0 the bit of z. G below does the same with z
// choosing between x and y.
#define ZN_MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define ZN_MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define ZN_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define ZN_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

void Transform(uint32_t state[4], const unsigned char block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLittleEndian(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

  // The values stay in place while the argument order rotates: the step that updates a is followed
  // by those for d, c and b. The order of the lines matters, since each step reads the results of
  // the ones before.
  ZN_MD5_STEP(ZN_MD5_F, a, b, c, d, x[0], 0xd76aa478, 7);
  ZN_MD5_STEP(ZN_MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
  ZN_MD5_STEP(ZN_MD5_F, c, d, a, b, x[2], 0x242070db, 17);
  ZN_MD5_STEP(ZN_MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
  ZN_MD5_STEP(ZN_MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
  ZN_MD5_STEP(ZN_MD5_F, d, a, b, c, x[5], 0x4787c62a, 12);
  ZN_MD5_STEP(ZN_MD5_F, c, d, a, b, x[6], 0xa8304613, 17);
  ZN_MD5_STEP(ZN_MD5_F, b, c, d, a, x[7], 0xfd469501, 22);
  ZN_MD5_STEP(ZN_MD5_F, a, b, c, d, x[8], 0x698098d8, 7);
  ZN_MD5_STEP(ZN_MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
  ZN_MD5_STEP(ZN_MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
  ZN_MD5_STEP(ZN_MD5_F, b, c, d, a, x[11], 0x895cd7be, 22);
  ZN_MD5_STEP(ZN_MD5_F, a, b, c, d, x[12], 0x6b901122, 7);
  ZN_MD5_STEP(ZN_MD5_F, d, a, b, c, x[13], 0xfd987193, 12);
  ZN_MD5_STEP(ZN_MD5_F, c, d, a, b, x[14], 0xa679438e, 17);
  ZN_MD5_STEP(ZN_MD5_F, b, c, d, a, x[15], 0x49b40821, 22);

  // The second round takes the words in steps of 5 from 1, modulo 16: 1, 6, 11, 0, 5 and so on.
  ZN_MD5_STEP(ZN_MD5_G, a, b, c, d, x[1], 0xf61e2562, 5);
  ZN_MD5_STEP(ZN_MD5_G, d, a, b, c, x[6], 0xc040b340, 9);
  ZN_MD5_STEP(ZN_MD5_G, c, d, a, b, x[11], 0x265e5a51, 14);
  ZN_MD5_STEP(ZN_MD5_G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
  ZN_MD5_STEP(ZN_MD5_G, a, b, c, d, x[5], 0xd62f105d, 5);
  ZN_MD5_STEP(ZN_MD5_G, d, a, b, c, x[10], 0x02441453, 9);
  ZN_MD5_STEP(ZN_MD5_G, c, d, a, b, x[15], 0xd8a1e681, 14);
  ZN_MD5_STEP(ZN_MD5_G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
  ZN_MD5_STEP(ZN_MD5_G, a, b, c, d, x[9], 0x21e1cde6, 5);
  ZN_MD5_STEP(ZN_MD5_G, d, a, b, c, x[14], 0xc33707d6, 9);
  ZN_MD5_STEP(ZN_MD5_G, c, d, a, b, x[3], 0xf4d50d87, 14);
  ZN_MD5_STEP(ZN_MD5_G, b, c, d, a, x[8], 0x455a14ed, 20);
  ZN_MD5_STEP(ZN_MD5_G, a, b, c, d, x[13], 0xa9e3e905, 5);
  ZN_MD5_STEP(ZN_MD5_G, d, a, b, c, x[2], 0xfcefa3f8, 9);
  ZN_MD5_STEP(ZN_MD5_G, c, d, a, b, x[7], 0x676f02d9, 14);
  ZN_MD5_STEP(ZN_MD5_G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

  // The third round goes in steps of 3 from 5: 5, 8, 11, 14, 1.
  ZN_MD5_STEP(ZN_MD5_H, a, b, c, d, x[5], 0xfffa3942, 4);
  ZN_MD5_STEP(ZN_MD5_H, d, a, b, c, x[8], 0x8771f681, 11);
  ZN_MD5_STEP(ZN_MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
  ZN_MD5_STEP(ZN_MD5_H, b, c, d, a, x[14], 0xfde5380c, 23);
  ZN_MD5_STEP(ZN_MD5_H, a, b, c, d, x[1], 0xa4beea44, 4);
  ZN_MD5_STEP(ZN_MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
  ZN_MD5_STEP(ZN_MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
  ZN_MD5_STEP(ZN_MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
  ZN_MD5_STEP(ZN_MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
  ZN_MD5_STEP(ZN_MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
  ZN_MD5_STEP(ZN_MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
  ZN_MD5_STEP(ZN_MD5_H, b, c, d, a, x[6], 0x04881d05, 23);
  ZN_MD5_STEP(ZN_MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
  ZN_MD5_STEP(ZN_MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
  ZN_MD5_STEP(ZN_MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
  ZN_MD5_STEP(ZN_MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23);

  // The fourth round goes in steps of 7 from 0: 0, 7, 14, 5, 12.
  ZN_MD5_STEP(ZN_MD5_I, a, b, c, d, x[0], 0xf4292244, 6);
  ZN_MD5_STEP(ZN_MD5_I, d, a, b, c, x[7], 0x432aff97, 10);
  ZN_MD5_STEP(ZN_MD5_I, c, d, a, b, x[14], 0xab9423a7, 15);
  ZN_MD5_STEP(ZN_MD5_I, b, c, d, a, x[5], 0xfc93a039, 21);
  ZN_MD5_STEP(ZN_MD5_I, a, b, c, d, x[12], 0x655b59c3, 6);
  ZN_MD5_STEP(ZN_MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
  ZN_MD5_STEP(ZN_MD5_I, c, d, a, b, x[10], 0xffeff47d, 15);
  ZN_MD5_STEP(ZN_MD5_I, b, c, d, a, x[1], 0x85845dd1, 21);
  ZN_MD5_STEP(ZN_MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
  ZN_MD5_STEP(ZN_MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
  ZN_MD5_STEP(ZN_MD5_I, c, d, a, b, x[6], 0xa3014314, 15);
  ZN_MD5_STEP(ZN_MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
  ZN_MD5_STEP(ZN_MD5_I, a, b, c, d, x[4], 0xf7537e82, 6);
  ZN_MD5_STEP(ZN_MD5_I, d, a, b, c, x[11], 0xbd3af235, 10);
  ZN_MD5_STEP(ZN_MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
  ZN_MD5_STEP(ZN_MD5_I, b, c, d, a, x[9], 0xeb86d391, 21);

  // The result is added to the old state, not stored over it, which chains each block to those
  // before.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

#undef ZN_MD5_STEP
#undef ZN_MD5_F
#undef ZN_MD5_G
#undef ZN_MD5_H
#undef ZN_MD5_I

}  // namespace

// The context starts all zero, which is not a valid MD5 starting state, so Init must run before
// the first Update.
ZNMD5::ZNMD5() : context_(new TContext()) {}

ZNMD5::~ZNMD5() { delete context_; }

// Clears count, buffer and digest as well, so one object can hash several messages in turn.
void ZNMD5::Init() {
  std::memset(context_, 0, sizeof(*context_));
  context_->state[0] = 0x67452301;
  context_->state[1] = 0xefcdab89;
  context_->state[2] = 0x98badcfe;
  context_->state[3] = 0x10325476;
}

void ZNMD5::Update(const unsigned char* data, unsigned length) {
  // Returns before data is touched, so an empty piece may come with a null pointer.
  if (length == 0) return;
  TContext& c = *context_;
  unsigned used = (c.count[0] >> 3) & 0x3F;
  const uint32_t bits = uint32_t(length) << 3;
  c.count[0] += bits;
  // An unsigned sum smaller than what was added has wrapped, so a carry goes to the high word.
  if (c.count[0] < bits) ++c.count[1];
  // Adds the three bits that the shift by 3 pushed out: a length of 0x20000000 gives bits = 0 and
  // 1 here.
  c.count[1] += uint32_t(length) >> 29;

  const unsigned room = 64 - used;
  unsigned i = 0;
  // With 60 bytes waiting and 100 arriving, 4 complete the buffer, 64 are hashed straight from
  // data, and the last 32 are kept.
  if (length >= room) {
    std::memcpy(c.buffer + used, data, room);
    Transform(c.state, c.buffer);
    for (i = room; i + 63 < length; i += 64) Transform(c.state, data + i);
    used = 0;
  }
  std::memcpy(c.buffer + used, data + i, length - i);
}

void ZNMD5::Finish() {
  TContext& c = *context_;
  unsigned char bits[8];
  // The length must be saved before padding, because Update counts the padding too.
  StoreLittleEndian(c.count[0], bits);
  StoreLittleEndian(c.count[1], bits + 4);
  static const unsigned char kPadding[64] = {0x80};
  const unsigned used = (c.count[0] >> 3) & 0x3F;
  // Pads to 56 bytes modulo 64, leaving room for the length: 3 used bytes take 53, 60 take 60. At
  // least one byte is added, and at most 64, the size of kPadding.
  Update(kPadding, used < 56 ? 56 - used : 120 - used);
  // These 8 bytes fill the block exactly, so this call runs the last Transform and the state is
  // final.
  Update(bits, 8);
  for (int i = 0; i < 4; ++i) StoreLittleEndian(c.state[i], c.digest + 4 * i);
}

// Points into the context, so it is valid only while the object lives, and the next Init or Finish
// changes what it shows.
const unsigned char* ZNMD5::GetValue() const { return context_->digest; }

}  // namespace ZnLib
