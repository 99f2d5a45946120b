#ifndef COMMON_HOOKS_ZN_ICON_GROUP_H_
#define COMMON_HOOKS_ZN_ICON_GROUP_H_

#include <windows.h>

#include <vector>

#include "common/hooks/zn_icon_types.h"

// Reading icon group resources and icon images from a loaded module, with
// every count and size checked against the resource. Internal to Common.
namespace ZnLib {
namespace icon_group {

// The group's header and entries; false when the resource is shorter than
// its count says.
bool Parse(const void* data, DWORD size, MEMICONDIR& header, std::vector<MEMICONDIRENTRY>& entries);

// A resource's bytes while the module is loaded; null when missing.
const BYTE* Load(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language, DWORD& size,
                 bool anyLanguage);

// The image is a PNG file (as 256-pixel icons are stored).
bool IsPng(const BYTE* image, DWORD size);

// Width, height (of the icon, not the bitmap) and colour bits of an image:
// from its bitmap header, or from the group entry for a PNG image. False
// when a bitmap image is too short for its header.
bool Measure(const BYTE* image, DWORD size, const MEMICONDIRENTRY& entry, DWORD& width,
             DWORD& height, DWORD& colors);

}  // namespace icon_group
}  // namespace ZnLib

#endif  // COMMON_HOOKS_ZN_ICON_GROUP_H_
