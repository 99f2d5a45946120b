#ifndef COMMON_ARCHIVE_ZN_CODEC_INFO_H_
#define COMMON_ARCHIVE_ZN_CODEC_INFO_H_

#include <memory>

#include "common/foundation/zn_export.h"

namespace ZnLib {

class ZNCompressConverter;

// One slot of ZNCodecFactory's table: how to make a codec type's encoder and
// decoder, and its name.
struct ZN_API ZNCodecInfo {
  static constexpr unsigned MAX_CODEC_NAME_LEN = 32;
  // Makes a codec from an untyped parameter (may be null).
  using Creator = std::shared_ptr<ZNCompressConverter> (*)(const void* param);

  ZNCodecInfo();
  // The name is copied only when it is shorter than MAX_CODEC_NAME_LEN.
  ZNCodecInfo(Creator encoder, Creator decoder, const wchar_t* name);

  Creator encoderCreator;
  Creator decoderCreator;
  wchar_t name[MAX_CODEC_NAME_LEN];
};

}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_CODEC_INFO_H_
