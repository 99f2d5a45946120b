/*
 * Checks the cursor lookup against real windows of a helper process that provides a desktop-like,
 * an Explorer-like and a plain list view, so the hit test and item text really cross a process
 * border. The helper reports item positions and window handles in a text file; the tests move the
 * real cursor there and compare handles, index and path. A folder and a file are put on the
 * desktop first, because a path counts only when the folder exists on disk. The record layout is
 * checked separately on plain bytes, without windows.
 */
#include "common/system/zn_explorer_utils.h"

#include <windows.h>

#include <exdisp.h>
#include <ole2.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/system/internal/zn_list_view_item_record.h"
#include "common/system/zn_shell_utils.h"
#include "testing/scoped_temp_dir.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"
#include "testing/wait_until.h"

namespace {

using ZnLib::ZNExplorerUtils;
namespace internal = ZnLib::internal;

// Checks the bytes of the request for both word sizes. For a 32-bit owner at 0x00A10000 the text
// pointer is at offset 20 and must hold 0x00A10028, 40 bytes on; for a 64-bit owner it is at
// offset 24 and holds 0x00A10038, 56 bytes on.
TEST(ZNExplorerUtilsRecordTest, ItemRecordFollowsTheOwnersWordSize) {
  const struct {
    bool owner64;
    uint64_t address;
    bool built;
    size_t pointerAt;
    size_t pointerSize;
    size_t capacityAt;
    size_t size;
  } cases[] = {
      {false, 0x00A10000u, true, 20, 4, 24, 40 + 524},
      {true, 0x00A10000u, true, 24, 8, 32, 56 + 524},
      {true, 0x7FF612340000ull, true, 24, 8, 32, 56 + 524},
      // A 32-bit owner cannot hold this address: no cut pointer.
      {false, 0x100000000ull, false, 0, 0, 0, 0},
      {false, 0xFFFFFFF0ull, false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.owner64 ? "64-bit owner at " : "32-bit owner at ") << std::hex
                                    << c.address);
    std::vector<unsigned char> block;
    // The address 0xFFFFFFF0 fits 32 bits, but the text would start 40 bytes later at 0x100000018,
    // which doesn't. The pointer's value decides, not just the block's address.
    ASSERT_EQ(c.built, internal::BuildItemTextRequest(c.owner64, c.address, block));
    if (!c.built) continue;
    ASSERT_EQ(c.size, block.size());
    // Starts at zero because a 32-bit record fills only the low four bytes; on a little-endian
    // machine the rest must already be 0 for the comparison.
    uint64_t pointer = 0;
    std::memcpy(&pointer, &block[c.pointerAt], c.pointerSize);
    EXPECT_EQ(c.address + internal::ItemLayoutFor(c.owner64).prefixSize, pointer);
    int32_t capacity = 0;
    std::memcpy(&capacity, &block[c.capacityAt], sizeof(capacity));
    EXPECT_EQ(260, capacity);
    size_t nonZero = 0;
    for (unsigned char byte : block) nonZero += byte != 0;
    // The capacity 260 is 0x0104, which adds two non-zero bytes to those of the pointer.
    EXPECT_LE(nonZero, c.pointerSize + 2) << "everything else is zero";

    // Whatever the owner leaves in the buffer, the text ends inside it.
    const size_t prefix = internal::ItemLayoutFor(c.owner64).prefixSize;
    // Sets the low byte of each wide character and leaves the high byte 0, so all 262 characters
    // of the 524-byte buffer read as 'A' and none ends the text. Only 261 may come back.
    for (size_t i = prefix; i + 1 < block.size(); i += 2) block[i] = 'A';
    EXPECT_EQ(std::wstring(261, L'A'), internal::ItemTextOf(c.owner64, block));
    // Bytes 6 and 7 are the fourth character, so the text must now stop after three.
    block[prefix + 6] = 0;
    block[prefix + 7] = 0;
    EXPECT_EQ(L"AAA", internal::ItemTextOf(c.owner64, block));
  }
}

// The tree's report: per shape, item centres, an empty spot and handles.
struct Shape {
  std::vector<POINT> items;
  POINT empty = {};
  HWND list = nullptr;
  HWND view = nullptr;
  HWND frame = nullptr;
};

std::wstring TestProgram(const std::wstring& name) {
  wchar_t path[MAX_PATH] = {0};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder = path;
  // The + 1 keeps the backslash. If there were none, npos + 1 wraps to 0 and the bare name is
  // left.
  return folder.substr(0, folder.rfind(L'\\') + 1) + name;
}

