/*
 * Draws an image resource, turned by the current angle if there is one. Unturned images go
 * straight to DrawImage; turned ones are built on first paint and kept in rotated_ by angle.
 */
#include "platform/paneloom/ui_image.h"

#include <cmath>

#include "platform/paneloom/ui_bitmap.h"
#include "platform/paneloom/ui_image_descriptor.h"
#include "platform/paneloom/ui_render_utils.h"
#include "platform/paneloom/ui_resource.h"

namespace Paneloom {

UIImage::UIImage() = default;
UIImage::~UIImage() = default;

const wchar_t* UIImage::GetClass() const { return L"Image"; }

void UIImage::SetNormalImage(const std::wstring& image) {
  if (normal_image_ == image) return;
  normal_image_ = image;
  // The cache key holds only the angle, so copies of the old picture must go.
  rotated_.clear();
  Invalidate();
}

void UIImage::SetRotation(double degrees) {
  // fmod keeps the sign: 450 becomes 90, but -90 stays -90.
  rotation_ = std::fmod(degrees, 360.0);
  Invalidate();
}

void UIImage::SetAttribute(const std::wstring& name, const std::wstring& value) {
  if (name == L"normalimage") {
    SetNormalImage(value);
  } else {
    UIControl::SetAttribute(name, value);
  }
}

void UIImage::PaintStatusImage(HDC hdc) {
  if (normal_image_.empty()) return;
  // Tenths of a degree: 45.04 gives 450, and 0.04 gives 0 and draws unturned.
  const int key = static_cast<int>(std::lround(rotation_ * 10));
  if (key == 0) {
    DrawImage(hdc, normal_image_);
    return;
  }
  UIImageDescriptor image;
  if (!UIImageDescriptor::Parse(normal_image_, &image)) return;
  // A failed load leaves a null entry, so the next paint tries again.
  std::shared_ptr<UIBitmap>& turned = rotated_[key];
  if (turned == nullptr) {
    std::shared_ptr<UIBitmap> bitmap =
        UIBitmap::FromResource(GetResourceInstance(), image.res, image.res_type.c_str());
    if (bitmap == nullptr) return;
    turned = bitmap->Rotated(rotation_);
    if (turned == nullptr) return;
  }
  RECT dest = pos_;
  if (image.has_dest) {
    dest = RECT{pos_.left + image.dest.left, pos_.top + image.dest.top,
                pos_.left + image.dest.right, pos_.top + image.dest.bottom};
  }
  UIRenderUtils::DrawBitmap(hdc, *turned, dest, RECT{0, 0, 0, 0}, RECT{0, 0, 0, 0});
}

}  // namespace Paneloom
