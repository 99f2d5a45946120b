#ifndef COMMON_FOUNDATION_ZN_VERSION_FINDER_FUNCTION_H_
#define COMMON_FOUNDATION_ZN_VERSION_FINDER_FUNCTION_H_

#include <string>

#include "common/foundation/zn_export.h"
#include "common/foundation/zn_version_finder.h"

namespace ZnLib {

class IXmlParse;

// The version is the text returned by a function that a library exports:
// no arguments, a pointer to a zero-terminated wide or ANSI text.
//
// Running the library's code is the point, so the library must be the one
// the description names: only an absolute path is loaded, and its own folder
// is searched for its dependencies (LOAD_WITH_ALTERED_SEARCH_PATH), not the
// current one. The library is released again once the text is copied.
class ZN_API ZNVersionFinderFunction : public IVersionFinder {
 public:
  ZNVersionFinderFunction(std::wstring path, std::wstring functionName, bool wide);
  ZNVersionFinderFunction(const ZNVersionFinderFunction&) = default;
  ZNVersionFinderFunction& operator=(const ZNVersionFinderFunction&) = default;
  ~ZNVersionFinderFunction() override;

  std::wstring GetVersion(std::wstring baseFolder) override;

  // Type 8: FP and FN required; FNC 0 means a wide text, any other value or
  // no FNC an ANSI text.
  static IVersionFinder* BuildFinder(IXmlParse*& reader, void* element);

 private:
  std::wstring m_functionName;
  bool m_wide;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_VERSION_FINDER_FUNCTION_H_
