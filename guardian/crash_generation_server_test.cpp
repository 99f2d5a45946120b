// The crash-dump server against real client processes (qv_crash_child) on a
// pipe name of the test's own; the dumps are read back with DbgHelp.
#include "guardian/crash_generation_server.h"

#include <windows.h>
#include <aclapi.h>
#include <dbghelp.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/client/qv_crash_pipe_client.h"
#include "src/client/qv_crash_pipe_protocol.h"
#include "testing/input_search.h"
#include "testing/minidump_modules.h"
#include "testing/scoped_temp_dir.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"
#include "testing/wait_until.h"

namespace ZnLib {
namespace {

std::wstring UniquePipeName() {
  static LONG counter = 0;
  return L"\\\\.\\pipe\\QVCrashServerTest-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(InterlockedIncrement(&counter));
}

// What the server reported, in order.
struct Recorder {
  std::mutex mutex;
  std::vector<DWORD> connects;
  std::vector<DWORD> exits;
  std::vector<std::wstring> dumps;
  std::vector<DWORD> dump_threads;

  static void OnConnect(void* self, const CrashClientInfo* client) {
    Recorder* recorder = static_cast<Recorder*>(self);
    std::lock_guard<std::mutex> lock(recorder->mutex);
    recorder->connects.push_back(client->process_id);
  }
  static void OnExit(void* self, const CrashClientInfo* client) {
    Recorder* recorder = static_cast<Recorder*>(self);
    std::lock_guard<std::mutex> lock(recorder->mutex);
    recorder->exits.push_back(client->process_id);
  }
  static void OnDump(void* self, const CrashClientInfo* client, const std::wstring* path) {
    Recorder* recorder = static_cast<Recorder*>(self);
    std::lock_guard<std::mutex> lock(recorder->mutex);
    recorder->dumps.push_back(*path);
    recorder->dump_threads.push_back(client->thread_id);
  }
  size_t Count(const std::vector<DWORD>& list) {
    std::lock_guard<std::mutex> lock(mutex);
    return list.size();
  }
  size_t DumpCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return dumps.size();
  }
};

// The process a dump file says it holds, 0 when it cannot be read or lists
// no modules.
DWORD DumpedProcessId(const std::wstring& path, bool* has_exception) {
  const std::string bytes = qvtest::ReadFileBytes(path);
  if (bytes.size() < 4 || bytes.compare(0, 4, "MDMP") != 0) return 0;
  if (!qvtest::DumpListsModule(bytes, L"qv_crash_child.exe")) return 0;
  void* stream = nullptr;
  ULONG size = 0;
  *has_exception = MiniDumpReadDumpStream(const_cast<char*>(bytes.data()), ExceptionStream,
                                          nullptr, &stream, &size) &&
                   stream;
  stream = nullptr;
  if (!MiniDumpReadDumpStream(const_cast<char*>(bytes.data()), MiscInfoStream, nullptr, &stream,
                              &size) ||
      !stream) {
    return 0;
  }
  return static_cast<const MINIDUMP_MISC_INFO*>(stream)->ProcessId;
}

struct Child {
  DWORD process_id = 0;
  DWORD exit_code = 0xFFFFFFFF;
  std::wstring reported_path;  // what the pipe told the child
};

// Runs qv_crash_child to its end.
Child RunChild(const std::wstring& pipe, const std::wstring& mode, const std::wstring& extra,
               const qvtest::ScopedTempDir& dir) {
  static int run = 0;
  const std::wstring result_file = dir.Join(L"child-" + std::to_wstring(++run) + L".txt");
  std::wstring command = L"\"" + qvtest::BuildDir() + L"\\tests\\qv_crash_child.exe\" \"" + pipe +
                         L"\" " + mode + L" \"" + result_file + L"\" " + extra;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  Child child;
  if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    ADD_FAILURE() << "qv_crash_child did not start: " << GetLastError();
    return child;
  }
  child.process_id = process.dwProcessId;
  if (WaitForSingleObject(process.hProcess, 270000) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "qv_crash_child did not end";
    TerminateProcess(process.hProcess, 1);
  }
  GetExitCodeProcess(process.hProcess, &child.exit_code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  const std::string bytes = qvtest::ReadFileBytes(result_file);
  child.reported_path.assign(reinterpret_cast<const wchar_t*>(bytes.data()),
                             bytes.size() / sizeof(wchar_t));
  return child;
}

// Opens the client end as a real client does: between one client's hang-up
// and the server listening again, the name is busy or briefly gone, so wait
// for an instance (WaitNamedPipeW) and try again, for at most ten seconds.
HANDLE ConnectToPipe(const std::wstring& name) {
  const DWORD deadline = GetTickCount() + 10000;
  for (;;) {
    HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) return pipe;
    const DWORD error = GetLastError();
    const DWORD now = GetTickCount();
    if ((error != ERROR_PIPE_BUSY && error != ERROR_FILE_NOT_FOUND) || now >= deadline) {
      return INVALID_HANDLE_VALUE;
    }
    if (!WaitNamedPipeW(name.c_str(), deadline - now)) Sleep(10);
  }
}

class CrashGenerationServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pipe_ = UniquePipeName();
    folder_ = dumps_.Path() + L"\\";
    server_.reset(new CrashGenerationServer(pipe_, nullptr, &Recorder::OnConnect, &recorder_,
                                            &Recorder::OnDump, &recorder_, &Recorder::OnExit,
                                            &recorder_, true, folder_));
    ASSERT_TRUE(server_->Start());
  }
  void TearDown() override { server_.reset(); }

  qvtest::ScopedTempDir dumps_;
  qvtest::ScopedTempDir work_;
  std::wstring pipe_;
  std::wstring folder_;
  Recorder recorder_;
  std::unique_ptr<CrashGenerationServer> server_;
};

QV_STARTS_THREADS("CrashGenerationServerTest.CrashedClientGetsItsOwnDumpWithTheException",
                  "the crash server answers its clients on threads of its own");
TEST_F(CrashGenerationServerTest, CrashedClientGetsItsOwnDumpWithTheException) {
  const Child child = RunChild(pipe_, L"crash", L"", work_);
  // 0: the child found its own process, thread and access violation in the dump.
  EXPECT_EQ(0u, child.exit_code);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return recorder_.Count(recorder_.exits) == 1; }, 10000));
  ASSERT_EQ(1u, recorder_.DumpCount());
  const std::wstring dump = recorder_.dumps[0];
  EXPECT_EQ(child.reported_path, dump);
  EXPECT_EQ(0, dump.compare(0, folder_.size(), folder_)) << "not in the dump folder";
  EXPECT_NE(0u, recorder_.dump_threads[0]);
  bool has_exception = false;
  EXPECT_EQ(child.process_id, DumpedProcessId(dump, &has_exception));
  EXPECT_TRUE(has_exception);
  // The module list names the dumped program first: what tells an older
  // guardian's dumps of the teacher client from other programs' dumps.
  const std::wstring program = CrashGenerationServer::DumpedProgram(dump);
  const std::wstring suffix = L"\\qv_crash_child.exe";
  EXPECT_TRUE(program.size() > suffix.size() &&
              _wcsicmp(program.c_str() + program.size() - suffix.size(), suffix.c_str()) == 0)
      << std::string(program.begin(), program.end());
  EXPECT_EQ(std::vector<DWORD>{child.process_id}, recorder_.connects);
  EXPECT_EQ(std::vector<DWORD>{child.process_id}, recorder_.exits);
}

QV_STARTS_THREADS("CrashGenerationServerTest.EachRequestWritesAFileOfItsOwn",
                  "the crash server answers its clients on threads of its own");
TEST_F(CrashGenerationServerTest, EachRequestWritesAFileOfItsOwn) {
  const Child first = RunChild(pipe_, L"ask", L"", work_);
  const Child second = RunChild(pipe_, L"ask", L"", work_);
  EXPECT_EQ(0u, first.exit_code);
  EXPECT_EQ(0u, second.exit_code);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return recorder_.DumpCount() == 2; }, 10000));
  EXPECT_NE(recorder_.dumps[0], recorder_.dumps[1]);
  bool has_exception = true;
  EXPECT_EQ(first.process_id, DumpedProcessId(recorder_.dumps[0], &has_exception));
  EXPECT_FALSE(has_exception);
  EXPECT_EQ(second.process_id, DumpedProcessId(recorder_.dumps[1], &has_exception));
}

