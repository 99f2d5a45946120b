#ifndef COMMON_ARCHIVE_ZN_INSTALL_INI_H_
#define COMMON_ARCHIVE_ZN_INSTALL_INI_H_

#include <string>

#include "common/archive/zn_install_journal.h"
#include "common/foundation/zn_export.h"

namespace ZnLib {

// The values an installation's tasks write into ini files that were there
// before it: what a key held is taken before the write, and given back at
// the uninstall (or the undo of a run cut short) only while the key still
// holds what the installation wrote; a value another program or the user
// wrote since is theirs.
class ZN_API ZNInstallIni {
 public:
  // The key's value as the profile functions read it; false when the key
  // (or the file, or the section) is not there.
  static bool Read(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                   std::wstring& value);
  static bool HasSection(const std::wstring& file, const std::wstring& section);
  // What is to be kept before `value` is written into `file`.
  static ZNInstallJournal::IniValue Before(const std::wstring& file, const std::wstring& section,
                                           const std::wstring& key, const std::wstring& value);
  // Gives the key back what it held (or removes it, and the section the
  // write made once it is empty) where it still holds what was written.
  // False when that could not be written: the caller keeps the entry for a
  // later run.
  static bool Undo(const ZNInstallJournal::IniValue& value);
};

}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_INSTALL_INI_H_
