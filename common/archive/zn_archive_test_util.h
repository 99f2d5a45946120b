#ifndef COMMON_ARCHIVE_ZN_ARCHIVE_TEST_UTIL_H_
#define COMMON_ARCHIVE_ZN_ARCHIVE_TEST_UTIL_H_

// Fixtures shared by the packer and unpacker tests: a small tree on disk, a
// recording progress object and tree comparison.
#include <windows.h>
#include <shlobj.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/archive/zn_compress_progress.h"
#include "common/archive/zn_install_journal.h"
#include "common/archive/zn_meta_map.h"
#include "common/archive/zn_packer.h"
#include "common/archive/zn_sfx_install.h"
#include "common/foundation/zn_file_path_utils.h"
#include "testing/scoped_reg_key.h"
#include "testing/scoped_temp_dir.h"

namespace archive_test {

// Why the cases that pack with LZMA, or build records of megabytes, are left
// out of the emulated 32-bit run: seen there, the process finds only about
// 16 MB of its address space free in one piece, and the encoder's match
// finder alone asks for far more.
inline constexpr char kQemuAddressSpace[] =
    "under qemu-user this 32-bit process has only about 16 MB of address space free in one "
    "piece (Wine shows 1.9 GB of it as one reserved region), and the case needs more: the LZMA "
    "encoder ends with SZ_ERROR_MEM, building a 10 MiB record with bad_alloc";

using ZnLib::ZNCompressProgress;

// Records every notification; hooks let a test act at a point.
class Recorder : public ZNCompressProgress {
 public:
  void Begin() override { ++begins; }
  void NodeBegin(const ZnLib::ZNTocNode& node) override {
    ++nodeBegins;
    if (onNodeBegin) onNodeBegin(node);
  }
  void Percent(double total, double node) override {
    ++percents;
    lastTotal = total;
    lastNode = node;
    if (total < 0 || total > 100.0001 || node < 0 || node > 100.0001) badPercent = true;
  }
  void NodeEnd(const ZnLib::ZNTocNode&) override { ++nodeEnds; }
  void End(bool cancelled) override {
    ++ends;
    endCancelled = cancelled;
  }
  bool OnError(const ZNError& error) override {
    errors.push_back(error);
    return onErrorResult;
  }
  bool HasError(unsigned type) const {
    for (const auto& e : errors) {
      if (e.type == type) return true;
    }
    return false;
  }
  int begins = 0, nodeBegins = 0, percents = 0, nodeEnds = 0, ends = 0;
  bool endCancelled = false;
  bool badPercent = false;
  double lastTotal = -1, lastNode = -1;
  bool onErrorResult = false;
  std::vector<ZNError> errors;
  std::function<void(const ZnLib::ZNTocNode&)> onNodeBegin;
};

// The journal at `journal` as it stands now, read beside its writer (which
// holds it open for writing) through a copy at `snapshot`; false when it
// cannot be read.
inline bool ReadJournalBesideItsWriter(const std::wstring& journal, const std::wstring& snapshot,
                                       ZnLib::ZNInstallJournal::Contents& contents) {
  const HANDLE file = CreateFileW(journal.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::string bytes(1 << 20, '\0');
  DWORD got = 0;
  ReadFile(file, &bytes[0], static_cast<DWORD>(bytes.size()), &got, nullptr);
  CloseHandle(file);
  bytes.resize(got);
  qvtest::WriteFileBytes(snapshot, bytes);
  bool exists = false;
  return ZnLib::ZNInstallJournal::Read(snapshot, contents, exists);
}

// What a journal's step hook throws to stop an installation where a kill
// would: nothing after that step runs.
struct Killed {};
// The step KillAtStep stops an installation at.
inline unsigned g_killAt = 0;
inline void KillAtStep(unsigned step) {
  if (step == g_killAt) throw Killed();
}

// Installs `archive` into `folder` with `hook` told of each step of the
// journal; whether a step threw Killed. `done`: what the installation
// returned where it ran to its end.
inline bool InstallUntilKilled(const std::wstring& archive, const std::wstring& folder,
                               ZnLib::ZNInstallJournal::StepHook hook, bool* done = nullptr) {
  struct Unhook {
    ~Unhook() { ZnLib::ZNInstallJournal::SetStepHookForTesting(nullptr); }
  } unhook;
  ZnLib::ZNInstallJournal::SetStepHookForTesting(hook);
  bool killed = false;
  bool finished = false;
  try {
    ZnLib::ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
    if (installer.Load(false)) {
      finished = installer.Extract(folder);
    } else {
      ADD_FAILURE() << "the package does not load";
    }
  } catch (const Killed&) {
    killed = true;
  }
  if (done != nullptr) *done = finished;
  return killed;
}

inline std::string Pattern(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = (i / 4096) % 2 == 0 ? static_cast<char>("music score "[i % 12])
                                   : static_cast<char>(random());
  }
  return bytes;
}

inline FILETIME Time(unsigned long long value) {
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(value);
  time.dwHighDateTime = static_cast<DWORD>(value >> 32);
  return time;
}

inline void SetWriteTime(const std::wstring& path, unsigned long long value, bool folder = false) {
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, folder ? FILE_FLAG_BACKUP_SEMANTICS : 0,
                              nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, handle);
  const FILETIME time = Time(value);
  SetFileTime(handle, &time, &time, &time);
  CloseHandle(handle);
}

