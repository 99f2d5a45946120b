#ifndef SRC_WEBAPI_QV_START_EXAM_PARAM_H_
#define SRC_WEBAPI_QV_START_EXAM_PARAM_H_

#include <string>

namespace ZnLib {

// Payload of WM_QV_JS_START_EXAM: the paper the page starts and the page's
// text for the exam, in UTF-8 as the page gave it.
struct QVStartExamParam {
  int paper_id = 0;
  std::string text;
};

}  // namespace ZnLib

#endif  // SRC_WEBAPI_QV_START_EXAM_PARAM_H_
