/*
 * Looks up the .NET setup keys in the registry and folds the answers into one bit mask. Detect
 * clears the mask, asks CheckDotnet_1_0 first, runs a table of versions through CheckDotnet and
 * ends with the two v4 keys. The view bits given at construction go into each key open, so a
 * subclass can search another registry view with the same table.
 */
#include "common/system/zn_dot_net_detect.h"

#include <windows.h>

#include "common/foundation/zn_reg_file.h"
#include "common/system/zn_soft_probe.h"

namespace ZnLib {

bool ZNDotNetDetect::CheckDotnet_1_0() {
  ZNRegFile key;
  return key.OpenKey(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\NET Framework Setup\\Full\\v1.0.3705",
                     KEY_QUERY_VALUE | viewFlags_, false);
}

bool ZNDotNetDetect::CheckDotnet(const wchar_t* key, unsigned& servicePack) {
  ZNRegFile setup;
  DWORD install = 0;
  if (!setup.OpenKey(HKEY_LOCAL_MACHINE, key, KEY_QUERY_VALUE | viewFlags_, false) ||
      !soft_probe::ReadDword(setup, L"Install", install)) {
    return false;
  }
  DWORD pack = 0;
  soft_probe::ReadDword(setup, L"SP", pack);
  servicePack = pack & 0xff;
  return (install & 0xff) != 0;
}

void ZNDotNetDetect::Detect() {
  static const struct {
    const wchar_t* key;
    uint32_t flags[3];  // by service pack 0, 1, 2; 0 where none counts
  } kRows[] = {
      {L"SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v1.1.4322", {0, kDotNet11Sp1, 0}},
      {L"SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v2.0.50727", {kDotNet20, kDotNet20Sp1, kDotNet20Sp2}},
      {L"SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v3.0", {kDotNet30, kDotNet30Sp1, kDotNet30Sp2}},
      {L"SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v3.5", {kDotNet35, kDotNet35Sp1, 0}},
  };
  flags_ = 0;
  if (CheckDotnet_1_0()) flags_ |= kDotNet10;
  for (const auto& row : kRows) {
    unsigned pack = 0;
    // The service pack is the column index, so the bound keeps it inside the three flags: 3.5 with
    // pack 1 adds 0x80, while a pack of 3 or more adds nothing.
    if (CheckDotnet(row.key, pack) && pack < 3) flags_ |= row.flags[pack];
  }
  unsigned pack = 0;
  if (CheckDotnet(L"SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full", pack)) flags_ |= kDotNet40Full;
  if (CheckDotnet(L"SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Client", pack)) {
    flags_ |= kDotNet40Client;
  }
}

}  // namespace ZnLib
