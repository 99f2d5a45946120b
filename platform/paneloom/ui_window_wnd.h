#ifndef PLATFORM_PANELOOM_UI_WINDOW_WND_H_
#define PLATFORM_PANELOOM_UI_WINDOW_WND_H_

#include <windows.h>

namespace Paneloom {

// A C++ object behind one Win32 window: it registers the class named by
// GetWindowClassName, routes every message to HandleMessage and calls
// OnFinalMessage after the last one (WM_NCDESTROY), where self-owned windows
// delete themselves. Exceptions from handlers end at the window procedure:
// they are reported to the debugger output and the message counts as
// handled.
//
// The object must outlive its window unless OnFinalMessage deletes it; the
// destructor destroys a window that is still there.
class UIWindowWnd {
 public:
  UIWindowWnd();
  virtual ~UIWindowWnd();
  UIWindowWnd(const UIWindowWnd&) = delete;
  UIWindowWnd& operator=(const UIWindowWnd&) = delete;

  HWND GetHWND() const { return hwnd_; }
  operator HWND() const { return hwnd_; }

  // Creates the window; WM_CREATE (and so OnCreate) runs before this returns.
  // Null on failure.
  HWND Create(HWND parent, const wchar_t* name, DWORD style, DWORD ex_style, int x = CW_USEDEFAULT,
              int y = CW_USEDEFAULT, int cx = CW_USEDEFAULT, int cy = CW_USEDEFAULT,
              HMENU menu = nullptr);
  void ShowWindow(bool show = true, bool take_focus = true);
  // Shows the window and runs a message loop until it is destroyed, with its
  // owner disabled meanwhile. Returns the code the window was closed with
  // (the wParam of the WM_CLOSE that ended it, 0 when it ended otherwise).
  // A WM_QUIT met on the way is posted again for the outer loop. The object
  // may delete itself in OnFinalMessage: nothing of it is touched after the
  // window is gone.
  UINT ShowModal();
  // Asks the window to close: posts WM_CLOSE with `code` as wParam.
  void Close(UINT code = IDOK);
  // Over the owner when it is visible, else over the work area.
  void CenterWindow();
  // Big and small icon from an icon resource of the resource module.
  void SetIcon(UINT res_id);

  LRESULT SendMessage(UINT msg, WPARAM wParam = 0, LPARAM lParam = 0);
  LRESULT PostMessage(UINT msg, WPARAM wParam = 0, LPARAM lParam = 0);

 protected:
  virtual const wchar_t* GetWindowClassName() const = 0;
  virtual UINT GetClassStyle() const;
  virtual LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam);
  virtual void OnFinalMessage(HWND hwnd);

  HWND hwnd_ = nullptr;

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  bool RegisterWindowClass();

  // Set while a modal loop runs for this window.
  HWND modal_owner_ = nullptr;
  bool in_modal_ = false;
};

}  // namespace Paneloom

#endif  // PLATFORM_PANELOOM_UI_WINDOW_WND_H_
