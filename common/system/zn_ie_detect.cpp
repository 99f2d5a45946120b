/*
 * Reads the Internet Explorer version text from the machine's registry and sets the detected flag
 * last, once the version is stored.
 */
#include "common/system/zn_ie_detect.h"

#include <windows.h>

#include "common/foundation/zn_reg_file.h"
#include "common/system/zn_soft_probe.h"

namespace ZnLib {

void ZNIEDetect::Detect() {
  ZNRegFile key;
  if (!key.OpenKey(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Internet Explorer", KEY_QUERY_VALUE, false)) {
    detected_ = false;
    return;
  }
  std::wstring name;
  // From Internet Explorer 10 on, Version stays at 9.x and svcVersion holds the real number.
  if (!soft_probe::ReadText(key, L"svcVersion", name) && !soft_probe::ReadText(key, L"Version", name)) {
    return;
  }
  versionName_ = name;
  version_.FormatVersion(name);
  detected_ = true;
}

}  // namespace ZnLib
