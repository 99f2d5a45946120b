#include "common/system/zn_api_hook.h"

#include <windows.h>

#include <tlhelp32.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/folder_link.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"

namespace ZnLib {
namespace {

typedef int (*IntFunction)();

template <typename To, typename From>
To FunctionCast(From function) {
  return reinterpret_cast<To>(reinterpret_cast<void*>(function));
}

const wchar_t kTarget[] = L"zn_hook_target.dll";
const wchar_t kCaller[] = L"zn_hook_caller.dll";
const wchar_t kSecondCaller[] = L"zn_hook_caller_b.dll";

int ReplacementValue() { return 2; }

// A replacement that reaches the real function through the hook that
// patched the slot, as real replacements do; a call that finds no real
// function is counted.
std::atomic<const ZNAPIHook*> g_forwardingHook{nullptr};
std::atomic<int> g_nullForwards{0};
// Calls made through the patched slot from inside Hook, before it returns,
// asking the hook being installed; and those that found no real function.
IntFunction g_callDuringInstall = nullptr;
std::atomic<int> g_installCalls{0};
std::atomic<int> g_nullAtInstall{0};
int ForwardingValue();
void CallDuringInstall(const ZNAPIHook* hooking) {
  const ZNAPIHook* previous = g_forwardingHook.exchange(hooking);
  ++g_installCalls;
  // 0 when the replacement found no real function.
  if (g_callDuringInstall() != 2) ++g_nullAtInstall;
  g_forwardingHook = previous;
}
int ForwardingValue() {
  const ZNAPIHook* hook = g_forwardingHook.load();
  const PROC real = hook != nullptr ? hook->GetOrgProc() : nullptr;
  if (real == nullptr) {
    ++g_nullForwards;
    return 0;
  }
  return reinterpret_cast<int (*)()>(reinterpret_cast<void*>(real))() + 1;
}

// The import slot of `function` out of `dll` in `module`, found by name
// through the import name table; null when the module imports no such thing.
void** ImportSlot(HMODULE module, const char* dll, const char* function) {
  BYTE* base = reinterpret_cast<BYTE*>(module);
  const IMAGE_NT_HEADERS* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
      base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
  const IMAGE_DATA_DIRECTORY& directory =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (directory.VirtualAddress == 0) return nullptr;
  for (const IMAGE_IMPORT_DESCRIPTOR* d =
           reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
       d->Name != 0; ++d) {
    if (_stricmp(reinterpret_cast<const char*>(base + d->Name), dll) != 0) continue;
    if (d->OriginalFirstThunk == 0) continue;  // no name table to find it by
    const IMAGE_THUNK_DATA* names =
        reinterpret_cast<const IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
    IMAGE_THUNK_DATA* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const IMAGE_IMPORT_BY_NAME* byName =
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) == 0) {
        return reinterpret_cast<void**>(&slots->u1.Function);
      }
    }
  }
  return nullptr;
}

// Every import slot of the four loader functions and of the hooked function
// in every module of the process, with the value it holds now.
std::map<void**, void*> WatchedSlots() {
  std::map<void**, void*> slots;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return slots;
  MODULEENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL ok = Module32FirstW(snapshot, &entry); ok; ok = Module32NextW(snapshot, &entry)) {
    for (const char* loader : {"LoadLibraryA", "LoadLibraryW", "LoadLibraryExA", "LoadLibraryExW"}) {
      if (void** slot = ImportSlot(entry.hModule, "kernel32.dll", loader)) slots[slot] = *slot;
    }
    if (void** slot = ImportSlot(entry.hModule, "zn_hook_target.dll", "HookTargetValue")) {
      slots[slot] = *slot;
    }
  }
  CloseHandle(snapshot);
  return slots;
}

PROC Export(const wchar_t* module, const char* name) {
  return GetProcAddress(GetModuleHandleW(module), name);
}

