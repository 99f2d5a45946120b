/*
 * Expands a 16-byte key into 44 round-key words and runs AES-128 over a caller's buffer in place.
 * An Aes128 object holds the schedule for one direction at a time, so SetEncryptKey or
 * SetDecryptKey has to come before the matching block or CBC call, and the later of the two
 * replaces the earlier. The CBC functions ask that object which path it uses: they either pass its
 * byte-form keys to the intrinsic loops or chain its block methods over the shared constant
 * tables. The iv is only read, so continuing a chain in a second call means passing the last
 * ciphertext block as the new iv.
 */
#ifndef COMMON_FOUNDATION_INTERNAL_ZN_AES128_H_
#define COMMON_FOUNDATION_INTERNAL_ZN_AES128_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__GNUC__) && (defined(__i386__) || defined(__x86_64__))
#include <cpuid.h>
#include <wmmintrin.h>
#define ZN_AES128_HAS_AESNI 1
#endif

namespace ZnLib {
namespace internal {

// AES-128 (FIPS 197) with 32-bit lookup tables, and CBC mode without padding.
// The tables are built at compile time from the field arithmetic, so no table
// of magic numbers needs checking by eye. Where the processor has the AES
// instructions, blocks go through them instead (the database page cipher
// spends most of its time here); both give the same bytes.
struct AesTables {
  uint8_t sbox[256];
  uint8_t invSbox[256];
  // te[r] is te[0] rotated right by r bytes, so one lookup per state byte gives its substituted
  // and column-mixed share already in the right row.
  uint32_t te[4][256];
  uint32_t td[4][256];
};

// Doubles in GF(2^8): a top bit shifted out is folded back as 0x1B, so 0x57 gives 0xAE and 0x80
// gives 0x1B.
constexpr uint8_t AesTimes2(uint8_t x) {
  return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0x00));
}

// Shift-and-add with XOR as the addition: 0x63 times 3 is 0x63 ^ 0xC6 = 0xA5.
constexpr uint8_t AesMultiply(uint8_t a, uint8_t b) {
  uint8_t product = 0;
  while (b != 0) {
    if (b & 1) product ^= a;
    a = AesTimes2(a);
    b >>= 1;
  }
  return product;
}

constexpr uint8_t AesRotateLeft8(uint8_t x, int n) {
  return static_cast<uint8_t>((x << n) | (x >> (8 - n)));
}

// Zero is handled apart because a 32-bit shift by 32 is undefined, and the table build does pass n
// = 0.
constexpr uint32_t AesRotateRight32(uint32_t x, int n) {
  return n == 0 ? x : (x >> n) | (x << (32 - n));
}

constexpr AesTables MakeAesTables() {
  AesTables t{};
  // Walk the multiplicative group with generator 3: p runs over x^i, q over
  // its inverse, so the affine map of q is the S-box entry of p.
  uint8_t p = 1;
  uint8_t q = 1;
  do {
    p = static_cast<uint8_t>(p ^ AesTimes2(p));
    // These four steps divide q by 3 while p is multiplied by 3, which keeps q the inverse of p.
    // In the first pass p becomes 3 and q goes 1, 0x03, 0x0F, 0xFF, then 0xF6, giving sbox[3] =
    // 0x7B.
    q = static_cast<uint8_t>(q ^ (q << 1));
    q = static_cast<uint8_t>(q ^ (q << 2));
    q = static_cast<uint8_t>(q ^ (q << 4));
    if (q & 0x80) q ^= 0x09;
    const uint8_t s = static_cast<uint8_t>(q ^ AesRotateLeft8(q, 1) ^ AesRotateLeft8(q, 2) ^
                                           AesRotateLeft8(q, 3) ^ AesRotateLeft8(q, 4) ^ 0x63);
    t.sbox[p] = s;
  } while (p != 1);
  // Zero has no inverse and the walk does not reach it, so its entry is the affine constant alone.
  t.sbox[0] = 0x63;
  for (int i = 0; i < 256; ++i) t.invSbox[t.sbox[i]] = static_cast<uint8_t>(i);

  for (int i = 0; i < 256; ++i) {
    const uint8_t s = t.sbox[i];
    // One column of MixColumns, top byte first: the S-box value times 2, 1, 1 and 3. For i = 0 the
    // S-box gives 0x63 and e is 0xC66363A5.
    const uint32_t e = (uint32_t(AesMultiply(s, 2)) << 24) | (uint32_t(s) << 16) |
                       (uint32_t(s) << 8) | uint32_t(AesMultiply(s, 3));
    const uint8_t v = t.invSbox[i];
    const uint32_t d = (uint32_t(AesMultiply(v, 14)) << 24) | (uint32_t(AesMultiply(v, 9)) << 16) |
                       (uint32_t(AesMultiply(v, 13)) << 8) | uint32_t(AesMultiply(v, 11));
    for (int r = 0; r < 4; ++r) {
      t.te[r][i] = AesRotateRight32(e, 8 * r);
      t.td[r][i] = AesRotateRight32(d, 8 * r);
    }
  }
  return t;
}

