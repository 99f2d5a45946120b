#ifndef COMMON_FOUNDATION_ZN_FILE_MAPPING_EX_H_
#define COMMON_FOUNDATION_ZN_FILE_MAPPING_EX_H_

#include <windows.h>

#include <string>

#include "common/foundation/zn_export.h"
#include "common/foundation/zn_file_mapping.h"

namespace ZnLib {

// Maps a whole existing file by path in one call. A file mapped for writing
// loses its read-only and system attributes for as long as this object holds
// it; Close and the destructor put them back.
class ZN_API ZNFileMappingEx : public ZNFileMapping {
 public:
  // Combinable. The file access and the page protection follow the last set
  // bit in the order read, write, copy-on-write, execute; the view gets the
  // access of every set bit.
  enum ZNDesiredAccess : unsigned {
    kAccessRead = 1,
    kAccessWrite = 2,
    kAccessExecute = 4,
    kAccessCopyOnWrite = 8,
  };

  ZNFileMappingEx();
  ~ZNFileMappingEx() override;

  // False, touching nothing, when the path is not an existing file. A file
  // mapped before is released first. When a later step fails, what was
  // opened stays until Close or destruction.
  bool MappingRawFile(const std::wstring& path, unsigned access);

  // Closes the file and puts its attributes back; should that be refused
  // while the mapping is open, the destructor tries again once the mapping is
  // gone. The view stays readable until the destructor (or the next
  // MappingRawFile).
  void Close() override;

 private:
  // Saves the attributes and clears read-only and system; true only when
  // both happened.
  bool ModifyFileAttributes();
  void RestoreFileAttributes();

  HANDLE file_;
  std::wstring path_;
  unsigned access_;
  int savedAttributes_;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_FILE_MAPPING_EX_H_
