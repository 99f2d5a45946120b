#ifndef COMMON_FOUNDATION_ZN_INI_FILE_H_
#define COMMON_FOUNDATION_ZN_INI_FILE_H_

#include <map>
#include <string>
#include <vector>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Lists the sections and key/value pairs of an INI file through the Windows
// profile functions. Outputs are left untouched when nothing is found.
class ZN_API ZNIniFile {
 public:
  explicit ZNIniFile(std::wstring path) : m_path(std::move(path)) {}

  const std::wstring& GetFileName() const { return m_path; }

  // Section names in file order; the count (0 leaves `sections` as it was).
  int GetSections(std::vector<std::wstring>& sections);
  // Pairs of one section in file order: the text before the first '=' is
  // the key and the rest the value; a line without '=' is both. The count
  // (0 leaves the vectors as they were).
  int GetKeyValues(std::vector<std::wstring>& keys, std::vector<std::wstring>& values,
                   std::wstring section);
  // The same pairs put into `pairs` (a later equal key wins); its size after.
  int GetKeyValues(std::map<std::wstring, std::wstring>& pairs, std::wstring section);

 private:
  std::wstring m_path;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_INI_FILE_H_
