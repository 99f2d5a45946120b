/*
 * Supplies the executable slots that trampolines live in and reads code that may not be mapped.
 * Slots are cut one after another from 64 KB regions, which on 64-bit are searched for around the
 * function to be patched. A slot is handed out executable and read-only, so a writer calls
 * OpenSlot, writes, then calls SealSlot before the slot is used. FollowOneJump reads through
 * ReadMemory, so a bad address ends the chain instead of faulting, and FollowJumps repeats it up
 * to a fixed number of hops.
 */
#include "platform/detours/detour_memory.h"

#include <windows.h>

#include <string.h>

#include "platform/detours/detour_trampoline.h"

namespace qvdetours {

namespace {

// Room for 1024 slots of 64 bytes. As 64 divides the 4096-byte page, no slot crosses a page
// boundary.
constexpr size_t kRegionSize = 64 * 1024;
// Keeps every slot of a region within a rel32 jump of the code nearby it.
constexpr uint64_t kReach = 0x7FF00000ull;

// `used` counts the bytes handed out from `base`; it only grows, in steps of kSlotSize.
struct Region {
  uint8_t* base;
  size_t used;
};

constexpr size_t kMaxRegions = 64;
Region g_regions[kMaxRegions];
size_t g_regionCount = 0;

// Subtracts the smaller address from the larger, as the unsigned difference would wrap the other
// way round.
bool InReach(const uint8_t* a, const void* b) {
  const uint64_t x = reinterpret_cast<uintptr_t>(a);
  const uint64_t y = reinterpret_cast<uintptr_t>(b);
  return (x > y ? x - y : y - x) < kReach;
}

// Address 0 leaves the place to the system. The memory starts writable so that AllocateSlot can
// fill it before making it executable.
uint8_t* TryAllocate(uintptr_t address) {
  return static_cast<uint8_t*>(VirtualAlloc(reinterpret_cast<void*>(address), kRegionSize,
                                            MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

// Walks the free ranges below and then above `nearby` for a region in reach.
uint8_t* AllocateNear(const void* nearby) {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  const uintptr_t granularity = info.dwAllocationGranularity;
  const uintptr_t minimum = reinterpret_cast<uintptr_t>(info.lpMinimumApplicationAddress);
  const uintptr_t maximum = reinterpret_cast<uintptr_t>(info.lpMaximumApplicationAddress);
  const uintptr_t center = reinterpret_cast<uintptr_t>(nearby) & ~(granularity - 1);
  // The window is one region narrower than kReach on each side, because `center` was rounded down
  // from `nearby` by up to a granule and the result must still pass InReach.
  const uintptr_t low = center > kReach + minimum ? center - kReach + kRegionSize : minimum;
  const uintptr_t high = maximum - center > kReach ? center + kReach - kRegionSize : maximum;
  for (int direction = 0; direction < 2; ++direction) {
    uintptr_t address = direction == 0 ? center - granularity : center + granularity;
    while (address >= low && address <= high) {
      MEMORY_BASIC_INFORMATION mbi;
      if (VirtualQuery(reinterpret_cast<void*>(address), &mbi, sizeof(mbi)) == 0) break;
      const uintptr_t start = reinterpret_cast<uintptr_t>(mbi.BaseAddress);
      if (mbi.State == MEM_FREE) {
        const uintptr_t aligned = (start + granularity - 1) & ~(granularity - 1);
        const uintptr_t end = start + mbi.RegionSize;
        // Going down takes the highest aligned block, going up the lowest. With 64 KB granularity
        // and a free range 0x21000 to 0x58000, down picks 0x40000 and up picks 0x30000.
        const uintptr_t pick = direction == 0 ? ((end - kRegionSize) & ~(granularity - 1)) : aligned;
        if (pick >= aligned && pick + kRegionSize <= end) {
          // A failed allocation is not final: another thread may have taken the range since the
          // query, so the walk goes on.
          if (uint8_t* got = TryAllocate(pick)) return got;
        }
      }
      if (direction == 0) {
        // Ends the downward walk at the bottom of the address space, where start - 1 would wrap.
        if (start < granularity) break;
        address = (start - 1) & ~(granularity - 1);
      } else {
        address = start + mbi.RegionSize;
      }
    }
  }
  return nullptr;
}

}  // namespace

uint8_t* AllocateSlot(const void* nearby) {
  for (size_t i = 0; i < g_regionCount; ++i) {
    Region& r = g_regions[i];
    // On 32-bit any region will do, since a rel32 jump wraps around the whole address space.
    if (r.used + kSlotSize <= kRegionSize && (kNativeMode == CpuMode::k32 || InReach(r.base, nearby))) {
      uint8_t* slot = r.base + r.used;
      r.used += kSlotSize;
      return slot;
    }
  }
  if (g_regionCount == kMaxRegions) return nullptr;
  uint8_t* base = kNativeMode == CpuMode::k32 ? TryAllocate(0) : AllocateNear(nearby);
  if (base == nullptr) return nullptr;
  // 0xCC is int3, so a stray jump into an unwritten part of the region traps at once.
  memset(base, 0xCC, kRegionSize);
  DWORD old = 0;
  if (!VirtualProtect(base, kRegionSize, PAGE_EXECUTE_READ, &old)) {
    VirtualFree(base, 0, MEM_RELEASE);
    return nullptr;
  }
  g_regions[g_regionCount++] = Region{base, kSlotSize};
  return base;
}

bool OpenSlot(uint8_t* slot) {
  // Protection changes by whole pages, which hold other slots too; execute stays on because
  // threads may be running through those.
  DWORD old = 0;
  return VirtualProtect(slot, kSlotSize, PAGE_EXECUTE_READWRITE, &old) != FALSE;
}

namespace {
int g_sealFailuresForTesting = 0;
}  // namespace

void FailSealsForTesting(int count) { g_sealFailuresForTesting = count; }

bool SealSlot(uint8_t* slot) {
  if (g_sealFailuresForTesting > 0) {
    --g_sealFailuresForTesting;
    // DetourTransactionCommit reports GetLastError after a failed seal, so the forced failure sets
    // one as well.
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  DWORD old = 0;
  if (!VirtualProtect(slot, kSlotSize, PAGE_EXECUTE_READ, &old)) return false;
  FlushInstructionCache(GetCurrentProcess(), slot, kSlotSize);
  return true;
}

// Goes range by range, since one query describes only a run of pages with equal attributes. On
// failure `out` may already hold the bytes of earlier ranges.
bool ReadMemory(const void* address, size_t size, void* out) {
  const uint8_t* p = static_cast<const uint8_t*>(address);
  size_t done = 0;
  while (done < size) {
    MEMORY_BASIC_INFORMATION mbi;
    if (VirtualQuery(p + done, &mbi, sizeof(mbi)) == 0) return false;
    const DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                           PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    // Touching a guard page raises an exception and clears the guard, so such pages count as
    // unreadable.
    if (mbi.State != MEM_COMMIT || (mbi.Protect & readable) == 0 || (mbi.Protect & PAGE_GUARD) != 0) {
      return false;
    }
    const uint8_t* end = static_cast<const uint8_t*>(mbi.BaseAddress) + mbi.RegionSize;
    const size_t chunk = static_cast<size_t>(end - (p + done)) < size - done ? static_cast<size_t>(end - (p + done))
                                                                             : size - done;
    memcpy(static_cast<uint8_t*>(out) + done, p + done, chunk);
    done += chunk;
  }
  return true;
}

uint8_t* FollowOneJump(uint8_t* address) {
  uint8_t b[16];
  // Near the end of readable memory 8 bytes are enough: the longest no-op compared has 8, and a
  // REX jmp [mem] takes 7.
  if (!ReadMemory(address, sizeof(b), b) && !ReadMemory(address, 8, b)) return nullptr;
  size_t skip = 0;
  // Hot-patch no-ops that may stand in front of a jump.
  // On 32-bit, Wine's thunks also build and drop a frame first:
  // mov edi,edi; push ebp; mov ebp,esp; pop ebp; jmp [mem].
  static const uint8_t kFrameNoOp[6] = {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x5D};
  // Tested before the two-byte no-op, which is also how this sequence begins.
  if (kNativeMode == CpuMode::k32 && memcmp(b, kFrameNoOp, 6) == 0) {
    skip = 6;
  } else if (kNativeMode == CpuMode::k32 && b[0] == 0x8B && b[1] == 0xFF) {
    skip = 2;
  }
  static const uint8_t kLeaRsp[8] = {0x48, 0x8D, 0xA4, 0x24, 0, 0, 0, 0};
  if (kNativeMode == CpuMode::k64 && memcmp(b, kLeaRsp, 8) == 0) skip = 8;
  if (skip != 0 && !ReadMemory(address + skip, 8, b)) return nullptr;
  const size_t rex = kNativeMode == CpuMode::k64 && b[0] == 0x48 ? 1 : 0;
  uint8_t* at = address + skip;
  if (b[rex] == 0xFF && b[rex + 1] == 0x25) {
    int32_t disp = 0;
    memcpy(&disp, b + rex + 2, 4);
    // The field is an absolute address on 32-bit. On 64-bit it counts from the jump's end: a plain
    // jump at 0x1000 with displacement 0x10 reads its pointer from 0x1016.
    uint8_t* slot = kNativeMode == CpuMode::k32
                        ? reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(static_cast<uint32_t>(disp)))
                        : at + rex + 6 + disp;
    uint8_t* next = nullptr;
    if (!ReadMemory(slot, sizeof(next), &next)) return nullptr;
    return next;
  }
  if (b[0] == 0xE9) {
    int32_t rel = 0;
    memcpy(&rel, b + 1, 4);
    return at + 5 + rel;
  }
  // The displacement is signed: EB FE leads back to itself, a loop that only the hop limit in
  // FollowJumps ends.
  if (b[0] == 0xEB) return at + 2 + static_cast<int8_t>(b[1]);
  return nullptr;
}

uint8_t* FollowJumps(uint8_t* address) {
  for (int hops = 0; hops < kMaxHops; ++hops) {
    uint8_t* next = FollowOneJump(address);
    if (next == nullptr) break;
    address = next;
  }
  return address;
}

}  // namespace qvdetours