namespace {

// Writes a file of `bytes` whose last write lies `age_days` in the past.
void WriteAgedFile(const std::wstring& path, int age_days, const std::string& bytes = std::string()) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, file) << "can't make a file in the dump folder";
  DWORD written_bytes = 0;
  ASSERT_TRUE(bytes.empty() || WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()),
                                         &written_bytes, nullptr));
  FILETIME now = {};
  GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER time = {{now.dwLowDateTime, now.dwHighDateTime}};
  time.QuadPart -= static_cast<ULONGLONG>(age_days) * 24 * 3600 * 10000000ULL;
  const FILETIME written = {time.LowPart, time.HighPart};
  SetFileTime(file, nullptr, nullptr, &written);
  CloseHandle(file);
}

// A minidump as DbgHelp lays it out, whose module list names `program`
// first (the dumped process's own program file) and a system library after.
std::string MinidumpOf(const std::wstring& program) {
  const std::wstring library = L"C:\\windows\\system32\\kernel32.dll";
  const size_t directory_at = sizeof(MINIDUMP_HEADER);
  const size_t list_at = directory_at + sizeof(MINIDUMP_DIRECTORY);
  const size_t list_size = sizeof(ULONG32) + 2 * sizeof(MINIDUMP_MODULE);
  const size_t first_name_at = list_at + list_size;
  const size_t second_name_at = first_name_at + sizeof(ULONG32) + (program.size() + 1) * 2;
  std::string bytes(second_name_at + sizeof(ULONG32) + (library.size() + 1) * 2, '\0');
  MINIDUMP_HEADER header = {};
  header.Signature = MINIDUMP_SIGNATURE;
  header.Version = MINIDUMP_VERSION;
  header.NumberOfStreams = 1;
  header.StreamDirectoryRva = static_cast<RVA>(directory_at);
  memcpy(&bytes[0], &header, sizeof(header));
  MINIDUMP_DIRECTORY directory = {};
  directory.StreamType = ModuleListStream;
  directory.Location.DataSize = static_cast<ULONG32>(list_size);
  directory.Location.Rva = static_cast<RVA>(list_at);
  memcpy(&bytes[directory_at], &directory, sizeof(directory));
  const ULONG32 count = 2;
  memcpy(&bytes[list_at], &count, sizeof(count));
  const std::wstring* names[] = {&program, &library};
  const size_t names_at[] = {first_name_at, second_name_at};
  for (int i = 0; i < 2; ++i) {
    MINIDUMP_MODULE module = {};
    module.BaseOfImage = 0x400000 + 0x1000000ull * i;
    module.SizeOfImage = 0x10000;
    module.ModuleNameRva = static_cast<RVA>(names_at[i]);
    memcpy(&bytes[list_at + sizeof(ULONG32) + i * sizeof(MINIDUMP_MODULE)], &module, sizeof(module));
    const ULONG32 length = static_cast<ULONG32>(names[i]->size() * 2);
    memcpy(&bytes[names_at[i]], &length, sizeof(length));
    memcpy(&bytes[names_at[i] + sizeof(ULONG32)], names[i]->c_str(), length);
  }
  return bytes;
}

