#ifndef PLATFORM_PANELOOM_INTERNAL_UI_ATTRIBUTES_H_
#define PLATFORM_PANELOOM_INTERNAL_UI_ATTRIBUTES_H_

#include <windows.h>

#include <string>

namespace Paneloom {
namespace internal {

// Skin attribute values. Each parser leaves `out` alone on malformed text.
bool ParseInt(const std::wstring& text, int* out);
bool ParseBool(const std::wstring& text, bool* out);  // "true"/"false", "1"/"0"
bool ParseSize(const std::wstring& text, SIZE* out);  // "cx,cy"
bool ParseRect(const std::wstring& text, RECT* out);  // "l,t,r,b"
// "#AARRGGBB", "0xAARRGGBB", or six digits for an opaque colour.
bool ParseColor(const std::wstring& text, DWORD* out);

std::wstring Utf8ToWide(const char* text);
std::string WideToUtf8(const std::wstring& text);

}  // namespace internal
}  // namespace Paneloom

#endif  // PLATFORM_PANELOOM_INTERNAL_UI_ATTRIBUTES_H_
