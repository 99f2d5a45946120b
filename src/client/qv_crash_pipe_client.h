#ifndef SRC_CLIENT_QV_CRASH_PIPE_CLIENT_H_
#define SRC_CLIENT_QV_CRASH_PIPE_CLIENT_H_

#include <windows.h>

#include <cstddef>
#include <string>

namespace ZnLib {

// Asks the crash-dump server on `pipe_name` (whatever process serves it:
// the teacher client's handler checks the server, see QVCrashPipeTarget)
// for a minidump of the calling process and waits until the server
// has written it. `exception` is the crash being handled, or null for a dump
// of a process that did not crash; it must stay valid until the call returns.
// `thread_id` names the thread the exception happened on, which the dump
// records with it; 0 means the calling thread. A handler that asks from a
// helper thread (the crashed thread's stack may be exhausted) passes the
// crashed thread's id.
//
// A server that hangs up without an answer (it serves a bounded number of
// clients at once) is asked again after a short pause, until `timeout_ms`.
//
// Meant to run inside an unhandled-exception filter: it allocates nothing on
// the heap and every wait ends within `timeout_ms` in all. True when the
// server wrote the dump; `dump_path` (room for `capacity` characters) then
// holds the file when the server could name it and it fits, else it is
// empty.
bool QVRequestCrashDump(const wchar_t* pipe_name, EXCEPTION_POINTERS* exception, DWORD timeout_ms,
                        wchar_t* dump_path, size_t capacity, DWORD thread_id = 0);

// What a request needs, made before any crash: a crashed thread may hold the
// process heap's lock (a fault inside HeapAlloc or HeapFree on damaged data
// is a common crash), or the loader lock, and the Win32 calls that open a
// pipe by its name or wait for one take the heap's lock to convert the name.
// So the name is kept in its final form (the native one), the event and
// the native open function are obtained here, and Request opens the pipe
// with that function directly and waits for a busy pipe by pausing, never
// by WaitNamedPipe. Request takes no lock of the process.
//
// Any process may create a pipe of any name, another account's too, and
// take the name before the guardian: with `server_image` given, a request
// goes only to a pipe whose serving process (GetNamedPipeServerProcessId)
// runs that program file. A pipe served by anything else is left at once,
// before the request is written, and the request fails.
class QVCrashPipeTarget {
 public:
  // `pipe_name` as "\\.\pipe\<name>"; anything else leaves the target
  // not Ready. `server_image`: the full path of the server's program file,
  // or empty to take any server.
  explicit QVCrashPipeTarget(const wchar_t* pipe_name, const std::wstring& server_image = std::wstring());
  ~QVCrashPipeTarget();
  QVCrashPipeTarget(const QVCrashPipeTarget&) = delete;
  QVCrashPipeTarget& operator=(const QVCrashPipeTarget&) = delete;

  bool Ready() const { return ready_; }
  // As QVRequestCrashDump. Not for two threads at once (one event).
  bool Request(EXCEPTION_POINTERS* exception, DWORD timeout_ms, wchar_t* dump_path, size_t capacity,
               DWORD thread_id = 0);

 private:
  HANDLE Open(DWORD* error) const;
  // True when `pipe` is served by a process of server_image_ (or none was
  // given): its program file spelt as server_image_, or the same file
  // (volume and file index) under another spelling. Reads the image name
  // into a buffer of its own and opens by native names: no heap.
  bool ServedByExpectedServer(HANDLE pipe) const;

  static constexpr size_t kNameMax = 256;
  static constexpr DWORD kImageMax = 2 * MAX_PATH;
  wchar_t native_name_[kNameMax] = {};
  unsigned short native_bytes_ = 0;
  HANDLE event_ = nullptr;
  void* open_ = nullptr;  // ntdll's NtCreateFile
  void* query_process_ = nullptr;  // ntdll's NtQueryInformationProcess
  std::wstring server_image_;
  // server_image_'s native name (\??\...), for finding it under
  // another spelling; empty when it could not be made.
  wchar_t image_native_[kImageMax] = {};
  unsigned short image_native_bytes_ = 0;
  bool ready_ = false;
};

}  // namespace ZnLib

#endif  // SRC_CLIENT_QV_CRASH_PIPE_CLIENT_H_