bool FileThere(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

QV_STARTS_THREADS("CrashGenerationServerTest.OldAndSurplusDumpsOfOursGoOthersStay",
                  "the crash server answers its clients on threads of its own");
// Dumps nobody reported pile up in the temporary folder: a new dump makes
// room by removing ours that are too old or too many (oldest first), and
// nothing else. Ours carry a name of their own; other programs' dumps there
// (Breakpad names its dumps by a GUID alone, as ours were named before)
// stay, whatever their age. A dump an older guardian wrote (a GUID name,
// a dump of the teacher client, as its content says) still goes by the old
// rule.
TEST_F(CrashGenerationServerTest, OldAndSurplusDumpsOfOursGoOthersStay) {
  std::vector<std::wstring> ours;
  for (int i = 0; i < 30; ++i) {
    wchar_t name[64];
    _snwprintf(name, 63, L"QVTeacher-%08X-1111-2222-3333-%012X.dmp", 0xA0000000u + i, i);
    ours.push_back(folder_ + name);
    // Two of them are older than the age bound, the rest a day apart.
    WriteAgedFile(ours.back(), i < 2 ? 400 : 1 + (30 - i));
  }
  const std::vector<std::wstring> others = {
      folder_ + L"setup.dmp", folder_ + L"QVTeacher-A0000001-1111-2222-3333-000000000001.txt",
      folder_ + L"QVTeacher-A0000001-1111-2222-3333-00000000000.dmp",
      folder_ + L"QVTeacher-A000000Z-1111-2222-3333-000000000001.dmp",
      folder_ + L"QVTeacher-.dmp", folder_ + L"xQVTeacher-A0000001-1111-2222-3333-000000000001.dmp",
      folder_ + L"B0000001-1111-2222-3333-000000000001.dmp",
      folder_ + L"B0000002-1111-2222-3333-000000000002.dmp",
      folder_ + L"B0000003-1111-2222-3333-000000000003.dmp",
      folder_ + L"4242-1234567-7.dmp"};
  for (const std::wstring& other : others) WriteAgedFile(other, 400);
  // Another program's minidumps under GUID names, one of a program whose
  // name merely ends like ours.
  WriteAgedFile(others[7], 400, MinidumpOf(L"C:\\Program Files\\Other\\other.exe"));
  WriteAgedFile(others[8], 400, MinidumpOf(L"C:\\Tools\\NotQVTeacher.exe"));
  const std::wstring legacy = folder_ + L"C0000001-1111-2222-3333-000000000001.dmp";
  WriteAgedFile(legacy, 400, MinidumpOf(L"C:\\Program Files\\Quavera\\bin\\QVTeacher.exe"));

  const Child child = RunChild(pipe_, L"ask", L"", work_);
  EXPECT_EQ(0u, child.exit_code);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return recorder_.DumpCount() == 1; }, 10000));
  EXPECT_TRUE(FileThere(recorder_.dumps[0])) << "the new dump went too";
  EXPECT_EQ(0u, recorder_.dumps[0].find(folder_ + L"QVTeacher-"))
      << "the new dump is not named as ours";

  size_t kept = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    if (!FileThere(ours[i])) continue;
    ++kept;
    EXPECT_GE(i, 2u) << "a dump older than the bound stayed";
  }
  EXPECT_LT(kept, CrashGenerationServer::kMaxKeptDumps) << "no room kept for the new dump";
  // The newest of ours stay.
  for (size_t i = ours.size() - (CrashGenerationServer::kMaxKeptDumps - 1); i < ours.size(); ++i) {
    EXPECT_TRUE(FileThere(ours[i])) << "a recent dump went: " << i;
  }
  for (const std::wstring& other : others) {
    EXPECT_TRUE(FileThere(other)) << "a file that is not ours went: "
                                  << std::string(other.begin() + folder_.size(), other.end());
  }
  EXPECT_FALSE(FileThere(legacy)) << "an old dump of an older guardian stayed";
}

// The files in the temporary folder are any program's, and the reader of
// an older guardian's dumps (the program a minidump names first) reads them
// all: whatever a file holds, it reads within the file's bounds, in bounded
// time and memory, and any name it gives is one the file holds, as a length
// followed by that many bytes of UTF-16.
TEST(DumpedProgramSearch, AnyFileGivesOnlyANameItHolds) {
  qvtest::ScopedTempDir dir;
  const std::wstring path = dir.Join(L"C0000001-1111-2222-3333-000000000001.dmp");
  const std::vector<std::string> seeds = {
      MinidumpOf(L"C:\\Program Files\\Quavera\\bin\\QVTeacher.exe"),
      MinidumpOf(L"D:\\x.exe"),
  };
  qvtest::InputSearch search("dumped programs", 400, "dumped-programs", 41261275);
  // The header's stream count and directory, the list's place, count and
  // first module, its name's place and length.
  search.SetSizeFields([](const std::string& input) {
    std::vector<qvtest::InputSearch::Field> fields;
    for (size_t offset : {8, 12, 32 + 4, 32 + 8, 44, 44 + 4 + 20}) {
      if (offset + 4 <= input.size()) fields.push_back({offset, 4, false});
    }
    return fields;
  });
  search.Run(seeds, [&](const std::string& input, std::string& why) {
    if (!qvtest::WriteFileBytes(path, input)) {
      why = "the file was not written";
      return false;
    }
    const std::wstring name = CrashGenerationServer::DumpedProgram(path);
    if (name.empty()) return true;
    std::string held(sizeof(ULONG32) + name.size() * sizeof(wchar_t), '\0');
    const ULONG32 length = static_cast<ULONG32>(name.size() * sizeof(wchar_t));
    memcpy(&held[0], &length, sizeof(length));
    memcpy(&held[sizeof(length)], name.data(), length);
    if (input.find(held) == std::string::npos) {
      why = "a name the file does not hold";
      return false;
    }
    return true;
  });
}

QV_STARTS_THREADS("CrashGenerationServerTest.ForeignThreadInARequestIsIgnored",
                  "the crash server answers its clients on threads of its own");
