/*
 * Makes GUIDs with CoCreateGuid and formats them as text, with a narrow variant converted from the
 * wide one.
 */
#include "common/foundation/zn_guid.h"

#include <windows.h>
#include <objbase.h>

#include "common/foundation/zn_string_convert.h"
#include "common/foundation/zn_string_utils.h"

namespace ZnLib {

std::wstring ZNGuid::CreateGUID() {
  GUID guid;
  if (FAILED(CoCreateGuid(&guid))) return std::wstring();
  std::wstring text;
  // Zero padding fixes the width: 8 + 4 + 4 + 4 + 12 digits and four hyphens make 36 characters.
  // Only Data3 uses a lower-case x.
  ZNStringUtils::Format(text, L"%08X-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X",
                        static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3,
                        guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                        guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

std::string ZNGuid::CreateGUIDA() { return ZNStringConvert::ZNStringToZNStringA(CreateGUID()); }

}  // namespace ZnLib
