#ifndef GUARDIAN_CRASH_GENERATION_SERVER_H_
#define GUARDIAN_CRASH_GENERATION_SERVER_H_

#include <windows.h>

#include <string>
#include <vector>

namespace ZnLib {

// Who is at the other end of the crash pipe.
struct CrashClientInfo {
  DWORD process_id = 0;
  // The crashing thread the client named; 0 when it sent no exception.
  DWORD thread_id = 0;
  // The program file of the connected process, and when the process was
  // made (a FILETIME as one number): with the id they tell one process from
  // a later one that got the same id.
  std::wstring image_path;
  ULONGLONG creation_time = 0;
};

// The guardian's crash-dump server: it serves the crash pipe
// (src/client/qv_crash_pipe_protocol.h) and writes, for each request, a
// minidump of the process at the other end of the pipe into the dump folder
// (one new file per request), then reports the file by the dump callback.
//
// It dumps only the connected process, found from the pipe itself; nothing
// in a request can point it at another process, and a crashing thread named
// by the request is used only when it belongs to that process. The exception
// the request points at is read from the client's memory by the server and
// recorded only when its pointers, record and context can be read whole; a
// record's parameter count is cut to what a record holds. The process
// is opened as the connection is made, and the dump is written only while
// it still runs: an id used again meanwhile cannot turn the dump on another
// process. Remote
// clients are refused. Each connection runs on a thread of its own; the
// callbacks run there and must be safe to call from several at once.
//
// Only the Windows API is used, so the server runs before any library of the
// system is bound. Stop (or the destructor) ends and joins every thread.
class CrashGenerationServer {
 public:
  using ClientEventCallback = void (*)(void* context, const CrashClientInfo* client);
  using DumpRequestCallback = void (*)(void* context, const CrashClientInfo* client,
                                       const std::wstring* dump_path);

  // `pipe_security` may be null: the pipe is then open to this process's
  // user and the system only.
  // The connect callback runs when a client connects, the exit callback
  // when its end of the pipe closes; callbacks may be null. With
  // `generate_dumps` false requests are answered without a dump.
  // `dump_folder` ends with a backslash.
  CrashGenerationServer(const std::wstring& pipe_name, SECURITY_ATTRIBUTES* pipe_security,
                        ClientEventCallback connect_callback, void* connect_context,
                        DumpRequestCallback dump_callback, void* dump_context,
                        ClientEventCallback exit_callback, void* exit_context,
                        bool generate_dumps, const std::wstring& dump_folder);
  CrashGenerationServer(const CrashGenerationServer&) = delete;
  CrashGenerationServer& operator=(const CrashGenerationServer&) = delete;
  ~CrashGenerationServer();

  // Creates the pipe and starts serving; false when the pipe cannot be
  // created (another server already serves the name, for one).
  bool Start();
  // Ends every connection and joins every thread. Idempotent.
  void Stop();

  // Opens the connected client's process by its id in place of OpenProcess
  // (the rights Serve asks for), returning a handle the server closes, or
  // null: a test stands in for what an id names, a reused one among them.
  // Set before Start.
  using ProcessOpener = HANDLE (*)(void* context, DWORD process_id);
  void SetProcessOpenerForTesting(ProcessOpener opener, void* context) {
    process_opener_ = opener;
    process_opener_context_ = context;
  }

  // At most this many clients are served at once; further ones are
  // disconnected at once (the client tries again). A connection ends at the
  // latest 10 s after it was made unless it sent its request, and 10 s
  // after the dump, whatever the client sends meanwhile.
  static constexpr size_t kMaxClients = 16;

  // Dumps nobody reported (the teacher declined, the sender failed, the
  // machine went off) stay in the dump folder; before each new dump, ours
  // older than kMaxDumpAgeDays go, and the oldest go until fewer than
  // kMaxKeptDumps are left. Ours: the names the server gives
  // (IsQVCrashDumpName), and a dump older guardians named by its GUID alone
  // whose process's program file (DumpedProgram) is QVTeacher.exe; other
  // programs name theirs by a GUID too.
  static constexpr size_t kMaxKeptDumps = 10;
  static constexpr unsigned kMaxDumpAgeDays = 30;

  // The program file of the process a minidump holds (its module list's
  // first module), read from the file within its bounds; empty when the
  // file is no minidump or names none. Windows API only.
  static std::wstring DumpedProgram(const std::wstring& dump_path);

 private:
  struct Connection {
    CrashGenerationServer* server;
    HANDLE pipe;
  };

  static DWORD WINAPI ListenThread(void* self);
  static DWORD WINAPI ClientThread(void* connection);

  HANDLE CreatePipeInstance(bool first);
  void Listen();
  void Serve(HANDLE pipe);
  // Writes the dump of `client`; the file path, or empty with `*error` set.
  std::wstring WriteDump(HANDLE process, const CrashClientInfo& client,
                         ULONGLONG exception_pointers, DWORD* error);
  void ReapClients(bool wait);
  // Makes room for one more dump (kMaxKeptDumps, kMaxDumpAgeDays).
  void PruneDumps() const;

  const std::wstring pipe_name_;
  SECURITY_ATTRIBUTES* const pipe_security_;
  const ClientEventCallback connect_callback_;
  void* const connect_context_;
  const DumpRequestCallback dump_callback_;
  void* const dump_context_;
  const ClientEventCallback exit_callback_;
  void* const exit_context_;
  const bool generate_dumps_;
  const std::wstring dump_folder_;

  HANDLE stop_ = nullptr;             // manual-reset, set by Stop
  HANDLE first_pipe_ = INVALID_HANDLE_VALUE;  // made by Start, taken by the listener
  HANDLE listen_thread_ = nullptr;
  std::vector<HANDLE> clients_;       // listener thread only, then Stop
  PSECURITY_DESCRIPTOR own_descriptor_ = nullptr;  // LocalAlloc'd, for a null pipe_security
  ProcessOpener process_opener_ = nullptr;
  void* process_opener_context_ = nullptr;
};

}  // namespace ZnLib

#endif  // GUARDIAN_CRASH_GENERATION_SERVER_H_
