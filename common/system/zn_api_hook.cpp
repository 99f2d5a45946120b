#include "common/system/zn_api_hook.h"

#include <windows.h>

#include <winternl.h>

#include <atomic>
#include <deque>
#include <vector>

#include "common/foundation/zn_mutex.h"
#include "common/foundation/zn_string_convert.h"

namespace ZnLib {

namespace internal {

struct APIHookRecord {
  std::wstring moduleName;
  std::wstring functionName;
  PROC replacement;
  // Written by Hook and by a load fix-up on another thread, read by the
  // replacement on any thread.
  std::atomic<PROC> realFunction;
  bool patchOwnModule;
  bool followLoads;
  // Tells a load fix-up whether the record it copied is still listed;
  // addresses can be reused, serials are not.
  unsigned long long serial;
  // From Hook to UnHook, under the registry's mutex.
  bool installed = false;
};

}  // namespace internal

namespace {

using internal::APIHookRecord;

typedef HMODULE(WINAPI* LoadLibraryAFunction)(LPCSTR);
typedef HMODULE(WINAPI* LoadLibraryWFunction)(LPCWSTR);
typedef HMODULE(WINAPI* LoadLibraryExAFunction)(LPCSTR, HANDLE, DWORD);
typedef HMODULE(WINAPI* LoadLibraryExWFunction)(LPCWSTR, HANDLE, DWORD);

const wchar_t kLoaderModule[] = L"Kernel32.dll";

// Function pointers of different types pass through `void*`: the slots hold
// plain addresses.
template <typename To, typename From>
To FunctionCast(From function) {
  return reinterpret_cast<To>(reinterpret_cast<void*>(function));
}

// The process-wide list of hooks that follow loads, and the loader hooks'
// state. Never destroyed: a module load during process exit still runs the
// loader replacements after static destructors.
struct HookRegistry {
  ZNMutex mutex;
  std::vector<APIHookRecord*> hooks;
  // Every record alive, following loads or not.
  std::vector<APIHookRecord*> all;
  // Run by a load fix-up between its patch and its undo, and by Hook once
  // its slots are patched.
  void (*afterLoadPatchForTesting)() = nullptr;
  // Run by a load fix-up once it has decided what to take back, before it
  // writes the slots.
  void (*beforeLoadUndoForTesting)() = nullptr;
  void (*afterHookPatchForTesting)(const ZNAPIHook* hooking) = nullptr;
  unsigned long long nextSerial = 1;
  // Whether the loader hooks should exist, whether they do, and whether a
  // thread is making the second follow the first. The slots are patched
  // outside the mutex, as a module snapshot may take the loader lock.
  bool loaderWanted = false;
  bool loaderApplied = false;
  bool loaderBusy = false;
  // Serialises the check and write of one slot, so that two patchers never
  // undo each other's page protection.
  ZNMutex slotMutex;
};

HookRegistry& Registry() {
  static HookRegistry* registry = new HookRegistry;
  return *registry;
}

// The real loader functions, looked up once. The loader replacements call
// these and nothing else, so they never depend on a hook object.
struct RealLoaders {
  LoadLibraryAFunction loadA;
  LoadLibraryWFunction loadW;
  LoadLibraryExAFunction loadExA;
  LoadLibraryExWFunction loadExW;
};

const RealLoaders& Loaders() {
  static const RealLoaders loaders = [] {
    HMODULE kernel = GetModuleHandleW(kLoaderModule);
    RealLoaders found;
    found.loadA = FunctionCast<LoadLibraryAFunction>(GetProcAddress(kernel, "LoadLibraryA"));
    found.loadW = FunctionCast<LoadLibraryWFunction>(GetProcAddress(kernel, "LoadLibraryW"));
    found.loadExA =
        FunctionCast<LoadLibraryExAFunction>(GetProcAddress(kernel, "LoadLibraryExA"));
    found.loadExW =
        FunctionCast<LoadLibraryExWFunction>(GetProcAddress(kernel, "LoadLibraryExW"));
    return found;
  }();
  return loaders;
}

ULONG_PTR HighestApplicationAddress() {
  static const ULONG_PTR highest = [] {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return reinterpret_cast<ULONG_PTR>(info.lpMaximumApplicationAddress);
  }();
  return highest;
}

HMODULE OwnModule() {
  static const HMODULE own = [] {
    HMODULE module = nullptr;
    GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&HighestApplicationAddress), &module);
    return module;
  }();
  return own;
}

