#ifndef COMMON_ARCHIVE_ZN_ZIP_DECODER_H_
#define COMMON_ARCHIVE_ZN_ZIP_DECODER_H_

#include "common/archive/zn_zip_encoder.h"

namespace ZnLib {

// zlib inflate of a zlib-format stream; shares the encoder's buffer and
// bookkeeping. IsStreamEnd is true once the trailer's Adler-32 matched.
class ZN_API ZNZipDecoder : public ZNZipEncoder {
 public:
  explicit ZNZipDecoder(const void* param = nullptr);
  ~ZNZipDecoder() override;

  bool PushData(const unsigned char* data, unsigned size, unsigned& used, bool finish) override;
  bool Finish() override { return true; }
  void Reset() override;

 protected:
  bool Init() override;
};

}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_ZIP_DECODER_H_
