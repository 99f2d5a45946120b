#include "common/foundation/zn_file_mapping_ex.h"

#include "common/foundation/zn_file_path_utils.h"

namespace ZnLib {

namespace {

const DWORD kLockingAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM;

struct AccessPlan {
  DWORD fileAccess = 0;
  DWORD protection = 0;
  DWORD viewAccess = 0;
};

AccessPlan PlanFor(unsigned access) {
  AccessPlan plan;
  if (access & ZNFileMappingEx::kAccessRead) {
    plan.fileAccess = GENERIC_READ;
    plan.protection = PAGE_READONLY;
    plan.viewAccess |= FILE_MAP_READ;
  }
  if (access & ZNFileMappingEx::kAccessWrite) {
    plan.fileAccess = GENERIC_READ | GENERIC_WRITE;
    plan.protection = PAGE_READWRITE;
    plan.viewAccess |= FILE_MAP_WRITE;
  }
  if (access & ZNFileMappingEx::kAccessCopyOnWrite) {
    plan.fileAccess = GENERIC_READ | GENERIC_WRITE;
    plan.protection = PAGE_WRITECOPY;
    plan.viewAccess |= FILE_MAP_COPY;
  }
  if (access & ZNFileMappingEx::kAccessExecute) {
    plan.fileAccess = GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE;
    plan.protection = PAGE_EXECUTE_READWRITE;
    plan.viewAccess |= FILE_MAP_EXECUTE;
  }
  return plan;
}

}  // namespace

ZNFileMappingEx::ZNFileMappingEx()
    : file_(INVALID_HANDLE_VALUE), access_(0), savedAttributes_(-1) {}

ZNFileMappingEx::~ZNFileMappingEx() {
  // The view goes before the attributes come back, so nothing can write
  // through it into a file that is read-only again.
  ReleaseMapping();
  Close();
}

bool ZNFileMappingEx::MappingRawFile(const std::wstring& path, unsigned access) {
  if (!ZNFilePathUtils::IsExistsFile(path)) return false;
  ReleaseMapping();
  Close();
  // Attributes that still could not be put back belong to the old file.
  savedAttributes_ = -1;

  path_ = path;
  access_ = access;
  const AccessPlan plan = PlanFor(access);
  if (access & (kAccessWrite | kAccessExecute | kAccessCopyOnWrite)) ModifyFileAttributes();

  file_ = CreateFileW(path_.c_str(), plan.fileAccess, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file_ == INVALID_HANDLE_VALUE) return false;
  if (!Create(file_, plan.protection, 0, 0)) return false;
  return Mapping(plan.viewAccess, 0, 0, 0);
}

void ZNFileMappingEx::Close() {
  if (file_ != INVALID_HANDLE_VALUE) {
    // Through the handle first: setting them by path can be refused while the
    // mapping still holds the file (Wine refuses it as a sharing violation).
    if (savedAttributes_ != -1) {
      FILE_BASIC_INFO basic = {};  // zero times leave the times alone
      basic.FileAttributes = static_cast<DWORD>(savedAttributes_);
      if (SetFileInformationByHandle(file_, FileBasicInfo, &basic, sizeof(basic))) {
        savedAttributes_ = -1;
      }
    }
    CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
  }
  RestoreFileAttributes();
}

bool ZNFileMappingEx::ModifyFileAttributes() {
  const DWORD attributes = GetFileAttributesW(path_.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & kLockingAttributes)) return false;
  if (!SetFileAttributesW(path_.c_str(), attributes & ~kLockingAttributes)) return false;
  savedAttributes_ = static_cast<int>(attributes);
  return true;
}

// Kept until it works: a later Close or the destructor tries again, so a file
// is not left without its read-only attribute by one refused attempt.
void ZNFileMappingEx::RestoreFileAttributes() {
  if (savedAttributes_ == -1) return;
  if (SetFileAttributesW(path_.c_str(), static_cast<DWORD>(savedAttributes_))) {
    savedAttributes_ = -1;
  }
}

}  // namespace ZnLib
