#ifndef COMMON_ARCHIVE_ZN_CONVERTER_BUFFER_H_
#define COMMON_ARCHIVE_ZN_CONVERTER_BUFFER_H_

#include <cstring>

#include "common/foundation/zn_buffer.h"

namespace ZnLib {
namespace internal {

// The output bookkeeping every codec shares: the buffer's length is the
// waiting output.
inline int FetchFromBuffer(ZNBuffer<unsigned char>& buffer, unsigned char* destination,
                           unsigned length) {
  const unsigned waiting = buffer.GetDataLength();
  const unsigned taken = length < waiting ? length : waiting;
  if (taken != 0 && destination != nullptr) std::memcpy(destination, buffer.data(), taken);
  if (taken != 0 && taken < waiting) {
    std::memmove(buffer.data(), buffer.data() + taken, waiting - taken);
  }
  buffer.SetDataLength(waiting - taken);
  return 1;
}

}  // namespace internal
}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_CONVERTER_BUFFER_H_