// The request cannot point the server elsewhere: a thread of another process
// (here: this test's own) is ignored and the dump is still the caller's.
TEST_F(CrashGenerationServerTest, ForeignThreadInARequestIsIgnored) {
  const Child child =
      RunChild(pipe_, L"forge", std::to_wstring(GetCurrentThreadId()), work_);
  EXPECT_EQ(0u, child.exit_code) << "the child's checks failed";
  ASSERT_TRUE(qvtest::WaitUntil([&] { return recorder_.DumpCount() == 1; }, 10000));
  EXPECT_EQ(0u, recorder_.dump_threads[0]);
  bool has_exception = true;
  EXPECT_EQ(child.process_id, DumpedProcessId(recorder_.dumps[0], &has_exception));
  EXPECT_FALSE(has_exception);
}

QV_STARTS_THREADS("CrashGenerationServerTest.AnExceptionAClientMadeUpCannotBreakTheServer",
                  "the crash server answers its clients on threads of its own");
// A client may name its own thread with an exception address that means
// nothing, or with a record and a context it made up (more parameters than a
// record holds, a chained record that is not there, no real registers): the
// server reads them from the client itself, records the exception only when
// it can be read whole, writes the client's dump, and goes on serving.
TEST_F(CrashGenerationServerTest, AnExceptionAClientMadeUpCannotBreakTheServer) {
  const struct {
    const wchar_t* kind;
    bool recorded;
  } cases[] = {{L"", false}, {L"made-up", true}};
  size_t dumps = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recorded ? "made-up exception" : "exception address that means nothing");
    // Thread 0: the child names its own.
    const Child child = RunChild(pipe_, L"forge", std::wstring(L"0 ") + c.kind, work_);
    EXPECT_EQ(0u, child.exit_code) << "the child's checks failed";
    ASSERT_TRUE(qvtest::WaitUntil([&] { return recorder_.DumpCount() == dumps + 1; }, 10000));
    bool has_exception = !c.recorded;
    EXPECT_EQ(child.process_id, DumpedProcessId(recorder_.dumps[dumps], &has_exception));
    EXPECT_EQ(c.recorded, has_exception);
    ++dumps;
  }
  const Child after = RunChild(pipe_, L"ask", L"", work_);
  EXPECT_EQ(0u, after.exit_code) << "a well-behaved client was not served after them";
}

QV_STARTS_THREADS(
    "CrashGenerationServerTest.ChangedRequestsFromAClientProcessNeverBreakTheServer",
    "the crash server answers its clients on threads of its own");
// Requests changed at random (fields at edge values, bytes flipped, moved and
// repeated), sent by a real client process; its own thread and a made-up
// exception at an offset stand in for a crash (see qv_crash_child's raw
// mode). The client checks that a reply comes exactly when the request is
// whole and well-formed, and that the dump it names is its own; here every
// dump reported is the client's and lies in the dump folder, every
// connection ends, and a well-behaved client is served afterwards. Cut and
// overlong messages are searched without dumps in
// crash_generation_server_search_test.cpp.
TEST_F(CrashGenerationServerTest, ChangedRequestsFromAClientProcessNeverBreakTheServer) {
  const auto request = [](uint32_t thread_id, uint64_t pointer) {
    const QVCrashDumpRequest r = {kQVCrashPipeMagic, kQVCrashPipeVersion, thread_id, 0, pointer};
    return std::string(reinterpret_cast<const char*>(&r), sizeof(r));
  };
  const std::vector<std::string> seeds = {
      request(0, 0),
      request(1, 0),           // this thread, the made-up exception
      request(1, 0x10000000),  // this thread, an address that means nothing
      request(GetCurrentThreadId(), 0x12345678),  // a thread of another process
  };
  size_t connections = 0;
  qvtest::InputSearch search("crash requests from a client process", 16,
                             "crash-requests-from-a-client-process", 39261274);
  search.SetTimeBound(120000);
  search.Run(seeds, [&](const std::string& input, std::string& why) {
    std::string bytes = input;
    bytes.resize(sizeof(QVCrashDumpRequest), '\0');
    std::wstring hex;
    for (char c : bytes) {
      wchar_t digits[3];
      swprintf(digits, 3, L"%02X", static_cast<unsigned char>(c));
      hex += digits;
    }
    const size_t dumps_before = recorder_.DumpCount();
    const Child child = RunChild(pipe_, L"raw", hex, work_);
    if (child.exit_code != 0) {
      why = "the client's checks failed with " + std::to_string(child.exit_code);
      return false;
    }
    ++connections;
    if (!qvtest::WaitUntil([&] { return recorder_.Count(recorder_.exits) == connections; },
                           15000)) {
      why = "the connection did not end";
      return false;
    }
    std::lock_guard<std::mutex> lock(recorder_.mutex);
    for (size_t i = dumps_before; i < recorder_.dumps.size(); ++i) {
      bool has_exception = false;
      if (recorder_.dumps[i].compare(0, folder_.size(), folder_) != 0 ||
          DumpedProcessId(recorder_.dumps[i], &has_exception) != child.process_id) {
        why = "a dump outside the dump folder or of another process";
        return false;
      }
    }
    return true;
  });
  const Child after = RunChild(pipe_, L"ask", L"", work_);
  EXPECT_EQ(0u, after.exit_code) << "a well-behaved client was not served after them";
}

