#ifndef SRC_WEBAPI_QV_QUESTION_OPTION_H_
#define SRC_WEBAPI_QV_QUESTION_OPTION_H_

#include <string>

namespace ZnLib {

// One answer option of a choice question, or one item of a matching row.
struct QVQuestionOption {
  enum Kind {
    kText = 0,
    kImage = 1,
    kAudio = 2,
  };

  int kind = kText;
  // Position of the option in its JSON array; the shuffle of the exam
  // manager moves the option, not this number, so answers still match.
  int index = 0;
  // The text itself (kText), or the local path of the image or audio file.
  std::wstring text;
};

}  // namespace ZnLib

#endif  // SRC_WEBAPI_QV_QUESTION_OPTION_H_
