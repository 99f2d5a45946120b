#ifndef COMMON_ARCHIVE_ZN_SFX_INSTALL_KEYS_H_
#define COMMON_ARCHIVE_ZN_SFX_INSTALL_KEYS_H_

// The installer's own spellings of a path, shared by its source files and
// by no caller outside them.

#include <string>

namespace ZnLib {
namespace sfx_install_keys {

// The spelling the installer's sets of paths hold (made, copied, replaced):
// taken without a look at the file system, so a file is noted as made
// before it is there.
std::wstring PathKey(const std::wstring& path);
// The one key of a place among the walk's marks: its long spelling where it
// is spelt with a short name.
std::wstring PlaceKey(const std::wstring& path);

}  // namespace sfx_install_keys
}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_SFX_INSTALL_KEYS_H_
