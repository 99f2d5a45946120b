#ifndef TESTING_FOLDER_CONTENTS_H_
#define TESTING_FOLDER_CONTENTS_H_

// Every file under a folder with its bytes, and every subfolder, keyed by
// the path below the folder: two readings compare equal only when nothing
// was added, removed or changed. For the small folders searches run in.

#include <windows.h>

#include <map>
#include <string>

#include "testing/scoped_temp_dir.h"

namespace qvtest {

inline void AddFolderContents(const std::wstring& folder, const std::wstring& below,
                              std::map<std::wstring, std::string>& contents) {
  WIN32_FIND_DATAW found;
  const HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      contents[below + name + L"\\"] = std::string();
      AddFolderContents(folder + L"\\" + name, below + name + L"\\", contents);
    } else {
      contents[below + name] = ReadFileBytes(folder + L"\\" + name);
    }
  } while (FindNextFileW(find, &found));
  FindClose(find);
}

inline std::map<std::wstring, std::string> FolderContents(const std::wstring& folder) {
  std::map<std::wstring, std::string> contents;
  AddFolderContents(folder, L"", contents);
  return contents;
}

// The first path that differs between two readings, or empty.
inline std::wstring FirstDifference(const std::map<std::wstring, std::string>& before,
                                    const std::map<std::wstring, std::string>& after) {
  for (const auto& entry : before) {
    const auto now = after.find(entry.first);
    if (now == after.end()) return entry.first + L" (gone)";
    if (now->second != entry.second) return entry.first + L" (changed)";
  }
  for (const auto& entry : after) {
    if (before.find(entry.first) == before.end()) return entry.first + L" (new)";
  }
  return std::wstring();
}

}  // namespace qvtest

#endif  // TESTING_FOLDER_CONTENTS_H_
