/*
 * Turns ##key## marks in paths and registry keys into real folders. Construction and Refresh
 * reload the process-wide folder table and copy its entries into builtIn_, so later lookups read
 * the map's own copy; AddCustom fills custom_ beside it. GetRealPath takes the first mark, asks
 * IsSpecial whether its key is known, gets the folder from RedirectPath and rebuilds the text;
 * ResolveKey applies that to a registry key.
 */
#include "common/archive/zn_special_folder_map.h"

#include <windows.h>
#include <shlobj.h>

#include <vector>

#include "common/archive/zn_install_paths.h"
#include "common/archive/zn_special_folder_table.h"

namespace ZnLib {

namespace {

struct BuiltIn {
  const wchar_t* key;
  int id;
};

// Keys must be written in lower case: _Init stores them as they stand, while lookups lower the key
// they are given.
const BuiltIn kBuiltIns[] = {
    {L"program_files", CSIDL_PROGRAM_FILES},
    {L"common_program_files", CSIDL_PROGRAM_FILES_COMMON},
    {L"system_driver", ZNSpecialFolderTable::kHomeDrive},
    {L"windows", CSIDL_WINDOWS},
    {L"fonts", CSIDL_FONTS},
    {L"cookies", CSIDL_COOKIES},
    {L"all_users", ZNSpecialFolderTable::kAllUsersProfile},
    {L"all_appdata", CSIDL_COMMON_APPDATA},
    {L"all_programs_menu", CSIDL_COMMON_PROGRAMS},
    {L"all_docs", CSIDL_COMMON_DOCUMENTS},
    {L"all_desktop", CSIDL_COMMON_DESKTOPDIRECTORY},
    {L"all_menu", CSIDL_COMMON_STARTMENU},
    {L"all_startup", CSIDL_COMMON_STARTUP},
    {L"all_favorites", CSIDL_COMMON_FAVORITES},
    {L"my_user", CSIDL_PROFILE},
    {L"my_appdata", CSIDL_APPDATA},
    {L"my_desktop", CSIDL_DESKTOPDIRECTORY},
    {L"my_favorites", CSIDL_FAVORITES},
    {L"my_doc", CSIDL_PERSONAL},
    {L"my_menu", CSIDL_STARTMENU},
    {L"my_programs_menu", CSIDL_PROGRAMS},
    {L"my_startup", CSIDL_STARTUP},
    {L"my_local_appdata", CSIDL_LOCAL_APPDATA},
};

// Splits `text` at every occurrence of `marker` (case ignored).
std::vector<std::wstring> SplitAt(const std::wstring& text, const std::wstring& marker) {
  const std::wstring lower = ZNInstallPaths::Lower(text);
  const std::wstring lowerMarker = ZNInstallPaths::Lower(marker);
  std::vector<std::wstring> pieces;
  size_t start = 0;
  // Offsets found in the lowered copy cut the original text, so both must have the same length.
  // The marker must not be empty, or start would never advance. With n matches the result has n +
  // 1 pieces, some possibly empty.
  for (size_t at = lower.find(lowerMarker); at != std::wstring::npos; at = lower.find(lowerMarker, start)) {
    pieces.push_back(text.substr(start, at - start));
    start = at + marker.size();
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace

ZNSpecialFolderMap::ZNSpecialFolderMap() { _Init(); }

void ZNSpecialFolderMap::_Init() {
  ZNSpecialFolderTable::Refresh();
  builtIn_.clear();
  for (const BuiltIn& item : kBuiltIns) builtIn_[item.key] = ZNSpecialFolderTable::Get(item.id);
}

void ZNSpecialFolderMap::Refresh() { _Init(); }

void ZNSpecialFolderMap::AddCustom(const std::wstring& key, const std::wstring& folder) {
  if (key.empty()) return;
  std::wstring normalized = folder;
  // Dropping the trailing delimiter keeps "##install##\a" from getting two backslashes when the
  // folder was given as "C:\App\".
  ZNSpecialFolderTable::Normalize(normalized);
  custom_[ZNInstallPaths::Lower(key)] = normalized;
}

// Tells a known key with an empty folder from an unknown one; RedirectPath returns an empty string
// for both.
bool ZNSpecialFolderMap::IsSpecial(const std::wstring& key) const {
  const std::wstring lower = ZNInstallPaths::Lower(key);
  return custom_.count(lower) != 0 || builtIn_.count(lower) != 0;
}

std::wstring ZNSpecialFolderMap::RedirectPath(const std::wstring& key) const {
  const std::wstring lower = ZNInstallPaths::Lower(key);
  auto found = custom_.find(lower);
  if (found != custom_.end()) return found->second;
  found = builtIn_.find(lower);
  return found == builtIn_.end() ? std::wstring() : found->second;
}

std::wstring ZNSpecialFolderMap::GetRealPath(const std::wstring& path) const {
  const size_t first = path.find(L"##");
  if (first == std::wstring::npos) return path;
  const size_t second = path.find(L"##", first + 2);
  if (second == std::wstring::npos) return path;
  const std::wstring key = path.substr(first + 2, second - first - 2);
  // An unknown first key leaves the whole path as it is, even if a known mark follows.
  if (!IsSpecial(key)) return path;
  // The pieces between the placeholders are resolved on their own, so the
  // folders put in are never read again (a folder holding "##" cannot loop).
  const std::wstring folder = RedirectPath(key);
  // "##install##\a;##INSTALL##\b" splits into "", "\a;" and "\b", giving "C:\App\a;C:\App\b" for
  // the folder "C:\App". The pieces no longer hold this mark, so the recursion ends.
  const std::vector<std::wstring> pieces = SplitAt(path, L"##" + key + L"##");
  std::wstring out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i != 0) out += folder;
    out += GetRealPath(pieces[i]);
  }
  return out;
}

void ZNSpecialFolderMap::GetMap(std::map<std::wstring, std::wstring>& out) const {
  out = builtIn_;
  // insert leaves an existing key alone, so a custom "fonts" does not replace the built-in one
  // here.
  for (const auto& item : custom_) out.insert(item);
}

void ZNSpecialFolderMap::ResolveKey(ZNRegKey& key) const {
  ZNInstallPaths::MapKeyTexts(key, [this](const std::wstring& text) { return GetRealPath(text); });
}

}  // namespace ZnLib
