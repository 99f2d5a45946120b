// One attach+commit (and detach+commit) of GetTickCount with one busy
// listed thread, against the anchor of suspending, reading and resuming that
// thread, the system work a commit cannot avoid.
#include <windows.h>

#include <atomic>

#include <benchmark/benchmark.h>

#include "platform/detours/detours.h"

namespace {

using TickFunction = DWORD(WINAPI*)();
// Holds the real address until a commit stores the trampoline here. Replacement must call through
// it, because calling GetTickCount by name would enter the patched function again and recurse.
TickFunction g_real = nullptr;
DWORD WINAPI Replacement() { return g_real() + 1; }

std::atomic<bool> g_stop(false);
DWORD WINAPI Busy(void*) {
  const TickFunction tick = &GetTickCount;
  while (!g_stop.load()) benchmark::DoNotOptimize(tick());
  return 0;
}

HANDLE StartBusy() {
  // Reset before the thread is created: StopBusy leaves the flag true, and a thread of a later run
  // would exit at once.
  g_stop = false;
  return CreateThread(nullptr, 0, &Busy, nullptr, 0, nullptr);
}

void StopBusy(HANDLE thread) {
  g_stop = true;
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

void BM_SuspendReadResume(benchmark::State& state) {
  HANDLE thread = StartBusy();
  for (auto _ : state) {
    SuspendThread(thread);
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_CONTROL;
    // SuspendThread may return before the thread has stopped. Reading its context waits for that,
    // so the anchor measures a completed suspension.
    GetThreadContext(thread, &context);
    ResumeThread(thread);
  }
  StopBusy(thread);
}
BENCHMARK(BM_SuspendReadResume);

void BM_AttachCommitBusyThread(benchmark::State& state) {
  HANDLE thread = StartBusy();
  for (auto _ : state) {
    g_real = &GetTickCount;
    DetourTransactionBegin();
    DetourUpdateThread(thread);
    DetourAttach(reinterpret_cast<PVOID*>(&g_real), reinterpret_cast<PVOID>(&Replacement));
    if (DetourTransactionCommit() != NO_ERROR) state.SkipWithError("attach failed");
    // The detach only prepares the next iteration, so the clock is stopped for it and the reported
    // time covers the attach alone.
    state.PauseTiming();
    DetourTransactionBegin();
    DetourUpdateThread(thread);
    DetourDetach(reinterpret_cast<PVOID*>(&g_real), reinterpret_cast<PVOID>(&Replacement));
    DetourTransactionCommit();
    state.ResumeTiming();
  }
  StopBusy(thread);
}
BENCHMARK(BM_AttachCommitBusyThread);

}  // namespace
