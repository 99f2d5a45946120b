/*
 * Takes a version from an XML file by following a slash-separated path to an element's text or an
 * attribute. BuildFinder reads the file path and the element path from a description; GetVersion
 * splits the element path, walks down the document and reads what the last piece names. A step
 * that finds nothing ends the search with an empty text.
 */
#include "common/foundation/zn_version_finder_xml.h"

#include <utility>
#include <vector>

#include "common/foundation/internal/zn_version_finder_description.h"
#include "common/foundation/zn_string_token.h"
#include "common/foundation/zn_xml_parse.h"

namespace ZnLib {

ZNVersionFinderXml::ZNVersionFinderXml(std::wstring path, std::wstring elementPath)
    : IVersionFinder(std::move(path), L"XML"), m_elementPath(std::move(elementPath)) {}

ZNVersionFinderXml::~ZNVersionFinderXml() = default;

std::wstring ZNVersionFinderXml::GetVersion(std::wstring baseFolder) {
  const std::wstring file = ResolvePath(baseFolder);
  if (file.empty()) return std::wstring();

  // The piece before the first "/" is not part of the path: "/Top/Name"
  // gives "", "Top", "Name".
  std::vector<std::wstring> pieces;
  ZNStringToken::StringToArray(m_elementPath, L'/', pieces);
  // At least a top element and one name below it are needed, so "/Top" alone finds nothing.
  if (pieces.size() < 3) return std::wstring();
  const std::wstring& last = pieces.back();
  if (last.empty()) return std::wstring();

  ZNXmlParse document(file);
  void* element = document.GetElement(pieces[1]);
  // Walks the pieces between the top element and the last one. "/A/B/@v" descends once, to B,
  // whose attribute v is then read; "/A/B" skips the loop, as B is the last piece.
  for (size_t i = 2; element != nullptr && i + 1 < pieces.size(); ++i) {
    element = document.GetChildElement(element, pieces[i]);
  }
  if (element == nullptr) return std::wstring();

  std::wstring version;
  if (last[0] == L'@') {
    if (!document.GetElementAttributeValue(element, last.substr(1), version, false)) {
      return std::wstring();
    }
    return version;
  }
  void* target = document.GetChildElement(element, last);
  if (target == nullptr || !document.GetElementValue(target, version)) return std::wstring();
  return version;
}

IVersionFinder* ZNVersionFinderXml::BuildFinder(IXmlParse*& reader, void* element) {
  std::wstring path, elementPath;
  internal::ForEachDescriptionParameter(
      reader, element, [&](const std::wstring& name, const std::wstring& text, bool) {
        if (name == L"FP")
          path = text;
        else if (name == L"XP")
          elementPath = text;
      });
  if (path.empty() || elementPath.empty()) return nullptr;
  return new ZNVersionFinderXml(path, elementPath);
}

}  // namespace ZnLib
