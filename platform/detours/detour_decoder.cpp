/*
 * Measures one x86 or x64 machine instruction at a time and notes what matters when its bytes are
 * moved: where a 32-bit relative field sits, whether it is a branch with a shorter displacement,
 * and whether execution stops running on to the next instruction. DecodeInstruction gathers
 * prefixes, then sorts the opcode itself or hands a 0x0F opcode to DecodeTwoByte. Both consume
 * ModRM bytes and immediates through one Reader, whose final position is the length. Operand
 * values are skipped, not interpreted.
 */
#include "platform/detours/detour_decoder.h"

namespace qvdetours {

namespace {

// The processor's own limit on an instruction, prefixes included.
constexpr size_t kMaxLength = 15;

// Immediate kinds of the opcode tables.
enum Imm : uint8_t {
  kNone,
  kImm8,
  kImm16,
  kImmZ,      // 16 or 32 bits by operand size
  kImmV,      // 16, 32 or 64 bits (mov reg, imm with REX.W)
  kImm16_8,   // enter
  kMoffs,     // address-sized offset
  kFarPtr,    // ptr16:16/32
};

// Just the prefix effects that change how many bytes follow; segment, lock and repeat prefixes are
// consumed without a trace here.
struct Prefixes {
  bool operand16 = false;
  bool address16 = false;  // 32-bit mode with 0x67
  bool address32 = false;  // 64-bit mode with 0x67
  bool rexW = false;
};

bool IsLegacyPrefix(uint8_t b) {
  switch (b) {
    case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65:
    case 0x66: case 0x67: case 0xF0: case 0xF2: case 0xF3:
      return true;
    default:
      return false;
  }
}

// A cursor that stays within both the caller's bytes and kMaxLength. A Take or Skip that doesn't
// fit gives false and leaves the position alone. Peek checks nothing, so Has(1) must come first.
class Reader {
 public:
  Reader(const uint8_t* code, size_t available) : code_(code), available_(available) {}
  bool Has(size_t n) const { return pos_ + n <= available_ && pos_ + n <= kMaxLength; }
  uint8_t Peek() const { return code_[pos_]; }
  bool Take(uint8_t* b) {
    if (!Has(1)) return false;
    *b = code_[pos_++];
    return true;
  }
  bool Skip(size_t n) {
    if (!Has(n)) return false;
    pos_ += n;
    return true;
  }
  size_t Pos() const { return pos_; }

