// A client of the crash pipe, run by the tests as a child process:
//   qv_crash_child <pipe> crash <result file>   crashes (access violation);
//       its unhandled-exception filter asks for its dump
//   qv_crash_child <pipe> ask <result file>     asks without crashing
//   qv_crash_child <pipe> ask2 <result file>    asks twice without crashing
//   qv_crash_child <pipe> forge <result file> <thread id> [made-up]
//       sends a request naming a thread (0: its own) with an exception
//       address that means nothing, or (made-up) one whose record claims
//       more parameters than a record holds and chains to a record that is
//       not there, and whose context holds no real registers
//   qv_crash_child <pipe> raw <result file> <request as 48 hex digits>
//       sends those bytes as its request; a thread of 1 stands for its own,
//       and the exception address then for an offset from a made-up
//       exception of its own. A reply must come exactly when the request's
//       magic and version are right, and be well-formed; whether the dump
//       records an exception is not looked at.
//   qv_crash_child <pipe> leave <result file> <event name>
//       sends a request, then waits (at most a minute) until the named event
//       is set and ends without reading the reply
//   qv_crash_child <pipe> stay <result file>    runs until it is ended (at
//       most five minutes)
// It then checks the dump it was told of: the "MDMP" signature, that DbgHelp
// reads it, that it is a dump of this process, and (crash) that it records
// this thread's access violation, (forge) that it records no exception, or
// (forge made-up) that it records the made-up exception's code.
// It writes the dump path (UTF-16LE) to the result file; the exit code is 0
// when every check held, else the number of the first that failed.
#include <windows.h>
#include <dbghelp.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "src/client/qv_crash_pipe_client.h"
#include "src/client/qv_crash_pipe_protocol.h"

namespace {

// DbgHelp under Wine takes seconds per dump, and far longer on a loaded
// machine; the child waits as long as its test allows.
constexpr DWORD kDumpTimeoutMs = 240000;

const wchar_t* g_pipe = nullptr;
const wchar_t* g_result = nullptr;

enum Failure {
  kOk = 0,
  kNoDump = 10,
  kNoSignature = 11,
  kUnreadable = 12,
  kWrongProcess = 13,
  kWrongException = 14,
  kNoThreadList = 15,
  kUnexpectedException = 16,
  kBadReply = 17,
  kUsage = 20,
};

void WriteResult(const wchar_t* dump_path) {
  HANDLE file = CreateFileW(g_result, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, dump_path, static_cast<DWORD>(lstrlenW(dump_path) * sizeof(wchar_t)), &written,
            nullptr);
  CloseHandle(file);
}

constexpr DWORD kAnyException = 0xFFFFFFFF;

// expect: 0 no exception stream, kAnyException either, else the exception
// code it must hold.
int CheckDump(const wchar_t* path, DWORD expected_code) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return kNoDump;
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  void* base = mapping ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
  int result = kOk;
  if (!base) {
    result = kUnreadable;
  } else if (std::memcmp(base, "MDMP", 4) != 0) {
    result = kNoSignature;
  } else {
    void* stream = nullptr;
    ULONG size = 0;
    if (!MiniDumpReadDumpStream(base, MiscInfoStream, nullptr, &stream, &size) || !stream) {
      result = kUnreadable;
    } else {
      const MINIDUMP_MISC_INFO* misc = static_cast<const MINIDUMP_MISC_INFO*>(stream);
      if (!(misc->Flags1 & MINIDUMP_MISC1_PROCESS_ID) ||
          misc->ProcessId != GetCurrentProcessId()) {
        result = kWrongProcess;
      }
    }
    if (result == kOk) {
      stream = nullptr;
      bool own_thread = false;
      if (MiniDumpReadDumpStream(base, ThreadListStream, nullptr, &stream, &size) && stream) {
        const MINIDUMP_THREAD_LIST* threads = static_cast<const MINIDUMP_THREAD_LIST*>(stream);
        for (ULONG i = 0; i < threads->NumberOfThreads; ++i) {
          own_thread = own_thread || threads->Threads[i].ThreadId == GetCurrentThreadId();
        }
      }
      if (!own_thread) result = kNoThreadList;
    }
    if (result == kOk) {
      stream = nullptr;
      const bool has_exception =
          MiniDumpReadDumpStream(base, ExceptionStream, nullptr, &stream, &size) && stream;
      if (expected_code == kAnyException) {
      } else if (expected_code == 0) {
        if (has_exception) result = kUnexpectedException;
      } else if (!has_exception) {
        result = kWrongException;
      } else {
        const MINIDUMP_EXCEPTION_STREAM* exception =
            static_cast<const MINIDUMP_EXCEPTION_STREAM*>(stream);
        if (exception->ThreadId != GetCurrentThreadId() ||
            exception->ExceptionRecord.ExceptionCode != expected_code) {
          result = kWrongException;
        }
      }
    }
  }
  if (base) UnmapViewOfFile(base);
  if (mapping) CloseHandle(mapping);
  CloseHandle(file);
  return result;
}

