/*
 * Turns the mouse position into a folder path. The window under the cursor must be a list view
 * inside a shell folder view; its hit test works on a record placed in the owning process, because
 * the message carries a bare pointer that the receiver follows in its own address space. A desktop
 * hit is resolved by reading the item's text back and joining it to the desktop folder, an
 * Explorer hit by walking the shell's open windows over COM until one shows the same view window.
 * The view handle and item index from the hit test are what link the two steps.
 */
#include "common/system/zn_explorer_utils.h"

#include <windows.h>

#include <commctrl.h>
#include <exdisp.h>
#include <ole2.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <shobjidl.h>

#include <vector>

#include "common/foundation/zn_file_name.h"
#include "common/foundation/zn_file_path_utils.h"
#include "common/system/internal/zn_com_ref.h"
#include "common/system/internal/zn_list_view_item_record.h"
#include "common/system/zn_shell_utils.h"

namespace ZnLib {

using internal::ComRef;

namespace {

// Allocating and freeing remote memory needs the VM operation right, the copies in and out need
// the write and read rights. One handle opened this way serves the whole exchange.
const DWORD kListViewProcessAccess =
    PROCESS_QUERY_INFORMATION | PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE;

const CLSID kShellWindowsClass = {0x9BA05972, 0xF6A8, 0x11CF, {0xA4, 0x42, 0x00, 0xA0, 0xC9, 0x0A, 0x8F, 0x39}};
const GUID kTopLevelBrowserService = {0x4C96BE40, 0x915C, 0x11CF, {0x99, 0xD3, 0x00, 0xAA, 0x00, 0x4A, 0xE8, 0x37}};

std::wstring ClassOf(HWND window) {
  wchar_t name[260] = {0};
  // The call gives 0 for a window that has gone, so the result is empty and simply matches no
  // class name.
  const int length = GetClassNameW(window, name, 260);
  return std::wstring(name, length > 0 ? length : 0);
}

// The process that owns a window, opened to read and write its memory.
class OwnerProcess {
 public:
  explicit OwnerProcess(HWND window) : handle_(nullptr) {
    DWORD id = 0;
    GetWindowThreadProcessId(window, &id);
    // The id stays 0 when the window no longer exists. The handle is then null, as it is when
    // access is refused, so callers test Get() before using it.
    if (id != 0) handle_ = OpenProcess(kListViewProcessAccess, FALSE, id);
  }
  ~OwnerProcess() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  OwnerProcess(const OwnerProcess&) = delete;
  OwnerProcess& operator=(const OwnerProcess&) = delete;
  HANDLE Get() const { return handle_; }

 private:
  HANDLE handle_;
};

// Memory committed in another process, freed on every path.
class RemoteBlock {
 public:
  // The process handle is borrowed, so the OwnerProcess must be declared before the block: locals
  // are destroyed in reverse order, and the release still needs an open handle.
  RemoteBlock(HANDLE process, size_t size)
      : process_(process), address_(VirtualAllocEx(process, nullptr, size, MEM_COMMIT, PAGE_READWRITE)) {}
  ~RemoteBlock() {
    // MEM_RELEASE demands a size of 0 and gives back the whole region.
    if (address_ != nullptr) VirtualFreeEx(process_, address_, 0, MEM_RELEASE);
  }
  RemoteBlock(const RemoteBlock&) = delete;
  RemoteBlock& operator=(const RemoteBlock&) = delete;
  void* Get() const { return address_; }
  bool Write(const void* bytes, size_t size) const {
    SIZE_T written = 0;
    return WriteProcessMemory(process_, address_, bytes, size, &written) && written == size;
  }
  bool Read(void* bytes, size_t size) const {
    SIZE_T got = 0;
    return ReadProcessMemory(process_, address_, bytes, size, &got) && got == size;
  }

