#ifndef COMMON_FOUNDATION_ZN_TEMP_DIRECTORY_H_
#define COMMON_FOUNDATION_ZN_TEMP_DIRECTORY_H_

#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// A new, uniquely named folder ("QV$D.nnn.nnn") that the object removes with
// everything in it when it goes away, unless told to keep it. Owns at most
// one folder: creating another removes the one owned before.
//
// The numbers in the names come from one process-wide pair of counters
// started at random, so names differ between runs; should two threads or
// processes pick the same name at once, the one that finds it taken moves on.
class ZN_API ZNTempDirectory {
 public:
  ZNTempDirectory();
  // Removes an owned folder tree.
  ~ZNTempDirectory();

  ZNTempDirectory(const ZNTempDirectory&) = delete;
  ZNTempDirectory& operator=(const ZNTempDirectory&) = delete;

  // In the temporary folder.
  bool CreateTempDirectory();
  // In `parent`; an empty parent means the temporary folder.
  bool CreateTempDirectory(const std::wstring& parent);

  // True also when nothing is owned; the path is cleared once the folder is
  // gone, and stays owned when it can't be removed.
  bool Remove();
  // The folder outlives the object.
  void DisableDeleting();
  // Ends with a backslash.
  const std::wstring& GetPath() const;

 private:
  bool deleteOnDestroy_;
  std::wstring path_;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_TEMP_DIRECTORY_H_