bool IsReadable(const void* address, size_t count) {
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(address, &info, sizeof(info)) != sizeof(info)) return false;
  if (info.State != MEM_COMMIT || (info.Protect & (PAGE_NOACCESS | PAGE_GUARD))) return false;
  const ULONG_PTR end = reinterpret_cast<ULONG_PTR>(info.BaseAddress) + info.RegionSize;
  return reinterpret_cast<ULONG_PTR>(address) + count <= end;
}

// Old 32-bit systems exported some functions through a push thunk above the
// application range ("push real; ret"): the real address is its operand.
// Returns the operand's address, or null when `address` is no such thunk.
PROC* PushThunkOperand(PROC address) {
#if defined(__i386__) || defined(_M_IX86)
  const ULONG_PTR value = reinterpret_cast<ULONG_PTR>(address);
  if (value <= HighestApplicationAddress()) return nullptr;
  const BYTE* code = reinterpret_cast<const BYTE*>(address);
  if (!IsReadable(code, 1 + sizeof(PROC)) || code[0] != 0x68) return nullptr;
  return reinterpret_cast<PROC*>(const_cast<BYTE*>(code) + 1);
#else
  (void)address;
  return nullptr;
#endif
}

PROC FindRealFunction(const std::wstring& moduleName, const std::wstring& functionName) {
  HMODULE module = GetModuleHandleW(moduleName.c_str());
  if (module == nullptr) return nullptr;
  const std::string name = ZNStringConvert::UnicodeStringToMultiByte(functionName, CP_ACP);
  PROC found = GetProcAddress(module, name.c_str());
  if (found == nullptr) return nullptr;
  if (PROC* operand = PushThunkOperand(found)) return *operand;
  return found;
}

// What a write that takes a replacement back out of a slot checks at the
// moment it writes: that no record but `self` is installed on the function
// with that replacement. The slots holding it are then that record's too, and
// a Hook of it may have patched them after the write was decided.
struct RestoreGuard {
  const APIHookRecord* self;
  std::wstring moduleName;
  std::wstring functionName;
  PROC replacement;
  // Guards the loader slots instead: they are taken back only while no hook
  // wants them and no thread is bringing them in, as a Hook that came after
  // the decision has put them back for itself.
  bool loaderSlots = false;
};

bool SharedWithAnotherLocked(const APIHookRecord* self, const std::wstring& moduleName,
                             const std::wstring& functionName, PROC replacement);

// Writes `to` at `slot`, making its page writable for the write if it is not.
bool StoreSlot(PROC* slot, PROC to) {
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(slot, &info, sizeof(info)) != sizeof(info)) return false;
  const DWORD writable = PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE |
                         PAGE_EXECUTE_WRITECOPY;
  if (info.Protect & writable) {
    InterlockedExchangePointer(reinterpret_cast<void* volatile*>(slot),
                               reinterpret_cast<void*>(to));
    return true;
  }
  // Keep execute rights if the page has them: other threads may be running
  // code on it while the slot is written.
  const DWORD executable = PAGE_EXECUTE | PAGE_EXECUTE_READ;
  const DWORD temporary = (info.Protect & executable) ? PAGE_EXECUTE_READWRITE : PAGE_READWRITE;
  DWORD old = 0;
  if (!VirtualProtect(slot, sizeof(PROC), temporary, &old)) return false;
  InterlockedExchangePointer(reinterpret_cast<void* volatile*>(slot), reinterpret_cast<void*>(to));
  DWORD ignored = 0;
  VirtualProtect(slot, sizeof(PROC), old, &ignored);
  return true;
}

