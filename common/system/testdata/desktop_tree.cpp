// Window trees shaped like the shell's, in a process of their own, for the
// Explorer utilities' tests:
//   zn_desktop_tree <report file> <list|smallicon> <item>...
// shows, topmost,
//   "Progman" > "SHELLDLL_DefView" > list view with the items (the desktop),
//   "CabinetWClass" > "SHELLDLL_DefView" > list view (an Explorer window),
//   "QvPlainWindow" > list view (no folder view),
// in the screen's bottom right corner,
// then writes the report: one line per shape, "<x> <y>" for the screen
// point of each item's centre and then of an empty spot, and the list view,
// folder view and frame window handles. Runs until ended.
#include <windows.h>

#include <commctrl.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace {

const int kWidth = 300;
const int kHeight = 200;

HWND Frame(const wchar_t* className, int x, int y) {
  WNDCLASSW cls = {};
  cls.lpfnWndProc = DefWindowProcW;
  cls.hInstance = GetModuleHandleW(nullptr);
  cls.lpszClassName = className;
  cls.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  RegisterClassW(&cls);
  return CreateWindowExW(WS_EX_TOPMOST, className, className, WS_POPUP | WS_VISIBLE, x, y, kWidth, kHeight,
                         nullptr, nullptr, cls.hInstance, nullptr);
}

HWND Child(const wchar_t* className, HWND parent, DWORD style) {
  if (wcscmp(className, WC_LISTVIEWW) != 0) {
    WNDCLASSW cls = {};
    cls.lpfnWndProc = DefWindowProcW;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = className;
    RegisterClassW(&cls);
  }
  return CreateWindowExW(0, className, L"", WS_CHILD | WS_VISIBLE | style, 0, 0, kWidth, kHeight, parent,
                         nullptr, GetModuleHandleW(nullptr), nullptr);
}

std::string Describe(HWND list, HWND view, HWND frame, int items) {
  std::string line;
  for (int i = 0; i < items; ++i) {
    RECT rect = {LVIR_LABEL, 0, 0, 0};
    SendMessageW(list, LVM_GETITEMRECT, i, reinterpret_cast<LPARAM>(&rect));
    POINT centre = {(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
    ClientToScreen(list, &centre);
    line += std::to_string(centre.x) + " " + std::to_string(centre.y) + " ";
  }
  POINT empty = {kWidth - 20, kHeight - 20};
  ClientToScreen(list, &empty);
  line += std::to_string(empty.x) + " " + std::to_string(empty.y) + " ";
  line += std::to_string(reinterpret_cast<uintptr_t>(list)) + " " +
          std::to_string(reinterpret_cast<uintptr_t>(view)) + " " +
          std::to_string(reinterpret_cast<uintptr_t>(frame)) + "\n";
  return line;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  INITCOMMONCONTROLSEX controls = {sizeof(controls), ICC_LISTVIEW_CLASSES};
  InitCommonControlsEx(&controls);
  const DWORD style = wcscmp(argv[2], L"smallicon") == 0 ? LVS_SMALLICON : LVS_LIST;
  std::vector<std::wstring> items(argv + 3, argv + argc);

  // In the screen's bottom right corner, away from where other tests' windows
  // usually open.
  const int left = GetSystemMetrics(SM_CXSCREEN) > 640 ? GetSystemMetrics(SM_CXSCREEN) - 640 : 0;
  const int top = GetSystemMetrics(SM_CYSCREEN) > 430 ? GetSystemMetrics(SM_CYSCREEN) - 430 : 0;
  std::string report;
  const struct {
    const wchar_t* frame;
    bool folderView;
    int x;
    int y;
  } shapes[] = {{L"Progman", true, left, top},
                {L"CabinetWClass", true, left + 320, top},
                {L"QvPlainWindow", false, left, top + 220}};
  for (const auto& shape : shapes) {
    HWND frame = Frame(shape.frame, shape.x, shape.y);
    HWND view = shape.folderView ? Child(L"SHELLDLL_DefView", frame, 0) : frame;
    HWND list = Child(WC_LISTVIEWW, view, style);
    if (frame == nullptr || list == nullptr) return 3;
    for (size_t i = 0; i < items.size(); ++i) {
      LVITEMW item = {};
      item.mask = LVIF_TEXT;
      item.iItem = static_cast<int>(i);
      item.pszText = &items[i][0];
      SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
    }
    UpdateWindow(frame);
    report += Describe(list, shape.folderView ? view : nullptr, frame, static_cast<int>(items.size()));
  }
  const std::wstring partial = std::wstring(argv[1]) + L".part";
  HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 4;
  DWORD written = 0;
  WriteFile(file, report.data(), static_cast<DWORD>(report.size()), &written, nullptr);
  CloseHandle(file);
  MoveFileW(partial.c_str(), argv[1]);

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}
