#include "common/archive/zn_zip_decoder.h"

#include "common/archive/zn_zip_stream.h"

namespace ZnLib {

ZNZipDecoder::ZNZipDecoder(const void*) : ZNZipEncoder(DecoderTag{}) {}

ZNZipDecoder::~ZNZipDecoder() = default;

bool ZNZipDecoder::Init() {
  if (inflateInit(&stream_->z) != Z_OK) return false;
  initialised_ = true;
  ended_ = false;
  return true;
}

bool ZNZipDecoder::PushData(const unsigned char* data, unsigned size, unsigned& used, bool) {
  used = 0;
  if (!initialised_ && !Init()) return false;
  // Bytes behind an ended stream are left unconsumed; the caller sees a push
  // that neither consumes nor produces.
  // An empty push still lets zlib hand out output it holds back.
  if (ended_ || AvailableBufferSize() == 0) return true;
  const int result = Run(data, size, used, Z_NO_FLUSH, true);
  if (result == Z_STREAM_END) ended_ = true;
  return result >= 0 || result == Z_BUF_ERROR;
}

void ZNZipDecoder::Reset() {
  buffer_.SetDataLength(0);
  ended_ = false;
  if (initialised_) {
    inflateReset(&stream_->z);
  } else {
    Init();
  }
}

}  // namespace ZnLib
