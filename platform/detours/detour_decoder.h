#ifndef PLATFORM_DETOURS_DETOUR_DECODER_H_
#define PLATFORM_DETOURS_DETOUR_DECODER_H_

#include <stddef.h>
#include <stdint.h>

namespace qvdetours {

enum class CpuMode { k32, k64 };

// What the relocation of one instruction needs to know.
struct Instruction {
  size_t length = 0;
  // Position of a 32-bit field that counts from the instruction's end (a
  // rel32 branch or a RIP-relative displacement), or 0 when there is none.
  size_t relativeField = 0;
  // A branch with an 8- or 16-bit displacement: cannot be moved as it is.
  bool shortBranch = false;
  // Control never reaches the next instruction (ret, jmp, int3).
  bool endsFlow = false;
};

// Decodes the length and the position-dependent parts of the instruction at
// `code` (at most `available` bytes are read). False for bytes it does not
// know (VEX/EVEX encodings, truncated input, lengths over 15): a caller that
// must move the instruction then refuses.
bool DecodeInstruction(const uint8_t* code, size_t available, CpuMode mode, Instruction* out);

}  // namespace qvdetours

#endif  // PLATFORM_DETOURS_DETOUR_DECODER_H_
