/*
 * Keeps one table of machine folders for the whole process. Refresh asks the shell and the
 * environment, normalizes the answers and swaps the finished table in; Get hands out copies. Both
 * take g_lock around g_table, and Get finds nothing until Refresh has run once.
 */
#include "common/archive/zn_special_folder_table.h"

#include <windows.h>
#include <shlobj.h>

#include <map>
#include <mutex>

#include "common/foundation/zn_file_name.h"
#include "common/system/zn_shell_utils.h"

namespace ZnLib {

namespace {

std::mutex g_lock;
std::map<int, std::wstring> g_table;

const int kIds[] = {26, 59, 47, 35, 25, 46, 31, 53, 54, 23, 22, 24, 45, 55, 33, 0, 16, 6, 20, 34, 1,
                    32, 28, 13, 39, 14, 5,  27, 40, 38, 43, 2,  8,  9,  11, 7,  37, 21, 36};

}  // namespace

void ZNSpecialFolderTable::Normalize(std::wstring& path) {
  ZNFileName::NormalizePath(path, ZNFileName::kSlashToBackslash | ZNFileName::kTrimTrailingDelimiters |
                                      ZNFileName::kRemoveQuotes);
}

void ZNSpecialFolderTable::Refresh() {
  // Filled without the lock, so slow shell calls do not hold up readers, who see either the old
  // table or the new one.
  std::map<int, std::wstring> table;
  for (int id : kIds) {
    wchar_t buffer[MAX_PATH + 1] = {0};
    std::wstring path;
    if (SHGetSpecialFolderPathW(nullptr, buffer, id, FALSE)) path = buffer;
    Normalize(path);
    table[id] = path;
  }
  std::wstring allUsers = ZNShellUtils::GetEnvironmentRealPath(L"%ALLUSERSPROFILE%");
  std::wstring homeDrive = ZNShellUtils::GetEnvironmentRealPath(L"%HOMEDRIVE%");
  Normalize(allUsers);
  Normalize(homeDrive);
  table[kAllUsersProfile] = allUsers;
  table[kHomeDrive] = homeDrive;
  // Needs the profile entry from the loop above. "C:\Users\me" gives "C:\Users"; a path without a
  // backslash gives an empty string.
  std::wstring parent = table[CSIDL_PROFILE];
  const size_t slash = parent.find_last_of(L'\\');
  parent = slash == std::wstring::npos ? std::wstring() : parent.substr(0, slash);
  table[kProfileParent] = parent;
  std::lock_guard<std::mutex> lock(g_lock);
  // The old entries go into table, which is destroyed after the lock is released.
  g_table.swap(table);
}

std::wstring ZNSpecialFolderTable::Get(int id) {
  std::lock_guard<std::mutex> lock(g_lock);
  auto found = g_table.find(id);
  return found == g_table.end() ? std::wstring() : found->second;
}

}  // namespace ZnLib
