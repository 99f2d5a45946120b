#ifndef COMMON_FOUNDATION_LOG_IMPL_H_
#define COMMON_FOUNDATION_LOG_IMPL_H_

#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Sets up the shared log of every program: log4cplus's root logger at debug
// level, appending to one file. Each line carries the time, the thread, the
// level, the message, the source file, the line and the function signature
// (see zn_log.h for the macros that fill those in).
//
// The file is opened for appending and shared for reading, so another process
// (the log upload) can read it while a program writes. Init may be called
// again with another path; the old appender is replaced.
//
// The file is bounded as a whole: once it passes its size it is renamed to
// "<file>.1" (the one older file kept, replacing the last) and started
// afresh, so the log and its older file together take about twice the size,
// whatever the programs write. The several programs that write the same
// file take turns through the lock file "<file>.lock": each line goes to
// the file's end as it is then, and the file is rolled over once, by
// whichever program finds it full. Where another program holds the file
// open so that it cannot be renamed, the file is emptied in place instead:
// older lines are lost then, never the bound.
class ZN_API LogImpl {
 public:
  static LogImpl& Instance();

  LogImpl(const LogImpl&) = delete;
  LogImpl& operator=(const LogImpl&) = delete;

  // The size at which the file rolls over; the logging library takes no
  // less than 200 KiB.
  static constexpr long kDefaultMaxFileBytes = 8L * 1024 * 1024;

  // Creates the file if needed (not its folder: the caller creates that).
  // Returns false, and leaves logging as it was, when the file can't be opened.
  bool Init(const std::wstring& log_file_path, long max_file_bytes = kDefaultMaxFileBytes);

  // Flushes and closes the file. Logging after Release goes nowhere, quietly.
  void Release();

  bool IsInitialized() const { return initialized_; }

 private:
  LogImpl() = default;
  ~LogImpl() = default;

  bool initialized_ = false;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_LOG_IMPL_H_
