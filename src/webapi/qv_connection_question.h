#ifndef SRC_WEBAPI_QV_CONNECTION_QUESTION_H_
#define SRC_WEBAPI_QV_CONNECTION_QUESTION_H_

#include <vector>

#include "src/webapi/qv_choice_question.h"
#include "src/webapi/qv_question_base.h"

namespace ZnLib {

// Matching (type 11): rows of items that the student connects with the
// mouse. Each row is a QVChoiceQuestion of which only the options count.
class QVConnectionQuestion : public QVQuestionBase {
 public:
  QVConnectionQuestion() = default;
  // Leaves rows alone: QVExamManager::Release frees them.
  ~QVConnectionQuestion() override = default;

  std::vector<QVChoiceQuestion*>* rows = nullptr;
};

}  // namespace ZnLib

#endif  // SRC_WEBAPI_QV_CONNECTION_QUESTION_H_