// The shell-shaped windows in a process of their own, ended with the object.
class DesktopTree {
 public:
  // Gives up silently at the first failure and leaves shapes_ short, which Ready() then reports; a
  // constructor can't use the fatal assertions.
  DesktopTree(const wchar_t* mode, const std::vector<std::wstring>& items) {
    const std::wstring report = dir_.Join(L"report.txt");
    std::wstring commandLine = L"\"" + TestProgram(L"zn_desktop_tree.exe") + L"\" \"" + report + L"\" " + mode;
    for (const auto& item : items) commandLine += L" \"" + item + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    // CreateProcessW may write into the command line, so it gets the string's own buffer instead
    // of a constant one.
    if (!CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process_)) {
      return;
    }
    // The report's appearance is the signal that the helper's windows can be used; the wait ends
    // after 30 seconds.
    if (!qvtest::WaitUntil([&] { return GetFileAttributesW(report.c_str()) != INVALID_FILE_ATTRIBUTES; },
                           30000)) {
      return;
    }
    std::istringstream lines(qvtest::ReadFileBytes(report));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::vector<long long> numbers;
      long long number = 0;
      while (fields >> number) numbers.push_back(number);
      // With two items a line has 2 * 2 + 5 = 9 numbers: two points, the empty spot's x and y,
      // then the list, view and frame handles. A line of another length stops the reading.
      if (numbers.size() != items.size() * 2 + 5) return;
      Shape shape;
      for (size_t i = 0; i < items.size(); ++i) {
        shape.items.push_back({static_cast<LONG>(numbers[i * 2]), static_cast<LONG>(numbers[i * 2 + 1])});
      }
      const size_t at = items.size() * 2;
      shape.empty = {static_cast<LONG>(numbers[at]), static_cast<LONG>(numbers[at + 1])};
      // Window handles are valid across processes, so they can travel as plain numbers.
      shape.list = reinterpret_cast<HWND>(static_cast<uintptr_t>(numbers[at + 2]));
      shape.view = reinterpret_cast<HWND>(static_cast<uintptr_t>(numbers[at + 3]));
      shape.frame = reinterpret_cast<HWND>(static_cast<uintptr_t>(numbers[at + 4]));
      shapes_.push_back(shape);
    }
  }
  ~DesktopTree() {
    if (process_.hProcess != nullptr) {
      TerminateProcess(process_.hProcess, 0);
      // Waits for the end so that the old windows are gone before a test opens the next tree at
      // the cursor, and the process has let go of the report before dir_ is destroyed.
      WaitForSingleObject(process_.hProcess, 10000);
      CloseHandle(process_.hThread);
      CloseHandle(process_.hProcess);
    }
  }
  DesktopTree(const DesktopTree&) = delete;
  DesktopTree& operator=(const DesktopTree&) = delete;

  // The accessors below index shapes_ unchecked, so a test must assert this first. The order is
  // that of the report's lines.
  bool Ready() const { return shapes_.size() == 3; }
  const Shape& Desktop() const { return shapes_[0]; }
  const Shape& Explorer() const { return shapes_[1]; }
  const Shape& Plain() const { return shapes_[2]; }

 private:
  qvtest::ScopedTempDir dir_;
  PROCESS_INFORMATION process_ = {};
  std::vector<Shape> shapes_;
};

// A folder and a file of the test's own on the current user's desktop.
class DesktopItems {
 public:
  // The process id in the names keeps test programs that run at the same time apart. Creating the
  // desktop folder fails harmlessly when it is already there.
  DesktopItems()
      : desktop_(ZnLib::ZNShellUtils::GetCUDesktopDirectory()),
        folder_(L"qv-explorer-folder-" + std::to_wstring(GetCurrentProcessId())),
        file_(L"qv-explorer-file-" + std::to_wstring(GetCurrentProcessId()) + L".txt") {
    CreateDirectoryW(desktop_.c_str(), nullptr);
    CreateDirectoryW(FolderPath().c_str(), nullptr);
    qvtest::WriteFileBytes(desktop_ + L"\\" + file_, "x");
  }
  ~DesktopItems() {
    RemoveDirectoryW(FolderPath().c_str());
    DeleteFileW((desktop_ + L"\\" + file_).c_str());
  }
  DesktopItems(const DesktopItems&) = delete;
  DesktopItems& operator=(const DesktopItems&) = delete;

  const std::wstring& Desktop() const { return desktop_; }
  std::wstring FolderPath() const { return desktop_ + L"\\" + folder_; }
  // The order fixes the list view indexes the tests expect: the folder is item 0, the file item 1.
  std::vector<std::wstring> Names() const { return {folder_, file_}; }

 private:
  std::wstring desktop_;
  std::wstring folder_;
  std::wstring file_;
};

// Balances CoInitialize only when it succeeded. That includes S_FALSE, for an apartment already
// set up on this thread, which also needs its CoUninitialize.
class ScopedApartment {
 public:
  ScopedApartment() : result_(CoInitialize(nullptr)) {}
  ~ScopedApartment() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  ScopedApartment(const ScopedApartment&) = delete;
  ScopedApartment& operator=(const ScopedApartment&) = delete;

 private:
  HRESULT result_;
};

// The item starts at -2, which is neither an index nor the -1 of an empty spot, so an output that
// was not written shows up.
struct Hit {
  bool found = false;
  HWND view = nullptr;
  HWND list = nullptr;
  int item = -2;
  bool onDesktop = false;
};

