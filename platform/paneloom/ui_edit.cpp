/*
 * Hosts a system EDIT window inside a skin control and keeps the two in step. Setters store the
 * new state in a field and pass it on if the window exists, and CreateNative later applies what
 * was stored before. Creation happens in SetManager, once the manager has a window to act as
 * parent. From then on NativeProc sees the window's messages first and finds the control through a
 * window property, which is set before subclassing and removed at WM_NCDESTROY.
 */
#include "platform/paneloom/ui_edit.h"

#include <algorithm>

#include "platform/paneloom/internal/ui_attributes.h"
#include "platform/paneloom/ui_notify.h"
#include "platform/paneloom/ui_paint_manager.h"

namespace Paneloom {
namespace {

// Key of the window property that holds the UIEdit pointer; setting, reading and removing it must
// all use the same name.
constexpr wchar_t kEditProperty[] = L"Paneloom.UIEdit";
// Masks with a dot as current systems do; Wine's default is an asterisk.
constexpr wchar_t kPasswordChar = 0x25CF;

}  // namespace

// The side padding also insets the native window, because UpdateNativeRect subtracts it from the
// control's rectangle.
UIEdit::UIEdit() { SetTextPadding(RECT{6, 0, 6, 0}); }

// DestroyWindow runs NativeProc before it returns, so WM_NCDESTROY still finds a live object and
// clears native_.
UIEdit::~UIEdit() {
  if (native_ != nullptr && IsWindow(native_)) DestroyWindow(native_);
}

const wchar_t* UIEdit::GetClass() const { return L"Edit"; }

// Null for a null handle and for a window without the property, which includes an edit past
// WM_NCDESTROY.
UIEdit* UIEdit::FromNativeWindow(HWND native) {
  return native != nullptr ? static_cast<UIEdit*>(GetPropW(native, kEditProperty)) : nullptr;
}

// Typing changes only the window's text, so text_ is the answer only while there is no window. The
// buffer has room for the terminator: "abc" needs four characters and is cut back to the three
// that GetWindowTextW reports.
std::wstring UIEdit::GetText() const {
  if (native_ == nullptr) return text_;
  int length = GetWindowTextLengthW(native_);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  length = GetWindowTextW(native_, &text[0], length + 1);
  text.resize(static_cast<size_t>(std::max(0, length)));
  return text;
}

void UIEdit::SetText(const std::wstring& text) {
  text_ = text;
  if (native_ != nullptr) SetWindowTextW(native_, text.c_str());
  Invalidate();
}

// A mask character of 0 makes the EDIT show plain text again.
void UIEdit::SetPasswordMode(bool password) {
  password_ = password;
  if (native_ != nullptr) {
    SendMessageW(native_, EM_SETPASSWORDCHAR, password ? kPasswordChar : 0, 0);
    InvalidateRect(native_, nullptr, TRUE);
  }
}

void UIEdit::SetReadOnly(bool read_only) {
  read_only_ = read_only;
  if (native_ != nullptr) SendMessageW(native_, EM_SETREADONLY, read_only ? TRUE : FALSE, 0);
}

// Negative limits become 0, which an EDIT takes as its largest limit, not as "no text". The limit
// holds for typing, not for text set by the program.
void UIEdit::SetMaxChar(int max_char) {
  max_char_ = std::max(0, max_char);
  if (native_ != nullptr) SendMessageW(native_, EM_LIMITTEXT, static_cast<WPARAM>(max_char_), 0);
}

// Does nothing before the window exists; the selection is not remembered for later.
void UIEdit::SetSel(int start, int end) {
  if (native_ != nullptr) SendMessageW(native_, EM_SETSEL, start, end);
}

void UIEdit::SetSelAll() { SetSel(0, -1); }

// The manager's focus and the keyboard focus are separate. Moving the latter sends WM_SETFOCUS to
// NativeProc, which calls the manager only if its focus is still elsewhere, so the two cannot
// loop.
void UIEdit::SetFocus() {
  UIControl::SetFocus();
  if (native_ != nullptr && IsVisible() && IsEnabled()) ::SetFocus(native_);
}

void UIEdit::SetVisible(bool visible) {
  UILabel::SetVisible(visible);
  UpdateNativeVisibility();
}

// The base call goes first because UpdateNativeVisibility reads the result back through
// IsVisible().
void UIEdit::SetInternVisible(bool visible) {
  UILabel::SetInternVisible(visible);
  UpdateNativeVisibility();
}

void UIEdit::SetEnabled(bool enabled) {
  UILabel::SetEnabled(enabled);
  if (native_ != nullptr) EnableWindow(native_, enabled ? TRUE : FALSE);
}

void UIEdit::SetPos(const RECT& rect) {
  UILabel::SetPos(rect);
  UpdateNativeRect();
}

// An earlier call without a paint window leaves native_ null, so a later call with init can still
// create it. The base call must come first, since CreateNative uses manager_.
void UIEdit::SetManager(UIPaintManager* manager, UIControl* parent, bool init) {
  UILabel::SetManager(manager, parent, init);
  if (init && manager != nullptr && manager->GetPaintWindow() != nullptr && native_ == nullptr) {
    CreateNative();
  }
}

void UIEdit::SetAttribute(const std::wstring& name, const std::wstring& value) {
  bool flag = false;
  int number = 0;
  if (name == L"password") {
    if (internal::ParseBool(value, &flag)) SetPasswordMode(flag);
  } else if (name == L"readonly") {
    if (internal::ParseBool(value, &flag)) SetReadOnly(flag);
  } else if (name == L"maxchar") {
    if (internal::ParseInt(value, &number)) SetMaxChar(number);
  } else {
    UILabel::SetAttribute(name, value);
  }
}

// Clicks in the padding around the native window arrive here and still put the caret into it.
void UIEdit::DoEvent(UIEventArgs& event) {
  if (event.type == UIEventType::kButtonDown && IsEnabled()) {
    SetFocus();
    return;
  }
  UILabel::DoEvent(event);
}

void UIEdit::PaintText(HDC) {
  // The native window draws the text; nothing shows through before it exists.
}

// The window starts hidden and without size; it is placed and then shown at the end, once font,
// limit and mask are set.
void UIEdit::CreateNative() {
  DWORD style = WS_CHILD | ES_AUTOHSCROLL | ES_LEFT;
  if (password_) style |= ES_PASSWORD;
  if (read_only_) style |= ES_READONLY;
  if (!IsEnabled()) style |= WS_DISABLED;
  native_ = CreateWindowExW(
      WS_EX_NOPARENTNOTIFY, L"EDIT", text_.c_str(), style, 0, 0, 0, 0, manager_->GetPaintWindow(),
      reinterpret_cast<HMENU>(static_cast<UINT_PTR>(GetId())), GetModuleHandleW(nullptr), nullptr);
  if (native_ == nullptr) return;
  // Must precede the subclassing: without the property NativeProc would hand messages to
  // DefWindowProcW instead of the EDIT's own procedure.
  SetPropW(native_, kEditProperty, this);
  native_proc_ = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(native_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&UIEdit::NativeProc)));
  SendMessageW(native_, WM_SETFONT, reinterpret_cast<WPARAM>(manager_->GetFont(GetFont())), FALSE);
  SendMessageW(native_, EM_LIMITTEXT, static_cast<WPARAM>(max_char_), 0);
  if (password_) SendMessageW(native_, EM_SETPASSWORDCHAR, kPasswordChar, 0);
  UpdateNativeRect();
  UpdateNativeVisibility();
}

