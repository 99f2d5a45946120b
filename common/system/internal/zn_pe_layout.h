#ifndef COMMON_SYSTEM_INTERNAL_ZN_PE_LAYOUT_H_
#define COMMON_SYSTEM_INTERNAL_ZN_PE_LAYOUT_H_

#include <cstdint>
#include <cstring>

namespace ZnLib {
namespace internal {

// Where the PE readers find things, from the headers of a file as stored.
// PE32 files keep the fixed layout the readers have always used (sections
// right after a 224-byte optional header); PE32+ files, whose directories sit
// 16 bytes further on, find their section table through the optional
// header's stated size.
struct PELayout {
  static const uint64_t kDosHeaderSize = 64;
  static const uint64_t kPE32HeadersSize = 248;      // signature to data directories' end
  static const uint64_t kPE32PlusHeadersSize = 264;
  static const uint64_t kSectionHeaderSize = 40;

  uint16_t sectionCount = 0;
  uint16_t characteristics = 0;
  uint32_t sectionAlignment = 0;
  uint32_t importRva = 0;
  uint32_t importSize = 0;
  uint32_t delayImportRva = 0;
  uint32_t delayImportSize = 0;
  uint64_t sectionTableOffset = 0;  // from the file's start
  bool pe32Plus = false;

  static uint16_t U16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
  }
  static uint32_t U32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
  }

  // The headers' size a file of this magic needs after its signature.
  static uint64_t HeadersSize(bool pe32Plus) {
    return pe32Plus ? kPE32PlusHeadersSize : kPE32PlusHeadersSize - 16;
  }

  // Reads the headers at `nt` (the PE signature, found at file offset
  // `ntOffset`), of which `available` bytes are there. False when they are
  // cut short or the signature is wrong.
  bool Parse(const uint8_t* nt, uint64_t available, uint64_t ntOffset) {
    if (available < kPE32HeadersSize || U32(nt) != 0x00004550) return false;
    pe32Plus = U16(nt + 24) == 0x20B;
    if (available < HeadersSize(pe32Plus)) return false;
    sectionCount = U16(nt + 6);
    characteristics = U16(nt + 22);
    sectionAlignment = U32(nt + 56);
    const uint64_t directories = pe32Plus ? 136 : 120;
    importRva = U32(nt + directories + 8);
    importSize = U32(nt + directories + 12);
    delayImportRva = U32(nt + directories + 104);
    delayImportSize = U32(nt + directories + 108);
    sectionTableOffset =
        ntOffset + (pe32Plus ? 24 + static_cast<uint64_t>(U16(nt + 20)) : kPE32HeadersSize);
    return true;
  }
};

}  // namespace internal
}  // namespace ZnLib

#endif  // COMMON_SYSTEM_INTERNAL_ZN_PE_LAYOUT_H_
