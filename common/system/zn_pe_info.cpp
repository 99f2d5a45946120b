/*
 * Answers questions about a PE file held in a caller's buffer with bounds-checked pointers into
 * that buffer. NtOffset finds where the NT headers start, PELayout parses what lies there, and
 * SectionTable joins the two into a section array that GetSectionNameByRva searches and
 * RvaToOffset builds on. No parse result is kept, so each section query parses the headers again.
 */
#include "common/system/zn_pe_info.h"

#include <climits>

#include "common/system/internal/zn_pe_layout.h"

namespace ZnLib {

using internal::PELayout;

// A null pointer is stored with size 0, so the size checks in the methods also cover it.
ZNPEInfo::ZNPEInfo(void* bytes, unsigned size)
    : bytes_(static_cast<unsigned char*>(bytes)), size_(bytes == nullptr ? 0 : size) {}

bool ZNPEInfo::NtOffset(unsigned long long& offset) const {
  if (size_ < PELayout::kDosHeaderSize) return false;
  // The field is signed: 0xFFFFFFFF reads as -1 and is refused rather than becoming a huge offset.
  const LONG lfanew = static_cast<LONG>(PELayout::U32(bytes_ + 60));
  if (lfanew < 0) return false;
  offset = static_cast<unsigned long long>(lfanew);
  return true;
}

bool ZNPEInfo::IsPEFile() const {
  unsigned long long nt = 0;
  // NtOffset must run first, as its size check makes the two signature bytes readable. With nt
  // below size_, the subtraction in the Parse call can't wrap.
  if (!NtOffset(nt) || PELayout::U16(bytes_) != IMAGE_DOS_SIGNATURE || nt >= size_) return false;
  PELayout layout;
  return layout.Parse(bytes_ + nt, size_ - nt, nt);
}

bool ZNPEInfo::GetDosHeader(IMAGE_DOS_HEADER** header) const {
  if (header == nullptr || size_ < PELayout::kDosHeaderSize) return false;
  *header = reinterpret_cast<IMAGE_DOS_HEADER*>(bytes_);
  return true;
}

bool ZNPEInfo::GetImageNTHeader(IMAGE_NT_HEADERS** header) const {
  unsigned long long nt = 0;
  if (header == nullptr || !NtOffset(nt) || nt + sizeof(IMAGE_NT_HEADERS) > size_) return false;
  *header = reinterpret_cast<IMAGE_NT_HEADERS*>(bytes_ + nt);
  return true;
}

bool ZNPEInfo::SectionTable(IMAGE_SECTION_HEADER*& first, unsigned& count,
                            unsigned& alignment) const {
  unsigned long long nt = 0;
  if (!NtOffset(nt) || nt >= size_) return false;
  PELayout layout;
  if (!layout.Parse(bytes_ + nt, size_ - nt, nt)) return false;
  if (layout.sectionTableOffset + PELayout::kSectionHeaderSize > size_) return false;
  // A table cut off by the end of the file is trimmed to whole headers: with 100 bytes left and
  // 40-byte headers, at most 2 count.
  const unsigned long long fit =
      (size_ - layout.sectionTableOffset) / PELayout::kSectionHeaderSize;
  first = reinterpret_cast<IMAGE_SECTION_HEADER*>(bytes_ + layout.sectionTableOffset);
  count = static_cast<unsigned>(layout.sectionCount < fit ? layout.sectionCount : fit);
  alignment = layout.sectionAlignment;
  return true;
}

bool ZNPEInfo::GetSectionHeader(IMAGE_SECTION_HEADER** header) const {
  IMAGE_SECTION_HEADER* first = nullptr;
  unsigned count = 0, alignment = 0;
  if (header == nullptr || !SectionTable(first, count, alignment)) return false;
  *header = first;
  return true;
}

IMAGE_SECTION_HEADER* ZNPEInfo::GetSectionNameByRva(unsigned rva) const {
  IMAGE_SECTION_HEADER* first = nullptr;
  unsigned count = 0, alignment = 0;
  if (!SectionTable(first, count, alignment)) return nullptr;
  for (unsigned i = 0; i < count; ++i) {
    IMAGE_SECTION_HEADER* section = first + i;
    const unsigned long long start = section->VirtualAddress;
    // A start of 0x1000, a virtual size of 0x1234 and an alignment of 0x1000 give an exclusive end
    // of 0x3000. The 64-bit sum can't wrap near the top of the RVA range.
    const unsigned long long end = start + Align(section->Misc.VirtualSize, alignment);
    if (rva >= start && rva < end) return section;
  }
  return nullptr;
}

int ZNPEInfo::RvaToOffset(unsigned rva) const {
  const IMAGE_SECTION_HEADER* section = GetSectionNameByRva(rva);
  if (section == nullptr) return -1;
  // Can't go below zero, since the section was chosen for starting at or before rva.
  const unsigned long long into = rva - section->VirtualAddress;
  if (into >= section->SizeOfRawData) return -1;
  const unsigned long long offset = section->PointerToRawData + into;
  return offset > INT_MAX ? -1 : static_cast<int>(offset);
}

unsigned long long ZNPEInfo::Align(unsigned long long value, unsigned alignment) {
  if (alignment == 0) return value;
  // Division also serves alignments that aren't powers of two: 10 aligned to 6 is 15 / 6 * 6 = 12.
  return (value + alignment - 1) / alignment * alignment;
}

}  // namespace ZnLib
