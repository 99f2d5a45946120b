/*
 * Table-driven checks of DecodeInstruction in 32-bit and 64-bit mode. One table pairs instruction
 * bytes with the length, relative field and branch flags the decoder must report; a second lists
 * bytes it must turn down. The last test decodes the same two bytes in both modes. These results
 * matter to BuildTrampoline, which copies instructions by the reported length and rewrites four
 * bytes at the reported field, so a wrong number here would mean broken code there.
 */
#include "platform/detours/detour_decoder.h"

#include <gtest/gtest.h>

#include <vector>

namespace qvdetours {
namespace {

// One instruction and the result expected for it. The bytes may run past the instruction: "mov
// edi,edi" carries a third byte, 0x55, yet must report length 2. Neighbouring cases differ in one
// decoding rule: F6 45 08 01 (test) has an immediate and takes 4 bytes, while F7 55 08 (not) has
// none and takes 3. FF 25 names an absolute address in 32-bit mode, so its relativeField is 0, but
// a RIP-relative one in 64-bit mode, where the field is at 2.
struct Case {
  const char* name;
  CpuMode mode;
  std::vector<uint8_t> bytes;
  size_t length;
  size_t relativeField;
  bool shortBranch;
  bool endsFlow;
};

// Prologues and instructions as compilers and Wine's own libraries emit them.
const Case kCases[] = {
    {"mov edi,edi", CpuMode::k32, {0x8B, 0xFF, 0x55}, 2, 0, false, false},
    {"push ebp", CpuMode::k32, {0x55, 0x8B, 0xEC}, 1, 0, false, false},
    {"sub esp,imm8", CpuMode::k32, {0x83, 0xEC, 0x18}, 3, 0, false, false},
    {"sub esp,imm32", CpuMode::k32, {0x81, 0xEC, 0x00, 0x01, 0x00, 0x00}, 6, 0, false, false},
    {"mov eax,fs:[18h]", CpuMode::k32, {0x64, 0xA1, 0x18, 0x00, 0x00, 0x00}, 6, 0, false, false},
    {"lea ecx,[esp+4]", CpuMode::k32, {0x8D, 0x4C, 0x24, 0x04}, 4, 0, false, false},
    {"cmp dword [abs],0", CpuMode::k32, {0x83, 0x3D, 0x44, 0x33, 0x22, 0x11, 0x00}, 7, 0, false, false},
    {"mov eax,[eax*4+abs]", CpuMode::k32, {0x8B, 0x04, 0x85, 0x00, 0x10, 0x40, 0x00}, 7, 0, false, false},
    {"mov word [ebp-8],1", CpuMode::k32, {0x66, 0xC7, 0x45, 0xF8, 0x01, 0x00}, 6, 0, false, false},
    {"movzx eax,byte [ebp+8]", CpuMode::k32, {0x0F, 0xB6, 0x45, 0x08}, 4, 0, false, false},
    {"push imm32", CpuMode::k32, {0x68, 0x78, 0x56, 0x34, 0x12}, 5, 0, false, false},
    {"mov eax,imm32", CpuMode::k32, {0xB8, 0x01, 0x00, 0x00, 0x00}, 5, 0, false, false},
    {"mov eax,[moffs32]", CpuMode::k32, {0xA1, 0x44, 0x33, 0x22, 0x11}, 5, 0, false, false},
    {"16-bit address [bp+2]", CpuMode::k32, {0x67, 0x8B, 0x46, 0x02}, 4, 0, false, false},
    {"test byte [ebp+8],1", CpuMode::k32, {0xF6, 0x45, 0x08, 0x01}, 4, 0, false, false},
    {"not dword [ebp+8]", CpuMode::k32, {0xF7, 0x55, 0x08}, 3, 0, false, false},
    {"call rel32", CpuMode::k32, {0xE8, 0x10, 0x00, 0x00, 0x00}, 5, 1, false, false},
    {"jmp rel32", CpuMode::k32, {0xE9, 0x10, 0x00, 0x00, 0x00}, 5, 1, false, true},
    {"jz rel32", CpuMode::k32, {0x0F, 0x84, 0x10, 0x00, 0x00, 0x00}, 6, 2, false, false},
    {"jz rel8", CpuMode::k32, {0x74, 0x05}, 2, 0, true, false},
    {"jmp rel8", CpuMode::k32, {0xEB, 0x05}, 2, 0, true, true},
    {"loop rel8", CpuMode::k32, {0xE2, 0xFE}, 2, 0, true, false},
    {"ret 8", CpuMode::k32, {0xC2, 0x08, 0x00}, 3, 0, false, true},
    {"ret", CpuMode::k32, {0xC3}, 1, 0, false, true},
    {"jmp [abs32]", CpuMode::k32, {0xFF, 0x25, 0x00, 0x20, 0x40, 0x00}, 6, 0, false, true},
    {"inc eax", CpuMode::k32, {0x40}, 1, 0, false, false},
    {"enter 8,0", CpuMode::k32, {0xC8, 0x08, 0x00, 0x00}, 4, 0, false, false},
    {"sub rsp,28h", CpuMode::k64, {0x48, 0x83, 0xEC, 0x28}, 4, 0, false, false},
    {"mov [rsp+8],rbx", CpuMode::k64, {0x48, 0x89, 0x5C, 0x24, 0x08}, 5, 0, false, false},
    {"mov rax,[rip+d]", CpuMode::k64, {0x48, 0x8B, 0x05, 0x10, 0x00, 0x00, 0x00}, 7, 3, false, false},
    {"mov dword [rip+d],imm32", CpuMode::k64, {0xC7, 0x05, 1, 0, 0, 0, 2, 0, 0, 0}, 10, 2, false, false},
    {"cmp dword [rip+d],0", CpuMode::k64, {0x83, 0x3D, 1, 0, 0, 0, 0x00}, 7, 2, false, false},
    {"mov rax,imm64", CpuMode::k64, {0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}, 10, 0, false, false},
    {"mov eax,imm32 (no REX.W)", CpuMode::k64, {0xB8, 1, 2, 3, 4}, 5, 0, false, false},
    {"mov rax,[moffs64]", CpuMode::k64, {0x48, 0xA1, 1, 2, 3, 4, 5, 6, 7, 8}, 10, 0, false, false},
    {"jmp [rip+d]", CpuMode::k64, {0xFF, 0x25, 0x10, 0x00, 0x00, 0x00}, 6, 2, false, true},
    {"rex.w jmp [rip+d]", CpuMode::k64, {0x48, 0xFF, 0x25, 0x10, 0x00, 0x00, 0x00}, 7, 3, false, true},
    {"lea rsp,[rsp+0]", CpuMode::k64, {0x48, 0x8D, 0xA4, 0x24, 0, 0, 0, 0}, 8, 0, false, false},
    {"push rbx", CpuMode::k64, {0x40, 0x53}, 2, 0, false, false},
    {"push r15", CpuMode::k64, {0x41, 0x57}, 2, 0, false, false},
    {"mov r11,rsp", CpuMode::k64, {0x4C, 0x8B, 0xDC}, 3, 0, false, false},
    {"nop word", CpuMode::k64, {0x66, 0x0F, 0x1F, 0x44, 0x00, 0x00}, 6, 0, false, false},
    {"nop dword", CpuMode::k64, {0x0F, 0x1F, 0x80, 0, 0, 0, 0}, 7, 0, false, false},
    {"endbr64", CpuMode::k64, {0xF3, 0x0F, 0x1E, 0xFA}, 4, 0, false, false},
    {"lea rcx,[rip+d]", CpuMode::k64, {0x48, 0x8D, 0x0D, 1, 0, 0, 0}, 7, 3, false, false},
    {"call rel32", CpuMode::k64, {0xE8, 1, 0, 0, 0}, 5, 1, false, false},
    {"movaps [rsp+20h],xmm6", CpuMode::k64, {0x0F, 0x29, 0x74, 0x24, 0x20}, 5, 0, false, false},
    {"pshufd xmm0,xmm1,0", CpuMode::k64, {0x66, 0x0F, 0x70, 0xC1, 0x00}, 5, 0, false, false},
    {"[rsp] in 32-bit addressing", CpuMode::k64, {0x67, 0x8B, 0x04, 0x24}, 4, 0, false, false},
};

TEST(DetourDecoderTest, DecodesLengthsAndRelativeFields) {
  for (const Case& c : kCases) {
    // Adds the case name to a failure message, since the assertions below are shared by the whole
    // table.
    SCOPED_TRACE(c.name);
    Instruction ins;
    // A refusal ends the whole test here, because the fields checked below would mean nothing; the
    // EXPECT lines let the remaining cases run.
    ASSERT_TRUE(DecodeInstruction(c.bytes.data(), c.bytes.size(), c.mode, &ins));
    EXPECT_EQ(c.length, ins.length);
    // The position is an offset from the first byte, prefixes included. For C7 05 with a
    // displacement and an imm32 it is 2 and the length 10: the displacement counts from byte 10,
    // behind the immediate, not from byte 6 where the field itself ends.
    EXPECT_EQ(c.relativeField, ins.relativeField);
    EXPECT_EQ(c.shortBranch, ins.shortBranch);
    // Independent of shortBranch: jmp rel8 sets both flags, jz rel8 only shortBranch, and call
    // rel32 neither, since a call comes back to the next instruction.
    EXPECT_EQ(c.endsFlow, ins.endsFlow);
  }
}

// Each entry must give false rather than a guessed length. The truncated cases stop inside an
// instruction: 8B 04 25 calls for a four-byte displacement after the SIB byte, but one byte
// follows. C5 F8 is tried in both modes because 32-bit code also uses C5 for lds; the top two bits
// of F8 mark it as VEX there.
TEST(DetourDecoderTest, RefusesWhatItCannotMeasure) {
  const struct {
    const char* name;
    CpuMode mode;
    std::vector<uint8_t> bytes;
  } refused[] = {
      {"truncated imm32", CpuMode::k32, {0xB8, 0x01, 0x00}},
      {"truncated ModRM", CpuMode::k32, {0x8B}},
      {"truncated SIB displacement", CpuMode::k64, {0x8B, 0x04, 0x25, 0x00}},
      {"VEX vzeroupper", CpuMode::k64, {0xC5, 0xF8, 0x77}},
      {"VEX in 32-bit mode", CpuMode::k32, {0xC5, 0xF8, 0x77}},
      {"push es in 64-bit mode", CpuMode::k64, {0x06}},
      {"REX before a prefix", CpuMode::k64, {0x48, 0x66, 0x90}},
      {"over 15 bytes", CpuMode::k32,
       {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x90}},
      {"empty", CpuMode::k32, {}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Instruction ins;
    // For the empty case data() may be null and size() is 0, so the decoder has to check the
    // available count before it reads a byte.
    EXPECT_FALSE(DecodeInstruction(c.bytes.data(), c.bytes.size(), c.mode, &ins));
  }
}

// In 32-bit mode 0x40 is a whole instruction, so 0x53 is left for the next decode; in 64-bit mode
// it is a REX prefix and both bytes form one instruction.
TEST(DetourDecoderTest, ModeDecidesWhatByte40Means) {
  const uint8_t bytes[] = {0x40, 0x53};
  Instruction ins;
  ASSERT_TRUE(DecodeInstruction(bytes, sizeof(bytes), CpuMode::k32, &ins));
  EXPECT_EQ(1u, ins.length);  // inc eax
  // Reuses ins, so the second decode must replace the length 1 left by the first.
  ASSERT_TRUE(DecodeInstruction(bytes, sizeof(bytes), CpuMode::k64, &ins));
  EXPECT_EQ(2u, ins.length);  // REX push rbx
}

}  // namespace
}  // namespace qvdetours
