#ifndef COMMON_ARCHIVE_ZN_CODEC_FACTORY_H_
#define COMMON_ARCHIVE_ZN_CODEC_FACTORY_H_

#include <memory>

#include "common/archive/zn_codec_info.h"
#include "common/foundation/zn_export.h"

namespace ZnLib {

class ZNCompressConverter;

// Makes codecs by type from a table of 32 slots: 1 is zlib, 2 LZMA, the rest
// empty until a program registers a codec. Type 0 is always the store codec;
// type 3 (solid) has no encoder of its own and decodes as LZMA.
// The table is guarded: registering and creating may happen on any thread.
class ZN_API ZNCodecFactory {
 public:
  static constexpr unsigned TABLE_SIZE = 32;

  ZNCodecFactory() = delete;

  // Empty when nothing serves the type.
  static std::shared_ptr<ZNCompressConverter> CreateEncoder(unsigned type,
                                                            const void* param = nullptr);
  static std::shared_ptr<ZNCompressConverter> CreateDecoder(unsigned type,
                                                            const void* param = nullptr);
  // The caller keeps info alive while it is registered; null empties the
  // slot. Types of 32 or more are refused.
  static bool RegisterEncoder(unsigned type, const ZNCodecInfo* info);
};

}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_CODEC_FACTORY_H_
