#ifndef COMMON_FOUNDATION_ZN_DISK_UTILS_H_
#define COMMON_FOUNDATION_ZN_DISK_UTILS_H_

#include <string>
#include <vector>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Logical drives: whether a drive (or a folder's drive) is a fixed disk, the
// list of drive roots, one drive's names and sizes, and the fixed drive with
// the most free space. All static.
class ZN_API ZNDiskUtils {
 public:
  struct ZNDiskInfo {
    std::wstring displayName;     // the shell's display name of the drive
    std::wstring typeName;        // the shell's type description
    std::wstring fileSystemName;  // e.g. "NTFS"
    unsigned clusterSize = 0;     // bytes
    unsigned long long totalSize = 0;
    unsigned long long freeSize = 0;
    // False when the volume could not be read (no media): the sizes are 0.
    bool hasVolumeInfo = false;
  };

  // The system calls behind the drive ranking, replaceable in tests: the
  // drives a test machine has are not the ones a ranking must be shown on.
  struct DriveQueries {
    bool (*getLogicalDriveList)(std::vector<std::wstring>& roots);
    unsigned (*getDriveType)(const std::wstring& root);
    bool (*getLogicalDriveInfo)(const std::wstring& root, ZNDiskInfo& info);
  };

  ZNDiskUtils() = delete;

  // GetDriveTypeW(root) is DRIVE_FIXED.
  static bool DriveIsPhysical(const std::wstring& root);
  // The drive of the text before the first backslash; false for an empty path.
  static bool DirectoryDriveIsPhysical(const std::wstring& path);
  // Appends the drive roots ("C:\") in the system's order; the list is not
  // emptied first.
  static bool GetLogicalDriveList(std::vector<std::wstring>& roots);
  // False, `info` untouched, when the shell knows no such drive. A drive
  // without media still gives its names, with hasVolumeInfo false.
  static bool GetLogicalDriveInfo(const std::wstring& root, ZNDiskInfo& info);
  // The letter alone of the fixed drive with the most free space; on a tie
  // the earlier drive in the list. False when no fixed drive could be
  // measured.
  static bool GetMaxFreeBytesDrive(std::wstring& letter);
  // The same, leaving out drives whose root equals (ordinal) an entry of
  // `excluded`.
  static bool GetMaxFreeBytesDrive(std::wstring& letter, std::vector<std::wstring> excluded);

  // Null puts the system calls back. Not thread-safe: tests only.
  static void SetDriveQueriesForTesting(const DriveQueries* queries);
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_DISK_UTILS_H_
