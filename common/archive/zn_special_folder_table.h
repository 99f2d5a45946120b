#ifndef COMMON_ARCHIVE_ZN_SPECIAL_FOLDER_TABLE_H_
#define COMMON_ARCHIVE_ZN_SPECIAL_FOLDER_TABLE_H_

#include <string>

namespace ZnLib {

// The process-wide table from a shell folder id (or the pseudo ids 257
// "%ALLUSERSPROFILE%", 258 "%HOMEDRIVE%", 259 the folder that holds the
// profile) to its folder: quotes removed, '/' turned into '\', no trailing
// delimiter; empty for a folder the shell does not know. Refreshed as a
// whole under a lock, so maps may be built on several threads at once.
class ZNSpecialFolderTable {
 public:
  static constexpr int kAllUsersProfile = 257;
  static constexpr int kHomeDrive = 258;
  static constexpr int kProfileParent = 259;

  static void Refresh();
  static std::wstring Get(int id);
  static void Normalize(std::wstring& path);
};

}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_SPECIAL_FOLDER_TABLE_H_
