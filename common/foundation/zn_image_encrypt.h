#ifndef COMMON_FOUNDATION_ZN_IMAGE_ENCRYPT_H_
#define COMMON_FOUNDATION_ZN_IMAGE_ENCRYPT_H_

#include <string>

#include "common/foundation/zn_buffer.h"
#include "common/foundation/zn_export.h"

namespace ZnLib {

// Enciphers or deciphers whole files under the default key of
// ZNDataEncrypt, into another file or into a buffer. Files that are empty,
// shorter than 4 bytes or 4 GiB and more fail. The whole file is held in
// memory. Source and destination may be the same file: the source is read
// before the destination is created, and a failed write removes the
// destination.
class ZN_API ZNImageEncrypt {
 public:
  ZNImageEncrypt() = delete;

  static bool EncodeFile(const std::wstring& source, const std::wstring& destination);
  static bool DecodeFile(const std::wstring& source, const std::wstring& destination);
  // The buffer's capacity and data length become the file size.
  static bool EncodeFile(const std::wstring& source, ZNBuffer<unsigned char>& buffer);
  static bool DecodeFile(const std::wstring& source, ZNBuffer<unsigned char>& buffer);

 private:
  static bool EncryptFileToBuffer(const std::wstring& source, ZNBuffer<unsigned char>& buffer,
                                  bool encipher);
  static bool EncryptFileToFile(const std::wstring& source, const std::wstring& destination,
                                bool encipher);
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_IMAGE_ENCRYPT_H_
