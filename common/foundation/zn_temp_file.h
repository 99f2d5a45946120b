#ifndef COMMON_FOUNDATION_ZN_TEMP_FILE_H_
#define COMMON_FOUNDATION_ZN_TEMP_FILE_H_

#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// A new, empty, uniquely named file ("QV~" plus a hexadecimal number, extension
// TMP) that the object deletes when it goes away, unless told to keep it.
// Owns at most one file: creating another deletes the one owned before.
class ZN_API ZNTempFile {
 public:
  ZNTempFile();
  // Deletes an owned file.
  ~ZNTempFile();

  ZNTempFile(const ZNTempFile&) = delete;
  ZNTempFile& operator=(const ZNTempFile&) = delete;

  // In the temporary folder, or in the Windows folder when no name can be
  // made there.
  bool CreateTempFile(std::wstring& path);
  bool CreateTempFile(const std::wstring& folder, std::wstring& path);

  // True also when nothing is owned; when the delete fails the file stays
  // owned.
  bool Remove();
  // The file outlives the object.
  void DisableDeleting();
  const std::wstring& GetFileName() const;

 private:
  bool Own(const std::wstring& path);

  bool deleteOnDestroy_;
  std::wstring path_;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_TEMP_FILE_H_