// Replaces the value at `slot` when it still holds `from` and, with a guard,
// when the guard still allows it. The guard is checked, and the slot written,
// under the registry's mutex: a Hook marks its record installed under it
// before it patches, so it either stops this write or patches after it.
bool WriteSlot(PROC* slot, PROC from, PROC to, const RestoreGuard* guard) {
  ZNMutexLock lock(&Registry().slotMutex);
  if (*slot != from) return false;
  if (guard == nullptr) return StoreSlot(slot, to);
  ZNMutexLock registryLock(&Registry().mutex);
  const HookRegistry& registry = Registry();
  if (guard->loaderSlots ? registry.loaderWanted || registry.loaderBusy
                         : SharedWithAnotherLocked(guard->self, guard->moduleName,
                                                   guard->functionName, guard->replacement)) {
    return false;
  }
  return StoreSlot(slot, to);
}

// One slot rewrite: the first slot holding `from` gets `to`, if `guard`
// (when given) still allows it.
struct SlotChange {
  PROC from;
  PROC to;
  const RestoreGuard* guard = nullptr;
};

// Applies each change to the first slot of `module` that imports `from` out
// of `moduleName`. `module` is loaded and pinned by the caller.
bool PatchModule(HMODULE module, const std::wstring& moduleName, const SlotChange* changes,
                 size_t count) {
  BYTE* base = reinterpret_cast<BYTE*>(module);
  const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  // A module loaded as a data file has a tagged handle and no image layout:
  // its first bytes are not the DOS signature.
  if (!IsReadable(dos, sizeof(*dos)) || dos->e_magic != IMAGE_DOS_SIGNATURE) return false;
  const IMAGE_NT_HEADERS* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE ||
      nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_IMPORT) {
    return false;
  }
  const IMAGE_DATA_DIRECTORY& directory =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (directory.VirtualAddress == 0 || directory.Size == 0) return false;
  const IMAGE_IMPORT_DESCRIPTOR* descriptor =
      reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
  for (; descriptor->Name != 0; ++descriptor) {
    const std::wstring name = ZNStringConvert::MultiByteToUnicodeString(
        reinterpret_cast<const char*>(base + descriptor->Name), -1, CP_ACP);
    if (_wcsicmp(name.c_str(), moduleName.c_str()) == 0) break;
  }
  if (descriptor->Name == 0) return false;
  bool patched = false;
  for (size_t i = 0; i < count; ++i) {
    IMAGE_THUNK_DATA* thunk = reinterpret_cast<IMAGE_THUNK_DATA*>(base + descriptor->FirstThunk);
    for (; thunk->u1.Function != 0; ++thunk) {
      PROC* slot = reinterpret_cast<PROC*>(&thunk->u1.Function);
      if (*slot == changes[i].from) {
        patched |= WriteSlot(slot, changes[i].from, changes[i].to, changes[i].guard);
        break;
      }
      PROC* operand = PushThunkOperand(*slot);
      if (operand != nullptr && *operand == changes[i].from) {
        patched |= WriteSlot(operand, changes[i].from, changes[i].to, changes[i].guard);
        break;
      }
    }
  }
  return patched;
}

// The slot changes of one DLL's imports.
struct PatchGroup {
  std::wstring moduleName;
  std::vector<SlotChange> changes;
  bool skipOwnModule;
};

