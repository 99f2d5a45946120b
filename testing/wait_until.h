#ifndef TESTING_WAIT_UNTIL_H_
#define TESTING_WAIT_UNTIL_H_

#include <windows.h>

#include <chrono>

namespace qvtest {

// Polls `done` every millisecond until it holds or `ms` pass; true when it
// held. For tests that watch another thread reach a state.
template <typename Predicate>
bool WaitUntil(Predicate done, int ms = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    Sleep(1);
  }
  return true;
}

}  // namespace qvtest

#endif  // TESTING_WAIT_UNTIL_H_
