// A small child program for the system tests:
//   zn_system_probe version        prints what ZNSystemInfo and DetectOS see
//                                  (its Windows version can be set per program)
//   zn_system_probe window <title> shows a top-level window until ended
//   with QV_PROBE_ARGS_OUT set     writes its arguments, one a line, there
#include <windows.h>

#include <shellapi.h>
#include <stdio.h>

#include <string>

#include "common/system/zn_hardware_detect.h"
#include "common/system/zn_system_info.h"

namespace {

// The length is passed explicitly, so neither call counts or writes a terminator: the first
// returns the exact byte count, the second fills the string. L"é" has size 1 and gives n = 2.
std::string Utf8(const std::wstring& text) {
  // WideCharToMultiByte treats a source length of zero as an error, so empty text never reaches
  // it.
  if (text.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                    nullptr, 0, nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &out[0], n, nullptr,
                      nullptr);
  return out;
}

int WriteArguments(const wchar_t* outPath, int argc, wchar_t** argv) {
  std::string text;
  // Starts at 1 to leave out the program name. An empty argument still gives its own blank line,
  // and no arguments give an empty file.
  for (int i = 1; i < argc; ++i) text += Utf8(argv[i]) + "\n";
  HANDLE file = CreateFileW(outPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 2;
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
  return 0;
}

int PrintVersion() {
  // Preset markers: if they show up in the output, the call left its results unwritten.
  std::wstring name = L"(untouched)";
  unsigned major = 99;
  unsigned minor = 99;
  const bool ok = ZnLib::ZNSystemInfo::GetWindowsVersion(name, major, minor);
  printf("version|%d|%u|%u|%s\n", ok ? 1 : 0, major, minor, Utf8(name).c_str());
  ZnLib::ZNHardwareDetect detect;
  const bool detected = detect.DetectOS();
  printf("os|%d|%u|%d|%s\n", detected ? 1 : 0, detect.GetOSVersion(), detect.GetOSBit(),
         Utf8(detect.GetOSName()).c_str());
  fflush(stdout);
  return 0;
}

// DefWindowProcW destroys the window on WM_CLOSE but posts no WM_QUIT, so closing the window does
// not end the loop.
int ShowWindowUntilEnded(const wchar_t* title) {
  WNDCLASSW cls = {};
  cls.lpfnWndProc = DefWindowProcW;
  cls.hInstance = GetModuleHandleW(nullptr);
  cls.lpszClassName = L"QvSystemProbeWindow";
  RegisterClassW(&cls);
  HWND window = CreateWindowW(cls.lpszClassName, title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200,
                              100, nullptr, nullptr, cls.hInstance, nullptr);
  if (window == nullptr) return 3;
  MSG msg;
  // Stops on WM_QUIT (0) and on an error (-1).
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t out[MAX_PATH] = {0};
  // Checked before the commands, so with the variable set even "version" is recorded, not run.
  if (GetEnvironmentVariableW(L"QV_PROBE_ARGS_OUT", out, MAX_PATH) > 0) {
    return WriteArguments(out, argc, argv);
  }
  if (argc >= 2 && wcscmp(argv[1], L"version") == 0) return PrintVersion();
  if (argc >= 3 && wcscmp(argv[1], L"window") == 0) return ShowWindowUntilEnded(argv[2]);
  return 1;
}
