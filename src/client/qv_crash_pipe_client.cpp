#include "src/client/qv_crash_pipe_client.h"

#include <cstdint>
#include <cwchar>

#include "src/client/qv_crash_pipe_protocol.h"

namespace ZnLib {

namespace {

// The time left until `deadline` (GetTickCount64 milliseconds), 0 once past.
DWORD Remaining(ULONGLONG deadline) {
  const ULONGLONG now = GetTickCount64();
  return now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
}

// Finishes one overlapped transfer within `timeout_ms`; a transfer still
// running then is cancelled and waited for, so `overlapped` and the buffer
// are free again when this returns.
bool FinishIo(HANDLE pipe, OVERLAPPED* overlapped, BOOL started, DWORD timeout_ms,
              DWORD* transferred) {
  if (!started && GetLastError() != ERROR_IO_PENDING) return false;
  if (WaitForSingleObject(overlapped->hEvent, timeout_ms) != WAIT_OBJECT_0) {
    CancelIo(pipe);
    GetOverlappedResult(pipe, overlapped, transferred, TRUE);
    return false;
  }
  return GetOverlappedResult(pipe, overlapped, transferred, FALSE) != FALSE;
}

class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
  ~ScopedHandle() {
    if (handle_ && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ && handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

}  // namespace

namespace {

enum class Exchange { kDone, kFailed, kRefused };

// One connection's request and reply. kRefused: the server hung up before it
// took the request or before it answered (it was serving as many clients as
// it serves at once), so a later connection may be served.
Exchange ExchangeOnce(HANDLE pipe, HANDLE event, EXCEPTION_POINTERS* exception, DWORD thread_id,
                      ULONGLONG deadline, QVCrashDumpReply* reply) {
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) return Exchange::kRefused;

  QVCrashDumpRequest request = {};
  request.magic = kQVCrashPipeMagic;
  request.version = kQVCrashPipeVersion;
  if (exception) {
    request.thread_id = thread_id != 0 ? thread_id : GetCurrentThreadId();
    request.exception_pointers = reinterpret_cast<uintptr_t>(exception);
  }
  OVERLAPPED overlapped = {};
  overlapped.hEvent = event;
  ResetEvent(event);
  DWORD transferred = 0;
  BOOL started = WriteFile(pipe, &request, sizeof(request), nullptr, &overlapped);
  if (!started && GetLastError() != ERROR_IO_PENDING) return Exchange::kRefused;
  if (!FinishIo(pipe, &overlapped, started, Remaining(deadline), &transferred) ||
      transferred != sizeof(request)) {
    return Exchange::kFailed;
  }

  overlapped = OVERLAPPED();
  overlapped.hEvent = event;
  ResetEvent(event);
  started = ReadFile(pipe, reply, sizeof(*reply), nullptr, &overlapped);
  if (!started && GetLastError() != ERROR_IO_PENDING) {
    const DWORD error = GetLastError();
    return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ? Exchange::kRefused
                                                                           : Exchange::kFailed;
  }
  if (!FinishIo(pipe, &overlapped, started, Remaining(deadline), &transferred)) {
    const DWORD error = GetLastError();
    return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ? Exchange::kRefused
                                                                           : Exchange::kFailed;
  }
  return transferred == sizeof(*reply) ? Exchange::kDone : Exchange::kFailed;
}

}  // namespace

bool QVRequestCrashDump(const wchar_t* pipe_name, EXCEPTION_POINTERS* exception, DWORD timeout_ms,
                        wchar_t* dump_path, size_t capacity, DWORD thread_id) {
  if (dump_path && capacity > 0) dump_path[0] = L'\0';
  if (!pipe_name) return false;
  QVCrashPipeTarget target(pipe_name);
  return target.Request(exception, timeout_ms, dump_path, capacity, thread_id);
}

namespace {

// The native open call and its types, as ntdll exports them.
struct NativeName {
  USHORT length;
  USHORT maximum_length;
  PWSTR buffer;
};
struct NativeAttributes {
  ULONG length;
  HANDLE root;
  NativeName* name;
  ULONG attributes;
  PVOID security_descriptor;
  PVOID security_quality_of_service;
};
struct NativeIoStatus {
  union {
    LONG status;
    PVOID pointer;
  };
  ULONG_PTR information;
};
using NtCreateFileFunction = LONG(WINAPI*)(PHANDLE, ACCESS_MASK, NativeAttributes*, NativeIoStatus*,
                                           PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using NtQueryInformationProcessFunction = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
// The process's program file, as a counted string followed by its
// characters: in its native form (a device path) and in its Win32 form.
constexpr ULONG kProcessImageFileName = 27;
constexpr ULONG kProcessImageFileNameWin32 = 43;
constexpr LONG kPipeNotAvailable = static_cast<LONG>(0xC00000AC);
constexpr LONG kInstanceNotAvailable = static_cast<LONG>(0xC00000AB);
constexpr LONG kPipeBusy = static_cast<LONG>(0xC00000AE);
constexpr ULONG kObjectCaseInsensitive = 0x40;
constexpr ULONG kFileOpen = 1;
constexpr ULONG kFileNonDirectoryFile = 0x40;
constexpr ULONG kFileSynchronousIoNonalert = 0x20;

// Opens a file by its native name for its attributes alone, as any user of
// it may (every sharing mode given); null when it cannot be opened.
HANDLE OpenForIdentity(void* open, NativeName* name) {
  NativeAttributes attributes = {sizeof(attributes), nullptr, name, kObjectCaseInsensitive, nullptr, nullptr};
  NativeIoStatus io = {};
  HANDLE file = nullptr;
  const LONG status = reinterpret_cast<NtCreateFileFunction>(open)(
      &file, FILE_READ_ATTRIBUTES | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, kFileOpen,
      kFileNonDirectoryFile | kFileSynchronousIoNonalert, nullptr, 0);
  return status >= 0 ? file : nullptr;
}

}  // namespace

QVCrashPipeTarget::QVCrashPipeTarget(const wchar_t* pipe_name, const std::wstring& server_image)
    : server_image_(server_image) {
  static const wchar_t kWin32Prefix[] = L"\\\\.\\pipe\\";
  static const wchar_t kNativePrefix[] = L"\\??\\pipe\\";
  const size_t win32_prefix = sizeof(kWin32Prefix) / sizeof(wchar_t) - 1;
  const size_t native_prefix = sizeof(kNativePrefix) / sizeof(wchar_t) - 1;
  if (pipe_name == nullptr || _wcsnicmp(pipe_name, kWin32Prefix, win32_prefix) != 0) return;
  const size_t rest = wcslen(pipe_name + win32_prefix);
  if (rest == 0 || native_prefix + rest >= kNameMax) return;
  wcscpy(native_name_, kNativePrefix);
  wcscat(native_name_, pipe_name + win32_prefix);
  native_bytes_ = static_cast<unsigned short>((native_prefix + rest) * sizeof(wchar_t));
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  open_ = ntdll != nullptr ? reinterpret_cast<void*>(GetProcAddress(ntdll, "NtCreateFile")) : nullptr;
  query_process_ =
      ntdll != nullptr ? reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationProcess")) : nullptr;
  if (!server_image_.empty()) {
    // A running server reports its program file by its long name; the path
    // given may be spelt with short (8.3) names.
    wchar_t long_path[kImageMax] = {};
    const DWORD length = GetLongPathNameW(server_image_.c_str(), long_path, kImageMax);
    if (length > 0 && length < kImageMax) server_image_.assign(long_path, length);
    // The same file under any other spelling (short names, a link, another
    // drive letter for the folder) is found by its identity: its native
    // name is made here, the crash path makes none.
    wchar_t full[kImageMax] = {};
    const DWORD full_length = GetFullPathNameW(server_image_.c_str(), kImageMax, full, nullptr);
    if (full_length > 0 && full_length < kImageMax) {
      std::wstring native;
      if (wcsncmp(full, L"\\\\?\\", 4) == 0 || wcsncmp(full, L"\\\\.\\", 4) == 0) {
        native = std::wstring(L"\\??\\") + (full + 4);
      } else if (wcsncmp(full, L"\\\\", 2) == 0) {
        native = std::wstring(L"\\??\\UNC\\") + (full + 2);
      } else {
        native = std::wstring(L"\\??\\") + full;
      }
      if (native.size() < kImageMax) {
        wcscpy(image_native_, native.c_str());
        image_native_bytes_ = static_cast<unsigned short>(native.size() * sizeof(wchar_t));
      }
    }
  }
  event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ready_ = open_ != nullptr && event_ != nullptr && (server_image_.empty() || query_process_ != nullptr);
}

QVCrashPipeTarget::~QVCrashPipeTarget() {
  if (event_ != nullptr) CloseHandle(event_);
}

// As CreateFileW with FILE_FLAG_OVERLAPPED and identification level only
// (the server learns who asks, it cannot act as this process), without the
// name conversion. A busy pipe gives ERROR_PIPE_BUSY.
HANDLE QVCrashPipeTarget::Open(DWORD* error) const {
  NativeName name = {native_bytes_, static_cast<USHORT>(native_bytes_ + sizeof(wchar_t)),
                     const_cast<wchar_t*>(native_name_)};
  SECURITY_QUALITY_OF_SERVICE quality = {};
  quality.Length = sizeof(quality);
  quality.ImpersonationLevel = SecurityIdentification;
  quality.ContextTrackingMode = SECURITY_STATIC_TRACKING;
  quality.EffectiveOnly = FALSE;
  NativeAttributes attributes = {sizeof(attributes), nullptr, &name, kObjectCaseInsensitive, nullptr, &quality};
  NativeIoStatus io = {};
  HANDLE pipe = nullptr;
  const LONG status = reinterpret_cast<NtCreateFileFunction>(open_)(
      &pipe, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes, &io, nullptr,
      FILE_ATTRIBUTE_NORMAL, 0, kFileOpen, kFileNonDirectoryFile, nullptr, 0);
  if (status >= 0) return pipe;
  *error = status == kPipeNotAvailable || status == kInstanceNotAvailable || status == kPipeBusy
               ? ERROR_PIPE_BUSY
               : ERROR_FILE_NOT_FOUND;
  return INVALID_HANDLE_VALUE;
}

bool QVCrashPipeTarget::ServedByExpectedServer(HANDLE pipe) const {
  if (server_image_.empty()) return true;
  ULONG server_id = 0;
  if (!GetNamedPipeServerProcessId(pipe, &server_id) || server_id == 0) return false;
  ScopedHandle server(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, server_id));
  // Another account's process cannot be opened: not ours either.
  if (!server.valid()) return false;
  union {
    NativeName name;
    BYTE bytes[sizeof(NativeName) + kImageMax * sizeof(wchar_t)];
  } image;
  ULONG length = 0;
  const LONG status = reinterpret_cast<NtQueryInformationProcessFunction>(query_process_)(
      server.get(), kProcessImageFileNameWin32, &image, sizeof(image), &length);
  if (status < 0 || image.name.buffer == nullptr) return false;
  if (CompareStringOrdinal(image.name.buffer, image.name.length / sizeof(wchar_t), server_image_.c_str(),
                           static_cast<int>(server_image_.size()), TRUE) == CSTR_EQUAL) {
    return true;
  }
  // Another spelling: the server's program file and ours must be one file.
  if (image_native_bytes_ == 0) return false;
  const LONG native_status = reinterpret_cast<NtQueryInformationProcessFunction>(query_process_)(
      server.get(), kProcessImageFileName, &image, sizeof(image), &length);
  if (native_status < 0 || image.name.buffer == nullptr || image.name.length == 0) return false;
  ScopedHandle served(OpenForIdentity(open_, &image.name));
  NativeName expected_name = {image_native_bytes_, static_cast<USHORT>(image_native_bytes_ + sizeof(wchar_t)),
                              const_cast<wchar_t*>(image_native_)};
  ScopedHandle expected(OpenForIdentity(open_, &expected_name));
  BY_HANDLE_FILE_INFORMATION served_info = {}, expected_info = {};
  return served.valid() && expected.valid() && GetFileInformationByHandle(served.get(), &served_info) &&
         GetFileInformationByHandle(expected.get(), &expected_info) &&
         served_info.dwVolumeSerialNumber == expected_info.dwVolumeSerialNumber &&
         served_info.nFileIndexHigh == expected_info.nFileIndexHigh &&
         served_info.nFileIndexLow == expected_info.nFileIndexLow;
}

bool QVCrashPipeTarget::Request(EXCEPTION_POINTERS* exception, DWORD timeout_ms, wchar_t* dump_path,
                                size_t capacity, DWORD thread_id) {
  if (dump_path && capacity > 0) dump_path[0] = L'\0';
  if (!ready_) return false;
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;

  QVCrashDumpReply reply = {};
  // Until the deadline: a busy or refused connection is made again after a
  // short pause (the server frees a slot within seconds).
  DWORD pause_ms = 50;
  for (;;) {
    DWORD error = 0;
    HANDLE opened = Open(&error);
    Exchange result = Exchange::kRefused;
    if (opened == INVALID_HANDLE_VALUE) {
      if (error != ERROR_PIPE_BUSY) return false;
    } else {
      ScopedHandle pipe(opened);
      // Not the guardian: the request, which points into this process,
      // is not given to whoever holds the name.
      if (!ServedByExpectedServer(pipe.get())) return false;
      result = ExchangeOnce(pipe.get(), event_, exception, thread_id, deadline, &reply);
    }
    if (result == Exchange::kDone) break;
    if (result == Exchange::kFailed) return false;
    const DWORD left = Remaining(deadline);
    if (left == 0) return false;
    Sleep(left < pause_ms ? left : pause_ms);
    if (pause_ms < 500) pause_ms *= 2;
  }

  if (reply.magic != kQVCrashPipeMagic || reply.version != kQVCrashPipeVersion ||
      reply.result != 0 || reply.path_length >= kQVCrashDumpPathMax) {
    return false;
  }
  if (dump_path && capacity > reply.path_length) {
    for (uint32_t i = 0; i < reply.path_length; ++i) dump_path[i] = static_cast<wchar_t>(reply.dump_path[i]);
    dump_path[reply.path_length] = L'\0';
  }
  return true;
}

}  // namespace ZnLib
