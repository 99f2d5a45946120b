#include "common/system/zn_process_shell.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <tlhelp32.h>

#include <string>

#include <gtest/gtest.h>

#include "common/foundation/zn_thread.h"
#include "testing/scoped_temp_dir.h"
#include "testing/starts_threads.h"

namespace ZnLib {
namespace {

std::wstring TestDir() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir = path;
  return dir.substr(0, dir.find_last_of(L'\\'));
}

std::wstring ChildPath() { return TestDir() + L"\\zn_shell_child.exe"; }

// What the child prints in its "print" mode.
std::string Pattern(size_t count) {
  std::string out(count, '\0');
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<char>('a' + (i % 0x10000) % 26);
  return out;
}

// Everything the child prints until it ends (at most 60 s).
std::string CollectStdout(ZNProcessShell& shell) {
  std::string out;
  const DWORD deadline = GetTickCount() + 60000;
  while (GetTickCount() < deadline) {
    const bool ended = !shell.IsRunning();
    out += shell.ReadStdout();
    if (ended) break;
    Sleep(1);
  }
  return out;
}

QV_STARTS_THREADS("ProcessShellTest.*", "each child gets its input from the shell's writer thread");
TEST(ProcessShellTest, ReadStdoutGivesWhatAnEndedChildPrintedInOneCall) {
  for (size_t size : {3000u, 2048u, 1024u, 1u}) {
    SCOPED_TRACE(size);
    ZNProcessShell shell(ChildPath(), L"print " + std::to_wstring(size));
    ASSERT_TRUE(shell.Start(""));
    ASSERT_TRUE(shell.Join(30000));
    EXPECT_EQ(shell.ReadStdout(), Pattern(size));
    EXPECT_EQ(shell.ReadStdout(), "");
    EXPECT_EQ(shell.GetExitCode(), 0u);
  }
}

TEST(ProcessShellTest, ASilentChildGivesNothingAtOnceUntilStopped) {
  ZNProcessShell shell(ChildPath(), L"wait");
  ASSERT_TRUE(shell.Start(""));
  const DWORD before = GetTickCount();
  EXPECT_EQ(shell.ReadStdout(), "");
  EXPECT_LT(GetTickCount() - before, 1000u);
  EXPECT_TRUE(shell.IsRunning());
  EXPECT_FALSE(shell.Join(0));
  EXPECT_EQ(shell.GetExitCode(), static_cast<unsigned long>(STILL_ACTIVE));
  shell.Stop();
  EXPECT_FALSE(shell.IsRunning());
  EXPECT_TRUE(shell.Join(0));
  EXPECT_EQ(shell.ReadStdout(), "");
}

// The input pipe is closed once the input is written, so a child that reads
// to the end finishes by itself, also when it prints before it reads.
TEST(ProcessShellTest, AChildReadingItsInputToTheEndFinishes) {
  const struct {
    size_t printedFirst;
    std::string input;
  } cases[] = {
      {0, "hello"},
      {0, ""},
      {0, Pattern(1 << 20)},
      {256 * 1024, Pattern(1 << 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.printedFirst << " then " << c.input.size());
    ZNProcessShell shell(ChildPath(),
                         c.printedFirst ? L"echo " + std::to_wstring(c.printedFirst) : L"echo");
    ASSERT_TRUE(shell.Start(c.input));
    const std::string out = CollectStdout(shell);
    EXPECT_FALSE(shell.IsRunning()) << "the child still waits for its input to end";
    EXPECT_EQ(out.size(), c.printedFirst + c.input.size());
    EXPECT_TRUE(out == Pattern(c.printedFirst) + c.input);
    EXPECT_EQ(shell.GetExitCode(), 7u);
  }
}

TEST(ProcessShellTest, ReadStdErrorGivesWhatTheChildWroteThere) {
  ZNProcessShell shell(ChildPath(), L"error oops");
  ASSERT_TRUE(shell.Start(""));
  ASSERT_TRUE(shell.Join(30000));
  EXPECT_EQ(shell.ReadStdError(), "oops");
  EXPECT_EQ(shell.ReadStdout(), "");
  EXPECT_EQ(shell.GetExitCode(), 5u);
}

TEST(ProcessShellTest, ProgramPathWithBlanksAndArgumentsArePassedAsGiven) {
  qvtest::ScopedTempDir temp;
  const std::wstring folder = temp.Join(L"with blanks");
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  const std::wstring program = folder + L"\\shell child.exe";
  ASSERT_TRUE(CopyFileW(ChildPath().c_str(), program.c_str(), TRUE));
  {
    ZNProcessShell shell(program, L"args \"a b\" %s %d%n 100%");
    ASSERT_TRUE(shell.Start(""));
    EXPECT_EQ(CollectStdout(shell), "a b\n%s\n%d%n\n100%\n");
    EXPECT_EQ(shell.GetExitCode(), 0u);
  }
}

TEST(ProcessShellTest, AMissingProgramFailsToStart) {
  ZNProcessShell shell(TestDir() + L"\\zn_no_such_program.exe", L"");
  EXPECT_FALSE(shell.Start("input"));
  EXPECT_FALSE(shell.IsRunning());
  EXPECT_TRUE(shell.Join(0));
  EXPECT_EQ(shell.ReadStdout(), "");
  EXPECT_EQ(shell.ReadStdError(), "");
}

// Children of this process still in the process list.
int LiveChildren() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  int count = 0;
  for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID == GetCurrentProcessId() &&
        _wcsicmp(entry.szExeFile, L"zn_shell_child.exe") == 0) {
      ++count;
    }
  }
  CloseHandle(snapshot);
  return count;
}

