#ifndef COMMON_SYSTEM_ZN_MSI_PRODUCT_DETECT_H_
#define COMMON_SYSTEM_ZN_MSI_PRODUCT_DETECT_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// The products registered with Windows Installer, machine-wide
// (HKEY_CLASSES_ROOT\Installer\Products) and for the current user, read from
// their registry records: name, language and version. A record whose value
// is missing or of another type holds 0 (or an empty name) there.
class ZN_API ZNMSIProductDetect {
 public:
  struct ZN_API ZNProductInfo {
    ZNProductInfo() = default;
    ZNProductInfo(const std::wstring& productName, uint32_t productLanguage, uint32_t productVersion)
        : name(productName), language(productLanguage), version(productVersion) {}

    std::wstring name;
    uint32_t language = 0;
    uint32_t version = 0;  // Windows Installer's packed form: major << 24 | minor << 16 | build
  };

  ZNMSIProductDetect() = default;
  virtual ~ZNMSIProductDetect() = default;
  ZNMSIProductDetect(const ZNMSIProductDetect&) = default;
  ZNMSIProductDetect& operator=(const ZNMSIProductDetect&) = default;

  // Replaces the list with the machine's and then the user's products. False
  // when neither list could be opened.
  virtual bool LoadProductList();
  // A product of exactly this name (case-sensitive) whose language and
  // version equal the asked ones; 0 asks for any.
  virtual bool DetectProduct(ZNProductInfo& info);

  const std::vector<ZNProductInfo>& GetProductList() const { return products_; }

 private:
  std::vector<ZNProductInfo> products_;
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_MSI_PRODUCT_DETECT_H_
