/*
 * Wraps a file-mapping handle and the view mapped from it. Create or Open obtains the handle,
 * Mapping then maps a view, and GetMapAddress returns null until that has succeeded. All releasing
 * goes through ReleaseMapping.
 */
#include "common/foundation/zn_file_mapping.h"

namespace ZnLib {

ZNFileMapping::ZNFileMapping() : mapping_(nullptr), view_(nullptr) {}

ZNFileMapping::~ZNFileMapping() { ReleaseMapping(); }

// Not the virtual Close: a derived class's Close also lets go of the file that
// a new mapping is about to be made from.
void ZNFileMapping::ReleaseMapping() {
  // Both members are reset after release, so a Close followed by the destructor releases nothing
  // twice.
  if (view_) {
    UnmapViewOfFile(view_);
    view_ = nullptr;
  }
  if (mapping_) {
    CloseHandle(mapping_);
    mapping_ = nullptr;
  }
}

bool ZNFileMapping::Create(HANDLE file, DWORD protection, DWORD maximumSizeHigh,
                           DWORD maximumSizeLow) {
  ReleaseMapping();
  mapping_ = CreateFileMappingW(file, nullptr, protection, maximumSizeHigh, maximumSizeLow, nullptr);
  return mapping_ != nullptr;
}

bool ZNFileMapping::Create(const std::wstring& name, DWORD protection, DWORD maximumSizeHigh,
                           DWORD maximumSizeLow) {
  ReleaseMapping();
  // INVALID_HANDLE_VALUE selects the paging file as backing. There is no file to take a size from,
  // so the caller must pass a nonzero one.
  mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, protection, maximumSizeHigh,
                                maximumSizeLow, name.c_str());
  return mapping_ != nullptr;
}

bool ZNFileMapping::Open(const std::wstring& name, DWORD desiredAccess) {
  ReleaseMapping();
  mapping_ = OpenFileMappingW(desiredAccess, FALSE, name.c_str());
  return mapping_ != nullptr;
}

bool ZNFileMapping::Mapping(DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow,
                            SIZE_T count) {
  if (!mapping_) return false;
  // The old view goes before the new one is tried, so addresses from an earlier GetMapAddress
  // become invalid even when this call fails.
  if (view_) {
    UnmapViewOfFile(view_);
    view_ = nullptr;
  }
  view_ = MapViewOfFile(mapping_, desiredAccess, offsetHigh, offsetLow, count);
  return view_ != nullptr;
}

void* ZNFileMapping::GetMapAddress() const { return view_; }

bool ZNFileMapping::IsOpened() const { return mapping_ != nullptr; }

bool ZNFileMapping::IsExist() const { return GetLastError() == ERROR_ALREADY_EXISTS; }

void ZNFileMapping::Close() { ReleaseMapping(); }

}  // namespace ZnLib
