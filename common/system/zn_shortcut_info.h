#ifndef COMMON_SYSTEM_ZN_SHORTCUT_INFO_H_
#define COMMON_SYSTEM_ZN_SHORTCUT_INFO_H_

#include <string>

namespace ZnLib {

// One shortcut as ZNQuickLaunch writes and reads it; the installer passes it
// too. A plain value.
struct ZNShortCutInfo {
  std::wstring targetPath;
  std::wstring arguments;
  std::wstring description;
  // As the link object stores it: virtual key low, modifier flags high.
  unsigned short hotkey = 0;
  std::wstring iconPath;
  int iconIndex = 0;
  int showCommand = 1;  // SW_SHOWNORMAL
  std::wstring workingDirectory;
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_SHORTCUT_INFO_H_
