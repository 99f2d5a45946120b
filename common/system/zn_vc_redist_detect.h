#ifndef COMMON_SYSTEM_ZN_VC_REDIST_DETECT_H_
#define COMMON_SYSTEM_ZN_VC_REDIST_DETECT_H_

#include <stdint.h>

#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Which Microsoft C++ runtime redistributables of 2005, 2008 and 2010 are
// installed, asked of Windows Installer by the redistributables' product
// codes for this machine's processor architecture; where msi.dll can't be
// had, a product's uninstall key answers instead. Bits: 0x1 2005, 0x2 2005
// SP1, 0x4 2008, 0x8 2008 SP1, 0x10 2010, 0x20 2010 SP1.
class ZN_API ZNVCRedistDetect {
 public:
  enum ZNArchitectureType { kX86 = 1, kX64 = 2, kItanium = 3 };

  void Detect();
  uint32_t GetVCRedistVersion() const { return versions_; }

  // The library asked for product states; empty restores "msi.dll".
  static void SetMsiLibraryForTesting(const std::wstring& name);
  // CheckVC for the tests.
  static bool IsProductInstalledForTesting(const wchar_t* code) { return CheckVC(code); }

 private:
  static bool CheckVC2005(int architecture, bool servicePack);
  static bool CheckVC2008(int architecture, bool servicePack);
  static bool CheckVC2010(int architecture, bool servicePack);
  // The product code without braces.
  static bool CheckVC(const wchar_t* code);

  uint32_t versions_ = 0;
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_VC_REDIST_DETECT_H_
