#ifndef COMMON_SYSTEM_ZN_DEPEND_SOFT_LIB_H_
#define COMMON_SYSTEM_ZN_DEPEND_SOFT_LIB_H_

#include <stdint.h>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// The software a program depends on, as a set of 33 flags read from a text.
// What each flag stands for is the caller's choice; the library only stores,
// combines and tests them.
//
// Texts: a first character of code 64 or less (digits, or an empty text) is
// the old form, a decimal number whose bits map to fixed flags; "A" starts
// the new form, a ","-separated list of hexadecimal flag numbers plus one
// (1 to 31); anything else gives the empty set. Flags 31 and 32 are never set
// from a text.
class ZN_API ZNDependSoftLib {
 public:
  // Flags 0-31 in words[0] (bit n for flag n), flag 32 in the lowest bit of
  // words[1]; the other bits of words[1] stay 0.
  struct ZN_API ZNLibs {
    uint32_t words[2] = {0, 0};

    explicit operator bool() const;
    ZNLibs operator&(const ZNLibs& other) const;
    ZNLibs operator|(const ZNLibs& other) const;
    bool Has(unsigned flag) const;
    // Flags above 32 are ignored.
    void Set(unsigned flag);
  };

  explicit ZNDependSoftLib(const wchar_t* text = L"");

  const ZNLibs& GetLibs() const { return libs_; }

 private:
  ZNLibs libs_;
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_DEPEND_SOFT_LIB_H_
