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

// The window starts this small and doubles as output fills it, up to the
// size the property bytes declare: five bytes from an archive may declare
// 4 GiB for a stream of a few bytes, and the window never holds more than
// the stream has put out. Until the window first wraps it is a plain prefix
// of the output (the decoder refuses distances past what it has put out),
// so growing it then loses nothing.
constexpr SizeT kFirstWindow = 1u << 16;

// Makes room at the window's end: grows it while it is short of the
// declared size, else wraps. False when memory runs out.
bool MakeRoom(CLzmaDec& dec) {
  if (dec.dicPos != dec.dicBufSize) return true;
  const SizeT declared = dec.prop.dicSize;
  if (dec.dicBufSize >= declared) {
    dec.dicPos = 0;
    return true;
  }
  const SizeT grown = dec.dicBufSize > declared / 2 ? declared : dec.dicBufSize * 2;
  Byte* window = static_cast<Byte*>(std::realloc(dec.dic, grown));
  if (window == nullptr) return false;
  dec.dic = window;
  dec.dicBufSize = grown;
  return true;
}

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
    CLzmaDec& dec = state_->dec;
    if (LzmaDec_AllocateProbs(&dec, properties_, sizeof(properties_), &g_decAlloc) != SZ_OK) {
      LzmaDec_Construct(&dec);
      return false;
    }
    const SizeT first = dec.prop.dicSize < kFirstWindow ? dec.prop.dicSize : kFirstWindow;
    dec.dic = static_cast<Byte*>(std::malloc(first));
    if (dec.dic == nullptr) {
      LzmaDec_FreeProbs(&dec, &g_decAlloc);
      LzmaDec_Construct(&dec);
      return false;
    }
    dec.dicBufSize = first;
    allocated_ = true;
    LzmaDec_Init(&dec);
  }
  if (ended_) return true;
  // An empty push still writes out a match the decoder holds back.
  if (AvailableBufferSize() == 0) return true;
  CLzmaDec& dec = state_->dec;
  const ELzmaFinishMode finishMode = finish ? LZMA_FINISH_END : LZMA_FINISH_ANY;
  for (;;) {
    if (!MakeRoom(dec)) return false;
    const SizeT from = dec.dicPos;
    const SizeT room = AvailableBufferSize();
    const bool toLimit = room <= dec.dicBufSize - from;
    const SizeT limit = toLimit ? from + room : dec.dicBufSize;
    SizeT inLength = size - used;
    ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
    const SRes result = LzmaDec_DecodeToDic(&dec, limit, data + used, &inLength,
                                            toLimit ? finishMode : LZMA_FINISH_ANY, &status);
    used += static_cast<unsigned>(inLength);
    const SizeT made = dec.dicPos - from;
    std::memcpy(buffer_.data() + buffer_.GetDataLength(), dec.dic + from, made);
    buffer_.SetDataLength(buffer_.GetDataLength() + static_cast<unsigned>(made));
    if (result != SZ_OK) return false;
    if (status == LZMA_STATUS_FINISHED_WITH_MARK) ended_ = true;
    if (made == 0 || AvailableBufferSize() == 0 || ended_) return true;
  }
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
