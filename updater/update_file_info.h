#ifndef UPDATER_UPDATE_FILE_INFO_H_
#define UPDATER_UPDATE_FILE_INFO_H_

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ZnLib {
namespace updater {

// One file of the new version as the update list names it, and where it
// goes: below the install root and below the staging folder.
struct UpdateFileInfo {
  std::wstring name;
  // Folders below the install root: "/" in the list, "\" once localised.
  std::wstring relative_path;
  // Expected digest: 32 upper-case hexadecimal digits.
  std::wstring md5;
  std::wstring url;
  uint64_t size = 0;
  std::wstring installed_path;
  std::wstring staged_path;
};

// One queued download of the staging queue.
struct UpdateDownloadTask {
  int kind = 1;
  std::wstring url;
  std::wstring path;  // the staged path
  std::wstring md5;
  int64_t size = 0;
  int max_tries = 3;
  int tries = 0;
  HWND window = nullptr;
};

// The parsed update list; posted to the window, which deletes it.
struct QVXmlDownloadRsp {
  int code = -1;
  std::vector<UpdateFileInfo> files;
};

}  // namespace updater
}  // namespace ZnLib

#endif  // UPDATER_UPDATE_FILE_INFO_H_
