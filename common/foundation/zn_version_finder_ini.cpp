/*
 * Looks up one key in one section of an INI file. GetVersion turns the folder and path into a file
 * name and leaves the parsing to the Windows profile function, whose empty default stands for a
 * missing file, section or key.
 */
#include "common/foundation/zn_version_finder_ini.h"

#include <windows.h>

#include <utility>

#include "common/foundation/internal/zn_version_finder_description.h"

namespace ZnLib {

ZNVersionFinderIni::ZNVersionFinderIni(std::wstring path, std::wstring section, std::wstring key)
    : IVersionFinder(std::move(path), L"ini"),
      m_section(std::move(section)),
      m_key(std::move(key)) {}

ZNVersionFinderIni::~ZNVersionFinderIni() = default;

std::wstring ZNVersionFinderIni::GetVersion(std::wstring baseFolder) {
  // Checked before ResolvePath, which would let an absolute path through. Past this line the file
  // name cannot be empty.
  if (baseFolder.empty()) return std::wstring();
  const std::wstring file = ResolvePath(baseFolder);
  wchar_t value[256] = {};
  // The size of 256 counts the terminating zero, which leaves 255 characters for the value.
  GetPrivateProfileStringW(m_section.c_str(), m_key.c_str(), L"", value, 256, file.c_str());
  return value;
}

IVersionFinder* ZNVersionFinderIni::BuildFinder(IXmlParse*& reader, void* element) {
  std::wstring path, section, key;
  internal::ForEachDescriptionParameter(
      reader, element, [&](const std::wstring& name, const std::wstring& text, bool) {
        if (name == L"FP")
          path = text;
        else if (name == L"IS")
          section = text;
        else if (name == L"IK")
          key = text;
      });
  if (path.empty() || section.empty() || key.empty()) return nullptr;
  return new ZNVersionFinderIni(path, section, key);
}

}  // namespace ZnLib
