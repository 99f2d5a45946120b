#ifndef COMMON_FOUNDATION_INTERNAL_ZN_VERSION_FINDER_DESCRIPTION_H_
#define COMMON_FOUNDATION_INTERNAL_ZN_VERSION_FINDER_DESCRIPTION_H_

#include <string>

#include "common/foundation/i_xml_parse.h"

namespace ZnLib {
namespace internal {

// Calls visit(name, text, textRead) for each child element of a finder
// description in document order; `textRead` is the reader's verdict on the
// element's text. Nothing is visited for a null reader or element.
template <typename Visit>
void ForEachDescriptionParameter(IXmlParse* reader, void* element, Visit visit) {
  if (reader == nullptr || element == nullptr) return;
  for (void* child = reader->GetChildElement(element); child != nullptr;
       child = reader->GetNextElement(child)) {
    std::wstring text;
    const bool textRead = reader->GetElementValue(child, text);
    visit(reader->GetElementName(child), text, textRead);
  }
}

}  // namespace internal
}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_INTERNAL_ZN_VERSION_FINDER_DESCRIPTION_H_
