#include "common/system/zn_process_shell.h"

#include <windows.h>

#include <stdio.h>

#include <atomic>
#include <vector>

#include "common/foundation/zn_thread.h"

namespace ZnLib {

namespace internal {

// Hands the input text to the child on a thread of its own and closes the
// pipe afterwards. A child that stops reading or ends makes the write fail,
// which ends the thread. Our end is written overlapped, so Stop ends a write
// that waits on a pipe some other process still holds (a grandchild that
// inherited the child's input) by having this thread cancel it: the thread
// is always joined, whatever the system does with cancels from outside.
struct ShellInputWriter {
  HANDLE pipe = nullptr;
  HANDLE stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::string input;
  ZNThread thread{&ShellInputWriter::Run, this};

  ShellInputWriter() = default;
  ShellInputWriter(const ShellInputWriter&) = delete;
  ShellInputWriter& operator=(const ShellInputWriter&) = delete;
  ~ShellInputWriter() {
    if (stopEvent != nullptr) CloseHandle(stopEvent);
  }

  static void Run(void* argument) {
    ShellInputWriter* writer = static_cast<ShellInputWriter*>(argument);
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const char* data = writer->input.data();
    size_t left = writer->input.size();
    while (overlapped.hEvent != nullptr && left > 0 && WaitForSingleObject(writer->stopEvent, 0) == WAIT_TIMEOUT) {
      const DWORD chunk = left > 0x10000 ? 0x10000 : static_cast<DWORD>(left);
      ResetEvent(overlapped.hEvent);
      if (!WriteFile(writer->pipe, data, chunk, nullptr, &overlapped)) {
        if (GetLastError() != ERROR_IO_PENDING) break;
        HANDLE waits[] = {overlapped.hEvent, writer->stopEvent};
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) CancelIo(writer->pipe);
      }
      DWORD written = 0;
      if (!GetOverlappedResult(writer->pipe, &overlapped, &written, TRUE) || written == 0) break;
      data += written;
      left -= written;
    }
    if (overlapped.hEvent != nullptr) CloseHandle(overlapped.hEvent);
    CloseHandle(writer->pipe);
    writer->pipe = nullptr;
  }

  // Ends the thread and waits for it.
  void StopAndJoin() {
    SetEvent(stopEvent);
    thread.Join();
  }
};

}  // namespace internal