// Each Stop is bounded, so the case is too: it ends its cycles at a budget
// well below its time limit (fifteen minutes, for a host that lends this
// machine half its processor), having made at least a hundred.
TEST(ProcessShellTest, ManyStartStopCyclesLeaveNoChildBehind) {
  ASSERT_EQ(LiveChildren(), 0);
  const std::string input(100000, 'x');  // more than the pipe holds
  const DWORD start = GetTickCount();
  const DWORD budgetMs = 300000;
  DWORD slowestStopMs = 0;
  int cycles = 0;
  for (int i = 0; i < 1000 && (i < 100 || GetTickCount() - start < budgetMs); ++i, ++cycles) {
    ZNProcessShell shell(ChildPath(), i % 2 ? L"wait" : L"echo 100000");
    ASSERT_TRUE(shell.Start(input)) << i << ", error " << GetLastError();
    // A second Start stops the first child.
    if (i % 4 == 1) {
      ASSERT_TRUE(shell.Start(input)) << i << ", error " << GetLastError();
    }
    if (i % 3 == 0) shell.ReadStdout();
    const DWORD beforeStop = GetTickCount();
    shell.Stop();
    const DWORD stopMs = GetTickCount() - beforeStop;
    if (stopMs > slowestStopMs) slowestStopMs = stopMs;
  }
  EXPECT_EQ(LiveChildren(), 0);
  // Terminating the child may take up to 5 s, ending its input write up to 4 s.
  EXPECT_LT(slowestStopMs, 9000u) << cycles << " cycles";
  std::printf("%d cycles in %lu ms, slowest Stop %lu ms\n", cycles,
              static_cast<unsigned long>(GetTickCount() - start), static_cast<unsigned long>(slowestStopMs));
}

// Stop on a thread of its own, so that a Stop that hangs fails the test
// instead of stalling it.
struct StopOnThread {
  ZNProcessShell* shell;
  HANDLE thread = nullptr;
  static DWORD WINAPI Run(void* argument) {
    static_cast<StopOnThread*>(argument)->shell->Stop();
    return 0;
  }
  explicit StopOnThread(ZNProcessShell* s) : shell(s) {
    thread = CreateThread(nullptr, 0, &Run, this, 0, nullptr);
  }
  ~StopOnThread() {
    if (thread != nullptr) {
      WaitForSingleObject(thread, INFINITE);
      CloseHandle(thread);
    }
  }
};

