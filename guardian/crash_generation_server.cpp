#include "guardian/crash_generation_server.h"

#include <objbase.h>
#include <dbghelp.h>
#include <sddl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <vector>

#include "src/client/qv_crash_dump_name.h"
#include "src/client/qv_crash_pipe_protocol.h"

namespace ZnLib {

namespace {

// A client has this long from its connection to its request, and this long
// again from the dump to taking its reply and closing its end, whatever it
// sends meanwhile: no client keeps its slot for longer.
constexpr DWORD kClientTimeoutMs = 10000;

// DbgHelp is single-threaded: one dump at a time in the process.
SRWLOCK g_dbghelp_lock = SRWLOCK_INIT;

class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE handle = nullptr) : handle_(handle) {}
  ~ScopedHandle() { reset(); }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ && handle_ != INVALID_HANDLE_VALUE; }
  void reset() {
    if (valid()) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_;
};

enum class IoResult { kDone, kFailed, kStopped };

// The time left until `deadline` (GetTickCount64 milliseconds), 0 once past.
DWORD Remaining(ULONGLONG deadline) {
  const ULONGLONG now = GetTickCount64();
  return now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
}

// Finishes one overlapped transfer on `pipe`, giving up after `timeout_ms`
// or when `stop` is set; an unfinished transfer is cancelled and waited for.
IoResult FinishIo(HANDLE pipe, OVERLAPPED* overlapped, BOOL started, HANDLE stop,
                  DWORD timeout_ms, DWORD* transferred) {
  if (!started && GetLastError() != ERROR_IO_PENDING) return IoResult::kFailed;
  HANDLE waits[2] = {overlapped->hEvent, stop};
  const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, timeout_ms);
  if (woke != WAIT_OBJECT_0) {
    CancelIo(pipe);
    GetOverlappedResult(pipe, overlapped, transferred, TRUE);
    return woke == WAIT_OBJECT_0 + 1 ? IoResult::kStopped : IoResult::kFailed;
  }
  return GetOverlappedResult(pipe, overlapped, transferred, FALSE) ? IoResult::kDone
                                                                  : IoResult::kFailed;
}

// A descriptor that lets only this process's user and the system open the
// pipe (the default one of a named pipe lets other accounts read it and, on
// some systems, connect). Null when it cannot be made; LocalFree frees it.
PSECURITY_DESCRIPTOR OwnUserOnlyDescriptor() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  union {
    TOKEN_USER user;
    BYTE bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  } info;
  DWORD size = 0;
  const BOOL got = GetTokenInformation(token, TokenUser, &info, sizeof(info), &size);
  CloseHandle(token);
  if (!got) return nullptr;
  wchar_t* sid = nullptr;
  if (!ConvertSidToStringSidW(info.user.User.Sid, &sid)) return nullptr;
  const std::wstring sddl = std::wstring(L"D:P(A;;GA;;;SY)(A;;GA;;;") + sid + L")";
  LocalFree(sid);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return nullptr;
  }
  return descriptor;
}

// Every name given here passes IsQVCrashDumpName: pruning and the crash
// report sender remove only such files (and pruning older guardians' dumps,
// DumpedProgram).
std::wstring NewDumpName() {
  GUID guid = {};
  wchar_t text[64] = {};
  if (FAILED(CoCreateGuid(&guid)) || StringFromGUID2(guid, text, 64) == 0) {
    // Still unique enough within one folder: process, time and a counter.
    static volatile LONG counter = 0;
    _snwprintf(text, 63, L"%lu-%llu-%ld", GetCurrentProcessId(), GetTickCount64(),
               InterlockedIncrement(&counter));
  }
  std::wstring name(text);
  name.erase(std::remove(name.begin(), name.end(), L'{'), name.end());
  name.erase(std::remove(name.begin(), name.end(), L'}'), name.end());
  return kQVCrashDumpPrefix + name + L".dmp";
}

// The file name part of a path.
const wchar_t* FileNameOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return path.c_str() + (slash == std::wstring::npos ? 0 : slash + 1);
}

}  // namespace

