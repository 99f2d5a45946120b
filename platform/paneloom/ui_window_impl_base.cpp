/*
 * Routes the messages of a borderless window through its stages and answers the frame questions a
 * system border would normally settle. `handled` starts true, so a slot that doesn't clear it ends
 * the trip with its own result. A declined message, like one without a slot, goes on to
 * HandleCustomMessage, the paint manager and the base class. Hit testing and size limits read the
 * paint manager's values afresh on each message.
 */
#include "platform/paneloom/ui_window_impl_base.h"

#include <algorithm>

#include "platform/paneloom/ui_control.h"

namespace Paneloom {

UIWindowImplBase::UIWindowImplBase() = default;
UIWindowImplBase::~UIWindowImplBase() {
  // The window goes before the paint manager does: its last messages must
  // find the manager whole.
  if (hwnd_ != nullptr && IsWindow(hwnd_)) {
    // The derived part of the object is already gone here, so virtual calls made from now on reach
    // this class's slots and not a subclass's overrides.
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
    hwnd_ = nullptr;
  }
}

LRESULT UIWindowImplBase::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  if (paint_manager_.PreMessageHandler(uMsg, wParam, lParam, result)) return result;
  bool handled = true;
  switch (uMsg) {
    case WM_CREATE:
      result = OnCreate(uMsg, wParam, lParam, handled);
      break;
    case WM_CLOSE:
      result = OnClose(uMsg, wParam, lParam, handled);
      break;
    case WM_DESTROY:
      result = OnDestroy(uMsg, wParam, lParam, handled);
      break;
    case WM_NCACTIVATE:
      result = OnNcActivate(uMsg, wParam, lParam, handled);
      break;
    case WM_NCCALCSIZE:
      result = OnNcCalcSize(uMsg, wParam, lParam, handled);
      break;
    case WM_NCPAINT:
      result = OnNcPaint(uMsg, wParam, lParam, handled);
      break;
    case WM_NCHITTEST:
      result = OnNcHitTest(uMsg, wParam, lParam, handled);
      break;
    case WM_GETMINMAXINFO:
      result = OnGetMinMaxInfo(uMsg, wParam, lParam, handled);
      break;
    case WM_SIZE:
      result = OnSize(uMsg, wParam, lParam, handled);
      break;
    case WM_TIMER:
      result = OnTimer(uMsg, wParam, lParam, handled);
      break;
    case WM_SYSCOMMAND:
      result = OnSysCommand(uMsg, wParam, lParam, handled);
      break;
    case WM_COMMAND:
      result = OnCommand(uMsg, wParam, lParam, handled);
      break;
    case WM_KEYDOWN:
      result = OnKeyDown(uMsg, wParam, lParam, handled);
      break;
    case WM_WINDOWPOSCHANGING: {
      // Every resize stays within the skin's bounds, also one asked for by
      // SetWindowPos with a size the window can't take (e.g. -1, -1).
      auto* pos = reinterpret_cast<WINDOWPOS*>(lParam);
      // With SWP_NOSIZE the cx and cy fields carry no meaning, and a maximised or minimised window
      // has a size outside the skin's bounds.
      if ((pos->flags & SWP_NOSIZE) == 0 && !IsZoomed(hwnd_) && !IsIconic(hwnd_)) {
        const SIZE min = paint_manager_.GetMinInfo();
        const SIZE max = paint_manager_.GetMaxInfo();
        // A maximum of 0 means no limit. The minimum is applied last, so it wins if the two
        // conflict: with bounds of 300 and 800, 5000 becomes 800 and -1 becomes 300.
        if (max.cx > 0) pos->cx = std::min<int>(pos->cx, max.cx);
        if (max.cy > 0) pos->cy = std::min<int>(pos->cy, max.cy);
        pos->cx = std::max<int>(pos->cx, min.cx);
        pos->cy = std::max<int>(pos->cy, min.cy);
      }
      handled = false;
      break;
    }
    default:
      handled = false;
      break;
  }
  // Replaces the result of a slot that declined the message. `handled` comes in false here, so an
  // override has to set it to true to stop the message.
  if (!handled) result = HandleCustomMessage(uMsg, wParam, lParam, handled);
  if (handled) return result;
  if (paint_manager_.MessageHandler(uMsg, wParam, lParam, result)) return result;
  return UIWindowWnd::HandleMessage(uMsg, wParam, lParam);
}

// An override must attach its dialog before calling this, because the corner is read from the
// paint manager at that moment.
LRESULT UIWindowImplBase::OnCreate(UINT, WPARAM, LPARAM, bool& handled) {
  // The skin's round corners take effect with the window's first size.
  const SIZE corner = paint_manager_.GetRoundCorner();
  paint_manager_.SetRoundCorner(corner.cx, corner.cy);
  handled = false;
  return 0;
}

LRESULT UIWindowImplBase::OnClose(UINT, WPARAM, LPARAM, bool& handled) {
  handled = false;
  return 0;
}

LRESULT UIWindowImplBase::OnDestroy(UINT, WPARAM, LPARAM, bool& handled) {
  handled = false;
  return 0;
}

