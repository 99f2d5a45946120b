#ifndef SRC_WEBAPI_QV_RHYTHM_QUESTION_H_
#define SRC_WEBAPI_QV_RHYTHM_QUESTION_H_

#include "src/webapi/qv_question_base.h"

namespace ZnLib {

// Rhythm tapping on the space bar (types 8 and 9).
class QVRhythmQuestion : public QVQuestionBase {
 public:
  QVRhythmQuestion() = default;
  ~QVRhythmQuestion() override = default;

  int bpm = 80;
};

}  // namespace ZnLib

#endif  // SRC_WEBAPI_QV_RHYTHM_QUESTION_H_
