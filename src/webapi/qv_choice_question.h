#ifndef SRC_WEBAPI_QV_CHOICE_QUESTION_H_
#define SRC_WEBAPI_QV_CHOICE_QUESTION_H_

#include <vector>

#include "src/webapi/qv_question_base.h"
#include "src/webapi/qv_question_option.h"

namespace ZnLib {

// Single choice, multiple choice and true or false (types 1, 2, 10); also
// one row of items of a matching question, which uses only its options.
class QVChoiceQuestion : public QVQuestionBase {
 public:
  QVChoiceQuestion() = default;
  // Leaves options alone: QVExamManager::Release frees them.
  ~QVChoiceQuestion() override = default;

  // In reply order until the exam manager shuffles them; may be null or
  // empty.
  std::vector<QVQuestionOption*>* options = nullptr;
};

}  // namespace ZnLib

#endif  // SRC_WEBAPI_QV_CHOICE_QUESTION_H_
