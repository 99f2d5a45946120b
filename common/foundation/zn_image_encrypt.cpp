/*
 * Reads a whole file, runs it through the cipher and leaves the result in a buffer or writes it to
 * a file. The public forms differ just in direction and target. The file form goes through the
 * buffer form first, so the destination isn't touched until the source has been read and
 * transformed.
 */
#include "common/foundation/zn_image_encrypt.h"

#include <windows.h>

#include <new>
#include <vector>

#include "common/foundation/internal/zn_whole_file.h"
#include "common/foundation/zn_data_encrypt.h"
#include "common/foundation/zn_file.h"

namespace ZnLib {

bool ZNImageEncrypt::EncodeFile(const std::wstring& source, const std::wstring& destination) {
  return EncryptFileToFile(source, destination, true);
}

bool ZNImageEncrypt::DecodeFile(const std::wstring& source, const std::wstring& destination) {
  return EncryptFileToFile(source, destination, false);
}

bool ZNImageEncrypt::EncodeFile(const std::wstring& source, ZNBuffer<unsigned char>& buffer) {
  return EncryptFileToBuffer(source, buffer, true);
}

bool ZNImageEncrypt::DecodeFile(const std::wstring& source, ZNBuffer<unsigned char>& buffer) {
  return EncryptFileToBuffer(source, buffer, false);
}

bool ZNImageEncrypt::EncryptFileToBuffer(const std::wstring& source,
                                         ZNBuffer<unsigned char>& buffer, bool encipher) {
  std::vector<unsigned char> bytes;
  if (!internal::ReadWholeFile(source, FILE_SHARE_READ | FILE_SHARE_WRITE, bytes)) return false;
  const unsigned size = static_cast<unsigned>(bytes.size());
  // Checked before the buffer is touched, so an unreadable or short source leaves the caller's
  // buffer as it was.
  if (size < 4) return false;
  try {
    buffer.SetCapacity(size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  buffer.SetDataLength(size);
  const ZNDataEncrypt cipher;
  return encipher ? cipher.EncodeData(bytes.data(), buffer.data(), size)
                  : cipher.DecodeData(bytes.data(), buffer.data(), size);
}

bool ZNImageEncrypt::EncryptFileToFile(const std::wstring& source,
                                       const std::wstring& destination, bool encipher) {
  ZNBuffer<unsigned char> buffer;
  if (!EncryptFileToBuffer(source, buffer, encipher)) return false;
  bool written = false;
  {
    ZNFile out;
    if (!out.Create(destination, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL)) {
      return false;
    }
    DWORD count = 0;
    // The capacity equals the file size here, and a write that stores fewer bytes counts as
    // failed.
    written = out.Write(buffer.data(), buffer.GetCapacity(), count) &&
              count == buffer.GetCapacity();
  }
  // Comes after the block that holds `out`: the file was opened without FILE_SHARE_DELETE, so it
  // can't be deleted while that handle is open.
  if (!written) DeleteFileW(destination.c_str());
  return written;
}

}  // namespace ZnLib
