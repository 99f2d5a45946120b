#include "common/hooks/zn_host_lookup.h"

#include <winsock2.h>
#include <windows.h>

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

constexpr unsigned kSliceMs = 100;

std::string SystemResolver(const std::string& host) {
  const char* found = ZNSocket::gethostbyname(host.c_str());
  return found != nullptr ? std::string(found) : std::string();
}

// The running count and the resolver, shared by every lookup thread.
struct Pool {
  std::mutex mutex;
  std::condition_variable freed;
  unsigned running = 0;
  ZNHostLookup::Resolver resolver = nullptr;
};

Pool& ThePool() {
  // Never destroyed: a thread given up on may end after the statics.
  static Pool* pool = new Pool();
  return *pool;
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
  Pool& pool = ThePool();
  unsigned waited = 0;
  Resolver resolver = nullptr;
  {
    std::unique_lock<std::mutex> lock(pool.mutex);
    // The stop is read before each look at the count: a stop that comes
    // with a free thread starts no lookup.
    for (;;) {
      if (giveUp.load()) return false;
      if (pool.running < kMaxRunning) break;
      if (waited >= timeoutMs) {
        ZN_LOG_WARN(L"ZNHostLookup: every lookup thread is still running; the lookup fails");
        return false;
      }
      pool.freed.wait_for(lock, std::chrono::milliseconds(kSliceMs));
      waited += kSliceMs;
    }
    ++pool.running;
    resolver = pool.resolver != nullptr ? pool.resolver : &SystemResolver;
  }
  const auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host, resolver] {
      std::string found = resolver(host);
      {
        std::lock_guard<std::mutex> lock(lookup->mutex);
        lookup->dotted.swap(found);
        lookup->finished = true;
        lookup->done.notify_all();
      }
      Pool& pool = ThePool();
      std::lock_guard<std::mutex> lock(pool.mutex);
      --pool.running;
      pool.freed.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(pool.mutex);
    --pool.running;
    pool.freed.notify_all();
    return false;
  }
  std::unique_lock<std::mutex> lock(lookup->mutex);
  for (; !lookup->finished && waited < timeoutMs; waited += kSliceMs) {
    if (giveUp.load()) return false;
    lookup->done.wait_for(lock, std::chrono::milliseconds(kSliceMs));
  }
  if (!lookup->finished || lookup->dotted.empty()) return false;
  dotted = lookup->dotted;
  return true;
}

void ZNHostLookup::SetResolverForTesting(Resolver resolver) {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  pool.resolver = resolver;
}

unsigned ZNHostLookup::RunningForTesting() {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  return pool.running;
}

}  // namespace ZnLib
