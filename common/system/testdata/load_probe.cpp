// Runs the load-probing detectors (OpenAL, Xlive, PhysX) from a folder of its
// own, where a test has put stand-in libraries beside it, with
// HKEY_LOCAL_MACHINE redirected to the test's scratch key:
//   zn_load_probe <key under HKEY_CURRENT_USER>
// prints one line a detector, "<name>|<installed>|<a.b.c.d>", then
// "errormode|<mode before>|<mode after>".
#include <windows.h>

#include <stdio.h>

#include "common/system/zn_open_al_detect.h"
#include "common/system/zn_physx_detect.h"
#include "common/system/zn_xlive_detect.h"

namespace {

void Print(const char* name, bool installed, const ZnLib::ZNSoftVersion& v) {
  printf("%s|%d|%d.%d.%d.%d\n", name, installed ? 1 : 0, v.major, v.minor, v.build, v.revision);
}

UINT CurrentErrorMode() {
  const UINT mode = SetErrorMode(0);
  SetErrorMode(mode);
  return mode;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  HKEY scratch = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, argv[1], 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &scratch,
                      nullptr) != ERROR_SUCCESS ||
      RegOverridePredefKey(HKEY_LOCAL_MACHINE, scratch) != ERROR_SUCCESS) {
    return 3;
  }
  SetErrorMode(SEM_NOOPENFILEERRORBOX);
  const UINT before = CurrentErrorMode();
  ZnLib::ZNOpenALDetect openAl;
  openAl.Detect();
  Print("openal", openAl.IsInstalled(), openAl.GetVersion());
  ZnLib::ZNXLiveDetect xlive;
  xlive.Detect();
  Print("xlive", xlive.IsInstalled(), xlive.GetVersion());
  ZnLib::ZNPhysXDetect physx;
  physx.Detect();
  Print("physx", physx.IsInstalled(), physx.GetFileVersion());
  printf("errormode|%u|%u\n", before, CurrentErrorMode());
  fflush(stdout);
  RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
  RegCloseKey(scratch);
  return 0;
}
