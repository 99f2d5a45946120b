#include "common/system/zn_process_shell.h"

#include <windows.h>

#include <atomic>
#include <vector>

#include "common/foundation/zn_thread.h"

namespace ZnLib {

namespace internal {

// Hands the input text to the child on a thread of its own and closes the
// pipe afterwards. A child that stops reading or ends makes the write fail,
// which ends the thread; a write that waits on a pipe some other process
// still holds (a grandchild that inherited the child's input) is cancelled.
struct ShellInputWriter {
  HANDLE pipe = nullptr;
  std::string input;
  std::atomic<bool> stop{false};
  ZNThread thread{&ShellInputWriter::Run, this};

  static void Run(void* argument) {
    ShellInputWriter* writer = static_cast<ShellInputWriter*>(argument);
    const char* data = writer->input.data();
    size_t left = writer->input.size();
    while (left > 0 && !writer->stop.load()) {
      const DWORD chunk = left > 0x10000 ? 0x10000 : static_cast<DWORD>(left);
      DWORD written = 0;
      if (!WriteFile(writer->pipe, data, chunk, &written, nullptr) || written == 0) break;
      data += written;
      left -= written;
    }
    CloseHandle(writer->pipe);
    writer->pipe = nullptr;
  }

  // Ends the thread and waits for it. A cancel that comes before the thread
  // has entered its write cancels nothing, so it is repeated until the
  // thread is gone. Where writes can't be cancelled the thread is left to end
  // by itself after a while (false): the caller then must not free this.
  bool StopAndJoin() {
    stop.store(true);
    HANDLE handle = static_cast<HANDLE>(thread);
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr) {
      const DWORD started = GetTickCount();
      while (WaitForSingleObject(handle, 0) == WAIT_TIMEOUT) {
        if (GetTickCount() - started > kCancelLimitMs) return false;
        CancelSynchronousIo(handle);
        WaitForSingleObject(handle, 10);
      }
    }
    thread.Join();
    return true;
  }

  static constexpr DWORD kCancelLimitMs = 10000;
};

}  // namespace internal

namespace {

void CloseAndClear(HANDLE& handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  handle = nullptr;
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

// Starts `commandLine` with the three standard handles of `startup` as the
// only handles it inherits: a child another thread starts at the same time
// must not get a copy of this child's pipe ends, or that pipe stays open as
// long as the other child lives.
bool CreateProcessInheritingOnly(std::vector<wchar_t>& commandLine, const STARTUPINFOW& startup,
                                 PROCESS_INFORMATION& info) {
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
  DeleteProcThreadAttributeList(attributes);
  // Wine's server now and then refuses a handle list with an internal error
  // (one start in some hundreds): the child is then started as it was
  // before the list, inheriting what is inheritable, rather than not at all.
  if (!created && GetLastError() == ERROR_INTERNAL_ERROR) {
    STARTUPINFOW plain = startup;
    created = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                             nullptr, &plain, &info) != FALSE;
  }
  return created;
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

bool ZNProcessShell::Start(std::string input) {
  Stop();
  if (!CreateChildPipe(outputRead_, outputWrite_, false) ||
      !CreateChildPipe(errorRead_, errorWrite_, false) ||
      !CreateChildPipe(inputRead_, inputWrite_, true)) {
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
    if (writer_->StopAndJoin()) {
      writer_.reset();
    } else {
      writer_.release();  // the thread still uses it: left to the process
    }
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
