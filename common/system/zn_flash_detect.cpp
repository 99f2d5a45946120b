/*
 * Tells whether the Flash ActiveX control is registered, and takes its version and name from the
 * uninstall record or, when that is incomplete, from the control's own file.
 */
#include "common/system/zn_flash_detect.h"

#include <windows.h>

#include "common/foundation/zn_reg_file.h"
#include "common/foundation/zn_string_utils.h"
#include "common/system/zn_soft_probe.h"

namespace ZnLib {

void ZNFlashDetect::Detect() {
  installed_ = soft_probe::ProgIdRegistered(L"ShockwaveFlash.ShockwaveFlash");
  if (!installed_) return;
  {
    ZNRegFile uninstall;
    std::wstring text;
    // Parsed into a copy, so that a record with a version but no display name changes neither
    // member and the two never come from different sources.
    ZNSoftVersion version = version_;
    std::wstring name;
    if (uninstall.OpenKey(HKEY_LOCAL_MACHINE,
                          L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Adobe Flash Player ActiveX",
                          KEY_QUERY_VALUE, false) &&
        soft_probe::ReadText(uninstall, L"DisplayVersion", text) && ZNSoftVersion::Parse(text, version) &&
        soft_probe::ReadText(uninstall, L"DisplayName", name)) {
      version_ = version;
      versionName_ = name;
      return;
    }
  }
  // The control's own file tells the version when the uninstall record doesn't.
  if (!soft_probe::ReadControlVersion(L"{D27CDB6E-AE6D-11cf-96B8-444553540000}", version_)) return;
  // A major version of 11 gives "Adobe Flash Player 11 ActiveX".
  ZNStringUtils::Format(versionName_, L"Adobe Flash Player %d ActiveX", static_cast<int>(version_.major));
}

}  // namespace ZnLib
