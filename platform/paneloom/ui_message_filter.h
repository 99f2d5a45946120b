#ifndef PLATFORM_PANELOOM_UI_MESSAGE_FILTER_H_
#define PLATFORM_PANELOOM_UI_MESSAGE_FILTER_H_

#include <windows.h>

namespace Paneloom {

// Sees every message of a window before the window's own handlers do, the
// program's WM_USER-based messages included. Setting `handled` ends the
// message there with the returned result.
class IMessageFilterUI {
 public:
  virtual ~IMessageFilterUI() = default;
  virtual LRESULT MessageHandler(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) = 0;
};

}  // namespace Paneloom

#endif  // PLATFORM_PANELOOM_UI_MESSAGE_FILTER_H_