// A minimised window leaves the message to the later stages.
LRESULT UIWindowImplBase::OnNcActivate(UINT, WPARAM, LPARAM, bool& handled) {
  if (IsIconic(hwnd_)) {
    handled = false;
    return 0;
  }
  // TRUE lets the activation change; nothing of a frame is redrawn.
  return TRUE;
}

// Leaving the proposed rectangle untouched and returning 0 gives the whole window to the client
// area. `handled` stays true, so the default procedure can't carve out a frame.
LRESULT UIWindowImplBase::OnNcCalcSize(UINT, WPARAM, LPARAM, bool&) { return 0; }

LRESULT UIWindowImplBase::OnNcPaint(UINT, WPARAM, LPARAM, bool&) { return 0; }

// Tests the size box first, then caption controls, then the caption band; the first match wins, so
// a control lying under a resize edge gets no clicks there.
LRESULT UIWindowImplBase::OnNcHitTest(UINT, WPARAM, LPARAM lParam, bool&) {
  // The casts keep the sign: on a monitor left of the primary one x may be -5, which LOWORD alone
  // would give as 65531.
  POINT pt = {static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
  ScreenToClient(hwnd_, &pt);
  RECT client;
  GetClientRect(hwnd_, &client);
  if (!IsZoomed(hwnd_)) {
    const RECT box = paint_manager_.GetSizeBox();
    const bool left = pt.x < client.left + box.left;
    const bool right = pt.x >= client.right - box.right;
    const bool top = pt.y < client.top + box.top;
    const bool bottom = pt.y >= client.bottom - box.bottom;
    // Corners come before edges, since a point in the top left corner also satisfies the plain top
    // and left tests.
    if (top && left) return HTTOPLEFT;
    if (top && right) return HTTOPRIGHT;
    if (bottom && left) return HTBOTTOMLEFT;
    if (bottom && right) return HTBOTTOMRIGHT;
    if (top) return HTTOP;
    if (bottom) return HTBOTTOM;
    if (left) return HTLEFT;
    if (right) return HTRIGHT;
  }
  UIControl* control = paint_manager_.FindControl(pt);
  if (control != nullptr && control->IsCaption()) return HTCAPTION;
  // Left and right are margins from the client's sides, while top and bottom are coordinates. A
  // caption of {10, 0, 20, 30} in a client 400 wide covers x 10 to 379 and y 0 to 29.
  const RECT caption = paint_manager_.GetCaptionRect();
  if (pt.x >= client.left + caption.left && pt.x < client.right - caption.right &&
      pt.y >= caption.top && pt.y < caption.bottom) {
    // Whatever takes clicks inside the caption band still gets them.
    if (control == nullptr || !control->IsClickable() || !control->IsEnabled()) return HTCAPTION;
  }
  return HTCLIENT;
}

LRESULT UIWindowImplBase::OnGetMinMaxInfo(UINT, WPARAM, LPARAM lParam, bool& handled) {
  auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
  MONITORINFO monitor = {};
  monitor.cbSize = sizeof(monitor);
  GetMonitorInfoW(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONEAREST), &monitor);
  // Maximised means the work area, not the screen: the taskbar stays visible.
  info->ptMaxPosition.x = monitor.rcWork.left - monitor.rcMonitor.left;
  // The position counts from the monitor's own corner, not the desktop's: a work area starting at
  // y 1120 on a monitor starting at 1080 gives 40.
  info->ptMaxPosition.y = monitor.rcWork.top - monitor.rcMonitor.top;
  info->ptMaxSize.x = monitor.rcWork.right - monitor.rcWork.left;
  info->ptMaxSize.y = monitor.rcWork.bottom - monitor.rcWork.top;
  const SIZE min = paint_manager_.GetMinInfo();
  const SIZE max = paint_manager_.GetMaxInfo();
  // A bound of 0 keeps the value the system has already filled in.
  if (min.cx > 0) info->ptMinTrackSize.x = min.cx;
  if (min.cy > 0) info->ptMinTrackSize.y = min.cy;
  if (max.cx > 0) info->ptMaxTrackSize.x = max.cx;
  if (max.cy > 0) info->ptMaxTrackSize.y = max.cy;
  handled = false;
  return 0;
}

LRESULT UIWindowImplBase::OnSize(UINT, WPARAM, LPARAM, bool& handled) {
  handled = false;
  return 0;
}

LRESULT UIWindowImplBase::OnTimer(UINT, WPARAM, LPARAM, bool& handled) {
  handled = false;
  return 0;
}

LRESULT UIWindowImplBase::OnSysCommand(UINT, WPARAM, LPARAM, bool& handled) {
  handled = false;
  return 0;
}

LRESULT UIWindowImplBase::OnCommand(UINT, WPARAM, LPARAM, bool& handled) {
  handled = false;
  return 0;
}

LRESULT UIWindowImplBase::OnKeyDown(UINT, WPARAM, LPARAM, bool& handled) {
  handled = false;
  return 0;
}

LRESULT UIWindowImplBase::HandleCustomMessage(UINT, WPARAM, LPARAM, bool& handled) {
  handled = false;
  return 0;
}

}  // namespace Paneloom