namespace {

void CloseAndClear(HANDLE& handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  handle = nullptr;
}

// The child's input: a pipe whose reading end is inherited and whose writing
// end, ours, is not and is written overlapped. A name of our own, made once
// (FILE_FLAG_FIRST_PIPE_INSTANCE, one instance): a process that took the
// name first or connected first makes the start fail, it never gets the
// input.
bool CreateInputPipe(HANDLE& read, HANDLE& write) {
  static std::atomic<unsigned long> counter(0);
  wchar_t name[128];
  swprintf(name, 128, L"\\\\.\\pipe\\zn_shell_input_%lu_%lu_%lu", GetCurrentProcessId(), GetCurrentThreadId(),
           ++counter);
  write = CreateNamedPipeW(name, PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                           PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  if (write == INVALID_HANDLE_VALUE) {
    read = write = nullptr;
    return false;
  }
  SECURITY_ATTRIBUTES attributes = {};
  attributes.nLength = sizeof(attributes);
  attributes.bInheritHandle = TRUE;
  read = CreateFileW(name, GENERIC_READ, 0, &attributes, OPEN_EXISTING, 0, nullptr);
  if (read == INVALID_HANDLE_VALUE) {
    read = nullptr;
    return false;
  }
  return true;
}

// A pipe whose `childEnd` is inherited and whose other end is not.
bool CreateChildPipe(HANDLE& read, HANDLE& write, bool childReads) {
  SECURITY_ATTRIBUTES attributes = {};
  attributes.nLength = sizeof(attributes);
  attributes.bInheritHandle = TRUE;
  if (!CreatePipe(&read, &write, &attributes, 0)) {
    read = write = nullptr;
    return false;
  }
  return SetHandleInformation(childReads ? write : read, HANDLE_FLAG_INHERIT, 0) != FALSE;
}

std::atomic<unsigned> g_refusalsForTesting(0);

// One start whose child inherits the three standard handles of `startup`
// and nothing else.
bool CreateProcessWithHandleList(std::vector<wchar_t>& commandLine, const STARTUPINFOW& startup,
                                 PROCESS_INFORMATION& info) {
  unsigned refusals = g_refusalsForTesting.load();
  while (refusals > 0 && !g_refusalsForTesting.compare_exchange_weak(refusals, refusals - 1)) {
  }
  if (refusals > 0) {
    SetLastError(ERROR_INTERNAL_ERROR);
    return false;
  }
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<BYTE> storage(size);
  LPPROC_THREAD_ATTRIBUTE_LIST attributes =
      reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (size == 0 || !InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return false;
  HANDLE handles[] = {startup.hStdInput, startup.hStdOutput, startup.hStdError};
  bool created = false;
  if (UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                sizeof(handles), nullptr, nullptr)) {
    STARTUPINFOEXW extended = {};
    extended.StartupInfo = startup;
    extended.StartupInfo.cb = sizeof(extended);
    extended.lpAttributeList = attributes;
    created = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                             EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                             &extended.StartupInfo, &info) != FALSE;
  }
  const DWORD error = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  SetLastError(error);
  return created;
}

// Starts `commandLine` with the three standard handles of `startup` as the
// only handles it inherits: a child another thread starts at the same time
// must not get a copy of this child's pipe ends, or that pipe stays open as
// long as the other child lives. Wine's server now and then refuses a
// handle list with an internal error (one start in some hundreds): the
// start is then made again with the list, never without it, as a child
// started without one would inherit every handle that is inheritable at the
// time, other starts' pipe ends among them.
bool CreateProcessInheritingOnly(std::vector<wchar_t>& commandLine, const STARTUPINFOW& startup,
                                 PROCESS_INFORMATION& info) {
  const int kAttempts = 5;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (CreateProcessWithHandleList(commandLine, startup, info)) return true;
    if (GetLastError() != ERROR_INTERNAL_ERROR) return false;
  }
  return false;
}

}  // namespace

ZNProcessShell::ZNProcessShell(const std::wstring& program, const std::wstring& arguments)
    : program_(program),
      arguments_(arguments),
      process_(nullptr),
      inputWrite_(nullptr),
      outputRead_(nullptr),
      errorRead_(nullptr),
      inputRead_(nullptr),
      outputWrite_(nullptr),
      errorWrite_(nullptr) {}

ZNProcessShell::~ZNProcessShell() { Stop(); }

void ZNProcessShell::SetHandleListRefusalsForTesting(unsigned count) { g_refusalsForTesting = count; }

bool ZNProcessShell::Start(std::string input) {
  Stop();
  if (!CreateChildPipe(outputRead_, outputWrite_, false) ||
      !CreateChildPipe(errorRead_, errorWrite_, false) ||
      !CreateInputPipe(inputRead_, inputWrite_)) {
    CloseAllHandle();
    return false;
  }
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  startup.hStdInput = inputRead_;
  startup.hStdOutput = outputWrite_;
  startup.hStdError = errorWrite_;
  // The arguments are plain text: a "%" in them stays a "%".
  std::wstring commandLine = L"\"" + program_ + L"\" " + arguments_;
  std::vector<wchar_t> buffer(commandLine.begin(), commandLine.end());
  buffer.push_back(L'\0');
  PROCESS_INFORMATION info = {};
  if (!CreateProcessInheritingOnly(buffer, startup, info)) {
    CloseAllHandle();
    return false;
  }
  CloseHandle(info.hThread);
  process_ = info.hProcess;
  // Only the child holds its ends from now on: the output pipes then end
  // when the child does, and writes to a child that died fail instead of
  // waiting.
  CloseAndClear(inputRead_);
  CloseAndClear(outputWrite_);
  CloseAndClear(errorWrite_);

  if (input.empty()) {
    CloseAndClear(inputWrite_);
    return true;
  }
  writer_.reset(new internal::ShellInputWriter);
  if (writer_->stopEvent == nullptr) {
    writer_.reset();
    TerminateProcess(process_, 0xFFFFFFFF);
    WaitForSingleObject(process_, 5000);
    CloseAllHandle();
    return false;
  }
  writer_->pipe = inputWrite_;
  writer_->input.swap(input);
  inputWrite_ = nullptr;  // the writer closes it
  if (!writer_->thread.Start()) {
    inputWrite_ = writer_->pipe;
    writer_.reset();
    TerminateProcess(process_, 0xFFFFFFFF);
    WaitForSingleObject(process_, 5000);
    CloseAllHandle();
    return false;
  }
  return true;
}

