#ifndef COMMON_ARCHIVE_ZN_LZMA_DECODER_H_
#define COMMON_ARCHIVE_ZN_LZMA_DECODER_H_

#include <memory>

#include "common/archive/zn_compress_converter.h"
#include "common/foundation/zn_buffer.h"

namespace ZnLib {

namespace internal {
struct LzmaDecoderState;
}  // namespace internal

// Decodes the 5 property bytes and one LZMA stream with end marker (codecs 2
// and 3). The property bytes may arrive over several pushes. Once the end
// marker is decoded the decoder takes no more input until Reset.
class ZN_API ZNLzmaDecoder : public ZNCompressConverter {
 public:
  static constexpr unsigned DEFAULT_DECODE_BUFFER_SIZE = 1048576;

  // The parameter is ignored.
  explicit ZNLzmaDecoder(const void* param = nullptr);
  ~ZNLzmaDecoder() override;

  ZNCompressCodeType Codec() const override { return ZN_CODEC_LZMA; }
  unsigned AvailableBufferSize() const override;
  bool PushData(const unsigned char* data, unsigned size, unsigned& used, bool finish) override;
  bool Finish() override { return true; }
  unsigned AvailableSize() const override;
  int FetchData(unsigned char* destination, unsigned length) override;
  unsigned char* FetchAllData(unsigned& length) override;
  void Clear() override;
  // The next push starts a new stream with its property bytes.
  void Reset() override;
  bool IsStreamEnd() const override { return ended_; }

 private:
  void FreeState();

  std::unique_ptr<internal::LzmaDecoderState> state_;
  unsigned char properties_[5];
  unsigned propertiesHave_;
  bool allocated_;
  bool ended_;
  ZNBuffer<unsigned char> buffer_;
};

}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_LZMA_DECODER_H_