std::wstring CrashGenerationServer::DumpedProgram(const std::wstring& dump_path) {
  ScopedHandle file(CreateFileW(dump_path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  LARGE_INTEGER size = {};
  if (!file.valid() || !GetFileSizeEx(file.get(), &size) || size.QuadPart < 0) return std::wstring();
  const ULONGLONG file_size = static_cast<ULONGLONG>(size.QuadPart);
  // Reads `bytes` at `offset`, only from within the file.
  auto read_at = [&](ULONGLONG offset, void* out, ULONGLONG bytes) {
    if (offset > file_size || bytes > file_size - offset || bytes > MAXDWORD) return false;
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD read = 0;
    return ReadFile(file.get(), out, static_cast<DWORD>(bytes), &read, &at) && read == bytes;
  };
  MINIDUMP_HEADER header = {};
  if (!read_at(0, &header, sizeof(header)) || header.Signature != MINIDUMP_SIGNATURE) {
    return std::wstring();
  }
  // A dump DbgHelp writes has a few dozen streams; the directory is read
  // no further than this.
  const ULONG32 kMostStreams = 256;
  for (ULONG32 i = 0; i < header.NumberOfStreams && i < kMostStreams; ++i) {
    MINIDUMP_DIRECTORY entry = {};
    if (!read_at(header.StreamDirectoryRva + static_cast<ULONGLONG>(i) * sizeof(entry), &entry,
                 sizeof(entry))) {
      return std::wstring();
    }
    if (entry.StreamType != ModuleListStream) continue;
    // The first module is the process's program file.
    ULONG32 modules = 0;
    MINIDUMP_MODULE first = {};
    ULONG32 name_bytes = 0;
    if (entry.Location.DataSize < sizeof(ULONG32) + sizeof(MINIDUMP_MODULE) ||
        !read_at(entry.Location.Rva, &modules, sizeof(modules)) || modules == 0 ||
        !read_at(static_cast<ULONGLONG>(entry.Location.Rva) + sizeof(ULONG32), &first,
                 sizeof(first)) ||
        !read_at(first.ModuleNameRva, &name_bytes, sizeof(name_bytes)) || name_bytes == 0 ||
        name_bytes % sizeof(wchar_t) != 0 || name_bytes > 32767 * sizeof(wchar_t)) {
      return std::wstring();
    }
    std::wstring name(name_bytes / sizeof(wchar_t), L'\0');
    if (!read_at(static_cast<ULONGLONG>(first.ModuleNameRva) + sizeof(ULONG32), &name[0],
                 name_bytes)) {
      return std::wstring();
    }
    return name;
  }
  return std::wstring();
}

void CrashGenerationServer::PruneDumps() const {
  struct Found {
    std::wstring path;
    ULONGLONG written;
  };
  std::vector<Found> found;
  WIN32_FIND_DATAW data = {};
  HANDLE search = FindFirstFileW((dump_folder_ + L"*.dmp").c_str(), &data);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) continue;
    const std::wstring path = dump_folder_ + data.cFileName;
    // A dump of an older guardian's naming, by the GUID alone, counts as
    // ours only when it holds the teacher client: another program's
    // crash reporter names its dumps the same way.
    if (!IsQVCrashDumpName(data.cFileName) &&
        !(IsOlderQVCrashDumpName(data.cFileName) &&
          _wcsicmp(FileNameOf(DumpedProgram(path)), L"QVTeacher.exe") == 0)) {
      continue;
    }
    const ULONGLONG written =
        (static_cast<ULONGLONG>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    found.push_back({path, written});
  } while (FindNextFileW(search, &data));
  FindClose(search);

  FILETIME now_time = {};
  GetSystemTimeAsFileTime(&now_time);
  const ULONGLONG now = (static_cast<ULONGLONG>(now_time.dwHighDateTime) << 32) | now_time.dwLowDateTime;
  const ULONGLONG max_age = static_cast<ULONGLONG>(kMaxDumpAgeDays) * 24 * 3600 * 10000000ULL;
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.written < b.written; });
  // A file still open without delete sharing (a sender reading it) stays;
  // it is tried again at the next dump.
  size_t left = found.size();
  for (const Found& dump : found) {
    const bool old = now > dump.written && now - dump.written > max_age;
    if (!old && left < kMaxKeptDumps) break;
    if (DeleteFileW(dump.path.c_str())) --left;
  }
}

