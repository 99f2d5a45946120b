#include "common/archive/zn_lzma_decoder.h"

#include <cstdlib>
#include <cstring>

extern "C" {
#include "LzmaDec.h"
}

#include "common/archive/zn_converter_buffer.h"

namespace ZnLib {

namespace internal {
struct LzmaDecoderState {
  CLzmaDec dec;
};
}  // namespace internal

namespace {

void* DecAlloc(void*, size_t size) { return std::malloc(size); }
void DecFree(void*, void* address) { std::free(address); }
ISzAlloc g_decAlloc = {DecAlloc, DecFree};

}  // namespace

ZNLzmaDecoder::ZNLzmaDecoder(const void*)
    : state_(new internal::LzmaDecoderState()),
      properties_{},
      propertiesHave_(0),
      allocated_(false),
      ended_(false),
      buffer_(DEFAULT_DECODE_BUFFER_SIZE) {
  LzmaDec_Construct(&state_->dec);
}

ZNLzmaDecoder::~ZNLzmaDecoder() { FreeState(); }

void ZNLzmaDecoder::FreeState() {
  if (allocated_) LzmaDec_Free(&state_->dec, &g_decAlloc);
  LzmaDec_Construct(&state_->dec);
  allocated_ = false;
}

unsigned ZNLzmaDecoder::AvailableBufferSize() const {
  return buffer_.GetCapacity() - buffer_.GetDataLength();
}

bool ZNLzmaDecoder::PushData(const unsigned char* data, unsigned size, unsigned& used,
                             bool finish) {
  used = 0;
  if (!allocated_) {
    const unsigned wanted = sizeof(properties_) - propertiesHave_;
    const unsigned taken = size < wanted ? size : wanted;
    if (taken != 0) std::memcpy(properties_ + propertiesHave_, data, taken);
    propertiesHave_ += taken;
    used = taken;
    if (propertiesHave_ < sizeof(properties_)) return true;
    if (LzmaDec_Allocate(&state_->dec, properties_, sizeof(properties_), &g_decAlloc) != SZ_OK) {
      LzmaDec_Construct(&state_->dec);
      return false;
    }
    allocated_ = true;
    LzmaDec_Init(&state_->dec);
  }
  if (ended_) return true;
  SizeT outLength = AvailableBufferSize();
  SizeT inLength = size - used;
  // An empty push still writes out a match the decoder holds back.
  if (outLength == 0) return true;
  ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
  const SRes result =
      LzmaDec_DecodeToBuf(&state_->dec, buffer_.data() + buffer_.GetDataLength(), &outLength,
                          data + used, &inLength, finish ? LZMA_FINISH_END : LZMA_FINISH_ANY,
                          &status);
  if (result != SZ_OK) return false;
  used += static_cast<unsigned>(inLength);
  buffer_.SetDataLength(buffer_.GetDataLength() + static_cast<unsigned>(outLength));
  if (status == LZMA_STATUS_FINISHED_WITH_MARK) ended_ = true;
  return true;
}

unsigned ZNLzmaDecoder::AvailableSize() const { return buffer_.GetDataLength(); }

int ZNLzmaDecoder::FetchData(unsigned char* destination, unsigned length) {
  return internal::FetchFromBuffer(buffer_, destination, length);
}

unsigned char* ZNLzmaDecoder::FetchAllData(unsigned& length) {
  length = buffer_.GetDataLength();
  return buffer_.data();
}

void ZNLzmaDecoder::Clear() { buffer_.SetDataLength(0); }

void ZNLzmaDecoder::Reset() {
  buffer_.SetDataLength(0);
  FreeState();
  propertiesHave_ = 0;
  ended_ = false;
}

}  // namespace ZnLib
