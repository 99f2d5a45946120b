#ifndef TESTING_FAILING_LOG_H_
#define TESTING_FAILING_LOG_H_

#include <new>

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>

namespace qvtest {

// While it lives, every report to the root logger throws std::bad_alloc, as
// a report does when no memory is left for its message: for the tests that
// a failure's cleanup happens before its report, not after it.
class ScopedFailingLog {
 public:
  ScopedFailingLog() : appender_(new ThrowingAppender()), root_(log4cplus::Logger::getRoot()) {
    root_.addAppender(appender_);
  }
  ~ScopedFailingLog() { root_.removeAppender(appender_); }
  ScopedFailingLog(const ScopedFailingLog&) = delete;
  ScopedFailingLog& operator=(const ScopedFailingLog&) = delete;

 private:
  class ThrowingAppender : public log4cplus::Appender {
   public:
    ~ThrowingAppender() override { destructorImpl(); }
    void close() override {}

   protected:
    void append(const log4cplus::spi::InternalLoggingEvent&) override { throw std::bad_alloc(); }
  };

  const log4cplus::SharedAppenderPtr appender_;
  log4cplus::Logger root_;
};

}  // namespace qvtest

#endif  // TESTING_FAILING_LOG_H_
