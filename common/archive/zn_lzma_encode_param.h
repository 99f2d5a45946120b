#ifndef COMMON_ARCHIVE_ZN_LZMA_ENCODE_PARAM_H_
#define COMMON_ARCHIVE_ZN_LZMA_ENCODE_PARAM_H_

namespace ZnLib {

// The LZMA encoder's parameter, passed to its factory as an untyped pointer.
struct ZNLzmaEncodeParam {
  int level = 5;
};

}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_LZMA_ENCODE_PARAM_H_
