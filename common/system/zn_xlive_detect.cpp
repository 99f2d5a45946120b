/*
 * Reads the DLL's file version first and tries loading it only when that succeeds.
 */
#include "common/system/zn_xlive_detect.h"

#include "common/system/zn_soft_probe.h"

namespace ZnLib {

void ZNXLiveDetect::Detect() {
  if (soft_probe::ReadFileVersion(L"Xlive.dll", fileVersion_)) {
    loadable_ = soft_probe::LibraryLoads(L"Xlive.dll", nullptr);
  }
}

}  // namespace ZnLib