inline constexpr AesTables kAesTables = MakeAesTables();

// True when the processor has the AES instructions (checked once).
inline bool AesInstructionsPresent() {
#ifdef ZN_AES128_HAS_AESNI
  static const bool present = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Leaf 1 reports AES in ECX and SSE2 in EDX; both are required because the intrinsic functions
    // are compiled for both.
    return __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_AES) != 0 && (d & bit_SSE2) != 0;
  }();
  return present;
#else
  return false;
#endif
}

// Construction picks the path but leaves the round keys unset. The block methods always use the
// tables; only the CBC functions act on UsesInstructions.
class Aes128 {
 public:
  static const size_t kBlockSize = 16;

  // `allowInstructions` false keeps to the tables even where the processor
  // has the AES instructions, so tests can hold one against the other.
  explicit Aes128(bool allowInstructions = true)
      : hardware_(allowInstructions && AesInstructionsPresent()) {}

  // Whether blocks go through the processor's AES instructions.
  bool UsesInstructions() const { return hardware_; }
  // The round keys as the instructions take them (for a decryption key, the
  // equivalent inverse cipher's); meaningful only when UsesInstructions.
  const uint8_t* InstructionKeys() const { return hw_[0]; }

  void SetEncryptKey(const uint8_t key[16]) {
    ExpandKey(key, rk_);
    if (hardware_) WordsToBytes(rk_, hw_);
  }

  void SetDecryptKey(const uint8_t key[16]) {
    uint32_t forward[44];
    ExpandKey(key, forward);

    // The equivalent inverse cipher: round keys in reverse order, the inner
    // ones passed through InvMixColumns.
    for (int round = 0; round <= 10; ++round) {
      // Round 0 takes forward words 40 to 43 and round 10 takes words 0 to 3.
      for (int j = 0; j < 4; ++j) rk_[4 * round + j] = forward[4 * (10 - round) + j];
    }
    const AesTables& t = kAesTables;
    for (int i = 4; i < 40; ++i) {
      const uint32_t w = rk_[i];
      // The td tables include the inverse S-box, so applying sbox first cancels it and leaves
      // InvMixColumns alone. The first and last round keys are skipped because they are added
      // outside the mixed rounds.
      rk_[i] = t.td[0][t.sbox[w >> 24]] ^ t.td[1][t.sbox[(w >> 16) & 0xFF]] ^
               t.td[2][t.sbox[(w >> 8) & 0xFF]] ^ t.td[3][t.sbox[w & 0xFF]];
    }
    if (hardware_) WordsToBytes(rk_, hw_);
  }

