/*
 * Lets a test drive and inspect windows from within their own process. Controls are found by id
 * through the window's paint manager, then read, clicked or typed into with synchronous messages.
 * Modal loops and menus block their caller, so a test queues actions beforehand:
 * OnModalLoopStarted posts the oldest one to the window, where RunModalActionMessage runs it,
 * while OnMenuShown calls its action directly. CaptureWindow renders a window into pixels, which
 * can go on to a PNG file.
 */
#include "platform/paneloom/ui_test_hooks.h"

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/paneloom/internal/ui_modal_hook.h"
#include "platform/paneloom/ui_control.h"
#include "platform/paneloom/ui_edit.h"
#include "platform/paneloom/ui_image.h"
#include "platform/paneloom/ui_menu.h"
#include "platform/paneloom/ui_option.h"
#include "platform/paneloom/ui_paint_manager.h"
#include "platform/paneloom/ui_progress.h"

namespace Paneloom {
namespace {

using ModalAction = std::function<void(HWND)>;

// Guards both queues, and is held only while an action is moved in or out. Actions run unlocked,
// so one may queue another without deadlock.
std::mutex g_actions_mutex;
std::deque<ModalAction>& Actions() {
  static std::deque<ModalAction> actions;
  return actions;
}

std::deque<ModalAction>& MenuActions() {
  static std::deque<ModalAction> actions;
  return actions;
}

UINT ActionMessage() {
  // A registered message number is unique in the session and can't collide with a window's own
  // WM_USER or WM_APP messages.
  static const UINT message = RegisterWindowMessageW(L"Paneloom.ModalTestAction");
  return message;
}

UIControl* Find(HWND window, UINT id) {
  UIPaintManager* manager = UIPaintManager::FromWindow(window);
  return manager != nullptr ? manager->FindControl(id) : nullptr;
}

BOOL CALLBACK PrintChild(HWND child, LPARAM context) {
  auto* target = reinterpret_cast<std::pair<HWND, HDC>*>(context);
  // The enumeration also visits grandchildren; only direct, visible children are copied. TRUE
  // keeps it going after a skipped one.
  if (GetParent(child) != target->first || !IsWindowVisible(child)) return TRUE;
  RECT rect;
  GetWindowRect(child, &rect);
  MapWindowPoints(nullptr, target->first, reinterpret_cast<POINT*>(&rect), 2);
  // Native children (edits) are read back as they are on screen, after a
  // repaint; not every system control draws itself for WM_PRINTCLIENT.
  RedrawWindow(child, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
  HDC source = GetDC(child);
  BitBlt(target->second, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top,
         source, 0, 0, SRCCOPY);
  ReleaseDC(child, source);
  return TRUE;
}

}  // namespace

namespace internal {

// Each call takes one action, so a modal window opened from inside another gets the next in the
// queue.
void OnModalLoopStarted(HWND window) {
  ModalAction action;
  {
    std::lock_guard<std::mutex> lock(g_actions_mutex);
    if (Actions().empty()) return;
    action = std::move(Actions().front());
    Actions().pop_front();
  }
  // Posted, so it runs inside the loop that is about to start. The window
  // frees the action when it runs it.
  auto* payload = new ModalAction(std::move(action));
  // Ownership passes to the message only if it was posted; otherwise nobody would receive the
  // payload, so it is freed here.
  if (!PostMessageW(window, ActionMessage(), 0, reinterpret_cast<LPARAM>(payload))) delete payload;
}

// Returns true when the message was this one and is used up. The unique_ptr frees the payload even
// if the action throws, and the window isn't touched afterwards, as the action may have closed it.
bool RunModalActionMessage(HWND window, UINT msg, WPARAM, LPARAM lParam) {
  if (msg != ActionMessage()) return false;
  std::unique_ptr<ModalAction> action(reinterpret_cast<ModalAction*>(lParam));
  if (action != nullptr && *action) (*action)(window);
  return true;
}

void OnMenuShown(HWND menu) {
  ModalAction action;
  {
    std::lock_guard<std::mutex> lock(g_actions_mutex);
    if (MenuActions().empty()) return;
    action = std::move(MenuActions().front());
    MenuActions().pop_front();
  }
  // At once, not posted: any message pumped first may be the deactivation
  // that closes the menu.
  if (action) action(menu);
}

}  // namespace internal

UIControlState UITestHooks::ReadControl(HWND window, UINT id) {
  UIControlState state;
  UIControl* control = Find(window, id);
  if (control == nullptr) return state;
  state.found = true;
  state.class_name = control->GetClass();
  state.text = control->GetText();
  state.user_data = control->GetUserData();
  state.visible = control->IsVisible();
  state.enabled = control->IsEnabled();
  state.focused = control->IsFocused();
  state.pos = control->GetPos();
  // Selected, value and rotation exist only on certain control types; for others the state keeps
  // its defaults.
  if (auto* option = dynamic_cast<UIOption*>(control)) state.selected = option->IsSelected();
  if (auto* progress = dynamic_cast<UIProgress*>(control)) state.value = progress->GetValue();
  if (auto* image = dynamic_cast<UIImage*>(control)) state.rotation = image->GetRotation();
  return state;
}

// True means the mouse messages were sent, not that the control reacted: a disabled control is
// clicked all the same.
bool UITestHooks::Click(HWND window, UINT id) {
  UIPaintManager* manager = UIPaintManager::FromWindow(window);
  if (manager == nullptr) return false;
  manager->UpdateLayout();
  UIControl* control = manager->FindControl(id);
  if (control == nullptr || !control->IsVisible()) return false;
  const RECT& pos = control->GetPos();
  POINT centre = {(pos.left + pos.right) / 2, (pos.top + pos.bottom) / 2};
  // The hit test must return this very control, so one covered at its centre is refused, as a real
  // mouse couldn't reach it. A control from 10,40 to 30,60 is tested at 20,50.
  if (manager->FindControl(centre) != control) return false;
  const LPARAM at = MAKELPARAM(centre.x, centre.y);
  SendMessageW(window, WM_MOUSEMOVE, 0, at);
  SendMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, at);
  // The window may be gone after the release (a close button).
  if (IsWindow(window)) SendMessageW(window, WM_LBUTTONUP, 0, at);
  return true;
}

// Raises the notification directly, without the visibility and hit tests of Click, so hidden
// controls can send it too.
bool UITestHooks::FireNotify(HWND window, UINT id, const std::wstring& type, WPARAM wParam,
                             LPARAM lParam) {
  UIPaintManager* manager = UIPaintManager::FromWindow(window);
  if (manager == nullptr) return false;
  UIControl* control = manager->FindControl(id);
  if (control == nullptr) return false;
  manager->SendNotify(control, type, wParam, lParam);
  return true;
}

bool UITestHooks::TypeText(HWND window, UINT id, const std::wstring& text) {
  // A person types into a window that has been laid out; an edit typed into
  // at zero width would keep its text scrolled out of sight.
  if (UIPaintManager* manager = UIPaintManager::FromWindow(window)) manager->UpdateLayout();
  auto* edit = dynamic_cast<UIEdit*>(Find(window, id));
  if (edit == nullptr || edit->GetNativeWindow() == nullptr) return false;
  edit->SetFocus();
  // Characters go straight to the native edit without key-down messages; the 1 is the repeat
  // count.
  for (wchar_t c : text) SendMessageW(edit->GetNativeWindow(), WM_CHAR, c, 1);
  return true;
}

bool UITestHooks::PressReturn(HWND window, UINT id) {
  auto* edit = dynamic_cast<UIEdit*>(Find(window, id));
  if (edit == nullptr || edit->GetNativeWindow() == nullptr) return false;
  // Kept in a local because the key-down may close the window and take the edit with it; the
  // handle can still be tested with IsWindow.
  HWND native = edit->GetNativeWindow();
  SendMessageW(native, WM_KEYDOWN, VK_RETURN, 1);
  if (IsWindow(native)) SendMessageW(native, WM_CHAR, L'\r', 1);
  return true;
}

void UITestHooks::QueueModalAction(std::function<void(HWND)> action) {
  std::lock_guard<std::mutex> lock(g_actions_mutex);
  Actions().push_back(std::move(action));
}

void UITestHooks::QueueModalClick(UINT id) {
  // The id is captured by value, since the lambda runs long after this call has returned.
  QueueModalAction([id](HWND modal) { Click(modal, id); });
}

// An action leaves the queue when its loop starts, before it runs, so 0 means all were picked up,
// not that all have finished.
size_t UITestHooks::PendingModalActions() {
  std::lock_guard<std::mutex> lock(g_actions_mutex);
  return Actions().size();
}

// Empties the modal and the menu queue together; an action already posted to a window still runs.
void UITestHooks::ClearModalActions() {
  std::lock_guard<std::mutex> lock(g_actions_mutex);
  Actions().clear();
  MenuActions().clear();
}

void UITestHooks::QueueMenuAction(std::function<void(HWND)> action) {
  std::lock_guard<std::mutex> lock(g_actions_mutex);
  MenuActions().push_back(std::move(action));
}

size_t UITestHooks::PendingMenuActions() {
  std::lock_guard<std::mutex> lock(g_actions_mutex);
  return MenuActions().size();
}

HWND UITestHooks::CurrentMenu() {
  UIMenu* menu = UIMenu::Current();
  return menu != nullptr ? menu->GetHWND() : nullptr;
}

bool UITestHooks::ChooseMenuEntry(UINT id) {
  HWND menu = CurrentMenu();
  return menu != nullptr && Click(menu, id);
}

bool UITestHooks::CaptureWindow(HWND window, UIPixels* out) {
  *out = UIPixels();
  if (window == nullptr || !IsWindow(window)) return false;
  RECT rect;
  GetWindowRect(window, &rect);
  const int width = rect.right - rect.left;
  const int height = rect.bottom - rect.top;
  if (width <= 0 || height <= 0) return false;
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  // A negative height makes the rows run top down, as UIPixels wants them. At 32 bits a pixel they
  // carry no padding either.
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (bitmap == nullptr || bits == nullptr) {
    if (bitmap != nullptr) DeleteObject(bitmap);
    DeleteDC(memory);
    return false;
  }
  HGDIOBJ old = SelectObject(memory, bitmap);
  SendMessageW(window, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(memory),
               PRF_CLIENT | PRF_ERASEBKGND);
  std::pair<HWND, HDC> target(window, memory);
  // Child windows aren't part of what the parent prints, so they are copied on top afterwards.
  EnumChildWindows(window, &PrintChild, reinterpret_cast<LPARAM>(&target));
  // GDI may batch its drawing; the flush makes it finish before the bits are read directly.
  GdiFlush();
  HRGN region = CreateRectRgn(0, 0, 0, 0);
  // ERROR means the window has no region, and then the whole rectangle counts as inside.
  const bool has_region = GetWindowRgn(window, region) != ERROR;
  out->width = width;
  out->height = height;
  out->rgba.resize(static_cast<size_t>(width) * height * 4);
  const BYTE* in = static_cast<const BYTE*>(bits);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const size_t i = (static_cast<size_t>(y) * width + x) * 4;
      const bool inside = !has_region || PtInRegion(region, x, y);
      // The bitmap stores blue, green, red, so the outer two swap places. Its fourth byte is not
      // used, as GDI drawing doesn't maintain alpha; the window region decides instead, 255 inside
      // and 0 outside.
      out->rgba[i] = in[i + 2];
      out->rgba[i + 1] = in[i + 1];
      out->rgba[i + 2] = in[i];
      out->rgba[i + 3] = inside ? 255 : 0;
    }
  }
  DeleteObject(region);
  // A bitmap can't be deleted while it is selected into a context, so the old one goes back first.
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  return true;
}

