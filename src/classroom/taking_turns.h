#ifndef SRC_CLASSROOM_TAKING_TURNS_H_
#define SRC_CLASSROOM_TAKING_TURNS_H_

#include <cstdint>
#include <map>
#include <set>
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
//
// Kept up as keys come and go (Join, Leave), a round's start (NewRound) and
// each step through the order cost a logarithm of the keys waiting, not a
// pass over them: the result queue asks for every send with thousands of
// results waiting.
template <class Key>
class TakingTurns {
 public:
  // The key starts waiting, behind every key waiting already; one waiting
  // already keeps its place.
  void Join(const Key& key) {
    if (places_.count(key) == 0) PlaceLast(key);
  }
  // The key no longer waits: it is forgotten.
  void Leave(const Key& key) {
    auto placed = places_.find(key);
    if (placed == places_.end()) return;
    order_.erase(placed->second);
    places_.erase(placed);
  }
  // A round starts: the key served last (its turn has ended) goes behind
  // every key that joined until now.
  void NewRound() {
    if (!has_served_) return;
    has_served_ = false;
    if (places_.count(served_) != 0) {
      Leave(served_);
      PlaceLast(served_);
    }
  }
  // The key takes its turn; it goes to the back at the next round. Changes
  // no place: it may be called while stepping through the order.
  void Served(const Key& key) {
    served_ = key;
    has_served_ = true;
  }
  // Only the keys listed wait: those not yet placed join in this order, the
  // rest are forgotten.
  void Keep(const std::vector<Key>& keys) {
    const std::set<Key> waiting(keys.begin(), keys.end());
    for (auto placed = places_.begin(); placed != places_.end();) {
      if (waiting.count(placed->first) != 0) {
        ++placed;
        continue;
      }
      order_.erase(placed->second);
      placed = places_.erase(placed);
    }
    for (const Key& key : keys) Join(key);
  }
  // At the start of a round, for a caller that lists what waits each time:
  // the keys that wait now, in the order they came.
  void Waiting(const std::vector<Key>& keys) {
    Keep(keys);
    NewRound();
  }
  // Lower goes first; a key not waiting has none.
  uint64_t PlaceOf(const Key& key) const {
    auto placed = places_.find(key);
    return placed == places_.end() ? UINT64_MAX : placed->second;
  }
  bool Empty() const { return places_.empty(); }
  // The waiting keys, first first, from after `place` (0: from the first),
  // with each key's place, until `visit` gives true; whether it did. A walk
  // let go between its steps goes on where it was, with the keys that
  // joined meanwhile at its end (places are never given twice).
  template <class Step>
  bool VisitAfter(uint64_t place, Step&& visit) const {
    for (auto turn = order_.upper_bound(place); turn != order_.end(); ++turn) {
      if (visit(turn->first, turn->second)) return true;
    }
    return false;
  }

 private:
  void PlaceLast(const Key& key) {
    places_[key] = ++last_;
    order_.emplace(last_, key);
  }

  std::map<Key, uint64_t> places_;
  std::map<uint64_t, Key> order_;
  uint64_t last_ = 0;
  Key served_{};
  bool has_served_ = false;
};

}  // namespace ZnLib

#endif  // SRC_CLASSROOM_TAKING_TURNS_H_