namespace {

// The exception a client names, copied out of its memory. DbgHelp, given
// the client's own pointers, trusts what it finds there: Wine's goes on with
// whatever a read that failed left behind and copies as many parameters as
// the record claims, so a made-up address or count took the whole server
// down. It gets these checked copies instead.
struct ClientException {
  EXCEPTION_RECORD record;
  CONTEXT context;
  EXCEPTION_POINTERS pointers;
};

bool ReadWhole(HANDLE process, ULONGLONG address, void* out, size_t size) {
  if (address == 0 || address > UINTPTR_MAX) return false;
  SIZE_T read = 0;
  return ReadProcessMemory(process, reinterpret_cast<const void*>(static_cast<uintptr_t>(address)),
                           out, size, &read) &&
         read == size;
}

// False when any of the three cannot be read whole: the dump then records
// no exception.
bool ReadClientException(HANDLE process, ULONGLONG address, ClientException* out) {
  EXCEPTION_POINTERS pointers = {};
  if (!ReadWhole(process, address, &pointers, sizeof(pointers)) ||
      !ReadWhole(process, reinterpret_cast<uintptr_t>(pointers.ExceptionRecord), &out->record,
                 sizeof(out->record)) ||
      !ReadWhole(process, reinterpret_cast<uintptr_t>(pointers.ContextRecord), &out->context,
                 sizeof(out->context))) {
    return false;
  }
  // A chained record is an address in the client: nothing here may follow it.
  out->record.ExceptionRecord = nullptr;
  if (out->record.NumberParameters > EXCEPTION_MAXIMUM_PARAMETERS) {
    out->record.NumberParameters = EXCEPTION_MAXIMUM_PARAMETERS;
  }
  out->pointers.ExceptionRecord = &out->record;
  out->pointers.ContextRecord = &out->context;
  return true;
}

bool ThreadBelongsTo(DWORD thread_id, DWORD process_id) {
  if (thread_id == 0) return false;
  ScopedHandle thread(OpenThread(THREAD_QUERY_INFORMATION, FALSE, thread_id));
  return thread.valid() && GetProcessIdOfThread(thread.get()) == process_id;
}

}  // namespace

CrashGenerationServer::CrashGenerationServer(
    const std::wstring& pipe_name, SECURITY_ATTRIBUTES* pipe_security,
    ClientEventCallback connect_callback, void* connect_context, DumpRequestCallback dump_callback,
    void* dump_context, ClientEventCallback exit_callback, void* exit_context, bool generate_dumps,
    const std::wstring& dump_folder)
    : pipe_name_(pipe_name),
      pipe_security_(pipe_security),
      connect_callback_(connect_callback),
      connect_context_(connect_context),
      dump_callback_(dump_callback),
      dump_context_(dump_context),
      exit_callback_(exit_callback),
      exit_context_(exit_context),
      generate_dumps_(generate_dumps),
      dump_folder_(dump_folder) {}

CrashGenerationServer::~CrashGenerationServer() {
  Stop();
  if (own_descriptor_) LocalFree(own_descriptor_);
}

HANDLE CrashGenerationServer::CreatePipeInstance(bool first) {
  DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
  // The first instance claims the name: a second server, or a process that
  // squats on the name before us, makes Start fail instead of sharing it.
  if (first) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  SECURITY_ATTRIBUTES own = {sizeof(own), own_descriptor_, FALSE};
  return CreateNamedPipeW(pipe_name_.c_str(), open_mode,
                          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT |
                              PIPE_REJECT_REMOTE_CLIENTS,
                          PIPE_UNLIMITED_INSTANCES, sizeof(QVCrashDumpReply),
                          sizeof(QVCrashDumpRequest), 0, pipe_security_ ? pipe_security_ : &own);
}

bool CrashGenerationServer::Start() {
  if (listen_thread_) return true;
  if (!pipe_security_ && !own_descriptor_) {
    // Served with the system's default instead, the pipe would be open to
    // other accounts: no pipe rather than that.
    own_descriptor_ = OwnUserOnlyDescriptor();
    if (!own_descriptor_) return false;
  }
  if (!stop_) stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!stop_) return false;
  ResetEvent(stop_);
  first_pipe_ = CreatePipeInstance(true);
  if (first_pipe_ == INVALID_HANDLE_VALUE) return false;
  listen_thread_ = CreateThread(nullptr, 0, &CrashGenerationServer::ListenThread, this, 0, nullptr);
  if (!listen_thread_) {
    CloseHandle(first_pipe_);
    first_pipe_ = INVALID_HANDLE_VALUE;
    return false;
  }
  return true;
}

void CrashGenerationServer::Stop() {
  if (stop_) SetEvent(stop_);
  if (listen_thread_) {
    WaitForSingleObject(listen_thread_, INFINITE);
    CloseHandle(listen_thread_);
    listen_thread_ = nullptr;
  }
  ReapClients(true);
  if (first_pipe_ != INVALID_HANDLE_VALUE) {
    CloseHandle(first_pipe_);
    first_pipe_ = INVALID_HANDLE_VALUE;
  }
  if (stop_) {
    CloseHandle(stop_);
    stop_ = nullptr;
  }
}