  // All of in is loaded before out is written, so both may be the same block, as the CBC loop has
  // them.
  void EncryptBlock(const uint8_t in[16], uint8_t out[16]) const {
    const AesTables& t = kAesTables;
    uint32_t s0 = Load(in) ^ rk_[0], s1 = Load(in + 4) ^ rk_[1];
    uint32_t s2 = Load(in + 8) ^ rk_[2], s3 = Load(in + 12) ^ rk_[3];
    for (int round = 1; round < 10; ++round) {
      const uint32_t* k = rk_ + 4 * round;
      // ShiftRows is done by the choice of words: each lower byte comes from the next column
      // along, so t0 draws on s0, s1, s2 and s3.
      const uint32_t t0 = t.te[0][s0 >> 24] ^ t.te[1][(s1 >> 16) & 0xFF] ^
                          t.te[2][(s2 >> 8) & 0xFF] ^ t.te[3][s3 & 0xFF] ^ k[0];
      const uint32_t t1 = t.te[0][s1 >> 24] ^ t.te[1][(s2 >> 16) & 0xFF] ^
                          t.te[2][(s3 >> 8) & 0xFF] ^ t.te[3][s0 & 0xFF] ^ k[1];
      const uint32_t t2 = t.te[0][s2 >> 24] ^ t.te[1][(s3 >> 16) & 0xFF] ^
                          t.te[2][(s0 >> 8) & 0xFF] ^ t.te[3][s1 & 0xFF] ^ k[2];
      const uint32_t t3 = t.te[0][s3 >> 24] ^ t.te[1][(s0 >> 16) & 0xFF] ^
                          t.te[2][(s1 >> 8) & 0xFF] ^ t.te[3][s2 & 0xFF] ^ k[3];
      s0 = t0;
      s1 = t1;
      s2 = t2;
      s3 = t3;
    }
    // The final round has no MixColumns, hence the plain S-box instead of te.
    const uint32_t* k = rk_ + 40;
    Store(LastRound(t.sbox, s0, s1, s2, s3) ^ k[0], out);
    Store(LastRound(t.sbox, s1, s2, s3, s0) ^ k[1], out + 4);
    Store(LastRound(t.sbox, s2, s3, s0, s1) ^ k[2], out + 8);
    Store(LastRound(t.sbox, s3, s0, s1, s2) ^ k[3], out + 12);
  }

  void DecryptBlock(const uint8_t in[16], uint8_t out[16]) const {
    const AesTables& t = kAesTables;
    uint32_t s0 = Load(in) ^ rk_[0], s1 = Load(in + 4) ^ rk_[1];
    uint32_t s2 = Load(in + 8) ^ rk_[2], s3 = Load(in + 12) ^ rk_[3];
    for (int round = 1; round < 10; ++round) {
      const uint32_t* k = rk_ + 4 * round;
      // The inverse row shift takes its columns the other way round, s0, s3, s2, s1. The keys must
      // come from SetDecryptKey, since this form needs the transformed inner ones.
      const uint32_t t0 = t.td[0][s0 >> 24] ^ t.td[1][(s3 >> 16) & 0xFF] ^
                          t.td[2][(s2 >> 8) & 0xFF] ^ t.td[3][s1 & 0xFF] ^ k[0];
      const uint32_t t1 = t.td[0][s1 >> 24] ^ t.td[1][(s0 >> 16) & 0xFF] ^
                          t.td[2][(s3 >> 8) & 0xFF] ^ t.td[3][s2 & 0xFF] ^ k[1];
      const uint32_t t2 = t.td[0][s2 >> 24] ^ t.td[1][(s1 >> 16) & 0xFF] ^
                          t.td[2][(s0 >> 8) & 0xFF] ^ t.td[3][s3 & 0xFF] ^ k[2];
      const uint32_t t3 = t.td[0][s3 >> 24] ^ t.td[1][(s2 >> 16) & 0xFF] ^
                          t.td[2][(s1 >> 8) & 0xFF] ^ t.td[3][s0 & 0xFF] ^ k[3];
      s0 = t0;
      s1 = t1;
      s2 = t2;
      s3 = t3;
    }
    const uint32_t* k = rk_ + 40;
    Store(LastRound(t.invSbox, s0, s3, s2, s1) ^ k[0], out);
    Store(LastRound(t.invSbox, s1, s0, s3, s2) ^ k[1], out + 4);
    Store(LastRound(t.invSbox, s2, s1, s0, s3) ^ k[2], out + 8);
    Store(LastRound(t.invSbox, s3, s2, s1, s0) ^ k[3], out + 12);
  }