// A grandchild that inherited the child's input keeps the pipe open after
// the child is ended: the input still unwritten must not hold Stop, also
// where the cancel of the pending write is lost (closing our end ends it).
TEST(ProcessShellTest, StopReturnsWhileAGrandchildHoldsTheInput) {
  for (const bool cancelIgnored : {false, true}) {
    SCOPED_TRACE(cancelIgnored ? "cancel lost" : "cancel taken");
    const long threadsBefore = ZNThread::LiveRecordsForTesting();
    const long leftBefore = ZNProcessShell::InputWritesLeftInFlightForTesting();
    ZNProcessShell shell(ChildPath(), L"spawn");
    ASSERT_TRUE(shell.Start(std::string(1 << 20, 'x')));  // far more than the pipe holds
    std::string line;
    const DWORD deadline = GetTickCount() + 60000;
    while (line.find('\n') == std::string::npos && shell.IsRunning() && GetTickCount() < deadline) {
      line += shell.ReadStdout();
      Sleep(1);
    }
    const DWORD grandchildId = strtoul(line.c_str(), nullptr, 10);
    ASSERT_NE(grandchildId, 0u) << line;
    HANDLE grandchild = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, grandchildId);
    ASSERT_NE(grandchild, nullptr);
    DWORD stopWait = WAIT_FAILED;
    long threadsAfterStop = -1;
    ZNProcessShell::SetInputCancelIgnoredForTesting(cancelIgnored);
    {
      StopOnThread stopper(&shell);
      ASSERT_NE(stopper.thread, nullptr);
      // Below the 10 s after which a Stop whose cancel did not take used to
      // give up and leave the writer behind, still blocked with the input;
      // above Stop's own bound (2 s for the cancel, 2 s after the close).
      stopWait = WaitForSingleObject(stopper.thread, 8000);
      if (stopWait == WAIT_OBJECT_0) threadsAfterStop = ZNThread::LiveRecordsForTesting();
      // Ending the grandchild lets a hanging Stop return, so the case ends.
      TerminateProcess(grandchild, 0);
    }
    ZNProcessShell::SetInputCancelIgnoredForTesting(false);
    WaitForSingleObject(grandchild, 30000);
    CloseHandle(grandchild);
    EXPECT_EQ(stopWait, static_cast<DWORD>(WAIT_OBJECT_0)) << "Stop waited for the grandchild";
    EXPECT_EQ(threadsAfterStop, threadsBefore) << "the input writer outlived Stop";
    EXPECT_EQ(ZNProcessShell::InputWritesLeftInFlightForTesting(), leftBefore)
        << "closing our end did not end the write";
    EXPECT_FALSE(shell.IsRunning());
  }
}

// The input pipe's name is random; where another process made it first
// (here given to the start) as a pipe that writes, as ours does, the start
// fails rather than let the child connect to the other process's pipe and
// read what it writes. Wine lets the name be taken despite
// FILE_FLAG_FIRST_PIPE_INSTANCE; the start then finds its own end without
// a client and fails.
TEST(ProcessShellTest, AnInputPipeNameTakenFirstFailsTheStart) {
  const std::wstring name = L"\\\\.\\pipe\\zn_shell_input_taken_" + std::to_wstring(GetCurrentProcessId());
  HANDLE squatter = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_NOWAIT,
                                     PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
  ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
  const int childrenBefore = LiveChildren();
  ZNProcessShell::SetInputPipeNameForTesting(name);
  ZNProcessShell shell(ChildPath(), L"echo");
  const bool started = shell.Start("secret");
  // No child reads the squatter's pipe.
  const BOOL connected = ConnectNamedPipe(squatter, nullptr);
  const DWORD connectError = GetLastError();
  DWORD written = 0;
  const BOOL forged = WriteFile(squatter, "forged", 6, &written, nullptr);
  const std::string out = started ? CollectStdout(shell) : std::string();
  CloseHandle(squatter);
  EXPECT_FALSE(started) << "the child printed \"" << out << "\"";
  // Where the system let the name be taken (Wine), the start's own read
  // end reached the squatter and was closed unread: no data, no client.
  EXPECT_FALSE(connected);
  EXPECT_TRUE(connectError == ERROR_PIPE_LISTENING || connectError == ERROR_NO_DATA) << connectError;
  EXPECT_FALSE(forged);
  EXPECT_EQ(LiveChildren(), childrenBefore);
}

// Only the user the shell runs as may open the child's input.
TEST(ProcessShellTest, OnlyTheCurrentUserMayOpenTheInput) {
  ZNProcessShell shell(ChildPath(), L"input-access");
  ASSERT_TRUE(shell.Start("input"));
  // Wine keeps the generic right as given; Windows maps it to the pipe's
  // own rights when the pipe is made.
  const std::string seen = CollectStdout(shell);
  EXPECT_TRUE(seen == "ace user allow " + std::to_string(GENERIC_ALL) + "\n" ||
              seen == "ace user allow " + std::to_string(FILE_ALL_ACCESS) + "\n")
      << seen;
}

// The grandchild's process id, from the line the "spawn" child prints first.
DWORD ReadGrandchildId(ZNProcessShell& shell) {
  std::string line;
  const DWORD deadline = GetTickCount() + 60000;
  while (line.find('\n') == std::string::npos && GetTickCount() < deadline) {
    const bool ended = !shell.IsRunning();
    line += shell.ReadStdout();
    if (ended && line.find('\n') == std::string::npos) break;
    Sleep(1);
  }
  return strtoul(line.c_str(), nullptr, 10);
}

