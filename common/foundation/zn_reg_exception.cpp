/*
 * Copies the details of a failed registry operation into the exception, while what() returns a
 * string literal and so neither allocates nor throws.
 */
#include "common/foundation/zn_reg_exception.h"

namespace ZnLib {

ZNRegException::ZNRegException(unsigned code, bool flag, const std::wstring& message,
                               const std::wstring& secondText, int number)
    : m_message(message), m_secondText(secondText), m_number(number), m_flag(flag), m_code(code) {}

ZNRegException::~ZNRegException() = default;

const char* ZNRegException::what() const noexcept { return "Operate registry failed"; }

}  // namespace ZnLib
