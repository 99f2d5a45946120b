/*
 * Tests the crash catcher mostly from outside. A child process is told through environment
 * variables how to crash, and the tests then examine what it leaves: its exit code, the dump file
 * and the recorder's copy of the reporter command line. CrashRun gives a run its own folder; Run
 * comes first, then Reports and Dumps collect the results. The last test stays in this process and
 * calls Install on the singleton against a scratch registry key, judging by the exception filter
 * that is set afterwards.
 */
#include "common/system/zn_mem_dumper.h"

#include <windows.h>

#include <dbghelp.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/system/zn_mem_dumper_singleton.h"
#include "testing/minidump_modules.h"
#include "testing/scoped_temp_dir.h"
#include "testing/scratch_machine_key.h"
#include "testing/test_env.h"
#include "testing/wait_until.h"

namespace {

using ZnLib::ZNMemDumperSingleton;

// The exception code expected from a child in raise mode, both as its exit code and in the dump.
const DWORD kRaisedCode = 0xE0515601;

std::wstring TestProgram(const std::wstring& name) {
  wchar_t path[MAX_PATH] = {0};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder = path;
  return folder.substr(0, folder.rfind(L'\\') + 1) + name;
}

// Returns bare names without the folder, in the order the system lists them; no match gives an
// empty list.
std::vector<std::wstring> FilesIn(const std::wstring& folder, const std::wstring& pattern) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW((folder + L"\\" + pattern).c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    names.push_back(found.cFileName);
  } while (FindNextFileW(find, &found));
  FindClose(find);
  return names;
}

// The recorder's file: the command line it got, then NUL and PATH.
std::wstring RecordedCommandLine(const std::wstring& path) {
  const std::string bytes = qvtest::ReadFileBytes(path);
  // The bytes are taken as wide characters of two bytes each, so 10 bytes give 5 characters. If
  // there is no NUL, the whole record is returned.
  std::wstring record(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
  return record.substr(0, record.find(L'\0'));
}

// The exception code and thread of the dump's exception stream; false when
// the file is no readable minidump, has none, or lists not the crashed
// program among its modules.
bool ReadDumpException(const std::wstring& path, DWORD* code, DWORD* thread) {
  std::string bytes = qvtest::ReadFileBytes(path);
  if (!qvtest::DumpListsModule(bytes, L"zn_mem_dump_child.exe")) return false;
  MINIDUMP_DIRECTORY* directory = nullptr;
  void* stream = nullptr;
  ULONG size = 0;
  // The stream pointer refers into `bytes`, so the values are copied out before that buffer goes.
  // The size check makes sure that the whole structure is there to read.
  if (!MiniDumpReadDumpStream(&bytes[0], ExceptionStream, &directory, &stream, &size) ||
      size < sizeof(MINIDUMP_EXCEPTION_STREAM)) {
    return false;
  }
  const MINIDUMP_EXCEPTION_STREAM* exception = static_cast<MINIDUMP_EXCEPTION_STREAM*>(stream);
  *code = exception->ExceptionRecord.ExceptionCode;
  *thread = exception->ThreadId;
  return true;
}

// The test cases fill this by position, so the order of the fields matters.
struct CrashSetup {
  std::wstring crash = L"access";
  std::wstring exeFile;
  bool background = false;
  std::wstring tempFolder;  // TMP and TEMP of the child
  std::wstring arguments;   // the child's command line after its name
};

// A folder holding a copy of the recorder, so that its records of this run
// are the only ones there.
class CrashRun {
 public:
  CrashRun() : reporter_(dir_.Join(L"reporter.exe")), temp_(dir_.Join(L"tmp")) {
    CopyFileW(TestProgram(L"qv_args_recorder.exe").c_str(), reporter_.c_str(), FALSE);
    CreateDirectoryW(temp_.c_str(), nullptr);
  }

  // Runs the child to its end; its exit code, or -1 when it did not end.
  long Run(CrashSetup setup) {
    // By default the dump goes to this run's own folder, where Dumps() looks. A test that names
    // another folder decides itself where the child tries to write.
    if (setup.tempFolder.empty()) setup.tempFolder = temp_;
    std::wstring environment;
    const std::pair<const wchar_t*, std::wstring> values[] = {
        {L"QV_DUMP_REPORTER", reporter_},       {L"QV_DUMP_EXE_FILE", setup.exeFile},
        {L"QV_DUMP_BACKGROUND", setup.background ? L"1" : L"0"}, {L"QV_DUMP_CRASH", setup.crash},
        {L"TMP", setup.tempFolder},             {L"TEMP", setup.tempFolder}};
    // The child gets these by inheritance, since no environment block is passed to CreateProcessW.
    // They are removed again right after the start, so they do not reach later children.
    for (const auto& value : values) SetEnvironmentVariableW(value.first, value.second.c_str());
    // The arguments are appended directly after the closing quote, so a non-empty text has to
    // bring its own leading space, as in " a b c".
    std::wstring commandLine = L"\"" + TestProgram(L"zn_mem_dump_child.exe") + L"\"" + setup.arguments;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION child = {};
    const BOOL started = CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                                        nullptr, &startup, &child);
    for (const auto& value : values) SetEnvironmentVariableW(value.first, nullptr);
    // A value of its own, to tell a child that never started from one that did not end within 120
    // seconds (-1).
    if (!started) return -2;
    DWORD code = static_cast<DWORD>(-1);
    if (WaitForSingleObject(child.hProcess, 120000) == WAIT_OBJECT_0) GetExitCodeProcess(child.hProcess, &code);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    // Codes above 0x7FFFFFFF turn negative here: 0xC0000005 becomes -1073741819. The tests cast
    // their expected codes in the same way.
    return static_cast<long>(code);
  }

  // The records of the reporter's starts, waiting up to `ms` for `count`.
  std::vector<std::wstring> Reports(size_t count, int ms = 10000) const {
    std::vector<std::wstring> names;
    // The reporter runs on its own and may write after the child has ended. When the time runs
    // out, the records found by the last look are returned, so the caller has to check the number;
    // a count of 0 is met by the first look.
    qvtest::WaitUntil([&] {
      names = FilesIn(dir_.Path(), L"reporter.*.args");
      return names.size() >= count;
    }, ms);
    std::vector<std::wstring> lines;
    for (const auto& name : names) lines.push_back(RecordedCommandLine(dir_.Join(name)));
    return lines;
  }

  // Looks only in the run's default folder and only for names ending in .tmp.
  std::vector<std::wstring> Dumps() const { return FilesIn(temp_, L"*.tmp"); }
  const std::wstring& Reporter() const { return reporter_; }
  const std::wstring& Temp() const { return temp_; }

 private:
  // Declared before the two paths, because members are initialised in this order and both paths
  // are built from it.
  qvtest::ScopedTempDir dir_;
  std::wstring reporter_;
  std::wstring temp_;
};

