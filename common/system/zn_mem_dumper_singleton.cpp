/*
 * Holds the function-local static object that callers receive by reference.
 */
#include "common/system/zn_mem_dumper_singleton.h"

namespace ZnLib {

ZNMemDumper& ZNMemDumperSingleton::Instance() {
  static ZNMemDumper instance;
  return instance;
}

}  // namespace ZnLib
