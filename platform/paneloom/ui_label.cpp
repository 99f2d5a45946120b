/*
 * Measures, wraps and paints text in the label's font. EstimateSize and PaintText both break lines
 * through WrapText and take the line height from the same font, so the height asked of the layout
 * matches what is painted as long as the width is the same. Setters that can change the measured
 * size ask the parent for a new layout, while colour and alignment only repaint.
 */
#include "platform/paneloom/ui_label.h"

#include <algorithm>

#include "platform/paneloom/internal/ui_attributes.h"
#include "platform/paneloom/ui_paint_manager.h"
#include "platform/paneloom/ui_render_utils.h"

namespace Paneloom {
namespace {

// Chinese, Japanese and Korean text may break between any two characters.
bool IsBreakAnywhere(wchar_t c) { return c >= 0x2E80 && !(c >= 0xD800 && c <= 0xDFFF); }

// Measures whatever font is selected into the DC, so callers select theirs first. The minimum of 1
// also covers a failed query, which leaves the metrics zero.
int LineHeight(HDC hdc) {
  TEXTMETRICW metrics = {};
  GetTextMetricsW(hdc, &metrics);
  return std::max<int>(1, metrics.tmHeight);
}

}  // namespace

const wchar_t* UILabel::GetClass() const { return L"Label"; }

void UILabel::SetFont(const std::wstring& font) {
  font_ = font;
  NeedParentUpdate();
  Invalidate();
}

void UILabel::SetTextColor(DWORD argb) {
  text_color_ = argb;
  Invalidate();
}

void UILabel::SetDisabledTextColor(DWORD argb) {
  disabled_text_color_ = argb;
  Invalidate();
}

void UILabel::SetTextStyle(UINT style) {
  text_style_ = style;
  Invalidate();
}

void UILabel::SetWordBreak(bool word_break) {
  word_break_ = word_break;
  NeedParentUpdate();
}

void UILabel::SetTextPadding(const RECT& padding) {
  text_padding_ = padding;
  NeedParentUpdate();
}

void UILabel::SetAutoCalcWidth(bool on) {
  auto_calc_width_ = on;
  NeedParentUpdate();
}

void UILabel::SetAutoCalcHeight(bool on) {
  auto_calc_height_ = on;
  NeedParentUpdate();
}

// Splits at newlines, then fills each line with as many characters as fit and steps back to a
// break. With "hello world" and room for 8 characters it steps back to the blank at index 5,
// giving "hello" and "world".
std::vector<std::wstring> UILabel::WrapText(HDC hdc, const std::wstring& text, int width) const {
  std::vector<std::wstring> lines;
  HGDIOBJ old = SelectObject(hdc, manager_ != nullptr ? manager_->GetFont(CurrentFont())
                                                      : GetStockObject(DEFAULT_GUI_FONT));
  size_t start = 0;
  // The "<=" lets an empty text, or the end after a final newline, still produce an empty line:
  // "a\n" gives two lines.
  while (start <= text.size()) {
    size_t end = text.find(L'\n', start);
    std::wstring paragraph =
        text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    if (!paragraph.empty() && paragraph.back() == L'\r') paragraph.pop_back();
    if (paragraph.empty()) lines.emplace_back();
    while (!paragraph.empty()) {
      int fit = 0;
      SIZE extent;
      GetTextExtentExPointW(hdc, paragraph.c_str(), static_cast<int>(paragraph.size()),
                            std::max(1, width), &fit, nullptr, &extent);
      // Takes at least one character even if none fits, or the loop would never end at tiny
      // widths.
      size_t take = static_cast<size_t>(std::max(1, fit));
      if (take < paragraph.size()) {
        // Prefer the last break opportunity inside what fits.
        size_t best = 0;
        // An index i means the line ends before character i. Reading paragraph[take] is valid
        // because take is below the size here, and stopping above 0 rules out an empty piece.
        for (size_t i = take; i > 0; --i) {
          if (paragraph[i] == L' ' || IsBreakAnywhere(paragraph[i]) ||
              IsBreakAnywhere(paragraph[i - 1])) {
            best = i;
            break;
          }
        }
        // A word longer than the line has no break and is cut where the width ends.
        if (best > 0) take = best;
      }
      std::wstring line = paragraph.substr(0, take);
      while (!line.empty() && line.back() == L' ') line.pop_back();
      lines.push_back(line);
      // Blanks around the break are dropped, so a continued line does not start indented.
      paragraph.erase(0, take);
      while (!paragraph.empty() && paragraph.front() == L' ') paragraph.erase(0, 1);
    }
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  SelectObject(hdc, old);
  return lines;
}

// Replaces the base estimate only on axes that are set to auto and have no fixed size. The width
// is settled first because the wrapped height depends on it.
SIZE UILabel::EstimateSize(SIZE available) {
  SIZE size = UIControl::EstimateSize(available);
  if (!auto_calc_width_ && !auto_calc_height_) return size;
  const std::wstring text = GetText();
  HDC hdc = GetDC(nullptr);
  if (auto_calc_width_ && GetFixedWidth() == 0) {
    // Measured as a single line, even for a label that wraps.
    SIZE extent =
        UIRenderUtils::GetTextSize(hdc, manager_, text, CurrentFont(), DT_NOPREFIX | DT_SINGLELINE);
    size.cx = extent.cx + text_padding_.left + text_padding_.right;
  }
  if (auto_calc_height_ && GetFixedHeight() == 0) {
    // Without a width of its own the label wraps at the available one. With 200 available and 10
    // padding on each side the text breaks at 180; three lines of 16 with 4 above and below then
    // ask for 56.
    int width = (size.cx > 0 ? size.cx : available.cx) - text_padding_.left - text_padding_.right;
    HGDIOBJ old = SelectObject(hdc, manager_ != nullptr ? manager_->GetFont(CurrentFont())
                                                        : GetStockObject(DEFAULT_GUI_FONT));
    const int line_height = LineHeight(hdc);
    SelectObject(hdc, old);
    const size_t lines = word_break_ ? WrapText(hdc, text, width).size() : 1;
    size.cy = static_cast<LONG>(lines) * line_height + text_padding_.top + text_padding_.bottom;
  }
  ReleaseDC(nullptr, hdc);
  return size;
}

// Colours, flags and rectangles that do not parse leave the old setting in place.
void UILabel::SetAttribute(const std::wstring& name, const std::wstring& value) {
  DWORD color = 0;
  bool flag = false;
  RECT rect;
  if (name == L"font") {
    SetFont(value);
  } else if (name == L"textcolor") {
    if (internal::ParseColor(value, &color)) SetTextColor(color);
  } else if (name == L"disabledtextcolor") {
    if (internal::ParseColor(value, &color)) SetDisabledTextColor(color);
  } else if (name == L"align") {
    // Clears only the horizontal bits, so "align" and "valign" can come in either order. Unknown
    // values fall back to left here and to centre for "valign".
    UINT style = text_style_ & ~(DT_LEFT | DT_CENTER | DT_RIGHT);
    if (value == L"center")
      style |= DT_CENTER;
    else if (value == L"right")
      style |= DT_RIGHT;
    else
      style |= DT_LEFT;
    SetTextStyle(style);
  } else if (name == L"valign") {
    UINT style = text_style_ & ~(DT_TOP | DT_VCENTER | DT_BOTTOM);
    if (value == L"top")
      style |= DT_TOP;
    else if (value == L"bottom")
      style |= DT_BOTTOM;
    else
      style |= DT_VCENTER;
    SetTextStyle(style);
  } else if (name == L"wordbreak" || name == L"multiline") {
    if (internal::ParseBool(value, &flag)) SetWordBreak(flag);
  } else if (name == L"textpadding") {
    if (internal::ParseRect(value, &rect)) SetTextPadding(rect);
  } else if (name == L"autocalcwidth") {
    if (internal::ParseBool(value, &flag)) SetAutoCalcWidth(flag);
  } else if (name == L"autocalcheight") {
    if (internal::ParseBool(value, &flag)) SetAutoCalcHeight(flag);
  } else {
    UIControl::SetAttribute(name, value);
  }
}

DWORD UILabel::CurrentTextColor() const { return IsEnabled() ? text_color_ : disabled_text_color_; }

// Measuring, wrapping and painting all ask here, so an override changes them together.
std::wstring UILabel::CurrentFont() const { return font_; }

void UILabel::PaintText(HDC hdc) {
  const std::wstring text = GetText();
  if (text.empty()) return;
  RECT box = {pos_.left + text_padding_.left, pos_.top + text_padding_.top,
              pos_.right - text_padding_.right, pos_.bottom - text_padding_.bottom};
  const UINT halign = text_style_ & (DT_LEFT | DT_CENTER | DT_RIGHT);
  const UINT valign = text_style_ & (DT_TOP | DT_VCENTER | DT_BOTTOM);
  if (!word_break_) {
    // DT_NOPREFIX keeps an ampersand as text instead of underlining the next character.
    UIRenderUtils::DrawText(hdc, manager_, box, text, CurrentTextColor(), CurrentFont(),
                            halign | valign | DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
    return;
  }
  // Uses the same padded width as the estimate, now taken from the final position.
  std::vector<std::wstring> lines = WrapText(hdc, text, box.right - box.left);
  HGDIOBJ old = SelectObject(hdc, manager_ != nullptr ? manager_->GetFont(CurrentFont())
                                                      : GetStockObject(DEFAULT_GUI_FONT));
  const int line_height = LineHeight(hdc);
  SelectObject(hdc, old);
  const int total = line_height * static_cast<int>(lines.size());
  int y = box.top;
  // DrawText centres vertically only for single lines, so the block is placed by hand. Three lines
  // of 16 in a box 100 high start 26 below its top; a block taller than the box starts at the top,
  // keeping the first lines in view.
  if (valign == DT_VCENTER) y += std::max<int>(0, (box.bottom - box.top - total) / 2);
  if (valign == DT_BOTTOM) y = std::max<int>(box.top, box.bottom - total);
  for (const std::wstring& line : lines) {
    // Each line gets a box exactly one line high, so only the horizontal alignment is left to
    // DrawText.
    RECT line_box = {box.left, y, box.right, y + line_height};
    UIRenderUtils::DrawText(hdc, manager_, line_box, line, CurrentTextColor(), CurrentFont(),
                            halign | DT_TOP | DT_SINGLELINE | DT_NOPREFIX);
    y += line_height;
  }
}

}  // namespace Paneloom
