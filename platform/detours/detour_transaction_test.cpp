/*
 * Checks attach and detach transactions on small machine-code functions written into pages the
 * tests allocate, and at the end on the live GetTickCount. A typical test attaches a replacement,
 * calls the original address to see the redirect, calls the stored pointer to see the plain
 * result, then detaches and compares the bytes. The replacements reach the real code through
 * file-level pointers, which a commit switches between target and trampoline. Such a pointer must
 * therefore be set before the attach, and the detach must come before the code page is freed.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "platform/detours/detour_memory.h"
#include "platform/detours/detour_trampoline.h"
#include "platform/detours/detours.h"
#include "testing/starts_threads.h"

namespace qvdetours {
namespace {

using AddOne = intptr_t(__cdecl*)(intptr_t);

// int f(int x) { return x + 1; } as the native compiler writes it; `boundary`
// is an instruction start inside the first 5 bytes.
#if defined(_WIN64)
const uint8_t kAddOne[] = {0x48, 0x89, 0xC8, 0x48, 0x83, 0xC0, 0x01, 0xC3};  // mov rax,rcx; add rax,1
// The mov takes 3 bytes and the add 4, so a 5-byte jump ends inside the add. Both instructions, 7
// bytes in all, have to move to the trampoline, and offset 3 is the only place between them where
// a thread can stand.
const size_t kAddOneBoundary = 3;
#else
const uint8_t kAddOne[] = {0x8B, 0x44, 0x24, 0x04, 0x83, 0xC0, 0x01, 0xC3};  // mov eax,[esp+4]; add eax,1
// Here the mov takes 4 bytes and the add 3, again 7 bytes to move, with the inner instruction
// start at offset 4.
const size_t kAddOneBoundary = 4;
#endif

// An executable page the test writes functions into.
class CodePage {
 public:
  CodePage() {
    base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
    // 0xCC is the int3 instruction, so a jump that lands outside the written functions traps at
    // once instead of running on.
    memset(base_, 0xCC, 4096);
  }
  ~CodePage() { VirtualFree(base_, 0, MEM_RELEASE); }
  // Offset plus size must stay within the 4096 bytes; nothing checks it. The page stays writable,
  // so a test can put new code over old, and the flush keeps the processor from running stale
  // instructions.
  uint8_t* Put(size_t offset, const void* bytes, size_t size) {
    memcpy(base_ + offset, bytes, size);
    FlushInstructionCache(GetCurrentProcess(), base_ + offset, size);
    return base_ + offset;
  }
  uint8_t* At(size_t offset) { return base_ + offset; }

 private:
  uint8_t* base_;
};

// Target address before an attach, trampoline after it. TimesTen reads it on each call, so with a
// wrong value the replacement would call itself or another function.
AddOne g_real = nullptr;
intptr_t __cdecl TimesTen(intptr_t x) { return g_real(x) * 10; }
// A second pointer and replacement let two hooks be in place at once, each reaching its own
// function. The factor tells which one ran: for 2 the results are 30 and 60.
AddOne g_realOther = nullptr;
intptr_t __cdecl TimesTwenty(intptr_t x) { return g_realOther(x) * 20; }

// Runs one attach as a whole transaction. The result of DetourAttach is not looked at here because
// the commit returns the error of a refused operation. If Begin fails, this call has opened
// nothing, so it must not go on to commit.
LONG Attach(PVOID* pointer, PVOID detour, HANDLE thread = nullptr) {
  LONG r = DetourTransactionBegin();
  if (r != NO_ERROR) return r;
  if (thread != nullptr) DetourUpdateThread(thread);
  DetourAttach(pointer, detour);
  return DetourTransactionCommit();
}

// The counterpart of Attach. The pointer must hold the trampoline that the attach stored, not the
// function's own address, and the detour must be the same one.
LONG Detach(PVOID* pointer, PVOID detour, HANDLE thread = nullptr) {
  LONG r = DetourTransactionBegin();
  if (r != NO_ERROR) return r;
  if (thread != nullptr) DetourUpdateThread(thread);
  DetourDetach(pointer, detour);
  return DetourTransactionCommit();
}

// The page base is aligned, so at offset 3 the jump covers bytes 3 to 7, just inside the first
// word. At offset 13 it covers 13 to 17 and crosses the word boundary at 16.
TEST(DetourTransactionTest, AttachRedirectsAndDetachRestoresTheBytes) {
  // At offset 0 and 3 the jump fits one aligned 8-byte word; at 13 it does not.
  for (size_t offset : {size_t{0}, size_t{3}, size_t{13}}) {
    SCOPED_TRACE(offset);
    CodePage page;
    uint8_t* fn = page.Put(offset, kAddOne, sizeof(kAddOne));
    g_real = reinterpret_cast<AddOne>(fn);
    ASSERT_EQ(NO_ERROR, Attach(reinterpret_cast<PVOID*>(&g_real), reinterpret_cast<PVOID>(&TimesTen)));
    EXPECT_NE(reinterpret_cast<AddOne>(fn), g_real);
    // 0xE9 is the opcode of jmp rel32, the first byte of the patch.
    EXPECT_EQ(0xE9, fn[0]);
    // The entry now leads to TimesTen, which gets 2 + 1 from the trampoline and returns 3 * 10.
    // The direct call through g_real below skips the replacement and gives 3.
    EXPECT_EQ(30, reinterpret_cast<AddOne>(fn)(2));
    EXPECT_EQ(3, g_real(2));
    ASSERT_EQ(NO_ERROR, Detach(reinterpret_cast<PVOID*>(&g_real), reinterpret_cast<PVOID>(&TimesTen)));
    EXPECT_EQ(reinterpret_cast<AddOne>(fn), g_real);
    EXPECT_EQ(0, memcmp(fn, kAddOne, sizeof(kAddOne)));
    EXPECT_EQ(3, reinterpret_cast<AddOne>(fn)(2));
  }
}

TEST(DetourTransactionTest, AttachFollowsThunksToTheCodeEveryCallerReaches) {
  CodePage page;
  uint8_t* fn = page.Put(256, kAddOne, sizeof(kAddOne));
  // An import slot and a thunk that jumps through it, then a jmp rel32 to the
  // thunk behind a hot-patch no-op, and a jmp rel8 to that.
  uint8_t* slot = page.At(512);
  memcpy(slot, &fn, sizeof(fn));
#if defined(_WIN64)
  uint8_t thunk[6] = {0xFF, 0x25};
  // In 64-bit code the operand is relative to the end of the 6-byte jump: 512 - (128 + 6) = 378.
  const int32_t disp = static_cast<int32_t>(slot - (page.At(128) + 6));
  const uint8_t hotPatch[] = {0x48, 0x8D, 0xA4, 0x24, 0, 0, 0, 0};
  const size_t dispAt = 2;
#else
  // Wine's 32-bit thunk: a frame built and dropped before the jump.
  uint8_t thunk[12] = {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x5D, 0xFF, 0x25};
  // In 32-bit code the same opcode takes the absolute address of the slot.
  const int32_t disp = static_cast<int32_t>(reinterpret_cast<uintptr_t>(slot));
  const uint8_t hotPatch[] = {0x8B, 0xFF};
  const size_t dispAt = 8;
#endif
  memcpy(thunk + dispAt, &disp, 4);
  page.Put(128, thunk, sizeof(thunk));
  uint8_t* rel32 = page.Put(64, hotPatch, sizeof(hotPatch));
  uint8_t jump[5] = {0xE9};
  // A rel32 counts from the end of its own 5 bytes. With the 8-byte no-op the jump ends at 64 + 8
  // + 5 = 77, so the distance to 128 is 51; with the 2-byte one it is 57.
  const int32_t rel = static_cast<int32_t>(page.At(128) - (rel32 + sizeof(hotPatch) + 5));
  memcpy(jump + 1, &rel, 4);
  page.Put(64 + sizeof(hotPatch), jump, 5);
  // A rel8 counts from the end of the 2-byte jump, so 62 leads from offset 0 to 64.
  const uint8_t shortJump[2] = {0xEB, static_cast<uint8_t>(64 - 2)};
  uint8_t* entry = page.Put(0, shortJump, 2);

  // The chain runs from 0 to 64, on to 128, and through the slot to the function at 256.
  EXPECT_EQ(fn, FollowJumps(entry));
  g_real = reinterpret_cast<AddOne>(entry);
  ASSERT_EQ(NO_ERROR, Attach(reinterpret_cast<PVOID*>(&g_real), reinterpret_cast<PVOID>(&TimesTen)));
  EXPECT_EQ(0, memcmp(page.At(128), thunk, sizeof(thunk))) << "the thunk stays as it was";
  EXPECT_EQ(0xE9, fn[0]);
  EXPECT_EQ(50, reinterpret_cast<AddOne>(entry)(4));
  ASSERT_EQ(NO_ERROR, Detach(reinterpret_cast<PVOID*>(&g_real), reinterpret_cast<PVOID>(&TimesTen)));
  EXPECT_EQ(reinterpret_cast<AddOne>(fn), g_real) << "detach hands back the real code's address";
  EXPECT_EQ(0, memcmp(fn, kAddOne, sizeof(kAddOne)));
}

TEST(DetourTransactionTest, ATransactionAppliesAllOrNothing) {
  CodePage page;
  uint8_t* good = page.Put(0, kAddOne, sizeof(kAddOne));
  // Three bytes in all, so a 5-byte jump would run past the end of the function.
  const uint8_t tooShort[] = {0x33, 0xC0, 0xC3};          // xor eax,eax; ret
  // The jz sits at bytes 2 and 3, within the bytes the jump would overwrite. Its target is a
  // one-byte distance from itself, so a plain copy elsewhere would branch to the wrong place.
  const uint8_t shortBranch[] = {0x85, 0xC9, 0x74, 0x02, 0x33, 0xC0, 0xC3};  // test; jz; ...
  for (const auto& bad : {std::vector<uint8_t>(tooShort, tooShort + 3),
                          std::vector<uint8_t>(shortBranch, shortBranch + 7)}) {
    uint8_t* badFn = page.Put(64, bad.data(), bad.size());
    g_real = reinterpret_cast<AddOne>(good);
    PVOID badPointer = badFn;
    ASSERT_EQ(NO_ERROR, DetourTransactionBegin());
    EXPECT_EQ(NO_ERROR, DetourAttach(reinterpret_cast<PVOID*>(&g_real), reinterpret_cast<PVOID>(&TimesTen)));
    // The refusal is reported at once but leaves the transaction open. The commit then returns the
    // same error, drops the valid first attach too and closes the transaction, which is why Begin
    // succeeds in the next round.
    EXPECT_EQ(ERROR_INVALID_BLOCK, DetourAttach(&badPointer, reinterpret_cast<PVOID>(&TimesTen)));
    EXPECT_EQ(ERROR_INVALID_BLOCK, DetourTransactionCommit());
    EXPECT_EQ(reinterpret_cast<AddOne>(good), g_real);
    EXPECT_EQ(badFn, badPointer);
    EXPECT_EQ(0, memcmp(good, kAddOne, sizeof(kAddOne)));
    EXPECT_EQ(0, memcmp(badFn, bad.data(), bad.size()));
  }
}

// Code pages as a loader leaves them: executable and read-only.
class ReadOnlyCode {
 public:
  // The pages start out writable so that Put can fill them. Every Put has to come before Seal,
  // since a write to a sealed page faults.
  explicit ReadOnlyCode(size_t pages) : size_(pages * 4096) {
    base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, size_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    memset(base_, 0xCC, size_);
  }
  ~ReadOnlyCode() { VirtualFree(base_, 0, MEM_RELEASE); }
  uint8_t* Put(size_t offset, const void* bytes, size_t size) {
    memcpy(base_ + offset, bytes, size);
    return base_ + offset;
  }
  bool Seal() { return Seal(0, size_, PAGE_EXECUTE_READ); }
  // Works on whole pages: VirtualProtect changes each page that the range touches. If that fails,
  // the flush is skipped and the result is false.
  bool Seal(size_t offset, size_t size, DWORD protection) {
    DWORD old = 0;
    return VirtualProtect(base_ + offset, size, protection, &old) &&
           FlushInstructionCache(GetCurrentProcess(), base_ + offset, size);
  }
  // Reports the page that contains the offset. The record starts zeroed, so a failed query gives
  // 0, which matches no protection the tests expect.
  DWORD Protection(size_t offset) const {
    MEMORY_BASIC_INFORMATION info = {};
    VirtualQuery(base_ + offset, &info, sizeof(info));
    return info.Protect;
  }
  uint8_t* At(size_t offset) { return base_ + offset; }

 private:
  size_t size_;
  uint8_t* base_;
};

// Two functions on one page: the commit unlocks the page twice, and the page
// must end as it was, not writable.
TEST(DetourTransactionTest, ACommitLeavesSharedCodePagesAsTheyWere) {
  ReadOnlyCode code(1);
  uint8_t* first = code.Put(0, kAddOne, sizeof(kAddOne));
  uint8_t* second = code.Put(64, kAddOne, sizeof(kAddOne));
  ASSERT_TRUE(code.Seal());
  // Each function has its own pointer, so the attach round leaves both trampolines here for the
  // detach round. The hooked functions are not called in this test, so g_real need not be set.
  PVOID pointers[] = {first, second};
  for (bool attach : {true, false}) {
    SCOPED_TRACE(attach ? "attach" : "detach");
    ASSERT_EQ(NO_ERROR, DetourTransactionBegin());
    for (PVOID& pointer : pointers) {
      EXPECT_EQ(NO_ERROR, (attach ? DetourAttach : DetourDetach)(&pointer, reinterpret_cast<PVOID>(&TimesTen)));
    }
    ASSERT_EQ(NO_ERROR, DetourTransactionCommit());
    EXPECT_EQ(attach ? 0xE9 : kAddOne[0], first[0]);
    EXPECT_EQ(attach ? 0xE9 : kAddOne[0], second[0]);
    EXPECT_EQ(static_cast<DWORD>(PAGE_EXECUTE_READ), code.Protection(0));
  }
}

// A patch across a page boundary: each page ends with its own protection,
// code before data as a loader lays out the sections.
TEST(DetourTransactionTest, APatchAcrossTwoPagesLeavesEachPageAsItWas) {
  ReadOnlyCode code(2);
  // The five jump bytes fall at 4093 to 4097, three on the first page and two on the second. The
  // test compares bytes and does not call the function, whose tail lies on a page that is not
  // executable.
  uint8_t* fn = code.Put(4096 - 3, kAddOne, sizeof(kAddOne));
  ASSERT_TRUE(code.Seal(0, 4096, PAGE_EXECUTE_READ));
  ASSERT_TRUE(code.Seal(4096, 4096, PAGE_READONLY));
  PVOID pointer = fn;
  for (bool attach : {true, false}) {
    SCOPED_TRACE(attach ? "attach" : "detach");
    ASSERT_EQ(NO_ERROR, DetourTransactionBegin());
    EXPECT_EQ(NO_ERROR, (attach ? DetourAttach : DetourDetach)(&pointer, reinterpret_cast<PVOID>(&TimesTen)));
    ASSERT_EQ(NO_ERROR, DetourTransactionCommit());
    EXPECT_EQ(attach ? 0xE9 : kAddOne[0], fn[0]);
    EXPECT_EQ(static_cast<DWORD>(PAGE_EXECUTE_READ), code.Protection(0));
    EXPECT_EQ(static_cast<DWORD>(PAGE_READONLY), code.Protection(4096));
  }
  EXPECT_EQ(0, memcmp(fn, kAddOne, sizeof(kAddOne)));
}

// Trampolines can be run, not written, once in place; later ones still go
// in beside them.
TEST(DetourTransactionTest, TrampolinesAreNotWritableOnceWritten) {
  CodePage page;
  // Holds the addresses of the pointers, not their values, because each attach replaces the value.
  // The loop after the attaches thus reads the trampolines.
  AddOne* const reals[] = {&g_real, &g_realOther};
  const size_t offsets[] = {0, 64};
  for (size_t i = 0; i < 2; ++i) {
    *reals[i] = reinterpret_cast<AddOne>(page.Put(offsets[i], kAddOne, sizeof(kAddOne)));
  }
  ASSERT_EQ(NO_ERROR, Attach(reinterpret_cast<PVOID*>(&g_real), reinterpret_cast<PVOID>(&TimesTen)));
  // A commit of its own, made when the first trampoline is already sealed. The calls below show
  // that adding the second one did not damage the first.
  ASSERT_EQ(NO_ERROR, Attach(reinterpret_cast<PVOID*>(&g_realOther), reinterpret_cast<PVOID>(&TimesTwenty)));
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    MEMORY_BASIC_INFORMATION info = {};
    ASSERT_NE(0u, VirtualQuery(reinterpret_cast<void*>(*reals[i]), &info, sizeof(info)));
    EXPECT_EQ(static_cast<DWORD>(PAGE_EXECUTE_READ), info.Protect);
  }
  EXPECT_EQ(30, reinterpret_cast<AddOne>(page.At(0))(2));
  EXPECT_EQ(60, reinterpret_cast<AddOne>(page.At(64))(2));
  EXPECT_EQ(NO_ERROR, Detach(reinterpret_cast<PVOID*>(&g_realOther), reinterpret_cast<PVOID>(&TimesTwenty)));
  EXPECT_EQ(NO_ERROR, Detach(reinterpret_cast<PVOID*>(&g_real), reinterpret_cast<PVOID>(&TimesTen)));
  EXPECT_EQ(3, reinterpret_cast<AddOne>(page.At(0))(2));
}

// A trampoline that cannot be made read-only again fails the commit before
// the target is patched: no hook is reported over a slot left writable.
TEST(DetourTransactionTest, ATrampolineThatCannotBeSealedFailsTheCommit) {
  CodePage page;
  uint8_t* target = page.Put(0, kAddOne, sizeof(kAddOne));
  g_real = reinterpret_cast<AddOne>(target);
  FailSealsForTesting(1);
  const LONG attached = Attach(reinterpret_cast<PVOID*>(&g_real), reinterpret_cast<PVOID>(&TimesTen));
  // Cleared before any check, so that the forced failure cannot reach the later attach or another
  // test.
  FailSealsForTesting(0);
  EXPECT_NE(NO_ERROR, attached);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(g_real), target);
  EXPECT_EQ(0, memcmp(target, kAddOne, sizeof(kAddOne)));
  EXPECT_EQ(3, reinterpret_cast<AddOne>(target)(2));
  // The next attach is whole.
  ASSERT_EQ(NO_ERROR, Attach(reinterpret_cast<PVOID*>(&g_real), reinterpret_cast<PVOID>(&TimesTen)));
  EXPECT_EQ(30, reinterpret_cast<AddOne>(target)(2));
  EXPECT_EQ(NO_ERROR, Detach(reinterpret_cast<PVOID*>(&g_real), reinterpret_cast<PVOID>(&TimesTen)));
  EXPECT_EQ(3, reinterpret_cast<AddOne>(target)(2));
}

// A commit that fails while unlocking puts back what it had unlocked, as it
// was: the two functions share a page, the third's page is gone by then.
TEST(DetourTransactionTest, AFailedCommitLeavesTheUnlockedPagesAsTheyWere) {
  ReadOnlyCode code(2);
  uint8_t* first = code.Put(0, kAddOne, sizeof(kAddOne));
  uint8_t* second = code.Put(64, kAddOne, sizeof(kAddOne));
  uint8_t* third = code.Put(4096, kAddOne, sizeof(kAddOne));
  ASSERT_TRUE(code.Seal());
  PVOID pointers[] = {first, second, third};
  ASSERT_EQ(NO_ERROR, DetourTransactionBegin());
  for (PVOID& pointer : pointers) {
    EXPECT_EQ(NO_ERROR, DetourAttach(&pointer, reinterpret_cast<PVOID>(&TimesTen)));
  }
  // The page goes away only after DetourAttach has accepted the third function. The failure
  // therefore arises inside the commit, with work on the first page to undo.
  ASSERT_TRUE(VirtualFree(third, 4096, MEM_DECOMMIT));
  EXPECT_NE(NO_ERROR, DetourTransactionCommit());
  EXPECT_EQ(static_cast<DWORD>(PAGE_EXECUTE_READ), code.Protection(0));
  EXPECT_EQ(0, memcmp(first, kAddOne, sizeof(kAddOne)));
  EXPECT_EQ(0, memcmp(second, kAddOne, sizeof(kAddOne)));
  // The pointers still hold the plain addresses, so a caller does not take a failed commit for an
  // attach.
  EXPECT_EQ(pointers[0], first);
  EXPECT_EQ(pointers[1], second);
}

QV_STARTS_THREADS("DetourTransactionTest.RefusesCallsOutsideItsRules",
                  "calls from a second thread");
TEST(DetourTransactionTest, RefusesCallsOutsideItsRules) {
  CodePage page;
  uint8_t* fn = page.Put(0, kAddOne, sizeof(kAddOne));
  PVOID pointer = fn;
  // No transaction is open yet, so attach, commit and abort must all refuse.
  EXPECT_EQ(ERROR_INVALID_OPERATION, DetourAttach(&pointer, reinterpret_cast<PVOID>(&TimesTen)));
  EXPECT_EQ(ERROR_INVALID_OPERATION, DetourTransactionCommit());
  EXPECT_EQ(ERROR_INVALID_OPERATION, DetourTransactionAbort());

  ASSERT_EQ(NO_ERROR, DetourTransactionBegin());
  LONG other = NO_ERROR;
  // Joined at once, so the result is written before it is read, while this thread's transaction is
  // still open.
  std::thread([&other] { other = DetourTransactionBegin(); }).join();
  EXPECT_EQ(ERROR_INVALID_OPERATION, other) << "one open transaction per process";
  // The pointer still holds the function's own address, which belongs to no attached detour.
  EXPECT_EQ(ERROR_INVALID_BLOCK, DetourDetach(&pointer, reinterpret_cast<PVOID>(&TimesTen)))
      << "detaching what was never attached";
  // Abort closes the transaction even after a refused operation; otherwise Begin inside the next
  // Attach would fail.
  EXPECT_EQ(NO_ERROR, DetourTransactionAbort());

  ASSERT_EQ(NO_ERROR, Attach(&pointer, reinterpret_cast<PVOID>(&TimesTen)));
  // A fresh copy of the address is needed because the attach has turned the first pointer into the
  // trampoline.
  PVOID again = fn;
  EXPECT_EQ(ERROR_INVALID_OPERATION, Attach(&again, reinterpret_cast<PVOID>(&TimesTen)))
      << "a function already detoured";
  // This also shows that the refused second attach closed its transaction and left the first hook
  // whole.
  ASSERT_EQ(NO_ERROR, Detach(&pointer, reinterpret_cast<PVOID>(&TimesTen)));
  EXPECT_EQ(0, memcmp(fn, kAddOne, sizeof(kAddOne)));
}

// A Win32 thread running `body` until joined (the runtime's std::thread
// hands out no Win32 handle).
class Win32Thread {
 public:
  // The body is stored before the thread starts, because Run reads it through this. The object
  // must stay at the same address until the thread is joined.
  template <typename F>
  explicit Win32Thread(F body) : body_(body) {
    handle_ = CreateThread(nullptr, 0, &Win32Thread::Run, this, 0, nullptr);
  }
  // Waits without a limit, so whatever keeps the body running has to be ended before the object
  // goes out of scope.
  ~Win32Thread() { Join(); }
  HANDLE Handle() const { return handle_; }
  // Clearing the handle makes a second call do nothing, so the destructor can follow an explicit
  // Join without closing the handle twice. Handle returns null from then on.
  void Join() {
    if (handle_ == nullptr) return;
    WaitForSingleObject(handle_, INFINITE);
    CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  // CreateThread takes a plain function pointer, so the object travels as the thread parameter.
  static DWORD WINAPI Run(void* self) {
    static_cast<Win32Thread*>(self)->body_();
    return 0;
  }
  std::function<void()> body_;
  HANDLE handle_;
};

#if defined(_WIN64)
// Returns a reference, so the same name serves to read the instruction pointer and to set it.
DWORD64& Ip(CONTEXT& c) { return c.Rip; }
#else
DWORD& Ip(CONTEXT& c) { return c.Eip; }
#endif

QV_STARTS_THREADS("DetourTransactionTest.MovesAListedThreadOutOfTheOverwrittenBytes",
                  "a listed thread of its own calls the function");
TEST(DetourTransactionTest, MovesAListedThreadOutOfTheOverwrittenBytes) {
  CodePage page;
  uint8_t* fn = page.Put(0, kAddOne, sizeof(kAddOne));
  std::atomic<bool> stop(false);
  // The thread only spins and does not enter the function itself. Its instruction pointer is
  // placed there by hand, which makes the position exact and repeatable.
  Win32Thread spinner([&stop] {
    while (!stop.load()) {
    }
  });
  HANDLE thread = spinner.Handle();
  // Suspend counts nest, so the commit's own suspend and resume leave the thread stopped. It does
  // not run from the parked position while the test inspects it.
  ASSERT_NE(static_cast<DWORD>(-1), SuspendThread(thread));
  CONTEXT saved;
  memset(&saved, 0, sizeof(saved));
  // The control part of the context includes the instruction and stack pointers, which is enough
  // to park the thread and put it back.
  saved.ContextFlags = CONTEXT_CONTROL;
  ASSERT_TRUE(GetThreadContext(thread, &saved));
  // Park the (suspended) thread as if it had stopped inside the first
  // instructions of the function.
  CONTEXT parked = saved;
  Ip(parked) = reinterpret_cast<uintptr_t>(fn + kAddOneBoundary);
  ASSERT_TRUE(SetThreadContext(thread, &parked));

  g_real = reinterpret_cast<AddOne>(fn);
  ASSERT_EQ(NO_ERROR, Attach(reinterpret_cast<PVOID*>(&g_real), reinterpret_cast<PVOID>(&TimesTen), thread));
  CONTEXT now;
  memset(&now, 0, sizeof(now));
  now.ContextFlags = CONTEXT_CONTROL;
  ASSERT_TRUE(GetThreadContext(thread, &now));
  // The trampoline begins with the moved instructions in the same layout, so the offset is kept: a
  // thread at function + 3 continues at trampoline + 3 in 64-bit code.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(g_real) + kAddOneBoundary, static_cast<uintptr_t>(Ip(now)));

  ASSERT_EQ(NO_ERROR, Detach(reinterpret_cast<PVOID*>(&g_real), reinterpret_cast<PVOID>(&TimesTen), thread));
  ASSERT_TRUE(GetThreadContext(thread, &now));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(fn + kAddOneBoundary), static_cast<uintptr_t>(Ip(now)));

  // The original position must be back before the thread resumes. From the parked one it would run
  // the function's ret on a stack that holds no return address for it.
  ASSERT_TRUE(SetThreadContext(thread, &saved));
  stop = true;
  ResumeThread(thread);
  spinner.Join();
}

using TickFunction = DWORD(WINAPI*)();
TickFunction g_realTick = nullptr;
// Atomic because this thread and the busy thread can both be inside the replacement.
std::atomic<long> g_tickCalls(0);
DWORD WINAPI CountingTick() {
  g_tickCalls.fetch_add(1);
  return g_realTick();
}

QV_STARTS_THREADS("DetourTransactionTest.AttachAndDetachWhileAListedThreadCallsTheFunction",
                  "a listed thread of its own calls the function");
TEST(DetourTransactionTest, AttachAndDetachWhileAListedThreadCallsTheFunction) {
  const TickFunction tick =
      reinterpret_cast<TickFunction>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTickCount")));
  ASSERT_NE(nullptr, tick);
  // The exported address may be only a thunk. Following it finds the bytes that the patch will
  // change, so the comparison at the end looks at the right place.
  uint8_t* code = FollowJumps(reinterpret_cast<uint8_t*>(tick));
  uint8_t before[16];
  memcpy(before, code, sizeof(before));

  std::atomic<bool> stop(false);
  std::atomic<long> busyCalls(0);
  Win32Thread busy([&] {
    while (!stop.load()) {
      tick();
      busyCalls.fetch_add(1);
    }
  });
  HANDLE thread = busy.Handle();
  // Repeated often so that the busy thread is stopped at many different points, including inside
  // the bytes being patched.
  const int kCycles = 2000;
  int cycles = 0;
  for (; cycles < kCycles; ++cycles) {
    // Set anew in each cycle, because a detach stores the address of the code behind any thunk,
    // not the exported one.
    g_realTick = tick;
    if (Attach(reinterpret_cast<PVOID*>(&g_realTick), reinterpret_cast<PVOID>(&CountingTick), thread) != NO_ERROR) {
      break;
    }
    // The busy thread also raises the counter, so the check asks only whether it moved. If it has
    // not changed after a call from here, the replacement was not reached.
    const long seen = g_tickCalls.load();
    tick();
    // Failures leave the loop instead of the test, so the busy thread is still told to stop and
    // joined. The number of finished cycles then shows the failure.
    if (g_tickCalls.load() == seen) break;
    if (Detach(reinterpret_cast<PVOID*>(&g_realTick), reinterpret_cast<PVOID>(&CountingTick), thread) != NO_ERROR) {
      break;
    }
  }
  stop = true;
  busy.Join();
  EXPECT_EQ(kCycles, cycles);
  // Without at least one call from the other thread, the cycles would have proved nothing about
  // concurrent use.
  EXPECT_GT(busyCalls.load(), 0);
  EXPECT_EQ(0, memcmp(before, code, sizeof(before)));
}

}  // namespace
}  // namespace qvdetours