// Moves the real cursor, as the lookup reads the position itself. The cursor stays there, and
// later calls in a test rely on it.
Hit HitAt(POINT point) {
  SetCursorPos(point.x, point.y);
  Hit hit;
  hit.found = ZNExplorerUtils::GetExplorerListViewFromCursorPos(hit.view, hit.list, hit.item, hit.onDesktop);
  return hit;
}

QV_STARTS_THREADS("ZNExplorerUtilsTest.DesktopItemsUnderTheCursorInAnotherProcess",
                  "reading a list view of another process starts threads (two, under Wine)");
TEST(ZNExplorerUtilsTest, DesktopItemsUnderTheCursorInAnotherProcess) {
  QV_REQUIRE_DISPLAY();
  ScopedApartment apartment;
  DesktopItems items;
  ASSERT_FALSE(items.Desktop().empty());
  // An icon view without an image list answers no hit test, so the list and
  // small-icon views are the ones used.
  for (const wchar_t* mode : {L"list", L"smallicon"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(mode)));
    DesktopTree tree(mode, items.Names());
    ASSERT_TRUE(tree.Ready());
    const Shape& desktop = tree.Desktop();
    const struct {
      const char* what;
      POINT point;
      int item;
      std::wstring path;
    } cases[] = {
        {"folder icon", desktop.items[0], 0, items.FolderPath()},
        {"file icon", desktop.items[1], 1, items.Desktop()},
        {"background", desktop.empty, -1, items.Desktop()},
    };
    // The file and the background lead to the same path, so the index is what tells these two
    // cases apart.
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const Hit hit = HitAt(c.point);
      ASSERT_TRUE(hit.found);
      EXPECT_EQ(desktop.view, hit.view);
      EXPECT_EQ(desktop.list, hit.list);
      EXPECT_EQ(c.item, hit.item);
      EXPECT_TRUE(hit.onDesktop);
      // Looks the windows up afresh from the position HitAt left, so the whole path from cursor to
      // folder is covered.
      EXPECT_EQ(c.path, ZNExplorerUtils::GetExplorerPathFromCursorPos());
    }
    EXPECT_EQ(items.FolderPath(), ZNExplorerUtils::GetDesktopItemPath(desktop.list, 0));
    EXPECT_EQ(items.Desktop(), ZNExplorerUtils::GetDesktopItemPath(desktop.list, 1));
    EXPECT_EQ(items.Desktop(), ZNExplorerUtils::GetDesktopItemPath(desktop.list, -1));
    EXPECT_EQ(items.Desktop(), ZNExplorerUtils::GetDesktopItemPath(desktop.list, 7)) << "no such item";

    // An Explorer-shaped window: found, not the desktop.
    const Hit explorer = HitAt(tree.Explorer().items[0]);
    ASSERT_TRUE(explorer.found);
    EXPECT_EQ(tree.Explorer().view, explorer.view);
    EXPECT_EQ(0, explorer.item);
    EXPECT_FALSE(explorer.onDesktop);

    // A list view outside any folder view, and no list view at all.
    RECT frame = {};
    GetWindowRect(desktop.frame, &frame);
    // Takes a point 10 pixels left of the frame when there is room: a left edge at 200 gives 190.
    // With a left edge at 5 it goes to the right of the frame instead.
    const POINT outside = {frame.left > 10 ? frame.left - 10 : frame.right + 330, frame.top + 10};
    for (POINT point : {tree.Plain().items[0], outside}) {
      SCOPED_TRACE(testing::Message() << point.x << "," << point.y);
      EXPECT_FALSE(HitAt(point).found);
      EXPECT_EQ(L"", ZNExplorerUtils::GetExplorerPathFromCursorPos());
    }
  }
}

// The helper's Explorer-like window passes the window class checks but isn't registered with the
// shell, so the search through the shell windows ends without a match.
TEST(ZNExplorerUtilsTest, ExplorerWindowNotAmongTheShellWindowsGivesNothing) {
  QV_REQUIRE_DISPLAY();
  ScopedApartment apartment;
  IShellWindows* windows = nullptr;
  long count = 0;
  const HRESULT created = CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_ALL, IID_IShellWindows,
                                           reinterpret_cast<void**>(&windows));
  ASSERT_TRUE(SUCCEEDED(created) && windows != nullptr) << std::hex << created;
  const HRESULT counted = windows->get_Count(&count);
  windows->Release();
  // The lookup also gives an empty text when the count fails, so the expectation at the end would
  // hold without the search having run. Hence this separate probe.
  if (FAILED(counted)) {
    QV_WINE_SHORTFALL("ShellWindows does not count its windows (" << std::hex << counted
                                                                   << "): the Explorer-window branch finds none");
  }
  DesktopItems items;
  DesktopTree tree(L"list", items.Names());
  ASSERT_TRUE(tree.Ready());
  SetCursorPos(tree.Explorer().items[0].x, tree.Explorer().items[0].y);
  EXPECT_EQ(L"", ZNExplorerUtils::GetExplorerPathFromCursorPos());
}

}  // namespace
