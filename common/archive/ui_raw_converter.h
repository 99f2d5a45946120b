#ifndef COMMON_ARCHIVE_UI_RAW_CONVERTER_H_
#define COMMON_ARCHIVE_UI_RAW_CONVERTER_H_

#include "common/archive/zn_compress_converter.h"
#include "common/foundation/zn_buffer.h"

namespace ZnLib {

// The store codec: output is the input. The packer and unpacker move stored
// data directly; this exists for callers that want one interface for all.
class ZN_API UIRawConverter : public ZNCompressConverter {
 public:
  static constexpr unsigned DEFAULT_BUFFER_SIZE = 102400;

  UIRawConverter();
  ~UIRawConverter() override;

  ZNCompressCodeType Codec() const override { return ZN_CODEC_STORE; }
  unsigned AvailableBufferSize() const override;
  // Copies what fits; the finish flag is ignored.
  bool PushData(const unsigned char* data, unsigned size, unsigned& used, bool finish) override;
  bool Finish() override { return true; }
  unsigned AvailableSize() const override;
  int FetchData(unsigned char* destination, unsigned length) override;
  unsigned char* FetchAllData(unsigned& length) override;
  void Clear() override;
  void Reset() override;

 private:
  ZNBuffer<unsigned char> buffer_;
};

}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_UI_RAW_CONVERTER_H_
