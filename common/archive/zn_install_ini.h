#ifndef COMMON_ARCHIVE_ZN_INSTALL_INI_H_
#define COMMON_ARCHIVE_ZN_INSTALL_INI_H_

#include <string>
#include <vector>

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
  // What is to be kept before `key` is removed from `section` of `file`,
  // or the whole section when `key` is null: one value for each key that
  // is there, in the order in which undoing them from the last puts them
  // back in their order.
  static std::vector<ZNInstallJournal::IniValue> BeforeRemoval(const std::wstring& file, const std::wstring& section,
                                                               const wchar_t* key);
  // Gives the key back what it held (or removes it, and the section the
  // write made once it is empty) where it still holds what was written; a
  // key removed comes back where it is still absent (a section that held
  // no key: its header). False when that could not be written: the caller
  // keeps the entry for a later run.
  static bool Undo(const ZNInstallJournal::IniValue& value);
  // Removes `section` from `file` when no key is left in it; false when it
  // stays though empty.
  static bool DropSectionIfEmpty(const std::wstring& file, const std::wstring& section);
  // The header given back for a section that held no key is written in one
  // piece at the end of the file: a test lets that write stop after
  // `bytes` bytes, as a full disk would (negative: no limit).
  static void SetHeaderWriteLimitForTesting(long bytes);

 private:
  // A section that held no key, removed by a task: its header comes back
  // where it is still absent.
  static bool UndoBareSection(const ZNInstallJournal::IniValue& value);
};

}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_INSTALL_INI_H_