// What a client's process id names for the server: the client while it
// runs and, once it has ended, another process of the user that was given
// the same id.
struct IdOwners {
  HANDLE client = nullptr;
  HANDLE later = nullptr;
  HANDLE release = nullptr;  // lets the held connection go on
  HANDLE connected = nullptr;

  static HANDLE Open(void* self, DWORD) {
    IdOwners* owners = static_cast<IdOwners*>(self);
    HANDLE owner = WaitForSingleObject(owners->client, 0) == WAIT_TIMEOUT ? owners->client
                                                                          : owners->later;
    HANDLE copy = nullptr;
    DuplicateHandle(GetCurrentProcess(), owner, GetCurrentProcess(), &copy, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    return copy;
  }
  // Holds the connection, before its request is read, until released.
  static void HoldConnection(void* self, const CrashClientInfo*) {
    IdOwners* owners = static_cast<IdOwners*>(self);
    SetEvent(owners->connected);
    WaitForSingleObject(owners->release, 60000);
  }
};

// Starts qv_crash_child; with `thread` it starts suspended, so that its
// handle is known before it runs, and *thread is its thread. Null when it
// cannot be started.
HANDLE StartChild(const std::wstring& arguments, HANDLE* thread = nullptr) {
  std::wstring command = L"\"" + qvtest::BuildDir() + L"\\tests\\qv_crash_child.exe\" " + arguments;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE,
                      thread ? CREATE_SUSPENDED : 0, nullptr, nullptr, &startup, &process)) {
    return nullptr;
  }
  if (thread) {
    *thread = process.hThread;
  } else {
    CloseHandle(process.hThread);
  }
  return process.hProcess;
}

QV_STARTS_THREADS("CrashGenerationServerTest.AClientThatEndedBeforeItsDumpIsNotDumped",
                  "the crash server answers its clients on threads of its own");
// A client ends after it sent its request and before the server dumps it,
// and its id is given to another process meanwhile: that process is not
// dumped in its place, and no dump is written.
TEST_F(CrashGenerationServerTest, AClientThatEndedBeforeItsDumpIsNotDumped) {
  IdOwners owners;
  const std::wstring go = L"QVCrashServerTestGo-" + std::to_wstring(GetCurrentProcessId());
  HANDLE go_event = CreateEventW(nullptr, TRUE, FALSE, go.c_str());
  owners.release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  owners.connected = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(go_event && owners.release && owners.connected);
  HANDLE client_thread = nullptr;
  struct Cleanup {
    IdOwners* owners;
    HANDLE go;
    HANDLE* client_thread;
    ~Cleanup() {
      SetEvent(owners->release);
      SetEvent(go);
      for (HANDLE process : {owners->client, owners->later}) {
        if (!process) continue;
        TerminateProcess(process, 1);
        WaitForSingleObject(process, 60000);
      }
      for (HANDLE handle : {owners->client, owners->later, owners->release, owners->connected, go,
                            *client_thread}) {
        if (handle) CloseHandle(handle);
      }
    }
  } cleanup{&owners, go_event, &client_thread};
  const std::wstring pipe = UniquePipeName();
  owners.later = StartChild(L"\"" + pipe + L"\" stay \"" + work_.Join(L"later.txt") + L"\"");
  ASSERT_NE(nullptr, owners.later);
  owners.client = StartChild(
      L"\"" + pipe + L"\" leave \"" + work_.Join(L"client.txt") + L"\" " + go, &client_thread);
  ASSERT_NE(nullptr, owners.client);
  {
    Recorder recorder;
    CrashGenerationServer server(pipe, nullptr, &IdOwners::HoldConnection, &owners,
                                 &Recorder::OnDump, &recorder, &Recorder::OnExit, &recorder,
                                 true, folder_);
    server.SetProcessOpenerForTesting(&IdOwners::Open, &owners);
    // Whatever fails below, the held connection goes on before the server
    // is stopped.
    struct LetGo {
      HANDLE release;
      ~LetGo() { SetEvent(release); }
    } let_go{owners.release};
    ASSERT_TRUE(server.Start());
    ResumeThread(client_thread);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(owners.connected, 60000)) << "no connection";
    SetEvent(go_event);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(owners.client, 60000)) << "the client did not end";
    DWORD code = ~0u;
    GetExitCodeProcess(owners.client, &code);
    ASSERT_EQ(0u, code) << "the client did not send its request";
    SetEvent(owners.release);
    ASSERT_TRUE(qvtest::WaitUntil([&] { return recorder.Count(recorder.exits) == 1; }, 60000));
    EXPECT_EQ(0u, recorder.DumpCount()) << "a process other than the client that asked was dumped";
  }
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder_ + L"*.dmp").c_str(), &found);
  EXPECT_EQ(INVALID_HANDLE_VALUE, search) << "a dump file was written";
  if (search != INVALID_HANDLE_VALUE) FindClose(search);
}

