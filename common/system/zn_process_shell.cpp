#include "common/system/zn_process_shell.h"

#include <windows.h>
// RtlGenRandom, exported by advapi32.
#include <ntsecapi.h>

#include <stdio.h>

#include <atomic>
#include <memory>
#include <vector>

#include "common/foundation/zn_thread.h"

namespace ZnLib {

namespace internal {

namespace {

std::atomic<bool> g_cancelIgnoredForTesting(false);
std::atomic<long> g_writesLeftInFlight(0);

// How long Stop waits for a cancelled write to end, and then again once our
// end of the pipe is closed.
const DWORD kCancelWaitMs = 2000;

}  // namespace

// What a write in flight uses: the system may fill in the OVERLAPPED and
// read the text until the write has ended, so they live on their own and
// are left to the system if a write never ends (see Run).
struct ShellPendingWrite {
  OVERLAPPED overlapped = {};
  std::string input;

  ShellPendingWrite() { overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
  ShellPendingWrite(const ShellPendingWrite&) = delete;
  ShellPendingWrite& operator=(const ShellPendingWrite&) = delete;
  ~ShellPendingWrite() {
    if (overlapped.hEvent != nullptr) CloseHandle(overlapped.hEvent);
  }
};

// Hands the input text to the child on a thread of its own and closes the
// pipe afterwards. A child that stops reading or ends makes the write fail,
// which ends the thread. Our end is written overlapped, so Stop ends a write
// that waits on a pipe some other process still holds (a grandchild that
// inherited the child's input): this thread cancels it, and where the cancel
// has not ended it within a bound, closes our end, which ends every write on
// it. Every wait of the thread after Stop is bounded, so Stop always joins
// it; a write that outlives even the close (no system seen does this) is
// left with its OVERLAPPED and text, which are then never freed.
struct ShellInputWriter {
  HANDLE pipe = nullptr;
  HANDLE stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::unique_ptr<ShellPendingWrite> write{new ShellPendingWrite};
  ZNThread thread{&ShellInputWriter::Run, this};

  ShellInputWriter() = default;
  ShellInputWriter(const ShellInputWriter&) = delete;
  ShellInputWriter& operator=(const ShellInputWriter&) = delete;
  ~ShellInputWriter() {
    if (stopEvent != nullptr) CloseHandle(stopEvent);
    if (pipe != nullptr) CloseHandle(pipe);
  }

  bool Ready() const { return stopEvent != nullptr && write->overlapped.hEvent != nullptr; }

  // Ends the write in flight after Stop: true once it has ended and its
  // OVERLAPPED and text may go.
  bool EndWriteInFlight() {
    HANDLE done = write->overlapped.hEvent;
    if (!g_cancelIgnoredForTesting) CancelIoEx(pipe, &write->overlapped);
    if (WaitForSingleObject(done, kCancelWaitMs) == WAIT_OBJECT_0) return true;
    CloseHandle(pipe);
    pipe = nullptr;
    return WaitForSingleObject(done, kCancelWaitMs) == WAIT_OBJECT_0;
  }

  static void Run(void* argument) {
    ShellInputWriter* writer = static_cast<ShellInputWriter*>(argument);
    OVERLAPPED& overlapped = writer->write->overlapped;
    const char* data = writer->write->input.data();
    size_t left = writer->write->input.size();
    while (left > 0 && WaitForSingleObject(writer->stopEvent, 0) == WAIT_TIMEOUT) {
      const DWORD chunk = left > 0x10000 ? 0x10000 : static_cast<DWORD>(left);
      ResetEvent(overlapped.hEvent);
      if (!WriteFile(writer->pipe, data, chunk, nullptr, &overlapped)) {
        if (GetLastError() != ERROR_IO_PENDING) break;
        HANDLE waits[] = {overlapped.hEvent, writer->stopEvent};
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
          if (!writer->EndWriteInFlight()) {
            writer->write.release();
            ++g_writesLeftInFlight;
          }
          break;
        }
      }
      DWORD written = 0;
      if (!GetOverlappedResult(writer->pipe, &overlapped, &written, FALSE) || written == 0) break;
      data += written;
      left -= written;
    }
    if (writer->pipe != nullptr) CloseHandle(writer->pipe);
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

std::wstring* g_inputPipeNameForTesting = nullptr;

// A name no other process can guess ahead of us: 128 random bits.
bool NewInputPipeName(std::wstring& name) {
  if (g_inputPipeNameForTesting != nullptr) {
    name.swap(*g_inputPipeNameForTesting);
    delete g_inputPipeNameForTesting;
    g_inputPipeNameForTesting = nullptr;
    return true;
  }
  unsigned char random[16] = {};
  if (!RtlGenRandom(random, sizeof(random))) return false;
  name = L"\\\\.\\pipe\\zn_shell_input_";
  static const wchar_t kHex[] = L"0123456789abcdef";
  for (unsigned char b : random) {
    name += kHex[b >> 4];
    name += kHex[b & 0xF];
  }
  return true;
}

// A security descriptor whose list allows the user this process runs as
// and no one else.
class CurrentUserOnly {
 public:
  CurrentUserOnly() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size > 0 && size < 0x10000) {
      user_.resize(size);
      if (!GetTokenInformation(token, TokenUser, user_.data(), size, &size)) user_.clear();
    }
    CloseHandle(token);
    if (user_.empty()) return;
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    if (!IsValidSid(sid)) return;
    const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
    acl_.resize(aclSize);
    PACL acl = reinterpret_cast<PACL>(acl_.data());
    ok_ = InitializeAcl(acl, aclSize, ACL_REVISION) && AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid) &&
          InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
          SetSecurityDescriptorOwner(&descriptor_, sid, FALSE) &&
          SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE);
  }
  CurrentUserOnly(const CurrentUserOnly&) = delete;
  CurrentUserOnly& operator=(const CurrentUserOnly&) = delete;

