#ifndef COMMON_SYSTEM_ZN_SOFTWARE_DETECT_H_
#define COMMON_SYSTEM_ZN_SOFTWARE_DETECT_H_

#include <string>

#include "common/foundation/zn_export.h"
#include "common/system/zn_depend_soft_lib.h"
#include "common/system/zn_is_software_installed.h"

namespace ZnLib {

// Ties a set of dependency flags to a display name and the check that tells
// whether that software is installed, and holds the library's checks of the
// runtimes and components programs depend on (IsInstalled_*). The two caller
// values are kept for the caller and mean nothing here.
//
// The checks construct a detector and read one result; none reports an
// error, anything that can't be found answers false. They initialise COM
// where they need it, on the calling thread.
class ZN_API ZNSoftwareDetect {
 public:
  ZNSoftwareDetect() = default;
  ZNSoftwareDetect(ZNDependSoftLib::ZNLibs libs, unsigned firstValue, unsigned secondValue,
                   const wchar_t* name, bool (*check)());
  virtual ~ZNSoftwareDetect() = default;
  ZNSoftwareDetect(const ZNSoftwareDetect&) = default;
  ZNSoftwareDetect& operator=(const ZNSoftwareDetect&) = default;

  unsigned GetFirstValue() const { return firstValue_; }
  const std::wstring& GetName() const { return name_; }
  unsigned GetSecondValue() const { return secondValue_; }
  bool IsInstalled() const { return check_(); }
  const ZNDependSoftLib::ZNLibs& GetLibs() const { return libs_; }

  // The file's version can be read and is at least `minimum`.
  static bool CheckVersion(const std::wstring& path, const std::wstring& minimum);
  // Asked once per process.
  static bool IsWow64();
  // True on 64-bit Windows, for either build of this library. The x64 checks
  // answer false elsewhere: on 32-bit Windows System32 holds the x86 files
  // and the 64-bit registry view is the only one.
  static bool Is64BitSystem();
  // Makes Is64BitSystem answer `answer`: 1 yes, 0 no, -1 the machine again.
  static void Set64BitSystemForTesting(int answer);

  // A DirectX of major version 9 or later.
  static bool IsInstalled_DIRECTX();
  static bool IsInstalled_DOTNET_10();
  static bool IsInstalled_DOTNET_11_SP1();
  static bool IsInstalled_DOTNET_35_SP1();
  static bool IsInstalled_DOTNET_35_SP1_X64();
  static bool IsInstalled_DOTNET_40();
  static bool IsInstalled_DOTNET_40_X64();
  static bool IsInstalled_FLASH();
  static bool IsInstalled_JAVA();
  static bool IsInstalled_MSXML_3_0();
  static bool IsInstalled_MSXML_3_0_X64();
  static bool IsInstalled_MSXML_4_0_SP3();
  static bool IsInstalled_MSXML_6_0();
  static bool IsInstalled_MSXML_6_0_X64();
  static bool IsInstalled_Microsoft_AppLocale();
  static bool IsInstalled_Microsoft_Silverlight();
  static bool IsInstalled_OPENAL();
  static bool IsInstalled_PHYSX();
  static bool IsInstalled_XLIVE();
  static bool IsInstalled_XNA_31();
  static bool IsInstalled_XNA_40();
  // The side-by-side runtime files of 2005 and 2008.
  static bool IsInstalled_VC2005();
  static bool IsInstalled_VC2005_X64();
  static bool IsInstalled_VC2008();
  static bool IsInstalled_VC2008_X64();
  // The service-pack product codes, through ZNVCRedistDetect.
  static bool IsInstalled_VC2005_SP1();
  static bool IsInstalled_VC2008_SP1();
  static bool IsInstalled_VC2010_SP1();
  // The runtime files of 2010 and 2012 in the system folder, with the MFC
  // library at the service release's version.
  static bool IsInstalled_VC2010();
  static bool IsInstalled_VC2010_X64();
  static bool IsInstalled_VC2012();
  static bool IsInstalled_VC2012_X64();

  // The runtime file checks look in these folders and take this Windows
  // major version instead of the machine's; empty folders and 0 restore them.
  static void SetRuntimeLayoutForTesting(const std::wstring& windowsFolder,
                                         const std::wstring& systemX86Folder, unsigned windowsMajor);

 private:
  unsigned firstValue_ = 0;
  std::wstring name_;
  unsigned secondValue_ = 0;
  ZNIsSoftwareInstalled check_;
  ZNDependSoftLib::ZNLibs libs_;
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_SOFTWARE_DETECT_H_
