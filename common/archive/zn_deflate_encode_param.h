#ifndef COMMON_ARCHIVE_ZN_DEFLATE_ENCODE_PARAM_H_
#define COMMON_ARCHIVE_ZN_DEFLATE_ENCODE_PARAM_H_

namespace ZnLib {

// The zlib encoder's parameter, passed to its factory as an untyped pointer.
struct ZNDeflateEncodeParam {
  int level = 5;
};

}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_DEFLATE_ENCODE_PARAM_H_
