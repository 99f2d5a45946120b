#ifndef SRC_WEBAPI_QV_STUDENT_ANSWER_H_
#define SRC_WEBAPI_QV_STUDENT_ANSWER_H_

#include <cstdint>
#include <string>

namespace ZnLib {

// One row of table StudentAnswer: a copy of a student's result received by
// the local server and not yet forwarded. The text and the copy's entry in
// the result spool are the row's key: the same result received twice while
// the first still waits has a row per copy, and a copy stored twice is
// stored once. Entry 0 is a row of an older layout, one per text.
struct QVStudentAnswer {
  int64_t PaperId = 0;
  std::wstring AnswerParam;
  uint64_t Entry = 0;
  // Only on the row of a forwarded copy (message 1037): the number its
  // forwarding goes under in the record of forwarded results (0 for none),
  // and the key of the machine it came from (empty when unknown).
  uint64_t Forwarding = 0;
  std::wstring Machine;
};

}  // namespace ZnLib

#endif  // SRC_WEBAPI_QV_STUDENT_ANSWER_H_
