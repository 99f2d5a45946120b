/*
 * Shows a popup menu built from a <Menu> element of a skin. Create makes a hidden window, and
 * OnCreate fills it with a vertical layout of buttons and separators; the caller may then hide
 * items before Popup measures and shows it. A click travels through Notify to Choose, which posts
 * WM_COMMAND to the owner and closes the window. Losing activation or pressing Escape closes it
 * without a command. The object deletes itself in OnFinalMessage, so callers must not keep the
 * pointer beyond that.
 */
#include "platform/paneloom/ui_menu.h"

#include <pugixml.hpp>

#include "platform/paneloom/internal/ui_attributes.h"
#include "platform/paneloom/internal/ui_modal_hook.h"
#include "platform/paneloom/internal/ui_skin_cache.h"
#include "platform/paneloom/ui_button.h"
#include "platform/paneloom/ui_resource.h"
#include "platform/paneloom/ui_vertical_layout.h"

namespace Paneloom {
namespace {

using internal::Utf8ToWide;

// The one open menu, or null. Set only after a successful build and cleared in OnFinalMessage.
UIMenu* g_current_menu = nullptr;

// Attributes of the <Menu> element that describe the menu itself rather than
// every entry.
bool IsMenuOwnAttribute(const std::string& name) {
  // The names listed here are kept away from the entries; a new attribute meant for the menu
  // itself must be added here, or each entry receives it too.
  return name == "name" || name == "width" || name == "itemheight" || name == "inset" ||
         name == "bkcolor" || name == "bordercolor" || name == "bordersize" || name == "bkimage";
}

}  // namespace

UIMenu::UIMenu(const std::wstring& name, UINT res_id, const std::wstring& res_type)
    : name_(name), res_id_(res_id), res_type_(res_type) {}

UIMenu* UIMenu::Create(HWND owner, const std::wstring& name, UINT res_id, const wchar_t* res_type) {
  if (g_current_menu != nullptr) {
    // The old one goes now, not with its next message.
    DestroyWindow(g_current_menu->GetHWND());
  }
  auto* menu = new UIMenu(name, res_id, res_type != nullptr ? res_type : L"XML");
  menu->owner_ = owner;
  // OnCreate runs inside this call, so built_ already tells whether the skin had the menu.
  if (menu->UIWindowWnd::Create(owner, L"", WS_POPUP | WS_CLIPCHILDREN,
                                WS_EX_TOOLWINDOW | WS_EX_TOPMOST, 0, 0, 0, 0) == nullptr) {
    delete menu;
    return nullptr;
  }
  if (!menu->built_) {
    DestroyWindow(menu->GetHWND());  // OnFinalMessage deletes it
    return nullptr;
  }
  g_current_menu = menu;
  return menu;
}

UIMenu* UIMenu::Current() { return g_current_menu; }

const wchar_t* UIMenu::GetWindowClassName() const { return L"PaneloomMenu"; }

UINT UIMenu::GetClassStyle() const { return CS_DBLCLKS | CS_DROPSHADOW; }

// Returns early with built_ still false when the skin or the named menu is not found; Create then
// destroys the window.
LRESULT UIMenu::OnCreate(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) {
  paint_manager_.Init(hwnd_);
  const pugi::xml_document* skin =
      internal::GetSkinDocument(GetResourceInstance(), res_id_, res_type_.c_str());
  pugi::xml_node menu;
  if (skin != nullptr) {
    menu = internal::FindSkinElement(*skin, "Menu", internal::WideToUtf8(name_).c_str());
  }
  if (!menu) return 0;
  for (pugi::xml_node font = skin->document_element().child("Font"); font;
       font = font.next_sibling("Font")) {
    int size = 12;
    bool bold = false, is_default = false;
    internal::ParseInt(Utf8ToWide(font.attribute("size").value()), &size);
    internal::ParseBool(Utf8ToWide(font.attribute("bold").value()), &bold);
    internal::ParseBool(Utf8ToWide(font.attribute("default").value()), &is_default);
    paint_manager_.AddFont(Utf8ToWide(font.attribute("name").value()),
                           Utf8ToWide(font.attribute("face").value()), size, bold, false, false,
                           is_default);
  }
  auto* root = new UIVerticalLayout();
  root->SetBkColor(0xFFFFFFFF);
  root->SetBorderColor(0xFFD0D7DE);
  root->SetBorderSize(1);
  root->SetInset(RECT{1, 4, 1, 4});
  int width = 140;
  int item_height = 30;
  internal::ParseInt(Utf8ToWide(menu.attribute("width").value()), &width);
  internal::ParseInt(Utf8ToWide(menu.attribute("itemheight").value()), &item_height);
  // Applied after the defaults above, so the skin's values win.
  for (const char* own : {"inset", "bkcolor", "bordercolor", "bordersize", "bkimage"}) {
    if (menu.attribute(own))
      root->SetAttribute(Utf8ToWide(own), Utf8ToWide(menu.attribute(own).value()));
  }
  root->SetFixedWidth(width);
  // Elements other than Separator and MenuItem are skipped, as are comments and text between them.
  for (pugi::xml_node item = menu.first_child(); item; item = item.next_sibling()) {
    if (item.type() != pugi::node_element) continue;
    const std::string tag = item.name();
    if (tag == "Separator") {
      auto* line = new UIControl();
      line->SetFixedHeight(1);
      // With this padding a separator takes 4 + 1 + 4 = 9 pixels of the menu's height.
      line->SetPadding(RECT{8, 4, 8, 4});
      line->SetBkColor(0xFFE5E5E5);
      for (pugi::xml_attribute attribute : item.attributes()) {
        line->SetAttribute(Utf8ToWide(attribute.name()), Utf8ToWide(attribute.value()));
      }
      root->Add(line);
    } else if (tag == "MenuItem") {
      auto* entry = new UIButton();
      entry->SetFixedHeight(item_height);
      entry->SetTextStyle(DT_LEFT | DT_VCENTER);
      entry->SetTextPadding(RECT{20, 0, 12, 0});
      entry->SetTextColor(0xFF333333);
      entry->SetHotBkColor(0xFFE6F0FB);
      // Three layers, where the later one wins: the defaults above, then attributes of <Menu>
      // meant for every entry, then the entry's own.
      for (pugi::xml_attribute attribute : menu.attributes()) {
        if (!IsMenuOwnAttribute(attribute.name())) {
          entry->SetAttribute(Utf8ToWide(attribute.name()), Utf8ToWide(attribute.value()));
        }
      }
      for (pugi::xml_attribute attribute : item.attributes()) {
        entry->SetAttribute(Utf8ToWide(attribute.name()), Utf8ToWide(attribute.value()));
      }
      root->Add(entry);
    }
  }
  paint_manager_.AttachDialog(root);
  // Without this, clicks on the entries would not reach Notify.
  paint_manager_.AddNotifier(this);
  built_ = true;
  return UIWindowImplBase::OnCreate(uMsg, wParam, lParam, handled);
}

void UIMenu::SetItemVisible(UINT id, bool visible) {
  if (UIControl* item = paint_manager_.FindControl(id)) item->SetVisible(visible);
}

// An unknown id counts as not visible.
bool UIMenu::IsItemVisible(UINT id) {
  UIControl* item = paint_manager_.FindControl(id);
  return item != nullptr && item->IsVisible();
}

// Adds up fixed heights rather than asking the layout, so an entry needs a fixed height to be
// counted in full. Two entries of 30 and a separator of 9 with insets of 4 and 4 give 77; hidden
// items add nothing.
SIZE UIMenu::MeasureVisible() {
  auto* root = static_cast<UIVerticalLayout*>(paint_manager_.GetRoot());
  const RECT& inset = root->GetInset();
  LONG height = inset.top + inset.bottom;
  for (int i = 0; i < root->GetCount(); ++i) {
    UIControl* item = root->GetItemAt(i);
    if (!item->IsVisible()) continue;
    const RECT& pad = item->GetPadding();
    height += item->GetFixedHeight() + pad.top + pad.bottom;
  }
  return SIZE{root->GetFixedWidth(), height};
}

// Sizes are taken now, so items must be shown or hidden before this call.
void UIMenu::Popup(POINT pt) {
  const SIZE size = MeasureVisible();
  MONITORINFO monitor = {};
  monitor.cbSize = sizeof(monitor);
  GetMonitorInfoW(MonitorFromPoint(pt, MONITOR_DEFAULTTONEAREST), &monitor);
  // The work area leaves out the taskbar. At x = 1900 a menu 140 wide would pass a right edge of
  // 1920, so it opens at 1760, but never left of the area.
  const RECT& area = monitor.rcWork;
  int x = pt.x;
  int y = pt.y;
  // Opens leftwards or upwards where the monitor ends, as system menus do.
  if (x + size.cx > area.right) x = std::max<int>(area.left, x - size.cx);
  if (y + size.cy > area.bottom) y = std::max<int>(area.top, y - size.cy);
  SetWindowPos(hwnd_, HWND_TOPMOST, x, y, size.cx, size.cy, SWP_SHOWWINDOW);
  paint_manager_.UpdateAndInvalidate();
  // The menu must be active first, because losing activation is what closes it on a click
  // elsewhere.
  SetForegroundWindow(hwnd_);
  internal::OnMenuShown(hwnd_);  // last: what it runs may close this menu
}

// Returns false and changes nothing if the menu is already closing or the id is not a visible,
// enabled button; the cast rules out separators.
bool UIMenu::Choose(UINT id) {
  if (closing_) return false;
  UIControl* item = paint_manager_.FindControl(id);
  if (item == nullptr || !item->IsVisible() || !item->IsEnabled() ||
      dynamic_cast<UIButton*>(item) == nullptr) {
    return false;
  }
  // Set before Close so that the deactivation this causes does not close the menu a second time.
  closing_ = true;
  // Posted, not sent, so the owner handles the command only after this call has returned to the
  // message loop. The owner may have been destroyed in the meantime.
  if (owner_ != nullptr && IsWindow(owner_)) {
    ::PostMessageW(owner_, WM_COMMAND, MAKEWPARAM(id, 0), 0);
  }
  Close();
  return true;
}

void UIMenu::Notify(UINotifyMsg& msg) {
  if (msg.type == kNotifyClick && msg.sender != nullptr) Choose(msg.sender->GetId());
}

LRESULT UIMenu::HandleCustomMessage(UINT uMsg, WPARAM wParam, LPARAM, bool& handled) {
  handled = false;
  // Deactivation counts only once the menu is on screen. It stays unhandled so that normal
  // processing goes on.
  if (uMsg == WM_ACTIVATE && LOWORD(wParam) == WA_INACTIVE && IsWindowVisible(hwnd_) && !closing_) {
    closing_ = true;
    Close();
  } else if (uMsg == WM_KEYDOWN && wParam == VK_ESCAPE) {
    closing_ = true;
    Close();
    handled = true;
  }
  return 0;
}

void UIMenu::OnFinalMessage(HWND) {
  // A menu that failed to build was never current, so the pointer is cleared only if it is this
  // one.
  if (g_current_menu == this) g_current_menu = nullptr;
  delete this;
}

}  // namespace Paneloom
