#ifndef PLATFORM_PANELOOM_UI_RENDER_UTILS_H_
#define PLATFORM_PANELOOM_UI_RENDER_UTILS_H_

#include <windows.h>

#include <string>

namespace Paneloom {

class UIBitmap;
class UIPaintManager;

// GDI drawing of the skin: colours as 0xAARRGGBB, images by descriptor (see
// UIImageDescriptor), texts in the window's named fonts.
class UIRenderUtils {
 public:
  static void DrawColor(HDC hdc, const RECT& rect, DWORD argb);
  static void DrawBorder(HDC hdc, const RECT& rect, int size, DWORD argb);
  // Images come from the resource module (SetResourceInstance). False when
  // the descriptor is malformed or the picture is missing.
  static bool DrawImage(HDC hdc, const RECT& rect, const std::wstring& descriptor);
  // `source` all zero means the whole bitmap; `corner` keeps edges unstretched.
  static void DrawBitmap(HDC hdc, const UIBitmap& bitmap, const RECT& dest, const RECT& source,
                         const RECT& corner);
  static void DrawText(HDC hdc, UIPaintManager* manager, const RECT& rect, const std::wstring& text,
                       DWORD argb, const std::wstring& font, UINT format);
  // The size `text` takes in the named font (empty: the window's default)
  // with DrawText `format` flags; single-line unless the format wraps. `hdc`
  // may be null.
  static SIZE GetTextSize(HDC hdc, UIPaintManager* manager, const std::wstring& text,
                          const std::wstring& font, UINT format);
};

}  // namespace Paneloom

#endif  // PLATFORM_PANELOOM_UI_RENDER_UTILS_H_
