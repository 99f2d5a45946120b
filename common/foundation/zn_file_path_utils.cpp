#include "common/foundation/zn_file_path_utils.h"

#include <windows.h>

#include <cstdio>

#include "common/foundation/zn_file_name.h"
#include "common/foundation/zn_find_file.h"
#include "common/foundation/zn_string_utils.h"

namespace ZnLib {

namespace {

const DWORD kNoAttributes = INVALID_FILE_ATTRIBUTES;

// The attributes of the path as the existence tests see it.
DWORD NormalizedAttributes(const std::wstring& path) {
  std::wstring normalized = path;
  ZNFileName::NormalizePath(normalized,
                            ZNFileName::kRemoveQuotes | ZNFileName::kTrimTrailingDelimiters);
  if (normalized.empty()) return kNoAttributes;
  return GetFileAttributesW(normalized.c_str());
}

bool IsFolderAttributes(DWORD attributes) {
  return attributes != kNoAttributes && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

void ClearReadOnly(const std::wstring& path, DWORD attributes) {
  if (attributes != kNoAttributes && (attributes & FILE_ATTRIBUTE_READONLY)) {
    SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  }
}

// Deletes a file, its read-only mark lifted first. A file that stays (held
// open by someone, refused) gets the mark back: it is still theirs, as it
// was, and a second name of it (a hard link) must not lose it either.
//
// The mark is the file's, not the name's: a file with another name (a
// program's own hard link to it, a copy kept as a second name) keeps it
// under the names that stay. It is given back through a handle held across
// the delete, as the name is gone by then.
bool DeleteMarkedFile(const std::wstring& path, DWORD attributes) {
  const bool readOnly = attributes != kNoAttributes && (attributes & FILE_ATTRIBUTE_READONLY);
  if (!readOnly) return DeleteFileW(path.c_str()) != FALSE;
  HANDLE other = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  BY_HANDLE_FILE_INFORMATION information = {};
  if (other != INVALID_HANDLE_VALUE &&
      (!GetFileInformationByHandle(other, &information) || information.nNumberOfLinks < 2)) {
    CloseHandle(other);
    other = INVALID_HANDLE_VALUE;
  }
  ClearReadOnly(path, attributes);
  const bool deleted = DeleteFileW(path.c_str()) != FALSE;
  const DWORD error = GetLastError();
  if (!deleted) {
    SetFileAttributesW(path.c_str(), attributes);
  } else if (other != INVALID_HANDLE_VALUE) {
    FILE_BASIC_INFO basic = {};
    basic.FileAttributes = attributes;
    SetFileInformationByHandle(other, FileBasicInfo, &basic, sizeof(basic));
  }
  if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
  SetLastError(error);
  return deleted;
}

bool FolderHasEntries(const std::wstring& folder) {
  std::wstring pattern = folder;
  ZNFileName::NormalizePath(pattern, ZNFileName::kRemoveQuotes | ZNFileName::kAddTrailingDelimiter);
  ZNFindFile search;
  ZNFileInfo info;
  for (bool more = search.FindFirst(pattern + L"*.*", info); more; more = search.FindNext(info)) {
    if (!info.IsDots()) return true;
  }
  return false;
}

// Removes one reparse point (junction, symbolic link, mount point) without
// looking at what it points to: RemoveDirectoryW and DeleteFileW act on the
// link itself. The attributes are left alone, since changing them could reach
// the target.
unsigned long long RemoveLink(const std::wstring& path, DWORD attributes) {
  const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str())
                                                               : DeleteFileW(path.c_str());
  return removed ? 1 : 0;
}

unsigned long long RemoveTree(const std::wstring& path) {
  std::wstring folder = path;
  ZNFileName::NormalizePath(folder, ZNFileName::kAddTrailingDelimiter);

  unsigned long long count = 0;
  {
    ZNFindFile search;
    ZNFileInfo info;
    for (bool more = search.FindFirst(folder + L"*.*", info); more;
         more = search.FindNext(info)) {
      if (info.IsDots()) continue;
      const std::wstring entry = folder + info.GetFileName();
      const DWORD attributes = static_cast<DWORD>(info.GetAttribuite());
      if (info.IsReparsePoint()) {
        count += RemoveLink(entry, attributes);
      } else if (info.IsDir()) {
        count += RemoveTree(entry);
      } else if (DeleteMarkedFile(entry, attributes)) {
        ++count;
      }
    }
  }

  ZNStringUtils::TrimRight(folder, L"\\/");
  // A process cannot remove its own current folder: step out of it first.
  wchar_t current[MAX_PATH * 2];
  const DWORD length = GetCurrentDirectoryW(MAX_PATH * 2, current);
  if (length > 0 && length < MAX_PATH * 2) {
    std::wstring currentFolder(current, length);
    ZNStringUtils::TrimRight(currentFolder, L"\\/");
    if (currentFolder == folder) {
      SetCurrentDirectoryW(ZNFileName::GetParentDirectory(folder).c_str());
    }
  }
  // Read-only, hidden and system all go; NORMAL is the fallback spelling of
  // "no attributes" for file systems that refuse the directory bit.
  if (!SetFileAttributesW(folder.c_str(), FILE_ATTRIBUTE_DIRECTORY)) {
    SetFileAttributesW(folder.c_str(), FILE_ATTRIBUTE_NORMAL);
  }
  if (RemoveDirectoryW(folder.c_str())) ++count;
  return count;
}

}  // namespace

bool ZNFilePathUtils::IsExists(const std::wstring& path) {
  return NormalizedAttributes(path) != kNoAttributes;
}

bool ZNFilePathUtils::IsExistsFile(const std::wstring& path) {
  const DWORD attributes = NormalizedAttributes(path);
  return attributes != kNoAttributes && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool ZNFilePathUtils::IsDirectory(const std::wstring& path) {
  return IsFolderAttributes(NormalizedAttributes(path));
}

bool ZNFilePathUtils::IsDriver(const std::wstring& path) {
  if (!IsDirectory(path)) return false;
  std::wstring normalized = path;
  ZNFileName::NormalizePath(normalized,
                            ZNFileName::kRemoveQuotes | ZNFileName::kTrimTrailingDelimiters);
  return normalized.size() == 2 && normalized[1] == L':';
}

bool ZNFilePathUtils::IsInCdRom(const std::wstring& path) {
  if (path.size() < 2 || path[1] != L':') return false;
  return GetDriveTypeW(path.substr(0, 2).c_str()) == DRIVE_CDROM;
}

bool ZNFilePathUtils::IsEmpty(const std::wstring& path) {
  const DWORD attributes = NormalizedAttributes(path);
  if (attributes == kNoAttributes) return true;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return !FolderHasEntries(path);
  std::wstring normalized = path;
  ZNFileName::NormalizePath(normalized,
                            ZNFileName::kRemoveQuotes | ZNFileName::kTrimTrailingDelimiters);
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(normalized.c_str(), GetFileExInfoStandard, &data)) return false;
  return data.nFileSizeHigh == 0 && data.nFileSizeLow == 0;
}

unsigned long long ZNFilePathUtils::FileSize(const std::wstring& path) {
  ZNFileInfo info;
  if (!ZNFindFile::FindFile(path, info) || info.IsDir()) return 0;
  return info.GetSize();
}

bool ZNFilePathUtils::CreateDirectories(const std::wstring& path) {
  for (size_t pos = path.find_first_of(L"\\/"); pos != std::wstring::npos;
       pos = path.find_first_of(L"\\/", pos + 1)) {
    const std::wstring prefix = path.substr(0, pos);
    // A failure here shows up below, when the last level can't be made.
    if (!prefix.empty() && !IsExists(prefix)) CreateDirectoryW(prefix.c_str(), nullptr);
  }
  if (!IsExists(path) && !CreateDirectoryW(path.c_str(), nullptr)) return false;
  return IsDirectory(path);
}

bool ZNFilePathUtils::CopyPathFile(const std::wstring& from, const std::wstring& to) {
  return CopyFileW(from.c_str(), to.c_str(), TRUE) != FALSE;
}

bool ZNFilePathUtils::Rename(const std::wstring& oldPath, const std::wstring& newPath) {
  return _wrename(oldPath.c_str(), newPath.c_str()) == 0;
}

bool ZNFilePathUtils::IsSameFile(const std::wstring& a, const std::wstring& b) {
  BY_HANDLE_FILE_INFORMATION info[2] = {};
  const std::wstring* paths[2] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    // No access asked: a file held open without sharing is still looked at.
    const HANDLE file = CreateFileW(paths[i]->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const BOOL read = GetFileInformationByHandle(file, &info[i]);
    CloseHandle(file);
    if (!read) return false;
  }
  return info[0].dwVolumeSerialNumber == info[1].dwVolumeSerialNumber &&
         info[0].nFileIndexHigh == info[1].nFileIndexHigh && info[0].nFileIndexLow == info[1].nFileIndexLow;
}

bool ZNFilePathUtils::RemoveFile(const std::wstring& path) {
  return DeleteMarkedFile(path, GetFileAttributesW(path.c_str()));
}

unsigned long long ZNFilePathUtils::RemoveAll(const std::wstring& path) {
  std::wstring folder = path;
  ZNFileName::NormalizePath(folder,
                            ZNFileName::kRemoveQuotes | ZNFileName::kTrimTrailingDelimiters);
  if (folder.empty()) return 0;
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (!IsFolderAttributes(attributes)) return 0;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return RemoveLink(folder, attributes);
  return RemoveTree(folder);
}

void ZNFilePathUtils::GetAllSons(const std::wstring& folder, std::vector<std::wstring>& sons) {
  sons.clear();
  std::wstring prefix = folder;
  ZNFileName::NormalizePath(prefix, ZNFileName::kAddTrailingDelimiter);
  ZNFindFile search;
  ZNFileInfo info;
  for (bool more = search.FindFirst(prefix + L"*.*", info); more; more = search.FindNext(info)) {
    if (!info.IsDots()) sons.push_back(prefix + info.GetFileName());
  }
}

std::wstring ZNFilePathUtils::FileName(const std::wstring& path) {
  const size_t last = path.find_last_of(L"\\/");
  if (last == std::wstring::npos) return path;
  return path.substr(last + 1);
}

std::wstring ZNFilePathUtils::BaseName(const std::wstring& path) {
  const std::wstring name = FileName(path);
  const size_t dot = name.rfind(L'.');
  return dot == std::wstring::npos ? name : name.substr(0, dot);
}

std::wstring ZNFilePathUtils::Extension(const std::wstring& path) {
  const std::wstring name = FileName(path);
  const size_t dot = name.rfind(L'.');
  return dot == std::wstring::npos ? std::wstring() : name.substr(dot);
}

std::wstring ZNFilePathUtils::ChangeExtension(const std::wstring& path,
                                              const std::wstring& extension) {
  const size_t last = path.find_last_of(L"\\/");
  std::wstring folder;
  std::wstring name = path;
  if (last != std::wstring::npos) {
    folder = path.substr(0, last);
    name = path.substr(last + 1);
  }
  const size_t dot = name.rfind(L'.');
  if (dot != std::wstring::npos) name.erase(dot);
  std::wstring result = folder.empty() ? name : folder + L'\\' + name;
  return result + extension;
}

}  // namespace ZnLib
