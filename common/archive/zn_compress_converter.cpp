/*
 * Supplies the fallback for codecs without whole-file encoding: both methods return false at once,
 * touching neither the files nor the output arguments, so a caller gets no partial result.
 */
#include "common/archive/zn_compress_converter.h"

namespace ZnLib {

bool ZNCompressConverter::EncodeFile(ZNFile&, ZNFile&, unsigned long long&, ZNCompressProgress*,
                                     const unsigned long long*, unsigned long long*) {
  return false;
}

bool ZNCompressConverter::EncodeSolidFile(const std::vector<std::wstring>&, ZNFile&,
                                          unsigned long long&, ZNCompressProgress*,
                                          const unsigned long long*,
                                          std::vector<unsigned long long>*) {
  return false;
}

}  // namespace ZnLib
