/*
 * Looks for the player's ProgID first and reads its version only if that is registered; an
 * unreadable version still leaves the player reported as installed.
 */
#include "common/system/zn_unity_player_detect.h"

#include <windows.h>

#include "common/foundation/zn_string_utils.h"
#include "common/system/zn_soft_probe.h"

namespace ZnLib {

void ZNUnityPlayerDetect::Detect() {
  installed_ = soft_probe::ProgIdRegistered(L"UnityWebPlayer.UnityWebPlayer");
  if (!installed_) return;
  if (!soft_probe::ReadControlVersion(L"{444785F1-DE89-4295-863A-D46C3A781394}", version_)) return;
  ZNStringUtils::Format(versionName_, L"Unity Player %d", static_cast<int>(version_.major));
}

}  // namespace ZnLib
