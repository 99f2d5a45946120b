#ifndef COMMON_SYSTEM_ZN_MEM_DUMPER_SINGLETON_H_
#define COMMON_SYSTEM_ZN_MEM_DUMPER_SINGLETON_H_

#include "common/foundation/zn_export.h"
#include "common/system/zn_mem_dumper.h"
#include "common/system/zn_non_copy_able.h"

namespace ZnLib {

// The process's one ZNMemDumper, made on first use (thread-safe) and
// destroyed at process exit.
class ZN_API ZNMemDumperSingleton : private ZNNonCopyAble {
 public:
  static ZNMemDumper& Instance();

 private:
  ZNMemDumperSingleton() {}
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_MEM_DUMPER_SINGLETON_H_
