#ifndef SRC_WEBAPI_QV_FORWARDED_RESULT_H_
#define SRC_WEBAPI_QV_FORWARDED_RESULT_H_

#include <string>

namespace ZnLib {

// One row of table ForwardedResult: what names the result a student last
// had forwarded for one exam. Student is the local server's key of a result
// (the digest of its school, classroom, paper and student ids), Digest the
// digest of the result's text; neither the ids nor the text are kept.
struct QVForwardedResult {
  std::wstring Student;
  std::wstring Digest;
  // The forwarding's number (column Seq): a student's newer forwarding has
  // a higher one, and the oldest go first once there are too many. 0 when
  // stored: the number after the newest row's.
  uint64_t Sequence = 0;
  // The key of the student machine it came from (empty when unknown): past
  // the record's bound, the machine with the most rows loses its oldest.
  std::wstring Machine;
};

}  // namespace ZnLib

#endif  // SRC_WEBAPI_QV_FORWARDED_RESULT_H_
