#ifndef SRC_WEBAPI_QV_QUESTION_TYPE_TIPS_H_
#define SRC_WEBAPI_QV_QUESTION_TYPE_TIPS_H_

#include <string>

namespace ZnLib {

// Instruction texts shown with a question, indexed by internal type 0-11
// (type 12 has none). The parser picks the table: the generic one serves new
// singing and rhythm questions, single questions, and choice and matching
// questions everywhere. Rows without a text are empty, never absent.
constexpr int kQVQuestionTipsCount = 12;
extern const std::wstring QVQuestionTypeTips[kQVQuestionTipsCount];
extern const std::wstring QVQuestionTypeTipsGeneric[kQVQuestionTipsCount];

}  // namespace ZnLib

#endif  // SRC_WEBAPI_QV_QUESTION_TYPE_TIPS_H_