QV_STARTS_THREADS("CrashGenerationServerTest.MalformedRequestsGetNoDump",
                  "the crash server answers its clients on threads of its own");
TEST_F(CrashGenerationServerTest, MalformedRequestsGetNoDump) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"wrong magic", std::string(sizeof(QVCrashDumpRequest), '\x01')},
      {"short", std::string(8, '\0')},
  };
  QVCrashDumpRequest old_version = {kQVCrashPipeMagic, kQVCrashPipeVersion + 1, 0, 0, 0};
  Case newer = {"other version",
                std::string(reinterpret_cast<const char*>(&old_version), sizeof(old_version))};
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back(newer);
  for (const Case& c : all) {
    HANDLE pipe = ConnectToPipe(pipe_);
    ASSERT_NE(INVALID_HANDLE_VALUE, pipe) << c.name;
    DWORD mode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(pipe, c.bytes.data(), static_cast<DWORD>(c.bytes.size()), &written,
                          nullptr))
        << c.name;
    // The server hangs up without a reply.
    char reply[sizeof(QVCrashDumpReply)];
    DWORD read = 0;
    EXPECT_FALSE(ReadFile(pipe, reply, sizeof(reply), &read, nullptr)) << c.name;
    CloseHandle(pipe);
  }
  EXPECT_TRUE(qvtest::WaitUntil([&] { return recorder_.Count(recorder_.exits) == all.size(); }));
  EXPECT_EQ(0u, recorder_.DumpCount());
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder_ + L"*.dmp").c_str(), &found);
  EXPECT_EQ(INVALID_HANDLE_VALUE, search) << "a dump file was left behind";
  if (search != INVALID_HANDLE_VALUE) FindClose(search);
}

TEST_F(CrashGenerationServerTest, TheNameIsServedOnce) {
  HANDLE probe = CreateNamedPipeW(
      pipe_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      PIPE_UNLIMITED_INSTANCES, sizeof(QVCrashDumpReply), sizeof(QVCrashDumpRequest), 0, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    CloseHandle(probe);
    QV_WINE_SHORTFALL("FILE_FLAG_FIRST_PIPE_INSTANCE does not refuse a name already served");
  }
  CrashGenerationServer second(pipe_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, true, folder_);
  EXPECT_FALSE(second.Start());
}

QV_STARTS_THREADS("CrashGenerationServerTest.StopEndsASilentClient",
                  "the crash server answers its clients on threads of its own");
TEST_F(CrashGenerationServerTest, StopEndsASilentClient) {
  HANDLE pipe = ConnectToPipe(pipe_);
  ASSERT_NE(INVALID_HANDLE_VALUE, pipe);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return recorder_.Count(recorder_.connects) == 1; }));
  const ULONGLONG before = GetTickCount64();
  server_->Stop();
  EXPECT_LT(GetTickCount64() - before, 5000u) << "Stop waited for the client's time-out";
  EXPECT_EQ(1u, recorder_.Count(recorder_.exits));
  CloseHandle(pipe);
}

