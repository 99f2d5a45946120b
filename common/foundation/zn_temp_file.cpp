/*
 * Creates an empty temporary file and deletes it when the owner goes. Both creating methods first
 * drop the file owned before, obtain a new name through MyGetTempFileName and hand it to Own,
 * which sets path and flag together. Remove acts only while both are set.
 */
#include "common/foundation/zn_temp_file.h"

#include "common/foundation/zn_file_system_utils.h"

namespace ZnLib {

namespace {

const wchar_t kPrefix[] = L"QV~";

}  // namespace

ZNTempFile::ZNTempFile() : deleteOnDestroy_(false) {}

ZNTempFile::~ZNTempFile() { Remove(); }

// Returns true in every case, so that the creating methods can end with it.
bool ZNTempFile::Own(const std::wstring& path) {
  path_ = path;
  deleteOnDestroy_ = true;
  return true;
}

bool ZNTempFile::CreateTempFile(std::wstring& path) {
  Remove();
  std::wstring folder;
  if (!ZNFileSystemUtils::MyGetTempPath(folder)) return false;
  std::wstring created;
  if (!ZNFileSystemUtils::MyGetTempFileName(folder, kPrefix, created)) {
    std::wstring windows;
    if (!ZNFileSystemUtils::MyGetWindowsDirectory(windows) ||
        !ZNFileSystemUtils::MyGetTempFileName(windows, kPrefix, created)) {
      return false;
    }
  }
  // The caller's string is written only after a file was made; a failure leaves it as it was.
  path = created;
  return Own(created);
}

bool ZNTempFile::CreateTempFile(const std::wstring& folder, std::wstring& path) {
  Remove();
  std::wstring created;
  if (!ZNFileSystemUtils::MyGetTempFileName(folder, kPrefix, created)) return false;
  path = created;
  return Own(created);
}

bool ZNTempFile::Remove() {
  if (!deleteOnDestroy_ || path_.empty()) return true;
  // A failed delete leaves flag and path in place, so a later Remove or the destructor tries
  // again.
  if (!ZNFileSystemUtils::DeleteFileAlways(path_)) return false;
  deleteOnDestroy_ = false;
  path_.clear();
  return true;
}

void ZNTempFile::DisableDeleting() { deleteOnDestroy_ = false; }

const std::wstring& ZNTempFile::GetFileName() const { return path_; }

}  // namespace ZnLib
