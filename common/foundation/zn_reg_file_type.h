#ifndef COMMON_FOUNDATION_ZN_REG_FILE_TYPE_H_
#define COMMON_FOUNDATION_ZN_REG_FILE_TYPE_H_

namespace ZnLib {

// The two dialects of .reg text.
enum ZNRegFileType {
  // "REGEDIT4", text in the system's ANSI code page.
  kRegFileTypeRegedit4 = 1,
  // "Windows Registry Editor Version 5.00", UTF-16LE behind FF FE.
  kRegFileTypeVersion5 = 2,
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_REG_FILE_TYPE_H_
