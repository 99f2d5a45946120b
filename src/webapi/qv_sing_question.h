#ifndef SRC_WEBAPI_QV_SING_QUESTION_H_
#define SRC_WEBAPI_QV_SING_QUESTION_H_

#include "src/webapi/qv_question_base.h"

namespace ZnLib {

// Singing questions (types 3-7 and 12), with the part of the music to sing.
class QVSingQuestion : public QVQuestionBase {
 public:
  QVSingQuestion() = default;
  ~QVSingQuestion() override = default;

  // Milliseconds into the music.
  int start_ms = 0;
  int end_ms = 0;
};

}  // namespace ZnLib

#endif  // SRC_WEBAPI_QV_SING_QUESTION_H_
