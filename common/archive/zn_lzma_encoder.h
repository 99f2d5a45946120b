#ifndef COMMON_ARCHIVE_ZN_LZMA_ENCODER_H_
#define COMMON_ARCHIVE_ZN_LZMA_ENCODER_H_

#include "common/archive/zn_compress_converter.h"
#include "common/foundation/zn_buffer.h"

namespace ZnLib {

// LZMA with the end marker: the 5 property bytes, then streams that need no
// size. Each PushData makes one complete stream of the whole block, so a
// node's bytes go in one push; EncodeFile and EncodeSolidFile stream from
// file to file. Levels outside 0-9 become 7; 8 and 9 use a 64 MiB dictionary.
class ZN_API ZNLzmaEncoder : public ZNCompressConverter {
 public:
  static constexpr unsigned DEFAULT_ENCODE_BUFFER_SIZE = 1048576;
  static constexpr unsigned PROPERTY_SIZE = 5;

  // param: a ZNLzmaEncodeParam, or none for level 5.
  explicit ZNLzmaEncoder(const void* param = nullptr);
  ~ZNLzmaEncoder() override;

  ZNCompressCodeType Codec() const override { return ZN_CODEC_LZMA; }
  unsigned AvailableBufferSize() const override;
  bool PushData(const unsigned char* data, unsigned size, unsigned& used, bool finish) override;
  bool Finish() override { return true; }
  unsigned AvailableSize() const override;
  int FetchData(unsigned char* destination, unsigned length) override;
  unsigned char* FetchAllData(unsigned& length) override;
  void Clear() override;
  // The output becomes the property bytes again.
  void Reset() override;
  // Cancelled through progress, this returns false.
  bool EncodeFile(ZNFile& in, ZNFile& out, unsigned long long& written,
                  ZNCompressProgress* progress, const unsigned long long* counters,
                  unsigned long long* rawRead = nullptr) override;
  // A file that cannot be opened stops the stream with a read error.
  bool EncodeSolidFile(const std::vector<std::wstring>& paths, ZNFile& out,
                       unsigned long long& written, ZNCompressProgress* progress,
                       const unsigned long long* counters,
                       std::vector<unsigned long long>* fileSizes = nullptr) override;

  int Level() const { return level_; }
  unsigned DictionarySize() const { return dictionarySize_; }
  const unsigned char* Properties() const { return properties_; }

 private:
  struct SourceReader;
  bool EncodeStream(SourceReader& reader, ZNFile& out, unsigned long long& written,
                    ZNCompressProgress* progress, const unsigned long long* counters);

  void* encoder_;
  bool ready_;
  int level_;
  unsigned dictionarySize_;
  unsigned char properties_[PROPERTY_SIZE];
  ZNBuffer<unsigned char> buffer_;
};

}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_LZMA_ENCODER_H_
