#ifndef SRC_WEBAPI_QV_STUDENT_ANSWER_H_
#define SRC_WEBAPI_QV_STUDENT_ANSWER_H_

#include <cstdint>
#include <string>

namespace ZnLib {

// One row of table StudentAnswer: a student's result received by the local
// server and not yet forwarded. The result text is the row's key, so the
// same result received twice is stored once.
struct QVStudentAnswer {
  int64_t PaperId = 0;
  std::wstring AnswerParam;
};

}  // namespace ZnLib

#endif  // SRC_WEBAPI_QV_STUDENT_ANSWER_H_
