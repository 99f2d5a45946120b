#ifndef COMMON_HOOKS_ZN_HOST_LOOKUP_H_
#define COMMON_HOOKS_ZN_HOST_LOOKUP_H_

#include <atomic>
#include <chrono>
#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Host name lookups that a stop does not wait for. A lookup cannot be
// interrupted, so it runs on a thread of its own and the caller waits for it
// in slices (to see its stop); one the caller gave up on is left to end by
// itself. The time-out is measured on the steady clock, however often the
// waits wake.
//
// What it guarantees: at most kMaxRunning lookup threads run at once, in the
// whole process. While that many are running (a resolver that does not
// answer holds them), a further lookup waits for one to end, within its
// own time and stop, and fails when none does: hung lookups never pile up a
// thread each running this library's code. A lookup whose thread does not
// start (no memory, no thread) fails and gives its place back.
class ZN_API ZNHostLookup {
 public:
  static constexpr unsigned kMaxRunning = 4;
  // The dotted address of a host, or "" when it does not resolve.
  using Resolver = std::string (*)(const std::string& host);
  using Clock = std::chrono::steady_clock::time_point (*)();
  // Called where a lookup's thread starts; may throw as a start can.
  using StartHook = void (*)();

  // The host's address as dotted text (a dotted host is its own). False
  // when it does not resolve, when giveUp turns true, and after timeoutMs,
  // whether waiting for a free lookup thread or for the lookup.
  static bool LookUp(const std::string& host, const std::atomic<bool>& giveUp, unsigned timeoutMs,
                     std::string& dotted);

  // null: the system's resolver again.
  static void SetResolverForTesting(Resolver resolver);
  // null: the steady clock again. Read for every time-out begun after.
  static void SetClockForTesting(Clock clock);
  // null: none.
  static void SetThreadStartHookForTesting(StartHook hook);
  // Lookup threads still running, given up on or not.
  static unsigned RunningForTesting();
};

}  // namespace ZnLib

#endif  // COMMON_HOOKS_ZN_HOST_LOOKUP_H_
