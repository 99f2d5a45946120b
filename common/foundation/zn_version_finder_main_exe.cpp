/*
 * Reports the version text that an executable states about itself. GetVersion resolves the path
 * and hands the file to ZNFileCertificate, which does the reading. An absolute path works here
 * even with an empty folder.
 */
#include "common/foundation/zn_version_finder_main_exe.h"

#include <utility>

#include "common/foundation/internal/zn_version_finder_description.h"
#include "common/foundation/zn_file_certificate.h"

namespace ZnLib {

ZNVersionFinderMainExe::ZNVersionFinderMainExe(std::wstring path)
    : IVersionFinder(std::move(path), L"MainExe") {}

ZNVersionFinderMainExe::~ZNVersionFinderMainExe() = default;

std::wstring ZNVersionFinderMainExe::GetVersion(std::wstring baseFolder) {
  const std::wstring file = ResolvePath(baseFolder);
  if (file.empty()) return std::wstring();
  std::wstring version;
  ZNFileCertificate certificate(file);
  // On failure a fresh empty text is returned, so nothing left in version can reach the caller.
  if (!certificate.GetProductFileVersion(version)) return std::wstring();
  return version;
}

IVersionFinder* ZNVersionFinderMainExe::BuildFinder(IXmlParse*& reader, void* element) {
  std::wstring path;
  internal::ForEachDescriptionParameter(
      reader, element, [&](const std::wstring& name, const std::wstring& text, bool) {
        if (name == L"FP") path = text;
      });
  if (path.empty()) return nullptr;
  return new ZNVersionFinderMainExe(path);
}

}  // namespace ZnLib
