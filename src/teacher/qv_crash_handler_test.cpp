#include "src/teacher/qv_crash_handler.h"

#include <windows.h>
#include <dbghelp.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "guardian/crash_generation_server.h"
#include "testing/folder_link.h"
#include "testing/scoped_temp_dir.h"
#include "testing/search_seed.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"
#include "testing/wait_until.h"

namespace ZnLib {
namespace {

// DbgHelp under Wine is slow, more so on a loaded machine: a dump has taken
// over a minute there. The child waits for its dump as long (crash_child.cpp).
constexpr DWORD kChildTimeoutMs = 10 * 60 * 1000;

struct DumpLog {
  std::mutex mutex;
  std::vector<std::wstring> paths;
};

void OnDump(void* context, const CrashClientInfo*, const std::wstring* path) {
  auto* log = static_cast<DumpLog*>(context);
  std::lock_guard<std::mutex> lock(log->mutex);
  if (path != nullptr) log->paths.push_back(*path);
}

// What a dump holds of the crash: its exception stream and the stack the
// dump kept of the thread that stream names.
struct DumpFacts {
  bool readable = false;
  DWORD code = 0;       // 0 without an exception stream
  DWORD thread_id = 0;  // the thread the exception stream names
  ULONG32 stack_bytes = 0;  // that thread's stack memory in the dump
};

DumpFacts ReadDump(const std::wstring& path) {
  DumpFacts facts;
  HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return facts;
  LARGE_INTEGER size = {};
  GetFileSizeEx(file, &size);
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  void* base = mapping != nullptr ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
  if (base != nullptr && std::memcmp(base, "MDMP", 4) == 0) {
    facts.readable = true;
    MINIDUMP_DIRECTORY* directory = nullptr;
    void* stream = nullptr;
    ULONG stream_size = 0;
    if (MiniDumpReadDumpStream(base, ExceptionStream, &directory, &stream, &stream_size) &&
        stream_size >= sizeof(MINIDUMP_EXCEPTION_STREAM)) {
      const auto* exception = static_cast<MINIDUMP_EXCEPTION_STREAM*>(stream);
      facts.code = exception->ExceptionRecord.ExceptionCode;
      facts.thread_id = exception->ThreadId;
    }
    if (MiniDumpReadDumpStream(base, ThreadListStream, &directory, &stream, &stream_size) &&
        stream_size >= sizeof(ULONG32)) {
      const auto* list = static_cast<MINIDUMP_THREAD_LIST*>(stream);
      const ULONG64 count = list->NumberOfThreads;
      for (ULONG64 i = 0; i < count && sizeof(ULONG32) + (i + 1) * sizeof(MINIDUMP_THREAD) <= stream_size; ++i) {
        const MINIDUMP_THREAD& thread = list->Threads[i];
        // Only bytes that lie in the file count.
        const ULONG64 end = static_cast<ULONG64>(thread.Stack.Memory.Rva) + thread.Stack.Memory.DataSize;
        if (thread.ThreadId == facts.thread_id && end <= static_cast<ULONG64>(size.QuadPart)) {
          facts.stack_bytes = thread.Stack.Memory.DataSize;
        }
      }
    }
  }
  if (base != nullptr) UnmapViewOfFile(base);
  if (mapping != nullptr) CloseHandle(mapping);
  CloseHandle(file);
  return facts;
}

std::wstring OwnImage() {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::wstring(path, length);
}

std::wstring CrashChildPath() { return qvtest::BuildDir() + L"\\tests\\qv_teacher_crash_child.exe"; }

// One run of the crash child against a crash server of the guardian's kind.
struct ChildCrash {
  bool crashed = false;    // the child did not end by itself (exit code 99)
  size_t dumps = 0;        // dumps the server reported
  DumpFacts dump;          // the first one's
  DWORD recorded[2] = {};  // the threads the child says crash (second: 0 or another)
  DWORD crash_ms = 0;      // from the child's start to its end
};

ChildCrash RunCrashChild(const std::wstring& args, DWORD child_timeout_ms = kChildTimeoutMs,
                         const wchar_t* dump_timeout_ms = nullptr) {
  ChildCrash run;
  const std::wstring child = qvtest::BuildDir() + L"\\tests\\qv_teacher_crash_child.exe";
  qvtest::ScopedTempDir dumps;
  std::wstring tag = args;
  for (wchar_t& c : tag) {
    if (c == L' ') c = L'_';
  }
  const std::wstring pipe = L"\\\\.\\pipe\\QVTeacherCrashTest" +
                            std::to_wstring(GetCurrentProcessId()) + L"_" + tag;
  DumpLog log;
  CrashGenerationServer server(pipe, nullptr, nullptr, nullptr, &OnDump, &log, nullptr, nullptr,
                               true, dumps.Path() + L"\\");
  EXPECT_TRUE(server.Start());

  const std::wstring thread_file = dumps.Path() + L"\\crashed-thread.txt";
  SetEnvironmentVariableW(L"QV_CRASH_THREAD_FILE", thread_file.c_str());
  SetEnvironmentVariableW(L"QV_CRASH_DUMP_TIMEOUT_MS", dump_timeout_ms);
  // The server runs in this program; the child takes no other.
  SetEnvironmentVariableW(L"QV_CRASH_SERVER_IMAGE", OwnImage().c_str());
  std::wstring command = L"\"" + child + L"\" " + pipe + L" " + args;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  const ULONGLONG started = GetTickCount64();
  if (!CreateProcessW(child.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    ADD_FAILURE() << "no crash child";
    return run;
  }
  const DWORD waited = WaitForSingleObject(process.hProcess, child_timeout_ms);
  run.crash_ms = static_cast<DWORD>(GetTickCount64() - started);
  EXPECT_EQ(WAIT_OBJECT_0, waited) << "the crashed child still runs after " << run.crash_ms << " ms";
  if (waited != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 1);
  DWORD exit_code = 0;
  GetExitCodeProcess(process.hProcess, &exit_code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  server.Stop();
  run.crashed = exit_code != 99;
  if (FILE* file = _wfopen(thread_file.c_str(), L"r")) {
    unsigned long first = 0, second = 0;
    if (std::fscanf(file, "%lu %lu", &first, &second) >= 1) {
      run.recorded[0] = first;
      run.recorded[1] = second;
    }
    std::fclose(file);
  }
  std::lock_guard<std::mutex> lock(log.mutex);
  run.dumps = log.paths.size();
  if (!log.paths.empty()) run.dump = ReadDump(log.paths[0]);
  return run;
}

// The dump's exception code, or 0 with a failure recorded: one readable
// dump that names the crashed thread.
DWORD RunCrashChild(const wchar_t* kind, bool* crashed) {
  const ChildCrash run = RunCrashChild(kind);
  *crashed = run.crashed;
  if (!run.crashed) return 0;
  if (run.dumps != 1) {
    ADD_FAILURE() << "no dump was written";
    return 0;
  }
  EXPECT_TRUE(run.dump.readable) << "the dump is no minidump";
  // The request is sent from the handler's own thread; the dump must still
  // name the thread that crashed.
  EXPECT_NE(0u, run.recorded[0]) << "the child did not record its thread";
  if (run.dump.code != 0) {
    EXPECT_EQ(run.recorded[0], run.dump.thread_id);
  }
  return run.dump.code;
}

QV_STARTS_THREADS("QVCrashHandlerTest.*", "the crash handler's dump request is served on a thread");
TEST(QVCrashHandlerTest, EveryCrashKindReachesTheGuardianAsADump) {
  struct Case {
    const wchar_t* kind;
    DWORD code;
  } cases[] = {
      {L"access", EXCEPTION_ACCESS_VIOLATION},
      {L"overflow", EXCEPTION_STACK_OVERFLOW},
      {L"abort", QVCrashHandler::kAbortCode},
      {L"throw", QVCrashHandler::kTerminateCode},
      // How a pure call ends depends on the runtime that reports it
      // (std::terminate, the pure-call handler, or a fault in the runtime's
      // report under Wine); any of them must still produce the dump.
      {L"purecall", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "crash kind "
                                    << std::string(c.kind, c.kind + wcslen(c.kind)));
    bool crashed = false;
    const DWORD code = RunCrashChild(c.kind, &crashed);
    EXPECT_TRUE(crashed) << "the child did not crash";
    if (c.code != 0) {
      EXPECT_EQ(c.code, code) << std::hex << code;
    } else {
      EXPECT_NE(0u, code) << "the dump records no exception";
    }
  }
}

// How long the window of a crashed teacher client may stay frozen before
// the process is gone, dump included: DbgHelp under Wine on a loaded
// machine takes up to a minute or so for one dump.
constexpr DWORD kFreezeBoundMs = 3 * 60 * 1000;

// The messy crashes the handler exists for, each reported by the real
// handler to a server of the guardian's kind: one dump, of the crashed
// thread with its stack, and the process gone within the bound. The delay
// between two faulting threads is drawn from a seed (QV_CRASH_TABLE_SEED
// gives another).
TEST(QVCrashHandlerTest, MessyCrashesEachLeaveOneDumpWithTheCrashedThreadsStack) {
  qvtest::SearchSeeds seeds("messy-crash-delays", "QV_CRASH_TABLE_SEED", 1217021, 1, "runs");
  for (const uint64_t seed : seeds) {
    RecordProperty("QV_CRASH_TABLE_SEED", std::to_string(seed));
    SCOPED_TRACE("QV_CRASH_TABLE_SEED=" + std::to_string(seed));
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<int> delay(0, 500);
    struct Case {
      std::wstring args;
      DWORD code;
    };
    std::vector<Case> cases = {
        {L"access", EXCEPTION_ACCESS_VIOLATION},
        {L"heaplock", EXCEPTION_ACCESS_VIOLATION},
        {L"loaderlock", EXCEPTION_ACCESS_VIOLATION},
        {L"overflow", EXCEPTION_STACK_OVERFLOW},
        {L"abortthread", QVCrashHandler::kAbortCode},
    };
    for (int i = 0; i < 3; ++i) {
      cases.push_back({L"twothreads " + std::to_wstring(delay(random)), EXCEPTION_ACCESS_VIOLATION});
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.args.begin(), c.args.end()));
      const ChildCrash run = RunCrashChild(c.args, kFreezeBoundMs);
      EXPECT_TRUE(run.crashed);
      EXPECT_LT(run.crash_ms, kFreezeBoundMs);
      ASSERT_EQ(1u, run.dumps) << "one dump per crash";
      EXPECT_TRUE(run.dump.readable);
      EXPECT_EQ(c.code, run.dump.code) << std::hex << run.dump.code;
      EXPECT_TRUE(run.dump.thread_id != 0 &&
                  (run.dump.thread_id == run.recorded[0] || run.dump.thread_id == run.recorded[1]))
          << "the dump names thread " << run.dump.thread_id << ", the child crashed " << run.recorded[0] << " and "
          << run.recorded[1];
      EXPECT_GT(run.dump.stack_bytes, 0u) << "the dump holds no stack of the crashed thread";
      std::printf("%ls: %lu ms\n", c.args.c_str(), static_cast<unsigned long>(run.crash_ms));
    }
  }
}

// A server that takes the connection and never answers: the crashed
// process waits its dump timeout, then ends without a dump.
class SilentServer {
 public:
  explicit SilentServer(const std::wstring& name) {
    pipe_ = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                             1, 4096, 4096, 0, nullptr);
  }
  ~SilentServer() {
    if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  bool ok() const { return pipe_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE pipe_;
};

TEST(QVCrashHandlerTest, WithTheGuardianMissingOrSilentTheCrashedProcessEndsInBoundedTime) {
  const std::wstring child = qvtest::BuildDir() + L"\\tests\\qv_teacher_crash_child.exe";
  for (const bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "a guardian that never answers" : "no guardian");
    const std::wstring pipe = L"\\\\.\\pipe\\QVTeacherCrashTestAlone" + std::to_wstring(GetCurrentProcessId()) +
                              (silent ? L"_silent" : L"_missing");
    std::unique_ptr<SilentServer> server;
    if (silent) {
      server = std::make_unique<SilentServer>(pipe);
      ASSERT_TRUE(server->ok());
    }
    for (const wchar_t* kind : {L"access", L"heaplock", L"loaderlock"}) {
      SCOPED_TRACE(std::string(kind, kind + wcslen(kind)));
      SetEnvironmentVariableW(L"QV_CRASH_THREAD_FILE", nullptr);
      SetEnvironmentVariableW(L"QV_CRASH_SERVER_IMAGE", OwnImage().c_str());
      // A short dump timeout, so the bound shows whether the wait ends.
      SetEnvironmentVariableW(L"QV_CRASH_DUMP_TIMEOUT_MS", L"3000");
      std::wstring command = L"\"" + child + L"\" " + pipe + L" " + kind;
      STARTUPINFOW startup = {};
      startup.cb = sizeof(startup);
      PROCESS_INFORMATION process = {};
      const ULONGLONG started = GetTickCount64();
      ASSERT_TRUE(CreateProcessW(child.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                 &startup, &process));
      const DWORD waited = WaitForSingleObject(process.hProcess, 60000);
      const ULONGLONG took = GetTickCount64() - started;
      if (waited != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 1);
      DWORD exit_code = 0;
      GetExitCodeProcess(process.hProcess, &exit_code);
      CloseHandle(process.hThread);
      CloseHandle(process.hProcess);
      EXPECT_EQ(WAIT_OBJECT_0, waited) << "still frozen after a minute";
      EXPECT_EQ(static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION), exit_code);
      // The dump timeout and the handler's own 5 s, with room for Wine.
      EXPECT_LT(took, 30000u);
      // A missing guardian is noticed at once.
      if (!silent) {
        EXPECT_LT(took, 15000u);
      }
    }
    SetEnvironmentVariableW(L"QV_CRASH_DUMP_TIMEOUT_MS", nullptr);
  }
}

// Some other program holding the crash pipe's name (the teacher client's
// crash child in its "serve" mode): it takes connections, reads what comes
// and answers nothing.
class PipeSquatter {
 public:
  // `program`: the spelling of the child's path it is started by.
  explicit PipeSquatter(const std::wstring& pipe, const std::wstring& program = CrashChildPath()) {
    const std::wstring stop_name = L"QVCrashSquatterStop-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                   std::to_wstring(GetTickCount64());
    stop_ = CreateEventW(nullptr, TRUE, FALSE, stop_name.c_str());
    result_ = dir_.Join(L"squatter.txt");
    std::wstring command =
        L"\"" + program + L"\" \"" + pipe + L"\" serve \"" + result_ + L"\" " + stop_name;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    if (stop_ != nullptr && CreateProcessW(program.c_str(), &command[0], nullptr, nullptr, FALSE, 0,
                                           nullptr, nullptr, &startup, &process_)) {
      CloseHandle(process_.hThread);
      // The result file appears once the pipe is served.
      serving_ = qvtest::WaitUntil([&] { return GetFileAttributesW(result_.c_str()) != INVALID_FILE_ATTRIBUTES; },
                                   60000);
    }
  }
  ~PipeSquatter() { Finish(); }
  PipeSquatter(const PipeSquatter&) = delete;
  PipeSquatter& operator=(const PipeSquatter&) = delete;