// Builds the source tree under root: Chinese names, empty files and
// folders, nesting, a file over three blocks, attributes and times.
inline void MakeTree(const std::wstring& root) {
  const std::wstring music = root + L"\\\u97f3\u4e50";
  CreateDirectoryW(music.c_str(), nullptr);
  CreateDirectoryW((root + L"\\\u7a7a\u6587\u4ef6\u5939").c_str(), nullptr);
  CreateDirectoryW((root + L"\\a").c_str(), nullptr);
  CreateDirectoryW((root + L"\\a\\b").c_str(), nullptr);
  ASSERT_TRUE(qvtest::WriteFileBytes(music + L"\\\u4e50\u8c31.txt", Pattern(1000, 1)));
  ASSERT_TRUE(qvtest::WriteFileBytes(music + L"\\empty.bin", ""));
  ASSERT_TRUE(qvtest::WriteFileBytes(root + L"\\big.dat", Pattern(3 * 1048576 + 7, 2)));
  ASSERT_TRUE(qvtest::WriteFileBytes(root + L"\\a\\b\\deep.txt", Pattern(70000, 3)));
  ASSERT_TRUE(qvtest::WriteFileBytes(root + L"\\flags.txt", "flags"));
  SetWriteTime(music + L"\\\u4e50\u8c31.txt", 132000000000000000ull);
  SetWriteTime(root + L"\\a\\b\\deep.txt", 131000000000000000ull);
  SetFileAttributesW((root + L"\\flags.txt").c_str(),
                     FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  SetWriteTime(root + L"\\a\\b", 130000000000000000ull, true);
}

// Calls visit(name, path, data) for each entry of `folder` but "." and "..".
template <typename Visit>
inline void ForEachEntry(const std::wstring& folder, Visit visit) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    visit(name, folder + L"\\" + name, data);
  } while (FindNextFileW(find, &data));
  FindClose(find);
}

// Clears read-only bits so the temporary folder can be removed.
inline void MakeWritable(const std::wstring& folder) {
  ForEachEntry(folder, [](const std::wstring&, const std::wstring& path, const WIN32_FIND_DATAW& data) {
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) MakeWritable(path);
  });
}

// Removes a folder tree, read-only entries included.
inline void RemoveTree(const std::wstring& folder) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = folder + L"\\" + name;
      SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(path);
      } else {
        DeleteFileW(path.c_str());
      }
    } while (FindNextFileW(find, &data));
    FindClose(find);
  }
  RemoveDirectoryW(folder.c_str());
}

