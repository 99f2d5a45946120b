#ifndef COMMON_SYSTEM_ZN_DOT_NET_DETECT_H_
#define COMMON_SYSTEM_ZN_DOT_NET_DETECT_H_

#include <stdint.h>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Which .NET Framework versions are installed, from their setup keys. Each
// flag stands for one version with one exact service pack: 3.5 SP1 sets
// kDotNet35Sp1 only, not kDotNet35 too.
class ZN_API ZNDotNetDetect {
 public:
  enum ZNDotNetVersion : uint32_t {
    kDotNet20 = 0x1,
    kDotNet20Sp1 = 0x2,
    kDotNet20Sp2 = 0x4,
    kDotNet30 = 0x8,
    kDotNet30Sp1 = 0x10,
    kDotNet30Sp2 = 0x20,
    kDotNet35 = 0x40,
    kDotNet35Sp1 = 0x80,
    kDotNet40Full = 0x100,
    kDotNet40Client = 0x200,
    kDotNet10 = 0x400,
    kDotNet11Sp1 = 0x800,
  };

  ZNDotNetDetect() = default;
  virtual ~ZNDotNetDetect() = default;
  ZNDotNetDetect(const ZNDotNetDetect&) = default;
  ZNDotNetDetect& operator=(const ZNDotNetDetect&) = default;

  void Detect();
  uint32_t GetDotNetVersion() const { return flags_; }

 protected:
  explicit ZNDotNetDetect(uint32_t viewFlags) : viewFlags_(viewFlags) {}
  // .NET 1.0 registered no "Install" value, only its key.
  virtual bool CheckDotnet_1_0();
  // The key's "Install" low byte is set; `servicePack` the low byte of "SP"
  // (0 when absent).
  bool CheckDotnet(const wchar_t* key, unsigned& servicePack);

 private:
  uint32_t flags_ = 0;
  uint32_t viewFlags_ = 0;
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_DOT_NET_DETECT_H_