  bool serving() const { return serving_; }
  DWORD pid() const { return process_.dwProcessId; }
  // What it has seen so far: connections taken, request bytes read.
  std::pair<unsigned long, unsigned long> Seen() const {
    std::pair<unsigned long, unsigned long> seen(0, 0);
    if (FILE* file = _wfopen(result_.c_str(), L"r")) {
      if (std::fscanf(file, "%lu %lu", &seen.first, &seen.second) != 2) seen = {0, 0};
      std::fclose(file);
    }
    return seen;
  }
  // Ends it; then Seen holds all it saw.
  void Finish() {
    if (process_.hProcess != nullptr) {
      SetEvent(stop_);
      if (WaitForSingleObject(process_.hProcess, 60000) != WAIT_OBJECT_0) TerminateProcess(process_.hProcess, 1);
      CloseHandle(process_.hProcess);
      process_.hProcess = nullptr;
    }
    if (stop_ != nullptr) CloseHandle(stop_);
    stop_ = nullptr;
  }

 private:
  qvtest::ScopedTempDir dir_;
  std::wstring result_;
  HANDLE stop_ = nullptr;
  PROCESS_INFORMATION process_ = {};
  bool serving_ = false;
};

// Any process may serve a pipe of any name, and take it before the
// guardian does; the crash must not go to it. The pipe tells who serves it
// (GetNamedPipeServerProcessId); only a server running the guardian's
// program gets the request.
TEST(QVCrashHandlerTest, APipeServedByAnotherProgramNeverGetsTheRequest) {
  const std::wstring pipe = L"\\\\.\\pipe\\QVTeacherCrashTestSquat" + std::to_wstring(GetCurrentProcessId());
  PipeSquatter squatter(pipe);
  ASSERT_TRUE(squatter.serving());

  // The pipe names the process that serves it.
  HANDLE client = INVALID_HANDLE_VALUE;
  ASSERT_TRUE(qvtest::WaitUntil([&] {
    client = CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    return client != INVALID_HANDLE_VALUE;
  }));
  ULONG server_id = 0;
  const BOOL told = GetNamedPipeServerProcessId(client, &server_id);
  CloseHandle(client);
  ASSERT_TRUE(told) << GetLastError();
  EXPECT_EQ(squatter.pid(), server_id);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return squatter.Seen().first == 1; }));

  // Asked for the guardian's program, the squatter gets nothing, at once.
  {
    QVCrashPipeTarget target(pipe.c_str(), qvtest::BuildDir() + L"\\QVTeacherProtect.exe");
    ASSERT_TRUE(target.Ready());
    const ULONGLONG before = GetTickCount64();
    EXPECT_FALSE(target.Request(nullptr, 5000, nullptr, 0));
    EXPECT_LT(GetTickCount64() - before, 4000u) << "it waited for a server it does not take";
    ASSERT_TRUE(qvtest::WaitUntil([&] { return squatter.Seen().first >= 2; }));
    EXPECT_EQ(0u, squatter.Seen().second) << "the squatter read the request";
  }
  // The same pipe taken for what it is: the request goes (and is never
  // answered), so the check above is what kept it back.
  {
    QVCrashPipeTarget target(pipe.c_str(), CrashChildPath());
    EXPECT_FALSE(target.Request(nullptr, 3000, nullptr, 0));
    EXPECT_TRUE(qvtest::WaitUntil([&] { return squatter.Seen().second > 0; }));
  }
}

