#ifndef COMMON_ARCHIVE_ZN_COMPRESS_CONVERTER_H_
#define COMMON_ARCHIVE_ZN_COMPRESS_CONVERTER_H_

#include <string>
#include <vector>

#include "common/archive/zn_compress_code_type.h"
#include "common/foundation/zn_export.h"

namespace ZnLib {

class ZNCompressProgress;
class ZNFile;

// A streaming codec: the caller pushes input, the codec collects output in a
// buffer of its own, and the caller fetches and clears it. Failures are false
// results only; the caller turns them into numbered errors.
//
// Caller protocol: Reset, then per input block PushData until the block is
// consumed, fetching and clearing after each push; at the end Finish and fetch
// until nothing more comes. Decoding sets the finish flag once the output
// still expected fits into AvailableBufferSize.
class ZN_API ZNCompressConverter {
 public:
  ZNCompressConverter() = default;
  virtual ~ZNCompressConverter() = default;
  ZNCompressConverter(const ZNCompressConverter&) = delete;
  ZNCompressConverter& operator=(const ZNCompressConverter&) = delete;

  virtual ZNCompressCodeType Codec() const = 0;
  virtual unsigned AvailableBufferSize() const = 0;
  // used receives the input bytes consumed.
  virtual bool PushData(const unsigned char* data, unsigned size, unsigned& used,
                        bool finish) = 0;
  virtual bool Finish() = 0;
  virtual unsigned AvailableSize() const = 0;
  // Copies min(length, waiting) bytes and keeps the rest; always returns 1.
  virtual int FetchData(unsigned char* destination, unsigned length) = 0;
  // The waiting output, left in place.
  virtual unsigned char* FetchAllData(unsigned& length) = 0;
  virtual void Clear() = 0;
  virtual void Reset() = 0;
  // Encodes a whole open file into another; written grows by the bytes
  // written to out. counters, when given with progress, are three unsigned
  // 64-bit values: the archive's total raw length, the raw bytes done before
  // this node, this node's raw length. rawRead, when given, receives the
  // input bytes actually encoded. The base cannot and returns false.
  virtual bool EncodeFile(ZNFile& in, ZNFile& out, unsigned long long& written,
                          ZNCompressProgress* progress, const unsigned long long* counters,
                          unsigned long long* rawRead = nullptr);
  // The listed files' contents as one stream. fileSizes, when given,
  // receives the bytes encoded from each file.
  virtual bool EncodeSolidFile(const std::vector<std::wstring>& paths, ZNFile& out,
                               unsigned long long& written, ZNCompressProgress* progress,
                               const unsigned long long* counters,
                               std::vector<unsigned long long>* fileSizes = nullptr);
  // A decoder: the stream's end (and its check) has been seen, so nothing
  // more may follow. Codecs without an end answer true.
  virtual bool IsStreamEnd() const { return true; }
};

}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_COMPRESS_CONVERTER_H_
