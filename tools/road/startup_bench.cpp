// Start-up of the teacher client as a person meets it: from starting
// bin\QVTeacher.exe of the build's install tree to its login window showing.
// The anchor is Wine's own notepad started and shown the same way in the same
// run, so the figure reads as "so many notepads" on any machine. Run with
// `cmake --build build --target bench` (a warm wineserver: tools/test.sh's
// session or run-teacher's).

#include <windows.h>
#include <tlhelp32.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::wstring InstallBin() {
  wchar_t buffer[MAX_PATH] = {};
  const DWORD length = GetEnvironmentVariableW(L"QV_BUILD_DIR", buffer, MAX_PATH);
  std::wstring build(buffer, length);
  std::wstring path = L"Z:";
  for (wchar_t c : build) path += c == L'/' ? L'\\' : c;
  return path + L"\\stage\\bin\\";
}

// Starts the program and returns the seconds until a visible top-level
// window of the class shows; then asks the program to end with `quit` and
// waits for it. A negative result: no window within 30 s.
double TimeToWindow(const std::wstring& program, const wchar_t* window_class, UINT quit_message,
                    WPARAM quit_wparam) {
  std::wstring line = L"\"" + program + L"\"";
  const std::wstring folder = program.substr(0, program.find_last_of(L'\\'));
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  LARGE_INTEGER frequency, start, now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(),
                      &startup, &process)) {
    return -1;
  }
  HWND window = nullptr;
  double seconds = -1;
  for (;;) {
    QueryPerformanceCounter(&now);
    const double elapsed = double(now.QuadPart - start.QuadPart) / frequency.QuadPart;
    window = FindWindowW(window_class, nullptr);
    if (window != nullptr && IsWindowVisible(window)) {
      seconds = elapsed;
      break;
    }
    if (elapsed > 30) break;
    Sleep(1);
  }
  if (window != nullptr) PostMessageW(window, quit_message, quit_wparam, 0);
  if (WaitForSingleObject(process.hProcess, 10000) != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, 5000);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return seconds;
}

void EndProgramsNamed(const wchar_t* image) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (_wcsicmp(entry.szExeFile, image) != 0) continue;
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ProcessID);
    if (process == nullptr) continue;
    TerminateProcess(process, 0);
    WaitForSingleObject(process, 5000);
    CloseHandle(process);
  }
  CloseHandle(snapshot);
}

void Measure(benchmark::State& state, const std::wstring& program, const wchar_t* window_class,
             UINT quit_message, WPARAM quit_wparam) {
  // One start first: the figure is of a warm start (files cached, the
  // wineserver and its services up), as a person's second start is.
  TimeToWindow(program, window_class, quit_message, quit_wparam);
  for (auto _ : state) {
    const double seconds = TimeToWindow(program, window_class, quit_message, quit_wparam);
    if (seconds < 0) {
      state.SkipWithError("no window within 30 s");
      break;
    }
    state.SetIterationTime(seconds);
  }
}

// The tray menu's quit command ends the teacher client whatever its settings.
void BM_TeacherClientToLoginWindow(benchmark::State& state) {
  Measure(state, InstallBin() + L"QVTeacher.exe", L"QVTeacherWnd", WM_COMMAND, 5005);
  // The guardian that the client started stays otherwise.
  EndProgramsNamed(L"QVTeacherProtect.exe");
}

void BM_AnchorNotepadToWindow(benchmark::State& state) {
  Measure(state, L"C:\\windows\\notepad.exe", L"Notepad", WM_CLOSE, 0);
}

BENCHMARK(BM_AnchorNotepadToWindow)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TeacherClientToLoginWindow)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