 private:
  // Big-endian whatever the host order, and free of alignment needs: bytes 01 02 03 04 load as
  // 0x01020304.
  static uint32_t Load(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  }

  static void Store(uint32_t v, uint8_t* p) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
  }

  // The order in which callers pass the four words supplies the row shift, so this serves both
  // directions.
  static uint32_t LastRound(const uint8_t* box, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return (uint32_t(box[a >> 24]) << 24) | (uint32_t(box[(b >> 16) & 0xFF]) << 16) |
           (uint32_t(box[(c >> 8) & 0xFF]) << 8) | uint32_t(box[d & 0xFF]);
  }

  static void ExpandKey(const uint8_t key[16], uint32_t rk[44]) {
    const AesTables& t = kAesTables;
    for (int i = 0; i < 4; ++i) rk[i] = Load(key + 4 * i);
    uint8_t rcon = 1;
    for (int i = 4; i < 44; i += 4) {
      const uint32_t w = rk[i - 1];
      // Rotates w left by a byte, substitutes each byte and adds the round constant at the top: w
      // = 0x00010203 with rcon 1 contributes 0x7D777B63.
      rk[i] = rk[i - 4] ^ (uint32_t(t.sbox[(w >> 16) & 0xFF]) << 24) ^
              (uint32_t(t.sbox[(w >> 8) & 0xFF]) << 16) ^ (uint32_t(t.sbox[w & 0xFF]) << 8) ^
              uint32_t(t.sbox[w >> 24]) ^ (uint32_t(rcon) << 24);
      rk[i + 1] = rk[i - 3] ^ rk[i];
      rk[i + 2] = rk[i - 2] ^ rk[i + 1];
      rk[i + 3] = rk[i - 1] ^ rk[i + 2];
      // The ten constants run 1, 2, 4 up to 0x80, then wrap through the field to 0x1B and 0x36.
      rcon = AesTimes2(rcon);
    }
  }

  static void WordsToBytes(const uint32_t words[44], uint8_t bytes[11][16]) {
    // Word 5 lands in bytes[1] at offset 4; Store's big-endian order is the byte order the
    // instructions expect.
    for (int i = 0; i < 44; ++i) Store(words[i], bytes[i / 4] + 4 * (i % 4));
  }

  uint32_t rk_[44];
  bool hardware_;
  // Filled only when hardware_ is true.
  uint8_t hw_[11][16];
};

#ifdef ZN_AES128_HAS_AESNI
// The target attribute allows these intrinsics without enabling them for the whole build, so
// callers must have checked the processor first.
__attribute__((target("aes,sse2"))) inline void Aes128CbcEncryptInstructions(
    const uint8_t* keys, const uint8_t iv[16], uint8_t* data, size_t length) {
  __m128i k[11];
  for (int i = 0; i < 11; ++i) k[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys + 16 * i));
  __m128i chain = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
  for (size_t at = 0; at + 16 <= length; at += 16) {
    __m128i* block = reinterpret_cast<__m128i*>(data + at);
    __m128i x = _mm_xor_si128(_mm_xor_si128(_mm_loadu_si128(block), chain), k[0]);
    for (int round = 1; round < 10; ++round) x = _mm_aesenc_si128(x, k[round]);
    // Each block needs the ciphertext before it, so encryption cannot run blocks side by side.
    chain = _mm_aesenclast_si128(x, k[10]);
    _mm_storeu_si128(block, chain);
  }
}

