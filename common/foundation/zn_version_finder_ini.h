#ifndef COMMON_FOUNDATION_ZN_VERSION_FINDER_INI_H_
#define COMMON_FOUNDATION_ZN_VERSION_FINDER_INI_H_

#include <string>

#include "common/foundation/zn_export.h"
#include "common/foundation/zn_version_finder.h"

namespace ZnLib {

class IXmlParse;

// The version is a value of an INI file (at most 255 characters), read
// through the Windows profile functions.
class ZN_API ZNVersionFinderIni : public IVersionFinder {
 public:
  ZNVersionFinderIni(std::wstring path, std::wstring section, std::wstring key);
  ZNVersionFinderIni(const ZNVersionFinderIni&) = default;
  ZNVersionFinderIni& operator=(const ZNVersionFinderIni&) = default;
  ~ZNVersionFinderIni() override;

  // An empty folder gives an empty text, even for an absolute path.
  std::wstring GetVersion(std::wstring baseFolder) override;

  // Type 1: FP, IS and IK, all required.
  static IVersionFinder* BuildFinder(IXmlParse*& reader, void* element);

 private:
  std::wstring m_section;
  std::wstring m_key;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_VERSION_FINDER_INI_H_