QV_STARTS_THREADS("CrashGenerationServerTest.AClientThatKeepsWritingLosesItsSlot",
                  "the crash server answers its clients on threads of its own");
// Writing on after the reply buys no time: the connection ends within its
// bound, and its slot is free again.
TEST_F(CrashGenerationServerTest, AClientThatKeepsWritingLosesItsSlot) {
  Recorder recorder;
  const std::wstring name = UniquePipeName();
  CrashGenerationServer server(name, nullptr, &Recorder::OnConnect, &recorder, &Recorder::OnDump,
                               &recorder, &Recorder::OnExit, &recorder, false, folder_);
  ASSERT_TRUE(server.Start());
  HANDLE pipe = ConnectToPipe(name);
  ASSERT_NE(INVALID_HANDLE_VALUE, pipe);
  DWORD mode = PIPE_READMODE_MESSAGE;
  ASSERT_TRUE(SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr));
  QVCrashDumpRequest request = {kQVCrashPipeMagic, kQVCrashPipeVersion, 0, 0, 0};
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(pipe, &request, sizeof(request), &done, nullptr));
  QVCrashDumpReply reply = {};
  ASSERT_TRUE(ReadFile(pipe, &reply, sizeof(reply), &done, nullptr));
  EXPECT_NE(0u, reply.result) << "this server writes no dumps";

  // The client's own pace: a message every 100 ms, for at most 40 s.
  const ULONGLONG start = GetTickCount64();
  while (recorder.Count(recorder.exits) == 0 && GetTickCount64() - start < 40000) {
    WriteFile(pipe, &request, sizeof(request), &done, nullptr);
    Sleep(100);
  }
  EXPECT_EQ(1u, recorder.Count(recorder.exits))
      << "a client that kept writing kept its slot for " << (GetTickCount64() - start) << " ms";
  CloseHandle(pipe);
}

QV_STARTS_THREADS("CrashGenerationServerTest.AClientRefusedWhileTheServerIsFullAsksAgain",
                  "the crash server answers its clients on threads of its own");
// With every slot taken by clients that say nothing, a crashing client is
// turned away; it asks again and is served once the silent ones time out.
TEST_F(CrashGenerationServerTest, AClientRefusedWhileTheServerIsFullAsksAgain) {
  std::vector<HANDLE> silent;
  for (size_t i = 0; i < CrashGenerationServer::kMaxClients; ++i) {
    HANDLE pipe = ConnectToPipe(pipe_);
    ASSERT_NE(INVALID_HANDLE_VALUE, pipe);
    silent.push_back(pipe);
  }
  ASSERT_TRUE(qvtest::WaitUntil(
      [&] { return recorder_.Count(recorder_.connects) == CrashGenerationServer::kMaxClients; },
      30000));
  const Child child = RunChild(pipe_, L"ask", L"", work_);
  for (HANDLE pipe : silent) CloseHandle(pipe);
  EXPECT_EQ(0u, child.exit_code) << "the refused client gave up";
  EXPECT_EQ(1u, recorder_.DumpCount());
}

QV_STARTS_THREADS("CrashGenerationServerTest.ThePipeIsOpenToThisUserAndTheSystemOnly",
                  "the crash server listens on a thread of its own");
// Only this user and the system may open the pipe.
TEST_F(CrashGenerationServerTest, ThePipeIsOpenToThisUserAndTheSystemOnly) {
  HANDLE pipe = ConnectToPipe(pipe_);
  ASSERT_NE(INVALID_HANDLE_VALUE, pipe);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD got = GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, &dacl, nullptr, &descriptor);
  CloseHandle(pipe);
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), got);
  ASSERT_NE(nullptr, dacl) << "a null DACL lets anyone connect";

  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  union {
    TOKEN_USER user;
    BYTE bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  } me;
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, &me, sizeof(me), &size));
  CloseHandle(token);
  BYTE system[SECURITY_MAX_SID_SIZE];
  DWORD system_size = sizeof(system);
  ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &system_size));

  bool user_allowed = false;
  bool system_allowed = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&header)));
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(header)->SidStart;
    if (EqualSid(sid, me.user.User.Sid)) {
      user_allowed = true;
    } else if (EqualSid(sid, system)) {
      system_allowed = true;
    } else {
      ADD_FAILURE() << "another account is allowed in (ACE " << i << ")";
    }
  }
  LocalFree(descriptor);
  EXPECT_TRUE(user_allowed);
  EXPECT_TRUE(system_allowed);
}

}  // namespace
}  // namespace ZnLib
