// The crash catcher's cost, beside its anchor in the same run:
//   crash to reporter start    from the child's last instruction before the
//                              crash until the reporter has recorded its start
//   outside MiniDumpWriteDump  the same child, waiting, dumped from this
//                              process (the dump alone, no reporter)
#include <windows.h>

#include <dbghelp.h>

#include <string>

#include <benchmark/benchmark.h>

namespace {

// The helper programs are looked for beside this executable: what follows the last backslash of
// its own path is replaced, so C:\t\bench.exe and a.exe give C:\t\a.exe.
std::wstring TestProgram(const std::wstring& name) {
  wchar_t path[MAX_PATH] = {0};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder = path;
  return folder.substr(0, folder.rfind(L'\\') + 1) + name;
}

// Raw ticks of the performance counter, which is shared by the whole system, so a count taken in
// the child can be subtracted from one taken here. Frequency() turns the difference into seconds.
double Now() {
  LARGE_INTEGER count;
  QueryPerformanceCounter(&count);
  return static_cast<double>(count.QuadPart);
}

double Frequency() {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(frequency.QuadPart);
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Returns at most 63 bytes, and an empty string when the file cannot be opened.
std::string ReadText(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::string();
  char buffer[64] = {0};
  DWORD got = 0;
  ReadFile(file, buffer, sizeof(buffer) - 1, &got, nullptr);
  CloseHandle(file);
  return std::string(buffer, got);
}

// A scratch folder with a copy of the recorder that stands in for the
// reporter, a temporary folder for the dumps and the child's mark file.
class Scratch {
 public:
  explicit Scratch(int round) {
    wchar_t temp[MAX_PATH] = {0};
    GetTempPathW(MAX_PATH, temp);
    // The process id and the round keep the folders of separate runs and iterations apart: round 3
    // of process 1234 uses qv-dump-bench-1234-3.
    folder_ = std::wstring(temp) + L"qv-dump-bench-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
              std::to_wstring(round);
    CreateDirectoryW(folder_.c_str(), nullptr);
    CreateDirectoryW(Dumps().c_str(), nullptr);
    CopyFileW(TestProgram(L"qv_args_recorder.exe").c_str(), Reporter().c_str(), FALSE);
  }
  ~Scratch() {
    // RemoveDirectoryW takes only empty folders, so the files go first and the inner folder is
    // removed before the outer. DeleteFileW fails on the entries that are directories (., .. and
    // tmp) and the loop moves on.
    for (const std::wstring& dir : {Dumps(), folder_}) {
      WIN32_FIND_DATAW found;
      HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &found);
      if (find != INVALID_HANDLE_VALUE) {
        do {
          DeleteFileW((dir + L"\\" + found.cFileName).c_str());
        } while (FindNextFileW(find, &found));
        FindClose(find);
      }
    }
    RemoveDirectoryW(Dumps().c_str());
    RemoveDirectoryW(folder_.c_str());
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  std::wstring Reporter() const { return folder_ + L"\\reporter.exe"; }
  std::wstring Dumps() const { return folder_ + L"\\tmp"; }
  std::wstring Mark() const { return folder_ + L"\\mark.txt"; }
  bool Marked() const { return Exists(Mark()); }
  bool Reported() const {
    WIN32_FIND_DATAW found;
    // The middle part of the record's name is not known here, hence the wildcard; one match is
    // enough.
    HANDLE find = FindFirstFileW((folder_ + L"\\reporter.*.args").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return false;
    FindClose(find);
    return true;
  }

  // Starts the dump child in `mode`; null on failure.
  HANDLE StartChild(const wchar_t* mode) const {
    const std::pair<const wchar_t*, std::wstring> values[] = {
        {L"QV_DUMP_REPORTER", Reporter()}, {L"QV_DUMP_CRASH", mode}, {L"QV_DUMP_MARK", Mark()},
        {L"TMP", Dumps()}, {L"TEMP", Dumps()}};
    // CreateProcessW gets no environment block below, so the child inherits these variables from
    // this process. TMP and TEMP send its dump into Dumps(), where the destructor clears it away.
    for (const auto& value : values) SetEnvironmentVariableW(value.first, value.second.c_str());
    std::wstring commandLine = L"\"" + TestProgram(L"zn_mem_dump_child.exe") + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION child = {};
    const BOOL started = CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                        &startup, &child);
    for (const auto& value : values) SetEnvironmentVariableW(value.first, nullptr);
    if (!started) return nullptr;
    CloseHandle(child.hThread);
    // The process handle now belongs to the caller, who closes it.
    return child.hProcess;
  }

 private:
  std::wstring folder_;
};

// Polls up to 60000 times with a sleep of at least a millisecond between looks, so it gives up
// after a minute or more. The length of one sleep is also the precision with which a
// crash-to-reporter time is known.
bool WaitFor(const Scratch& scratch, bool (Scratch::*done)() const) {
  for (int i = 0; i < 60000; ++i) {
    if ((scratch.*done)()) return true;
    Sleep(1);
  }
  return false;
}

void BM_CrashToReporterStart(benchmark::State& state) {
  const double frequency = Frequency();
  int round = 0;
  for (auto _ : state) {
    // A new folder for each iteration, so a record of an earlier crash cannot satisfy Reported().
    Scratch scratch(round++);
    HANDLE child = scratch.StartChild(L"access");
    if (child == nullptr || !WaitFor(scratch, &Scratch::Reported)) {
      state.SkipWithError("the child crashed without a report");
      if (child != nullptr) CloseHandle(child);
      break;
    }
    // Taken before the mark file is read, so that the reading is not counted.
    const double reported = Now();
    // The mark holds the child's own counter value as text. With a frequency of 10000000, a
    // difference of 500000 ticks is 0.05 s.
    const double crashed = std::stod(ReadText(scratch.Mark()));
    state.SetIterationTime((reported - crashed) / frequency);
    // The catcher starts the reporter before it ends its process, so the child may still be
    // running here. It is waited for before the scratch folder is deleted.
    WaitForSingleObject(child, 60000);
    CloseHandle(child);
  }
}
// The measured span begins in another process, so the time is supplied by hand through
// SetIterationTime.
BENCHMARK(BM_CrashToReporterStart)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_OutsideMiniDumpOfTheSameChild(benchmark::State& state) {
  const double frequency = Frequency();
  int round = 0;
  for (auto _ : state) {
    // Counting from 1000 keeps these folders apart from those of the other benchmark, which counts
    // from 0 in the same process.
    Scratch scratch(1000 + round++);
    HANDLE child = scratch.StartChild(L"wait");
    // The mark file shows that the child is up and can be dumped.
    if (child == nullptr || !WaitFor(scratch, &Scratch::Marked)) {
      state.SkipWithError("the child did not get ready");
      if (child != nullptr) CloseHandle(child);
      break;
    }
    const std::wstring path = scratch.Dumps() + L"\\outside.dmp";
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    // The file is already open and the child already started, so the two clock readings enclose
    // the dump call alone. The child has not crashed, hence no exception information is passed.
    const double start = Now();
    const BOOL written =
        MiniDumpWriteDump(child, GetProcessId(child), file, MiniDumpNormal, nullptr, nullptr, nullptr);
    const double end = Now();
    CloseHandle(file);
    // The child was only waiting, so it is ended from here, and its end is awaited before the
    // folder is removed.
    TerminateProcess(child, 0);
    WaitForSingleObject(child, 60000);
    CloseHandle(child);
    if (!written) {
      state.SkipWithError("MiniDumpWriteDump failed");
      break;
    }
    state.SetIterationTime((end - start) / frequency);
  }
}
BENCHMARK(BM_OutsideMiniDumpOfTheSameChild)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