void CrashGenerationServer::ReapClients(bool wait) {
  auto finished = [wait](HANDLE thread) {
    if (WaitForSingleObject(thread, wait ? INFINITE : 0) != WAIT_OBJECT_0) return false;
    CloseHandle(thread);
    return true;
  };
  clients_.erase(std::remove_if(clients_.begin(), clients_.end(), finished), clients_.end());
}

DWORD WINAPI CrashGenerationServer::ListenThread(void* self) {
  static_cast<CrashGenerationServer*>(self)->Listen();
  return 0;
}

void CrashGenerationServer::Listen() {
  HANDLE pipe = first_pipe_;
  first_pipe_ = INVALID_HANDLE_VALUE;
  ScopedHandle connected(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!connected.valid()) {
    CloseHandle(pipe);
    return;
  }
  while (WaitForSingleObject(stop_, 0) != WAIT_OBJECT_0) {
    if (pipe == INVALID_HANDLE_VALUE) {
      pipe = CreatePipeInstance(false);
      if (pipe == INVALID_HANDLE_VALUE) {
        WaitForSingleObject(stop_, 1000);  // out of resources: try again later
        continue;
      }
    }
    OVERLAPPED overlapped = {};
    overlapped.hEvent = connected.get();
    ResetEvent(connected.get());
    bool is_connected = false;
    if (ConnectNamedPipe(pipe, &overlapped)) {
      is_connected = true;
    } else {
      const DWORD error = GetLastError();
      if (error == ERROR_PIPE_CONNECTED) {
        is_connected = true;
      } else if (error == ERROR_IO_PENDING) {
        HANDLE waits[2] = {stop_, connected.get()};
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
          DWORD ignored = 0;
          CancelIo(pipe);
          GetOverlappedResult(pipe, &overlapped, &ignored, TRUE);
          break;
        }
        DWORD ignored = 0;
        is_connected = GetOverlappedResult(pipe, &overlapped, &ignored, FALSE) != FALSE;
      }
    }
    if (!is_connected) {
      // A client that came and went already (ERROR_NO_DATA) or a broken
      // instance: make it listen again.
      DisconnectNamedPipe(pipe);
      continue;
    }
    ReapClients(false);
    if (clients_.size() >= kMaxClients) {
      DisconnectNamedPipe(pipe);
      continue;
    }
    Connection* connection = new Connection{this, pipe};
    HANDLE thread =
        CreateThread(nullptr, 0, &CrashGenerationServer::ClientThread, connection, 0, nullptr);
    if (!thread) {
      delete connection;
      DisconnectNamedPipe(pipe);
      continue;
    }
    clients_.push_back(thread);
    pipe = INVALID_HANDLE_VALUE;  // the client thread owns it now
  }
  if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
}

DWORD WINAPI CrashGenerationServer::ClientThread(void* connection_pointer) {
  Connection* connection = static_cast<Connection*>(connection_pointer);
  CrashGenerationServer* server = connection->server;
  HANDLE pipe = connection->pipe;
  delete connection;
  server->Serve(pipe);
  DisconnectNamedPipe(pipe);
  CloseHandle(pipe);
  return 0;
}