struct Entry {
  bool folder;
  std::string bytes;
  DWORD attributes;
  unsigned long long writeTime;
};

// Relative path -> entry, for the whole tree below folder.
inline void Snapshot(const std::wstring& folder, const std::wstring& prefix,
                     std::map<std::wstring, Entry>& out) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring path = folder + L"\\" + name;
    const bool isFolder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    Entry entry{isFolder, isFolder ? std::string() : qvtest::ReadFileBytes(path),
                data.dwFileAttributes &
                    (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
                (static_cast<unsigned long long>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                    data.ftLastWriteTime.dwLowDateTime};
    out[prefix + name] = entry;
    if (isFolder) Snapshot(path, prefix + name + L"\\", out);
  } while (FindNextFileW(find, &data));
  FindClose(find);
}

// The tree below a folder, by relative path.
using Tree = std::map<std::wstring, Entry>;
inline Tree SnapshotOf(const std::wstring& folder) {
  Tree tree;
  Snapshot(folder, L"", tree);
  return tree;
}

inline ::testing::AssertionResult SameTree(const std::wstring& expected, const std::wstring& actual,
                                           bool folderTimes = true) {
  std::map<std::wstring, Entry> a, b;
  Snapshot(expected, L"", a);
  Snapshot(actual, L"", b);
  if (a.size() != b.size()) {
    return ::testing::AssertionFailure() << a.size() << " entries expected, " << b.size() << " found";
  }
  for (const auto& item : a) {
    auto found = b.find(item.first);
    const std::string name(item.first.begin(), item.first.end());
    if (found == b.end()) return ::testing::AssertionFailure() << "missing entry " << name;
    const Entry& x = item.second;
    const Entry& y = found->second;
    if (x.folder != y.folder || x.bytes != y.bytes) {
      return ::testing::AssertionFailure() << "content differs: " << name;
    }
    if (x.attributes != y.attributes) {
      return ::testing::AssertionFailure() << "attributes differ: " << name;
    }
    if (x.writeTime != y.writeTime && (folderTimes || !x.folder)) {
      return ::testing::AssertionFailure() << "write time differs: " << name;
    }
  }
  return ::testing::AssertionSuccess();
}

// Packs a staging folder's content as an installer package, with `meta` in
// its "znmeta" node when not empty.
inline ::testing::AssertionResult PackPackage(const std::wstring& staging, const std::wstring& archive,
                                              const std::map<std::wstring, std::wstring>& meta,
                                              ZnLib::ZNCompressCodeType codec) {
  ZnLib::ZNPacker packer(codec);
  if (!packer.LoadFolder(staging, false)) return ::testing::AssertionFailure() << "staging unreadable";
  if (!meta.empty()) {
    auto node = std::make_shared<ZnLib::ZNTocNode>(&packer.Toc(), ZnLib::ZN_NODE_INLINE);
    node->name = ZnLib::ZNMetaMap::NODE_NAME;
    if (!ZnLib::ZNMetaMap::Serial(meta, node->buffer)) return ::testing::AssertionFailure() << "metadata too long";
    packer.Toc().GetSubNodes().push_back(node);
  }
  if (!packer.Save(archive)) return ::testing::AssertionFailure() << "package not saved";
  return ::testing::AssertionSuccess();
}

// Writes `bytes` at `path`, making the folders on the way.
inline void WriteMakingFolders(const std::wstring& path, const std::string& bytes) {
  ZnLib::ZNFilePathUtils::CreateDirectories(path.substr(0, path.find_last_of(L'\\')));
  qvtest::WriteFileBytes(path, bytes);
}

