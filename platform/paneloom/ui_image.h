#ifndef PLATFORM_PANELOOM_UI_IMAGE_H_
#define PLATFORM_PANELOOM_UI_IMAGE_H_

#include <map>
#include <memory>
#include <string>

#include "platform/paneloom/ui_control.h"

namespace Paneloom {

class UIBitmap;

// A picture: its normal image drawn over the control, optionally turned
// around its centre (the rotation animation drives that for spinners).
class UIImage : public UIControl {
 public:
  UIImage();
  ~UIImage() override;

  const wchar_t* GetClass() const override;

  const std::wstring& GetNormalImage() const { return normal_image_; }
  void SetNormalImage(const std::wstring& image);
  double GetRotation() const { return rotation_; }
  void SetRotation(double degrees) override;

  void SetAttribute(const std::wstring& name, const std::wstring& value) override;

 protected:
  void PaintStatusImage(HDC hdc) override;

 private:
  std::wstring normal_image_;
  double rotation_ = 0;
  // Turned copies by tenth of a degree; a spinner reuses a handful of them.
  std::map<int, std::shared_ptr<UIBitmap>> rotated_;
};

}  // namespace Paneloom

#endif  // PLATFORM_PANELOOM_UI_IMAGE_H_
