/*
 * Holds the data of one directory entry in memory: the setters store values and the getters return
 * them, without touching the disk. The yes-or-no questions all go through HasAttribute, so their
 * answers are only as current as the last SetAttribuite.
 */
#include "common/foundation/zn_file_info.h"

namespace ZnLib {

ZNFileInfo::ZNFileInfo()
    : size_(0), createTime_{0, 0}, accessTime_{0, 0}, modifyTime_{0, 0}, attributes_(0) {}

const std::wstring& ZNFileInfo::GetFileName() const { return name_; }
unsigned long long ZNFileInfo::GetSize() const { return size_; }
unsigned long long ZNFileInfo::GetAttribuite() const { return attributes_; }
FILETIME ZNFileInfo::GetCreateTime() const { return createTime_; }
FILETIME ZNFileInfo::GetAccessTime() const { return accessTime_; }
FILETIME ZNFileInfo::GetModifyTime() const { return modifyTime_; }

void ZNFileInfo::SetFileName(const std::wstring& name) { name_ = name; }
void ZNFileInfo::SetSize(unsigned long long size) { size_ = size; }
void ZNFileInfo::SetAttribuite(unsigned long long attributes) { attributes_ = attributes; }
void ZNFileInfo::SetCreateTime(const FILETIME& time) { createTime_ = time; }
void ZNFileInfo::SetAccessTime(const FILETIME& time) { accessTime_ = time; }
void ZNFileInfo::SetModifyTime(const FILETIME& time) { modifyTime_ = time; }

bool ZNFileInfo::HasAttribute(DWORD bit) const {
  // The mask drops the high 32 bits before the narrowing cast. With attributes 0x11, testing
  // FILE_ATTRIBUTE_DIRECTORY (0x10) leaves 0x10, which is true.
  return (static_cast<DWORD>(attributes_ & 0xFFFFFFFFu) & bit) != 0;
}

bool ZNFileInfo::IsReadOnly() const { return HasAttribute(FILE_ATTRIBUTE_READONLY); }
bool ZNFileInfo::IsHidden() const { return HasAttribute(FILE_ATTRIBUTE_HIDDEN); }
bool ZNFileInfo::IsSystem() const { return HasAttribute(FILE_ATTRIBUTE_SYSTEM); }
bool ZNFileInfo::IsDir() const { return HasAttribute(FILE_ATTRIBUTE_DIRECTORY); }
bool ZNFileInfo::IsArchived() const { return HasAttribute(FILE_ATTRIBUTE_ARCHIVE); }
// Tests a bit of its own rather than the absence of others, so a new object with attributes 0 is
// not "normal".
bool ZNFileInfo::IsNormal() const { return HasAttribute(FILE_ATTRIBUTE_NORMAL); }
bool ZNFileInfo::IsTemporary() const { return HasAttribute(FILE_ATTRIBUTE_TEMPORARY); }
bool ZNFileInfo::IsCompressed() const { return HasAttribute(FILE_ATTRIBUTE_COMPRESSED); }
bool ZNFileInfo::IsEncrypted() const { return HasAttribute(FILE_ATTRIBUTE_ENCRYPTED); }
bool ZNFileInfo::IsReparsePoint() const { return HasAttribute(FILE_ATTRIBUTE_REPARSE_POINT); }

// The name alone is not enough: until the directory attribute is set, an entry called ".." gives
// false.
bool ZNFileInfo::IsDots() const { return IsDir() && (name_ == L"." || name_ == L".."); }

}  // namespace ZnLib
