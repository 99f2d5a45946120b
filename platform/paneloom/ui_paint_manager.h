#ifndef PLATFORM_PANELOOM_UI_PAINT_MANAGER_H_
#define PLATFORM_PANELOOM_UI_PAINT_MANAGER_H_

#include <windows.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/paneloom/ui_animation_manager.h"

namespace Paneloom {

class INotify;
class IMessageFilterUI;
class UIControl;

// The skin side of one window: it owns the control tree, lays it out, paints
// it, turns mouse messages into control events and notifications, and keeps
// what the window's skin declares (fonts, sizes, caption and size box, option
// groups, animations).
//
// Everything runs on the window's thread. Notifications are delivered
// synchronously; a notifier may destroy the window, and the manager touches
// nothing of itself after that.
class UIPaintManager {
 public:
  UIPaintManager();
  ~UIPaintManager();
  UIPaintManager(const UIPaintManager&) = delete;
  UIPaintManager& operator=(const UIPaintManager&) = delete;

  // Binds the manager to its window; call once, from OnCreate.
  void Init(HWND window);
  HWND GetPaintWindow() const { return window_; }

  // Takes ownership of `root` (a previous root is deleted) and sets every
  // control up for the window. False for null.
  bool AttachDialog(UIControl* root);
  UIControl* GetRoot() const { return root_; }

  bool AddNotifier(INotify* notifier);
  bool RemoveNotifier(INotify* notifier);
  void SendNotify(UIControl* sender, const std::wstring& type, WPARAM wParam = 0,
                  LPARAM lParam = 0);

  bool AddMessageFilter(IMessageFilterUI* filter);
  bool RemoveMessageFilter(IMessageFilterUI* filter);

  // Null when no control has the id (id 0 is never found).
  UIControl* FindControl(UINT id);
  // The deepest visible control under a client point.
  UIControl* FindControl(POINT pt);

  // Options that select one of themselves, by group name.
  bool AddOptionGroup(const std::wstring& group, UIControl* option);
  const std::vector<UIControl*>* GetOptionGroup(const std::wstring& group) const;
  void RemoveOptionGroup(const std::wstring& group, UIControl* option);

  // Named fonts; sizes in pixels. A face the machine lacks falls back to an
  // installed Chinese UI face, so skins written for Microsoft YaHei render.
  bool AddFont(const std::wstring& name, const std::wstring& face, int size, bool bold,
               bool underline, bool italic, bool is_default = false);
  // The named font, or the default one for an empty or unknown name.
  HFONT GetFont(const std::wstring& name) const;
  HFONT GetDefaultFont() const;

  // Window sizes from the skin. A maximum of 0 means unlimited.
  SIZE GetInitSize() const { return init_size_; }
  void SetInitSize(int cx, int cy) { init_size_ = SIZE{cx, cy}; }
  SIZE GetMinInfo() const { return min_info_; }
  void SetMinInfo(int cx, int cy) { min_info_ = SIZE{cx, cy}; }
  SIZE GetMaxInfo() const { return max_info_; }
  void SetMaxInfo(int cx, int cy) { max_info_ = SIZE{cx, cy}; }
  // Caption: left, top and right insets and the height of the draggable band.
  RECT GetCaptionRect() const { return caption_; }
  void SetCaptionRect(const RECT& caption) { caption_ = caption; }
  // Edge widths that resize the window; all zero: not resizable.
  RECT GetSizeBox() const { return size_box_; }
  void SetSizeBox(const RECT& size_box) { size_box_ = size_box; }
  SIZE GetRoundCorner() const { return round_corner_; }
  void SetRoundCorner(int cx, int cy);

  UIAnimationManager& GetAnimationManager() { return animations_; }

  // Layout and painting. Layout is lazy: NeedUpdate marks it, the next paint,
  // mouse message or UpdateLayout runs it.
  void NeedUpdate();
  void Invalidate();
  void Invalidate(const RECT& rect);
  void UpdateAndInvalidate();
  void UpdateLayout();
  // Paints the whole control tree into `hdc` (client coordinates).
  void PaintTo(HDC hdc, const RECT& paint);

  UIControl* GetFocus() const { return focus_; }
  void SetFocus(UIControl* control);

  // Controls that leave the tree while the window lives are deleted on the
  // next message, never inside the handler that removed them.
  void AddDelayedCleanup(UIControl* control);
  // A control going away: the manager forgets every pointer to it.
  void ReapControl(UIControl* control);

  // Stays true until the manager is destroyed; lets code that called out to
  // a notifier see whether it still may touch the window.
  std::shared_ptr<const bool> AliveToken() const { return alive_; }

  // The message filters and the library's own timers; run before a window's
  // handlers.
  bool PreMessageHandler(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& result);
  // Painting, layout and mouse; run after a window's handlers.
  bool MessageHandler(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& result);

  // The program's message loop, until WM_QUIT.
  static void MessageLoop();

  // The manager bound to a window, for the test hooks; null if none.
  static UIPaintManager* FromWindow(HWND window);

 private:
  // False when the window went away while the control handled the event.
  bool DispatchEvent(UIControl* control, int type, POINT pt, WPARAM wParam);
  void RunDelayedCleanup();
  void ApplyRoundCorner();

  HWND window_ = nullptr;
  UIControl* root_ = nullptr;
  std::vector<INotify*> notifiers_;
  std::vector<IMessageFilterUI*> filters_;
  std::map<std::wstring, std::vector<UIControl*>> option_groups_;
  struct Font;
  std::map<std::wstring, std::shared_ptr<Font>> fonts_;
  std::shared_ptr<Font> default_font_;
  SIZE init_size_ = {0, 0};
  SIZE min_info_ = {0, 0};
  SIZE max_info_ = {0, 0};
  RECT caption_ = {0, 0, 0, 0};
  RECT size_box_ = {0, 0, 0, 0};
  SIZE round_corner_ = {0, 0};
  bool update_needed_ = true;
  UIControl* hover_ = nullptr;
  UIControl* pressed_ = nullptr;
  UIControl* focus_ = nullptr;
  bool tracking_leave_ = false;
  std::vector<UIControl*> delayed_cleanup_;
  // Events and notifications under way; controls are freed only outside them.
  int dispatch_depth_ = 0;
  UIAnimationManager animations_;
  std::shared_ptr<bool> alive_;
};

}  // namespace Paneloom

#endif  // PLATFORM_PANELOOM_UI_PAINT_MANAGER_H_