LONG WINAPI OnCrash(EXCEPTION_POINTERS* exception) {
  wchar_t path[MAX_PATH] = {};
  int result = kNoDump;
  if (ZnLib::QVRequestCrashDump(g_pipe, exception, kDumpTimeoutMs, path, MAX_PATH) && path[0]) {
    result = CheckDump(path, exception->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION
                                 ? EXCEPTION_ACCESS_VIOLATION
                                 : 1);
  }
  WriteResult(path);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(result));
  return EXCEPTION_EXECUTE_HANDLER;
}

constexpr DWORD kMadeUpCode = 0xE0000062;

// An exception of this process that no crash made: its record claims more
// parameters than a record holds and chains to one that is not there, and
// its context holds no real registers.
EXCEPTION_POINTERS* MadeUpException() {
  static EXCEPTION_RECORD record;
  static CONTEXT context;
  static EXCEPTION_POINTERS pointers = {&record, &context};
  std::memset(&record, 0x41, sizeof(record));
  record.ExceptionCode = kMadeUpCode;
  record.NumberParameters = 0xFFFFFFFF;
  record.ExceptionRecord = reinterpret_cast<EXCEPTION_RECORD*>(static_cast<uintptr_t>(0x12345678));
  std::memset(&context, 0x41, sizeof(context));
  return &pointers;
}

