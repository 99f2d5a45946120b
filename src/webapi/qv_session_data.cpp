/*
 * Keeps the shared session in a function-local static, which C++ initialises once.
 */
#include "src/webapi/qv_session_data.h"

namespace ZnLib {

QVSessionData& QVSessionData::Instance() {
  static QVSessionData instance;
  return instance;
}

}  // namespace ZnLib
