/*
 * Ties one C++ object to one Win32 window and can run that window modally. Create passes the
 * object to CreateWindowExW, WindowProc stores it in the window's user data at WM_NCCREATE, and
 * later messages find it there on their way to HandleMessage. At WM_NCDESTROY the link is cut
 * before OnFinalMessage runs, since that call may delete the object. ShowModal and WindowProc
 * share g_modal_codes, which sits outside the object so that the closing code can still be read
 * after the object has gone.
 */
#include "platform/paneloom/ui_window_wnd.h"

#include <exception>
#include <map>
#include <mutex>
#include <string>

#include "platform/paneloom/internal/ui_attributes.h"
#include "platform/paneloom/internal/ui_modal_hook.h"
#include "platform/paneloom/ui_resource.h"

namespace Paneloom {
namespace {

// The code each modal window of this thread was closed with; WM_CLOSE may be
// sent (the system menu's close) rather than posted, so the loop can't see it.
// The codes modal windows close with, by window: one map for every thread
// (MinGW's destructors of thread_local objects can crash at thread exit).
std::mutex g_modal_codes_mutex;
std::map<HWND, UINT> g_modal_codes;

void SetModalCode(HWND window, UINT code) {
  std::lock_guard<std::mutex> lock(g_modal_codes_mutex);
  g_modal_codes[window] = code;
}

UINT TakeModalCode(HWND window) {
  std::lock_guard<std::mutex> lock(g_modal_codes_mutex);
  // A window with no entry yields 0 here. The entry is then erased, so a later window that gets
  // the same handle value doesn't inherit the code.
  const UINT code = g_modal_codes[window];
  g_modal_codes.erase(window);
  return code;
}

void Report(const char* what) {
  std::wstring text = L"UIWindowWnd: exception in a window handler: ";
  text += internal::Utf8ToWide(what);
  text += L"\n";
  OutputDebugStringW(text.c_str());
}

}  // namespace

UIWindowWnd::UIWindowWnd() = default;

UIWindowWnd::~UIWindowWnd() {
  if (hwnd_ != nullptr && IsWindow(hwnd_)) {
    // Detached first: the window's last messages must not reach a half
    // destroyed object.
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    // With the user data cleared, WindowProc hands the remaining messages to DefWindowProcW, so
    // OnFinalMessage isn't called and can't delete the object a second time.
    DestroyWindow(hwnd_);
  }
}

UINT UIWindowWnd::GetClassStyle() const { return CS_DBLCLKS; }

bool UIWindowWnd::RegisterWindowClass() {
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof(wc);
  wc.style = GetClassStyle();
  wc.lpfnWndProc = &UIWindowWnd::WindowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = GetWindowClassName();
  if (RegisterClassExW(&wc) != 0) return true;
  // A second window of the same class finds it registered already, which counts as success; the
  // style given at the first registration stays in force.
  return GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

HWND UIWindowWnd::Create(HWND parent, const wchar_t* name, DWORD style, DWORD ex_style, int x,
                         int y, int cx, int cy, HMENU menu) {
  // One object holds one window at a time. WM_NCDESTROY resets hwnd_, after which Create may be
  // called again.
  if (hwnd_ != nullptr || !RegisterWindowClass()) return nullptr;
  // The handle is kept in a local because a WM_CREATE that fails still leads to WM_NCDESTROY,
  // where OnFinalMessage may delete this object.
  HWND created =
      CreateWindowExW(ex_style, GetWindowClassName(), name != nullptr ? name : L"", style, x, y, cx,
                      cy, parent, menu, GetModuleHandleW(nullptr), this);
  return created;
}

void UIWindowWnd::ShowWindow(bool show, bool take_focus) {
  if (hwnd_ == nullptr) return;
  ::ShowWindow(hwnd_, show ? (take_focus ? SW_SHOWNORMAL : SW_SHOWNOACTIVATE) : SW_HIDE);
}

UINT UIWindowWnd::ShowModal() {
  // Window and owner are copied to locals: the loop can outlive the object, and members may be
  // touched only while the window exists.
  HWND window = hwnd_;
  if (window == nullptr || !IsWindow(window)) return 0;
  HWND owner = GetWindow(window, GW_OWNER);
  modal_owner_ = owner;
  in_modal_ = true;
  // Starting from 0 gives the result for a window destroyed without a WM_CLOSE.
  SetModalCode(window, 0);
  ShowWindow(true, true);
  if (owner != nullptr) EnableWindow(owner, FALSE);
  internal::OnModalLoopStarted(window);
  bool quit = false;
  WPARAM quit_code = 0;
  MSG msg;
  while (IsWindow(window)) {
    // The null filter takes messages for every window of this thread, so the others keep painting
    // and timers keep running during the loop.
    BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) {
      quit = true;
      quit_code = msg.wParam;
      break;
    }
    if (got == -1) break;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  if (IsWindow(window)) {
    // Left through WM_QUIT: the object lives on, the loop doesn't.
    in_modal_ = false;
    modal_owner_ = nullptr;
  }
  // WindowProc has already enabled the owner after an ordinary WM_CLOSE; this covers a direct
  // DestroyWindow and a loop left early.
  if (owner != nullptr && IsWindow(owner)) EnableWindow(owner, TRUE);
  const UINT code = TakeModalCode(window);
  if (quit) PostQuitMessage(static_cast<int>(quit_code));
  return code;
}

// Posting lets the calling handler finish before the window goes.
void UIWindowWnd::Close(UINT code) {
  if (hwnd_ != nullptr && IsWindow(hwnd_)) ::PostMessageW(hwnd_, WM_CLOSE, code, 0);
}

void UIWindowWnd::CenterWindow() {
  if (hwnd_ == nullptr) return;
  RECT window;
  GetWindowRect(hwnd_, &window);
  const int width = window.right - window.left;
  const int height = window.bottom - window.top;
  HWND owner = GetWindow(hwnd_, GW_OWNER);
  MONITORINFO monitor = {};
  monitor.cbSize = sizeof(monitor);
  GetMonitorInfoW(MonitorFromWindow(owner != nullptr ? owner : hwnd_, MONITOR_DEFAULTTONEAREST),
                  &monitor);
  RECT area = monitor.rcWork;
  RECT center = area;
  if (owner != nullptr && IsWindowVisible(owner) && !IsIconic(owner)) GetWindowRect(owner, &center);
  // With an owner spanning 1700 to 1900 and a window 400 wide, x is 1700 + (200 - 400) / 2 = 1600.
  // If the work area ends at 1920, the right edge at 2000 is too far and x becomes 1520.
  int x = center.left + (center.right - center.left - width) / 2;
  int y = center.top + (center.bottom - center.top - height) / 2;
  if (x + width > area.right) x = area.right - width;
  if (y + height > area.bottom) y = area.bottom - height;
  // Left and top are checked last, so a window larger than the work area keeps its upper left
  // corner in view.
  if (x < area.left) x = area.left;
  if (y < area.top) y = area.top;
  SetWindowPos(hwnd_, nullptr, x, y, -1, -1, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void UIWindowWnd::SetIcon(UINT res_id) {
  if (hwnd_ == nullptr) return;
  HINSTANCE instance = GetResourceInstance();
  // Shared icons belong to the module; the window never frees them.
  HANDLE big = LoadImageW(instance, MAKEINTRESOURCEW(res_id), IMAGE_ICON,
                          GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), LR_SHARED);
  HANDLE small =
      LoadImageW(instance, MAKEINTRESOURCEW(res_id), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                 GetSystemMetrics(SM_CYSMICON), LR_SHARED);
  if (big != nullptr) ::SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
  if (small != nullptr) {
    ::SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
  }
}

LRESULT UIWindowWnd::SendMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
  return ::SendMessageW(hwnd_, msg, wParam, lParam);
}

LRESULT UIWindowWnd::PostMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
  return ::PostMessageW(hwnd_, msg, wParam, lParam);
}

LRESULT UIWindowWnd::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(hwnd_, uMsg, wParam, lParam);
}