// Each loader is called from a function of its own, so the compiler reads the
// import slot at every call instead of keeping the address in a register.
__attribute__((noinline)) HMODULE LoadA(const wchar_t* name) {
  char narrow[MAX_PATH];
  WideCharToMultiByte(CP_ACP, 0, name, -1, narrow, MAX_PATH, nullptr, nullptr);
  return LoadLibraryA(narrow);
}
__attribute__((noinline)) HMODULE LoadW(const wchar_t* name) { return LoadLibraryW(name); }
__attribute__((noinline)) HMODULE LoadExA(const wchar_t* name) {
  char narrow[MAX_PATH];
  WideCharToMultiByte(CP_ACP, 0, name, -1, narrow, MAX_PATH, nullptr, nullptr);
  return LoadLibraryExA(narrow, nullptr, 0);
}
__attribute__((noinline)) HMODULE LoadExW(const wchar_t* name) {
  return LoadLibraryExW(name, nullptr, 0);
}

std::atomic<PROC> g_realTickCount{nullptr};
std::atomic<int> g_tickCalls{0};

DWORD WINAPI CountingTickCount() {
  ++g_tickCalls;
  return FunctionCast<DWORD(WINAPI*)()>(g_realTickCount.load())();
}

__attribute__((noinline)) DWORD CallTickCount() { return GetTickCount(); }

class APIHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GetModuleHandleW(kTarget), nullptr) << "a test left the fixture loaded";
  }
};

TEST_F(APIHookTest, PatchesLoadedModulesUnderAnyCaseOfTheDllNameAndRestoresThem) {
  QV_REQUIRE_OWN_MODULE_LIST();
  HMODULE caller = LoadLibraryW(kCaller);
  ASSERT_NE(caller, nullptr);
  IntFunction call = FunctionCast<IntFunction>(GetProcAddress(caller, "CallHookTarget"));
  const PROC real = Export(kTarget, "HookTargetValue");
  ASSERT_NE(real, nullptr);
  void** slot = ImportSlot(caller, "zn_hook_target.dll", "HookTargetValue");
  ASSERT_NE(slot, nullptr);
  {
    // The caller's import table says "zn_hook_target.dll".
    ZNAPIHook hook(L"ZN_HOOK_TARGET.DLL", L"HookTargetValue",
                   FunctionCast<PROC>(&ReplacementValue), true, false);
    EXPECT_EQ(hook.GetOrgProc(), nullptr);
    hook.Hook();
    EXPECT_EQ(hook.GetOrgProc(), real);
    EXPECT_EQ(call(), 2);

    hook.UnHook();
    EXPECT_EQ(call(), 1);
    EXPECT_EQ(*slot, FunctionCast<void*>(real));
    // The real function is kept, so hooking again does nothing.
    hook.Hook();
    EXPECT_EQ(call(), 1);
    EXPECT_EQ(hook.GetOrgProc(), real);
  }
  EXPECT_EQ(call(), 1);
  FreeLibrary(caller);
}

TEST_F(APIHookTest, MissingDllOrFunctionPatchesNothing) {
  HMODULE caller = LoadLibraryW(kCaller);
  ASSERT_NE(caller, nullptr);
  IntFunction call = FunctionCast<IntFunction>(GetProcAddress(caller, "CallHookTarget"));
  const struct {
    const wchar_t* module;
    const wchar_t* function;
    PROC replacement;
  } cases[] = {
      {L"zn_no_such_module.dll", L"HookTargetValue", FunctionCast<PROC>(&ReplacementValue)},
      {kTarget, L"NoSuchFunction", FunctionCast<PROC>(&ReplacementValue)},
      {kTarget, L"HookTargetValue", nullptr},
  };
  for (const auto& c : cases) {
    ZNAPIHook hook(c.module, c.function, c.replacement, true, false);
    hook.Hook();
    EXPECT_EQ(hook.GetOrgProc(), nullptr);
    EXPECT_EQ(call(), 1);
  }
  FreeLibrary(caller);
}

TEST_F(APIHookTest, FollowingHookPatchesModulesLoadedLaterThroughEveryLoader) {
  QV_REQUIRE_OWN_MODULE_LIST();
  const struct {
    const char* name;
    HMODULE (*load)(const wchar_t*);
  } loaders[] = {{"LoadLibraryA", &LoadA},
                 {"LoadLibraryW", &LoadW},
                 {"LoadLibraryExA", &LoadExA},
                 {"LoadLibraryExW", &LoadExW}};
  for (const auto& loader : loaders) {
    SCOPED_TRACE(loader.name);
    ASSERT_EQ(GetModuleHandleW(kTarget), nullptr);
    ZNAPIHook hook(kTarget, L"HookTargetValue", FunctionCast<PROC>(&ReplacementValue), false,
                   true);
    hook.Hook();
    EXPECT_EQ(hook.GetOrgProc(), nullptr) << "the library is not loaded yet";

    // Loading the caller brings the target in as its import.
    HMODULE caller = loader.load(kCaller);
    ASSERT_NE(caller, nullptr);
    EXPECT_EQ(hook.GetOrgProc(), Export(kTarget, "HookTargetValue"));
    IntFunction call = FunctionCast<IntFunction>(GetProcAddress(caller, "CallHookTarget"));
    EXPECT_EQ(call(), 2);
    hook.UnHook();
    EXPECT_EQ(call(), 1);
    FreeLibrary(caller);
  }
}

