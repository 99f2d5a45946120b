/*
 * Keeps the text in std::runtime_error, where what() finds it, and the number beside it.
 */
#include "common/hooks/zn_ipc_error.h"

namespace ZnLib {

ipc_error::ipc_error(const std::string& text, int socketError)
    : std::runtime_error(text), m_socketError(socketError) {}

int ipc_error::GetErrorCode() const { return m_socketError; }

}  // namespace ZnLib
