#ifndef COMMON_SYSTEM_ZN_PE_INFO_H_
#define COMMON_SYSTEM_ZN_PE_INFO_H_

#include <windows.h>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// A read-only view of a whole PE file held in memory: its headers, its
// sections and where an RVA lies in the file. Every read stays inside the
// given size, so a truncated or hostile file gives false, -1 or null, never a
// read past its end. PE32+ files are read with their own layout; the headers
// handed out are the file's bytes, to be read by their magic.
//
// The bytes are not owned and must outlive the view.
class ZN_API ZNPEInfo {
 public:
  ZNPEInfo(void* bytes, unsigned size);
  ZNPEInfo(const ZNPEInfo&) = default;
  ZNPEInfo& operator=(const ZNPEInfo&) = default;

  // DOS signature, e_lfanew inside the file with room for the headers, and
  // the PE signature there.
  bool IsPEFile() const;
  // False when the file is shorter than a DOS header.
  bool GetDosHeader(IMAGE_DOS_HEADER** header) const;
  // False when the headers at e_lfanew would run past the file.
  bool GetImageNTHeader(IMAGE_NT_HEADERS** header) const;
  // The first section header; false when it would run past the file.
  bool GetSectionHeader(IMAGE_SECTION_HEADER** header) const;
  // The first section whose virtual range (its virtual size rounded up to the
  // section alignment) holds `rva`; its first field is the name. Null when
  // none does. Only section headers wholly inside the file count.
  IMAGE_SECTION_HEADER* GetSectionNameByRva(unsigned rva) const;
  // The file offset of `rva`: -1 when no section holds it, when it lies past
  // the section's raw data or when the offset does not fit an int.
  int RvaToOffset(unsigned rva) const;
  // The smallest multiple of `alignment` not below `value`; `value` itself
  // when `alignment` is 0.
  static unsigned long long Align(unsigned long long value, unsigned alignment);

 private:
  // e_lfanew when the file holds a DOS header and it is not negative.
  bool NtOffset(unsigned long long& offset) const;
  bool SectionTable(IMAGE_SECTION_HEADER*& first, unsigned& count, unsigned& alignment) const;

  unsigned char* bytes_;
  unsigned size_;
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_PE_INFO_H_
