#ifndef COMMON_ARCHIVE_ZN_REG_INSTALL_TYPE_H_
#define COMMON_ARCHIVE_ZN_REG_INSTALL_TYPE_H_

namespace ZnLib {

// Which registry view(s) an installation writes.
enum ZNRegInstallType {
  // The process's own view.
  kRegInstallDefaultView = 0,
  // The 64-bit view (KEY_WOW64_64KEY).
  kRegInstall64BitView = 1,
  // Both, the default view first.
  kRegInstallBothViews = 2,
};

}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_REG_INSTALL_TYPE_H_
