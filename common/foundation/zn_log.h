#ifndef COMMON_FOUNDATION_ZN_LOG_H_
#define COMMON_FOUNDATION_ZN_LOG_H_

// Logging macros of the whole system. They write to log4cplus's root logger,
// which LogImpl points at the shared log file; the macros capture the source
// file, the line and the function signature of the caller.
//
//   ZN_LOG_INFO(L"connected to " << host << L":" << port);
//   ZN_LOGF_ERROR(L"open %s failed (%d)", path.c_str(), error);
//
// The stream forms take wide text; the printf forms follow the platform's
// wide printf ("%s" takes a wide string).

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include "common/foundation/zn_kept_error.h"

#define ZN_ROOT_LOGGER() ::log4cplus::Logger::getRoot()

// The bodies of log4cplus's macros, with the thread's last error code put
// back before the caller's arguments are read and again after the line: a
// caller that logs GetLastError() gets the code of its own failed call, not
// the 0 the logger's thread-local lookups leave.
#define ZN_LOG_AT_(level, stream)                                                   \
  do {                                                                              \
    const ::ZnLib::KeptError zn_kept_error_;                                        \
    const ::log4cplus::Logger zn_logger_ = ZN_ROOT_LOGGER();                        \
    if (zn_logger_.isEnabledFor(::log4cplus::level)) {                              \
      LOG4CPLUS_MACRO_INSTANTIATE_OSTRINGSTREAM(zn_log_text_);                      \
      zn_kept_error_.Restore();                                                     \
      zn_log_text_ << stream;                                                       \
      ::log4cplus::detail::macro_forced_log(zn_logger_, ::log4cplus::level,         \
                                            zn_log_text_.str(), LOG4CPLUS_MACRO_FILE(), \
                                            __LINE__, LOG4CPLUS_MACRO_FUNCTION());  \
    }                                                                               \
  } while (0)

#define ZN_LOGF_AT_(level, ...)                                                     \
  do {                                                                              \
    const ::ZnLib::KeptError zn_kept_error_;                                        \
    const ::log4cplus::Logger zn_logger_ = ZN_ROOT_LOGGER();                        \
    if (zn_logger_.isEnabledFor(::log4cplus::level)) {                              \
      LOG4CPLUS_MACRO_INSTANTIATE_SNPRINTF_BUF(zn_log_buffer_);                     \
      zn_kept_error_.Restore();                                                     \
      const ::log4cplus::tchar* zn_log_text_ = zn_log_buffer_.print(__VA_ARGS__);   \
      ::log4cplus::detail::macro_forced_log(zn_logger_, ::log4cplus::level,         \
                                            zn_log_text_, LOG4CPLUS_MACRO_FILE(),   \
                                            __LINE__, LOG4CPLUS_MACRO_FUNCTION());  \
    }                                                                               \
  } while (0)

#define ZN_LOG_DEBUG(stream) ZN_LOG_AT_(DEBUG_LOG_LEVEL, stream)
#define ZN_LOG_INFO(stream) ZN_LOG_AT_(INFO_LOG_LEVEL, stream)
#define ZN_LOG_WARN(stream) ZN_LOG_AT_(WARN_LOG_LEVEL, stream)
#define ZN_LOG_ERROR(stream) ZN_LOG_AT_(ERROR_LOG_LEVEL, stream)

#define ZN_LOGF_DEBUG(...) ZN_LOGF_AT_(DEBUG_LOG_LEVEL, __VA_ARGS__)
#define ZN_LOGF_INFO(...) ZN_LOGF_AT_(INFO_LOG_LEVEL, __VA_ARGS__)
#define ZN_LOGF_WARN(...) ZN_LOGF_AT_(WARN_LOG_LEVEL, __VA_ARGS__)
#define ZN_LOGF_ERROR(...) ZN_LOGF_AT_(ERROR_LOG_LEVEL, __VA_ARGS__)

#endif  // COMMON_FOUNDATION_ZN_LOG_H_
