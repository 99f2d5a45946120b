/*
 * Draws fills, borders, images and text with plain GDI calls on the caller's device context.
 * DrawBorder is built from DrawColor; DrawImage resolves a descriptor to a bitmap and hands it to
 * DrawBitmap, which cuts it into nine cells and sends each through Blend. DrawText and GetTextSize
 * pick their font the same way, so a measured size matches what is drawn. Fonts and bitmaps are
 * selected only for the length of a call, but text and background colours stay changed on the
 * context.
 */
#include "platform/paneloom/ui_render_utils.h"

#include <algorithm>

#include "platform/paneloom/ui_bitmap.h"
#include "platform/paneloom/ui_image_descriptor.h"
#include "platform/paneloom/ui_paint_manager.h"
#include "platform/paneloom/ui_resource.h"

namespace Paneloom {
namespace {

// COLORREF keeps red in the low byte, so 0xFF112233 becomes 0x00332211; the alpha is dropped.
COLORREF ToColorRef(DWORD argb) {
  return RGB((argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF);
}

void Blend(HDC hdc, HDC source_dc, int dx, int dy, int dw, int dh, int sx, int sy, int sw, int sh) {
  // Corners of zero width or height make empty cells in DrawBitmap's grid, and they end here.
  if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return;
  // AC_SRC_ALPHA takes the alpha of each pixel and expects colours already premultiplied by it;
  // the constant 255 adds no further fading.
  BLENDFUNCTION blend = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  AlphaBlend(hdc, dx, dy, dw, dh, source_dc, sx, sy, sw, sh, blend);
}

HFONT FontOf(UIPaintManager* manager, const std::wstring& font) {
  if (manager != nullptr) return manager->GetFont(font);
  return static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

}  // namespace

void UIRenderUtils::DrawColor(HDC hdc, const RECT& rect, DWORD argb) {
  // Alpha only switches the fill on or off: 0x80FF0000 paints solid red, 0x00FF0000 paints
  // nothing.
  if ((argb >> 24) == 0 || rect.right <= rect.left || rect.bottom <= rect.top) return;
  SetBkColor(hdc, ToColorRef(argb));
  // An opaque text call without text fills the rectangle in the background colour, so there is no
  // brush to create or free.
  ExtTextOutW(hdc, 0, 0, ETO_OPAQUE, &rect, nullptr, 0, nullptr);
}

void UIRenderUtils::DrawBorder(HDC hdc, const RECT& rect, int size, DWORD argb) {
  if (size <= 0 || (argb >> 24) == 0) return;
  // The strips overlap in the corners, which doesn't show because DrawColor fills opaquely.
  DrawColor(hdc, RECT{rect.left, rect.top, rect.right, rect.top + size}, argb);
  DrawColor(hdc, RECT{rect.left, rect.bottom - size, rect.right, rect.bottom}, argb);
  DrawColor(hdc, RECT{rect.left, rect.top, rect.left + size, rect.bottom}, argb);
  DrawColor(hdc, RECT{rect.right - size, rect.top, rect.right, rect.bottom}, argb);
}

bool UIRenderUtils::DrawImage(HDC hdc, const RECT& rect, const std::wstring& descriptor) {
  UIImageDescriptor image;
  if (!UIImageDescriptor::Parse(descriptor, &image)) return false;
  std::shared_ptr<UIBitmap> bitmap =
      UIBitmap::FromResource(GetResourceInstance(), image.res, image.res_type.c_str());
  if (bitmap == nullptr) return false;
  RECT dest = rect;
  if (image.has_dest) {
    // The descriptor's target is relative to the control: left 5 in a rect that starts at 100
    // lands at 105.
    dest = RECT{rect.left + image.dest.left, rect.top + image.dest.top,
                rect.left + image.dest.right, rect.top + image.dest.bottom};
  }
  RECT source = image.has_source ? image.source : RECT{0, 0, 0, 0};
  DrawBitmap(hdc, *bitmap, dest, source, image.corner);
  return true;
}

void UIRenderUtils::DrawBitmap(HDC hdc, const UIBitmap& bitmap, const RECT& dest,
                               const RECT& source_in, const RECT& corner) {
  RECT source = source_in;
  if (source.right <= source.left || source.bottom <= source.top) {
    source = RECT{0, 0, bitmap.width(), bitmap.height()};
  }
  // A source that reaches past the right or bottom edge is cut to the bitmap, since AlphaBlend
  // fails when the source lies outside it.
  source.right = std::min<LONG>(source.right, bitmap.width());
  source.bottom = std::min<LONG>(source.bottom, bitmap.height());
  if (source.right <= source.left || source.bottom <= source.top) return;
  HDC memory = CreateCompatibleDC(hdc);
  HGDIOBJ old = SelectObject(memory, bitmap.handle());
  const int dw = dest.right - dest.left;
  const int dh = dest.bottom - dest.top;
  const int sw = source.right - source.left;
  const int sh = source.bottom - source.top;
  // Corners wider than the target would overlap; scale them down to fit.
  int l = std::max<LONG>(0, corner.left), t = std::max<LONG>(0, corner.top);
  int r = std::max<LONG>(0, corner.right), b = std::max<LONG>(0, corner.bottom);
  // Opposite corners are dropped as a pair when they don't fit the source or the target. With 6 on
  // both sides and a target 10 wide, 12 > 10 sets both to 0 and that axis stretches as a whole.
  if (l + r > sw) l = r = 0;
  if (t + b > sh) t = b = 0;
  if (l + r > dw) l = r = 0;
  if (t + b > dh) t = b = 0;
  // Four cut lines per axis bound three cells: a target from 0 to 100 with corners of 10 is cut at
  // 0, 10, 90 and 100, and only the middle 80 stretches.
  const int dx[4] = {dest.left, dest.left + l, dest.right - r, dest.right};
  const int dy[4] = {dest.top, dest.top + t, dest.bottom - b, dest.bottom};
  const int sx[4] = {source.left, source.left + l, source.right - r, source.right};
  const int sy[4] = {source.top, source.top + t, source.bottom - b, source.bottom};
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) {
      Blend(hdc, memory, dx[col], dy[row], dx[col + 1] - dx[col], dy[row + 1] - dy[row], sx[col],
            sy[row], sx[col + 1] - sx[col], sy[row + 1] - sy[row]);
    }
  }
  // The bitmap belongs to the caller and must leave the context before the context is deleted.
  SelectObject(memory, old);
  DeleteDC(memory);
}

void UIRenderUtils::DrawText(HDC hdc, UIPaintManager* manager, const RECT& rect,
                             const std::wstring& text, DWORD argb, const std::wstring& font,
                             UINT format) {
  if (text.empty()) return;
  RECT box = rect;
  HGDIOBJ old = SelectObject(hdc, FontOf(manager, font));
  SetBkMode(hdc, TRANSPARENT);
  SetTextColor(hdc, ToColorRef(argb));
  ::DrawTextW(hdc, text.c_str(), static_cast<int>(text.size()), &box, format);
  SelectObject(hdc, old);
}

SIZE UIRenderUtils::GetTextSize(HDC hdc, UIPaintManager* manager, const std::wstring& text,
                                const std::wstring& font, UINT format) {
  SIZE size = {0, 0};
  if (text.empty()) return size;
  HDC dc = hdc != nullptr ? hdc : GetDC(nullptr);
  HGDIOBJ old = SelectObject(dc, FontOf(manager, font));
  // The large box keeps width from limiting the result; DT_CALCRECT shrinks it to the text and
  // draws nothing.
  RECT box = {0, 0, 9999, 9999};
  if ((format & DT_WORDBREAK) == 0) format |= DT_SINGLELINE;
  ::DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &box, format | DT_CALCRECT);
  SelectObject(dc, old);
  if (hdc == nullptr) ReleaseDC(nullptr, dc);
  size.cx = box.right - box.left;
  size.cy = box.bottom - box.top;
  return size;
}

}  // namespace Paneloom
