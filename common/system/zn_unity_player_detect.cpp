#include "common/system/zn_unity_player_detect.h"

#include <windows.h>

#include "common/foundation/zn_reg_file.h"
#include "common/foundation/zn_string_utils.h"
#include "common/system/zn_soft_probe.h"

namespace ZnLib {

void ZNUnityPlayerDetect::Detect() {
  installed_ = soft_probe::ProgIdRegistered(L"UnityWebPlayer.UnityWebPlayer");
  if (!installed_) return;
  ZNRegFile control;
  std::wstring file;
  if (!control.OpenKey(HKEY_CLASSES_ROOT, L"CLSID\\{444785F1-DE89-4295-863A-D46C3A781394}\\InprocServer32",
                       KEY_QUERY_VALUE, false) ||
      !soft_probe::ReadText(control, nullptr, file) || !soft_probe::ReadFileVersion(file, version_)) {
    return;
  }
  ZNStringUtils::Format(versionName_, L"Unity Player %d", static_cast<int>(version_.major));
}

}  // namespace ZnLib