 private:
  const uint8_t* code_;
  size_t available_;
  size_t pos_ = 0;
};

// Reads ModRM, SIB and displacement; `ripField` receives the position of a
// RIP-relative displacement (64-bit mode only).
bool ReadModRm(Reader& r, CpuMode mode, const Prefixes& p, size_t* ripField, uint8_t* regField) {
  uint8_t modrm = 0;
  if (!r.Take(&modrm)) return false;
  const uint8_t mod = modrm >> 6;
  const uint8_t rm = modrm & 7;
  *regField = (modrm >> 3) & 7;
  // A register operand has neither SIB nor displacement.
  if (mod == 3) return true;
  if (p.address16) {
    // In 16-bit addressing this form is a bare 2-byte address with no base register, and there is
    // never a SIB byte.
    if (mod == 0 && rm == 6) return r.Skip(2);
    if (mod == 1) return r.Skip(1);
    if (mod == 2) return r.Skip(2);
    return true;
  }
  if (rm == 4) {
    uint8_t sib = 0;
    if (!r.Take(&sib)) return false;
    // No base register, so a 4-byte displacement follows although mod is 0. It is absolute in
    // 64-bit mode too, hence ripField stays untouched.
    if (mod == 0 && (sib & 7) == 5) return r.Skip(4);
  } else if (mod == 0 && rm == 5) {
    // Taken before the skip so that it names the field's first byte: 48 8B 05 and four bytes give
    // position 3 in a length of 7. In 32-bit mode the same form is an absolute address.
    if (mode == CpuMode::k64) *ripField = r.Pos();
    return r.Skip(4);
  }
  if (mod == 1) return r.Skip(1);
  if (mod == 2) return r.Skip(4);
  return true;
}

bool ReadImmediate(Reader& r, Imm imm, CpuMode mode, const Prefixes& p) {
  switch (imm) {
    case kNone: return true;
    case kImm8: return r.Skip(1);
    case kImm16: return r.Skip(2);
    // REX.W wins over 0x66, and the immediate is still 4 bytes then, sign-extended by the
    // processor.
    case kImmZ: return r.Skip(p.operand16 && !p.rexW ? 2 : 4);
    case kImmV: return r.Skip(p.rexW ? 8 : (p.operand16 ? 2 : 4));
    case kImm16_8: return r.Skip(3);
    case kMoffs:
      if (mode == CpuMode::k64) return r.Skip(p.address32 ? 4 : 8);
      return r.Skip(p.address16 ? 2 : 4);
    case kFarPtr: return r.Skip(p.operand16 ? 4 : 6);
  }
  return false;
}

// Lists the exceptions: an opcode not named here is taken to have a ModRM byte. DecodeTwoByte
// handles 0x80 to 0x8F before asking.
bool HasModRmTwoByte(uint8_t op) {
  switch (op) {
    case 0x05: case 0x06: case 0x07: case 0x08: case 0x09: case 0x0B: case 0x0E:
    case 0x30: case 0x31: case 0x32: case 0x33: case 0x34: case 0x35: case 0x37:
    case 0x77: case 0xA0: case 0xA1: case 0xA2: case 0xA8: case 0xA9: case 0xAA:
      return false;
    default:
      return !(op >= 0x80 && op <= 0x8F) && !(op >= 0xC8 && op <= 0xCF);
  }
}

bool HasImm8TwoByte(uint8_t op) {
  switch (op) {
    case 0x70: case 0x71: case 0x72: case 0x73: case 0xA4: case 0xAC: case 0xBA:
    case 0xC2: case 0xC4: case 0xC5: case 0xC6:
      return true;
    default:
      return false;
  }
}

bool DecodeTwoByte(Reader& r, CpuMode mode, const Prefixes& p, Instruction* out) {
  uint8_t op = 0;
  if (!r.Take(&op)) return false;
  size_t rip = 0;
  uint8_t reg = 0;
  // Three-byte opcodes: both maps have a ModRM byte, and 0x3A adds an 8-bit immediate.
  if (op == 0x38 || op == 0x3A) {
    uint8_t third = 0;
    if (!r.Take(&third)) return false;
    if (!ReadModRm(r, mode, p, &rip, &reg)) return false;
    if (op == 0x3A && !r.Skip(1)) return false;
  } else if (op >= 0x80 && op <= 0x8F) {
    if (p.operand16) {
      out->shortBranch = true;
      if (!r.Skip(2)) return false;
    } else {
      rip = r.Pos();
      if (!r.Skip(4)) return false;
    }
  } else if (op == 0x0F) {
    // 3DNow!: ModRM, then the opcode as an 8-bit suffix.
    if (!ReadModRm(r, mode, p, &rip, &reg) || !r.Skip(1)) return false;
  } else {
    if (op == 0x0B) out->endsFlow = true;  // ud2
    if (HasModRmTwoByte(op) && !ReadModRm(r, mode, p, &rip, &reg)) return false;
    if (HasImm8TwoByte(op) && !r.Skip(1)) return false;
  }
  out->length = r.Pos();
  // 0 means no such field: at least one opcode byte precedes a displacement, so a real position is
  // never 0.
  out->relativeField = rip;
  return true;
}

}  // namespace

// Gives false for null, for bytes that run out, for more than kMaxLength bytes and for the forms
// refused below. The length is written last, so after false `out` may carry flags but no measured
// length.
bool DecodeInstruction(const uint8_t* code, size_t available, CpuMode mode, Instruction* out) {
  *out = Instruction();
  if (code == nullptr) return false;
  Reader r(code, available);
  Prefixes p;
  const bool is64 = mode == CpuMode::k64;
  uint8_t op = 0;
  for (;;) {
    if (!r.Take(&op)) return false;
    if (IsLegacyPrefix(op)) {
      if (op == 0x66) p.operand16 = true;
      // In 32-bit mode this changes the ModRM layout; in 64-bit mode it shortens only the kMoffs
      // address.
      if (op == 0x67) (is64 ? p.address32 : p.address16) = true;
      continue;
    }
    // In 32-bit mode these bytes are one-byte inc and dec, and fall through to the opcode switch.
    if (is64 && op >= 0x40 && op <= 0x4F) {
      p.rexW = (op & 8) != 0;
      // A REX prefix counts only right before the opcode.
      if (!r.Has(1)) return false;
      if (IsLegacyPrefix(r.Peek()) || (r.Peek() >= 0x40 && r.Peek() <= 0x4F)) return false;
      continue;
    }
    break;
  }

  if (op == 0x0F) return DecodeTwoByte(r, mode, p, out);

  bool modrm = false;
  Imm imm = kNone;
  bool rel32 = false;
  bool rel8 = false;
  // For example 03 has form 3 and takes a ModRM byte, while 05 has form 5 and takes kImmZ, 5 bytes
  // in all without prefixes.
  if (op < 0x40 && (op & 7) < 6) {
    // The eight arithmetic groups: r/m forms, then AL/eAX with an immediate.
    const uint8_t form = op & 7;
    modrm = form < 4;
    imm = form == 4 ? kImm8 : (form == 5 ? kImmZ : kNone);
  } else {
    switch (op) {
      case 0x06: case 0x07: case 0x0E: case 0x16: case 0x17: case 0x1E: case 0x1F:
      case 0x27: case 0x2F: case 0x37: case 0x3F: case 0x60: case 0x61:
      case 0xCE: case 0xD4: case 0xD5: case 0xD6: case 0x9A: case 0xEA: case 0x82:
        if (is64) return false;  // not valid in 64-bit mode
        if (op == 0xD4 || op == 0xD5) imm = kImm8;
        if (op == 0x9A || op == 0xEA) imm = kFarPtr;
        if (op == 0x82) { modrm = true; imm = kImm8; }
        if (op == 0xEA) out->endsFlow = true;
        break;
      case 0x62: case 0xC4: case 0xC5:
        // EVEX/VEX in 64-bit mode, and in 32-bit mode whenever the next
        // byte would be a register form: not decoded here.
        if (is64 || !r.Has(1) || (r.Peek() >> 6) == 3) return false;
        modrm = true;
        break;
      case 0x63: case 0x69: case 0x6B: case 0x84: case 0x85: case 0x86: case 0x87:
      case 0x88: case 0x89: case 0x8A: case 0x8B: case 0x8C: case 0x8D: case 0x8E: case 0x8F:
      case 0xC0: case 0xC1: case 0xC6: case 0xC7: case 0xD0: case 0xD1: case 0xD2: case 0xD3:
      case 0xD8: case 0xD9: case 0xDA: case 0xDB: case 0xDC: case 0xDD: case 0xDE: case 0xDF:
      case 0xF6: case 0xF7: case 0xFE: case 0xFF: case 0x80: case 0x81: case 0x83:
        modrm = true;
        if (op == 0x69 || op == 0x81 || op == 0xC7) imm = kImmZ;
        if (op == 0x6B || op == 0x80 || op == 0x83 || op == 0xC0 || op == 0xC1 || op == 0xC6) imm = kImm8;
        break;
      case 0x68: imm = kImmZ; break;
      case 0x6A: case 0xA8: case 0xCD: case 0xE4: case 0xE5: case 0xE6: case 0xE7: imm = kImm8; break;
      case 0xA9: imm = kImmZ; break;
      case 0xA0: case 0xA1: case 0xA2: case 0xA3: imm = kMoffs; break;
      case 0xC2: case 0xCA: imm = kImm16; out->endsFlow = true; break;
      case 0xC3: case 0xCB: case 0xCF: case 0xCC: case 0xF4: out->endsFlow = true; break;
      case 0xC8: imm = kImm16_8; break;
      // A call returns to the next instruction, so it does not end the flow as the jump below
      // does.
      case 0xE8: rel32 = true; break;
      case 0xE9: rel32 = true; out->endsFlow = true; break;
      case 0xEB: rel8 = true; out->endsFlow = true; break;
      case 0xE0: case 0xE1: case 0xE2: case 0xE3: rel8 = true; break;
      default:
        if (op >= 0x70 && op <= 0x7F) rel8 = true;
        else if (op >= 0xB0 && op <= 0xB7) imm = kImm8;
        else if (op >= 0xB8 && op <= 0xBF) imm = kImmV;
        // Everything else left in the map is a single byte: inc/dec, push/pop,
        // xchg, string operations, flag operations, in/out with DX.
        break;
    }
  }

  size_t rip = 0;
  uint8_t reg = 0;
  if (modrm && !ReadModRm(r, mode, p, &rip, &reg)) return false;
  // The ModRM reg field picks the operation here, and only test (0 and 1) has an immediate: F7 C0
  // takes four more bytes, F7 D8 is complete at 2. So ModRM must be read before the immediate.
  if (op == 0xF6 && reg < 2) imm = kImm8;
  if (op == 0xF7 && reg < 2) imm = kImmZ;
  // Indirect jumps, near and far; the indirect calls in this group come back.
  if (op == 0xFF && (reg == 4 || reg == 5)) out->endsFlow = true;
  if (!ReadImmediate(r, imm, mode, p)) return false;
  if (rel8) {
    out->shortBranch = true;
    if (!r.Skip(1)) return false;
  }
  if (rel32) {
    if (p.operand16) {
      out->shortBranch = true;
      if (!r.Skip(2)) return false;
    } else {
      // E8 and four bytes give position 1 and length 5. These opcodes have no ModRM byte, so no
      // RIP-relative position is overwritten.
      rip = r.Pos();
      if (!r.Skip(4)) return false;
    }
  }
  out->length = r.Pos();
  out->relativeField = rip;
  return true;
}

}  // namespace qvdetours
