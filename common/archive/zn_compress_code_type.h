#ifndef COMMON_ARCHIVE_ZN_COMPRESS_CODE_TYPE_H_
#define COMMON_ARCHIVE_ZN_COMPRESS_CODE_TYPE_H_

namespace ZnLib {

// How a node's bytes lie in an archive's data area; the stored value is 16-bit.
// Values above 3 name codecs a program registers with ZNCodecFactory.
enum ZNCompressCodeType : unsigned short {
  ZN_CODEC_STORE = 0,
  ZN_CODEC_ZIP = 1,
  ZN_CODEC_LZMA = 2,
  // All solid nodes share one LZMA stream behind the other data.
  ZN_CODEC_SOLID_LZMA = 3,
};

}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_COMPRESS_CODE_TYPE_H_