// A library loaded later brings its own imports with it: a dependency that
// imports the hooked function is patched too, and so is a library loaded
// where no loader hook sees it, at the next load that is seen.
TEST_F(APIHookTest, FollowingHookPatchesTheDependenciesALoadBringsIn) {
  QV_REQUIRE_OWN_MODULE_LIST();
  ZNAPIHook hook(kTarget, L"HookTargetValue", FunctionCast<PROC>(&ReplacementValue), false, true);
  hook.Hook();
  HMODULE front = LoadW(L"zn_hook_front.dll");
  ASSERT_NE(front, nullptr);
  IntFunction call = FunctionCast<IntFunction>(GetProcAddress(front, "CallThroughCaller"));
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call(), 2) << "the dependency's slot was left unpatched";

  // Loaded through the real loader, unseen; then anything loaded through a
  // patched slot.
  using LoadFunction = HMODULE(WINAPI*)(LPCWSTR);
  const LoadFunction unseen = FunctionCast<LoadFunction>(Export(L"kernel32.dll", "LoadLibraryW"));
  HMODULE second = unseen(kSecondCaller);
  ASSERT_NE(second, nullptr);
  IntFunction secondCall = FunctionCast<IntFunction>(GetProcAddress(second, "CallHookTarget"));
  HMODULE again = LoadW(L"zn_hook_front.dll");
  EXPECT_EQ(secondCall(), 2) << "a library loaded unseen stayed unpatched after the next load";
  hook.UnHook();
  EXPECT_EQ(call(), 1);
  EXPECT_EQ(secondCall(), 1);
  FreeLibrary(again);
  FreeLibrary(second);
  FreeLibrary(front);
}

TEST_F(APIHookTest, LoaderHooksLastAsLongAsSomeFollowingHook) {
  QV_REQUIRE_OWN_MODULE_LIST();
  void** loadSlot = ImportSlot(GetModuleHandleW(nullptr), "kernel32.dll", "LoadLibraryW");
  ASSERT_NE(loadSlot, nullptr);
  void* const realLoad = FunctionCast<void*>(Export(L"kernel32.dll", "LoadLibraryW"));
  ASSERT_EQ(*loadSlot, realLoad);
  HMODULE caller = LoadLibraryW(kCaller);
  ASSERT_NE(caller, nullptr);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto first = std::make_unique<ZNAPIHook>(kTarget, L"HookTargetValue",
                                             FunctionCast<PROC>(&ReplacementValue), true, true);
    auto second = std::make_unique<ZNAPIHook>(kTarget, L"NoSuchFunction",
                                              FunctionCast<PROC>(&ReplacementValue), true, true);
    first->Hook();
    second->Hook();
    EXPECT_NE(*loadSlot, realLoad);
    first.reset();
    EXPECT_NE(*loadSlot, realLoad) << "a following hook is still there";
    second.reset();
    EXPECT_EQ(*loadSlot, realLoad);
  }
  FreeLibrary(caller);
}

