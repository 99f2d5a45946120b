/*
 * Enciphers and deciphers buffers in 8-byte blocks of 32 rounds each, and deciphers whole files on
 * top of that. Both directions meet in Run and differ only in the order of the key words. The
 * process shares two things: the active substitution tables, reached through an atomic pointer,
 * and the default key, guarded by a mutex. An object copies its key when it is built, whereas the
 * tables are picked up anew at each call.
 */
#include "common/foundation/zn_data_encrypt.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "common/foundation/internal/zn_whole_file.h"
#include "common/foundation/zn_file.h"

namespace ZnLib {

namespace {

const unsigned char kBuiltInSBoxes[8][16] = {
    {13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
    {4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
    {12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
    {2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
    {7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
    {10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
    {15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
    {14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
};

// The shipped key. Changing it makes every file enciphered under it unreadable.
const unsigned int kShippedKey[8] = {
    0x3A7F1C92u, 0xE45B0D6Cu, 0x91C2A8F3u, 0x5D06E7B4u,
    0xC8194F2Au, 0x27B3D59Eu, 0x6FE0813Du, 0xB4527AC1u,
};

// The eight boxes combined into one table per byte of the round value, each
// entry already in its place in the word and turned by the round's 11 bits:
// a round is then four look-ups. The four bytes' bits stay apart after the
// turn, so the entries combine by exclusive or.
struct Tables {
  uint32_t word[4][256];

  explicit Tables(const unsigned char (*boxes)[16]) {
    for (int b = 0; b < 4; ++b) {
      for (int i = 0; i < 256; ++i) {
        // For b = 0 and i = 0x21 the built-in boxes give boxes[1][2] = 2 and boxes[0][1] = 2, so
        // the value is 0x22 and, turned by 11 bits, 0x11000. Box entries must be below 16, or they
        // would spill into their neighbour's bits.
        const uint32_t value =
            static_cast<uint32_t>(boxes[2 * b + 1][i >> 4] << 4 | boxes[2 * b][i & 15])
            << (8 * b);
        word[b][i] = (value << 11) | (value >> 21);
      }
    }
  }
};

const Tables& BuiltInTables() {
  static const Tables tables(kBuiltInSBoxes);
  return tables;
}

std::atomic<const Tables*>& ActiveTables() {
  static std::atomic<const Tables*> active(&BuiltInTables());
  return active;
}

struct DefaultKey {
  std::mutex lock;
  unsigned int words[8];
  DefaultKey() { std::memcpy(words, kShippedKey, sizeof(words)); }
};

DefaultKey& TheDefaultKey() {
  static DefaultKey key;
  return key;
}

inline uint32_t F(const Tables& t, uint32_t x) {
  return t.word[0][x & 0xFF] ^ t.word[1][(x >> 8) & 0xFF] ^ t.word[2][(x >> 16) & 0xFF] ^
         t.word[3][x >> 24];
}

inline uint32_t LoadLe(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void StoreLe(uint32_t v, unsigned char* p) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}


}  // namespace

// A snapshot: a later SetDefaultKey does not reach objects that already exist.
ZNDataEncrypt::ZNDataEncrypt() { GetDefaultKey(m_key); }

ZNDataEncrypt::ZNDataEncrypt(const unsigned int* key) {
  std::memcpy(m_key, key, sizeof(m_key));
}

bool ZNDataEncrypt::EncodeData(const unsigned char* input, unsigned char* output,
                               unsigned length) const {
  return Run(input, output, length, true);
}

bool ZNDataEncrypt::DecodeData(const unsigned char* input, unsigned char* output,
                               unsigned length) const {
  return Run(input, output, length, false);
}

bool ZNDataEncrypt::Run(const unsigned char* input, unsigned char* output, unsigned length,
                        bool encipher) const {
  if (input == nullptr || output == nullptr || length < 4) return false;
  const Tables& t = *ActiveTables().load(std::memory_order_acquire);
  // Enciphering takes key words 0-7 three times, then 7-0; deciphering the reverse.
  uint32_t schedule[32];
  for (int i = 0; i < 32; ++i) {
    // Enciphering turns round at i = 24, which takes word 7, and ends with word 0 at i = 31.
    // Deciphering turns at i = 8, which makes its list exactly the enciphering list read
    // backwards.
    const bool forward = encipher ? i < 24 : i < 8;
    schedule[i] = m_key[forward ? (i & 7) : 7 - (i & 7)];
  }
  unsigned offset = 0;
  for (; offset + 8 <= length; offset += 8) {
    uint32_t n1 = LoadLe(input + offset);
    uint32_t n2 = LoadLe(input + offset + 4);
    for (int i = 0; i < 32; i += 2) {
      // The halves take turns instead of being swapped, hence two rounds per pass, and the second
      // must use the n2 just changed. The sum wraps modulo 2^32, as the cipher requires.
      n2 ^= F(t, n1 + schedule[i]);
      n1 ^= F(t, n2 + schedule[i + 1]);
    }
    // The halves are stored crossed over. Deciphering then loads them in the places where the same
    // loop, with the reversed schedule, undoes the last round first.
    StoreLe(n2, output + offset);
    StoreLe(n1, output + offset + 4);
  }
  // With a length of 19 the loop stops at offset 16 and 3 bytes are copied. A length of 4 to 7 has
  // no whole block, so the call succeeds by copying alone.
  if (offset < length && input != output) std::memmove(output + offset, input + offset, length - offset);
  return true;
}

bool ZNDataEncrypt::Decode(const std::wstring& source, const std::wstring& destination) {
  std::vector<unsigned char> bytes;
  if (!internal::ReadWholeFile(source, FILE_SHARE_READ, bytes)) return false;
  const ZNDataEncrypt cipher;
  // Sources under 4 bytes fail here, before the destination is opened, so a file already there is
  // not truncated.
  if (!cipher.DecodeData(bytes.data(), bytes.data(), static_cast<unsigned>(bytes.size()))) {
    return false;
  }
  bool written = false;
  {
    ZNFile out;
    if (!out.Create(destination, GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL)) {
      return false;
    }
    DWORD count = 0;
    written = out.Write(bytes.data(), static_cast<DWORD>(bytes.size()), count) &&
              count == bytes.size();
  }
  if (!written) DeleteFileW(destination.c_str());
  return written;
}

void ZNDataEncrypt::SetDefaultKey(const unsigned int* key) {
  DefaultKey& k = TheDefaultKey();
  std::lock_guard<std::mutex> guard(k.lock);
  std::memcpy(k.words, key != nullptr ? key : kShippedKey, sizeof(k.words));
}

void ZNDataEncrypt::GetDefaultKey(unsigned int* key) {
  DefaultKey& k = TheDefaultKey();
  std::lock_guard<std::mutex> guard(k.lock);
  std::memcpy(key, k.words, sizeof(k.words));
}

void ZNDataEncrypt::SetSBoxesForTesting(const unsigned char (*sboxes)[16]) {
  // Replaced tables stay alive: a thread may still hold a pointer to them.
  static std::vector<std::unique_ptr<Tables>> replaced;
  if (sboxes == nullptr) {
    ActiveTables().store(&BuiltInTables(), std::memory_order_release);
    return;
  }
  replaced.push_back(std::make_unique<Tables>(sboxes));
  // The release store pairs with the acquire load in Run: a thread that sees the new pointer also
  // sees the filled tables. The vector may move its unique_ptrs as it grows, but the tables keep
  // their addresses.
  ActiveTables().store(replaced.back().get(), std::memory_order_release);
}

}  // namespace ZnLib