  // Null where it could not be made: the pipe then has the default one.
  SECURITY_DESCRIPTOR* Get() { return ok_ ? &descriptor_ : nullptr; }

 private:
  std::vector<BYTE> user_;
  std::vector<BYTE> acl_;
  SECURITY_DESCRIPTOR descriptor_ = {};
  bool ok_ = false;
};

// Whether a client is connected to the server end `pipe` (overlapped).
// Where none is, the wait for one is cancelled; if the cancel does not end it
// within a bound, the caller's close of `pipe` does, and the OVERLAPPED is
// left to the system.
bool ConnectedToOurEnd(HANDLE pipe) {
  OVERLAPPED* overlapped = new OVERLAPPED();
  overlapped->hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (overlapped->hEvent == nullptr) {
    delete overlapped;
    return false;
  }
  const BOOL connected = ConnectNamedPipe(pipe, overlapped);
  const DWORD error = GetLastError();
  if (!connected && error == ERROR_PIPE_CONNECTED) {
    CloseHandle(overlapped->hEvent);
    delete overlapped;
    return true;
  }
  if (!connected && error == ERROR_IO_PENDING) {
    CancelIoEx(pipe, overlapped);
    if (WaitForSingleObject(overlapped->hEvent, 2000) != WAIT_OBJECT_0) return false;  // left, see above
  }
  CloseHandle(overlapped->hEvent);
  delete overlapped;
  return false;
}

// The child's input: a pipe whose reading end is inherited and whose writing
// end, ours, is not and is written overlapped. The name is random and made
// once (FILE_FLAG_FIRST_PIPE_INSTANCE, one instance): a process that took
// the name first makes the start fail, it never gets the input nor feeds the
// child (checked once connected, where the system let the name be taken);
// only the current user may open it, and not from another machine.
bool CreateInputPipe(HANDLE& read, HANDLE& write) {
  read = write = nullptr;
  std::wstring name;
  if (!NewInputPipeName(name)) return false;
  CurrentUserOnly security;
  SECURITY_ATTRIBUTES ours = {};
  ours.nLength = sizeof(ours);
  ours.lpSecurityDescriptor = security.Get();
  write = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                           PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096,
                           4096, 0, &ours);
  if (write == INVALID_HANDLE_VALUE) {
    write = nullptr;
    return false;
  }
  SECURITY_ATTRIBUTES attributes = {};
  attributes.nLength = sizeof(attributes);
  attributes.bInheritHandle = TRUE;
  read = CreateFileW(name.c_str(), GENERIC_READ, 0, &attributes, OPEN_EXISTING, 0, nullptr);
  if (read == INVALID_HANDLE_VALUE) {
    read = nullptr;
    return false;
  }
  // The read end must be connected to our instance, not to one another
  // process made under the name first (Wine does not refuse the name to
  // FILE_FLAG_FIRST_PIPE_INSTANCE): asked to wait for a client, our end
  // answers at once that it has one.
  if (!ConnectedToOurEnd(write)) {
    CloseHandle(read);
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

void ZNProcessShell::SetInputPipeNameForTesting(const std::wstring& name) {
  delete g_inputPipeNameForTesting;
  g_inputPipeNameForTesting = new std::wstring(name);
}

void ZNProcessShell::SetInputCancelIgnoredForTesting(bool ignored) { internal::g_cancelIgnoredForTesting = ignored; }

long ZNProcessShell::InputWritesLeftInFlightForTesting() { return internal::g_writesLeftInFlight; }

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
  if (!writer_->Ready()) {
    writer_.reset();
    TerminateProcess(process_, 0xFFFFFFFF);
    WaitForSingleObject(process_, 5000);
    CloseAllHandle();
    return false;
  }
  writer_->pipe = inputWrite_;
  writer_->write->input.swap(input);
  inputWrite_ = nullptr;  // the writer closes it
  if (!writer_->thread.Start()) {
    inputWrite_ = writer_->pipe;
    writer_->pipe = nullptr;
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