TEST_F(APIHookTest, OwnModuleKeepsItsSlotUnlessAsked) {
  QV_REQUIRE_OWN_MODULE_LIST();
  HMODULE common = GetModuleHandleW(L"Common.dll");
  ASSERT_NE(common, nullptr);
  void** commonSlot = ImportSlot(common, "kernel32.dll", "GetTickCount");
  void** testSlot = ImportSlot(GetModuleHandleW(nullptr), "kernel32.dll", "GetTickCount");
  ASSERT_NE(commonSlot, nullptr) << "the library no longer imports GetTickCount";
  ASSERT_NE(testSlot, nullptr);
  g_realTickCount = Export(L"kernel32.dll", "GetTickCount");
  void* const counting = FunctionCast<void*>(&CountingTickCount);
  for (bool patchOwn : {false, true}) {
    SCOPED_TRACE(patchOwn);
    ZNAPIHook hook(L"kernel32.dll", L"GetTickCount", FunctionCast<PROC>(&CountingTickCount),
                   patchOwn, false);
    hook.Hook();
    ASSERT_EQ(hook.GetOrgProc(), g_realTickCount.load());
    const int before = g_tickCalls;
    CallTickCount();
    EXPECT_EQ(g_tickCalls, before + 1);
    EXPECT_EQ(*testSlot, counting);
    EXPECT_EQ(*commonSlot, patchOwn ? counting : FunctionCast<void*>(g_realTickCount.load()));
    hook.UnHook();
    EXPECT_EQ(*testSlot, FunctionCast<void*>(g_realTickCount.load()));
    EXPECT_EQ(*commonSlot, FunctionCast<void*>(g_realTickCount.load()));
  }
}

// A newer hook of the same function with the same replacement (an object
// made again for the same handler) keeps its slots when the older one is
// undone: by the older one's UnHook, and by the undo a load fix-up makes for
// an UnHook that ran during its walk.
std::unique_ptr<ZNAPIHook> g_olderHook;
std::unique_ptr<ZNAPIHook> g_newerHook;
void ReplaceTheHookDuringTheLoad() {
  g_olderHook->UnHook();
  g_newerHook->Hook();
}
void UnHookTheOlderHook() { g_olderHook->UnHook(); }
void HookTheNewerHook() { g_newerHook->Hook(); }

TEST_F(APIHookTest, UndoingAnOlderHookLeavesANewerHookWithTheSameReplacement) {
  QV_REQUIRE_OWN_MODULE_LIST();
  const PROC replacement = FunctionCast<PROC>(&ReplacementValue);
  {
    SCOPED_TRACE("UnHook");
    HMODULE caller = LoadW(kCaller);
    ASSERT_NE(caller, nullptr);
    IntFunction call = FunctionCast<IntFunction>(GetProcAddress(caller, "CallHookTarget"));
    auto older = std::make_unique<ZNAPIHook>(kTarget, L"HookTargetValue", replacement, true, false);
    auto newer = std::make_unique<ZNAPIHook>(kTarget, L"HookTargetValue", replacement, true, false);
    older->Hook();
    newer->Hook();
    EXPECT_EQ(call(), 2);
    older->UnHook();
    EXPECT_EQ(call(), 2) << "the older hook's UnHook took the newer one off";
    older.reset();
    EXPECT_EQ(call(), 2) << "the older hook's second UnHook took the newer one off";
    newer->UnHook();
    EXPECT_EQ(call(), 1);
    newer.reset();
    FreeLibrary(caller);
  }
  {
    SCOPED_TRACE("load fix-up");
    ASSERT_EQ(GetModuleHandleW(kTarget), nullptr);
    g_olderHook.reset(new ZNAPIHook(kTarget, L"HookTargetValue", replacement, true, true));
    g_newerHook.reset(new ZNAPIHook(kTarget, L"HookTargetValue", replacement, true, true));
    g_olderHook->Hook();
    ZNAPIHook::SetAfterLoadPatchForTesting(&ReplaceTheHookDuringTheLoad);
    HMODULE caller = LoadW(kCaller);
    ZNAPIHook::SetAfterLoadPatchForTesting(nullptr);
    ASSERT_NE(caller, nullptr);
    IntFunction call = FunctionCast<IntFunction>(GetProcAddress(caller, "CallHookTarget"));
    EXPECT_EQ(call(), 2) << "the fix-up's undo took the newer hook off";
    g_newerHook->UnHook();
    EXPECT_EQ(call(), 1);
    g_newerHook.reset();
    g_olderHook.reset();
    FreeLibrary(caller);
  }
  {
    // The newer hook comes once the fix-up has decided to take the older
    // one's patches back, before it writes them: as another thread's Hook
    // may.
    SCOPED_TRACE("a hook between the fix-up's decision and its writes");
    ASSERT_EQ(GetModuleHandleW(kTarget), nullptr);
    void** loadSlot = ImportSlot(GetModuleHandleW(nullptr), "kernel32.dll", "LoadLibraryW");
    ASSERT_NE(loadSlot, nullptr);
    void* const realLoad = FunctionCast<void*>(Export(L"kernel32.dll", "LoadLibraryW"));
    g_olderHook.reset(new ZNAPIHook(kTarget, L"HookTargetValue", replacement, true, true));
    g_newerHook.reset(new ZNAPIHook(kTarget, L"HookTargetValue", replacement, true, true));
    g_olderHook->Hook();
    ZNAPIHook::SetAfterLoadPatchForTesting(&UnHookTheOlderHook);
    ZNAPIHook::SetBeforeLoadUndoForTesting(&HookTheNewerHook);
    HMODULE caller = LoadW(kCaller);
    ZNAPIHook::SetAfterLoadPatchForTesting(nullptr);
    ZNAPIHook::SetBeforeLoadUndoForTesting(nullptr);
    ASSERT_NE(caller, nullptr);
    IntFunction call = FunctionCast<IntFunction>(GetProcAddress(caller, "CallHookTarget"));
    EXPECT_EQ(call(), 2) << "the fix-up's undo took off a hook that came after its decision";
    EXPECT_NE(*loadSlot, realLoad)
        << "the fix-up's undo took off the loader hooks a following hook after its decision brought back";
    g_newerHook->UnHook();
    EXPECT_EQ(call(), 1);
    g_newerHook.reset();
    g_olderHook.reset();
    FreeLibrary(caller);
  }
}