TEST(ZNMemDumperTest, CrashWritesItsDumpAndStartsTheReporterWithTheCrashDescribed) {
  QV_QEMU_USER_SHORTFALL("an access violation in the crash child is reported as an "
                         "illegal instruction (C000001D)");
  const struct {
    const char* what;
    CrashSetup setup;
    DWORD code;
    // Quotes are stripped from each argument and a space is added after it, so a, b and c give "a
    // b c " and no argument gives an empty pair of quotes. In the last case the child sees two
    // arguments, x" -evil="1 and y. Stripped, they stay inside the outer quotes as x -evil=1 y, so
    // -evil cannot appear as an option of its own.
    std::wstring argumentsText;
    // The optional end of the command line: -exeFile when a program file is set, -background when
    // that is asked for.
    std::wstring tail;
  } cases[] = {
      {"three arguments", {L"access", L"", false, L"", L" a b c"}, EXCEPTION_ACCESS_VIOLATION,
       L"\"a b c \"", L""},
      {"no argument, raised code, background", {L"raise", L"", true, L"", L""}, kRaisedCode, L"\"\"",
       L" -background"},
      {"an argument holding quotes, a program file",
       {L"access", L"C:\\Program Files\\QV\\QVTeacher.exe", false, L"", L" \"x\\\" -evil=\\\"1\" y"},
       EXCEPTION_ACCESS_VIOLATION, L"\"x -evil=1 y \"",
       L" -exeFile=\"C:\\Program Files\\QV\\QVTeacher.exe\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CrashRun run;
    // The filter ends the process with the exception code, so the exit code shows which exception
    // it handled.
    EXPECT_EQ(static_cast<long>(c.code), run.Run(c.setup));
    const std::vector<std::wstring> reports = run.Reports(1);
    ASSERT_EQ(1u, reports.size());
    const std::vector<std::wstring> dumps = run.Dumps();
    // Exactly one dump, and it is complete: the child closes the file before it ends, and Run has
    // waited for that end.
    ASSERT_EQ(1u, dumps.size());
    const std::wstring dump = run.Temp() + L"\\" + dumps[0];
    DWORD code = 0;
    DWORD thread = 0;
    ASSERT_TRUE(ReadDumpException(dump, &code, &thread));
    EXPECT_EQ(c.code, code);
    EXPECT_NE(0u, thread);
    // The child sees its temporary folder in its long form with one
    // backslash, as the path of the dump shows.
    wchar_t longTemp[MAX_PATH] = {0};
    GetLongPathNameW(run.Temp().c_str(), longTemp, MAX_PATH);
    // Module id, caption and version are not among the variables that Run sets, so 7, Crash and
    // 1.6.2 are the child's own settings.
    EXPECT_EQ(L"\"" + run.Reporter() + L"\" -module=7 -caption=Crash -version=1.6.2 -dumpFile=\"" +
                  std::wstring(longTemp) + L"\\" + dumps[0] + L"\" -arguments=" + c.argumentsText + c.tail,
              reports[0]);
  }
}

// The folder named for the dump is never created, so no dump can be written there. The filter then
// skips the reporter but still ends the process with the exception code.
TEST(ZNMemDumperTest, UnwritableDumpEndsWithTheCodeAndStartsNoReporter) {
  CrashRun run;
  CrashSetup setup;
  setup.crash = L"raise";
  setup.tempFolder = run.Temp() + L"\\missing";
  EXPECT_EQ(static_cast<long>(kRaisedCode), run.Run(setup));
  Sleep(500);  // a reporter started by mistake would have written by now
  EXPECT_TRUE(run.Reports(0).empty());
}

// One crash, one dump: a second thread that crashes meanwhile waits.
TEST(ZNMemDumperTest, TwoThreadsCrashingAtOnceGiveOneDumpAndOneReport) {
  QV_QEMU_USER_SHORTFALL("the crash child starts a second thread, which qemu-user cannot run");
  CrashRun run;
  CrashSetup setup;
  setup.crash = L"threads";
  // The exit code comes from the thread that entered the filter first; the other sleeps there
  // until the process is ended.
  EXPECT_EQ(static_cast<long>(EXCEPTION_ACCESS_VIOLATION), run.Run(setup));
  EXPECT_EQ(1u, run.Reports(1).size());
  // Reports(1) is content with one record, so without this pause a second reporter that starts
  // late would go unnoticed.
  Sleep(500);
  EXPECT_EQ(1u, run.Reports(1).size());
  EXPECT_EQ(1u, run.Dumps().size());
}

TEST(ZNMemDumperTest, TwentyCrashesEachLeaveOneReadableDumpAndOneReport) {
  QV_QEMU_USER_SHORTFALL("an access violation in the crash child is reported as an "
                         "illegal instruction (C000001D)");
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    // A new folder for each round, so the counts of one report and one dump refer to this crash
    // alone.
    CrashRun run;
    ASSERT_EQ(static_cast<long>(EXCEPTION_ACCESS_VIOLATION), run.Run(CrashSetup()));
    ASSERT_EQ(1u, run.Reports(1).size());
    const std::vector<std::wstring> dumps = run.Dumps();
    ASSERT_EQ(1u, dumps.size());
    DWORD code = 0;
    DWORD thread = 0;
    ASSERT_TRUE(ReadDumpException(run.Temp() + L"\\" + dumps[0], &code, &thread));
    EXPECT_EQ(static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION), code);
  }
}

