#ifndef PLATFORM_PANELOOM_UI_IMAGE_DESCRIPTOR_H_
#define PLATFORM_PANELOOM_UI_IMAGE_DESCRIPTOR_H_

#include <windows.h>

#include <string>

namespace Paneloom {

// An image as skins and programs name it: "res='1001' restype='PNG'
// source='36,0,72,36' corner='3,80,3,20' dest='0,2,14,16'". `res` is the
// resource id (a bare number means the same), `restype` defaults to PNG,
// `source` cuts a cell out of the picture, `corner` keeps that many pixels of
// each edge unstretched (left, top, right, bottom), and `dest` places the image
// inside the control instead of filling it. Unknown keys are ignored.
struct UIImageDescriptor {
  UINT res = 0;
  std::wstring res_type = L"PNG";
  RECT source = {0, 0, 0, 0};  // all zero: the whole picture
  RECT corner = {0, 0, 0, 0};
  RECT dest = {0, 0, 0, 0};
  bool has_source = false;
  bool has_dest = false;

  // False for an empty text or one without a resource id.
  static bool Parse(const std::wstring& text, UIImageDescriptor* out);
};

}  // namespace Paneloom

#endif  // PLATFORM_PANELOOM_UI_IMAGE_DESCRIPTOR_H_
