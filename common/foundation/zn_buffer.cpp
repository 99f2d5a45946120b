#include "common/foundation/zn_buffer.h"

namespace ZnLib {

// The two instantiations that Common.dll exports.
template class ZN_API ZNBuffer<char>;
template class ZN_API ZNBuffer<unsigned char>;

}  // namespace ZnLib