// Centres a window one text line high in the padded box. With a box 30 high and a tmHeight of 16,
// line is 18 and the window starts (30 - 18) / 2 = 6 below the top. A lower box shrinks the window
// to its own height.
void UIEdit::UpdateNativeRect() {
  if (native_ == nullptr) return;
  const RECT& padding = GetTextPadding();
  RECT box = {pos_.left + padding.left, pos_.top + padding.top, pos_.right - padding.right,
              pos_.bottom - padding.bottom};
  int line = 16;
  if (manager_ != nullptr) {
    HDC hdc = GetDC(native_);
    HGDIOBJ old = SelectObject(hdc, manager_->GetFont(GetFont()));
    TEXTMETRICW metrics = {};
    GetTextMetricsW(hdc, &metrics);
    SelectObject(hdc, old);
    ReleaseDC(native_, hdc);
    line = metrics.tmHeight + 2;
  }
  const int height = std::min<int>(line, std::max<int>(0, box.bottom - box.top));
  const int top = box.top + std::max<int>(0, (box.bottom - box.top - height) / 2);
  MoveWindow(native_, box.left, top, std::max<int>(0, box.right - box.left), height, TRUE);
}

void UIEdit::UpdateNativeVisibility() {
  if (native_ == nullptr) return;
  const bool show = IsVisible();
  // Focus moves to the paint window before hiding, or keystrokes would go on to an invisible edit.
  if (!show && GetFocus() == native_ && manager_ != nullptr) ::SetFocus(manager_->GetPaintWindow());
  ShowWindow(native_, show ? SW_SHOWNOACTIVATE : SW_HIDE);
}

LRESULT CALLBACK UIEdit::NativeProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  UIEdit* self = FromNativeWindow(hwnd);
  if (self == nullptr) return DefWindowProcW(hwnd, msg, wParam, lParam);
  // Copied because the final call below must not depend on self after handlers have run.
  WNDPROC original = self->native_proc_;
  // An exception must not unwind through the system code that called this procedure.
  try {
    switch (msg) {
      case WM_KEYDOWN:
        if (wParam == VK_RETURN) {
          if (self->manager_ != nullptr) self->manager_->SendNotify(self, kNotifyReturn);
          return 0;
        }
        break;
      case WM_CHAR:
        // The edit would beep at Enter; the notification above is the answer.
        if (wParam == L'\r' || wParam == L'\n') return 0;
        break;
      case WM_SETFOCUS:
        // A click straight into the native window bypasses DoEvent, so the manager learns of the
        // focus here.
        if (self->manager_ != nullptr && self->manager_->GetFocus() != self) {
          self->manager_->SetFocus(self);
        }
        break;
      // The original procedure is put back and still gets this message below, so that it can
      // release its own state.
      case WM_NCDESTROY:
        RemovePropW(hwnd, kEditProperty);
        SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(original));
        self->native_ = nullptr;
        break;
      default:
        break;
    }
  } catch (...) {
    OutputDebugStringW(L"UIEdit: exception in a notification handler\n");
    return 0;
  }
  return CallWindowProcW(original, hwnd, msg, wParam, lParam);
}

}  // namespace Paneloom