// One module walk applies every group.
// Holds the loader lock of this process for one scope, so that the loader's
// list keeps still while it is read; the lock is re-entrant for this thread.
class ScopedLoaderLock {
 public:
  ScopedLoaderLock() {
    typedef LONG(NTAPI * LockFunction)(ULONG, ULONG*, ULONG_PTR*);
    static const LockFunction lock = FunctionCast<LockFunction>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "LdrLockLoaderLock"));
    locked_ = lock != nullptr && lock(0, nullptr, &cookie_) >= 0;
  }
  ~ScopedLoaderLock() {
    typedef LONG(NTAPI * UnlockFunction)(ULONG, ULONG_PTR);
    static const UnlockFunction unlock = FunctionCast<UnlockFunction>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "LdrUnlockLoaderLock"));
    if (locked_ && unlock != nullptr) unlock(0, cookie_);
  }
  ScopedLoaderLock(const ScopedLoaderLock&) = delete;
  ScopedLoaderLock& operator=(const ScopedLoaderLock&) = delete;
  bool Locked() const { return locked_; }

 private:
  ULONG_PTR cookie_ = 0;
  bool locked_ = false;
};

// This process's environment block, where the loader keeps its module list.
const PEB* OwnPeb() {
  static const PEB* const peb = [] {
    typedef LONG(NTAPI * QueryFunction)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
    const QueryFunction query = FunctionCast<QueryFunction>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess"));
    PROCESS_BASIC_INFORMATION info = {};
    if (query == nullptr ||
        query(GetCurrentProcess(), ProcessBasicInformation, &info, sizeof(info), nullptr) < 0) {
      return static_cast<const PEB*>(nullptr);
    }
    return static_cast<const PEB*>(info.PebBaseAddress);
  }();
  return peb;
}

void PatchAllModules(const std::vector<PatchGroup>& groups) {
  std::vector<HMODULE> modules;
  {
    // The loader's own list, read while its lock keeps it still: a module
    // snapshot costs milliseconds under Wine, and every load we see walks
    // the modules. The lock is not taken when it can't be had, and the list
    // is then not read.
    ScopedLoaderLock loaderLock;
    if (!loaderLock.Locked()) return;
    modules.reserve(256);
    const PEB* peb = OwnPeb();
    if (peb == nullptr || peb->Ldr == nullptr) return;
    const PEB_LDR_DATA* loader = peb->Ldr;
    const LIST_ENTRY* head = &loader->InMemoryOrderModuleList;
    for (const LIST_ENTRY* link = head->Flink; link != head; link = link->Flink) {
      const LDR_DATA_TABLE_ENTRY* entry = CONTAINING_RECORD(link, LDR_DATA_TABLE_ENTRY, InMemoryOrderLinks);
      modules.push_back(static_cast<HMODULE>(entry->DllBase));
    }
  }
  const HMODULE own = OwnModule();
  for (HMODULE module : modules) {
    if (module == nullptr) continue;
    // Another thread may free a module of the snapshot meanwhile: hold it.
    HMODULE pinned = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(module), &pinned)) {
      continue;
    }
    if (pinned == module) {
      for (const PatchGroup& group : groups) {
        if (group.skipOwnModule && module == own) continue;
        PatchModule(module, group.moduleName, group.changes.data(), group.changes.size());
      }
    }
    FreeLibrary(pinned);
  }
}

void FixUpLoadedModule(HMODULE module);

HMODULE WINAPI HookedLoadLibraryA(LPCSTR name) {
  HMODULE module = Loaders().loadA(name);
  if (module != nullptr) FixUpLoadedModule(module);
  return module;
}

HMODULE WINAPI HookedLoadLibraryW(LPCWSTR name) {
  HMODULE module = Loaders().loadW(name);
  if (module != nullptr) FixUpLoadedModule(module);
  return module;
}

HMODULE WINAPI HookedLoadLibraryExA(LPCSTR name, HANDLE file, DWORD flags) {
  HMODULE module = Loaders().loadExA(name, file, flags);
  if (module != nullptr) FixUpLoadedModule(module);
  return module;
}

HMODULE WINAPI HookedLoadLibraryExW(LPCWSTR name, HANDLE file, DWORD flags) {
  HMODULE module = Loaders().loadExW(name, file, flags);
  if (module != nullptr) FixUpLoadedModule(module);
  return module;
}

