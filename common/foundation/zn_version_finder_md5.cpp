/*
 * Finds a file's version by looking up its MD5 digest in a configured table of digests and
 * versions. BuildFinder turns an XML description into a finder that holds the path and the raw
 * table text, and GetVersion parses that text anew on each call before it hashes the file. A path
 * that does not resolve, a failed hash and a digest without an entry all give an empty text.
 */
#include "common/foundation/zn_version_finder_md5.h"

#include <map>
#include <utility>
#include <vector>

#include "common/foundation/internal/zn_version_finder_description.h"
#include "common/foundation/zn_md5_utils.h"
#include "common/foundation/zn_string_token.h"
#include "common/foundation/zn_string_utils.h"

namespace ZnLib {

ZNVersionFinderMD5::ZNVersionFinderMD5(std::wstring path, std::wstring digestTable)
    : IVersionFinder(std::move(path), L"MD5"), m_digestTable(std::move(digestTable)) {}

ZNVersionFinderMD5::~ZNVersionFinderMD5() = default;

std::wstring ZNVersionFinderMD5::GetVersion(std::wstring baseFolder) {
  std::map<std::wstring, std::wstring> versions;
  std::vector<std::wstring> entries;
  ZNStringToken::StringToArray(m_digestTable, L';', entries);
  for (const std::wstring& entry : entries) {
    if (entry.empty()) continue;
    std::vector<std::wstring> pieces;
    ZNStringToken::StringToArray(entry, L':', pieces);
    if (pieces.size() == 2) versions[pieces[0]] = pieces[1];
  }

  const std::wstring file = ResolvePath(baseFolder);
  if (file.empty()) return std::wstring();
  // Without this check a missing file would read as the all-zero digest and
  // could match a table entry.
  unsigned char digest[16] = {};
  if (!ZNMD5Utils::CalculateFileMD5(file, digest)) return std::wstring();
  const std::wstring digestText = ZNMD5Utils::GetMD5String(digest);

  // The keys keep the case they were written in, so a direct find() could miss a key that differs
  // from the computed text only in case; the scan compares without regard to it.
  for (const auto& entry : versions) {
    if (ZNStringUtils::CompareNoCase(entry.first, digestText) == 0) return entry.second;
  }
  return std::wstring();
}

IVersionFinder* ZNVersionFinderMD5::BuildFinder(IXmlParse*& reader, void* element) {
  std::wstring path, digestTable;
  internal::ForEachDescriptionParameter(
      reader, element, [&](const std::wstring& name, const std::wstring& text, bool) {
        if (name == L"FP")
          path = text;
        else if (name == L"MD5")
          digestTable = text;
      });
  // A parameter that is present but empty counts as missing.
  if (path.empty() || digestTable.empty()) return nullptr;
  return new ZNVersionFinderMD5(path, digestTable);
}

}  // namespace ZnLib
