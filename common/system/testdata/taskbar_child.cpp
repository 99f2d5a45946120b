// Reports what ZNTaskbarUtils answers on the Windows version Wine presents
// to this program, in its exit code: 8 for the value set before Init, 4 for
// Init, 2 for the state and 1 for the value, each when true. (Not on stdout:
// the COM call may start a Wine helper that keeps an inherited pipe open.)
#include <windows.h>

#include "common/system/zn_taskbar_utils.h"

int wmain() {
  ZnLib::ZNTaskbarUtils taskbar;
  const bool early = taskbar.SetProgressValue(nullptr, 1, 2);
  const bool init = taskbar.Init();
  const bool state = taskbar.SetProgressState(nullptr, TBPF_NORMAL);
  const bool value = taskbar.SetProgressValue(nullptr, 5, 10);
  return (early ? 8 : 0) | (init ? 4 : 0) | (state ? 2 : 0) | (value ? 1 : 0);
}
