/*
 * Limits repeated log events to one report per interval for each pair of source and kind, counting
 * those held back in between. Note finds or makes the pair's record, and NoteLocked draws the
 * verdict from it and updates it. When the table is full and its oldest record is still within its
 * interval, new pairs share one record per kind in others_. One mutex guards all of this.
 */
#include "src/client/log_throttle.h"

#include <windows.h>

namespace ZnLib {

constexpr char LogThrottle::kOtherAddresses[];

LogThrottle::LogThrottle(size_t max_places, uint64_t interval_ms)
    : max_places_(max_places), interval_ms_(interval_ms) {}

void LogThrottle::SetClockForTesting(std::function<uint64_t()> clock) {
  std::lock_guard<std::mutex> lock(mutex_);
  clock_ = std::move(clock);
}

size_t LogThrottle::PlacesForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return places_.size();
}

uint64_t LogThrottle::HeldForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t held = 0;
  for (const auto& place : places_) held += place.second.held;
  for (const auto& other : others_) held += other.second.held;
  return held;
}

LogThrottle::Verdict LogThrottle::Note(const std::string& from, const std::string& kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t now = clock_ ? clock_() : GetTickCount64();
  const auto key = std::make_pair(from, kind);
  auto found = places_.find(key);
  if (found != places_.end()) return NoteLocked(found->second, false, from, now);

  if (places_.size() >= max_places_) {
    // The place whose interval began longest ago, if that interval is over:
    // its address has had its line, and what it held back is not lost.
    auto oldest = places_.end();
    for (auto it = places_.begin(); it != places_.end(); ++it) {
      if (oldest == places_.end() || it->second.since < oldest->second.since) oldest = it;
    }
    // With max_places_ zero, oldest stays end() and the shared record is used.
    if (oldest == places_.end() || now - oldest->second.since < interval_ms_) {
      auto other = others_.find(kind);
      const bool fresh = other == others_.end();
      if (fresh) other = others_.emplace(kind, Place()).first;
      return NoteLocked(other->second, fresh, kOtherAddresses, now);
    }
    // Must precede the erase, which invalidates oldest; a later summary for the shared record
    // includes this count.
    if (oldest->second.held != 0) others_[oldest->first.second].held += oldest->second.held;
    places_.erase(oldest);
  }
  return NoteLocked(places_[key], true, from, now);
}

// The caller must hold mutex_.
LogThrottle::Verdict LogThrottle::NoteLocked(Place& place, bool fresh, const std::string& from,
                                             uint64_t now) {
  Verdict verdict;
  if (!fresh && now - place.since < interval_ms_) {
    ++place.held;
    verdict.action = kHold;
    return verdict;
  }
  if (!fresh && place.held != 0) {
    verdict.action = kSummarise;
    // The current event counts too: with interval 1000 and since 5000, events at 5200 and 5900 are
    // held, and one at 6100 gives 3.
    verdict.count = place.held + 1;
    verdict.from = from;
  }
  place.since = now;
  place.held = 0;
  return verdict;
}

}  // namespace ZnLib