void CrashGenerationServer::Serve(HANDLE pipe) {
  CrashClientInfo client;
  ULONG process_id = 0;
  if (!GetNamedPipeClientProcessId(pipe, &process_id) || process_id == 0) return;
  client.process_id = process_id;
  // Opened now, while the process at the other end is surely the one that
  // connected: its id could name another process by the time it asks.
  ScopedHandle process(process_opener_
                           ? process_opener_(process_opener_context_, process_id)
                           : OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ |
                                             PROCESS_DUP_HANDLE | SYNCHRONIZE,
                                         FALSE, process_id));
  if (process.valid()) {
    wchar_t image[MAX_PATH * 2] = {};
    DWORD length = MAX_PATH * 2;
    if (QueryFullProcessImageNameW(process.get(), 0, image, &length)) {
      client.image_path.assign(image, length);
    }
    FILETIME created = {}, exited = {}, kernel = {}, user = {};
    if (GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) {
      client.creation_time =
          (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    }
  }
  ScopedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.valid()) return;
  if (connect_callback_) connect_callback_(connect_context_, &client);

  const ULONGLONG request_deadline = GetTickCount64() + kClientTimeoutMs;
  QVCrashDumpRequest request = {};
  OVERLAPPED overlapped = {};
  overlapped.hEvent = event.get();
  DWORD transferred = 0;
  BOOL started = ReadFile(pipe, &request, sizeof(request), nullptr, &overlapped);
  IoResult io =
      FinishIo(pipe, &overlapped, started, stop_, Remaining(request_deadline), &transferred);
  const bool valid_request = io == IoResult::kDone && transferred == sizeof(request) &&
                             request.magic == kQVCrashPipeMagic &&
                             request.version == kQVCrashPipeVersion;
  if (valid_request) {
    std::wstring dump_path;
    DWORD error = ERROR_NOT_SUPPORTED;
    if (generate_dumps_) {
      // A crashing thread counts only when it is one of the client's own.
      if (ThreadBelongsTo(request.thread_id, client.process_id)) {
        client.thread_id = request.thread_id;
      }
      if (!process.valid()) {
        error = ERROR_ACCESS_DENIED;
      } else if (WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT) {
        error = ERROR_PROCESS_ABORTED;  // gone before it asked: nothing to dump
      } else {
        dump_path = WriteDump(process.get(), client,
                              client.thread_id ? request.exception_pointers : 0, &error);
      }
    }
    QVCrashDumpReply reply = {};
    reply.magic = kQVCrashPipeMagic;
    reply.version = kQVCrashPipeVersion;
    reply.result = dump_path.empty() ? error : 0;
    if (dump_path.size() < kQVCrashDumpPathMax) {
      reply.path_length = static_cast<uint32_t>(dump_path.size());
      for (size_t i = 0; i < dump_path.size(); ++i) {
        reply.dump_path[i] = static_cast<uint16_t>(dump_path[i]);
      }
    }
    const ULONGLONG reply_deadline = GetTickCount64() + kClientTimeoutMs;
    overlapped = OVERLAPPED();
    overlapped.hEvent = event.get();
    ResetEvent(event.get());
    started = WriteFile(pipe, &reply, sizeof(reply), nullptr, &overlapped);
    io = FinishIo(pipe, &overlapped, started, stop_, Remaining(reply_deadline), &transferred);
    if (!dump_path.empty() && dump_callback_) dump_callback_(dump_context_, &client, &dump_path);

    // The client closes its end once it has the reply; wait for that (or
    // its process ending) before the connection counts as over, but only
    // until the reply's deadline: what it writes meanwhile buys no time.
    while (io == IoResult::kDone && Remaining(reply_deadline) > 0) {
      char ignored[sizeof(QVCrashDumpRequest)];
      overlapped = OVERLAPPED();
      overlapped.hEvent = event.get();
      ResetEvent(event.get());
      started = ReadFile(pipe, ignored, sizeof(ignored), nullptr, &overlapped);
      if (!started && GetLastError() == ERROR_MORE_DATA) continue;
      io = FinishIo(pipe, &overlapped, started, stop_, Remaining(reply_deadline), &transferred);
    }
  }
  if (exit_callback_) exit_callback_(exit_context_, &client);
}

std::wstring CrashGenerationServer::WriteDump(HANDLE process, const CrashClientInfo& client,
                                              ULONGLONG exception_pointers, DWORD* error) {
  PruneDumps();
  const std::wstring path = dump_folder_ + NewDumpName();
  ScopedHandle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    *error = GetLastError();
    return std::wstring();
  }
  MINIDUMP_EXCEPTION_INFORMATION exception = {};
  MINIDUMP_EXCEPTION_INFORMATION* exception_param = nullptr;
  ClientException copy;
  if (exception_pointers != 0 && ReadClientException(process, exception_pointers, &copy)) {
    exception.ThreadId = client.thread_id;
    exception.ExceptionPointers = &copy.pointers;
    exception.ClientPointers = FALSE;
    exception_param = &exception;
  }
  AcquireSRWLockExclusive(&g_dbghelp_lock);
  // A process DbgHelp does not know yet is first registered with every
  // module's symbols loaded; some DbgHelps (Wine's) then read the debug
  // information of each, which took 18 s of a client's one-minute wait on a
  // busy machine. Registered here without modules, the dump lists them all
  // the same.
  const BOOL symbols = SymInitializeW(process, nullptr, FALSE);
  // The id of the process the handle holds: the dump names the process it
  // reads, whatever id the pipe gave.
  const DWORD dumped_id = GetProcessId(process);
  const BOOL written =
      MiniDumpWriteDump(process, dumped_id ? dumped_id : client.process_id, file.get(),
                        MiniDumpNormal, exception_param, nullptr, nullptr);
  const DWORD dump_error = GetLastError();
  if (symbols) SymCleanup(process);
  ReleaseSRWLockExclusive(&g_dbghelp_lock);
  file.reset();
  if (!written) {
    *error = dump_error ? dump_error : ERROR_WRITE_FAULT;
    DeleteFileW(path.c_str());
    return std::wstring();
  }
  *error = 0;
  return path;
}

}  // namespace ZnLib