// A hook whose Hook found no function (its library not loaded yet) and that
// does not follow loads patched nothing and can restore nothing: a hook of
// the same function with the same replacement made once the library is
// there takes its slots back at its UnHook, and after both no slot leads to
// the replacement.
TEST_F(APIHookTest, AHookThatFoundNoFunctionKeepsNoOtherHooksSlots) {
  QV_REQUIRE_OWN_MODULE_LIST();
  const PROC replacement = FunctionCast<PROC>(&ReplacementValue);
  auto early = std::make_unique<ZNAPIHook>(kTarget, L"HookTargetValue", replacement, true, false);
  early->Hook();
  ASSERT_EQ(early->GetOrgProc(), nullptr);
  HMODULE caller = LoadW(kCaller);
  ASSERT_NE(caller, nullptr);
  IntFunction call = FunctionCast<IntFunction>(GetProcAddress(caller, "CallHookTarget"));
  auto late = std::make_unique<ZNAPIHook>(kTarget, L"HookTargetValue", replacement, true, false);
  late->Hook();
  EXPECT_EQ(call(), 2);
  late->UnHook();
  EXPECT_EQ(call(), 1) << "the UnHook left its slots to a hook that never patched them";
  early->UnHook();
  EXPECT_EQ(call(), 1) << "no hook is left, the slot still leads to the replacement";
  late.reset();
  early.reset();
  FreeLibrary(caller);
}

// Two following hooks of the same function, both made before its library is
// loaded: the load gives each of them the real function, which each one's
// replacement reaches it through and each one's UnHook restores.
TEST_F(APIHookTest, ALoadGivesEveryFollowingHookOfTheFunctionItsRealFunction) {
  QV_REQUIRE_OWN_MODULE_LIST();
  const PROC replacement = FunctionCast<PROC>(&ReplacementValue);
  auto first = std::make_unique<ZNAPIHook>(kTarget, L"HookTargetValue", replacement, true, true);
  auto second = std::make_unique<ZNAPIHook>(kTarget, L"HookTargetValue", replacement, true, true);
  first->Hook();
  second->Hook();
  HMODULE caller = LoadW(kCaller);
  ASSERT_NE(caller, nullptr);
  const PROC real = Export(kTarget, "HookTargetValue");
  EXPECT_EQ(first->GetOrgProc(), real);
  EXPECT_EQ(second->GetOrgProc(), real) << "the load gave the real function to the first hook only";
  IntFunction call = FunctionCast<IntFunction>(GetProcAddress(caller, "CallHookTarget"));
  EXPECT_EQ(call(), 2);
  first->UnHook();
  EXPECT_EQ(call(), 2);
  second->UnHook();
  EXPECT_EQ(call(), 1) << "no hook is left, the slot still leads to the replacement";
  first.reset();
  second.reset();
  FreeLibrary(caller);
}

