#ifndef COMMON_FOUNDATION_ZN_FIND_FILE_H_
#define COMMON_FOUNDATION_ZN_FIND_FILE_H_

#include <string>

#include "common/foundation/zn_export.h"
#include "common/foundation/zn_file_info.h"

namespace ZnLib {

namespace internal {
struct FindFileRecord;
}  // namespace internal

// One directory search (FindFirstFileW/FindNextFileW) that fills ZNFileInfo
// records, in the order the file system returns the entries ("." and ".."
// included: callers skip them with ZNFileInfo::IsDots). One pointer wide, the
// search handle in a private record. A failing search is just "no entry":
// nothing throws and no error is reported.
class ZN_API ZNFindFile {
 public:
  ZNFindFile();
  // Closes an open search.
  ~ZNFindFile();

  ZNFindFile(const ZNFindFile&) = delete;
  ZNFindFile& operator=(const ZNFindFile&) = delete;

  // Closes a search still open (false when that fails), then starts a new one
  // and fills `info` with its first entry; false when nothing matches.
  bool FindFirst(const std::wstring& pattern, ZNFileInfo& info);
  // The next entry; false at the end, and `info` is written only on success.
  bool FindNext(ZNFileInfo& info);
  // True when nothing was open; on failure the search stays open.
  bool Close();
  bool IsHandleAllocated() const;

  // The first match of a one-shot search.
  static bool FindFile(const std::wstring& pattern, ZNFileInfo& info);

 private:
  internal::FindFileRecord* record_;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_FIND_FILE_H_
