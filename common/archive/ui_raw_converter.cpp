/*
 * Holds pushed bytes unchanged in one buffer until they are fetched; FetchAllData leaves them
 * there, so Clear must follow it to free the room.
 */
#include "common/archive/ui_raw_converter.h"

#include <cstring>

#include "common/archive/zn_converter_buffer.h"

namespace ZnLib {

UIRawConverter::UIRawConverter() : buffer_(DEFAULT_BUFFER_SIZE) {}

UIRawConverter::~UIRawConverter() = default;

unsigned UIRawConverter::AvailableBufferSize() const {
  return buffer_.GetCapacity() - buffer_.GetDataLength();
}

bool UIRawConverter::PushData(const unsigned char* data, unsigned size, unsigned& used,
                              bool /*finish*/) {
  const unsigned free = AvailableBufferSize();
  // With 1000 bytes free, a push of 1500 sets used to 1000; the caller must offer the other 500
  // again.
  used = size < free ? size : free;
  if (used != 0) {
    std::memcpy(buffer_.data() + buffer_.GetDataLength(), data, used);
    buffer_.SetDataLength(buffer_.GetDataLength() + used);
  }
  // A full buffer also gives true, with used at 0.
  return true;
}

unsigned UIRawConverter::AvailableSize() const { return buffer_.GetDataLength(); }

int UIRawConverter::FetchData(unsigned char* destination, unsigned length) {
  return internal::FetchFromBuffer(buffer_, destination, length);
}

unsigned char* UIRawConverter::FetchAllData(unsigned& length) {
  length = buffer_.GetDataLength();
  // Points into the buffer itself: a push after Clear overwrites these bytes.
  return buffer_.data();
}

void UIRawConverter::Clear() { buffer_.SetDataLength(0); }

void UIRawConverter::Reset() { buffer_.SetDataLength(0); }

}  // namespace ZnLib
