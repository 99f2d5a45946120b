/*
 * Checks the trampoline bytes against made-up addresses, so nothing built here is ever run. The
 * tests feed short instruction sequences to BuildTrampoline and compare the moved bytes, the
 * re-aimed fields and the jump back, then cover the refusals and the reach of MakeJump. Fields are
 * read back and added to the end of their instruction, which checks the destination rather than a
 * fixed encoding.
 */
#include "platform/detours/detour_trampoline.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

namespace qvdetours {
namespace {

// Copies the field out, as it can start at an unaligned offset.
int32_t Rel32At(const uint8_t* p) {
  int32_t v = 0;
  memcpy(&v, p, 4);
  return v;
}

uint64_t Abs64At(const uint8_t* p) {
  uint64_t v = 0;
  memcpy(&v, p, 8);
  return v;
}

TEST(DetourTrampolineTest, MovesWholeInstructionsAndJumpsBack32) {
  // push ebp; mov ebp,esp; sub esp,10h; ... : 6 bytes moved to cover 5.
  const std::vector<uint8_t> code = {0x55, 0x8B, 0xEC, 0x83, 0xEC, 0x10, 0x53, 0x56};
  const uint64_t at = 0x77001000;
  const uint64_t tramp = 0x00300000;
  Trampoline t;
  ASSERT_EQ(0, BuildTrampoline(code.data(), code.size(), at, tramp, CpuMode::k32, &t));
  EXPECT_EQ(6u, t.moved);
  EXPECT_EQ(11u, t.length);
  EXPECT_EQ(0, memcmp(t.code, code.data(), 6));
  EXPECT_EQ(0xE9, t.code[6]);
  // The jump back takes bytes 6 to 10, so it counts from tramp + 11 and lands on the first
  // instruction that was not moved.
  EXPECT_EQ(static_cast<int32_t>(at + 6 - (tramp + 11)), Rel32At(t.code + 7));
  // Instructions of 1, 2 and 3 bytes start at offsets 0, 1 and 3. MoveThread relies on these marks
  // to shift a suspended thread only between whole instructions.
  const bool boundaries[] = {true, true, false, true, false, false};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(boundaries[i], t.boundary[i]) << i;
}

TEST(DetourTrampolineTest, ReaimsRel32Branches32) {
  // call rel32 as the first instruction: its aim must not move.
  const std::vector<uint8_t> code = {0xE8, 0x00, 0x01, 0x00, 0x00, 0xC3};
  const uint64_t at = 0x10000000;
  const uint64_t tramp = 0x7FFE0000;
  Trampoline t;
  ASSERT_EQ(0, BuildTrampoline(code.data(), code.size(), at, tramp, CpuMode::k32, &t));
  EXPECT_EQ(5u, t.moved);
  const uint32_t aim = static_cast<uint32_t>(at + 5 + 0x100);
  // Both sides are cut to 32 bits because addresses wrap in that mode.
  EXPECT_EQ(aim, static_cast<uint32_t>(tramp + 5 + Rel32At(t.code + 1)));
}

TEST(DetourTrampolineTest, ReaimsRipRelativeAndJumpsBackAbsolutely64) {
  // sub rsp,28h; mov rax,[rip+100h]
  const std::vector<uint8_t> code = {0x48, 0x83, 0xEC, 0x28, 0x48, 0x8B, 0x05, 0x00, 0x01, 0x00, 0x00, 0x90};
  const uint64_t at = 0x7FF812340000ull;
  const uint64_t tramp = at - 0x10000000;
  Trampoline t;
  ASSERT_EQ(0, BuildTrampoline(code.data(), code.size(), at, tramp, CpuMode::k64, &t));
  EXPECT_EQ(11u, t.moved);
  // The displacement sits at 4 + 3 = 7. With the trampoline 0x10000000 below the function it must
  // grow from 0x100 to 0x10000100 to reach the same data.
  EXPECT_EQ(at + 11 + 0x100, tramp + 11 + static_cast<int64_t>(Rel32At(t.code + 7)));
  const uint8_t jmp[] = {0xFF, 0x25, 0, 0, 0, 0};
  EXPECT_EQ(0, memcmp(t.code + 11, jmp, 6));
  // The address follows the 6-byte jmp: 11 + 6 = 17, and the whole ends at 11 + 14 = 25.
  EXPECT_EQ(at + 11, Abs64At(t.code + 17));
  EXPECT_EQ(25u, t.length);
}

// Each case trips a different check. The short jz sits at offset 2, still inside the five bytes to
// cover; the ret ends its function at 3 bytes; and in the last case push ebp decodes but the lone
// 8B behind it does not.
TEST(DetourTrampolineTest, RefusesWhatCannotMove) {
  const struct {
    const char* name;
    CpuMode mode;
    std::vector<uint8_t> code;
    uint64_t at;
    uint64_t tramp;
  } refused[] = {
      {"short jump in the prologue", CpuMode::k32, {0x85, 0xC9, 0x74, 0x10, 0x55, 0x8B, 0xEC}, 0x1000, 0x2000},
      {"function shorter than the patch", CpuMode::k32, {0x33, 0xC0, 0xC3, 0xCC, 0xCC, 0xCC}, 0x1000, 0x2000},
      {"undecodable bytes", CpuMode::k64, {0xC5, 0xF8, 0x77, 0xC3, 0xCC, 0xCC}, 0x1000, 0x2000},
      {"RIP-relative out of reach", CpuMode::k64, {0x48, 0x8B, 0x05, 0, 0, 0, 0, 0x90}, 0x7FF800000000ull,
       0x100000000ull},
      {"too few readable bytes", CpuMode::k32, {0x55, 0x8B}, 0x1000, 0x2000},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Trampoline t;
    EXPECT_EQ(ERROR_INVALID_BLOCK, BuildTrampoline(c.code.data(), c.code.size(), c.at, c.tramp, c.mode, &t));
  }
}

TEST(DetourTrampolineTest, JumpReachDependsOnMode) {
  uint8_t jump[kPatchSize];
  ASSERT_TRUE(MakeJump(0xFFFFF000u, 0x1000u, CpuMode::k32, jump));
  EXPECT_EQ(0xE9, jump[0]);
  EXPECT_EQ(0x1000u, static_cast<uint32_t>(0xFFFFF000u + 5 + Rel32At(jump + 1)));
  // The same kind of distance that wraps in 32-bit mode is refused here, being far beyond 2 GB.
  EXPECT_FALSE(MakeJump(0x7FF800000000ull, 0x10000ull, CpuMode::k64, jump));
  ASSERT_TRUE(MakeJump(0x7FF800000000ull, 0x7FF800000000ull - 0x1000, CpuMode::k64, jump));
  // 0x1000 back from the jump's start, plus the jump's own 5 bytes.
  EXPECT_EQ(-0x1005, Rel32At(jump + 1));
}

}  // namespace
}  // namespace qvdetours
