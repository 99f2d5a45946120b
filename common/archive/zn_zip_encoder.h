#ifndef COMMON_ARCHIVE_ZN_ZIP_ENCODER_H_
#define COMMON_ARCHIVE_ZN_ZIP_ENCODER_H_

#include <memory>

#include "common/archive/zn_compress_converter.h"
#include "common/foundation/zn_buffer.h"

namespace ZnLib {

namespace internal {
struct ZipStream;
}  // namespace internal

// zlib deflate in the zlib format (header and Adler-32 trailer). Levels
// outside 0-9 become 9.
class ZN_API ZNZipEncoder : public ZNCompressConverter {
 public:
  static constexpr unsigned DEFAULT_BUFFER_SIZE = 524288;

  // param: a ZNDeflateEncodeParam, or none for level 5.
  explicit ZNZipEncoder(const void* param = nullptr);
  ~ZNZipEncoder() override;

  ZNCompressCodeType Codec() const override { return ZN_CODEC_ZIP; }
  unsigned AvailableBufferSize() const override;
  // With no free space nothing is consumed and the push succeeds.
  bool PushData(const unsigned char* data, unsigned size, unsigned& used, bool finish) override;
  // Repeat with fetches until no more output comes.
  bool Finish() override;
  unsigned AvailableSize() const override;
  int FetchData(unsigned char* destination, unsigned length) override;
  unsigned char* FetchAllData(unsigned& length) override;
  void Clear() override;
  void Reset() override;
  bool IsStreamEnd() const override { return ended_; }

  int Level() const { return level_; }

 protected:
  struct DecoderTag {};
  explicit ZNZipEncoder(DecoderTag);

  virtual bool Init();
  // Where new output goes and how much room there is.
  unsigned char* GetBlankBuffer(unsigned& free);
  // Runs one zlib call over the input into the free space; returns zlib's
  // result and accounts consumed input and produced output.
  int Run(const unsigned char* data, unsigned size, unsigned& used, int flush, bool inflating);

  std::unique_ptr<internal::ZipStream> stream_;
  ZNBuffer<unsigned char> buffer_;
  bool initialised_;
  bool ended_;
  int level_;
};

}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_ZIP_ENCODER_H_
