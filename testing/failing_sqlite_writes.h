#ifndef TESTING_FAILING_SQLITE_WRITES_H_
#define TESTING_FAILING_SQLITE_WRITES_H_

// Makes SQLite's writes to chosen files fail, as a disk that fills does.
// SQLite writes through its own file layer, not through ZNFile (see
// failing_writes.h for that one). Header-only.
//
// While a ScopedSqliteWriteFailure lives, it is SQLite's default file layer
// (wrapping the one that was): every write to a file whose name contains
// `marker` (a database and its journal alike) is counted from 0, and the
// write numbered `failAt` fails with SQLITE_FULL, writing nothing; with
// kFromThenOn every later one fails too (a disk that stays full), with
// kOnce only that one (room made again at once). Writes() tells how many
// were counted, failed ones included: a run with `failAt` beyond every
// write counts the writes a run makes. One at a time per process; opened
// connections keep the layer they were opened with, so open and close them
// inside its life.

#include <sqlite3.h>

#include <cstring>
#include <string>

namespace qvtest {

class ScopedSqliteWriteFailure {
 public:
  enum Mode { kOnce, kFromThenOn };

  ScopedSqliteWriteFailure(const std::string& marker, unsigned long failAt, Mode mode) {
    State& state = Current();
    state.marker = marker;
    state.failAt = failAt;
    state.mode = mode;
    state.writes = 0;
    state.base = sqlite3_vfs_find(nullptr);
    state.vfs = *state.base;
    state.vfs.szOsFile = static_cast<int>(sizeof(File)) + state.base->szOsFile;
    state.vfs.zName = "qv-failing-writes";
    state.vfs.pNext = nullptr;
    state.vfs.xOpen = &Open;
    registered_ = state.base != nullptr && sqlite3_vfs_register(&state.vfs, 1) == SQLITE_OK;
  }
  ~ScopedSqliteWriteFailure() {
    if (!registered_) return;
    sqlite3_vfs_unregister(&Current().vfs);
    sqlite3_vfs_register(Current().base, 1);
  }
  ScopedSqliteWriteFailure(const ScopedSqliteWriteFailure&) = delete;
  ScopedSqliteWriteFailure& operator=(const ScopedSqliteWriteFailure&) = delete;

  bool Registered() const { return registered_; }
  unsigned long Writes() const { return Current().writes; }

 private:
  // Ours first, the wrapped layer's file behind it.
  struct File {
    sqlite3_file file;
    bool counted;
    sqlite3_file* Wrapped() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };

  struct State {
    std::string marker;
    unsigned long failAt = 0;
    Mode mode = kOnce;
    unsigned long writes = 0;
    sqlite3_vfs* base = nullptr;
    sqlite3_vfs vfs = {};
  };

  static State& Current() {
    static State state;
    return state;
  }

  static File* Of(sqlite3_file* file) { return reinterpret_cast<File*>(file); }

  static int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags,
                  int* outFlags) {
    State& state = Current();
    File* ours = Of(file);
    ours->counted = name != nullptr && std::strstr(name, state.marker.c_str()) != nullptr;
    ours->file.pMethods = nullptr;
    const int rc = state.base->xOpen(state.base, name, ours->Wrapped(), flags, outFlags);
    if (ours->Wrapped()->pMethods == nullptr) return rc;
    // Version 1: no shared memory (a rollback journal only), no mapping.
    static const sqlite3_io_methods methods = {
        1,
        &Close,
        &Read,
        &Write,
        &Truncate,
        &Sync,
        &FileSize,
        &Lock,
        &Unlock,
        &CheckReservedLock,
        &FileControl,
        &SectorSize,
        &DeviceCharacteristics,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    ours->file.pMethods = &methods;
    return rc;
  }
  static int Close(sqlite3_file* f) { return Of(f)->Wrapped()->pMethods->xClose(Of(f)->Wrapped()); }
  static int Read(sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
    return Of(f)->Wrapped()->pMethods->xRead(Of(f)->Wrapped(), data, amount, offset);
  }
  static int Write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
    State& state = Current();
    if (Of(f)->counted) {
      const unsigned long index = state.writes++;
      if (index == state.failAt || (state.mode == kFromThenOn && index > state.failAt)) {
        return SQLITE_FULL;
      }
    }
    return Of(f)->Wrapped()->pMethods->xWrite(Of(f)->Wrapped(), data, amount, offset);
  }
  static int Truncate(sqlite3_file* f, sqlite3_int64 size) {
    return Of(f)->Wrapped()->pMethods->xTruncate(Of(f)->Wrapped(), size);
  }
  static int Sync(sqlite3_file* f, int flags) {
    return Of(f)->Wrapped()->pMethods->xSync(Of(f)->Wrapped(), flags);
  }
  static int FileSize(sqlite3_file* f, sqlite3_int64* size) {
    return Of(f)->Wrapped()->pMethods->xFileSize(Of(f)->Wrapped(), size);
  }
  static int Lock(sqlite3_file* f, int level) {
    return Of(f)->Wrapped()->pMethods->xLock(Of(f)->Wrapped(), level);
  }
  static int Unlock(sqlite3_file* f, int level) {
    return Of(f)->Wrapped()->pMethods->xUnlock(Of(f)->Wrapped(), level);
  }
  static int CheckReservedLock(sqlite3_file* f, int* out) {
    return Of(f)->Wrapped()->pMethods->xCheckReservedLock(Of(f)->Wrapped(), out);
  }
  static int FileControl(sqlite3_file* f, int op, void* arg) {
    return Of(f)->Wrapped()->pMethods->xFileControl(Of(f)->Wrapped(), op, arg);
  }
  static int SectorSize(sqlite3_file* f) {
    return Of(f)->Wrapped()->pMethods->xSectorSize(Of(f)->Wrapped());
  }
  static int DeviceCharacteristics(sqlite3_file* f) {
    return Of(f)->Wrapped()->pMethods->xDeviceCharacteristics(Of(f)->Wrapped());
  }

  bool registered_ = false;
};

}  // namespace qvtest

#endif  // TESTING_FAILING_SQLITE_WRITES_H_
