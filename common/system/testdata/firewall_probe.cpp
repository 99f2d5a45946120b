// Adds a program to the firewall the way this process's Windows version
// asks, with HKEY_LOCAL_MACHINE redirected to a scratch key of the test's:
//   zn_firewall_probe <key under HKEY_CURRENT_USER> <program path> <name>
// prints "added|1" or "added|0". Wine presents the version per program name.
#include <windows.h>

#include <stdio.h>

#include "common/system/zn_system_utils.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) return 2;
  HKEY scratch = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, argv[1], 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &scratch,
                      nullptr) != ERROR_SUCCESS ||
      RegOverridePredefKey(HKEY_LOCAL_MACHINE, scratch) != ERROR_SUCCESS) {
    return 3;
  }
  const bool added = ZnLib::ZNSystemUtils::AddAppToFirewall(argv[2], argv[3]);
  RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
  RegCloseKey(scratch);
  printf("added|%d\n", added ? 1 : 0);
  fflush(stdout);
  return 0;
}
