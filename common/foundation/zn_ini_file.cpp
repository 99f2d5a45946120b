/*
 * Turns the string lists of the Windows profile functions into section names and key/value pairs.
 * ReadList owns the buffer and its growth for both queries, and the map form is built on the
 * vector form. An empty list returns before an output vector is touched, so old contents survive a
 * missing file or section.
 */
#include "common/foundation/zn_ini_file.h"

#include <windows.h>

namespace ZnLib {

namespace {

// A list of NUL-terminated strings ended by an empty one. The profile API
// answers size - 2 when the list did not fit, so grow until it does rather
// than cut names and values silently.
template <class Query>
std::vector<std::wstring> ReadList(DWORD initialSize, Query query) {
  std::vector<wchar_t> buffer(initialSize);
  DWORD got = 0;
  for (;;) {
    got = query(buffer.data(), static_cast<DWORD>(buffer.size()));
    // A cut list in 2048 characters answers 2046, and 2046 + 2 is not below 2048, so the buffer
    // doubles to 4096 and the query runs again.
    if (got + 2 < buffer.size() || buffer.size() >= (1u << 26)) break;
    buffer.assign(buffer.size() * 2, L'\0');
  }
  std::vector<std::wstring> items;
  const wchar_t* p = buffer.data();
  const wchar_t* end = buffer.data() + got;
  while (p < end && *p != L'\0') {
    std::wstring item(p);
    p += item.size() + 1;
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

int ZNIniFile::GetSections(std::vector<std::wstring>& sections) {
  std::vector<std::wstring> names =
      ReadList(2048, [this](wchar_t* buffer, DWORD size) {
        return GetPrivateProfileSectionNamesW(buffer, size, m_path.c_str());
      });
  if (names.empty()) return 0;
  sections = std::move(names);
  return static_cast<int>(sections.size());
}

int ZNIniFile::GetKeyValues(std::vector<std::wstring>& keys, std::vector<std::wstring>& values,
                            std::wstring section) {
  std::vector<std::wstring> lines =
      ReadList(6000, [this, &section](wchar_t* buffer, DWORD size) {
        return GetPrivateProfileSectionW(section.c_str(), buffer, size, m_path.c_str());
      });
  if (lines.empty()) return 0;
  // Cleared after the empty check, not before it, or a missing section would wipe the caller's
  // vectors.
  keys.clear();
  values.clear();
  for (const std::wstring& line : lines) {
    const size_t equals = line.find(L'=');
    if (equals == std::wstring::npos) {
      keys.push_back(line);
      values.push_back(line);
    } else {
      keys.push_back(line.substr(0, equals));
      values.push_back(line.substr(equals + 1));
    }
  }
  return static_cast<int>(keys.size());
}

int ZNIniFile::GetKeyValues(std::map<std::wstring, std::wstring>& pairs, std::wstring section) {
  std::vector<std::wstring> keys;
  std::vector<std::wstring> values;
  GetKeyValues(keys, values, std::move(section));
  const size_t count = keys.size() < values.size() ? keys.size() : values.size();
  for (size_t i = 0; i < count; ++i) pairs[keys[i]] = values[i];
  // Counts entries that were there before: one old entry plus x=1 and x=2 gives 2, and a missing
  // section gives the old size.
  return static_cast<int>(pairs.size());
}

}  // namespace ZnLib
