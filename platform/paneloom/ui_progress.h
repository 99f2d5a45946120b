#ifndef PLATFORM_PANELOOM_UI_PROGRESS_H_
#define PLATFORM_PANELOOM_UI_PROGRESS_H_

#include <string>

#include "platform/paneloom/ui_label.h"

namespace Paneloom {

// A horizontal bar: the background image (or colour) over the whole control
// and the fore image stretched over the part that `value` fills between
// `min` and `max`.
class UIProgress : public UILabel {
 public:
  const wchar_t* GetClass() const override;

  int GetMinValue() const { return min_; }
  void SetMinValue(int min);
  int GetMaxValue() const { return max_; }
  void SetMaxValue(int max);
  int GetValue() const { return value_; }
  // Clamped to [min, max].
  void SetValue(int value);
  void SetForeImage(const std::wstring& image);
  void SetForeColor(DWORD argb);

  void SetAttribute(const std::wstring& name, const std::wstring& value) override;

 protected:
  void PaintStatusImage(HDC hdc) override;

 private:
  int min_ = 0;
  int max_ = 100;
  int value_ = 0;
  std::wstring fore_image_;
  DWORD fore_color_ = 0;
};

}  // namespace Paneloom

#endif  // PLATFORM_PANELOOM_UI_PROGRESS_H_
