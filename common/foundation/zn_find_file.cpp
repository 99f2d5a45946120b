/*
 * Wraps the Win32 directory search so that each entry found is copied into a ZNFileInfo. FindFirst
 * closes any earlier search and stores the new handle in the record, FindNext advances that
 * handle, and Close or the destructor releases it. INVALID_HANDLE_VALUE in the record means that
 * no search is open.
 */
#include "common/foundation/zn_find_file.h"

#include <windows.h>

#include <new>

namespace ZnLib {

namespace internal {

struct FindFileRecord {
  HANDLE search = INVALID_HANDLE_VALUE;
};

}  // namespace internal

namespace {

void FillInfo(const WIN32_FIND_DATAW& data, ZNFileInfo& info) {
  info.SetAttribuite(data.dwFileAttributes);
  info.SetCreateTime(data.ftCreationTime);
  info.SetAccessTime(data.ftLastAccessTime);
  info.SetModifyTime(data.ftLastWriteTime);
  // Widened before the shift, since shifting a 32-bit value by 32 is undefined. High 1 and low 5
  // give 4294967301.
  info.SetSize((static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  info.SetFileName(data.cFileName);
}

}  // namespace

// Without its record (out of memory) the object behaves as a search that never
// finds anything.
ZNFindFile::ZNFindFile() : record_(new (std::nothrow) internal::FindFileRecord) {}

ZNFindFile::~ZNFindFile() {
  Close();
  delete record_;
}

bool ZNFindFile::FindFirst(const std::wstring& pattern, ZNFileInfo& info) {
  if (!record_ || !Close()) return false;
  WIN32_FIND_DATAW data;
  record_->search = FindFirstFileW(pattern.c_str(), &data);
  // The failure value is also the "nothing open" mark, so no cleanup is needed.
  if (record_->search == INVALID_HANDLE_VALUE) return false;
  FillInfo(data, info);
  return true;
}

bool ZNFindFile::FindNext(ZNFileInfo& info) {
  if (!IsHandleAllocated()) return false;
  WIN32_FIND_DATAW data;
  if (!FindNextFileW(record_->search, &data)) return false;
  FillInfo(data, info);
  return true;
}

bool ZNFindFile::Close() {
  if (!IsHandleAllocated()) return true;
  if (!FindClose(record_->search)) return false;
  record_->search = INVALID_HANDLE_VALUE;
  return true;
}

bool ZNFindFile::IsHandleAllocated() const {
  return record_ && record_->search != INVALID_HANDLE_VALUE;
}

bool ZNFindFile::FindFile(const std::wstring& pattern, ZNFileInfo& info) {
  ZNFindFile search;
  // The local object's destructor closes the search on both outcomes.
  return search.FindFirst(pattern, info);
}

}  // namespace ZnLib
