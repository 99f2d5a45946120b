#ifndef SRC_CLIENT_LOG_THROTTLE_H_
#define SRC_CLIENT_LOG_THROTTLE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "common/foundation/zn_log.h"
#include "common/foundation/zn_string_convert.h"

namespace ZnLib {

// Thins out the log lines that requests from the classroom network cause,
// and those of a retry loop. The program's log is one bounded file that
// rolls over when full, so a student machine sending junk at full speed, or
// a worker retrying against a server that is down, must not cost a line per
// request (nor push the lines that matter out of the file).
//
// Per source address and kind of line the first line is written as ever;
// while the address keeps sending, the lines that follow within the
// interval are held back and counted, and the first one after it is
// replaced by a summary that says how many lines it stands for (itself
// included). So one address costs at most one line per kind and interval.
// An address that was quiet for a whole interval gets its next line written
// as ever.
//
// The table of (address, kind) places is bounded: a new one takes the place
// whose interval began longest ago, once that interval is over; while every
// place is within its interval, new addresses are counted together per kind
// as "other addresses". So a flood of fresh addresses (datagrams can carry
// any source) costs at most one line per place and interval, plus one per
// kind. Lines held
// back for an address whose place was taken are added to its kind's
// "other addresses" count; lines held back when the program ends are not
// reported.
//
// Kinds are the callers' own fixed texts, so their number is bounded by the
// code. Any thread.
class LogThrottle {
 public:
  static constexpr size_t kDefaultMaxPlaces = 64;
  static constexpr uint64_t kDefaultIntervalMs = 60 * 1000;
  // The address a summary names for lines of addresses that had no place.
  static constexpr char kOtherAddresses[] = "other addresses";

  enum Action { kWrite, kSummarise, kHold };
  struct Verdict {
    Action action = kWrite;
    uint64_t count = 0;  // kSummarise: the lines it stands for, this one included
    std::string from;    // kSummarise: the address, or kOtherAddresses
  };

  explicit LogThrottle(size_t max_places = kDefaultMaxPlaces,
                       uint64_t interval_ms = kDefaultIntervalMs);
  LogThrottle(const LogThrottle&) = delete;
  LogThrottle& operator=(const LogThrottle&) = delete;

  // A line of `kind` from `from` is due: what to do with it.
  Verdict Note(const std::string& from, const std::string& kind);

  // Milliseconds of a monotonic clock; GetTickCount64 unless a test sets one.
  void SetClockForTesting(std::function<uint64_t()> clock);
  // (address, kind) places in use, and lines held back and not yet reported.
  size_t PlacesForTesting();
  uint64_t HeldForTesting();

 private:
  struct Place {
    uint64_t since = 0;  // when its last line was written
    uint64_t held = 0;   // lines held back since
  };
  Verdict NoteLocked(Place& place, bool fresh, const std::string& from, uint64_t now);

  const size_t max_places_;
  const uint64_t interval_ms_;
  std::mutex mutex_;
  std::function<uint64_t()> clock_;
  std::map<std::pair<std::string, std::string>, Place> places_;  // (address, kind)
  std::map<std::string, Place> others_;                          // by kind
};

// Writes a line about `from` (a student machine's address, a result's
// digest, a server) that `write` writes, unless `throttle` holds it back;
// in place of the first line after some were held back, one line of `who`
// says how many lines like it there were. A retry loop keys its lines by
// what it retries (LogQuote's digest of a result), so a result that keeps
// failing costs one line per interval, and quotes the outside text it
// names through ZNLogQuote, so that line costs the same whatever the text.
template <class Write>
void LogThrottled(LogThrottle& throttle, const std::string& from, const char* kind,
                  const wchar_t* who, Write write) {
  const LogThrottle::Verdict verdict = throttle.Note(from, kind);
  if (verdict.action == LogThrottle::kWrite) {
    write();
  } else if (verdict.action == LogThrottle::kSummarise) {
    ZN_LOG_WARN(who << L" " << ZNStringConvert::CharToZNString(kind) << L": " << verdict.count
                    << L" more like this from "
                    << ZNStringConvert::CharToZNString(verdict.from.c_str()));
  }
}

}  // namespace ZnLib

#endif  // SRC_CLIENT_LOG_THROTTLE_H_
