#ifndef SRC_WEBAPI_QV_SCHOOL_INFO_H_
#define SRC_WEBAPI_QV_SCHOOL_INFO_H_

#include <string>

namespace ZnLib {

// The school and classroom this client serves. The login request and the
// local server send the ids it holds; they stay empty until a record holds
// them.
struct QVSchoolInfo {
  std::wstring SchoolId;
  std::wstring SchoolName;
  std::wstring ClassroomId;
  std::wstring ClassroomName;
  std::wstring SchoolAddress;
};

}  // namespace ZnLib

#endif  // SRC_WEBAPI_QV_SCHOOL_INFO_H_