// The guardian runs from whatever spelling of its path it was started by
// (the watch starts it by the teacher client's own, which may be short
// names or go through a folder link); the handler may hold another
// spelling of the same file. Either
// way the server is the guardian and gets the request.
TEST(QVCrashHandlerTest, TheGuardianGetsTheRequestWhateverSpellingOfItsPathEitherSideHolds) {
  const std::wstring pipe = L"\\\\.\\pipe\\QVTeacherCrashTestSpelt" + std::to_wstring(GetCurrentProcessId());
  const std::wstring long_path = CrashChildPath();
  wchar_t buffer[MAX_PATH] = {};
  const DWORD length = GetShortPathNameW(long_path.c_str(), buffer, MAX_PATH);
  ASSERT_TRUE(length > 0 && length < MAX_PATH) << GetLastError();
  const std::wstring short_path(buffer, length);
  if (short_path == long_path) GTEST_SKIP() << "the file system gives the build folder no short names";
  // Short folders, the long file name: what the watch starts when the
  // teacher client was started by a short path.
  const std::wstring short_folders = short_path.substr(0, short_path.rfind(L'\\') + 1) +
                                     long_path.substr(long_path.rfind(L'\\') + 1);
  // The install's folder reached through a folder link (a school's
  // mapped or linked program folder).
  qvtest::ScopedTempDir dir;
  const std::wstring link = dir.Join(L"linked");
  QV_CREATE_FOLDER_LINK_OR_SKIP(link, long_path.substr(0, long_path.rfind(L'\\')));
  // The link goes before the folder holding it is removed, never what it
  // points at.
  struct LinkRemover {
    std::wstring link;
    ~LinkRemover() { qvtest::RemoveFolderLink(link); }
  } remover{link};
  const std::wstring linked = link + long_path.substr(long_path.rfind(L'\\'));
  const struct {
    const char* what;
    std::wstring started_by;
    std::wstring expected;
  } cases[] = {
      {"started short, expected long", short_path, long_path},
      {"started by short folders, expected long", short_folders, long_path},
      {"started long, expected short", long_path, short_path},
      {"started short, expected by short folders", short_path, short_folders},
      {"started through the link, expected long", linked, long_path},
      {"started long, expected through the link", long_path, linked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PipeSquatter server(pipe, c.started_by);
    ASSERT_TRUE(server.serving());
    QVCrashPipeTarget target(pipe.c_str(), c.expected);
    ASSERT_TRUE(target.Ready());
    // The child never answers: the request fails, but it must have been
    // written.
    EXPECT_FALSE(target.Request(nullptr, 3000, nullptr, 0));
    EXPECT_TRUE(qvtest::WaitUntil([&] { return server.Seen().second > 0; }, 10000))
        << "the guardian was taken for another program";
  }
}

// The program's own handler (InstallCrashHandler) asks this session's
// pipe, and only the install's guardian: a server on the name every
// session once shared, or one of another program on this session's name,
// never gets the crash.
TEST(QVCrashHandlerTest, TheProgramsCrashGoesToThisSessionsGuardianOnly) {
  DWORD session = 0;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
  const std::wstring shared = L"\\\\.\\pipe\\BreakpadCrashServices\\QVTeacherServer";
  const struct {
    const char* what;
    std::wstring pipe;
    bool connects;
  } cases[] = {
      {"the machine-wide name", shared, false},
      {"this session's name", shared + L"-" + std::to_wstring(session), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PipeSquatter squatter(c.pipe);
    ASSERT_TRUE(squatter.serving()) << "another server holds the name";
    SetEnvironmentVariableW(L"QV_CRASH_THREAD_FILE", nullptr);
    SetEnvironmentVariableW(L"QV_CRASH_DUMP_TIMEOUT_MS", L"3000");
    std::wstring command = L"\"" + CrashChildPath() + L"\" program access";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    ASSERT_TRUE(CreateProcessW(CrashChildPath().c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &process));
    const DWORD waited = WaitForSingleObject(process.hProcess, 60000);
    if (waited != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 1);
    DWORD exit_code = 0;
    GetExitCodeProcess(process.hProcess, &exit_code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    SetEnvironmentVariableW(L"QV_CRASH_DUMP_TIMEOUT_MS", nullptr);
    EXPECT_EQ(WAIT_OBJECT_0, waited);
    EXPECT_EQ(static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION), exit_code);
    squatter.Finish();
    const std::pair<unsigned long, unsigned long> seen = squatter.Seen();
    EXPECT_EQ(c.connects, seen.first > 0) << seen.first << " connections";
    EXPECT_EQ(0u, seen.second) << "the squatter read the crash request";
  }
}

TEST(QVCrashHandlerTest, InvalidRuntimeParameterReachesTheGuardian) {
  bool crashed = false;
  const DWORD code = RunCrashChild(L"invalid", &crashed);
  if (!crashed) {
    // Seen with the 64-bit Wine: its msvcrt returns from fclose, memcpy_s,
    // strcpy_s and _get_osfhandle given bad arguments without calling the
    // handler a program set. On Windows the runtime calls it.
    QV_WINE_SHORTFALL("this msvcrt's parameter checks call no invalid-parameter handler a program sets");
  }
  EXPECT_EQ(QVCrashHandler::kInvalidParameterCode, code) << std::hex << code;
}

TEST(QVCrashHandlerTest, WithoutServerTheDumpRequestFailsQuietly) {
  QVCrashHandler handler(L"\\\\.\\pipe\\QVTeacherCrashTestNobody", L"C:\\", L"");
  EXPECT_EQ(&handler, QVCrashHandler::Current());
  EXPECT_FALSE(handler.WriteDump(nullptr));
}

TEST(QVCrashHandlerTest, RemovingTheHandlerRestoresTheFilter) {
  LPTOP_LEVEL_EXCEPTION_FILTER before = SetUnhandledExceptionFilter(nullptr);
  SetUnhandledExceptionFilter(before);
  {
    QVCrashHandler handler(L"\\\\.\\pipe\\QVTeacherCrashTestNobody", L"C:\\", L"");
  }
  EXPECT_EQ(nullptr, QVCrashHandler::Current());
  LPTOP_LEVEL_EXCEPTION_FILTER after = SetUnhandledExceptionFilter(before);
  EXPECT_EQ(before, after);
}

}  // namespace
}  // namespace ZnLib