// A package in `dir` of a.txt (`aSize` bytes of a pattern), b.txt and
// c.txt; its last task fails when asked to. Each kind is staged apart.
inline std::wstring PackThreeFiles(const qvtest::ScopedTempDir& dir, ZnLib::ZNCompressCodeType codec,
                                   bool failingTask, size_t aSize) {
  const std::wstring staging = dir.Join(failingTask ? L"staging-failing" : L"staging");
  WriteMakingFolders(staging + L"\\##install##\\a.txt", Pattern(aSize, 1));
  WriteMakingFolders(staging + L"\\##install##\\b.txt", "ours b");
  WriteMakingFolders(staging + L"\\##install##\\c.txt", "ours c");
  if (failingTask) WriteMakingFolders(staging + L"\\##tasks##.txt", "run nosuch-program.exe\r\n");
  const std::wstring archive = dir.Join(failingTask ? L"failing.znz" : L"package.znz");
  EXPECT_TRUE(PackPackage(staging, archive, {}, codec));
  return archive;
}

inline bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Text for messages and for package contents spelt in plain ASCII; any
// other character becomes '?'.
inline std::string Narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out += c < 128 ? static_cast<char>(c) : '?';
  return out;
}

// Content and marks of every entry; the first difference, or empty.
inline std::string Differs(const Tree& before, const Tree& after) {
  for (const auto& item : before) {
    auto found = after.find(item.first);
    if (found == after.end()) return Narrow(item.first) + " is gone";
    if (found->second.bytes != item.second.bytes) return Narrow(item.first) + " changed";
    if (found->second.attributes != item.second.attributes) return Narrow(item.first) + " lost its marks";
  }
  for (const auto& item : after) {
    if (before.count(item.first) == 0) return Narrow(item.first) + " is left behind";
  }
  return std::string();
}

// This user's desktop folder.
inline std::wstring Desktop() {
  wchar_t buffer[MAX_PATH + 1] = {0};
  SHGetSpecialFolderPathW(nullptr, buffer, CSIDL_DESKTOPDIRECTORY, FALSE);
  return buffer;
}

// The last element of `path` by its short name (the same where it has none).
inline std::wstring ShortName(const std::wstring& path) {
  wchar_t shortPath[MAX_PATH] = {};
  const DWORD length = GetShortPathNameW(path.c_str(), shortPath, MAX_PATH);
  return ZnLib::ZNFilePathUtils::FileName(length == 0 || length >= MAX_PATH ? path : std::wstring(shortPath));
}

// A folder of this test's on the desktop, gone with it.
class DesktopFolder {
 public:
  DesktopFolder() : name_(L"qvneighbours-" + std::to_wstring(GetCurrentProcessId())), path_(Desktop() + L"\\" + name_) {
    RemoveTree(path_);
    CreateDirectoryW(path_.c_str(), nullptr);
  }
  ~DesktopFolder() { RemoveTree(path_); }
  const std::wstring& Name() const { return name_; }
  const std::wstring& Path() const { return path_; }
  // The package's placeholder for it.
  std::wstring InPackage() const { return L"##my_desktop##\\" + name_; }
  std::string InTasks() const { return "##my_desktop##\\" + Narrow(name_); }

 private:
  std::wstring name_, path_;
};

inline std::string Utf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                       nullptr, nullptr);
  std::string out(static_cast<size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size, nullptr, nullptr);
  }
  return out;
}

