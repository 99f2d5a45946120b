/*
 * Declares a pressable label whose look depends on its state. Setters take an image, colour or
 * font for particular states, DoEvent receives the events, and the protected overrides hook into
 * the painting sequence of the base class. The hot and pushed flags are private with read-only
 * accessors, so outside code can query the state but not set it.
 */
#ifndef PLATFORM_PANELOOM_UI_BUTTON_H_
#define PLATFORM_PANELOOM_UI_BUTTON_H_

#include <string>

#include "platform/paneloom/ui_label.h"

namespace Paneloom {

// A label that can be pressed: images and text colours per state (normal,
// hot, pushed, focused, disabled) and the "click" notification when the mouse
// is released over it.
class UIButton : public UILabel {
 public:
  UIButton();

  const wchar_t* GetClass() const override;
  bool IsClickable() const override { return true; }

  const std::wstring& GetNormalImage() const { return normal_image_; }
  void SetNormalImage(const std::wstring& image);
  void SetHotImage(const std::wstring& image);
  void SetPushedImage(const std::wstring& image);
  void SetFocusedImage(const std::wstring& image);
  void SetDisabledImage(const std::wstring& image);
  void SetHotTextColor(DWORD argb);
  void SetPushedTextColor(DWORD argb);
  void SetHotBkColor(DWORD argb);
  void SetHotFont(const std::wstring& font);

  bool IsHot() const { return hot_; }
  bool IsPushed() const { return pushed_; }

  bool Activate() override;
  void DoEvent(UIEventArgs& event) override;
  void SetAttribute(const std::wstring& name, const std::wstring& value) override;

 protected:
  // UIControl::DoPaint runs these hooks in a fixed order: background colour, background image,
  // status image, text, border. A status image therefore covers the background and lies under the
  // text.
  void PaintBkColor(HDC hdc) override;
  void PaintStatusImage(HDC hdc) override;
  DWORD CurrentTextColor() const override;
  std::wstring CurrentFont() const override;

 private:
  std::wstring normal_image_;
  std::wstring hot_image_;
  std::wstring pushed_image_;
  std::wstring focused_image_;
  std::wstring disabled_image_;
  DWORD hot_text_color_ = 0;
  DWORD pushed_text_color_ = 0;
  DWORD hot_bk_color_ = 0;
  std::wstring hot_font_;
  bool hot_ = false;
  bool pushed_ = false;
};

}  // namespace Paneloom

#endif  // PLATFORM_PANELOOM_UI_BUTTON_H_
