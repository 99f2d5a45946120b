#ifndef PLATFORM_DETOURS_DETOUR_TRAMPOLINE_H_
#define PLATFORM_DETOURS_DETOUR_TRAMPOLINE_H_

#include <stddef.h>
#include <stdint.h>

#include "platform/detours/detour_decoder.h"

namespace qvdetours {

// The patch written over a function's start: jmp rel32.
constexpr size_t kPatchSize = 5;
// A trampoline slot: the moved instructions and the jump back, and on 64-bit
// the relay that the patch jumps to.
constexpr size_t kSlotSize = 64;
constexpr size_t kRelayOffset = 48;
// At most this many bytes of a function are read to move its first
// instructions (a 4-byte instruction followed by a 15-byte one).
constexpr size_t kMaxMoved = 4 + 15;

struct Trampoline {
  uint8_t code[kRelayOffset] = {};
  // Bytes of the trampoline in use.
  size_t length = 0;
  // Bytes of the function moved into the trampoline; moved instructions keep
  // their lengths, so an offset below this is the same in both places.
  size_t moved = 0;
  // Which offsets below `moved` start an instruction.
  bool boundary[kMaxMoved] = {};
};

// Builds the trampoline for the function whose first bytes are `code`
// (`available` of them readable), located at `codeAddress`, for a trampoline
// placed at `trampolineAddress`: whole instructions until kPatchSize bytes
// are covered, rel32 branches and RIP-relative displacements re-aimed, then a
// jump back behind them. Returns 0, or ERROR_INVALID_BLOCK for what cannot
// be moved: an unknown or short branch, an instruction that ends the function
// before kPatchSize bytes, a displacement that does not reach from the new
// place.
long BuildTrampoline(const uint8_t* code, size_t available, uint64_t codeAddress,
                     uint64_t trampolineAddress, CpuMode mode, Trampoline* out);

// The 5-byte jmp rel32 from `from` to `to` (both in the same mode's address
// space); false when the distance does not fit 32 bits in 64-bit mode.
bool MakeJump(uint64_t from, uint64_t to, CpuMode mode, uint8_t out[kPatchSize]);

// The 14-byte absolute jump of 64-bit mode (jmp [rip+0] and the address).
void MakeAbsoluteJump64(uint64_t to, uint8_t out[14]);

}  // namespace qvdetours

#endif  // PLATFORM_DETOURS_DETOUR_TRAMPOLINE_H_
