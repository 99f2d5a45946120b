#ifndef SRC_CLASSROOM_TAKING_TURNS_H_
#define SRC_CLASSROOM_TAKING_TURNS_H_

#include <cstdint>
#include <map>
#include <vector>

namespace ZnLib {

// Keys (student machines, students) taking turns at one thing at a time:
// the key whose wait began first goes first. A key that starts waiting
// joins behind every key already waiting, and the key served last joins
// behind those that came while it was served: keys that outside input can
// make up without end (a student id) never pass the ones waiting, and a
// machine sending one thing at a time, each while its last is served, gets
// no more turns than one waiting all along. Each waits at most one turn of
// every key that waited before it.
template <class Key>
class TakingTurns {
 public:
  // At the start of a round: the keys that wait now, in the order they
  // came. Those not yet placed join at the back in this order, then the key
  // served last (its turn has ended); those not among them are forgotten.
  void Waiting(const std::vector<Key>& keys) {
    std::map<Key, uint64_t> kept;
    bool served_waits = false;
    for (const Key& key : keys) {
      if (has_served_ && key == served_) {
        served_waits = true;
        continue;
      }
      if (kept.count(key) != 0) continue;
      auto placed = places_.find(key);
      kept[key] = placed == places_.end() ? ++last_ : placed->second;
    }
    if (served_waits) kept[served_] = ++last_;
    has_served_ = false;
    places_.swap(kept);
  }
  // Lower goes first; a key not waiting has none.
  uint64_t PlaceOf(const Key& key) const {
    auto placed = places_.find(key);
    return placed == places_.end() ? UINT64_MAX : placed->second;
  }
  // The key takes its turn; it goes to the back at the next round.
  void Served(const Key& key) {
    served_ = key;
    has_served_ = true;
  }

 private:
  std::map<Key, uint64_t> places_;
  uint64_t last_ = 0;
  Key served_{};
  bool has_served_ = false;
};

}  // namespace ZnLib

#endif  // SRC_CLASSROOM_TAKING_TURNS_H_