bool ZNProcessShell::IsRunning() const {
  return process_ != nullptr && WaitForSingleObject(process_, 0) != WAIT_OBJECT_0;
}

bool ZNProcessShell::Join(unsigned long timeoutMs) const {
  return process_ == nullptr || WaitForSingleObject(process_, timeoutMs) == WAIT_OBJECT_0;
}

unsigned long ZNProcessShell::GetExitCode() const {
  DWORD code = 0;
  if (process_ == nullptr || !GetExitCodeProcess(process_, &code)) return 0;
  return code;
}

namespace {

// Appends what the pipe holds now; false when the pipe has no writer left
// (or can't be read) and nothing was waiting.
bool ReadWaiting(HANDLE pipe, std::string& out, bool* gotSome) {
  char buffer[0x10000];
  *gotSome = false;
  for (;;) {
    DWORD waiting = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr)) return *gotSome;
    if (waiting == 0) return true;
    DWORD read = 0;
    const DWORD want = waiting < sizeof(buffer) ? waiting : static_cast<DWORD>(sizeof(buffer));
    if (!ReadFile(pipe, buffer, want, &read, nullptr) || read == 0) return *gotSome;
    out.append(buffer, read);
    *gotSome = true;
  }
}

}  // namespace

std::string ZNProcessShell::ReadStdout() {
  std::string out;
  if (outputRead_ == nullptr) return out;
  bool gotSome = false;
  ReadWaiting(outputRead_, out, &gotSome);
  return out;
}

std::string ZNProcessShell::ReadStdError() {
  std::string out;
  if (errorRead_ == nullptr) return out;
  // A blocking read would also wait for a grandchild that inherited the
  // pipe: the pipe is polled instead, until something waits in it or the
  // child has ended. The end is seen before the last look, so what the
  // child wrote just before it ended is still read.
  for (;;) {
    const bool ended = process_ == nullptr || WaitForSingleObject(process_, 0) == WAIT_OBJECT_0;
    bool gotSome = false;
    if (!ReadWaiting(errorRead_, out, &gotSome) || gotSome || ended) break;
    WaitForSingleObject(process_, 10);
  }
  return out;
}

void ZNProcessShell::Stop() {
  if (process_ != nullptr && WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) {
    TerminateProcess(process_, 0);
    // Gone from the process list before Stop returns.
    WaitForSingleObject(process_, 5000);
  }
  CloseAllHandle();
}

void ZNProcessShell::CloseAllHandle() {
  if (writer_) {
    // Called once the child is gone; a grandchild may still hold the input
    // pipe open, so a waiting write is cancelled rather than waited for.
    writer_->StopAndJoin();
    writer_.reset();
  }
  CloseAndClear(process_);
  CloseAndClear(inputWrite_);
  CloseAndClear(outputRead_);
  CloseAndClear(errorRead_);
  CloseAndClear(inputRead_);
  CloseAndClear(outputWrite_);
  CloseAndClear(errorWrite_);
}

}  // namespace ZnLib
