/*
 * Answers questions about the logical drives and picks the fixed drive with the most free space.
 * The drive-type checks and that search reach the system through g_queries, a table of three
 * functions that tests can replace. The search takes the list of roots, drops the unsuitable ones
 * by type and exclusion, and only then asks for the volume details of the rest.
 */
#include "common/foundation/zn_disk_utils.h"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>

namespace ZnLib {

namespace {

const DWORD kDriveListChars = 1022;
const DWORD kVolumeChars = MAX_PATH;

unsigned SystemDriveType(const std::wstring& root) { return GetDriveTypeW(root.c_str()); }

bool SystemDriveList(std::vector<std::wstring>& roots) {
  std::vector<wchar_t> buffer(kDriveListChars + 1, L'\0');
  DWORD length = GetLogicalDriveStringsW(kDriveListChars, buffer.data());
  if (length == 0) return false;
  // On success the call returns the length without the final null; a larger number is the size it
  // needs. The second call can still fall short if a drive appeared in between, which the check on
  // buffer.size() catches.
  if (length > kDriveListChars) {
    buffer.assign(length + 1, L'\0');
    length = GetLogicalDriveStringsW(length, buffer.data());
    if (length == 0 || length >= buffer.size()) return false;
  }
  // The roots lie one after another, each with its own null, and an empty string ends the list:
  // from "C:\" the step is 4 characters.
  for (const wchar_t* root = buffer.data(); *root; root += wcslen(root) + 1) {
    roots.push_back(root);
  }
  return true;
}

bool SystemDriveInfo(const std::wstring& root, ZNDiskUtils::ZNDiskInfo& info) {
  SHFILEINFOW shell = {};
  if (!SHGetFileInfoW(root.c_str(), 0, &shell, sizeof(shell),
                      SHGFI_DISPLAYNAME | SHGFI_TYPENAME | SHGFI_USEFILEATTRIBUTES)) {
    return false;
  }
  ZNDiskUtils::ZNDiskInfo found;
  found.displayName = shell.szDisplayName;
  found.typeName = shell.szTypeName;

  wchar_t volumeName[kVolumeChars];
  wchar_t fileSystem[kVolumeChars];
  DWORD serial = 0;
  DWORD maxComponent = 0;
  DWORD flags = 0;
  // A drive without a readable medium fails here, yet the function still returns true with its
  // names filled in; hasVolumeInfo tells callers the difference.
  if (GetVolumeInformationW(root.c_str(), volumeName, kVolumeChars, &serial, &maxComponent,
                            &flags, fileSystem, kVolumeChars)) {
    found.fileSystemName = fileSystem;
    found.hasVolumeInfo = true;
    DWORD sectorsPerCluster = 0;
    DWORD bytesPerSector = 0;
    DWORD freeClusters = 0;
    DWORD totalClusters = 0;
    if (GetDiskFreeSpaceW(root.c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters,
                          &totalClusters)) {
      found.clusterSize = bytesPerSector * sectorsPerCluster;
      // Widened before multiplying: 4096 bytes times 30000000 clusters is 122880000000, far beyond
      // 32 bits.
      found.totalSize = static_cast<unsigned long long>(found.clusterSize) * totalClusters;
      found.freeSize = static_cast<unsigned long long>(found.clusterSize) * freeClusters;
    }
  }
  info = found;
  return true;
}

const ZNDiskUtils::DriveQueries kSystemQueries = {SystemDriveList, SystemDriveType,
                                                   SystemDriveInfo};
const ZNDiskUtils::DriveQueries* g_queries = &kSystemQueries;

}  // namespace

bool ZNDiskUtils::DriveIsPhysical(const std::wstring& root) {
  return g_queries->getDriveType(root) == DRIVE_FIXED;
}

bool ZNDiskUtils::DirectoryDriveIsPhysical(const std::wstring& path) {
  if (path.empty()) return false;
  return g_queries->getDriveType(path.substr(0, path.find(L'\\'))) == DRIVE_FIXED;
}

bool ZNDiskUtils::GetLogicalDriveList(std::vector<std::wstring>& roots) {
  return SystemDriveList(roots);
}

bool ZNDiskUtils::GetLogicalDriveInfo(const std::wstring& root, ZNDiskInfo& info) {
  return SystemDriveInfo(root, info);
}

bool ZNDiskUtils::GetMaxFreeBytesDrive(std::wstring& letter) {
  return GetMaxFreeBytesDrive(letter, std::vector<std::wstring>());
}

bool ZNDiskUtils::GetMaxFreeBytesDrive(std::wstring& letter, std::vector<std::wstring> excluded) {
  std::vector<std::wstring> roots;
  if (!g_queries->getLogicalDriveList(roots)) return false;
  bool found = false;
  unsigned long long bestFree = 0;
  std::wstring bestRoot;
  for (const std::wstring& root : roots) {
    if (root.empty() || g_queries->getDriveType(root) != DRIVE_FIXED) continue;
    // The whole root is compared, case included, so an exclusion must read "D:\" and not "D".
    if (std::find(excluded.begin(), excluded.end(), root) != excluded.end()) continue;
    ZNDiskInfo info;
    if (!g_queries->getLogicalDriveInfo(root, info) || !info.hasVolumeInfo) continue;
    // Testing `found` first lets a drive with 0 free bytes be chosen when it is the only
    // candidate. On a tie the earlier root stays: with C 10, D 30 and E 30 the result is D.
    if (!found || info.freeSize > bestFree) {
      found = true;
      bestFree = info.freeSize;
      bestRoot = root;
    }
  }
  if (!found) return false;
  letter = bestRoot.substr(0, 1);
  return true;
}

void ZNDiskUtils::SetDriveQueriesForTesting(const DriveQueries* queries) {
  // Only the pointer is kept, so the caller's table must stay alive until it is replaced or reset
  // with null.
  g_queries = queries ? queries : &kSystemQueries;
}

}  // namespace ZnLib