// The four loader slots, in or out; `guard` (when given) checked at each
// write.
PatchGroup LoaderGroup(bool install, const RestoreGuard* guard = nullptr) {
  const RealLoaders& real = Loaders();
  const PROC reals[] = {FunctionCast<PROC>(real.loadA), FunctionCast<PROC>(real.loadW),
                        FunctionCast<PROC>(real.loadExA), FunctionCast<PROC>(real.loadExW)};
  const PROC replacements[] = {
      FunctionCast<PROC>(&HookedLoadLibraryA), FunctionCast<PROC>(&HookedLoadLibraryW),
      FunctionCast<PROC>(&HookedLoadLibraryExA), FunctionCast<PROC>(&HookedLoadLibraryExW)};
  PatchGroup group{kLoaderModule, {}, false};
  for (int i = 0; i < 4; ++i) {
    if (reals[i] == nullptr) continue;
    group.changes.push_back(install ? SlotChange{reals[i], replacements[i], guard}
                                    : SlotChange{replacements[i], reals[i], guard});
  }
  return group;
}

// The loader hooks follow what the hook list wants (`loaderWanted`). One
// thread at a time patches them: it claims the work under the mutex, patches
// outside it, and before it lets go looks again, so a change wanted meanwhile
// by a thread that found it busy is not lost. Called with the mutex held;
// true when the caller now has to apply `target`.
bool ClaimLoaderSyncLocked(bool& target) {
  HookRegistry& registry = Registry();
  if (registry.loaderBusy || registry.loaderWanted == registry.loaderApplied) return false;
  registry.loaderBusy = true;
  target = registry.loaderWanted;
  return true;
}

// After the claimed `applied` state is in the slots.
void FinishLoaderSync(bool applied) {
  HookRegistry& registry = Registry();
  for (;;) {
    {
      ZNMutexLock lock(&registry.mutex);
      registry.loaderApplied = applied;
      if (registry.loaderWanted == applied) {
        registry.loaderBusy = false;
        return;
      }
      applied = registry.loaderWanted;
    }
    PatchAllModules({LoaderGroup(applied)});
  }
}

// Whether a record other than `self` is installed on the same function with
// the same replacement and knows the real function: the slots that hold the
// replacement are then its slots too, and its own UnHook restores them, so an
// undo of ours must leave them. A record that found no function patched
// nothing and could restore nothing. Called with the mutex held.
bool SharedWithAnotherLocked(const APIHookRecord* self, const std::wstring& moduleName,
                             const std::wstring& functionName, PROC replacement) {
  for (const APIHookRecord* record : Registry().all) {
    if (record != self && record->installed && record->realFunction.load() != nullptr &&
        record->replacement == replacement &&
        _wcsicmp(record->moduleName.c_str(), moduleName.c_str()) == 0 &&
        _wcsicmp(record->functionName.c_str(), functionName.c_str()) == 0) {
      return true;
    }
  }
  return false;
}

bool IsListed(unsigned long long serial) {
  for (const APIHookRecord* record : Registry().hooks) {
    if (record->serial == serial) return true;
  }
  return false;
}

