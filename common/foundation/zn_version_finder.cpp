#include "common/foundation/zn_version_finder.h"

#include <utility>

namespace ZnLib {

IVersionFinder::IVersionFinder(std::wstring path, std::wstring type)
    : m_path(std::move(path)), m_type(std::move(type)) {}

IVersionFinder::~IVersionFinder() = default;

std::wstring IVersionFinder::GetVersion(std::wstring) { return std::wstring(); }

std::wstring IVersionFinder::ResolvePath(const std::wstring& baseFolder) const {
  if (m_path.find(L":\\") != std::wstring::npos) return m_path;
  // Joined to nothing, "a.ini" would become "\a.ini" on the current drive or
  // a file in whatever the current folder happens to be.
  if (baseFolder.empty()) return std::wstring();
  if (baseFolder.back() == L'\\') return baseFolder + m_path;
  return baseFolder + L"\\" + m_path;
}

}  // namespace ZnLib
