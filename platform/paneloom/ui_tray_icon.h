#ifndef PLATFORM_PANELOOM_UI_TRAY_ICON_H_
#define PLATFORM_PANELOOM_UI_TRAY_ICON_H_

#include <windows.h>

#include <string>

namespace Paneloom {

// One icon in the notification area. Mouse actions on it reach the owner
// window as `callback_message` with the icon id in wParam and the mouse
// message (WM_LBUTTONDOWN, WM_RBUTTONDOWN, ...) in lParam. The icon goes
// away with RemoveTrayIcon or with this object.
class UITrayIcon {
 public:
  UITrayIcon();
  ~UITrayIcon();
  UITrayIcon(const UITrayIcon&) = delete;
  UITrayIcon& operator=(const UITrayIcon&) = delete;

  // Shows the icon, or updates it when it is already shown. The picture is
  // the .ico file `icon_file` when not empty, else icon resource
  // `icon_res_id` of `resource`. A non-empty `info` pops up as a balloon.
  // False when the shell refuses (no notification area).
  bool ShellTrayIcon(HINSTANCE resource, HWND owner, const std::wstring& icon_file,
                     UINT icon_res_id, UINT callback_message, const std::wstring& tip, UINT id,
                     const std::wstring& info);
  // False when no icon was shown.
  bool RemoveTrayIcon();

  bool IsShown() const { return shown_; }
  HWND GetOwner() const { return owner_; }
  UINT GetId() const { return id_; }
  UINT GetCallbackMessage() const { return callback_message_; }
  const std::wstring& GetTip() const { return tip_; }

 private:
  HWND owner_ = nullptr;
  UINT id_ = 0;
  UINT callback_message_ = 0;
  std::wstring tip_;
  HICON icon_ = nullptr;
  bool own_icon_ = false;
  bool shown_ = false;
};

}  // namespace Paneloom

#endif  // PLATFORM_PANELOOM_UI_TRAY_ICON_H_
