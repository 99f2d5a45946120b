#ifndef COMMON_FOUNDATION_ZN_VERSION_FINDER_MAIN_EXE_H_
#define COMMON_FOUNDATION_ZN_VERSION_FINDER_MAIN_EXE_H_

#include <string>

#include "common/foundation/zn_export.h"
#include "common/foundation/zn_version_finder.h"

namespace ZnLib {

class IXmlParse;

// The version is the "FileVersion" string of an executable's version
// resource, as the file states it (not the fixed binary version).
class ZN_API ZNVersionFinderMainExe : public IVersionFinder {
 public:
  explicit ZNVersionFinderMainExe(std::wstring path);
  ZNVersionFinderMainExe(const ZNVersionFinderMainExe&) = default;
  ZNVersionFinderMainExe& operator=(const ZNVersionFinderMainExe&) = default;
  ~ZNVersionFinderMainExe() override;

  std::wstring GetVersion(std::wstring baseFolder) override;

  // Type 4: FP required.
  static IVersionFinder* BuildFinder(IXmlParse*& reader, void* element);
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_VERSION_FINDER_MAIN_EXE_H_
