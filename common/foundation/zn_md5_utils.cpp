#include "common/foundation/zn_md5_utils.h"

#include <windows.h>

#include <cstring>
#include <memory>

#include "common/foundation/zn_file.h"
#include "common/foundation/zn_md5.h"

namespace ZnLib {

namespace {

const unsigned kFileBlockSize = 65536;

}  // namespace

void ZNMD5Utils::CalculateMD5(const unsigned char* data, int length, unsigned char* digest) {
  if (data == nullptr || length < 1) {
    std::memset(digest, 0, 16);
    return;
  }
  ZNMD5 md5;
  md5.Init();
  md5.Update(data, static_cast<unsigned>(length));
  md5.Finish();
  std::memcpy(digest, md5.GetValue(), 16);
}

std::wstring ZNMD5Utils::GetMD5String(const unsigned char* data, int length,
                                      unsigned char* digest) {
  CalculateMD5(data, length, digest);
  return GetMD5String(digest);
}

std::wstring ZNMD5Utils::CalcuteMD5String(std::string bytes) {
  unsigned char digest[16];
  CalculateMD5(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
               digest);
  return GetMD5String(digest);
}

bool ZNMD5Utils::CalculateFileMD5(const std::wstring& path, unsigned char* digest) {
  ZNFile file;
  if (!file.Create(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL)) {
    return false;
  }
  // An empty file has a digest like any other, the empty message's: unlike
  // the in-memory functions, which keep the all-zero digest for no bytes.
  unsigned long long size = 0;
  if (!file.GetSize(size)) return false;

  ZNMD5 md5;
  md5.Init();
  std::unique_ptr<unsigned char[]> block(new unsigned char[kFileBlockSize]);
  for (;;) {
    DWORD read = 0;
    if (!file.Read(block.get(), kFileBlockSize, read)) {
      // A failed read is not the end of the file: a digest of the part read
      // so far would pass for the file's own.
      if (GetLastError() != ERROR_HANDLE_EOF) return false;
      break;
    }
    md5.Update(block.get(), read);
  }
  md5.Finish();
  std::memcpy(digest, md5.GetValue(), 16);
  return true;
}

std::wstring ZNMD5Utils::GetFileMD5String(const std::wstring& path, unsigned char* digest) {
  if (!CalculateFileMD5(path, digest)) return std::wstring();
  return GetMD5String(digest);
}

std::wstring ZNMD5Utils::GetMD5String(const unsigned char* digest) {
  const std::string text = GetMD5StringA(digest);
  return std::wstring(text.begin(), text.end());
}

std::string ZNMD5Utils::GetMD5StringA(const unsigned char* digest) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text(32, '0');
  for (int i = 0; i < 16; ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return text;
}

}  // namespace ZnLib