void FixUpLoadedModule(HMODULE module) {
  (void)module;
  const DWORD savedError = GetLastError();
  struct Copy {
    unsigned long long serial;
    std::wstring moduleName;
    std::wstring functionName;
    PROC realFunction;
    PROC replacement;
    bool patchOwnModule;
  };
  HookRegistry& registry = Registry();
  std::vector<Copy> copies;
  bool loaderHooked = false;
  {
    ZNMutexLock lock(&registry.mutex);
    for (const APIHookRecord* record : registry.hooks) {
      copies.push_back(Copy{record->serial, record->moduleName, record->functionName,
                            record->realFunction.load(), record->replacement, record->patchOwnModule});
    }
    loaderHooked = registry.loaderWanted && registry.loaderApplied;
  }
  std::vector<PatchGroup> groups;
  for (Copy& copy : copies) {
    if (copy.realFunction == nullptr) {
      copy.realFunction = FindRealFunction(copy.moduleName, copy.functionName);
      if (copy.realFunction == nullptr) continue;
      // The record copied, not the first of the same names: every hook of
      // the function needs its own real function.
      ZNMutexLock lock(&registry.mutex);
      for (APIHookRecord* record : registry.hooks) {
        if (record->serial == copy.serial) {
          record->realFunction = copy.realFunction;
          break;
        }
      }
    }
    groups.push_back(PatchGroup{copy.moduleName, {SlotChange{copy.realFunction, copy.replacement}},
                                !copy.patchOwnModule});
  }
  // A load brings the library's own imports, and theirs, with it; libraries
  // loaded where no hook of ours sees it (COM, a loader reached through an
  // api-set import) came in meanwhile too: every module is patched, not only
  // the one the call returned, the loader slots included.
  if (loaderHooked) groups.push_back(LoaderGroup(true));
  if (groups.empty()) {
    SetLastError(savedError);
    return;
  }
  PatchAllModules(groups);
  if (registry.afterLoadPatchForTesting != nullptr) registry.afterLoadPatchForTesting();
  // An UnHook that ran during this walk restored the modules without seeing
  // what it patched: take those patches back ourselves, unless a newer hook
  // of the same function with the same replacement wants the slots now.
  // A newer hook may still come between this decision and the writes: each
  // write checks again.
  std::vector<PatchGroup> undo;
  std::deque<RestoreGuard> guards;
  {
    ZNMutexLock lock(&registry.mutex);
    for (const Copy& copy : copies) {
      if (copy.realFunction == nullptr || IsListed(copy.serial)) continue;
      if (SharedWithAnotherLocked(nullptr, copy.moduleName, copy.functionName, copy.replacement)) continue;
      guards.push_back(RestoreGuard{nullptr, copy.moduleName, copy.functionName, copy.replacement});
      undo.push_back(PatchGroup{copy.moduleName,
                                {SlotChange{copy.replacement, copy.realFunction, &guards.back()}},
                                !copy.patchOwnModule});
    }
    if (loaderHooked && !registry.loaderWanted && !registry.loaderBusy) {
      guards.push_back(RestoreGuard{nullptr, std::wstring(), std::wstring(), nullptr, true});
      undo.push_back(LoaderGroup(false, &guards.back()));
    }
  }
  if (registry.beforeLoadUndoForTesting != nullptr) registry.beforeLoadUndoForTesting();
  if (!undo.empty()) PatchAllModules(undo);
  SetLastError(savedError);
}

}  // namespace

ZNAPIHook::ZNAPIHook(const std::wstring& moduleName, const std::wstring& functionName,
                     PROC replacement, bool patchOwnModule, bool followLoads)
    : record_(new APIHookRecord) {
  record_->moduleName = moduleName;
  record_->functionName = functionName;
  record_->replacement = replacement;
  record_->realFunction = nullptr;
  record_->patchOwnModule = patchOwnModule;
  record_->followLoads = followLoads;
  HookRegistry& registry = Registry();
  ZNMutexLock lock(&registry.mutex);
  record_->serial = registry.nextSerial++;
  registry.all.push_back(record_);
}

ZNAPIHook::~ZNAPIHook() {
  UnHook();
  {
    HookRegistry& registry = Registry();
    ZNMutexLock lock(&registry.mutex);
    for (auto it = registry.all.begin(); it != registry.all.end(); ++it) {
      if (*it == record_) {
        registry.all.erase(it);
        break;
      }
    }
  }
  delete record_;
}

void ZNAPIHook::SetAfterHookPatchForTesting(void (*callback)(const ZNAPIHook* hooking)) {
  HookRegistry& registry = Registry();
  ZNMutexLock lock(&registry.mutex);
  registry.afterHookPatchForTesting = callback;
}

