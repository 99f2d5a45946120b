// Runs the video card detection in a folder of its own, where a test has put
// stand-in vendor libraries beside it, and prints what it found:
//   detect|<0 or 1>|cards|<n>|memory|<kHz>|engine|<kHz>|score|<n>
#include <stdio.h>

#include "common/system/zn_hardware_detect.h"

int main() {
  ZnLib::ZNHardwareDetect detect;
  const bool found = detect.DetectVideoCard();
  const ZnLib::ZNVideoCardInfo summary = detect.GetVideoSummaryForTesting();
  unsigned score = 0;
  detect.MakeGPUScore(score);
  printf("detect|%d|cards|%u|memory|%llu|engine|%llu|score|%u\n", found ? 1 : 0,
         static_cast<unsigned>(detect.GetVideoCardsForTesting().size()),
         static_cast<unsigned long long>(summary.memoryClock),
         static_cast<unsigned long long>(summary.engineClock), score);
  fflush(stdout);
  return 0;
}
