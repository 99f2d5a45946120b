#ifndef PLATFORM_PANELOOM_UI_WINDOW_IMPL_BASE_H_
#define PLATFORM_PANELOOM_UI_WINDOW_IMPL_BASE_H_

#include "platform/paneloom/ui_paint_manager.h"
#include "platform/paneloom/ui_window_wnd.h"

namespace Paneloom {

// The base of every skinned window: a borderless window whose whole surface
// the paint manager draws. HandleMessage first gives the paint manager's
// message filters a look, then calls the slot of the message (the On*
// functions below; a slot that leaves `handled` false passes the message on),
// then lets the paint manager paint and route the mouse, and finally the
// default window procedure.
//
// What the skin declares shapes the window: the caption band drags it, the
// size box edges resize it, the round corners clip it, and the minimum and
// maximum sizes bound every resize, SetWindowPos included.
//
// Programs build the layout themselves in OnCreate (Init the paint manager,
// build with UIDialogBuilder, AttachDialog, AddNotifier) and then call this
// class's OnCreate.
class UIWindowImplBase : public UIWindowWnd {
 public:
  UIWindowImplBase();
  ~UIWindowImplBase() override;

  UIPaintManager& GetPaintManager() { return paint_manager_; }

 protected:
  LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;

  virtual LRESULT OnCreate(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled);
  virtual LRESULT OnClose(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled);
  virtual LRESULT OnDestroy(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled);
  virtual LRESULT OnNcActivate(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled);
  // The window has no frame: the client area is the whole window.
  virtual LRESULT OnNcCalcSize(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled);
  // Nothing of the system's frame is drawn.
  virtual LRESULT OnNcPaint(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled);
  virtual LRESULT OnNcHitTest(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled);
  virtual LRESULT OnGetMinMaxInfo(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled);
  virtual LRESULT OnSize(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled);
  virtual LRESULT OnTimer(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled);
  virtual LRESULT OnSysCommand(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled);
  virtual LRESULT OnCommand(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled);
  virtual LRESULT OnKeyDown(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled);
  // Every other message, the program's own included.
  virtual LRESULT HandleCustomMessage(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled);

  UIPaintManager paint_manager_;
};

}  // namespace Paneloom

#endif  // PLATFORM_PANELOOM_UI_WINDOW_IMPL_BASE_H_
