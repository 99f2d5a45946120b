#ifndef PLATFORM_PANELOOM_UI_MENU_H_
#define PLATFORM_PANELOOM_UI_MENU_H_

#include <windows.h>

#include <string>

#include "platform/paneloom/ui_notify.h"
#include "platform/paneloom/ui_window_impl_base.h"

namespace Paneloom {

// A skinned popup menu built from a <Menu> of the program's XML skin:
//
//   <Menu name="TrayMenu" width="140" itemheight="30" inset="1,4,1,4"
//         bkcolor="#FFFFFFFF" bordercolor="#FFD0D7DE" hotbkcolor="#FFE6F0FB"
//         textcolor="#FF333333" font="menu">
//     <MenuItem id="5000" text="设置"/>
//     <Separator/>
//     <MenuItem id="5005" text="退出" visible="false"/>
//   </Menu>
//
// Item attributes are those of a button; the menu's colours, font and item
// height are their defaults. Choosing an entry posts WM_COMMAND with its id
// (low word of wParam, high word 0) to the owner window and closes the menu;
// so does losing the activation, without a command. Hidden entries take no
// room: Popup sizes the menu to the visible ones. At most one menu is open at
// a time; the menu deletes itself when it closes.
class UIMenu : public UIWindowImplBase, public INotify {
 public:
  // The menu window, created hidden, or null when the skin has no such menu.
  // An open menu closes first.
  static UIMenu* Create(HWND owner, const std::wstring& name, UINT res_id, const wchar_t* res_type);
  // The open menu of this process, or null.
  static UIMenu* Current();

  void SetItemVisible(UINT id, bool visible);
  bool IsItemVisible(UINT id);
  // Sizes the menu to its visible entries and shows it with its top-left
  // corner at `pt` (screen), moved as needed to stay on the monitor.
  void Popup(POINT pt);
  // What a click on a visible, enabled entry does. False for any other id.
  bool Choose(UINT id);

  void Notify(UINotifyMsg& msg) override;

 protected:
  const wchar_t* GetWindowClassName() const override;
  UINT GetClassStyle() const override;
  LRESULT OnCreate(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  LRESULT HandleCustomMessage(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  void OnFinalMessage(HWND hwnd) override;

 private:
  UIMenu(const std::wstring& name, UINT res_id, const std::wstring& res_type);
  SIZE MeasureVisible();

  std::wstring name_;
  UINT res_id_;
  std::wstring res_type_;
  HWND owner_ = nullptr;
  bool closing_ = false;
  bool built_ = false;
};

}  // namespace Paneloom

#endif  // PLATFORM_PANELOOM_UI_MENU_H_
