// The transaction: collects attach and detach operations, then applies all
// of them at once with the listed threads suspended.
#include <windows.h>

#include <string.h>

#include <new>
#include <vector>

#include "platform/detours/detour_memory.h"
#include "platform/detours/detour_trampoline.h"
#include "platform/detours/detours.h"

namespace qvdetours {
namespace {

// One patched (or once patched) function. Records and their slots stay for
// the process's life, so a stale trampoline pointer keeps working.
struct Hook {
  uint8_t* target = nullptr;
  uint8_t* slot = nullptr;
  Trampoline trampoline;
  uint8_t original[kPatchSize] = {};
  PVOID detour = nullptr;
  bool active = false;
};

struct Operation {
  bool attach = false;
  Hook* hook = nullptr;
  PVOID* pointer = nullptr;
  PVOID detour = nullptr;
  Trampoline trampoline;
  uint8_t original[kPatchSize] = {};
  uint8_t patch[kPatchSize] = {};
};

// One page made writable for a commit, with the protection it had.
struct Unlocked {
  uint8_t* page;
  DWORD oldProtect;
};

struct Transaction {
  DWORD owner = 0;
  LONG error = NO_ERROR;
  std::vector<Operation> operations;
  std::vector<HANDLE> threads;
};

SRWLOCK g_lock = SRWLOCK_INIT;
Transaction* g_transaction = nullptr;
std::vector<Hook*>* g_hooks = nullptr;

// The open transaction when the calling thread owns it.
Transaction* OwnTransaction() {
  AcquireSRWLockShared(&g_lock);
  Transaction* t = g_transaction != nullptr && g_transaction->owner == GetCurrentThreadId() ? g_transaction
                                                                                           : nullptr;
  ReleaseSRWLockShared(&g_lock);
  return t;
}

void EndTransaction(Transaction* t) {
  for (HANDLE h : t->threads) CloseHandle(h);
  AcquireSRWLockExclusive(&g_lock);
  g_transaction = nullptr;
  ReleaseSRWLockExclusive(&g_lock);
  delete t;
}

Hook* FindHookByTarget(const uint8_t* target) {
  if (g_hooks == nullptr) return nullptr;
  for (Hook* h : *g_hooks) {
    if (h->target == target) return h;
  }
  return nullptr;
}

Hook* FindHookBySlot(const void* slot) {
  if (g_hooks == nullptr) return nullptr;
  for (Hook* h : *g_hooks) {
    if (h->slot == slot) return h;
  }
  return nullptr;
}

LONG Fail(Transaction* t, LONG error) {
  if (t->error == NO_ERROR) t->error = error;
  return error;
}

// Writes the 5 patch bytes. Where they fit one aligned 8-byte word the word
// is replaced with one locked store, so a thread that was not suspended
// never runs half old and half new bytes.
void WritePatch(uint8_t* target, const uint8_t bytes[kPatchSize]) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(target);
  const uintptr_t base = address & ~static_cast<uintptr_t>(7);
  const size_t offset = address - base;
  if (offset + kPatchSize <= 8) {
    volatile uint64_t* word = reinterpret_cast<volatile uint64_t*>(base);
    uint64_t old = *word;
    for (;;) {
      uint64_t next = old;
      memcpy(reinterpret_cast<uint8_t*>(&next) + offset, bytes, kPatchSize);
      const uint64_t seen = __sync_val_compare_and_swap(word, old, next);
      if (seen == old) break;
      old = seen;
    }
  } else {
    memcpy(target, bytes, kPatchSize);
  }
}

#if defined(_WIN64)
DWORD64& InstructionPointer(CONTEXT& c) { return c.Rip; }
#else
DWORD& InstructionPointer(CONTEXT& c) { return c.Eip; }
#endif

// Moves a suspended thread out of bytes that this operation rewrites: into
// the trampoline on attach, back into the function on detach.
void MoveThread(HANDLE thread, const Operation& op) {
  CONTEXT context;
  memset(&context, 0, sizeof(context));
  context.ContextFlags = CONTEXT_CONTROL;
  if (!GetThreadContext(thread, &context)) return;
  const uintptr_t ip = static_cast<uintptr_t>(InstructionPointer(context));
  const Trampoline& tramp = op.attach ? op.trampoline : op.hook->trampoline;
  const uintptr_t from = reinterpret_cast<uintptr_t>(op.attach ? op.hook->target : op.hook->slot);
  const uintptr_t to = reinterpret_cast<uintptr_t>(op.attach ? op.hook->slot : op.hook->target);
  if (ip < from || ip >= from + tramp.moved) return;
  const size_t offset = ip - from;
  // On attach a thread at the very start may take the new jump.
  if ((op.attach && offset == 0) || !tramp.boundary[offset]) return;
  InstructionPointer(context) = to + offset;
  SetThreadContext(thread, &context);
}

bool IsCurrentThread(HANDLE thread) { return GetThreadId(thread) == GetCurrentThreadId(); }

}  // namespace
}  // namespace qvdetours

using namespace qvdetours;

