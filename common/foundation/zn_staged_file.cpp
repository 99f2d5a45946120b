/*
 * Builds a file beside its target and moves it there only when it is complete, so the target path
 * does not show a half-written file. Open, OpenForWrites, CopyFrom, CreateEmpty and Reserve each
 * create the staged file through Take, which refuses an object already started. Commit tells from
 * the stream, handle or flag left by that start how to finish, then flushes, closes and moves. A
 * failed Commit and the destructor both end in Discard, which deletes the staged file only if this
 * object created it.
 */
#include "common/foundation/zn_staged_file.h"

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdint>

namespace ZnLib {

namespace {

// While these are null, Flush and Move call the Windows functions.
std::atomic<ZNStagedFile::FlushFunction> g_flush{nullptr};
std::atomic<ZNStagedFile::MoveFunction> g_move{nullptr};

// Enough names for any folder a writer shares with others; a loop that
// never finds a free one is a fault of the file system, not a wait.
const unsigned kMaxNames = 100000;

// For path a.txt, suffix .tmp and process 1234 the first name is a.txt.1234-0.tmp. The process id
// keeps processes apart, the serial the objects within one.
std::wstring OwnName(const std::wstring& path, const std::wstring& suffix) {
  static std::atomic<unsigned> serial{0};
  return path + L"." + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(serial.fetch_add(1)) + suffix;
}

bool Flush(HANDLE file) {
  const ZNStagedFile::FlushFunction flush = g_flush.load();
  return (flush != nullptr ? flush : &FlushFileBuffers)(file) != FALSE;
}

bool Move(const std::wstring& from, const std::wstring& to, DWORD flags) {
  const ZNStagedFile::MoveFunction move = g_move.load();
  return (move != nullptr ? move : &MoveFileExW)(from.c_str(), to.c_str(), flags) != FALSE;
}

// The error of the first failing step, kept across the cleanup after it.
class FirstError {
 public:
  // Has to follow the failing step directly, before another call changes the last error. A C
  // runtime failure may set none, so ERROR_WRITE_FAULT stands in and a failure is not reported as
  // success.
  bool Check(bool ok) {
    if (!ok && error_ == ERROR_SUCCESS) {
      error_ = GetLastError();
      if (error_ == ERROR_SUCCESS) error_ = ERROR_WRITE_FAULT;
    }
    return ok;
  }
  DWORD error() const { return error_; }