bool UITestHooks::CaptureWindowToPng(HWND window, const std::wstring& path) {
  UIPixels pixels;
  std::vector<uint8_t> png;
  if (!CaptureWindow(window, &pixels) || !UIPngCodec::Encode(pixels, &png)) return false;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const BOOL ok = WriteFile(file, png.data(), static_cast<DWORD>(png.size()), &written, nullptr);
  CloseHandle(file);
  // A short write counts as failure too, though the incomplete file stays on disk.
  return ok && written == png.size();
}

// Dispatches messages for about the given time. The clock is checked only once the queue is empty,
// so 0 drains it once and slow handlers can overrun the limit.
void UITestHooks::PumpMessages(DWORD ms) {
  const DWORD start = GetTickCount();
  for (;;) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        // Posted again because the quit was taken off the queue here, and the outer message loop
        // still has to see it.
        PostQuitMessage(static_cast<int>(msg.wParam));
        return;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    // Unsigned subtraction survives the wrap of the tick count: from 0xFFFFFFF0 to 0x10 gives 32.
    const DWORD elapsed = GetTickCount() - start;
    if (elapsed >= ms) return;
    // Sleeps until a message arrives or the remaining time runs out, instead of spinning.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, ms - elapsed, QS_ALLINPUT);
  }
}

}  // namespace Paneloom
