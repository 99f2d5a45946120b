#ifndef TESTING_PROCESS_MEMORY_H_
#define TESTING_PROCESS_MEMORY_H_

#include <windows.h>

#include <cstdint>

namespace qvtest {

// Private memory this process holds, reserved or committed: the address
// space its heaps and large blocks take. A 32-bit process runs out of that,
// whatever its working set (pages never touched are not in it), and a heap
// that keeps what it once grew to shows here after the blocks are freed.
inline uint64_t HeldPrivateBytes() {
  uint64_t total = 0;
  MEMORY_BASIC_INFORMATION region;
  for (const char* at = nullptr; VirtualQuery(at, &region, sizeof(region)) == sizeof(region);) {
    if (region.State != MEM_FREE && region.Type == MEM_PRIVATE) total += region.RegionSize;
    const char* next = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
    if (next <= at) break;  // the top of the address space
    at = next;
  }
  return total;
}

}  // namespace qvtest

#endif  // TESTING_PROCESS_MEMORY_H_
