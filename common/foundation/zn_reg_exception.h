#ifndef COMMON_FOUNDATION_ZN_REG_EXCEPTION_H_
#define COMMON_FOUNDATION_ZN_REG_EXCEPTION_H_

#include <exception>
#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// The registry error that stops a registry installation: the Win32 code of
// the failed call, whether opening a key for writing failed, the failing
// key's full path or a message, a second text and a number. what() is always
// "Operate registry failed"; the details are in the fields.
class ZN_API ZNRegException : public std::exception {
 public:
  explicit ZNRegException(unsigned code = 0, bool flag = false, const std::wstring& message = std::wstring(),
                          const std::wstring& secondText = std::wstring(), int number = 0);
  ~ZNRegException() override;

  const char* what() const noexcept override;

  unsigned GetCode() const { return m_code; }
  bool GetFlag() const { return m_flag; }
  const std::wstring& GetMessage() const { return m_message; }
  const std::wstring& GetSecondText() const { return m_secondText; }
  int GetNumber() const { return m_number; }

 private:
  std::wstring m_message;
  std::wstring m_secondText;
  int m_number;
  bool m_flag;
  unsigned m_code;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_REG_EXCEPTION_H_
