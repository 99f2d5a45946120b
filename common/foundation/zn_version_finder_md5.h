#ifndef COMMON_FOUNDATION_ZN_VERSION_FINDER_MD5_H_
#define COMMON_FOUNDATION_ZN_VERSION_FINDER_MD5_H_

#include <string>

#include "common/foundation/zn_export.h"
#include "common/foundation/zn_version_finder.h"

namespace ZnLib {

class IXmlParse;

// The version is looked up by the file's MD5 digest in a table
// "digest:version;digest:version;..." (digests in hexadecimal, any case).
// Entries without exactly one ":" are ignored; a later entry for the same
// digest text replaces an earlier one. A file that cannot be read, or is
// empty, has no version.
class ZN_API ZNVersionFinderMD5 : public IVersionFinder {
 public:
  ZNVersionFinderMD5(std::wstring path, std::wstring digestTable);
  ZNVersionFinderMD5(const ZNVersionFinderMD5&) = default;
  ZNVersionFinderMD5& operator=(const ZNVersionFinderMD5&) = default;
  ~ZNVersionFinderMD5() override;

  std::wstring GetVersion(std::wstring baseFolder) override;

  // Type 5: FP and MD5, both required.
  static IVersionFinder* BuildFinder(IXmlParse*& reader, void* element);

 private:
  std::wstring m_digestTable;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_VERSION_FINDER_MD5_H_
