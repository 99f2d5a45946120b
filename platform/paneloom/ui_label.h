#ifndef PLATFORM_PANELOOM_UI_LABEL_H_
#define PLATFORM_PANELOOM_UI_LABEL_H_

#include <string>
#include <vector>

#include "platform/paneloom/ui_control.h"

namespace Paneloom {

// A text in a named font and colour. Single-line texts end in an ellipsis
// when they do not fit; word-breaking labels wrap at blanks and between
// Chinese characters, and with "autocalcheight" ask the layout for the height
// of their wrapped text (a message that grows with its text).
class UILabel : public UIControl {
 public:
  const wchar_t* GetClass() const override;

  const std::wstring& GetFont() const { return font_; }
  void SetFont(const std::wstring& font);
  DWORD GetTextColor() const { return text_color_; }
  void SetTextColor(DWORD argb);
  DWORD GetDisabledTextColor() const { return disabled_text_color_; }
  void SetDisabledTextColor(DWORD argb);
  // DT_LEFT, DT_CENTER or DT_RIGHT with DT_TOP, DT_VCENTER or DT_BOTTOM.
  UINT GetTextStyle() const { return text_style_; }
  void SetTextStyle(UINT style);
  bool IsWordBreak() const { return word_break_; }
  void SetWordBreak(bool word_break);
  const RECT& GetTextPadding() const { return text_padding_; }
  void SetTextPadding(const RECT& padding);
  void SetAutoCalcWidth(bool on);
  void SetAutoCalcHeight(bool on);

  SIZE EstimateSize(SIZE available) override;
  void SetAttribute(const std::wstring& name, const std::wstring& value) override;

  // The lines a wrapped text breaks into at `width` pixels in the label's
  // font; exposed for tests of the wrapping rule.
  std::vector<std::wstring> WrapText(HDC hdc, const std::wstring& text, int width) const;

 protected:
  void PaintText(HDC hdc) override;
  // The colour and font the current state paints with.
  virtual DWORD CurrentTextColor() const;
  virtual std::wstring CurrentFont() const;

 private:
  std::wstring font_;
  DWORD text_color_ = 0xFF000000;
  DWORD disabled_text_color_ = 0xFFA7A6AA;
  UINT text_style_ = DT_LEFT | DT_VCENTER;
  bool word_break_ = false;
  bool auto_calc_width_ = false;
  bool auto_calc_height_ = false;
  RECT text_padding_ = {0, 0, 0, 0};
};

}  // namespace Paneloom

#endif  // PLATFORM_PANELOOM_UI_LABEL_H_