 private:
  HANDLE process_;
  void* address_;
};

// The folder an Explorer window shows, or its item `item` when that is a
// folder; empty when the window's shell view is not `view`.
std::wstring PathOfExplorerWindow(IDispatch* window, HWND view, int item, bool& matched) {
  // Kept apart from the path, because the right window may show something without a folder path.
  // The caller stops at a match even when the text is empty.
  matched = false;
  ComRef<IServiceProvider> provider;
  if (FAILED(window->QueryInterface(IID_IServiceProvider, provider.OutVoid())) || provider.Get() == nullptr) {
    return std::wstring();
  }
  ComRef<IShellBrowser> browser;
  if (FAILED(provider->QueryService(kTopLevelBrowserService, IID_IShellBrowser, browser.OutVoid())) ||
      browser.Get() == nullptr) {
    return std::wstring();
  }
  ComRef<IShellView> shellView;
  if (FAILED(browser->QueryActiveShellView(shellView.Out())) || shellView.Get() == nullptr) {
    return std::wstring();
  }
  HWND shown = nullptr;
  // This comparison ties the COM side to the window found under the cursor; steps before it only
  // lead from the window object to its view.
  if (FAILED(shellView->GetWindow(&shown)) || shown != view) return std::wstring();
  matched = true;
  ComRef<IFolderView> folderView;
  if (FAILED(shellView->QueryInterface(IID_IFolderView, folderView.OutVoid())) || folderView.Get() == nullptr) {
    return std::wstring();
  }
  ComRef<IPersistFolder2> folder;
  if (FAILED(folderView->GetFolder(IID_IPersistFolder2, folder.OutVoid())) || folder.Get() == nullptr) {
    return std::wstring();
  }
  wchar_t path[MAX_PATH] = {0};
  if (item == -1) {
    LPITEMIDLIST current = nullptr;
    std::wstring result;
    // A virtual folder has an id list but no file system path; the conversion then fails and the
    // result stays empty.
    if (SUCCEEDED(folder->GetCurFolder(&current)) && current != nullptr && SHGetPathFromIDListW(current, path)) {
      result = path;
    }
    // Accepts null, so the failed and the successful call share this exit.
    CoTaskMemFree(current);
    return result;
  }
  LPITEMIDLIST child = nullptr;
  if (FAILED(folderView->Item(item, &child)) || child == nullptr) return std::wstring();
  std::wstring result;
  // The child id is relative to the folder shown, so only that folder's own IShellFolder can name
  // it.
  ComRef<IShellFolder> shellFolder;
  STRRET name = {};
  if (SUCCEEDED(folder->QueryInterface(IID_IShellFolder, shellFolder.OutVoid())) && shellFolder.Get() != nullptr &&
      SUCCEEDED(shellFolder->GetDisplayNameOf(child, SHGDN_FORPARSING, &name)) &&
      SUCCEEDED(StrRetToBufW(&name, child, path, MAX_PATH)) && ZNFilePathUtils::IsDirectory(path)) {
    result = path;
  }
  CoTaskMemFree(child);
  return result;
}

}  // namespace

bool ZNExplorerUtils::GetExplorerListViewFromCursorPos(HWND& view, HWND& listView, int& item, bool& onDesktop) {
  POINT cursor = {};
  if (!GetCursorPos(&cursor)) return false;
  HWND list = WindowFromPoint(cursor);
  if (list == nullptr || !IsWindow(list) || !IsWindowVisible(list)) return false;
  if (ClassOf(list) != L"SysListView32") return false;
  HWND found = nullptr;
  const HWND desktop = GetDesktopWindow();
  // Climbs from the list view towards the desktop window, since the folder view need not be the
  // direct parent. Running out of parents means a list view of some other program.
  for (HWND parent = GetParent(list); parent != nullptr && parent != desktop; parent = GetParent(parent)) {
    if (ClassOf(parent) == L"SHELLDLL_DefView") {
      found = parent;
      break;
    }
  }
  if (found == nullptr) return false;
  view = found;
  listView = list;
  onDesktop = ClassOf(GetParent(found)) == L"Progman";

  OwnerProcess owner(list);
  if (owner.Get() == nullptr) return false;
  POINT client = cursor;
  // LVM_HITTEST expects client coordinates, while the cursor position is in screen coordinates.
  ScreenToClient(list, &client);
  LVHITTESTINFO hit = {};
  hit.pt = client;
  hit.flags = LVHT_ONITEM;
  // The hit test record holds no pointers, so its layout is the same for 32-bit and 64-bit owners
  // and the local structure can be copied as it is.
  RemoteBlock remote(owner.Get(), sizeof(hit));
  if (remote.Get() == nullptr || !remote.Write(&hit, sizeof(hit))) return false;
  // The index comes back as the message result, so the record needn't be read back. SendMessageW
  // returns only after the list has handled the message, so the block may be freed afterwards.
  item = static_cast<int>(SendMessageW(list, LVM_HITTEST, 0, reinterpret_cast<LPARAM>(remote.Get())));
  return true;
}

std::wstring ZNExplorerUtils::GetDesktopItemPath(HWND listView, int item) {
  const std::wstring desktop = ZNShellUtils::GetCUDesktopDirectory();
  if (item == -1) return desktop;
  OwnerProcess owner(listView);
  bool owner64 = false;
  if (owner.Get() == nullptr || !internal::ProcessIs64Bit(owner.Get(), owner64)) return desktop;
  // Unlike the hit test record, the item record contains a pointer, so its size follows the
  // owner's word size. The text buffer sits right behind it: 40 + 524 bytes for a 32-bit owner, 56
  // + 524 for a 64-bit one.
  std::vector<unsigned char> block(internal::ItemLayoutFor(owner64).prefixSize + internal::kItemTextBytes);
  RemoteBlock remote(owner.Get(), block.size());
  if (remote.Get() == nullptr ||
      !internal::BuildItemTextRequest(owner64, reinterpret_cast<uintptr_t>(remote.Get()), block) ||
      !remote.Write(block.data(), block.size())) {
    return desktop;
  }
  SendMessageW(listView, LVM_GETITEMTEXTW, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(remote.Get()));
  if (!remote.Read(block.data(), block.size())) return desktop;
  const std::wstring text = internal::ItemTextOf(owner64, block);
  if (text.empty()) return desktop;
  const std::wstring path = ZNFileName::JoinFileName(desktop, text);
  // The label of a file, or one that matches no folder on disk, ends up at the desktop folder too.
  return ZNFilePathUtils::IsDirectory(path) ? path : desktop;
}

std::wstring ZNExplorerUtils::GetExplorerPathFromCursorPos() {
  ComRef<IUnknown> unknown;
  // The shell windows object is obtained before the cursor is looked at, so without it even a
  // desktop hit gives an empty text.
  if (CoCreateInstance(kShellWindowsClass, nullptr, CLSCTX_ALL, IID_IUnknown, unknown.OutVoid()) != S_OK ||
      unknown.Get() == nullptr || OleRun(unknown.Get()) != S_OK) {
    return std::wstring();
  }
  ComRef<IShellWindows> windows;
  if (unknown->QueryInterface(IID_IShellWindows, windows.OutVoid()) != S_OK || windows.Get() == nullptr) {
    return std::wstring();
  }
  HWND view = nullptr;
  HWND list = nullptr;
  int item = -1;
  bool onDesktop = false;
  if (!GetExplorerListViewFromCursorPos(view, list, item, onDesktop)) return std::wstring();
  if (onDesktop) return GetDesktopItemPath(list, item);
  long count = 0;
  if (FAILED(windows->get_Count(&count))) return std::wstring();
  for (long i = 0; i < count; ++i) {
    ComRef<IDispatch> window;
    // The call can succeed without giving an object, so the pointer is tested as well; such an
    // entry is skipped and the search goes on.
    if (FAILED(windows->Item(internal::IndexVariant(i), window.Out())) || window.Get() == nullptr) continue;
    bool matched = false;
    const std::wstring path = PathOfExplorerWindow(window.Get(), view, item, matched);
    if (matched) return path;
  }
  return std::wstring();
}

}  // namespace ZnLib
