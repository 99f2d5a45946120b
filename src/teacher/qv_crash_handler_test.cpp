#include "src/teacher/qv_crash_handler.h"

#include <windows.h>
#include <dbghelp.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "guardian/crash_generation_server.h"
#include "testing/scoped_temp_dir.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"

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

// The exception code recorded in the dump's exception stream, 0 without one;
// `thread_id` gets the thread the stream names.
DWORD DumpExceptionCode(const std::wstring& path, bool* readable, DWORD* thread_id) {
  *readable = false;
  *thread_id = 0;
  HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  void* base = mapping != nullptr ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
  DWORD code = 0;
  if (base != nullptr && std::memcmp(base, "MDMP", 4) == 0) {
    *readable = true;
    MINIDUMP_DIRECTORY* directory = nullptr;
    void* stream = nullptr;
    ULONG size = 0;
    if (MiniDumpReadDumpStream(base, ExceptionStream, &directory, &stream, &size) &&
        size >= sizeof(MINIDUMP_EXCEPTION_STREAM)) {
      const auto* exception = static_cast<MINIDUMP_EXCEPTION_STREAM*>(stream);
      code = exception->ExceptionRecord.ExceptionCode;
      *thread_id = exception->ThreadId;
    }
  }
  if (base != nullptr) UnmapViewOfFile(base);
  if (mapping != nullptr) CloseHandle(mapping);
  CloseHandle(file);
  return code;
}

// Runs the crash child with a crash server of the guardian's kind; the
// dump's exception code, or 0 with a failure recorded. `crashed` says
// whether the child crashed at all.
DWORD RunCrashChild(const wchar_t* kind, bool* crashed) {
  *crashed = false;
  const std::wstring child = qvtest::BuildDir() + L"\\tests\\qv_teacher_crash_child.exe";
  qvtest::ScopedTempDir dumps;
  const std::wstring pipe = L"\\\\.\\pipe\\QVTeacherCrashTest" +
                            std::to_wstring(GetCurrentProcessId()) + L"_" + kind;
  DumpLog log;
  CrashGenerationServer server(pipe, nullptr, nullptr, nullptr, &OnDump, &log, nullptr, nullptr,
                               true, dumps.Path() + L"\\");
  EXPECT_TRUE(server.Start());

  const std::wstring thread_file = dumps.Path() + L"\\crashed-thread.txt";
  SetEnvironmentVariableW(L"QV_CRASH_THREAD_FILE", thread_file.c_str());
  std::wstring command = L"\"" + child + L"\" " + pipe + L" " + kind;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(child.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    ADD_FAILURE() << "no crash child";
    return 0;
  }
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process.hProcess, kChildTimeoutMs));
  DWORD exit_code = 0;
  GetExitCodeProcess(process.hProcess, &exit_code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  server.Stop();
  *crashed = exit_code != 99;
  if (!*crashed) return 0;

  std::lock_guard<std::mutex> lock(log.mutex);
  if (log.paths.size() != 1) {
    ADD_FAILURE() << "no dump was written";
    return 0;
  }
  bool readable = false;
  DWORD dump_thread = 0;
  const DWORD code = DumpExceptionCode(log.paths[0], &readable, &dump_thread);
  EXPECT_TRUE(readable) << "the dump is no minidump";
  // The request is sent from the handler's own thread; the dump must still
  // name the thread that crashed.
  DWORD crashed_thread = 0;
  if (FILE* file = _wfopen(thread_file.c_str(), L"r")) {
    unsigned long id = 0;
    if (std::fscanf(file, "%lu", &id) == 1) crashed_thread = id;
    std::fclose(file);
  }
  EXPECT_NE(0u, crashed_thread) << "the child did not record its thread";
  if (code != 0) {
    EXPECT_EQ(crashed_thread, dump_thread);
  }
  return code;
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

TEST(QVCrashHandlerTest, InvalidRuntimeParameterReachesTheGuardian) {
  bool crashed = false;
  const DWORD code = RunCrashChild(L"invalid", &crashed);
  if (!crashed) {
    QV_WINE_SHORTFALL("msvcrt's parameter checks don't call the invalid-parameter handler");
  }
  EXPECT_EQ(QVCrashHandler::kInvalidParameterCode, code) << std::hex << code;
}

TEST(QVCrashHandlerTest, WithoutServerTheDumpRequestFailsQuietly) {
  QVCrashHandler handler(L"\\\\.\\pipe\\QVTeacherCrashTestNobody", L"C:\\");
  EXPECT_EQ(&handler, QVCrashHandler::Current());
  EXPECT_FALSE(handler.WriteDump(nullptr));
}

TEST(QVCrashHandlerTest, RemovingTheHandlerRestoresTheFilter) {
  LPTOP_LEVEL_EXCEPTION_FILTER before = SetUnhandledExceptionFilter(nullptr);
  SetUnhandledExceptionFilter(before);
  {
    QVCrashHandler handler(L"\\\\.\\pipe\\QVTeacherCrashTestNobody", L"C:\\");
  }
  EXPECT_EQ(nullptr, QVCrashHandler::Current());
  LPTOP_LEVEL_EXCEPTION_FILTER after = SetUnhandledExceptionFilter(before);
  EXPECT_EQ(before, after);
}

}  // namespace
}  // namespace ZnLib
