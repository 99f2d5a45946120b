/*
 * Reads the PhysX version from the registry, then the loader DLL's file version, and tries to load
 * the DLL only when both reads succeed. A failed registry read leaves the fields as they were.
 */
#include "common/system/zn_physx_detect.h"

#include <windows.h>

#include "common/foundation/zn_reg_file.h"
#include "common/system/zn_soft_probe.h"

namespace ZnLib {

void ZNPhysXDetect::Detect() {
  ZNRegFile key;
  DWORD packed = 0;
  if (!key.OpenKey(HKEY_LOCAL_MACHINE, L"SOFTWARE\\AGEIA Technologies", KEY_QUERY_VALUE, false) ||
      !soft_probe::ReadDword(key, L"PhysX Version", packed)) {
    return;
  }
  // Two decimal digits a part: 2080814 is 2.8.8.14.
  registeredVersion_.major = static_cast<int32_t>(packed % 100000000 / 1000000);
  // The remainder drops the parts above: 2080814 leaves 80814, and dividing by 10000 gives 8.
  registeredVersion_.minor = static_cast<int32_t>(packed % 1000000 / 10000);
  registeredVersion_.build = static_cast<int32_t>(packed % 10000 / 100);
  registeredVersion_.revision = static_cast<int32_t>(packed % 100);
  if (soft_probe::ReadFileVersion(L"PhysXLoader.dll", fileVersion_)) {
    loadable_ = soft_probe::LibraryLoads(L"PhysXLoader.dll", "NxCreatePhysicsSDK");
  }
}

}  // namespace ZnLib