#if !defined(_WIN64)
// 32-bit stdcall names carry their argument size ("DetourAttach@8"); the
// library is also reachable by the plain names, as GetProcAddress callers
// expect.
__asm__(
    ".section .drectve\n"
    ".ascii \" -export:DetourTransactionBegin=DetourTransactionBegin@0\"\n"
    ".ascii \" -export:DetourTransactionAbort=DetourTransactionAbort@0\"\n"
    ".ascii \" -export:DetourTransactionCommit=DetourTransactionCommit@0\"\n"
    ".ascii \" -export:DetourUpdateThread=DetourUpdateThread@4\"\n"
    ".ascii \" -export:DetourAttach=DetourAttach@8\"\n"
    ".ascii \" -export:DetourDetach=DetourDetach@8\"\n"
    ".text\n");
#endif

extern "C" {

LONG WINAPI DetourTransactionBegin(void) {
  AcquireSRWLockExclusive(&g_lock);
  LONG result = NO_ERROR;
  if (g_transaction != nullptr) {
    result = ERROR_INVALID_OPERATION;
  } else {
    g_transaction = new (std::nothrow) Transaction();
    if (g_transaction == nullptr) {
      result = ERROR_NOT_ENOUGH_MEMORY;
    } else {
      g_transaction->owner = GetCurrentThreadId();
    }
  }
  ReleaseSRWLockExclusive(&g_lock);
  return result;
}

LONG WINAPI DetourTransactionAbort(void) {
  Transaction* t = OwnTransaction();
  if (t == nullptr) return ERROR_INVALID_OPERATION;
  EndTransaction(t);
  return NO_ERROR;
}

LONG WINAPI DetourUpdateThread(HANDLE thread) {
  Transaction* t = OwnTransaction();
  if (t == nullptr) return ERROR_INVALID_OPERATION;
  if (thread == nullptr) return Fail(t, ERROR_INVALID_HANDLE);
  // The caller's own thread keeps running: it is the one patching.
  if (IsCurrentThread(thread)) return NO_ERROR;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &copy,
                       THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_SET_CONTEXT |
                           THREAD_QUERY_INFORMATION,
                       FALSE, 0)) {
    return Fail(t, static_cast<LONG>(GetLastError()));
  }
  t->threads.push_back(copy);
  return NO_ERROR;
}

LONG WINAPI DetourAttach(PVOID* pointer, PVOID detour) {
  Transaction* t = OwnTransaction();
  if (t == nullptr) return ERROR_INVALID_OPERATION;
  if (pointer == nullptr || *pointer == nullptr || detour == nullptr) return Fail(t, ERROR_INVALID_HANDLE);
  // Follows the jumps at the address, but never through a patch of ours:
  // that would detour a replacement instead of the function.
  uint8_t* target = static_cast<uint8_t*>(*pointer);
  for (int hops = 0;; ++hops) {
    const Hook* patched = FindHookByTarget(target);
    if (patched != nullptr && patched->active) return Fail(t, ERROR_INVALID_OPERATION);
    uint8_t* next = hops < kMaxHops ? FollowOneJump(target) : nullptr;
    if (next == nullptr) break;
    target = next;
  }
  for (const Operation& op : t->operations) {
    if (op.hook->target == target) return Fail(t, ERROR_INVALID_OPERATION);
  }
  Hook* hook = FindHookByTarget(target);

  uint8_t code[kMaxMoved] = {};
  size_t available = kMaxMoved;
  while (available >= kPatchSize && !ReadMemory(target, available, code)) --available;
  if (available < kPatchSize) return Fail(t, ERROR_INVALID_BLOCK);

  if (hook == nullptr) {
    if (g_hooks == nullptr) g_hooks = new (std::nothrow) std::vector<Hook*>();
    hook = new (std::nothrow) Hook();
    if (g_hooks == nullptr || hook == nullptr) return Fail(t, ERROR_NOT_ENOUGH_MEMORY);
    hook->slot = AllocateSlot(target);
    if (hook->slot == nullptr) {
      delete hook;
      return Fail(t, ERROR_NOT_ENOUGH_MEMORY);
    }
    hook->target = target;
    g_hooks->push_back(hook);
  }

  Operation op;
  op.attach = true;
  op.hook = hook;
  op.pointer = pointer;
  op.detour = detour;
  const uint64_t slot = reinterpret_cast<uintptr_t>(hook->slot);
  const LONG built =
      BuildTrampoline(code, available, reinterpret_cast<uintptr_t>(target), slot, kNativeMode, &op.trampoline);
  if (built != NO_ERROR) return Fail(t, built);
  const uint64_t jumpTo = kNativeMode == CpuMode::k32 ? reinterpret_cast<uintptr_t>(detour) : slot + kRelayOffset;
  if (!MakeJump(reinterpret_cast<uintptr_t>(target), jumpTo, kNativeMode, op.patch)) {
    return Fail(t, ERROR_INVALID_BLOCK);
  }
  memcpy(op.original, code, kPatchSize);
  t->operations.push_back(op);
  return NO_ERROR;
}

