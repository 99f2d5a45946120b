#ifndef SRC_WEBAPI_QV_SYS_URL_INFO_H_
#define SRC_WEBAPI_QV_SYS_URL_INFO_H_

#include <cstddef>
#include <string>

namespace ZnLib {

// One row of the system database's table SysUrl: the web API address formats
// of one edition. Each address is a printf-style format for
// ZNStringUtils::Format. Every web request starts from a copy of the loaded
// row (QVDatabaseManager::GetSysUrl).
struct QVSysUrlInfo {
  // A column of the table and the field that holds it.
  struct Column {
    const char* name;
    std::wstring QVSysUrlInfo::*field;
  };
  // ProductName first, then the 24 addresses, in the table's column order.
  static const Column kColumns[];
  static const size_t kColumnCount;

  std::wstring ProductName;
  std::wstring ClientVersionUrl;
  std::wstring StudentInfoUploadUrl;
  std::wstring StudentInfoConformUrl;
  std::wstring TeacherLoginUrl;
  std::wstring HomepageUrl;
  std::wstring ExamMonitorUrl;
  std::wstring StudentInfoDetailUrl;
  std::wstring VerificationCodeMsgUrl;
  std::wstring VerificationCodeCheckUrl;
  std::wstring PasswordResetUrl;
  std::wstring StudentLoginUrl;
  std::wstring ExamQuestionListUrl;
  std::wstring ExamQuestionUrl;
  std::wstring ExamStatusUrl;
  std::wstring ExamResultListUrl;
  std::wstring ExamResultUrl;
  std::wstring FileUploadUrl;
  std::wstring CrashletUrl;
  std::wstring ServerCfgUrl;
  std::wstring ShowResultUrl;
  std::wstring StatisticsUrl;
  std::wstring StudentHeardUrl;
  std::wstring WebLoginUrl;
  std::wstring ExamQuestionListByPIDUrl;
};

}  // namespace ZnLib

#endif  // SRC_WEBAPI_QV_SYS_URL_INFO_H_
