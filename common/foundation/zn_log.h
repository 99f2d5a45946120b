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

#define ZN_ROOT_LOGGER() ::log4cplus::Logger::getRoot()

#define ZN_LOG_DEBUG(stream) LOG4CPLUS_DEBUG(ZN_ROOT_LOGGER(), stream)
#define ZN_LOG_INFO(stream) LOG4CPLUS_INFO(ZN_ROOT_LOGGER(), stream)
#define ZN_LOG_WARN(stream) LOG4CPLUS_WARN(ZN_ROOT_LOGGER(), stream)
#define ZN_LOG_ERROR(stream) LOG4CPLUS_ERROR(ZN_ROOT_LOGGER(), stream)

#define ZN_LOGF_DEBUG(...) LOG4CPLUS_DEBUG_FMT(ZN_ROOT_LOGGER(), __VA_ARGS__)
#define ZN_LOGF_INFO(...) LOG4CPLUS_INFO_FMT(ZN_ROOT_LOGGER(), __VA_ARGS__)
#define ZN_LOGF_WARN(...) LOG4CPLUS_WARN_FMT(ZN_ROOT_LOGGER(), __VA_ARGS__)
#define ZN_LOGF_ERROR(...) LOG4CPLUS_ERROR_FMT(ZN_ROOT_LOGGER(), __VA_ARGS__)

#endif  // COMMON_FOUNDATION_ZN_LOG_H_
