// Runs the DirectX file step over the folder given and prints
// "<major>|<minor>|<letter code>". A child of its own, so Wine can be told
// (WINEDLLOVERRIDES) to read the folder's files rather than its built-in
// libraries of the same names.
#include <windows.h>

#include <stdio.h>

#include "common/system/zn_direct_x_detect.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  ZnLib::ZNDirectXDetect::SetSystemFolderForTesting(argv[1]);
  uint32_t major = 99;
  uint32_t minor = 99;
  wchar_t letter = L'x';
  const HRESULT result = ZnLib::ZNDirectXDetect::ViaFileVersionsForTesting(major, minor, letter);
  printf("%u|%u|%u|%s\n", major, minor, static_cast<unsigned>(letter), result == S_OK ? "ok" : "failed");
  fflush(stdout);
  return 0;
}