 private:
  DWORD error_ = ERROR_SUCCESS;
};

}  // namespace

ZNStagedFile::ZNStagedFile(const std::wstring& path, Name name, const std::wstring& suffix)
    : path_(path),
      name_(name),
      suffix_(suffix),
      staged_(name == Name::kOwn ? OwnName(path, suffix) : path + suffix) {}

ZNStagedFile::~ZNStagedFile() { Discard(); }

void ZNStagedFile::SetFlushFunctionForTesting(FlushFunction flush) { g_flush.store(flush); }

void ZNStagedFile::SetMoveFunctionForTesting(MoveFunction move) { g_move.store(move); }

bool ZNStagedFile::MoveIntoPlace(const std::wstring& from, const std::wstring& to, DWORD flags) {
  return Move(from, to, flags);
}

bool ZNStagedFile::Started() const {
  return stream_ != nullptr || file_.IsOpen() || held_ != INVALID_HANDLE_VALUE || byName_ ||
         created_;
}

// create has to fail with an "exists" error when the name is taken, not open the file found there.
// A taken own name is exchanged for the next one; a leftover under a fixed name is deleted once
// and the creation tried again.
template <typename Create>
bool ZNStagedFile::Take(Create create) {
  if (path_.empty() || staged_.empty() || Started()) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return false;
  }
  bool reclaimed = false;
  for (unsigned attempt = 0; attempt < kMaxNames; ++attempt) {
    if (create()) {
      created_ = true;
      return true;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return false;
    if (name_ == Name::kOwn) {
      staged_ = OwnName(path_, suffix_);
      continue;
    }
    // Held open by a writer under way, the leftover cannot be deleted.
    if (reclaimed || !DeleteFileW(staged_.c_str())) return false;
    // If the name is taken again after the deletion, another writer is using it, and the next
    // round gives up.
    reclaimed = true;
  }
  SetLastError(ERROR_FILE_EXISTS);
  return false;
}

FILE* ZNStagedFile::Open() {
  if (stream_ != nullptr) return stream_;
  HANDLE handle = INVALID_HANDLE_VALUE;
  if (!Take([this, &handle] {
        handle = CreateFileW(staged_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        return handle != INVALID_HANDLE_VALUE;
      })) {
    return nullptr;
  }
  // The stream owns the handle from here; closing it closes the handle.
  const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  if (descriptor == -1) {
    // created_ is already set, so the file itself is left for Discard to delete.
    CloseHandle(handle);
    return nullptr;
  }
  stream_ = _fdopen(descriptor, "wb");
  if (stream_ == nullptr) _close(descriptor);
  return stream_;
}

bool ZNStagedFile::OpenForWrites() {
  if (file_.IsOpen()) return true;
  return Take([this] {
    return file_.Create(staged_, GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
  });
}

bool ZNStagedFile::Write(const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  // WriteFile takes a 32-bit count, so 2.5 GiB goes out in pieces of 1, 1 and 0.5 GiB. A failure
  // sticks: later writes do nothing and Commit refuses the file.
  while (!failed_ && size > 0) {
    const DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD wrote = 0;
    failed_ = !file_.Write(bytes, want, wrote) || wrote != want;
    bytes += wrote;
    size -= wrote;
  }
  return !failed_;
}

bool ZNStagedFile::CopyFrom(const std::wstring& source) {
  if (!Take([this, &source] { return CopyFileW(source.c_str(), staged_.c_str(), TRUE) != FALSE; })) {
    return false;
  }
  const DWORD attributes = GetFileAttributesW(staged_.c_str());
  // CopyFileW carries the read-only attribute over, which would keep the copy from being opened
  // for writing. Commit puts it back after the move. If no other attribute is left, the value is 0
  // and FILE_ATTRIBUTE_NORMAL is set instead.
  const DWORD writable = attributes & ~FILE_ATTRIBUTE_READONLY;
  copied_ = attributes != INVALID_FILE_ATTRIBUTES &&
            SetFileAttributesW(staged_.c_str(), writable != 0 ? writable : FILE_ATTRIBUTE_NORMAL);
  if (copied_) sourceAttributes_ = attributes;
  byName_ = copied_;
  return copied_;
}

bool ZNStagedFile::CreateEmpty() {
  ZNFile file;
  byName_ = Take([this, &file] {
    return file.Create(staged_, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
  }) && file.Close();
  return byName_;
}

bool ZNStagedFile::Reserve() {
  return Take([this] {
    // Sharing writes lets another writer open the file by name. Without delete sharing it cannot
    // be removed or renamed while held_ is open.
    held_ = CreateFileW(staged_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    return held_ != INVALID_HANDLE_VALUE;
  });
}

bool ZNStagedFile::Commit(bool replace) {
  FirstError error;
  bool written = false;
  if (stream_ != nullptr) {
    // fflush has to come first: it passes the runtime's buffer to the system, and Flush then sends
    // that to the disk.
    written = error.Check(!std::ferror(stream_) && std::fflush(stream_) == 0) &&
              error.Check(Flush(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream_)))));
    // The close stands left of && so that it runs even when writing failed.
    written = error.Check(std::fclose(stream_) == 0) && written;
    stream_ = nullptr;
  } else if (file_.IsOpen()) {
    written = error.Check(!failed_) && error.Check(Flush(file_.GetHandle()));
    written = error.Check(file_.Close()) && written;
  } else if (held_ != INVALID_HANDLE_VALUE) {
    written = error.Check(Flush(held_));
    written = error.Check(CloseHandle(held_) != FALSE) && written;
    held_ = INVALID_HANDLE_VALUE;
  } else if (byName_) {
    // Its writer closed it; what it wrote is flushed through a handle of
    // our own.
    ZNFile copy;
    written = error.Check(copy.Create(staged_, GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL)) &&
              error.Check(Flush(copy.GetHandle()));
    written = error.Check(copy.Close()) && written;
  } else {
    error.Check(false);
  }
  // A read-only file changed in place through a copy is replaced all the
  // same: the change is what the caller asked for.
  DWORD targetAttributes = INVALID_FILE_ATTRIBUTES;
  if (written && copied_) {
    targetAttributes = GetFileAttributesW(path_.c_str());
    if (targetAttributes == INVALID_FILE_ATTRIBUTES ||
        (targetAttributes & FILE_ATTRIBUTE_READONLY) == 0 ||
        !SetFileAttributesW(path_.c_str(), targetAttributes & ~FILE_ATTRIBUTE_READONLY)) {
      // Stays valid only if the read-only attribute was really cleared, so a failed move restores
      // just what was changed here.
      targetAttributes = INVALID_FILE_ATTRIBUTES;
    }
  }
  if (!written ||
      !error.Check(Move(staged_, path_,
                        (replace ? MOVEFILE_REPLACE_EXISTING : 0) | MOVEFILE_WRITE_THROUGH))) {
    if (targetAttributes != INVALID_FILE_ATTRIBUTES) {
      SetFileAttributesW(path_.c_str(), targetAttributes);
    }
    Discard();
    SetLastError(error.error());
    return false;
  }
  // After the move the staged name is no longer ours; clearing created_ keeps Discard from
  // deleting by it. The empty name also makes Take refuse another start.
  staged_.clear();
  created_ = false;
  if (copied_ && (sourceAttributes_ & FILE_ATTRIBUTE_READONLY) != 0) {
    SetFileAttributesW(path_.c_str(), sourceAttributes_);
  }
  copied_ = false;
  byName_ = false;
  return true;
}

void ZNStagedFile::Discard() {
  // Saved because the cleanup calls would overwrite the error the caller is about to read. The
  // handles are closed before the deletion, which would fail while they are open.
  const DWORD error = GetLastError();
  if (stream_ != nullptr) std::fclose(stream_);
  stream_ = nullptr;
  file_.Close();
  if (held_ != INVALID_HANDLE_VALUE) CloseHandle(held_);
  held_ = INVALID_HANDLE_VALUE;
  if (created_) DeleteFileW(staged_.c_str());
  created_ = false;
  copied_ = false;
  byName_ = false;
  staged_.clear();
  SetLastError(error);
}

}  // namespace ZnLib