LONG WINAPI DetourDetach(PVOID* pointer, PVOID detour) {
  Transaction* t = OwnTransaction();
  if (t == nullptr) return ERROR_INVALID_OPERATION;
  if (pointer == nullptr || *pointer == nullptr || detour == nullptr) return Fail(t, ERROR_INVALID_HANDLE);
  Hook* hook = FindHookBySlot(*pointer);
  if (hook == nullptr || !hook->active || hook->detour != detour) return Fail(t, ERROR_INVALID_BLOCK);
  for (const Operation& op : t->operations) {
    if (op.hook == hook) return Fail(t, ERROR_INVALID_OPERATION);
  }
  Operation op;
  op.attach = false;
  op.hook = hook;
  op.pointer = pointer;
  op.detour = detour;
  memcpy(op.patch, hook->original, kPatchSize);
  t->operations.push_back(op);
  return NO_ERROR;
}

LONG WINAPI DetourTransactionCommit(void) {
  Transaction* t = OwnTransaction();
  if (t == nullptr) return ERROR_INVALID_OPERATION;
  if (t->error != NO_ERROR) {
    const LONG error = t->error;
    EndTransaction(t);
    return error;
  }

  // Everything that may allocate happens before any thread is suspended: a
  // suspended thread may hold the heap's lock.
  LONG result = NO_ERROR;
  for (Operation& op : t->operations) {
    if (!op.attach) continue;
    Hook* hook = op.hook;
    if (!OpenSlot(hook->slot)) {
      result = static_cast<LONG>(GetLastError());
      break;
    }
    memcpy(hook->slot, op.trampoline.code, op.trampoline.length);
    if (kNativeMode == CpuMode::k64) MakeAbsoluteJump64(reinterpret_cast<uintptr_t>(op.detour), hook->slot + kRelayOffset);
    // A trampoline left writable is not used: the commit fails before any
    // target is patched.
    if (!SealSlot(hook->slot)) {
      result = static_cast<LONG>(GetLastError());
      if (result == NO_ERROR) result = ERROR_ACCESS_DENIED;
      break;
    }
  }
  if (result != NO_ERROR) {
    EndTransaction(t);
    return result;
  }
  std::vector<Unlocked> unlocked;
  unlocked.reserve(t->operations.size() * 2);  // a patch touches one or two pages
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  const uintptr_t pageMask = ~static_cast<uintptr_t>(system.dwPageSize - 1);

  std::vector<HANDLE> suspended;
  suspended.reserve(t->threads.size());
  for (HANDLE thread : t->threads) {
    if (SuspendThread(thread) == static_cast<DWORD>(-1)) {
      result = static_cast<LONG>(GetLastError());
      break;
    }
    suspended.push_back(thread);
  }

  // Page by page: a patch across a page boundary gives each page back its
  // own protection.
  if (result == NO_ERROR) {
    for (const Operation& op : t->operations) {
      const uintptr_t start = reinterpret_cast<uintptr_t>(op.hook->target);
      for (uintptr_t page = start & pageMask; page <= ((start + kPatchSize - 1) & pageMask);
           page += system.dwPageSize) {
        DWORD old = 0;
        if (!VirtualProtect(reinterpret_cast<void*>(page), 1, PAGE_EXECUTE_READWRITE, &old)) {
          result = static_cast<LONG>(GetLastError());
          break;
        }
        unlocked.push_back(Unlocked{reinterpret_cast<uint8_t*>(page), old});
      }
      if (result != NO_ERROR) break;
    }
  }

  if (result == NO_ERROR) {
    // The trampoline is complete before the jump goes in, so a replacement
    // called at once already reaches the real function; on detach the
    // pointer stays on the trampoline until the bytes are back.
    for (Operation& op : t->operations) {
      if (op.attach) *op.pointer = op.hook->slot;
    }
    for (Operation& op : t->operations) {
      WritePatch(op.hook->target, op.patch);
      FlushInstructionCache(GetCurrentProcess(), op.hook->target, kPatchSize);
      for (HANDLE thread : suspended) MoveThread(thread, op);
    }
    for (Operation& op : t->operations) {
      if (op.attach) {
        op.hook->trampoline = op.trampoline;
        memcpy(op.hook->original, op.original, kPatchSize);
        op.hook->detour = op.detour;
        op.hook->active = true;
      } else {
        *op.pointer = op.hook->target;
        op.hook->detour = nullptr;
        op.hook->active = false;
      }
    }
  }

  // Last unlocked first: where two functions share a page, the second saved
  // protection is the writable one the first unlock made, and the first
  // saved one, restored last, is what the page had.
  for (size_t i = unlocked.size(); i > 0; --i) {
    DWORD ignored = 0;
    VirtualProtect(unlocked[i - 1].page, 1, unlocked[i - 1].oldProtect, &ignored);
  }
  for (HANDLE thread : suspended) ResumeThread(thread);
  EndTransaction(t);
  return result;
}

}  // extern "C"
