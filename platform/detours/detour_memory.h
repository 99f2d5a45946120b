#ifndef PLATFORM_DETOURS_DETOUR_MEMORY_H_
#define PLATFORM_DETOURS_DETOUR_MEMORY_H_

#include <stddef.h>
#include <stdint.h>

#include "platform/detours/detour_decoder.h"

namespace qvdetours {

// The mode of the code this process runs.
constexpr CpuMode kNativeMode = sizeof(void*) == 8 ? CpuMode::k64 : CpuMode::k32;

// An executable, read-only trampoline slot of kSlotSize bytes (never across
// a page boundary); in 64-bit processes it
// lies within reach of a rel32 jump from `nearby`. Slots are never freed: a
// call already on its way through one must stay valid. Null when no memory
// is left (in reach). Not thread-safe: callers hold the transaction.
uint8_t* AllocateSlot(const void* nearby);

// Makes a slot writable for the caller's writes (false, with the error
// set, when it can't be); SealSlot makes it executable and read-only again
// and flushes it (false, with the error set, when it can't be: the slot must
// then not be used). A slot is never writable and executable for longer.
bool OpenSlot(uint8_t* slot);
[[nodiscard]] bool SealSlot(uint8_t* slot);
// Makes the next `count` SealSlot calls fail, as a refused protect does.
void FailSealsForTesting(int count);

// Copies `size` bytes at `address` into `out` when all of them are readable
// committed memory; false otherwise.
bool ReadMemory(const void* address, size_t size, void* out);

// The destination of the jump at `address` (an import thunk's jmp [mem],
// jmp rel32/rel8, either behind a hot-patch no-op or, on 32-bit, behind
// the no-op frame of Wine's thunks), or null when it starts
// with none or the memory is not readable.
uint8_t* FollowOneJump(uint8_t* address);

// How many jumps FollowJumps follows at most.
constexpr int kMaxHops = 16;

// Follows the jumps at a function's address to the code every caller
// reaches: import thunks (jmp [mem]), jmp rel32/rel8, and a hot-patch no-op
// in front of such a jump. Returns `address` itself when it starts with none.
uint8_t* FollowJumps(uint8_t* address);

}  // namespace qvdetours

#endif  // PLATFORM_DETOURS_DETOUR_MEMORY_H_
