/*
 * Builds the default rows of address formats by joining host names to fixed paths. Row fills a
 * whole row from one set of hosts; NormalRow returns that as it is, and InnerRow then overwrites
 * three of its addresses. Hosts arrive as parameters, so a caller can use its own instead of the
 * build's. The % marks stay in the text until a sender formats the address.
 */
#include "src/webapi/qv_sys_url_defaults.h"

// The hosts come from the build's settings (src/webapi/CMakeLists.txt).
#if !defined(QV_WEBAPI_HOST) || !defined(QV_WEBAPI_HOST_INNER) ||         \
    !defined(QV_TEACHER_SITE_HOST) || !defined(QV_TEACHER_SITE_HOST_INNER) || \
    !defined(QV_MAIN_SITE_HOST) || !defined(QV_MAIN_SITE_HOST_INNER) ||   \
    !defined(QV_UPLOAD_HOST) || !defined(QV_UPLOAD_HOST_INNER)
#error "the SysUrl hosts are build settings: configure through CMake"
#endif

namespace ZnLib {

namespace {

std::wstring At(const std::wstring& host, const wchar_t* pathAndQuery) {
  return L"http://" + host + pathAndQuery;
}

// Both rows share every address but the few the inner row changes.
QVSysUrlInfo Row(const wchar_t* product, const QVSysUrlHosts& h) {
  // A new address field needs a line here as well as an entry in QVSysUrlInfo::kColumns; without
  // it the field stays an empty string in both rows.
  QVSysUrlInfo row;
  row.ProductName = product;
  row.ClientVersionUrl = At(h.api, L"/api2/getClientVersion?client_type=1&type=%d&school_id=%s");
  row.StudentInfoUploadUrl = At(h.api, L"/api2/checkImportFormat?");
  row.StudentInfoConformUrl = At(h.api, L"/api2/importStudent?school_id=%s&url=%s");
  row.TeacherLoginUrl = At(h.api,
      L"/api2/checkLogin?account=%s&password=%s&school_id=%s&classroom_id=%s&useragent=%s");
  row.HomepageUrl = At(h.teacher_site, L"/?");
  row.ExamMonitorUrl = At(h.teacher_site, L"/index/index?url=monitor");
  row.StudentInfoDetailUrl = At(h.api, L"/pc/show_student?url=%s");
  row.VerificationCodeMsgUrl = At(h.api, L"/api2/forgetSendMessage?school_id=%s&mobile=%s");
  row.VerificationCodeCheckUrl =
      At(h.api, L"/api2/forgetCheckCode?school_id=%s&mobile=%s&code=%s");
  row.PasswordResetUrl = At(h.api,
      L"/api2/forgetResetPasswd?school_id=%s&admin_id=%s&new_passwd=%s&re_passwd=%s");
  row.StudentLoginUrl = At(h.api,
      L"/api2/studentLogin?account=%s&password=%s&school_id=%s&classroom_id=%s&useragent=%s");
  row.ExamQuestionListUrl = At(h.api,
      L"/api2/get_exam_question?school_id=%s&classroom_id=%s&record_id=%I64d");
  row.ExamQuestionUrl = At(h.api, L"/api2/getQuestion?id=%s");
  // Senders must pass arguments in the order and of the types of these marks: %I64d takes a 64-bit
  // integer, %d an int. A mismatch compiles, but the formatter then misreads its arguments.
  row.ExamStatusUrl = At(h.api,
      L"/api2/studentClientSchedule?school_id=%s&classroom_id=%s&exam_record_id=%I64d"
      L"&student_id=%I64d&question_id=%s&status=%d&number_first=%d&number_second=%d");
  row.ExamResultListUrl = At(h.api,
      L"/api2/testResult?school_id=%s&classroom_id=%s&paper_id=%I64d&student_id=%I64d"
      L"&result=%s");
  row.ExamResultUrl = At(h.api, L"/api2/singleTestResult?result=%s");
  row.FileUploadUrl = At(h.upload, L"/api2?c=file&m=upFile&dataType=json");
  // This path is under /api/, not /api2/; InnerRow replaces it, as it does the question list by
  // paper below.
  row.CrashletUrl = At(h.api, L"/api/clientUploadBreakdown?");
  row.ServerCfgUrl = At(h.api, L"/api2/getCfg?school_id=%s");
  row.ShowResultUrl = At(h.main_site, L"/resulter?schoolid=%s");
  row.StatisticsUrl = At(h.api, L"/api2/pcClientVersionStatistics");
  row.StudentHeardUrl = At(h.api, L"/api2/getStudentHeadImg?school_id=%s&student_no=%s");
  row.WebLoginUrl = At(h.teacher_site, L"/");
  row.ExamQuestionListByPIDUrl = At(h.api, L"/api/getExamQuestionByPaper?paper_id=%d");
  return row;
}

}  // namespace

const wchar_t QVSysUrlDefaults::kNormalProductName[] = L"Quavera";
const wchar_t QVSysUrlDefaults::kInnerProductName[] = L"Quavera_Inner";

QVSysUrlHosts QVSysUrlDefaults::NormalHosts() {
  // The order must follow the fields of QVSysUrlHosts: all four are strings, so a swapped pair
  // would compile and send requests to the wrong server.
  return {QV_WEBAPI_HOST, QV_TEACHER_SITE_HOST, QV_MAIN_SITE_HOST, QV_UPLOAD_HOST};
}

QVSysUrlHosts QVSysUrlDefaults::InnerHosts() {
  return {QV_WEBAPI_HOST_INNER, QV_TEACHER_SITE_HOST_INNER, QV_MAIN_SITE_HOST_INNER,
          QV_UPLOAD_HOST_INNER};
}

QVSysUrlInfo QVSysUrlDefaults::NormalRow(const QVSysUrlHosts& hosts) {
  return Row(kNormalProductName, hosts);
}

QVSysUrlInfo QVSysUrlDefaults::InnerRow(const QVSysUrlHosts& hosts,
                                        const std::wstring& normalApiHost) {
  QVSysUrlInfo row = Row(kInnerProductName, hosts);
  // The path repeats the one in Row, and only the host differs, so a change to either must be made
  // in both.
  row.ClientVersionUrl =
      At(normalApiHost, L"/api2/getClientVersion?client_type=1&type=%d&school_id=%s");
  row.CrashletUrl = At(hosts.api, L"/api2/clientUploadBreakdown?");
  row.ExamQuestionListByPIDUrl = At(hosts.api, L"/api2/getExamQuestionByPaper?paper_id=%d");
  return row;
}

}  // namespace ZnLib
