#ifndef COMMON_HOOKS_ZN_ICON_TYPES_H_
#define COMMON_HOOKS_ZN_ICON_TYPES_H_

#include <windows.h>

#include <cstddef>

namespace ZnLib {

// The icon file (.ico) and icon group resource layouts, little-endian and
// packed as the formats are.
#pragma pack(push, 2)

// One image of an .ico file: 16 bytes.
struct ICONDIRENTRY {
  BYTE bWidth;  // the low byte of the width: 256 is 0
  BYTE bHeight;
  BYTE bColorCount;
  BYTE bReserved;
  WORD wPlanes;
  WORD wBitCount;
  DWORD dwBytesInRes;
  DWORD dwImageOffset;  // from the start of the file
};

// The .ico header and its directory.
struct ICONDIR {
  WORD idReserved;
  WORD idType;
  WORD idCount;
  ICONDIRENTRY idEntries[1];
};

// One image of an icon group resource: 14 bytes.
struct MEMICONDIRENTRY {
  BYTE bWidth;
  BYTE bHeight;
  BYTE bColorCount;
  BYTE bReserved;
  WORD wPlanes;
  WORD wBitCount;
  DWORD dwBytesInRes;
  WORD nID;  // the RT_ICON resource holding the image
};

// An icon group resource copied into memory.
struct MEMICONDIR {
  WORD idReserved;
  WORD idType;
  WORD idCount;
  MEMICONDIRENTRY idEntries[1];
};

#pragma pack(pop)

static_assert(sizeof(ICONDIRENTRY) == 16, "an .ico directory entry is 16 bytes");
static_assert(sizeof(MEMICONDIRENTRY) == 14, "a group entry is 14 bytes");
static_assert(offsetof(ICONDIR, idEntries) == 6 && offsetof(MEMICONDIR, idEntries) == 6,
              "entries follow the 6-byte header");

// One raw image block of an .ico file.
struct ICONIMAGE {
  DWORD size;
  BYTE* bytes;
};

// One image of an icon resource. Images stored as PNG (as 256-pixel icons
// are) have no header, colour or mask pointers: their bytes are the PNG
// file, and width, height and colour bits come from the group entry.
struct ICONRESOURCEIMAGE {
  DWORD width;
  DWORD height;  // the icon's height: half the bitmap header's
  DWORD colors;  // planes x bits per pixel
  BYTE* block;   // malloc'ed, the image as stored
  DWORD size;
  BITMAPINFOHEADER* header;  // the start of the block, or null for PNG
  BYTE* xorBits;             // the colour rows
  BYTE* andBits;             // the mask rows
};

// An icon group and its images, in one malloc'ed block of
// offsetof(ICON_RESOURCE, images) + count * sizeof(ICONRESOURCEIMAGE)
// bytes; each image block is a malloc'ed block of its own. Free the image
// blocks, then the record, with free().
struct ICON_RESOURCE {
  DWORD flag;
  WCHAR icoName[MAX_PATH];  // the .ico file it came from, if any
  WCHAR peName[MAX_PATH];   // the PE file it came from, if any
  DWORD count;
  ICONRESOURCEIMAGE images[1];
};

}  // namespace ZnLib

#endif  // COMMON_HOOKS_ZN_ICON_TYPES_H_
