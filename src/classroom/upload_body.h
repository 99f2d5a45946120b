#ifndef SRC_CLASSROOM_UPLOAD_BODY_H_
#define SRC_CLASSROOM_UPLOAD_BODY_H_

#include <cstddef>
#include <string>

struct evbuffer;

namespace ZnLib {

// The one file part of an upload body. The body is read by its length, so
// files holding NUL bytes arrive whole.
struct UploadPart {
  bool ok = false;
  std::string extension;
  const char* data = nullptr;
  size_t size = 0;
};

// The boundary a multipart Content-Type names (unquoted); empty when the
// type is no multipart one or names none that the MIME rules allow.
std::string MultipartBoundary(const char* contentType);

// The first part of a multipart upload body of `length` bytes framed by
// `boundary`; `ok` false when the body holds no whole part. The data points
// into the body.
UploadPart ParseUploadBody(const char* body, size_t length, const std::string& boundary);

// The same part found where the body lies, in the HTTP layer's blocks,
// without copying it into one: only the start, up to the part's data, is
// made whole (the whole body where its head runs past `head_most` bytes).
// `data` is null; `offset` is where the part's data begins in the body.
struct UploadPartAt {
  bool ok = false;
  std::string extension;
  size_t offset = 0;
  size_t size = 0;
};
UploadPartAt FindUploadPart(evbuffer* body, const std::string& boundary,
                            size_t head_most = 64u * 1024u);

}  // namespace ZnLib

#endif  // SRC_CLASSROOM_UPLOAD_BODY_H_