struct ReadErrorOnThread {
  ZNProcessShell* shell;
  std::string text;
  HANDLE thread = nullptr;
  static DWORD WINAPI Run(void* argument) {
    ReadErrorOnThread* self = static_cast<ReadErrorOnThread*>(argument);
    self->text = self->shell->ReadStdError();
    return 0;
  }
  explicit ReadErrorOnThread(ZNProcessShell* s) : shell(s) {
    thread = CreateThread(nullptr, 0, &Run, this, 0, nullptr);
  }
  ~ReadErrorOnThread() {
    if (thread != nullptr) {
      WaitForSingleObject(thread, INFINITE);
      CloseHandle(thread);
    }
  }
};

// A grandchild that inherited standard error keeps the pipe open after the
// child has ended: reading it stops at the child's end all the same.
TEST(ProcessShellTest, ReadStdErrorReturnsWhenTheChildEndsWhileAGrandchildHoldsIt) {
  ZNProcessShell shell(ChildPath(), L"spawn exit");
  ASSERT_TRUE(shell.Start(""));
  const DWORD grandchildId = ReadGrandchildId(shell);
  ASSERT_NE(grandchildId, 0u);
  HANDLE grandchild = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, grandchildId);
  ASSERT_NE(grandchild, nullptr);
  ASSERT_TRUE(shell.Join(30000));
  EXPECT_EQ(shell.GetExitCode(), 6u);
  DWORD readWait = WAIT_FAILED;
  std::string text = "(not read)";
  {
    ReadErrorOnThread reader(&shell);
    ASSERT_NE(reader.thread, nullptr);
    readWait = WaitForSingleObject(reader.thread, 20000);
    // Ending the grandchild lets a hanging read return, so the case ends.
    TerminateProcess(grandchild, 0);
    WaitForSingleObject(reader.thread, INFINITE);
    text = reader.text;
  }
  WaitForSingleObject(grandchild, 30000);
  CloseHandle(grandchild);
  EXPECT_EQ(readWait, static_cast<DWORD>(WAIT_OBJECT_0)) << "ReadStdError waited for the grandchild";
  EXPECT_EQ(text, "");
}

// A child inherits its own three pipe ends and nothing else, so a pipe end
// that is inheritable at the time (another thread's child, half started)
// does not stay open in it.
TEST(ProcessShellTest, AChildInheritsNoHandleButItsOwnThree) {
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  ASSERT_TRUE(CreatePipe(&read, &write, &inherit, 0));
  ZNProcessShell shell(ChildPath(), L"wait");
  ASSERT_TRUE(shell.Start("input"));
  CloseHandle(read);
  // With no reader left the write fails; a child holding a copy would take it.
  DWORD written = 0;
  const BOOL wrote = WriteFile(write, "x", 1, &written, nullptr);
  CloseHandle(write);
  shell.Stop();
  EXPECT_FALSE(wrote) << "the child holds a handle that is not its own";
}

// Wine's server now and then refuses a handle list: the start is made again
// with the list, so the child still inherits nothing but its own three (a
// pipe end made inheritable meanwhile by another start stays out of it),
// and a start refused every time fails, leaving no child.
TEST(ProcessShellTest, ARefusedHandleListIsTriedAgainNeverDropped) {
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  ASSERT_TRUE(CreatePipe(&read, &write, &inherit, 0));
  const int childrenBefore = LiveChildren();
  ZNProcessShell::SetHandleListRefusalsForTesting(2);
  ZNProcessShell shell(ChildPath(), L"wait");
  const bool started = shell.Start("input");
  ZNProcessShell::SetHandleListRefusalsForTesting(1000);
  ZNProcessShell refused(ChildPath(), L"wait");
  const bool startedRefused = refused.Start("input");
  ZNProcessShell::SetHandleListRefusalsForTesting(0);
  CloseHandle(read);
  DWORD written = 0;
  const BOOL wrote = WriteFile(write, "x", 1, &written, nullptr);
  CloseHandle(write);
  EXPECT_TRUE(started);
  EXPECT_FALSE(wrote) << "the child holds a handle that is not its own";
  EXPECT_FALSE(startedRefused);
  EXPECT_FALSE(refused.IsRunning());
  shell.Stop();
  refused.Stop();
  EXPECT_EQ(LiveChildren(), childrenBefore);
}

}  // namespace
}  // namespace ZnLib
