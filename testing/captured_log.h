#ifndef TESTING_CAPTURED_LOG_H_
#define TESTING_CAPTURED_LOG_H_

#include <mutex>
#include <vector>

#include <log4cplus/appender.h>
#include <log4cplus/spi/loggingevent.h>

namespace qvtest {

// Keeps the messages logged while it is attached to a logger: for the tests
// of code that reports a failure only in the log.
class CapturedLog : public log4cplus::Appender {
 public:
  ~CapturedLog() override { destructorImpl(); }
  void close() override {}
  std::vector<log4cplus::tstring> Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

 protected:
  void append(const log4cplus::spi::InternalLoggingEvent& event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(event.getMessage());
  }

 private:
  std::mutex mutex_;
  std::vector<log4cplus::tstring> messages_;
};

}  // namespace qvtest

#endif  // TESTING_CAPTURED_LOG_H_