// The crash pipe, connected and read as messages, as the client library
// uses it; INVALID_HANDLE_VALUE when it cannot be reached.
HANDLE ConnectToPipe() {
  HANDLE pipe = CreateFileW(g_pipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                            nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return pipe;
  DWORD mode = PIPE_READMODE_MESSAGE;
  SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
  return pipe;
}

// A request of this protocol's magic and version, all else zero.
ZnLib::QVCrashDumpRequest ValidRequest() {
  ZnLib::QVCrashDumpRequest request = {};
  request.magic = ZnLib::kQVCrashPipeMagic;
  request.version = ZnLib::kQVCrashPipeVersion;
  return request;
}

// Sends `request` by hand. `expected`: what CheckDump expects of the dump.
// With `reply_expected` false no reply may come.
int Send(const ZnLib::QVCrashDumpRequest& request, DWORD expected, bool reply_expected) {
  HANDLE pipe = ConnectToPipe();
  if (pipe == INVALID_HANDLE_VALUE) return kNoDump;
  ZnLib::QVCrashDumpReply reply = {};
  DWORD transferred = 0;
  const BOOL ok = TransactNamedPipe(pipe, const_cast<ZnLib::QVCrashDumpRequest*>(&request),
                                    sizeof(request), &reply, sizeof(reply), &transferred, nullptr);
  CloseHandle(pipe);
  if (!reply_expected) return ok ? kBadReply : kOk;
  if (!ok) return kNoDump;
  if (transferred != sizeof(reply) || reply.magic != ZnLib::kQVCrashPipeMagic ||
      reply.version != ZnLib::kQVCrashPipeVersion ||
      reply.path_length >= ZnLib::kQVCrashDumpPathMax ||
      reply.dump_path[reply.path_length] != 0 || (reply.result == 0) != (reply.path_length != 0)) {
    return kBadReply;
  }
  if (reply.result != 0) return kNoDump;
  wchar_t path[MAX_PATH] = {};
  for (uint32_t i = 0; i < reply.path_length && i + 1 < MAX_PATH; ++i) {
    path[i] = static_cast<wchar_t>(reply.dump_path[i]);
  }
  WriteResult(path);
  return CheckDump(path, expected);
}

// A request naming `thread_id` (0: this thread) and an exception address
// that means nothing, or a made-up exception.
int Forge(DWORD thread_id, bool made_up) {
  ZnLib::QVCrashDumpRequest request = ValidRequest();
  request.thread_id = thread_id ? thread_id : GetCurrentThreadId();
  request.exception_pointers =
      made_up ? reinterpret_cast<uintptr_t>(MadeUpException()) : 0x12345678;
  return Send(request, made_up ? kMadeUpCode : 0, true);
}

int Raw(const wchar_t* hex) {
  ZnLib::QVCrashDumpRequest request = {};
  unsigned char* bytes = reinterpret_cast<unsigned char*>(&request);
  if (lstrlenW(hex) != 2 * static_cast<int>(sizeof(request))) return kUsage;
  for (size_t i = 0; i < sizeof(request); ++i) {
    const wchar_t digits[3] = {hex[2 * i], hex[2 * i + 1], 0};
    bytes[i] = static_cast<unsigned char>(wcstoul(digits, nullptr, 16));
  }
  if (request.thread_id == 1) {
    request.thread_id = GetCurrentThreadId();
    request.exception_pointers += reinterpret_cast<uintptr_t>(MadeUpException());
  }
  const bool valid = request.magic == ZnLib::kQVCrashPipeMagic &&
                     request.version == ZnLib::kQVCrashPipeVersion;
  return Send(request, kAnyException, valid);
}

// A client that is gone by the time its request is served.
int Leave(const wchar_t* event_name) {
  HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, event_name);
  if (!go) return kUsage;
  HANDLE pipe = ConnectToPipe();
  if (pipe == INVALID_HANDLE_VALUE) return kNoDump;
  const ZnLib::QVCrashDumpRequest request = ValidRequest();
  DWORD written = 0;
  if (!WriteFile(pipe, &request, sizeof(request), &written, nullptr)) return kBadReply;
  WaitForSingleObject(go, 60000);
  return kOk;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) return kUsage;
  g_pipe = argv[1];
  g_result = argv[3];
  const std::wstring mode = argv[2];
  if (mode == L"ask" || mode == L"ask2") {
    wchar_t path[MAX_PATH] = {};
    for (int i = mode == L"ask2" ? 2 : 1; i > 0; --i) {
      if (!ZnLib::QVRequestCrashDump(g_pipe, nullptr, kDumpTimeoutMs, path, MAX_PATH) ||
          !path[0]) {
        return kNoDump;
      }
    }
    WriteResult(path);
    return CheckDump(path, 0);
  }
  if (mode == L"forge" && argc >= 5) {
    const bool made_up = argc >= 6 && std::wstring(argv[5]) == L"made-up";
    return Forge(static_cast<DWORD>(_wtoi(argv[4])), made_up);
  }
  if (mode == L"raw" && argc >= 5) return Raw(argv[4]);
  if (mode == L"leave" && argc >= 5) return Leave(argv[4]);
  if (mode == L"stay") {
    // Ended by its test; a test that died first leaves it for a while only.
    Sleep(300000);
    return kOk;
  }
  if (mode == L"crash") {
    SetUnhandledExceptionFilter(&OnCrash);
    volatile uintptr_t address = 0x10;  // an unmapped page, known only at run time
    *reinterpret_cast<volatile int*>(address) = 1;
    return kOk + 99;  // not reached
  }
  return kUsage;
}
