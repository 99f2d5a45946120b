// Times an empty scope: zn_cal_time_child <level> <name>.
#include <stdlib.h>
#include <wchar.h>

#include "common/system/zn_cal_time.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  ZnLib::ZNCalTime timer(argv[2]);
  timer.SetLevel(static_cast<unsigned char>(_wtoi(argv[1])));
  return 0;
}
