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
};

}  // namespace ZnLib

#endif  // SRC_WEBAPI_QV_FORWARDED_RESULT_H_
