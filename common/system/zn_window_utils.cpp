/*
 * Moves, shows and raises windows, handles captions and parentage, and asks for a folder, all
 * through Win32 calls. The centring functions share one calculation: a reference rectangle gives
 * the middle, a limiting rectangle holds the result, and SetWindowPos then moves the window
 * without resizing or activating it. Top-level windows are placed in screen coordinates, children
 * in their parent's client coordinates.
 */
#include "common/system/zn_window_utils.h"

#include <windows.h>

#include <objbase.h>
#include <shlobj.h>

#include <vector>

namespace ZnLib {

namespace {

RECT WorkArea() {
  RECT area = {0, 0, 0, 0};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
  return area;
}

// Centre of `reference` for a window of w x h, kept inside `area`.
POINT CenteredPosition(const RECT& reference, const RECT& area, int w, int h) {
  // Over a reference and area of 0 to 1000, a window 200 wide lands at 500 - 100 = 400. One 1400
  // wide gives 500 - 700 = -200; the left edge is tested first, so it is set to 0 and the overhang
  // falls on the right.
  POINT p;
  p.x = (reference.left + reference.right) / 2 - w / 2;
  p.y = (reference.top + reference.bottom) / 2 - h / 2;
  if (p.x < area.left) {
    p.x = area.left;
  } else if (p.x + w > area.right) {
    p.x = area.right - w;
  }
  if (p.y < area.top) {
    p.y = area.top;
  } else if (p.y + h > area.bottom) {
    p.y = area.bottom - h;
  }
  return p;
}

void CenterOn(HWND window, HWND reference, int dx, int dy) {
  if (reference == nullptr) reference = GetWindow(window, GW_OWNER);
  const RECT area = WorkArea();
  // The work area stands in until a usable reference overwrites it. A minimised window's rectangle
  // lies off the desktop, so it is not taken.
  RECT target = area;
  if (reference != nullptr && !IsIconic(reference)) GetWindowRect(reference, &target);
  RECT own;
  if (!GetWindowRect(window, &own)) return;
  const POINT p = CenteredPosition(target, area, own.right - own.left, own.bottom - own.top);
  SetWindowPos(window, nullptr, p.x - dx, p.y - dy, 0, 0,
               SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOSIZE);
}

}  // namespace

void ZNWindowUtils::BringToFrontWindow(HWND window, bool restore) {
  HWND foreground = GetForegroundWindow();
  if (window == foreground) {
    if (!IsWindowVisible(window)) ShowWindow(window, restore ? SW_SHOWNORMAL : SW_SHOW);
    return;
  }
  const DWORD ownThread = GetWindowThreadProcessId(window, nullptr);
  const DWORD foregroundThread =
      foreground != nullptr ? GetWindowThreadProcessId(foreground, nullptr) : 0;
  // Sharing input state with the foreground thread lets SetForegroundWindow work from the
  // background. A thread cannot be attached to itself, hence the comparison, and only an attach
  // that succeeded is undone at the end.
  const bool attached = foregroundThread != 0 && foregroundThread != ownThread &&
                        AttachThreadInput(ownThread, foregroundThread, TRUE);
  // SW_SHOWNORMAL would shrink a maximised window, so that state is kept whatever restore says.
  if (IsZoomed(window)) {
    ShowWindow(window, SW_SHOWMAXIMIZED);
  } else {
    ShowWindow(window, restore ? SW_SHOWNORMAL : SW_SHOW);
  }
  // Going topmost and straight back lifts the window over the ordinary ones without leaving it
  // pinned there.
  SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  SetWindowPos(window, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  SetForegroundWindow(window);
  if (attached) AttachThreadInput(ownThread, foregroundThread, FALSE);
}

bool ZNWindowUtils::BrowseDir(std::wstring& folder, const wchar_t* title, HWND owner,
                              bool newStyle) {
  BROWSEINFOW info;
  ZeroMemory(&info, sizeof(info));
  info.hwndOwner = owner;
  info.lpszTitle = title;
  info.ulFlags = BIF_RETURNONLYFSDIRS | (newStyle ? BIF_NEWDIALOGSTYLE : 0);
  LPITEMIDLIST item = SHBrowseForFolderW(&info);
  if (item == nullptr) return false;
  wchar_t path[MAX_PATH] = {0};
  const bool ok = SHGetPathFromIDListW(item, path) != FALSE;
  // The shell allocated the item list, so it is freed before either return; folder changes only on
  // success.
  CoTaskMemFree(item);
  if (!ok) return false;
  folder = path;
  return true;
}

int ZNWindowUtils::CenterWindow(HWND window) {
  const LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
  const bool child = (style & WS_CHILD) != 0;
  RECT area;
  RECT reference;
  if (child) {
    HWND parent = GetParent(window);
    GetClientRect(parent, &area);
    // The window's own rectangle is in screen coordinates; SetWindowPos of a
    // child takes the parent's client coordinates, where the area starts at 0.
    reference = area;
  } else {
    area = WorkArea();
    reference = area;
    HWND owner = GetWindow(window, GW_OWNER);
    if (owner != nullptr) {
      const LONG_PTR ownerStyle = GetWindowLongPtrW(owner, GWL_STYLE);
      if ((ownerStyle & WS_VISIBLE) && !(ownerStyle & WS_MINIMIZE)) {
        GetWindowRect(owner, &reference);
      }
    }
  }
  RECT own;
  if (!GetWindowRect(window, &own)) return 0;
  const POINT p = CenteredPosition(reference, area, own.right - own.left, own.bottom - own.top);
  return SetWindowPos(window, nullptr, p.x, p.y, 0, 0, SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOSIZE);
}

void ZNWindowUtils::CenterWindow(HWND window, HWND reference) { CenterOn(window, reference, 0, 0); }

void ZNWindowUtils::CenterWindowMove(HWND window, HWND reference, int dx, int dy) {
  CenterOn(window, reference, dx, dy);
}

std::wstring ZNWindowUtils::GetWindowTextValue(HWND window) {
  const int n = GetWindowTextLengthW(window);
  if (n <= 0) return std::wstring();
  // The reported length can exceed the real one, so the count actually copied sets the result's
  // length. Passing 2n leaves room for the terminator even at n = 1.
  std::vector<wchar_t> buffer(2 * static_cast<size_t>(n) + 1, L'\0');
  const int got = GetWindowTextW(window, buffer.data(), 2 * n);
  return std::wstring(buffer.data(), got > 0 ? got : 0);
}

bool ZNWindowUtils::IsParentWnd(HWND parent, HWND child, bool deep) {
  if (deep) return parent == child || IsChild(parent, child);
  HWND actual = GetParent(child);
  // The null test keeps a null parent from matching a top-level window that has none.
  return actual != nullptr && actual == parent;
}

bool ZNWindowUtils::SetWindowTextValue(HWND window, const std::wstring& text) {
  return SetWindowTextW(window, text.c_str()) != FALSE;
}

void ZNWindowUtils::ShowWindowEx(HWND window) {
  // SW_SHOW leaves a visible window's size alone, so a maximised one stays maximised.
  ShowWindow(window, !IsWindowVisible(window) || IsIconic(window) ? SW_SHOWNORMAL : SW_SHOW);
  SetForegroundWindow(window);
}

}  // namespace ZnLib
