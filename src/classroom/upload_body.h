#ifndef SRC_CLASSROOM_UPLOAD_BODY_H_
#define SRC_CLASSROOM_UPLOAD_BODY_H_

#include <cstddef>
#include <string>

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

}  // namespace ZnLib

#endif  // SRC_CLASSROOM_UPLOAD_BODY_H_
