// qv_road_driver: stands in for the person at the run command's programs,
// from outside their processes (the UI test hooks act only on the calling
// thread's windows). Each command waits for a visible top-level window of a
// window class whose process runs a program from under <tree> (the road runs
// in the Wine session of the whole test suite, where other tests' programs
// show boxes and main windows of the same classes); exit code 0 when it did
// what it says, 1 when it timed out or failed.
//
//   qv_road_driver <tree> click-ok <class> <timeout ms>
//       clicks the OK button of a message box window ("确定": the skinned box
//       places it 131 pixels from the right edge and 28 from the bottom)
//   qv_road_driver <tree> capture <class> <png path> <timeout ms> <settle ms>
//       keeps what the screen shows of the window as PNG, after it has shown
//       above all others for <settle ms> and no other window lies over it;
//       fails when one still does, or when the capture stays one colour
//       (nothing painted) for as long as the window shows
//   qv_road_driver <tree> command <class> <id> <timeout ms>
//       posts WM_COMMAND with the id to the window, shown or hidden (the tray
//       menu's quit reaches a window closed to the tray)
//   qv_road_driver <tree> close <class> <timeout ms>
//       posts WM_CLOSE to the window (its close button)
//   qv_road_driver <tree> state <class>
//       prints "windows=N visible=N": the top-level windows of the class and
//       those of them shown; exit code 0
//   qv_road_driver <tree> await-front <class> <timeout ms>
//       waits until a shown window of the class is the foreground window

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/paneloom/ui_png_codec.h"

