#ifndef COMMON_ARCHIVE_ZN_ZIP_STREAM_H_
#define COMMON_ARCHIVE_ZN_ZIP_STREAM_H_

#include <zlib.h>

namespace ZnLib {
namespace internal {

// The zlib state behind ZNZipEncoder and ZNZipDecoder.
struct ZipStream {
  z_stream z{};
  bool inflating = false;
};

}  // namespace internal
}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_ZIP_STREAM_H_
