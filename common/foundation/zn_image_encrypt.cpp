#include "common/foundation/zn_image_encrypt.h"

#include <windows.h>

#include <new>
#include <vector>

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
  {
    ZNFile file;
    if (!file.Create(source, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL)) {
      return false;
    }
    unsigned long long size = 0;
    // Sizes from 4 GiB on would wrap; refuse them rather than cipher a part.
    if (!file.GetSize(size) || size == 0 || size > 0xFFFFFFFFull) return false;
    try {
      bytes.assign(static_cast<size_t>(size), 0);
    } catch (const std::bad_alloc&) {
      return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
      DWORD got = 0;
      if (!file.Read(bytes.data() + done, static_cast<DWORD>(bytes.size() - done), got)) {
        return false;
      }
      done += got;
    }
  }
  const unsigned size = static_cast<unsigned>(bytes.size());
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
    written = out.Write(buffer.data(), buffer.GetCapacity(), count) &&
              count == buffer.GetCapacity();
  }
  if (!written) DeleteFileW(destination.c_str());
  return written;
}

}  // namespace ZnLib
