/*
 * Drives the skinned controls of one window from its messages. PreMessageHandler comes first: it
 * deletes waiting controls and runs the message filters and animation timers. MessageHandler then
 * lays out, paints and turns the mouse into control events. Events and notifications can end the
 * window, so they raise dispatch_depth_, which holds back deletion, and check the alive token
 * before touching a member again. Init must bind the window handle before painting, layout or
 * mouse handling does anything; it also enters the manager in a process-wide registry guarded by a
 * mutex.
 */
#include "platform/paneloom/ui_paint_manager.h"

#include <algorithm>
#include <mutex>

#include "platform/paneloom/internal/ui_modal_hook.h"
#include "platform/paneloom/ui_control.h"
#include "platform/paneloom/ui_edit.h"
#include "platform/paneloom/ui_message_filter.h"
#include "platform/paneloom/ui_notify.h"

namespace Paneloom {

// Shared between fonts_ and default_font_, so the handle is deleted when the last of them lets go.
// Redefining a name can therefore invalidate an HFONT fetched earlier.
struct UIPaintManager::Font {
  HFONT handle = nullptr;
  ~Font() {
    if (handle != nullptr) DeleteObject(handle);
  }
};

namespace {

std::mutex g_registry_mutex;
std::map<HWND, UIPaintManager*>& Registry() {
  static std::map<HWND, UIPaintManager*> registry;
  return registry;
}

int CALLBACK FoundFace(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) {
  *reinterpret_cast<bool*>(found) = true;
  // Called only when a font matches the query; 0 ends the enumeration at the first hit.
  return 0;
}

bool FaceInstalled(const std::wstring& face) {
  // LF_FACESIZE counts the terminator, so 31 characters is the longest name that fits. The copy
  // below adds no terminator and relies on the zeroed structure.
  if (face.empty() || face.size() >= LF_FACESIZE) return false;
  LOGFONTW query = {};
  query.lfCharSet = DEFAULT_CHARSET;
  face.copy(query.lfFaceName, face.size());
  bool found = false;
  HDC dc = GetDC(nullptr);
  EnumFontFamiliesExW(dc, &query, &FoundFace, reinterpret_cast<LPARAM>(&found), 0);
  ReleaseDC(nullptr, dc);
  return found;
}

// Skins name Microsoft YaHei; where it is missing the first installed face
// that has Chinese glyphs stands in, else the system's own mapping decides.
std::wstring ResolveFace(const std::wstring& face) {
  // Each face is looked up once per process, as enumerating fonts is slow. A font installed after
  // its name was resolved is not noticed.
  static std::mutex mutex;
  static std::map<std::wstring, std::wstring> resolved;
  std::lock_guard<std::mutex> lock(mutex);
  auto known = resolved.find(face);
  if (known != resolved.end()) return known->second;
  std::wstring result = face;
  if (!FaceInstalled(face)) {
    static const wchar_t* const kFallbacks[] = {L"Microsoft YaHei",     L"\x5FAE\x8F6F\x96C5\x9ED1",
                                                L"WenQuanYi Micro Hei", L"WenQuanYi Zen Hei",
                                                L"Noto Sans CJK SC",    L"SimSun",
                                                L"\x5B8B\x4F53"};
    for (const wchar_t* candidate : kFallbacks) {
      if (FaceInstalled(candidate)) {
        result = candidate;
        break;
      }
    }
  }
  resolved[face] = result;
  return result;
}

HFONT MakeFont(const std::wstring& face, int size, bool bold, bool underline, bool italic) {
  LOGFONTW font = {};
  const std::wstring resolved = ResolveFace(face);
  resolved.copy(font.lfFaceName, std::min<size_t>(resolved.size(), LF_FACESIZE - 1));
  // A negative height asks for the character height in pixels, without internal leading: 12
  // becomes -12. The minimum of 1 matters because a height of 0 means a default size.
  font.lfHeight = -std::max(1, size);
  font.lfWeight = bold ? FW_BOLD : FW_NORMAL;
  font.lfUnderline = underline ? TRUE : FALSE;
  font.lfItalic = italic ? TRUE : FALSE;
  font.lfCharSet = DEFAULT_CHARSET;
  font.lfQuality = ANTIALIASED_QUALITY;
  return CreateFontIndirectW(&font);
}

// The halves are signed: with the mouse captured, a point left of the window has a negative x.
// 0xFFFB must read as -5, not 65531.
POINT PointOf(LPARAM lParam) {
  return POINT{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
}

}  // namespace

UIPaintManager::UIPaintManager() : animations_(this), alive_(std::make_shared<bool>(true)) {}

// The order matters. The token goes false first, so callers further up the stack stop using the
// manager. The controls are deleted in the body, while option_groups_ and animations_ still exist,
// because a dying option calls RemoveOptionGroup. The registry entry is erased only if it still
// names this manager.
UIPaintManager::~UIPaintManager() {
  *alive_ = false;
  {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    auto found = Registry().find(window_);
    if (found != Registry().end() && found->second == this) Registry().erase(found);
  }
  RunDelayedCleanup();
  delete root_;
  root_ = nullptr;
}

void UIPaintManager::Init(HWND window) {
  window_ = window;
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  Registry()[window] = this;
}

UIPaintManager* UIPaintManager::FromWindow(HWND window) {
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  auto found = Registry().find(window);
  return found != Registry().end() ? found->second : nullptr;
}

bool UIPaintManager::AttachDialog(UIControl* root) {
  if (root == nullptr) return false;
  // The old tree is only queued, since the call may come from a handler of one of its controls.
  if (root_ != nullptr) AddDelayedCleanup(root_);
  // ReapControl compares with the root alone, so pointers to controls deeper in the old tree are
  // dropped here.
  hover_ = pressed_ = focus_ = nullptr;
  root_ = root;
  root_->SetManager(this, nullptr, true);
  NeedUpdate();
  Invalidate();
  return true;
}

bool UIPaintManager::AddNotifier(INotify* notifier) {
  if (notifier == nullptr ||
      std::find(notifiers_.begin(), notifiers_.end(), notifier) != notifiers_.end()) {
    return false;
  }
  notifiers_.push_back(notifier);
  return true;
}

bool UIPaintManager::RemoveNotifier(INotify* notifier) {
  auto found = std::find(notifiers_.begin(), notifiers_.end(), notifier);
  if (found == notifiers_.end()) return false;
  notifiers_.erase(found);
  return true;
}

void UIPaintManager::SendNotify(UIControl* sender, const std::wstring& type, WPARAM wParam,
                                LPARAM lParam) {
  UINotifyMsg msg;
  msg.type = type;
  msg.sender = sender;
  msg.wParam = wParam;
  msg.lParam = lParam;
  msg.timestamp = GetTickCount();
  GetCursorPos(&msg.ptMouse);
  if (window_ != nullptr) ScreenToClient(window_, &msg.ptMouse);
  std::shared_ptr<const bool> alive = alive_;
  // Copied: a notifier may add or remove notifiers, or end the window.
  std::vector<INotify*> notifiers = notifiers_;
  // A notifier may run a nested message loop, such as a modal box. The raised depth keeps
  // PreMessageHandler from deleting controls that are still in use further up the stack.
  ++dispatch_depth_;
  for (INotify* notifier : notifiers) {
    notifier->Notify(msg);
    // Returns without lowering the depth, because the counter went with the manager.
    if (!*alive) return;
  }
  --dispatch_depth_;
}

bool UIPaintManager::AddMessageFilter(IMessageFilterUI* filter) {
  if (filter == nullptr || std::find(filters_.begin(), filters_.end(), filter) != filters_.end()) {
    return false;
  }
  filters_.push_back(filter);
  return true;
}

bool UIPaintManager::RemoveMessageFilter(IMessageFilterUI* filter) {
  auto found = std::find(filters_.begin(), filters_.end(), filter);
  if (found == filters_.end()) return false;
  filters_.erase(found);
  return true;
}

UIControl* UIPaintManager::FindControl(UINT id) {
  if (root_ == nullptr || id == 0) return nullptr;
  return root_->FindControlById(id);
}

UIControl* UIPaintManager::FindControl(POINT pt) {
  // Pending layout runs first, so the hit test uses current positions.
  UpdateLayout();
  return root_ != nullptr ? root_->FindControlAt(pt) : nullptr;
}

bool UIPaintManager::AddOptionGroup(const std::wstring& group, UIControl* option) {
  if (option == nullptr || group.empty()) return false;
  std::vector<UIControl*>& members = option_groups_[group];
  if (std::find(members.begin(), members.end(), option) != members.end()) return false;
  members.push_back(option);
  return true;
}

// Points into the map: it changes with each add or remove and dangles once the last member leaves,
// so copy the list before calling anything that notifies.
const std::vector<UIControl*>* UIPaintManager::GetOptionGroup(const std::wstring& group) const {
  auto found = option_groups_.find(group);
  return found != option_groups_.end() ? &found->second : nullptr;
}

void UIPaintManager::RemoveOptionGroup(const std::wstring& group, UIControl* option) {
  auto found = option_groups_.find(group);
  if (found == option_groups_.end()) return;
  std::vector<UIControl*>& members = found->second;
  members.erase(std::remove(members.begin(), members.end(), option), members.end());
  if (members.empty()) option_groups_.erase(found);
}

bool UIPaintManager::AddFont(const std::wstring& name, const std::wstring& face, int size,
                             bool bold, bool underline, bool italic, bool is_default) {
  auto font = std::make_shared<Font>();
  font->handle = MakeFont(face, size, bold, underline, italic);
  if (font->handle == nullptr) return false;
  if (!name.empty()) fonts_[name] = font;
  // The first font becomes the default even without is_default. If GetDefaultFont has already made
  // the fallback, only a font with is_default replaces it.
  if (is_default || default_font_ == nullptr) default_font_ = font;
  return true;
}

HFONT UIPaintManager::GetFont(const std::wstring& name) const {
  if (!name.empty()) {
    auto found = fonts_.find(name);
    if (found != fonts_.end()) return found->second->handle;
  }
  return GetDefaultFont();
}

HFONT UIPaintManager::GetDefaultFont() const {
  if (default_font_ == nullptr) {
    // A skin without fonts still gets the house face rather than the system's.
    auto font = std::make_shared<Font>();
    font->handle = MakeFont(L"Microsoft YaHei", 12, false, false, false);
    const_cast<UIPaintManager*>(this)->default_font_ = font;
  }
  return default_font_->handle;
}

void UIPaintManager::SetRoundCorner(int cx, int cy) {
  round_corner_ = SIZE{cx, cy};
  ApplyRoundCorner();
}

void UIPaintManager::ApplyRoundCorner() {
  if (window_ == nullptr || round_corner_.cx <= 0 || round_corner_.cy <= 0) return;
  RECT rect;
  GetWindowRect(window_, &rect);
  // A maximized window gets no region, so its corners are not cut off at the screen edge.
  if (IsZoomed(window_)) {
    SetWindowRgn(window_, nullptr, TRUE);
    return;
  }
  // The region leaves out its right and bottom edge, hence the extra pixel: a window 300 wide
  // passes 301.
  HRGN region = CreateRoundRectRgn(0, 0, rect.right - rect.left + 1, rect.bottom - rect.top + 1,
                                   round_corner_.cx, round_corner_.cy);
  // The window takes ownership of the region.
  if (SetWindowRgn(window_, region, TRUE) == 0) DeleteObject(region);
}

void UIPaintManager::NeedUpdate() { update_needed_ = true; }

void UIPaintManager::Invalidate() {
  if (window_ != nullptr) InvalidateRect(window_, nullptr, FALSE);
}

void UIPaintManager::Invalidate(const RECT& rect) {
  if (window_ != nullptr) InvalidateRect(window_, &rect, FALSE);
}

void UIPaintManager::UpdateAndInvalidate() {
  NeedUpdate();
  Invalidate();
}

void UIPaintManager::UpdateLayout() {
  if (!update_needed_ || root_ == nullptr || window_ == nullptr) return;
  // Cleared before SetPos, so a NeedUpdate raised during the layout stays set for the next pass.
  update_needed_ = false;
  RECT client;
  GetClientRect(window_, &client);
  if (client.right <= client.left || client.bottom <= client.top) {
    update_needed_ = true;  // try again once the window has a size
    return;
  }
  root_->SetPos(client);
}

void UIPaintManager::PaintTo(HDC hdc, const RECT& paint) {
  UpdateLayout();
  if (root_ != nullptr && root_->IsVisible()) root_->DoPaint(hdc, paint);
}

void UIPaintManager::SetFocus(UIControl* control) {
  if (control == focus_) return;
  UIControl* old = focus_;
  // Set before the calls below, so a nested SetFocus for the same control returns at once.
  focus_ = control;
  if (old != nullptr) {
    old->SetFocusedFlag(false);
    old->Invalidate();
  }
  if (control != nullptr) {
    control->SetFocusedFlag(true);
    control->Invalidate();
    if (UIEdit* edit = dynamic_cast<UIEdit*>(control)) {
      if (edit->GetNativeWindow() != nullptr && ::GetFocus() != edit->GetNativeWindow()) {
        ::SetFocus(edit->GetNativeWindow());
      }
      // An edit keeps the native focus; going on would hand it back to the window.
      return;
    }
  }
  // Take the keyboard back from a native edit that no longer has the focus.
  HWND native_focus = ::GetFocus();
  // Only a child of this window gives up the keyboard; focus held by another window is left alone.
  if (window_ != nullptr && native_focus != nullptr && IsChild(window_, native_focus)) {
    ::SetFocus(window_);
  }
}

void UIPaintManager::AddDelayedCleanup(UIControl* control) {
  if (control == nullptr) return;
  // Detached from its parent and passed without init, so an option does not register with its
  // group again.
  control->SetManager(this, nullptr, false);
  ReapControl(control);
  delayed_cleanup_.push_back(control);
  // An idle window may get no message for a long time; the empty one makes sure PreMessageHandler
  // runs and deletes the control.
  if (window_ != nullptr) PostMessageW(window_, WM_NULL, 0, 0);
}

void UIPaintManager::ReapControl(UIControl* control) {
  if (hover_ == control) hover_ = nullptr;
  if (pressed_ == control) pressed_ = nullptr;
  if (focus_ == control) focus_ = nullptr;
  animations_.RemoveAll(control);
}

void UIPaintManager::RunDelayedCleanup() {
  // Deleting a control may queue more. The swap keeps the list being walked unchanged, and the
  // loop repeats until nothing is left.
  while (!delayed_cleanup_.empty()) {
    std::vector<UIControl*> doomed;
    doomed.swap(delayed_cleanup_);
    for (UIControl* control : doomed) delete control;
  }
}

bool UIPaintManager::DispatchEvent(UIControl* control, int type, POINT pt, WPARAM wParam) {
  // No control counts as success, so WM_MOUSEMOVE can pass an empty hover_ and carry on.
  if (control == nullptr) return true;
  std::shared_ptr<const bool> alive = alive_;
  UIEventArgs event;
  event.type = static_cast<UIEventType>(type);
  event.pt = pt;
  event.wParam = wParam;
  ++dispatch_depth_;
  control->DoEvent(event);
  if (!*alive) return false;
  --dispatch_depth_;
  return true;
}

bool UIPaintManager::PreMessageHandler(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  if (dispatch_depth_ == 0 && !delayed_cleanup_.empty()) RunDelayedCleanup();
  if (internal::RunModalActionMessage(window_, uMsg, wParam, lParam)) {
    result = 0;
    return true;
  }
  std::shared_ptr<const bool> alive = alive_;
  if (!filters_.empty()) {
    // Copied, so a filter may add or remove filters while it handles the message.
    std::vector<IMessageFilterUI*> filters = filters_;
    for (IMessageFilterUI* filter : filters) {
      bool handled = false;
      LRESULT filtered = filter->MessageHandler(uMsg, wParam, lParam, handled);
      // True stops the caller from passing the message on to a manager that is gone.
      if (!*alive) return true;
      if (handled) {
        result = filtered;
        return true;
      }
    }
  }
  switch (uMsg) {
    case WM_TIMER:
      // Timers outside this range belong to the window and go on to its handlers.
      if (wParam >= UIAnimationManager::kTimerFirst && wParam <= UIAnimationManager::kTimerLast) {
        animations_.OnTimer(wParam);
        result = 0;
        return true;
      }
      break;
    case WM_DESTROY: {
      // The handle may be reused by a later window; the manager may outlive
      // this one (a box kept on the stack).
      std::lock_guard<std::mutex> lock(g_registry_mutex);
      auto found = Registry().find(window_);
      if (found != Registry().end() && found->second == this) Registry().erase(found);
      break;
    }
    case WM_COMMAND:
      // The high word holds the notification code. A menu choice has 0 there and passes through to
      // the window, as does EN_CHANGE itself once the notification is sent.
      if (HIWORD(wParam) == EN_CHANGE) {
        UIEdit* edit = UIEdit::FromNativeWindow(reinterpret_cast<HWND>(lParam));
        if (edit != nullptr && edit->GetManager() == this) SendNotify(edit, kNotifyTextChanged);
        if (!*alive) return true;
      }
      break;
    default:
      break;
  }
  return false;
}

bool UIPaintManager::MessageHandler(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  if (window_ == nullptr) return false;
  switch (uMsg) {
    case WM_ERASEBKGND:
      // Claims the background as erased, so Windows does not fill it before WM_PAINT covers it.
      result = 1;
      return true;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC hdc = BeginPaint(window_, &ps);
      RECT client;
      GetClientRect(window_, &client);
      const int width = client.right - client.left;
      const int height = client.bottom - client.top;
      // An empty client area skips the drawing, but BeginPaint and EndPaint still run; without
      // them WM_PAINT would keep coming back.
      if (width > 0 && height > 0) {
        // Painted off screen first, so controls drawn over each other never
        // flicker.
        HDC memory = CreateCompatibleDC(hdc);
        // Made from the window's DC: a new memory DC holds a monochrome bitmap, and one compatible
        // with it would have no colours. It spans the whole client area, so controls draw at their
        // normal coordinates.
        HBITMAP bitmap = CreateCompatibleBitmap(hdc, width, height);
        HGDIOBJ old = SelectObject(memory, bitmap);
        PaintTo(memory, ps.rcPaint);
        BitBlt(hdc, ps.rcPaint.left, ps.rcPaint.top, ps.rcPaint.right - ps.rcPaint.left,
               ps.rcPaint.bottom - ps.rcPaint.top, memory, ps.rcPaint.left, ps.rcPaint.top,
               SRCCOPY);
        // A bitmap cannot be deleted while it is selected into a DC.
        SelectObject(memory, old);
        DeleteObject(bitmap);
        DeleteDC(memory);
      }
      EndPaint(window_, &ps);
      result = 0;
      return true;
    }
    case WM_PRINTCLIENT: {
      RECT client;
      GetClientRect(window_, &client);
      PaintTo(reinterpret_cast<HDC>(wParam), client);
      result = 0;
      return true;
    }
    case WM_SIZE:
      NeedUpdate();
      ApplyRoundCorner();
      Invalidate();
      // Not claimed, so the default handling of the new size still runs.
      return false;
    case WM_MOUSEMOVE: {
      POINT pt = PointOf(lParam);
      UIControl* control = FindControl(pt);
      // A disabled control counts as none, so moving onto it sends the previous one its leave
      // event.
      if (control != nullptr && !control->IsEnabled()) control = nullptr;
      // Windows tracks one leave per request; WM_MOUSELEAVE clears the flag and the next move asks
      // again.
      if (!tracking_leave_) {
        TRACKMOUSEEVENT track = {sizeof(track), TME_LEAVE, window_, 0};
        tracking_leave_ = TrackMouseEvent(&track) != FALSE;
      }
      if (control != hover_) {
        UIControl* old = hover_;
        hover_ = control;
        if (!DispatchEvent(old, static_cast<int>(UIEventType::kMouseLeave), pt, wParam))
          return true;
        if (!DispatchEvent(control, static_cast<int>(UIEventType::kMouseEnter), pt, wParam)) {
          return true;
        }
      }
      // The pressed control gets moves even with the pointer outside it, which lets it follow a
      // drag.
      if (pressed_ != nullptr) {
        DispatchEvent(pressed_, static_cast<int>(UIEventType::kMouseMove), pt, wParam);
      }
      result = 0;
      return true;
    }
    case WM_MOUSELEAVE: {
      tracking_leave_ = false;
      UIControl* old = hover_;
      hover_ = nullptr;
      DispatchEvent(old, static_cast<int>(UIEventType::kMouseLeave), POINT{-1, -1}, 0);
      result = 0;
      return true;
    }
    case WM_LBUTTONDOWN:
    // In a window class with double clicks, the second press of a fast pair arrives as this
    // message; treating it as a press keeps both clicks.
    case WM_LBUTTONDBLCLK: {
      POINT pt = PointOf(lParam);
      UIControl* control = FindControl(pt);
      if (control == nullptr || !control->IsEnabled()) return false;
      // Capture brings the release here even when the button goes up outside the window.
      SetCapture(window_);
      pressed_ = control;
      DispatchEvent(control, static_cast<int>(UIEventType::kButtonDown), pt, wParam);
      result = 0;
      return true;
    }
    case WM_LBUTTONUP: {
      POINT pt = PointOf(lParam);
      if (GetCapture() == window_) ReleaseCapture();
      UIControl* control = pressed_;
      // Cleared before the dispatch, since the release may run a click that opens a modal box or
      // ends the window.
      pressed_ = nullptr;
      if (control == nullptr) return false;
      DispatchEvent(control, static_cast<int>(UIEventType::kButtonUp), pt, wParam);
      result = 0;
      return true;
    }
    default:
      break;
  }
  return false;
}

void UIPaintManager::MessageLoop() {
  MSG msg;
  // WM_QUIT gives 0 and an error gives -1; both end the loop.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace Paneloom
