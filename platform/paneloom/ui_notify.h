#ifndef PLATFORM_PANELOOM_UI_NOTIFY_H_
#define PLATFORM_PANELOOM_UI_NOTIFY_H_

#include <windows.h>

#include <string>

namespace Paneloom {

class UIControl;

// Notification types a window receives through INotify.
inline constexpr wchar_t kNotifyClick[] = L"click";                  // button or option pressed
inline constexpr wchar_t kNotifyReturn[] = L"return";                // Enter in an edit
inline constexpr wchar_t kNotifySelectChanged[] = L"selectchanged";  // option toggled
inline constexpr wchar_t kNotifyTextChanged[] = L"textchanged";      // edit text changed
inline constexpr wchar_t kNotifyAnimationEnd[] = L"animationend";    // wParam: animation type

struct UINotifyMsg {
  std::wstring type;
  UIControl* sender = nullptr;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  POINT ptMouse = {0, 0};
  DWORD timestamp = 0;
};

// A window's listener for what its controls report. Notifications arrive
// synchronously on the window's thread, in the order the controls send them;
// an option sends "click" before it changes its state and "selectchanged"
// after.
class INotify {
 public:
  virtual ~INotify() = default;
  virtual void Notify(UINotifyMsg& msg) = 0;
};

}  // namespace Paneloom

#endif  // PLATFORM_PANELOOM_UI_NOTIFY_H_