namespace {

// The folder whose programs' windows count; set once from the command line.
std::wstring g_tree;
// How long a capture waits for another test's window over the window to go,
// and then for the window to paint where it lay; and how long for a window
// that shows one colour to paint (a loaded machine paints it late), within
// the time the updater waits for the update list the road holds back.
constexpr DWORD kUncoverMs = 20000, kRepaintMs = 300, kPaintMs = 6000;

bool StartsWithNoCase(const std::wstring& text, const std::wstring& prefix) {
  return text.size() >= prefix.size() &&
         CompareStringOrdinal(text.c_str(), static_cast<int>(prefix.size()), prefix.c_str(),
                              static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL;
}

bool RunsFromTree(HWND window) {
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return false;
  wchar_t image[MAX_PATH * 2] = {};
  DWORD size = MAX_PATH * 2;
  const bool named = QueryFullProcessImageNameW(process, 0, image, &size) != FALSE;
  CloseHandle(process);
  return named && StartsWithNoCase(image, g_tree);
}

struct Search {
  const wchar_t* window_class;
  bool shown_only;
  std::vector<HWND> found;
};

BOOL CALLBACK MatchWindow(HWND window, LPARAM param) {
  Search* search = reinterpret_cast<Search*>(param);
  wchar_t name[256] = {};
  if (GetClassNameW(window, name, 256) == 0 || wcscmp(name, search->window_class) != 0) {
    return TRUE;
  }
  if ((search->shown_only && !IsWindowVisible(window)) || !RunsFromTree(window)) return TRUE;
  search->found.push_back(window);
  return TRUE;
}

std::vector<HWND> WindowsOfClass(const wchar_t* window_class, bool shown_only) {
  Search search = {window_class, shown_only, {}};
  EnumWindows(&MatchWindow, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

HWND WaitForWindow(const wchar_t* window_class, DWORD timeout_ms, bool shown_only = true) {
  const DWORD start = GetTickCount();
  do {
    const std::vector<HWND> found = WindowsOfClass(window_class, shown_only);
    if (!found.empty()) return found.front();
    Sleep(10);
  } while (GetTickCount() - start < timeout_ms);
  std::fwprintf(stderr, L"no %ls%ls window within %lu ms\n", shown_only ? L"visible " : L"",
                window_class, timeout_ms);
  return nullptr;
}

// Watched in one process, so that a moment in front is seen even when
// another window takes the front again right after.
bool AwaitFront(const wchar_t* window_class, DWORD timeout_ms) {
  const DWORD start = GetTickCount();
  do {
    const HWND front = GetForegroundWindow();
    for (HWND window : WindowsOfClass(window_class, true)) {
      if (window == front) return true;
    }
    Sleep(5);
  } while (GetTickCount() - start < timeout_ms);
  std::fwprintf(stderr, L"no %ls window in front within %lu ms\n", window_class, timeout_ms);
  return false;
}

bool ClickOk(HWND box) {
  RECT rect;
  if (!GetClientRect(box, &rect)) return false;
  const int x = rect.right - 131, y = rect.bottom - 28;
  const LPARAM at = MAKELPARAM(x, y);
  PostMessageW(box, WM_MOUSEMOVE, 0, at);
  PostMessageW(box, WM_LBUTTONDOWN, MK_LBUTTON, at);
  PostMessageW(box, WM_LBUTTONUP, 0, at);
  return true;
}

// Whether the window itself is what the screen shows at points spread over
// it: no other window lies above any of them.
bool ShowsOnTop(HWND window) {
  RECT rect;
  if (!GetWindowRect(window, &rect)) return false;
  for (int row = 0; row < 5; ++row) {
    for (int column = 0; column < 7; ++column) {
      const POINT at = {rect.left + (rect.right - rect.left) * (2 * column + 1) / 14,
                        rect.top + (rect.bottom - rect.top) * (2 * row + 1) / 10};
      HWND found = WindowFromPoint(at);
      if (found == nullptr || GetAncestor(found, GA_ROOT) != window) return false;
    }
  }
  return true;
}

// What the screen shows where the window is: the window as a person sees it,
// painted by its own process.
bool Capture(HWND window, const wchar_t* path) {
  RECT rect;
  if (!GetWindowRect(window, &rect)) return false;
  const int width = rect.right - rect.left, height = rect.bottom - rect.top;
  if (width <= 0 || height <= 0) return false;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  bool ok = false;
  if (bitmap != nullptr) {
    HGDIOBJ old = SelectObject(memory, bitmap);
    ok = BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY) != FALSE;
    SelectObject(memory, old);
  }
  Paneloom::UIPixels pixels;
  if (ok) {
    // One colour all over is not a window of ours: its paint did not reach
    // the screen, or another window still covers it.
    const auto* colour = static_cast<const uint32_t*>(bits);
    ok = std::any_of(colour, colour + static_cast<size_t>(width) * height,
                     [&](uint32_t c) { return (c & 0xFFFFFF) != (colour[0] & 0xFFFFFF); });
    if (!ok) std::fwprintf(stderr, L"the window showed one colour on the screen\n");
  }
  if (ok) {
    pixels.width = width;
    pixels.height = height;
    pixels.rgba.resize(static_cast<size_t>(width) * height * 4);
    const auto* bgra = static_cast<const uint8_t*>(bits);
    for (size_t i = 0; i < pixels.rgba.size(); i += 4) {
      pixels.rgba[i] = bgra[i + 2];
      pixels.rgba[i + 1] = bgra[i + 1];
      pixels.rgba[i + 2] = bgra[i];
      pixels.rgba[i + 3] = 255;
    }
  }
  if (bitmap != nullptr) DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  std::vector<uint8_t> png;
  if (!ok || !Paneloom::UIPngCodec::Encode(pixels, &png)) return false;
  FILE* file = _wfopen(path, L"wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(png.data(), 1, png.size(), file) == png.size();
  return std::fclose(file) == 0 && written;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Everything after the tree is the command.
  if (argc > 1) {
    g_tree = argv[1];
    if (!g_tree.empty() && g_tree.back() != L'\\') g_tree += L'\\';
    --argc;
    ++argv;
  }
  const std::wstring command = argc > 1 && g_tree.size() > 1 ? argv[1] : L"";
  if (command == L"click-ok" && argc == 4) {
    HWND box = WaitForWindow(argv[2], wcstoul(argv[3], nullptr, 10));
    if (box == nullptr) return 1;
    Sleep(300);  // the box takes input once its modal loop runs
    return ClickOk(box) ? 0 : 1;
  }
  if (command == L"capture" && argc == 6) {
    HWND window = WaitForWindow(argv[2], wcstoul(argv[4], nullptr, 10));
    if (window == nullptr) return 1;
    // The suite's other windows share the screen: the window is held above
    // them (without taking the focus) while it is read off the screen, and
    // read once no window of another test, topmost too, lies over it.
    SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
    Sleep(wcstoul(argv[5], nullptr, 10));
    const DWORD start = GetTickCount();
    bool clear = ShowsOnTop(window);
    while (!clear && IsWindowVisible(window) && GetTickCount() - start < kUncoverMs) {
      Sleep(20);
      clear = ShowsOnTop(window);
    }
    if (clear) Sleep(kRepaintMs);  // what lay over it is painted over again
    if (!clear) std::fwprintf(stderr, L"another window lay over the window\n");
    bool kept = clear && ShowsOnTop(window) && Capture(window, argv[3]);
    const DWORD painting = GetTickCount();
    while (clear && !kept && IsWindowVisible(window) && GetTickCount() - painting < kPaintMs) {
      Sleep(50);
      kept = ShowsOnTop(window) && Capture(window, argv[3]);
    }
    SetWindowPos(window, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    return kept ? 0 : 1;
  }
  if (command == L"command" && argc == 5) {
    HWND window = WaitForWindow(argv[2], wcstoul(argv[4], nullptr, 10), false);
    if (window == nullptr) return 1;
    return PostMessageW(window, WM_COMMAND, wcstoul(argv[3], nullptr, 10), 0) ? 0 : 1;
  }
  if (command == L"close" && argc == 4) {
    HWND window = WaitForWindow(argv[2], wcstoul(argv[3], nullptr, 10));
    if (window == nullptr) return 1;
    return PostMessageW(window, WM_CLOSE, 0, 0) ? 0 : 1;
  }
  if (command == L"state" && argc == 3) {
    std::printf("windows=%u visible=%u\n",
                static_cast<unsigned>(WindowsOfClass(argv[2], false).size()),
                static_cast<unsigned>(WindowsOfClass(argv[2], true).size()));
    return 0;
  }
  if (command == L"await-front" && argc == 4) {
    return AwaitFront(argv[2], wcstoul(argv[3], nullptr, 10)) ? 0 : 1;
  }
  std::fwprintf(stderr,
                L"usage: qv_road_driver <tree> click-ok <class> <ms> | <tree> capture <class> <png> "
                L"<ms> <settle ms> | <tree> command <class> <id> <ms> | <tree> close <class> <ms> | "
                L"<tree> state <class> | <tree> await-front <class> <ms>\n");
  return 2;
}
