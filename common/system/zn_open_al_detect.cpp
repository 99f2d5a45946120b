/*
 * Reads OpenAL32.dll's version first; without one, no load is tried and loadable_ keeps its value.
 */
#include "common/system/zn_open_al_detect.h"

#include "common/system/zn_soft_probe.h"

namespace ZnLib {

void ZNOpenALDetect::Detect() {
  if (soft_probe::ReadFileVersion(L"OpenAL32.dll", fileVersion_)) {
    loadable_ = soft_probe::LibraryLoads(L"OpenAL32.dll", nullptr);
  }
}

}  // namespace ZnLib
