/*
 * Keeps one notification-area entry in step with the shell. Showing loads a picture, then adds or
 * modifies the entry, and the members are updated once the shell has accepted it, so a refused
 * update leaves the earlier picture and tip recorded. Removal and destruction work from the
 * recorded owner, id and shown flag.
 */
#include "platform/paneloom/ui_tray_icon.h"

#include <shellapi.h>

namespace Paneloom {
namespace {

// Cuts long text so the terminator fits: with a capacity of 128, a text of 200 characters keeps
// 127. The capacity must be at least 1.
void CopyText(const std::wstring& text, wchar_t* out, size_t capacity) {
  const size_t length = text.size() < capacity - 1 ? text.size() : capacity - 1;
  text.copy(out, length);
  out[length] = L'\0';
}

}  // namespace

UITrayIcon::UITrayIcon() = default;

UITrayIcon::~UITrayIcon() {
  RemoveTrayIcon();
  if (own_icon_ && icon_ != nullptr) DestroyIcon(icon_);
}

bool UITrayIcon::ShellTrayIcon(HINSTANCE resource, HWND owner, const std::wstring& icon_file,
                               UINT icon_res_id, UINT callback_message, const std::wstring& tip,
                               UINT id, const std::wstring& info) {
  if (owner == nullptr) return false;
  // The shell knows an entry by window and id, so after a change of either the old entry has to be
  // deleted under its old key.
  if (shown_ && (owner != owner_ || id != id_)) RemoveTrayIcon();
  HICON icon = nullptr;
  bool own = false;
  const int cx = GetSystemMetrics(SM_CXSMICON);
  const int cy = GetSystemMetrics(SM_CYSMICON);
  if (!icon_file.empty()) {
    icon = static_cast<HICON>(
        LoadImageW(nullptr, icon_file.c_str(), IMAGE_ICON, cx, cy, LR_LOADFROMFILE));
    own = icon != nullptr;
  }
  if (icon == nullptr) {
    // Also the fallback when the file can't be loaded. LR_SHARED handles belong to the system and
    // must not be destroyed, so `own` stays false.
    icon = static_cast<HICON>(
        LoadImageW(resource, MAKEINTRESOURCEW(icon_res_id), IMAGE_ICON, cx, cy, LR_SHARED));
  }
  NOTIFYICONDATAW data = {};
  data.cbSize = sizeof(data);
  data.hWnd = owner;
  data.uID = id;
  data.uFlags = NIF_MESSAGE | NIF_TIP | (icon != nullptr ? NIF_ICON : 0);
  data.uCallbackMessage = callback_message;
  data.hIcon = icon;
  CopyText(tip, data.szTip, ARRAYSIZE(data.szTip));
  if (!info.empty()) {
    data.uFlags |= NIF_INFO;
    CopyText(info, data.szInfo, ARRAYSIZE(data.szInfo));
    data.dwInfoFlags = NIIF_INFO;
  }
  BOOL ok = Shell_NotifyIconW(shown_ ? NIM_MODIFY : NIM_ADD, &data);
  if (!ok && !shown_) {
    // An icon of the same owner and id left by an earlier run of this window.
    ok = Shell_NotifyIconW(NIM_MODIFY, &data);
  }
  if (!ok) {
    if (own) DestroyIcon(icon);
    return false;
  }
  if (own_icon_ && icon_ != nullptr && icon_ != icon) DestroyIcon(icon_);
  icon_ = icon;
  own_icon_ = own;
  owner_ = owner;
  id_ = id;
  callback_message_ = callback_message;
  tip_ = tip;
  shown_ = true;
  return true;
}

bool UITrayIcon::RemoveTrayIcon() {
  if (!shown_) return false;
  NOTIFYICONDATAW data = {};
  data.cbSize = sizeof(data);
  data.hWnd = owner_;
  data.uID = id_;
  Shell_NotifyIconW(NIM_DELETE, &data);
  shown_ = false;
  return true;
}

}  // namespace Paneloom
