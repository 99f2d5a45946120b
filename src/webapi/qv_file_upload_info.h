#ifndef SRC_WEBAPI_QV_FILE_UPLOAD_INFO_H_
#define SRC_WEBAPI_QV_FILE_UPLOAD_INFO_H_

#include <string>
#include <utility>

namespace ZnLib {

// One row of table FileUpload: {GUID, local file path} of a file received
// from a student whose result has not been forwarded yet; also the payload
// of message 1035.
using QVFileUploadInfo = std::pair<std::wstring, std::wstring>;

}  // namespace ZnLib

#endif  // SRC_WEBAPI_QV_FILE_UPLOAD_INFO_H_
