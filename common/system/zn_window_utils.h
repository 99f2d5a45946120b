#ifndef COMMON_SYSTEM_ZN_WINDOW_UTILS_H_
#define COMMON_SYSTEM_ZN_WINDOW_UTILS_H_

#include <windows.h>

#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Window manager helpers: bringing to front, showing, centring, captions,
// parent tests and the folder picker. Stateless; windows of other threads
// are reached through the window manager as usual. Nothing throws or logs.
class ZN_API ZNWindowUtils {
 public:
  ZNWindowUtils() {}
  ZNWindowUtils& operator=(const ZNWindowUtils&) { return *this; }

  // Shows the window (restored when `restore`) and makes it the foreground
  // window, borrowing the foreground thread's input to be allowed to.
  static void BringToFrontWindow(HWND window, bool restore);
  // Folder picker; false when cancelled or the choice has no file-system path.
  static bool BrowseDir(std::wstring& folder, const wchar_t* title, HWND owner, bool newStyle);
  // Centres on the parent (child windows) or the visible, not minimised owner,
  // else the work area, kept inside the parent's client area or the work
  // area. The SetWindowPos result.
  static int CenterWindow(HWND window);
  // Centres on `reference` (null: the owner), or on the work area when there
  // is none or it is minimised; kept inside the work area.
  static void CenterWindow(HWND window, HWND reference);
  // As the two-window form, then moved by -dx, -dy.
  static void CenterWindowMove(HWND window, HWND reference, int dx, int dy);
  // The whole caption; empty when there is none.
  static std::wstring GetWindowTextValue(HWND window);
  // Deep: the same window or a descendant. Not deep: the direct parent only.
  static bool IsParentWnd(HWND parent, HWND child, bool deep);
  static bool SetWindowTextValue(HWND window, const std::wstring& text);
  // Shows the window (restoring it when hidden or minimised) and brings it to
  // the foreground.
  static void ShowWindowEx(HWND window);
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_WINDOW_UTILS_H_
