/*
 * Tries five fixed keys under HKEY_LOCAL_MACHINE in turn and stops at the first that opens for
 * reading; the values inside are never looked at.
 */
#include "common/system/zn_netbar_detect.h"

#include <windows.h>

#include "common/foundation/zn_reg_file.h"

namespace ZnLib {

bool ZNNetbarDetect::IsNetBar() {
  static const wchar_t* const kProductKeys[] = {
      L"SOFTWARE\\Hintsoft",
      L"SOFTWARE\\Sicent",
      L"SOFTWARE\\Goyoo",
      L"SOFTWARE\\\u676d\u5dde\u987a\u7f51\u4fe1\u606f\u6280\u672f\u6709\u9650\u516c\u53f8",
      L"SOFTWARE\\Yileyoo",
  };
  ZNRegFile key;
  for (const wchar_t* path : kProductKeys) {
    if (key.OpenKey(HKEY_LOCAL_MACHINE, path, KEY_READ, false)) return true;
  }
  return false;
}

}  // namespace ZnLib
