/*
 * Ties each column name of table SysUrl to the field that holds it, so that code can walk a row in
 * a loop. For a given row, kColumns[4].name is "TeacherLoginUrl" and row.*kColumns[4].field is
 * that address.
 */
#include "src/webapi/qv_sys_url_info.h"

namespace ZnLib {

// ProductName must stay at index 0, since loops over the addresses start at 1. A name paired with
// the wrong field still compiles, as all fields have the same type.
const QVSysUrlInfo::Column QVSysUrlInfo::kColumns[] = {
    {"ProductName", &QVSysUrlInfo::ProductName},
    {"ClientVersionUrl", &QVSysUrlInfo::ClientVersionUrl},
    {"StudentInfoUploadUrl", &QVSysUrlInfo::StudentInfoUploadUrl},
    {"StudentInfoConformUrl", &QVSysUrlInfo::StudentInfoConformUrl},
    {"TeacherLoginUrl", &QVSysUrlInfo::TeacherLoginUrl},
    {"HomepageUrl", &QVSysUrlInfo::HomepageUrl},
    {"ExamMonitorUrl", &QVSysUrlInfo::ExamMonitorUrl},
    {"StudentInfoDetailUrl", &QVSysUrlInfo::StudentInfoDetailUrl},
    {"VerificationCodeMsgUrl", &QVSysUrlInfo::VerificationCodeMsgUrl},
    {"VerificationCodeCheckUrl", &QVSysUrlInfo::VerificationCodeCheckUrl},
    {"PasswordResetUrl", &QVSysUrlInfo::PasswordResetUrl},
    {"StudentLoginUrl", &QVSysUrlInfo::StudentLoginUrl},
    {"ExamQuestionListUrl", &QVSysUrlInfo::ExamQuestionListUrl},
    {"ExamQuestionUrl", &QVSysUrlInfo::ExamQuestionUrl},
    {"ExamStatusUrl", &QVSysUrlInfo::ExamStatusUrl},
    {"ExamResultListUrl", &QVSysUrlInfo::ExamResultListUrl},
    {"ExamResultUrl", &QVSysUrlInfo::ExamResultUrl},
    {"FileUploadUrl", &QVSysUrlInfo::FileUploadUrl},
    {"CrashletUrl", &QVSysUrlInfo::CrashletUrl},
    {"ServerCfgUrl", &QVSysUrlInfo::ServerCfgUrl},
    {"ShowResultUrl", &QVSysUrlInfo::ShowResultUrl},
    {"StatisticsUrl", &QVSysUrlInfo::StatisticsUrl},
    {"StudentHeardUrl", &QVSysUrlInfo::StudentHeardUrl},
    {"WebLoginUrl", &QVSysUrlInfo::WebLoginUrl},
    {"ExamQuestionListByPIDUrl", &QVSysUrlInfo::ExamQuestionListByPIDUrl},
};

// Computed here because the header declares the array without a size, so sizeof works only after
// the initialiser above. It gives 25 and follows added entries by itself.
const size_t QVSysUrlInfo::kColumnCount = sizeof(kColumns) / sizeof(kColumns[0]);

}  // namespace ZnLib
