#include "common/archive/zn_install_paths.h"

#include <windows.h>

#include "common/foundation/zn_reg_key.h"
#include "common/foundation/zn_reg_value.h"

namespace ZnLib {

std::wstring ZNInstallPaths::Lower(const std::wstring& text) {
  std::wstring out = text;
  if (!out.empty()) CharLowerBuffW(&out[0], static_cast<DWORD>(out.size()));
  return out;
}

bool ZNInstallPaths::EndsAtBoundary(const std::wstring& text, size_t at, size_t length) {
  const size_t end = at + length;
  if (end >= text.size()) return true;
  if (length != 0 && (text[end - 1] == L'\\' || text[end - 1] == L'/')) return true;
  return text[end] == L'\\' || text[end] == L'/';
}

bool ZNInstallPaths::IsInside(const std::wstring& path, const std::wstring& folder, bool ignoreCase) {
  if (folder.empty() || path.size() < folder.size()) return false;
  const std::wstring head = path.substr(0, folder.size());
  const bool same = ignoreCase ? Lower(head) == Lower(folder) : head == folder;
  return same && EndsAtBoundary(path, 0, folder.size());
}

void ZNInstallPaths::MapKeyTexts(ZNRegKey& key, const std::function<std::wstring(const std::wstring&)>& map) {
  key.SetSubPath(map(key.GetSubPath()));
  for (ZNRegValue& value : key.GetValues()) {
    value.SetName(map(value.GetName()));
    if (value.GetType() == REG_SZ || value.GetType() == REG_EXPAND_SZ) {
      value.SetString(map(value.GetString()), value.GetType() == REG_EXPAND_SZ);
    }
  }
  for (ZNRegKey& sub : key.GetSubKeys()) MapKeyTexts(sub, map);
}

bool ZNInstallPaths::HasDotElement(const std::wstring& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of(L"\\/", start);
    if (end == std::wstring::npos) end = path.size();
    const std::wstring element = path.substr(start, end - start);
    if (element == L"." || element == L"..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace ZnLib