void UIWindowWnd::OnFinalMessage(HWND) {}

LRESULT CALLBACK UIWindowWnd::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  UIWindowWnd* self = nullptr;
  // Messages that arrive before WM_NCCREATE, such as WM_GETMINMAXINFO, find no object and get the
  // default handling.
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    self = static_cast<UIWindowWnd*>(create->lpCreateParams);
    if (self != nullptr) {
      // Set here rather than in Create, so that handlers running during creation can already use
      // hwnd_.
      self->hwnd_ = hwnd;
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
  } else {
    self = reinterpret_cast<UIWindowWnd*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  }
  if (self == nullptr) return DefWindowProcW(hwnd, msg, wParam, lParam);

  if (msg == WM_NCDESTROY) {
    LRESULT result = DefWindowProcW(hwnd, msg, wParam, lParam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    self->hwnd_ = nullptr;
    self->in_modal_ = false;
    try {
      self->OnFinalMessage(hwnd);  // may delete the object
    } catch (const std::exception& e) {
      Report(e.what());
    } catch (...) {
      Report("unknown");
    }
    return result;
  }

  // Kept in a local because HandleMessage may destroy the window and with it the object; nothing
  // of self is read after that call.
  HWND modal_owner = nullptr;
  if (msg == WM_CLOSE && self->in_modal_) {
    // Stored before the message is handled, as ShowModal picks the code up once the window is
    // gone.
    SetModalCode(hwnd, static_cast<UINT>(wParam));
    // The owner comes back before the box goes, so the system activates it
    // rather than some other program's window.
    modal_owner = self->modal_owner_;
    if (modal_owner != nullptr) EnableWindow(modal_owner, TRUE);
  }
  LRESULT result = 0;
  try {
    result = self->HandleMessage(msg, wParam, lParam);
  } catch (const std::exception& e) {
    Report(e.what());
  } catch (...) {
    Report("unknown");
  }
  // A close the window refused leaves it modal.
  if (modal_owner != nullptr && IsWindow(hwnd) && IsWindowVisible(hwnd)) {
    EnableWindow(modal_owner, FALSE);
  }
  return result;
}

}  // namespace Paneloom