// Appends the tree below an open key in the layout of `reg query /s`: the
// key's path, then a line per value (name, type, data), then its subkeys
// in the order the registry lists them. False, with the system's code in
// `error`, on any read that fails.
inline bool DumpKey(HKEY key, const std::wstring& path, std::string& out, LONG& error) {
  out += Utf8(path) + "\r\n";
  DWORD subKeys = 0, maxSubKey = 0, values = 0, maxName = 0, maxData = 0;
  error = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, &maxSubKey, nullptr, &values, &maxName,
                           &maxData, nullptr, nullptr);
  if (error != ERROR_SUCCESS) return false;
  for (DWORD i = 0; i < values; ++i) {
    std::wstring name(maxName + 1, L'\0');
    std::vector<BYTE> data(maxData + 2, 0);
    DWORD nameSize = maxName + 1, dataSize = maxData, type = 0;
    error = RegEnumValueW(key, i, &name[0], &nameSize, nullptr, &type, data.data(), &dataSize);
    if (error != ERROR_SUCCESS) return false;
    name.resize(nameSize);
    std::string text;
    if (type == REG_DWORD && dataSize == 4) {
      char number[16];
      DWORD value = 0;
      memcpy(&value, data.data(), 4);
      snprintf(number, sizeof(number), "0x%lx", static_cast<unsigned long>(value));
      text = number;
    } else if ((type == REG_SZ || type == REG_EXPAND_SZ) && dataSize % 2 == 0) {
      std::wstring wide(reinterpret_cast<const wchar_t*>(data.data()), dataSize / 2);
      while (!wide.empty() && wide.back() == L'\0') wide.pop_back();
      text = Utf8(wide);
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      for (DWORD b = 0; b < dataSize; ++b) {
        text += kHex[data[b] >> 4];
        text += kHex[data[b] & 15];
      }
    }
    out += "    " + (name.empty() ? std::string("(Default)") : Utf8(name)) + "    type " + std::to_string(type) +
           "    " + text + "\r\n";
  }
  out += "\r\n";
  for (DWORD i = 0; i < subKeys; ++i) {
    std::wstring name(maxSubKey + 1, L'\0');
    DWORD nameSize = maxSubKey + 1;
    error = RegEnumKeyExW(key, i, &name[0], &nameSize, nullptr, nullptr, nullptr, nullptr);
    if (error != ERROR_SUCCESS) return false;
    name.resize(nameSize);
    HKEY sub = nullptr;
    error = RegOpenKeyExW(key, name.c_str(), 0, KEY_READ, &sub);
    if (error != ERROR_SUCCESS) return false;
    const bool ok = DumpKey(sub, path + L"\\" + name, out, error);
    RegCloseKey(sub);
    if (!ok) return false;
  }
  return true;
}

// The whole tree below a key ("HKEY_CURRENT_USER\..." or
// "HKEY_LOCAL_MACHINE\..."), values and subkeys, read in this process; ""
// when the key is missing. Equal texts before an installation and after its
// uninstall mean the registry was given back. A read that fails for any
// other reason fails the calling test and gives a text that no tree has:
// a failure is never taken for a missing key. (This was `reg.exe query /s`,
// whose every failure, a start-up of reg.exe that failed under load
// included, read as a missing key.)
inline std::string RegQuery(const std::wstring& fullPath) {
  static const struct {
    const wchar_t* name;
    HKEY root;
  } kRoots[] = {{L"HKEY_CURRENT_USER\\", HKEY_CURRENT_USER}, {L"HKEY_LOCAL_MACHINE\\", HKEY_LOCAL_MACHINE}};
  for (const auto& root : kRoots) {
    const size_t length = wcslen(root.name);
    if (fullPath.compare(0, length, root.name) != 0) continue;
    HKEY key = nullptr;
    LONG error = RegOpenKeyExW(root.root, fullPath.c_str() + length, 0, KEY_READ, &key);
    if (error == ERROR_FILE_NOT_FOUND) return std::string();
    std::string out;
    if (error == ERROR_SUCCESS) {
      const bool ok = DumpKey(key, fullPath, out, error);
      RegCloseKey(key);
      if (ok) return out;
    }
    ADD_FAILURE() << "the registry key " << Utf8(fullPath) << " could not be read: error " << error;
    return "<unreadable: error " + std::to_string(error) + ">";
  }
  ADD_FAILURE() << "no registry root in " << Utf8(fullPath);
  return "<no root>";
}

}  // namespace archive_test

#endif  // COMMON_ARCHIVE_ZN_ARCHIVE_TEST_UTIL_H_
