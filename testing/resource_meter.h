#ifndef TESTING_RESOURCE_METER_H_
#define TESTING_RESOURCE_METER_H_

// What a reader asks of memory and of the disk while it runs, seen at the
// calls that ask rather than in the pages it touched: a reader that sizes a
// block from its input and then leaves it unfilled (or is refused it) shows
// up as well as one that fills it.
//
// While a ResourceMeter lives, the C library's malloc, calloc, realloc, free,
// _strdup and _wcsdup (its copies are freed with free: unseen, the frees
// would count blocks never counted) and kernel32's VirtualAlloc and
// VirtualFree, as imported by every
// module of the process, keep a count of what is held; WriteFile and
// SetEndOfFile, of what goes to disk files. Between Reset and a reading:
//  - Largest(): the largest single block asked for, granted or not;
//  - PeakHeld(): the most held at once past what was held at Reset (heap
//    blocks by their size, address space reserved by VirtualAlloc whether
//    committed or not; a refused request counts as if held for that moment);
//  - Written(): bytes handed to WriteFile for disk files, and the sizes
//    SetEndOfFile left files at;
//  - HeldSinceReset(): what is held now past what was held at Reset;
//  - PeakLaidOut(): as PeakHeld, each heap block counted as the heap lays
//    it out, with a header of two pointers and rounded up to that size: a
//    reader keeping many small blocks costs the heap about twice what it
//    asks for.
// The same WriteFile hook can make a disk fill: FailDiskWrites has writes to
// files under a folder, by any module (C streams, ZNFile, WriteFile itself),
// stop part-way, as a full disk does or as a write that takes fewer bytes
// than it was given and says so by its count alone, from then on or once
// (testing/failing_writes.h).
// Calls that reach the system below these (the heap's own NtAllocate-
// VirtualMemory for a large malloc is seen as that malloc) or through a
// pointer taken with GetProcAddress are not seen. Where this process cannot
// patch its modules (testing/test_env.h, kNoOwnModuleList) nothing is seen:
// Active() says so. One at a time per process.

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <cwchar>
#include <string>

#include "common/system/zn_api_hook.h"
#include "testing/failing_writes.h"