QV_STARTS_THREADS("APIHookTest.ManyCyclesBesideCallsAndLoadsLeaveEverySlotRestored",
                  "calls from a second thread");
// Hooks come and go while one thread calls through a patched slot and
// another loads and frees a library that imports the function.
TEST_F(APIHookTest, ManyCyclesBesideCallsAndLoadsLeaveEverySlotRestored) {
  QV_REQUIRE_OWN_MODULE_LIST();
  HMODULE caller = LoadLibraryW(kCaller);
  ASSERT_NE(caller, nullptr);
  IntFunction call = FunctionCast<IntFunction>(GetProcAddress(caller, "CallHookTarget"));
  const std::map<void**, void*> slots = WatchedSlots();
  ASSERT_GT(slots.size(), 1u);
  std::atomic<bool> stop{false};
  std::atomic<int> wrongValues{0};
  std::atomic<int> failedLoads{0};
  std::atomic<long long> calls{0};
  std::atomic<long long> loads{0};
  std::thread caller_thread([&] {
    while (!stop) {
      const int value = call();
      if (value != 1 && value != 2) ++wrongValues;
      if (++calls % 1000 == 0) Sleep(0);
    }
  });
  std::thread loader_thread([&] {
    while (!stop) {
      HMODULE second = LoadW(kSecondCaller);
      if (second == nullptr) {
        ++failedLoads;
        continue;
      }
      const int value = FunctionCast<IntFunction>(GetProcAddress(second, "CallHookTarget"))();
      if (value != 1 && value != 2) ++wrongValues;
      FreeLibrary(second);
      ++loads;
      // A pause lets the hook thread at the loader lock: back-to-back loads
      // starve it under Wine, where the lock is not fair.
      Sleep(1);
    }
  });
  // Each cycle takes two module snapshots; Wine spends 6 to 15 ms on one and
  // far more on a busy machine, so there the cycles are fewer to stay well
  // inside the test's time limit.
  const int kCycles = qvtest::RunningUnderWine() ? 1000 : 10000;
  // A call past a slot may still arrive after UnHook, so every hook stays
  // until the threads are done. The replacement asks the latest hook that
  // has hooked; the first is one whose replacement does not ask.
  std::vector<std::unique_ptr<ZNAPIHook>> hooks;
  hooks.emplace_back(new ZNAPIHook(kTarget, L"HookTargetValue", FunctionCast<PROC>(&ReplacementValue),
                                   true, false));
  hooks.back()->Hook();
  hooks.back()->UnHook();
  g_forwardingHook = hooks.back().get();
  // Each Hook also calls through the slot it has just patched, from inside,
  // asking the hook being installed: its real function must be there
  // before any slot leads to the replacement.
  g_callDuringInstall = call;
  g_installCalls = 0;
  g_nullAtInstall = 0;
  ZNAPIHook::SetAfterHookPatchForTesting(&CallDuringInstall);
  for (int i = 0; i < kCycles; ++i) {
    hooks.emplace_back(new ZNAPIHook(kTarget, L"HookTargetValue", FunctionCast<PROC>(&ForwardingValue),
                                     true, true));
    hooks.back()->Hook();
    g_forwardingHook = hooks.back().get();
    hooks.back()->UnHook();
  }
  ZNAPIHook::SetAfterHookPatchForTesting(nullptr);
  stop = true;
  caller_thread.join();
  loader_thread.join();
  EXPECT_EQ(wrongValues, 0);
  EXPECT_EQ(g_nullForwards, 0) << "a replacement found no real function";
  EXPECT_EQ(g_installCalls, kCycles);
  EXPECT_EQ(g_nullAtInstall, 0) << "a call through a slot patched by Hook found no real function";
  EXPECT_EQ(failedLoads, 0);
  EXPECT_GT(calls, 0);
  EXPECT_GT(loads, 0);

  EXPECT_EQ(call(), 1);
  int changed = 0;
  for (const auto& slot : slots) changed += *slot.first != slot.second;
  EXPECT_EQ(changed, 0) << "of " << slots.size() << " slots";
  HMODULE second = LoadW(kSecondCaller);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(FunctionCast<IntFunction>(GetProcAddress(second, "CallHookTarget"))(), 1);
  FreeLibrary(second);
  FreeLibrary(caller);
}

}  // namespace
}  // namespace ZnLib
