#include "common/hooks/zn_host_lookup.h"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/foundation/zn_log.h"
#include "common/hooks/zn_socket.h"

namespace ZnLib {

namespace {

// How long a wait goes without looking at its stop.
constexpr std::chrono::milliseconds kSlice(100);

std::string SystemResolver(const std::string& host) {
  const char* found = ZNSocket::gethostbyname(host.c_str());
  return found != nullptr ? std::string(found) : std::string();
}

std::chrono::steady_clock::time_point SteadyNow() { return std::chrono::steady_clock::now(); }

// The running count and the resolver, shared by every lookup thread.
struct Pool {
  std::mutex mutex;
  std::condition_variable freed;
  unsigned running = 0;
  ZNHostLookup::Resolver resolver = nullptr;
  ZNHostLookup::Clock clock = nullptr;
  ZNHostLookup::StartHook startHook = nullptr;
};

Pool& ThePool() {
  // Never destroyed: a thread given up on may end after the statics.
  static Pool* pool = new Pool();
  return *pool;
}

void FreeOne(Pool& pool) {
  std::lock_guard<std::mutex> lock(pool.mutex);
  --pool.running;
  pool.freed.notify_all();
}

// How long the next wait may last: a slice, or less when the deadline comes
// first; zero once it has passed. Wake-ups come early (a lookup ending
// elsewhere, a spurious one) or late, so only the clock tells what is left.
std::chrono::steady_clock::duration NextWait(ZNHostLookup::Clock now,
                                             std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - now();
  if (left <= std::chrono::steady_clock::duration::zero()) {
    return std::chrono::steady_clock::duration::zero();
  }
  return std::min<std::chrono::steady_clock::duration>(left, kSlice);
}

}  // namespace

bool ZNHostLookup::LookUp(const std::string& host, const std::atomic<bool>& giveUp,
                          unsigned timeoutMs, std::string& dotted) {
  if (inet_addr(host.c_str()) != INADDR_NONE) {
    dotted = host;
    return true;
  }
  struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::string dotted;
  };
  // Made before a thread is taken from the pool: a failure here holds none.
  std::shared_ptr<Lookup> lookup;
  try {
    lookup = std::make_shared<Lookup>();
  } catch (const std::bad_alloc&) {
    ZN_LOG_ERROR(L"ZNHostLookup: no memory for a lookup");
    return false;
  }
  Pool& pool = ThePool();
  Resolver resolver = nullptr;
  StartHook startHook = nullptr;
  Clock now = nullptr;
  std::chrono::steady_clock::time_point deadline;
  {
    std::unique_lock<std::mutex> lock(pool.mutex);
    now = pool.clock != nullptr ? pool.clock : &SteadyNow;
    deadline = now() + std::chrono::milliseconds(timeoutMs);
    // The stop is read before each look at the count: a stop that comes
    // with a free thread starts no lookup.
    for (;;) {
      if (giveUp.load()) return false;
      if (pool.running < kMaxRunning) break;
      const auto wait = NextWait(now, deadline);
      if (wait == std::chrono::steady_clock::duration::zero()) {
        ZN_LOG_WARN(L"ZNHostLookup: every lookup thread is still running; the lookup fails");
        return false;
      }
      pool.freed.wait_for(lock, wait);
    }
    ++pool.running;
    resolver = pool.resolver != nullptr ? pool.resolver : &SystemResolver;
    startHook = pool.startHook;
  }
  // From here the thread taken is given back on every path: by the lookup's
  // thread when it ends, here when it does not start.
  try {
    if (startHook != nullptr) startHook();
    std::thread([lookup, host, resolver] {
      std::string found;
      try {
        found = resolver(host);
      } catch (const std::exception&) {
        // No memory for the answer: the host reads as not resolved.
        found.clear();
      }
      {
        std::lock_guard<std::mutex> lock(lookup->mutex);
        lookup->dotted.swap(found);
        lookup->finished = true;
        lookup->done.notify_all();
      }
      FreeOne(ThePool());
    }).detach();
  } catch (const std::exception& error) {
    // Given back first: with no memory left, the report may throw as well.
    FreeOne(pool);
    ZN_LOG_ERROR(L"ZNHostLookup: the lookup thread did not start: " << error.what());
    return false;
  }
  std::unique_lock<std::mutex> lock(lookup->mutex);
  while (!lookup->finished) {
    if (giveUp.load()) return false;
    const auto wait = NextWait(now, deadline);
    if (wait == std::chrono::steady_clock::duration::zero()) return false;
    lookup->done.wait_for(lock, wait);
  }
  if (lookup->dotted.empty()) return false;
  // The thread is done with it.
  dotted.swap(lookup->dotted);
  return true;
}

void ZNHostLookup::SetResolverForTesting(Resolver resolver) {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  pool.resolver = resolver;
}

void ZNHostLookup::SetClockForTesting(Clock clock) {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  pool.clock = clock;
}

void ZNHostLookup::SetThreadStartHookForTesting(StartHook hook) {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  pool.startHook = hook;
}

unsigned ZNHostLookup::RunningForTesting() {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  return pool.running;
}

}  // namespace ZnLib
