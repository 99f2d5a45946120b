#ifndef PLATFORM_PANELOOM_UI_OPTION_H_
#define PLATFORM_PANELOOM_UI_OPTION_H_

#include <string>

#include "platform/paneloom/ui_button.h"

namespace Paneloom {

// A check box, or a radio button when it belongs to a group: selecting one
// option of a group clears the others. A click first sends "click" (the
// notifier still sees the old state and may change it), then toggles a check
// box or selects a radio button, which sends "selectchanged".
class UIOption : public UIButton {
 public:
  ~UIOption() override;

  const wchar_t* GetClass() const override;

  bool IsSelected() const { return selected_; }
  // Sends "selectchanged" when the state changes.
  void Selected(bool selected);
  const std::wstring& GetGroup() const { return group_; }
  void SetGroup(const std::wstring& group);
  void SetSelectedImage(const std::wstring& image);
  void SetSelectedHotImage(const std::wstring& image);
  void SetSelectedTextColor(DWORD argb);

  bool Activate() override;
  void SetManager(UIPaintManager* manager, UIControl* parent, bool init) override;
  void SetAttribute(const std::wstring& name, const std::wstring& value) override;

 protected:
  void PaintStatusImage(HDC hdc) override;
  DWORD CurrentTextColor() const override;

 private:
  bool selected_ = false;
  std::wstring group_;
  std::wstring selected_image_;
  std::wstring selected_hot_image_;
  DWORD selected_text_color_ = 0;
};

}  // namespace Paneloom

#endif  // PLATFORM_PANELOOM_UI_OPTION_H_
