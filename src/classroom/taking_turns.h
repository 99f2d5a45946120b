#ifndef SRC_CLASSROOM_TAKING_TURNS_H_
#define SRC_CLASSROOM_TAKING_TURNS_H_

#include <cstdint>
#include <map>
#include <vector>

namespace ZnLib {

// Keys (student machines, students) taking turns at one thing at a time:
// the key served longest ago goes first. A key that starts waiting joins
// behind every key already waiting, so keys that outside input can make up
// without end (a student id) never pass the ones waiting: each waits at most
// one turn of every key that waited before it.
template <class Key>
class TakingTurns {
 public:
  // The keys that wait now, in the order they came: those not yet placed
  // join at the back in this order; those not among them are forgotten.
  void Waiting(const std::vector<Key>& keys) {
    std::map<Key, uint64_t> kept;
    for (const Key& key : keys) {
      if (kept.count(key) != 0) continue;
      auto placed = places_.find(key);
      kept[key] = placed == places_.end() ? ++last_ : placed->second;
    }
    places_.swap(kept);
  }
  // Lower goes first; a key not waiting has none.
  uint64_t PlaceOf(const Key& key) const {
    auto placed = places_.find(key);
    return placed == places_.end() ? UINT64_MAX : placed->second;
  }
  // The key took its turn: back behind every other.
  void Served(const Key& key) { places_[key] = ++last_; }

 private:
  std::map<Key, uint64_t> places_;
  uint64_t last_ = 0;
};

}  // namespace ZnLib

#endif  // SRC_CLASSROOM_TAKING_TURNS_H_