// The equivalent inverse cipher's keys, as the table decryption uses them:
// the same round keys serve aesdec. Four blocks at a time, since CBC
// decryption has no chain between them.
__attribute__((target("aes,sse2"))) inline void Aes128CbcDecryptInstructions(
    const uint8_t* keys, const uint8_t iv[16], uint8_t* data, size_t length) {
  __m128i k[11];
  for (int i = 0; i < 11; ++i) k[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys + 16 * i));
  __m128i previous = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
  size_t at = 0;
  for (; at + 64 <= length; at += 64) {
    __m128i* block = reinterpret_cast<__m128i*>(data + at);
    // The ciphertexts are kept in registers because the stores below overwrite them while the
    // following block still needs them for its XOR.
    const __m128i c0 = _mm_loadu_si128(block);
    const __m128i c1 = _mm_loadu_si128(block + 1);
    const __m128i c2 = _mm_loadu_si128(block + 2);
    const __m128i c3 = _mm_loadu_si128(block + 3);
    __m128i x0 = _mm_xor_si128(c0, k[0]);
    __m128i x1 = _mm_xor_si128(c1, k[0]);
    __m128i x2 = _mm_xor_si128(c2, k[0]);
    __m128i x3 = _mm_xor_si128(c3, k[0]);
    for (int round = 1; round < 10; ++round) {
      x0 = _mm_aesdec_si128(x0, k[round]);
      x1 = _mm_aesdec_si128(x1, k[round]);
      x2 = _mm_aesdec_si128(x2, k[round]);
      x3 = _mm_aesdec_si128(x3, k[round]);
    }
    _mm_storeu_si128(block, _mm_xor_si128(_mm_aesdeclast_si128(x0, k[10]), previous));
    _mm_storeu_si128(block + 1, _mm_xor_si128(_mm_aesdeclast_si128(x1, k[10]), c0));
    _mm_storeu_si128(block + 2, _mm_xor_si128(_mm_aesdeclast_si128(x2, k[10]), c1));
    _mm_storeu_si128(block + 3, _mm_xor_si128(_mm_aesdeclast_si128(x3, k[10]), c2));
    previous = c3;
  }
  // Takes what the fourfold loop leaves: of 112 bytes, 64 go above and 48 here as three single
  // blocks.
  for (; at + 16 <= length; at += 16) {
    __m128i* block = reinterpret_cast<__m128i*>(data + at);
    const __m128i c = _mm_loadu_si128(block);
    __m128i x = _mm_xor_si128(c, k[0]);
    for (int round = 1; round < 10; ++round) x = _mm_aesdec_si128(x, k[round]);
    _mm_storeu_si128(block, _mm_xor_si128(_mm_aesdeclast_si128(x, k[10]), previous));
    previous = c;
  }
}
#endif

// CBC over length bytes in place (a multiple of 16; a shorter tail is left
// as it is). A fresh chain starts from iv at data[0].
inline void Aes128CbcEncrypt(const Aes128& aes, const uint8_t iv[16], uint8_t* data,
                             size_t length) {
#ifdef ZN_AES128_HAS_AESNI
  if (aes.UsesInstructions()) {
    Aes128CbcEncryptInstructions(aes.InstructionKeys(), iv, data, length);
    return;
  }
#endif
  const uint8_t* previous = iv;
  for (size_t at = 0; at + 16 <= length; at += 16) {
    uint8_t* block = data + at;
    for (int i = 0; i < 16; ++i) block[i] ^= previous[i];
    aes.EncryptBlock(block, block);
    // Pointing into data works because the block already holds its ciphertext.
    previous = block;
  }
}

inline void Aes128CbcDecrypt(const Aes128& aes, const uint8_t iv[16], uint8_t* data,
                             size_t length) {
#ifdef ZN_AES128_HAS_AESNI
  if (aes.UsesInstructions()) {
    Aes128CbcDecryptInstructions(aes.InstructionKeys(), iv, data, length);
    return;
  }
#endif
  uint8_t previous[16];
  std::memcpy(previous, iv, 16);
  for (size_t at = 0; at + 16 <= length; at += 16) {
    uint8_t* block = data + at;
    uint8_t cipher[16];
    // Unlike encryption, this needs a copy: deciphering in place destroys the ciphertext that the
    // next block is XORed with.
    std::memcpy(cipher, block, 16);
    aes.DecryptBlock(block, block);
    for (int i = 0; i < 16; ++i) block[i] ^= previous[i];
    std::memcpy(previous, cipher, 16);
  }
}

}  // namespace internal
}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_INTERNAL_ZN_AES128_H_
