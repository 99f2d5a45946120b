#ifndef COMMON_HOOKS_ZN_IPC_ERROR_H_
#define COMMON_HOOKS_ZN_IPC_ERROR_H_

#include <stdexcept>
#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// A failed exchange of ZNIpcClient: which step failed (the text) and the
// socket error at that moment.
class ZN_API ipc_error : public std::runtime_error {
 public:
  ipc_error(const std::string& text, int socketError);
  int GetErrorCode() const;

 private:
  int m_socketError;
};

}  // namespace ZnLib

#endif  // COMMON_HOOKS_ZN_IPC_ERROR_H_
