/*
 * Builds the machine code of a detour as plain bytes, without touching the function or the slot,
 * so it can work for either mode in any process. BuildTrampoline copies whole instructions,
 * re-aims what depends on their position and ends with a jump back made by one of the two jump
 * writers. Addresses are passed as numbers, apart from the buffers that hold the bytes.
 */
#include "platform/detours/detour_trampoline.h"

#include <string.h>

namespace qvdetours {

namespace {

constexpr long kErrorInvalidBlock = 9;  // ERROR_INVALID_BLOCK

bool FitsRel32(int64_t value) { return value >= INT32_MIN && value <= INT32_MAX; }

// Distance between two addresses in the mode's address space: 32-bit
// arithmetic wraps, so every distance fits there.
bool Distance(uint64_t from, uint64_t to, CpuMode mode, int32_t* out) {
  if (mode == CpuMode::k32) {
    *out = static_cast<int32_t>(static_cast<uint32_t>(to) - static_cast<uint32_t>(from));
    return true;
  }
  const int64_t d = static_cast<int64_t>(to - from);
  if (!FitsRel32(d)) return false;
  *out = static_cast<int32_t>(d);
  return true;
}

}  // namespace

bool MakeJump(uint64_t from, uint64_t to, CpuMode mode, uint8_t out[kPatchSize]) {
  int32_t rel = 0;
  // The displacement counts from the end of the jump, hence from + kPatchSize. On failure `out` is
  // left as it was.
  if (!Distance(from + kPatchSize, to, mode, &rel)) return false;
  out[0] = 0xE9;
  memcpy(out + 1, &rel, 4);
  return true;
}

void MakeAbsoluteJump64(uint64_t to, uint8_t out[14]) {
  // A zero displacement makes the jump read its target from the 8 bytes right behind it, so no
  // register is changed.
  const uint8_t head[6] = {0xFF, 0x25, 0, 0, 0, 0};
  memcpy(out, head, 6);
  memcpy(out + 6, &to, 8);
}

long BuildTrampoline(const uint8_t* code, size_t available, uint64_t codeAddress,
                     uint64_t trampolineAddress, CpuMode mode, Trampoline* out) {
  *out = Trampoline();
  size_t pos = 0;
  while (pos < kPatchSize) {
    Instruction ins;
    if (!DecodeInstruction(code + pos, available - pos, mode, &ins)) return kErrorInvalidBlock;
    if (ins.shortBranch) return kErrorInvalidBlock;
    // A function that ends early leaves no room for the patch: xor eax,eax and ret take 3 bytes. A
    // jmp rel32 of exactly 5 bytes passes.
    if (ins.endsFlow && pos + ins.length < kPatchSize) return kErrorInvalidBlock;
    out->boundary[pos] = true;
    memcpy(out->code + pos, code + pos, ins.length);
    if (ins.relativeField != 0) {
      // The field counts from the instruction's end; the instruction keeps
      // its length, so only the distance between the two places changes.
      int32_t field = 0;
      memcpy(&field, code + pos + ins.relativeField, 4);
      const uint64_t aim = codeAddress + pos + ins.length + static_cast<int64_t>(field);
      int32_t moved = 0;
      // For a call at 0x10000000 with field 0x100 the aim is 0x10000105; the new field is that
      // minus the end of the moved call.
      if (!Distance(trampolineAddress + pos + ins.length, aim, mode, &moved)) return kErrorInvalidBlock;
      memcpy(out->code + pos + ins.relativeField, &moved, 4);
    }
    pos += ins.length;
  }
  out->moved = pos;
  if (mode == CpuMode::k32) {
    // The result needs no check, since every distance fits in 32-bit mode.
    MakeJump(trampolineAddress + pos, codeAddress + pos, mode, out->code + pos);
    out->length = pos + kPatchSize;
  } else {
    MakeAbsoluteJump64(codeAddress + pos, out->code + pos);
    out->length = pos + 14;
  }
  return 0;
}

}  // namespace qvdetours
