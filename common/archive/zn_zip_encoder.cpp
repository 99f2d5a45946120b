/*
 * Deflates pushed bytes into an output buffer whose free space bounds each call. PushData and
 * Finish start zlib on first use through Init, then go through Run, which appends the output
 * behind what is still unfetched. With the buffer full both report success without doing anything,
 * so callers alternate them with a fetch or Clear. The decoder shares the stream, the buffer and
 * the destructor.
 */
#include "common/archive/zn_zip_encoder.h"

#include <cstdlib>

#include "common/archive/zn_converter_buffer.h"
#include "common/archive/zn_deflate_encode_param.h"
#include "common/archive/zn_zip_stream.h"

namespace ZnLib {

namespace {

voidpf ZipAlloc(voidpf, uInt items, uInt size) {
  // calloc checks the product for overflow.
  return std::calloc(items, size);
}

void ZipFree(voidpf, voidpf address) { std::free(address); }

}  // namespace

ZNZipEncoder::ZNZipEncoder(const void* param)
    : stream_(new internal::ZipStream()),
      buffer_(DEFAULT_BUFFER_SIZE),
      initialised_(false),
      ended_(false),
      level_(5) {
  if (param != nullptr) {
    const int level = static_cast<const ZNDeflateEncodeParam*>(param)->level;
    // zlib's marker for its default level, -1, also ends up as 9 here.
    level_ = (level < 0 || level > 9) ? 9 : level;
  }
  stream_->z.zalloc = ZipAlloc;
  stream_->z.zfree = ZipFree;
}

// Init is virtual, and a call from this constructor would run the deflate version instead of the
// decoder's, so starting zlib waits for the first push or Reset.
ZNZipEncoder::ZNZipEncoder(DecoderTag)
    : stream_(new internal::ZipStream()),
      buffer_(DEFAULT_BUFFER_SIZE),
      initialised_(false),
      ended_(false),
      level_(0) {
  stream_->inflating = true;
  stream_->z.zalloc = ZipAlloc;
  stream_->z.zfree = ZipFree;
}

ZNZipEncoder::~ZNZipEncoder() {
  if (!initialised_) return;
  // The decoder's own part is already gone when this runs, so the stored flag picks the end call
  // that matches the stream.
  if (stream_->inflating) {
    inflateEnd(&stream_->z);
  } else {
    deflateEnd(&stream_->z);
  }
}

bool ZNZipEncoder::Init() {
  if (deflateInit(&stream_->z, level_) != Z_OK) return false;
  initialised_ = true;
  ended_ = false;
  return true;
}

unsigned char* ZNZipEncoder::GetBlankBuffer(unsigned& free) {
  free = buffer_.GetCapacity() - buffer_.GetDataLength();
  return buffer_.data() + buffer_.GetDataLength();
}

int ZNZipEncoder::Run(const unsigned char* data, unsigned size, unsigned& used, int flush,
                      bool inflating) {
  unsigned free = 0;
  unsigned char* out = GetBlankBuffer(free);
  stream_->z.next_in = const_cast<Bytef*>(data);
  stream_->z.avail_in = size;
  stream_->z.next_out = out;
  stream_->z.avail_out = free;
  const int result = inflating ? inflate(&stream_->z, flush) : deflate(&stream_->z, flush);
  // With size 1000 and avail_in left at 200, used is 800; with free 500 and avail_out left at 100,
  // the data length grows by 400.
  used = size - stream_->z.avail_in;
  buffer_.SetDataLength(buffer_.GetDataLength() + (free - stream_->z.avail_out));
  // The input belongs to the caller and may be gone by the next call, so the stream keeps no
  // pointer to it.
  stream_->z.next_in = nullptr;
  stream_->z.avail_in = 0;
  return result;
}

unsigned ZNZipEncoder::AvailableBufferSize() const {
  return buffer_.GetCapacity() - buffer_.GetDataLength();
}

bool ZNZipEncoder::PushData(const unsigned char* data, unsigned size, unsigned& used, bool) {
  used = 0;
  if (!initialised_ && !Init()) return false;
  if (AvailableBufferSize() == 0 || size == 0) return true;
  const int result = Run(data, size, used, Z_NO_FLUSH, false);
  // Z_BUF_ERROR only says no progress was possible this time.
  return result >= 0 || result == Z_BUF_ERROR;
}

bool ZNZipEncoder::Finish() {
  if (!initialised_ && !Init()) return false;
  if (ended_ || AvailableBufferSize() == 0) return true;
  unsigned used = 0;
  const int result = Run(nullptr, 0, used, Z_FINISH, false);
  if (result < -1) return false;
  if (result == Z_STREAM_END) ended_ = true;
  return true;
}

unsigned ZNZipEncoder::AvailableSize() const { return buffer_.GetDataLength(); }

int ZNZipEncoder::FetchData(unsigned char* destination, unsigned length) {
  return internal::FetchFromBuffer(buffer_, destination, length);
}

// Nothing is removed: the pointer leads into buffer_, and the space stays taken until Clear or
// Reset.
unsigned char* ZNZipEncoder::FetchAllData(unsigned& length) {
  length = buffer_.GetDataLength();
  return buffer_.data();
}

void ZNZipEncoder::Clear() { buffer_.SetDataLength(0); }

void ZNZipEncoder::Reset() {
  buffer_.SetDataLength(0);
  ended_ = false;
  if (initialised_) {
    deflateReset(&stream_->z);
  } else {
    Init();
  }
}

}  // namespace ZnLib
