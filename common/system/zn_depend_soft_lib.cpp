/*
 * Parses a text of software dependencies into a set of flags 0 to 32 kept in two words, which &
 * and | combine. The constructor chooses the form by the first character: codes up to 64, digits
 * among them, mean a decimal bit mask, and 'A' (65) starts a comma-separated hexadecimal list.
 */
#include "common/system/zn_depend_soft_lib.h"

#include <wchar.h>

#include <string>
#include <vector>

#include "common/foundation/zn_string_token.h"

namespace ZnLib {

ZNDependSoftLib::ZNLibs::operator bool() const { return words[0] != 0 || words[1] != 0; }

ZNDependSoftLib::ZNLibs ZNDependSoftLib::ZNLibs::operator&(const ZNLibs& other) const {
  ZNLibs result;
  result.words[0] = words[0] & other.words[0];
  result.words[1] = words[1] & other.words[1];
  return result;
}

ZNDependSoftLib::ZNLibs ZNDependSoftLib::ZNLibs::operator|(const ZNLibs& other) const {
  ZNLibs result;
  result.words[0] = words[0] | other.words[0];
  result.words[1] = words[1] | other.words[1];
  return result;
}

bool ZNDependSoftLib::ZNLibs::Has(unsigned flag) const {
  if (flag < 32) return (words[0] >> flag) & 1u;
  // The second word holds flag 32 alone; higher flags read as false, and Set ignores them.
  return flag == 32 && (words[1] & 1u);
}

void ZNDependSoftLib::ZNLibs::Set(unsigned flag) {
  if (flag < 32) {
    words[0] |= 1u << flag;
  } else if (flag == 32) {
    words[1] |= 1u;
  }
}

ZNDependSoftLib::ZNDependSoftLib(const wchar_t* text) {
  if (text == nullptr) text = L"";
  if (static_cast<unsigned>(text[0]) <= 64) {
    // Old form: the bits of a decimal number, each standing for one flag.
    static const struct {
      unsigned long bit;
      unsigned flag;
    } kOldBits[] = {{0x1, 0},   {0x2, 2},   {0x4, 3},    {0x8, 4},    {0x20, 22},  {0x40, 10},
                    {0x80, 7},  {0x100, 5}, {0x200, 6},  {0x400, 13}, {0x800, 23}};
    const unsigned long number = wcstoul(text, nullptr, 10);
    for (const auto& entry : kOldBits) {
      // For example, "9" is 0x1 + 0x8 and sets flags 0 and 4.
      if (number & entry.bit) libs_.Set(entry.flag);
    }
    return;
  }
  if (text[0] != L'A') return;
  std::vector<std::wstring> pieces;
  ZNStringToken::StringToArray(std::wstring(text + 1), L',', pieces);
  for (const std::wstring& piece : pieces) {
    const unsigned long number = wcstoul(piece.c_str(), nullptr, 16);
    // List numbers are one above their flag: "A1,1F" sets flags 0 and 30. Unreadable pieces parse
    // as 0 and are dropped.
    if (number >= 1 && number <= 31) libs_.Set(static_cast<unsigned>(number - 1));
  }
}

}  // namespace ZnLib
