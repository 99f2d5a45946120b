/*
 * Locates the end of a Windows executable image and reads the VersionOne record stored right
 * behind it. CheckVersion gets the offset from FindImageEnd, reads the record there and tests its
 * marks; GetVersion1 wraps this for a file the caller already has open. WriteFlags is the writing
 * side.
 */
#include "common/archive/zn_offline_package.h"

#include <cstring>

#include "common/archive/zn_read_some.h"
#include "common/foundation/zn_file.h"

namespace ZnLib {

namespace {

unsigned Get16(const unsigned char* at) { return at[0] | (at[1] << 8); }
unsigned Get32(const unsigned char* at) {
  return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<unsigned>(at[3]) << 24);
}

// Fills the whole buffer or fails, looping because one read may return less than asked. It leaves
// the file position behind the bytes read.
bool ReadAt(ZNFile& file, unsigned long long position, void* buffer, DWORD size) {
  unsigned long long moved = 0;
  if (!file.Seek(static_cast<long long>(position), FILE_BEGIN, moved) || moved != position) {
    return false;
  }
  DWORD done = 0;
  while (done < size) {
    DWORD got = 0;
    if (!internal::ReadSome(file, static_cast<unsigned char*>(buffer) + done, size - done, got) ||
        got == 0) {
      return false;
    }
    done += got;
  }
  return true;
}

constexpr unsigned kPe32 = 0x10B;
constexpr unsigned kPe32Plus = 0x20B;
constexpr unsigned kSecurityDirectory = 4;

}  // namespace

ZNOfflinePackage::ZNOfflinePackage(const std::wstring& path)
    : file_(nullptr), ownedFile_(new ZNFile()), startPos_(0) {
  if (ownedFile_->Create(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL)) {
    file_ = ownedFile_.get();
  }
}

// Borrows the file: ownedFile_ stays empty, so closing it is left to the caller.
ZNOfflinePackage::ZNOfflinePackage(ZNFile* file) : file_(file), startPos_(0) {}

ZNOfflinePackage::~ZNOfflinePackage() = default;

// The file must be positioned on the image's MZ bytes when this is called. The reads move that
// position, so seek back before calling again.
bool ZNOfflinePackage::FindImageEnd(unsigned long long& end) {
  unsigned long long start = 0;
  if (!file_->GetPosition(start)) return false;
  unsigned char dos[64];
  if (!ReadAt(*file_, start, dos, sizeof(dos)) || dos[0] != 'M' || dos[1] != 'Z') return false;
  const int lfanew = static_cast<int>(Get32(dos + 60));
  if (lfanew < 0) return false;
  // Signature, file header and the optional header's fixed part up to the
  // directories of either layout.
  unsigned char pe[24 + 240];
  if (!ReadAt(*file_, static_cast<unsigned long long>(lfanew), pe, 24)) return false;
  if (std::memcmp(pe, "PE\0\0", 4) != 0) return false;
  const unsigned sections = Get16(pe + 6);
  const unsigned optionalSize = Get16(pe + 20);
  // The upper bound of 240 is the room left in pe behind the 24 header bytes, so the next read
  // cannot overrun it.
  if (sections == 0 || optionalSize < 2 || optionalSize > 240) return false;
  if (!ReadAt(*file_, static_cast<unsigned long long>(lfanew) + 24, pe + 24, optionalSize)) {
    return false;
  }
  const unsigned char* optional = pe + 24;
  const unsigned magic = Get16(optional);
  if (magic != kPe32 && magic != kPe32Plus) return false;
  // PE32+ has wider address fields than PE32, which moves the directory count and the directories
  // 16 bytes further on.
  const unsigned countAt = magic == kPe32 ? 92 : 108;
  const unsigned directoriesAt = magic == kPe32 ? 96 : 112;
  if (optionalSize < 40) return false;
  const unsigned alignment = Get32(optional + 36);

  unsigned char section[40];
  // Section headers are 40 bytes each and follow the optional header. With lfanew 128,
  // optionalSize 240 and 3 sections, the last one is at 128 + 24 + 240 + 80 = 472.
  const unsigned long long last =
      static_cast<unsigned long long>(lfanew) + 24 + optionalSize + (sections - 1) * 40ull;
  if (!ReadAt(*file_, last, section, sizeof(section))) return false;
  // Raw data offset plus raw size, added in 64 bits so the sum cannot wrap. An offset of 0x2000, a
  // size of 0x1234 and an alignment of 0x200 give 0x3234, rounded up to 0x3400.
  end = static_cast<unsigned long long>(Get32(section + 20)) + Get32(section + 16);
  // No alignment means nothing to round to.
  if (alignment != 0 && end % alignment != 0) end += alignment - end % alignment;

  const unsigned security = directoriesAt + kSecurityDirectory * 8;
  if (optionalSize >= countAt + 4 && Get32(optional + countAt) > kSecurityDirectory &&
      optionalSize >= security + 8) {
    // Unlike other directories, this one holds a file offset, not a memory address. A signature
    // lies behind the sections, so the end moves past it, but never backwards.
    const unsigned long long offset = Get32(optional + security);
    const unsigned long long size = Get32(optional + security + 4);
    if (offset != 0 && size != 0 && offset + size >= end) end = offset + size;
  }
  return true;
}

bool ZNOfflinePackage::CheckVersion() {
  if (file_ == nullptr) return false;
  unsigned long long end = 0;
  if (!FindImageEnd(end)) return false;
  // Read as raw bytes, so the struct's layout is the file format.
  VersionOne record;
  if (!ReadAt(*file_, end, &record, sizeof(record))) return false;
  // Stored before the marks are tested, so record_ may hold a rejected record; rely on it only
  // after true.
  record_ = record;
  if (record.magic[0] != 'Z' || record.magic[1] != 'N' || record.mark != 0xEE) return false;
  unsigned long long position = 0;
  if (!file_->GetPosition(position)) return false;
  startPos_ = end;
  return record.endMarker == 0x11223344 && record.value != 0;
}

// Changes record and position only on success. A null file gives false through CheckVersion.
bool ZNOfflinePackage::GetVersion1(ZNFile* file, VersionOne& record,
                                   unsigned long long& position) {
  ZNOfflinePackage package(file);
  if (!package.CheckVersion()) return false;
  record = package.GetV1Info();
  position = package.startPos_;
  return true;
}

// Writes at the current position without seeking; a short write counts as failure.
bool ZNOfflinePackage::WriteFlags(ZNFile* file, const VersionOne& record) {
  if (file == nullptr) return false;
  DWORD wrote = 0;
  return file->Write(&record, sizeof(record), wrote) && wrote == sizeof(record);
}

}  // namespace ZnLib