namespace qvtest {

class ResourceMeter {
 private:
  // Function pointers of different types pass through void*.
  template <typename F>
  static PROC AsProc(F function) {
    return reinterpret_cast<PROC>(reinterpret_cast<void*>(function));
  }
  template <typename F>
  static F FromProc(FARPROC proc) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(proc));
  }

 public:
  ResourceMeter()
      : malloc_(L"msvcrt.dll", L"malloc", AsProc(&Malloc), true, false),
        calloc_(L"msvcrt.dll", L"calloc", AsProc(&Calloc), true, false),
        realloc_(L"msvcrt.dll", L"realloc", AsProc(&Realloc), true, false),
        free_(L"msvcrt.dll", L"free", AsProc(&Free), true, false),
        strdup_(L"msvcrt.dll", L"_strdup", AsProc(&Strdup), true, false),
        wcsdup_(L"msvcrt.dll", L"_wcsdup", AsProc(&Wcsdup), true, false),
        virtualAlloc_(L"kernel32.dll", L"VirtualAlloc", AsProc(&Reserve), true,
                      false),
        virtualFree_(L"kernel32.dll", L"VirtualFree", AsProc(&Release), true,
                     false),
        writeFile_(L"kernel32.dll", L"WriteFile", AsProc(&Write), true, false),
        setEndOfFile_(L"kernel32.dll", L"SetEndOfFile", AsProc(&SetEnd), true,
                      false) {
    const HMODULE crt = GetModuleHandleW(L"msvcrt.dll");
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    Reals& real = Real();
    real.malloc = FromProc<void* (*)(size_t)>(GetProcAddress(crt, "malloc"));
    real.calloc = FromProc<void* (*)(size_t, size_t)>(GetProcAddress(crt, "calloc"));
    real.realloc = FromProc<void* (*)(void*, size_t)>(GetProcAddress(crt, "realloc"));
    real.free = FromProc<void (*)(void*)>(GetProcAddress(crt, "free"));
    real.strdup = FromProc<char* (*)(const char*)>(GetProcAddress(crt, "_strdup"));
    real.wcsdup = FromProc<wchar_t* (*)(const wchar_t*)>(GetProcAddress(crt, "_wcsdup"));
    real.msize = FromProc<size_t (*)(void*)>(GetProcAddress(crt, "_msize"));
    real.virtualAlloc = FromProc<decltype(real.virtualAlloc)>(GetProcAddress(kernel, "VirtualAlloc"));
    real.virtualFree =
        FromProc<decltype(real.virtualFree)>(GetProcAddress(kernel, "VirtualFree"));
    real.writeFile =
        FromProc<decltype(real.writeFile)>(GetProcAddress(kernel, "WriteFile"));
    real.setEndOfFile =
        FromProc<decltype(real.setEndOfFile)>(GetProcAddress(kernel, "SetEndOfFile"));
    Reset();
    for (ZnLib::ZNAPIHook* hook : {&malloc_, &calloc_, &realloc_, &free_, &strdup_, &wcsdup_,
                                   &virtualAlloc_, &virtualFree_, &writeFile_, &setEndOfFile_}) {
      hook->Hook();
    }
    // The reader's own module imports malloc from the C library: a hook that
    // took no slot there sees none of its blocks.
    active_ = malloc_.GetOrgProc() != nullptr && free_.GetOrgProc() != nullptr;
  }
  ~ResourceMeter() {
    ClearDiskFailure();
    for (ZnLib::ZNAPIHook* hook : {&setEndOfFile_, &writeFile_, &virtualFree_, &virtualAlloc_,
                                   &wcsdup_, &strdup_, &free_, &realloc_, &calloc_, &malloc_}) {
      hook->UnHook();
    }
  }
  ResourceMeter(const ResourceMeter&) = delete;
  ResourceMeter& operator=(const ResourceMeter&) = delete;

  bool Active() const { return active_; }

  // Until ClearDiskFailure (or the meter's end), writes to disk files under
  // `folder` take `room` bytes in all: the write that would pass them
  // writes up to them and fails as `mode` says (WriteWithinRoom).
  void FailDiskWrites(const std::wstring& folder, uint64_t room, WriteFailure mode) {
    DiskFailure& failure = Failure();
    failure.on = false;
    failure.fired = false;
    failure.folder[0] = L'\0';
    const HANDLE handle =
        CreateFileW(folder.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return;
    const bool named = FinalPath(handle, failure.folder);
    CloseHandle(handle);
    if (!named) return;
    failure.room = room;
    failure.mode = mode;
    failure.on = true;
  }
  void ClearDiskFailure() { Failure().on = false; }
  // Whether a write under the folder met the end of the room since
  // FailDiskWrites.
  bool DiskFailureFired() const { return Failure().fired; }

  void Reset() {
    Counts& counts = Count();
    counts.base = counts.held.load();
    counts.peak = counts.base.load();
    counts.laid_base = counts.laid.load();
    counts.laid_peak = counts.laid.load();
    counts.largest = 0;
    counts.written = 0;
  }
  uint64_t Largest() const { return Count().largest.load(); }
  uint64_t PeakLaidOut() const {
    const int64_t grew = Count().laid_peak.load() - Count().laid_base.load();
    return grew > 0 ? static_cast<uint64_t>(grew) : 0;
  }
  uint64_t PeakHeld() const {
    const int64_t grew = Count().peak.load() - Count().base.load();
    return grew > 0 ? static_cast<uint64_t>(grew) : 0;
  }
  uint64_t Written() const { return Count().written.load(); }
  // What is held now past what was held at Reset (below zero when less):
  // what a reader kept once it was done.
  int64_t HeldSinceReset() const { return Count().held.load() - Count().base.load(); }

 private:
  struct Reals {
    void* (*malloc)(size_t) = nullptr;
    void* (*calloc)(size_t, size_t) = nullptr;
    void* (*realloc)(void*, size_t) = nullptr;
    void (*free)(void*) = nullptr;
    char* (*strdup)(const char*) = nullptr;
    wchar_t* (*wcsdup)(const wchar_t*) = nullptr;
    size_t (*msize)(void*) = nullptr;
    LPVOID(WINAPI* virtualAlloc)(LPVOID, SIZE_T, DWORD, DWORD) = nullptr;
    BOOL(WINAPI* virtualFree)(LPVOID, SIZE_T, DWORD) = nullptr;
    BOOL(WINAPI* writeFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED) = nullptr;
    BOOL(WINAPI* setEndOfFile)(HANDLE) = nullptr;
  };
  struct Counts {
    std::atomic<int64_t> held{0};
    std::atomic<int64_t> base{0};
    std::atomic<int64_t> peak{0};
    std::atomic<int64_t> laid{0};
    std::atomic<int64_t> laid_base{0};
    std::atomic<int64_t> laid_peak{0};
    std::atomic<uint64_t> largest{0};
    std::atomic<uint64_t> written{0};
  };
  struct DiskFailure {
    std::atomic<bool> on{false};
    wchar_t folder[1024] = {};
    unsigned long long room = 0;
    WriteFailure mode = WriteFailure::kDiskFull;
    std::atomic<bool> fired{false};
  };
  static DiskFailure& Failure() {
    static DiskFailure failure;
    return failure;
  }
  // The file's full path without the "\\?\" prefix, into a buffer of 1024.
  static bool FinalPath(HANDLE file, wchar_t* path) {
    wchar_t name[1024];
    const DWORD length =
        GetFinalPathNameByHandleW(file, name, 1024, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length >= 1024) return false;
    const wchar_t* start = wcsncmp(name, L"\\\\?\\", 4) == 0 ? name + 4 : name;
    wcscpy(path, start);
    return true;
  }
  // Whether the file lies under the failing folder.
  static bool Failing(HANDLE file) {
    const DiskFailure& failure = Failure();
    if (!failure.on) return false;
    wchar_t path[1024];
    if (!FinalPath(file, path)) return false;
    const size_t length = wcslen(failure.folder);
    return _wcsnicmp(path, failure.folder, length) == 0 && path[length] == L'\\';
  }

  static Reals& Real() {
    static Reals reals;
    return reals;
  }
  static Counts& Count() {
    static Counts counts;
    return counts;
  }

  // A request of `asked` bytes on top of what is held: the largest and the
  // peak see it whether or not it is granted.
  static void Asked(uint64_t asked) {
    Counts& counts = Count();
    uint64_t largest = counts.largest.load();
    while (asked > largest && !counts.largest.compare_exchange_weak(largest, asked)) {
    }
    const int64_t would = counts.held.load() + static_cast<int64_t>(asked);
    int64_t peak = counts.peak.load();
    while (would > peak && !counts.peak.compare_exchange_weak(peak, would)) {
    }
  }
  static void Held(int64_t change) {
    Count().held += change;
    Laid(change);
  }
  static void Laid(int64_t change) {
    Counts& counts = Count();
    const int64_t now = counts.laid += change;
    int64_t peak = counts.laid_peak.load();
    while (now > peak && !counts.laid_peak.compare_exchange_weak(peak, now)) {
    }
  }
  // A heap block of `size` bytes: held by its size, laid out with its
  // header (`sign` 1 when it comes, -1 when it goes).
  static void HeldBlock(size_t size, int sign) {
    const size_t granule = 2 * sizeof(void*);
    const int64_t laid = static_cast<int64_t>((size + 2 * granule - 1) / granule * granule);
    Count().held += sign * static_cast<int64_t>(size);
    Laid(sign * laid);
  }

  static void* Malloc(size_t size) {
    Asked(size);
    void* block = Real().malloc(size);
    if (block != nullptr) HeldBlock(Real().msize(block), 1);
    return block;
  }
  static void* Calloc(size_t count, size_t size) {
    Asked(static_cast<uint64_t>(count) * size);
    void* block = Real().calloc(count, size);
    if (block != nullptr) HeldBlock(Real().msize(block), 1);
    return block;
  }
  static void* Realloc(void* old, size_t size) {
    const size_t had = old != nullptr ? Real().msize(old) : 0;
    Asked(size);
    void* block = Real().realloc(old, size);
    if (block != nullptr) {
      if (old != nullptr) HeldBlock(had, -1);
      HeldBlock(Real().msize(block), 1);
    } else if (size == 0 && old != nullptr) {
      HeldBlock(had, -1);  // freed
    }
    return block;
  }
  static char* Strdup(const char* text) {
    if (text != nullptr) Asked(std::strlen(text) + 1);
    char* block = Real().strdup(text);
    if (block != nullptr) HeldBlock(Real().msize(block), 1);
    return block;
  }
  static wchar_t* Wcsdup(const wchar_t* text) {
    if (text != nullptr) Asked((std::wcslen(text) + 1) * sizeof(wchar_t));
    wchar_t* block = Real().wcsdup(text);
    if (block != nullptr) HeldBlock(Real().msize(block), 1);
    return block;
  }
  static void Free(void* block) {
    if (block != nullptr) HeldBlock(Real().msize(block), -1);
    Real().free(block);
  }

  // The whole reservation that starts at `base`.
  static uint64_t ReservationSize(void* base) {
    uint64_t size = 0;
    char* at = static_cast<char*>(base);
    MEMORY_BASIC_INFORMATION info = {};
    while (VirtualQuery(at, &info, sizeof(info)) == sizeof(info) && info.AllocationBase == base &&
           info.State != MEM_FREE) {
      size += info.RegionSize;
      at += info.RegionSize;
    }
    return size;
  }
  static LPVOID WINAPI Reserve(LPVOID address, SIZE_T size, DWORD type, DWORD protect) {
    // A commit inside an earlier reservation was counted with it.
    const bool reserves = (type & MEM_RESERVE) != 0 || address == nullptr;
    if (reserves) Asked(size);
    LPVOID got = Real().virtualAlloc(address, size, type, protect);
    if (got != nullptr && reserves) Held(static_cast<int64_t>(ReservationSize(got)));
    return got;
  }
  static BOOL WINAPI Release(LPVOID address, SIZE_T size, DWORD type) {
    const uint64_t whole = (type & MEM_RELEASE) != 0 ? ReservationSize(address) : 0;
    const BOOL released = Real().virtualFree(address, size, type);
    if (released && whole != 0) Held(-static_cast<int64_t>(whole));
    return released;
  }

  static BOOL WINAPI Write(HANDLE file, LPCVOID data, DWORD count, LPDWORD done,
                           LPOVERLAPPED overlapped) {
    const bool disk = GetFileType(file) == FILE_TYPE_DISK;
    if (disk) Count().written += count;
    if (!disk || overlapped != nullptr || !Failing(file)) {
      return Real().writeFile(file, data, count, done, overlapped);
    }
    DiskFailure& failure = Failure();
    return WriteWithinRoom(failure.room, failure.mode, failure.fired, count, done, [&](DWORD fits, DWORD* wrote) {
      return Real().writeFile(file, data, fits, wrote, nullptr);
    });
  }
  static BOOL WINAPI SetEnd(HANDLE file) {
    const BOOL set = Real().setEndOfFile(file);
    LARGE_INTEGER size = {};
    if (set && GetFileSizeEx(file, &size)) Count().written += static_cast<uint64_t>(size.QuadPart);
    return set;
  }

  ZnLib::ZNAPIHook malloc_, calloc_, realloc_, free_, strdup_, wcsdup_, virtualAlloc_,
      virtualFree_, writeFile_, setEndOfFile_;
  bool active_ = false;
};

}  // namespace qvtest

#endif  // TESTING_RESOURCE_METER_H_
