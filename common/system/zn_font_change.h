#ifndef COMMON_SYSTEM_ZN_FONT_CHANGE_H_
#define COMMON_SYSTEM_ZN_FONT_CHANGE_H_

#include <windows.h>

#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Installs a font into the Windows font folder and registers it under the
// machine's font key, and tells whether a font is installed. Writing the key
// and the folder needs administrator rights. The font file name is a plain
// file name: one with a folder delimiter, a drive or ".." is refused, since
// it is joined to the font folder. Checking needs only read rights, which
// every user has. Stateless; failures are false results.
class ZN_API ZNFontChange {
 public:
  ZNFontChange() {}
  ZNFontChange& operator=(const ZNFontChange&) { return *this; }

  // Registers `fontName` (the key's value name, for example the face with
  // its type in brackets) as `fontFile`. With a source path it also copies
  // the file into the font folder when it is not there yet, and adds the
  // font to the running system.
  bool ChangeFont(const std::wstring& fontName, const std::wstring& fontFile, const std::wstring& sourcePath);
  // True when the value of `fontName` names `fontFile` (case aside) and the
  // file is in the font folder.
  bool CheckFont(const std::wstring& fontName, const std::wstring& fontFile);

  // How CheckFont opens the font key (RegOpenKeyExW's form); null restores
  // RegOpenKeyExW. Lets a test refuse what an ordinary user is refused.
  using KeyOpenFunction = LONG(WINAPI*)(HKEY root, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY key);
  static void SetKeyOpenForTesting(KeyOpenFunction open);

 private:
  bool ChangeFontReg(const std::wstring& fontName, const std::wstring& fontFile);
  std::wstring GetFontFileName(const std::wstring& fontFile);
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_FONT_CHANGE_H_