void ZNAPIHook::SetBeforeLoadUndoForTesting(void (*callback)()) {
  HookRegistry& registry = Registry();
  ZNMutexLock lock(&registry.mutex);
  registry.beforeLoadUndoForTesting = callback;
}

void ZNAPIHook::SetAfterLoadPatchForTesting(void (*callback)()) {
  HookRegistry& registry = Registry();
  ZNMutexLock lock(&registry.mutex);
  registry.afterLoadPatchForTesting = callback;
}

void ZNAPIHook::Hook() {
  if (record_->replacement == nullptr || record_->realFunction.load() != nullptr) return;
  HookRegistry& registry = Registry();
  bool syncLoaders = false;
  bool loaderTarget = false;
  // The real function is known from the moment the record counts as
  // installed: a take-back of the same replacement checks both at once, and
  // must not write past a record that is about to patch its slots.
  const PROC real = FindRealFunction(record_->moduleName, record_->functionName);
  {
    ZNMutexLock lock(&registry.mutex);
    if (real != nullptr) record_->realFunction = real;
    record_->installed = true;
  }
  if (record_->followLoads) {
    // Looked up before any slot is patched, so the loader replacements never
    // race the first look-up.
    Loaders();
    ZNMutexLock lock(&registry.mutex);
    // A Hook that found no DLL may be repeated: list the record once, as
    // UnHook removes one entry and the destructor then frees the record.
    if (!IsListed(record_->serial)) registry.hooks.push_back(record_);
    registry.loaderWanted = true;
    syncLoaders = ClaimLoaderSyncLocked(loaderTarget);
  }
  std::vector<PatchGroup> groups;
  if (syncLoaders) groups.push_back(LoaderGroup(loaderTarget));
  if (real != nullptr) {
    groups.push_back(PatchGroup{record_->moduleName,
                                {SlotChange{real, record_->replacement}},
                                !record_->patchOwnModule});
  }
  if (!groups.empty()) PatchAllModules(groups);
  if (registry.afterHookPatchForTesting != nullptr) registry.afterHookPatchForTesting(this);
  if (syncLoaders) FinishLoaderSync(loaderTarget);
}

void ZNAPIHook::UnHook() {
  HookRegistry& registry = Registry();
  PROC real = nullptr;
  bool syncLoaders = false;
  bool loaderTarget = false;
  {
    ZNMutexLock lock(&registry.mutex);
    if (record_->followLoads) {
      for (auto it = registry.hooks.begin(); it != registry.hooks.end(); ++it) {
        if (*it == record_) {
          registry.hooks.erase(it);
          break;
        }
      }
    }
    real = record_->realFunction.load();
    // Slots that hold the replacement belong to a newer hook of the same
    // function with the same replacement too: they stay. A second UnHook
    // has nothing to take back.
    if (!record_->installed ||
        SharedWithAnotherLocked(record_, record_->moduleName, record_->functionName, record_->replacement)) {
      real = nullptr;
    }
    record_->installed = false;
    if (registry.hooks.empty()) registry.loaderWanted = false;
    syncLoaders = ClaimLoaderSyncLocked(loaderTarget);
  }
  // A newer hook of the same replacement may still come before the writes:
  // each checks again.
  const RestoreGuard guard{record_, record_->moduleName, record_->functionName, record_->replacement};
  std::vector<PatchGroup> groups;
  if (real != nullptr) {
    groups.push_back(PatchGroup{record_->moduleName,
                                {SlotChange{record_->replacement, real, &guard}},
                                !record_->patchOwnModule});
  }
  if (syncLoaders) groups.push_back(LoaderGroup(loaderTarget));
  if (!groups.empty()) PatchAllModules(groups);
  if (syncLoaders) FinishLoaderSync(loaderTarget);
}

PROC ZNAPIHook::GetOrgProc() const { return record_->realFunction.load(); }

}  // namespace ZnLib
