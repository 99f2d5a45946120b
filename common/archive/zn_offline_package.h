#ifndef COMMON_ARCHIVE_ZN_OFFLINE_PACKAGE_H_
#define COMMON_ARCHIVE_ZN_OFFLINE_PACKAGE_H_

#include <memory>
#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

class ZNFile;

// The 28-byte record an executable can carry right behind its Windows image
// (behind the last section's raw data, or behind the certificate table when
// that ends later). Reads PE32 and PE32+ headers to find that place; every
// failure is a plain false.
class ZN_API ZNOfflinePackage {
 public:
#pragma pack(push, 1)
  struct VersionOne {
    char magic[2] = {'Z', 'N'};
    unsigned char mark = 0xEE;
    unsigned char version = 0;
    unsigned char reserved1[8] = {};
    unsigned int value = 0;  // must not be 0 in a valid record
    unsigned char reserved2[8] = {};
    unsigned int endMarker = 0x11223344;
  };
#pragma pack(pop)
  static_assert(sizeof(VersionOne) == 28, "the record is 28 bytes on disk");

  // Opens an existing file for reading; a missing file is not created.
  explicit ZNOfflinePackage(const std::wstring& path);
  // Uses file from its current position; does not own it.
  explicit ZNOfflinePackage(ZNFile* file);
  ~ZNOfflinePackage();
  ZNOfflinePackage(const ZNOfflinePackage&) = delete;
  ZNOfflinePackage& operator=(const ZNOfflinePackage&) = delete;

  // A valid record behind the image. A record that fails the checks stays
  // readable through GetV1Info.
  bool CheckVersion();
  VersionOne GetV1Info() const { return record_; }
  unsigned char GetVersion() const { return record_.version; }
  unsigned GetVersionStartPos() const { return static_cast<unsigned>(startPos_); }

  static bool GetVersion1(ZNFile* file, VersionOne& record, unsigned long long& position);
  // Writes the record at the file's current position.
  static bool WriteFlags(ZNFile* file, const VersionOne& record);

 private:
  bool FindImageEnd(unsigned long long& end);

  ZNFile* file_;
  std::unique_ptr<ZNFile> ownedFile_;
  unsigned long long startPos_;
  VersionOne record_;
};

}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_OFFLINE_PACKAGE_H_
