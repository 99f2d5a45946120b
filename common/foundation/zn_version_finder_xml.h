#ifndef COMMON_FOUNDATION_ZN_VERSION_FINDER_XML_H_
#define COMMON_FOUNDATION_ZN_VERSION_FINDER_XML_H_

#include <string>

#include "common/foundation/zn_export.h"
#include "common/foundation/zn_version_finder.h"

namespace ZnLib {

class IXmlParse;

// The version is an element's text or an attribute of an XML file. The
// element path reads "/Top/Child/.../Name" (the text of the first element
// Name) or "/Top/Child/.../@attr" (an attribute of the element reached, read
// in the ANSI code page). At each step the first child of that name is taken.
// What the reader parsed of a damaged file before its error still counts.
class ZN_API ZNVersionFinderXml : public IVersionFinder {
 public:
  ZNVersionFinderXml(std::wstring path, std::wstring elementPath);
  ZNVersionFinderXml(const ZNVersionFinderXml&) = default;
  ZNVersionFinderXml& operator=(const ZNVersionFinderXml&) = default;
  ~ZNVersionFinderXml() override;

  std::wstring GetVersion(std::wstring baseFolder) override;

  // Type 2: FP and XP, both required.
  static IVersionFinder* BuildFinder(IXmlParse*& reader, void* element);

 private:
  std::wstring m_elementPath;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_VERSION_FINDER_XML_H_
