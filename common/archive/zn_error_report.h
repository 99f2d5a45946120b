#ifndef COMMON_ARCHIVE_ZN_ERROR_REPORT_H_
#define COMMON_ARCHIVE_ZN_ERROR_REPORT_H_

#include <windows.h>

#include <string>

#include "common/archive/zn_compress_progress.h"

namespace ZnLib {
namespace internal {

// The packer's and unpacker's one way of reporting: a file error asks the
// progress object whether to go on (no object: no), a data error only tells.
inline bool ReportFileError(ZNCompressProgress* progress, ZNCompressProgress::ZNErrorType type,
                            const std::wstring& path, DWORD error) {
  if (!progress) return false;
  ZNCompressProgress::ZNError record;
  record.type = type;
  record.path = path;
  record.systemError = error;
  return progress->OnError(record);
}

inline void ReportDataError(ZNCompressProgress* progress, ZNCompressProgress::ZNErrorType type,
                            unsigned long long detail) {
  if (!progress) return;
  ZNCompressProgress::ZNError record;
  record.type = type;
  record.detail = detail;
  progress->OnError(record);
}

// A folder with exactly one trailing backslash.
inline std::wstring WithSlash(const std::wstring& folder) {
  std::wstring result = folder;
  while (!result.empty() && (result.back() == L'\\' || result.back() == L'/')) result.pop_back();
  result += L'\\';
  return result;
}

}  // namespace internal
}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_ERROR_REPORT_H_
