#ifndef PLATFORM_PANELOOM_UI_CONTROL_H_
#define PLATFORM_PANELOOM_UI_CONTROL_H_

#include <windows.h>

#include <string>

#include "platform/paneloom/ui_event.h"

namespace Paneloom {

class UIPaintManager;

// The base of every skinned control: an id, a text, a rectangle inside its
// window, visibility, colours and a background image. Controls are painted
// by their window's UIPaintManager; they are no windows of their own (the
// edit and the program's browser control keep a native child window over
// their rectangle).
//
// Sizes: a fixed width or height of 0 means "take what the layout gives". A
// floating control is placed at its fixed position inside its parent instead
// of being stacked.
//
// A control belongs to its parent container (or, for the root, to the paint
// manager) and is deleted by it.
class UIControl {
 public:
  UIControl();
  virtual ~UIControl();
  UIControl(const UIControl&) = delete;
  UIControl& operator=(const UIControl&) = delete;

  // The skin tag's name, e.g. "Button".
  virtual const wchar_t* GetClass() const;

  UINT GetId() const { return id_; }
  void SetId(UINT id) { id_ = id; }
  const std::wstring& GetName() const { return name_; }
  void SetName(const std::wstring& name) { name_ = name; }

  virtual std::wstring GetText() const;
  virtual void SetText(const std::wstring& text);
  const std::wstring& GetToolTip() const { return tooltip_; }
  void SetToolTip(const std::wstring& tooltip) { tooltip_ = tooltip; }
  const std::wstring& GetUserData() const { return user_data_; }
  void SetUserData(const std::wstring& data) { user_data_ = data; }
  UINT_PTR GetTag() const { return tag_; }
  void SetTag(UINT_PTR tag) { tag_ = tag; }
  // Free bits for the program (e.g. to mark a link); the library reads none.
  UINT GetControlFlags() const { return control_flags_; }
  void SetControlFlags(UINT flags) { control_flags_ = flags; }

  // Visible only when the control and every parent are visible.
  virtual bool IsVisible() const;
  virtual void SetVisible(bool visible = true);
  // Called by parents when their own visibility changes.
  virtual void SetInternVisible(bool visible);
  bool IsEnabled() const { return enabled_; }
  virtual void SetEnabled(bool enabled = true);
  bool IsFocused() const { return focused_; }
  virtual void SetFocus();
  // The control drags its window like a caption (pictures in a slide show).
  bool IsCaption() const { return caption_; }
  void SetCaption(bool caption) { caption_ = caption; }
  // Whether the control takes clicks; plain pictures and labels need not.
  virtual bool IsClickable() const { return false; }

  const RECT& GetPos() const { return pos_; }
  virtual void SetPos(const RECT& rect);
  bool IsFloat() const { return float_; }
  void SetFloat(bool is_float = true);
  POINT GetFixedXY() const { return fixed_xy_; }
  void SetFixedXY(POINT xy);
  int GetFixedWidth() const { return fixed_size_.cx; }
  void SetFixedWidth(int cx);
  int GetFixedHeight() const { return fixed_size_.cy; }
  void SetFixedHeight(int cy);
  int GetMinWidth() const { return min_size_.cx; }
  void SetMinWidth(int cx);
  int GetMaxWidth() const { return max_size_.cx; }
  void SetMaxWidth(int cx);
  int GetMinHeight() const { return min_size_.cy; }
  void SetMinHeight(int cy);
  int GetMaxHeight() const { return max_size_.cy; }
  void SetMaxHeight(int cy);
  // Space kept free around the control inside its parent's layout.
  const RECT& GetPadding() const { return padding_; }
  void SetPadding(const RECT& padding);

  DWORD GetBkColor() const { return bk_color_; }
  void SetBkColor(DWORD argb);
  DWORD GetBorderColor() const { return border_color_; }
  void SetBorderColor(DWORD argb);
  int GetBorderSize() const { return border_size_; }
  void SetBorderSize(int size);
  const std::wstring& GetBkImage() const { return bk_image_; }
  void SetBkImage(const std::wstring& image);

  // Turns the control's picture (only pictures draw it; see UIImage).
  virtual void SetRotation(double degrees);

  // Layout: the size the control wants; 0 in a dimension lets the layout
  // decide.
  virtual SIZE EstimateSize(SIZE available);

  // Skin attributes; unknown names are ignored.
  virtual void SetAttribute(const std::wstring& name, const std::wstring& value);

  UIPaintManager* GetManager() const { return manager_; }
  UIControl* GetParent() const { return parent_; }
  // Attaches the control (and children) to a window; with `init` the control
  // sets itself up for it (native child windows, option groups).
  virtual void SetManager(UIPaintManager* manager, UIControl* parent, bool init);

  // Searches: the control itself or a descendant.
  virtual UIControl* FindControlById(UINT id);
  // The deepest visible control under `pt`, or null.
  virtual UIControl* FindControlAt(POINT pt);

  virtual void DoPaint(HDC hdc, const RECT& paint);
  virtual void DoEvent(UIEventArgs& event);
  // A click that counts (mouse released inside, or a test hook).
  virtual bool Activate();

  void Invalidate();
  void NeedUpdate();
  void NeedParentUpdate();

 protected:
  virtual void PaintBkColor(HDC hdc);
  virtual void PaintBkImage(HDC hdc);
  virtual void PaintStatusImage(HDC hdc);
  virtual void PaintText(HDC hdc);
  virtual void PaintBorder(HDC hdc);
  // Draws an image descriptor over the control's rectangle.
  bool DrawImage(HDC hdc, const std::wstring& image);

  UIPaintManager* manager_ = nullptr;
  UIControl* parent_ = nullptr;
  RECT pos_ = {0, 0, 0, 0};
  std::wstring text_;

 private:
  UINT id_ = 0;
  std::wstring name_;
  std::wstring tooltip_;
  std::wstring user_data_;
  UINT_PTR tag_ = 0;
  UINT control_flags_ = 0;
  bool visible_ = true;
  bool intern_visible_ = true;
  bool enabled_ = true;
  bool focused_ = false;
  bool float_ = false;
  bool caption_ = false;
  POINT fixed_xy_ = {0, 0};
  SIZE fixed_size_ = {0, 0};
  SIZE min_size_ = {0, 0};
  SIZE max_size_ = {9999, 9999};
  RECT padding_ = {0, 0, 0, 0};
  DWORD bk_color_ = 0;
  DWORD border_color_ = 0;
  int border_size_ = 0;
  std::wstring bk_image_;

  friend class UIPaintManager;
  void SetFocusedFlag(bool focused) { focused_ = focused; }
};

}  // namespace Paneloom

#endif  // PLATFORM_PANELOOM_UI_CONTROL_H_
