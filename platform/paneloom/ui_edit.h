#ifndef PLATFORM_PANELOOM_UI_EDIT_H_
#define PLATFORM_PANELOOM_UI_EDIT_H_

#include <string>

#include "platform/paneloom/ui_label.h"

namespace Paneloom {

// A one-line text field: a native EDIT child window kept over the control's
// rectangle (so typing, the caret, selection and the clipboard are the
// system's), with the skin's background and border around it. Enter sends
// "return"; every change sends "textchanged". In password mode the text is
// masked.
//
// The native window exists once the control is attached to a created window;
// before that the text is only kept.
class UIEdit : public UILabel {
 public:
  UIEdit();
  ~UIEdit() override;

  const wchar_t* GetClass() const override;
  bool IsClickable() const override { return true; }

  std::wstring GetText() const override;
  void SetText(const std::wstring& text) override;
  bool IsPasswordMode() const { return password_; }
  void SetPasswordMode(bool password);
  bool IsReadOnly() const { return read_only_; }
  void SetReadOnly(bool read_only);
  void SetMaxChar(int max_char);
  void SetSel(int start, int end);
  void SetSelAll();
  // The native window, for tests and for programs that need it.
  HWND GetNativeWindow() const { return native_; }

  void SetFocus() override;
  void SetVisible(bool visible = true) override;
  void SetInternVisible(bool visible) override;
  void SetEnabled(bool enabled = true) override;
  void SetPos(const RECT& rect) override;
  void SetManager(UIPaintManager* manager, UIControl* parent, bool init) override;
  void SetAttribute(const std::wstring& name, const std::wstring& value) override;
  void DoEvent(UIEventArgs& event) override;

  // The edit behind a native window of this library, or null.
  static UIEdit* FromNativeWindow(HWND native);

 protected:
  void PaintText(HDC hdc) override;

 private:
  static LRESULT CALLBACK NativeProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  void CreateNative();
  void UpdateNativeRect();
  void UpdateNativeVisibility();

  HWND native_ = nullptr;
  WNDPROC native_proc_ = nullptr;
  bool password_ = false;
  bool read_only_ = false;
  int max_char_ = 255;
};

}  // namespace Paneloom

#endif  // PLATFORM_PANELOOM_UI_EDIT_H_