// Used for its address: it is set before Install, and finding it still in place afterwards means
// that Install left the filter alone.
LONG WINAPI MarkerFilter(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_SEARCH; }

// The machine switch, read through a scratch key that stands in for
// HKEY_LOCAL_MACHINE in this process.
TEST(ZNMemDumperTest, OnlyADwordOfOneTurnsDumpsOff) {
  // Has to spell the same key as kSwitchKey in zn_mem_dumper.cpp, which is local to that file.
  const wchar_t kKey[] = L"Software\\\u6cfd\u6c83\u6e38\u620f";
  const DWORD one = 1;
  const DWORD zero = 0;
  // Two wide characters, so 4 bytes like a DWORD: the size alone does not give the string away,
  // and its type does. The binary case goes further, with the very bytes of a DWORD 1 under
  // another type.
  const wchar_t text[] = L"1";
  const struct {
    const char* what;
    bool createKey;
    DWORD type;
    // Null means that the value is not written at all, which leaves the key without it.
    const void* data;
    DWORD size;
    // Expected both as the result of Install and as the fact that the marker filter was replaced.
    bool filterSet;
  } cases[] = {
      {"DWORD 1", true, REG_DWORD, &one, sizeof(one), false},
      {"DWORD 0", true, REG_DWORD, &zero, sizeof(zero), true},
      {"value absent", true, REG_NONE, nullptr, 0, true},
      {"key missing", false, REG_NONE, nullptr, 0, true},
      {"a string", true, REG_SZ, text, sizeof(text), true},
      {"binary 1", true, REG_BINARY, &one, sizeof(one), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qvtest::ScratchMachineKey machine;
    // Without the override Install would read the real switch of the machine, and the outcome
    // would depend on its setting.
    ASSERT_TRUE(machine.Overridden());
    if (c.createKey) {
      HKEY key = nullptr;
      ASSERT_EQ(ERROR_SUCCESS,
                RegCreateKeyExW(machine.Key(), kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
      if (c.data != nullptr) {
        RegSetValueExW(key, L"NoDump", 0, c.type, static_cast<const BYTE*>(c.data), c.size);
      }
      RegCloseKey(key);
    }
    // Setting a filter is what returns the previous one. This call saves the test program's filter
    // and sets the marker; the second puts the saved one back and yields whatever Install left in
    // place.
    const LPTOP_LEVEL_EXCEPTION_FILTER before = SetUnhandledExceptionFilter(&MarkerFilter);
    // The settings are only stored here. Nothing crashes while the filter is set, so the reporter
    // path need not exist.
    const bool installed = ZNMemDumperSingleton::Instance().Install(L"C:\\none.exe", 1, L"c", L"v", L"", false);
    const LPTOP_LEVEL_EXCEPTION_FILTER after = SetUnhandledExceptionFilter(before);
    EXPECT_EQ(c.filterSet, installed);
    EXPECT_EQ(c.filterSet, after != &MarkerFilter);
  }
}

}  // namespace
