#include "common/archive/zn_copy_zip.h"

#include <windows.h>

#include <psapi.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/archive/zn_archive_test_util.h"
#include "testing/failing_commits.h"
#include "testing/failing_reads.h"
#include "testing/failing_writes.h"
#include "testing/input_search.h"
#include "testing/scoped_temp_dir.h"

namespace {

using ZnLib::ZNCopyZip;
using ZnLib::ZNFileItem;
using archive_test::SnapshotOf;
using archive_test::Tree;

class ZNCopyZipTest : public ::testing::Test {
 protected:
  ~ZNCopyZipTest() override { archive_test::MakeWritable(dir_.Path()); }
  qvtest::ScopedTempDir dir_;
};

// The relative paths of a container's entries, in stored order.
std::vector<std::wstring> EntryPaths(const std::string& bytes) {
  std::vector<std::wstring> paths;
  unsigned count = 0;
  std::memcpy(&count, bytes.data() + 3, 4);
  for (unsigned i = 0; i < count; ++i) {
    ZNFileItem item;
    std::memcpy(&item, bytes.data() + 7 + i * sizeof(ZNFileItem), sizeof(item));
    paths.push_back(item.relativePath);
  }
  return paths;
}

// A container's file entries as its bytes say, read here rather than by the
// reader under test: an entry is 568 bytes (a 4-byte type, 260 UTF-16 path
// units, offset, size, attributes, three times) after the 7-byte header, and
// the files' bytes follow the table in entry order, each as long as its entry
// says. Each file's path is as Windows resolves it below the target (LandsAt).
// Stops at the first file the bytes cannot hold.
struct DeclaredFile {
  std::wstring path;  // as stored
  std::wstring key;
  std::string bytes;
};

// Where a stored relative path lands as Windows resolves a name below the
// target: "/" as "\\", no empty or "." elements, ".." taking the element
// before it away, a single trailing dot dropped from an element a separator
// follows and every trailing dot and blank from the last, case folded (names
// are compared without case). A blank ending an element a separator follows
// stays: that folder is another than the one without it.
std::wstring LandsAt(const std::wstring& path) {
  std::vector<std::wstring> elements;
  size_t start = 0;
  for (;;) {
    const size_t stop = path.find_first_of(L"\\/", start);
    std::wstring element =
        path.substr(start, stop == std::wstring::npos ? std::wstring::npos : stop - start);
    if (element == L"..") {
      if (!elements.empty() && elements.back() != L"..") {
        elements.pop_back();
      } else {
        elements.push_back(element);  // above the target
      }
    } else if (element != L".") {
      if (stop != std::wstring::npos) {
        if (!element.empty() && element.back() == L'.') element.pop_back();
      } else {
        while (!element.empty() && (element.back() == L'.' || element.back() == L' ')) {
          element.pop_back();
        }
      }
      for (wchar_t& c : element) c = static_cast<wchar_t>(std::towlower(c));
      if (!element.empty()) elements.push_back(element);
    }
    if (stop == std::wstring::npos) break;
    start = stop + 1;
  }
  std::wstring key;
  for (const std::wstring& element : elements) key += (key.empty() ? L"" : L"\\") + element;
  return key;
}

// The model above is where the file system puts a file: each spelling made
// as it is written (its folders named with the separator after them, as a
// writer names the folders a path passes through) lands at its key. The
// tree is read and removed through "\\?\" paths, which name a folder
// ending in a dot or a blank as it is.
TEST(ZNCopyZipLandingTest, TheModelOfAPathIsWhereTheFileSystemPutsIt) {
  const wchar_t* const spellings[] = {
      L"a.\\x",      L"a..\\x", L"a. \\x",     L"b \\x",      L"c\\z.",     L"c\\z . .",
      L"D.\\E.\\f", L"d\\.\\g", L"d\\e\\..\\h", L"i//j.",       L"k.\\\\l",
  };
  qvtest::ScopedTempDir dir;
  for (const wchar_t* spelling : spellings) {
    const std::wstring path = spelling;
    SCOPED_TRACE(std::string(path.begin(), path.end()));
    const std::wstring target = dir.Join(L"t");
    ASSERT_TRUE(CreateDirectoryW(target.c_str(), nullptr));
    for (size_t at = path.find_first_of(L"\\/"); at != std::wstring::npos;
         at = path.find_first_of(L"\\/", at + 1)) {
      CreateDirectoryW((target + L"\\" + path.substr(0, at + 1)).c_str(), nullptr);
    }
    ASSERT_TRUE(qvtest::WriteFileBytes(target + L"\\" + path, "x"));
    const std::wstring verbatim = L"\\\\?\\" + target;
    std::wstring landed;
    for (const auto& entry : SnapshotOf(verbatim)) {
      if (!entry.second.folder) landed = entry.first;
    }
    for (wchar_t& c : landed) c = static_cast<wchar_t>(std::towlower(c));
    EXPECT_EQ(LandsAt(path), landed);
    archive_test::RemoveTree(verbatim);
  }
}

std::vector<DeclaredFile> DeclaredFiles(const std::string& bytes) {
  std::vector<DeclaredFile> files;
  const auto number = [&](size_t at, size_t width) {
    unsigned long long value = 0;
    for (size_t i = 0; i < width; ++i) {
      value |= static_cast<unsigned long long>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    }
    return value;
  };
  constexpr size_t kHead = 7, kEntry = 568;
  if (bytes.size() < kHead) return files;
  const unsigned long long count = number(3, 4);
  if (count > (bytes.size() - kHead) / kEntry) return files;
  size_t data = kHead + static_cast<size_t>(count) * kEntry;
  for (size_t i = 0; i < count; ++i) {
    const size_t at = kHead + i * kEntry;
    if (number(at, 4) != 0) continue;  // only files own bytes
    DeclaredFile file;
    for (size_t unit = 0; unit < 260; ++unit) {
      const wchar_t c = static_cast<wchar_t>(number(at + 4 + 2 * unit, 2));
      if (c == L'\0') break;
      file.path += c;
    }
    file.key = LandsAt(file.path);
    const unsigned long long size = number(at + 532, 8);
    if (size > bytes.size() - data) break;
    file.bytes = bytes.substr(data, static_cast<size_t>(size));
    data += static_cast<size_t>(size);
    files.push_back(std::move(file));
  }
  return files;
}

// Each entry's path in its slot of 260 UTF-16 units (after the 4-byte type
// of an entry of 568 bytes), for the search to edit in place.
std::vector<qvtest::InputSearch::TextField> EntryPathFields(const std::string& bytes) {
  std::vector<qvtest::InputSearch::TextField> paths;
  constexpr size_t kHead = 7, kEntry = 568, kSlot = 520;
  if (bytes.size() < kHead) return paths;
  unsigned count = 0;
  std::memcpy(&count, bytes.data() + 3, 4);
  for (size_t i = 0; i < count && kHead + (i + 1) * kEntry <= bytes.size(); ++i) {
    const size_t at = kHead + i * kEntry + 4;
    size_t size = 0;
    while (size < kSlot && (bytes[at + size] != '\0' || bytes[at + size + 1] != '\0')) size += 2;
    paths.push_back({at, size, 2, {}, kSlot});
  }
  return paths;
}

// The same names, kinds, bytes and attributes, and the same write times for
// files (a folder's changes with what is added to it and removed again).
bool SameTrees(const Tree& a, const Tree& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
           return x.first == y.first && x.second.folder == y.second.folder &&
                  x.second.bytes == y.second.bytes && x.second.attributes == y.second.attributes &&
                  (x.second.folder || x.second.writeTime == y.second.writeTime);
         });
}

TEST_F(ZNCopyZipTest, TreeRoundTripsWithTimesAndAttributes) {
  const std::wstring source = dir_.Join(L"source");
  CreateDirectoryW(source.c_str(), nullptr);
  archive_test::MakeTree(source);
  const std::wstring container = dir_.Join(L"tree.uiz");
  ZNCopyZip packer;
  ASSERT_TRUE(packer.Compress(source, container, false));
  ZNCopyZip unpacker;
  ASSERT_TRUE(unpacker.Extract(container, dir_.Join(L"out")));
  // Folder times are not kept by this container.
  EXPECT_TRUE(archive_test::SameTree(source, dir_.Join(L"out"), false));

  // With the folder itself: its name leads every path.
  ASSERT_TRUE(packer.Compress(source, container, true));
  for (const auto& path : EntryPaths(qvtest::ReadFileBytes(container))) {
    EXPECT_EQ(0u, path.rfind(L"\\source", 0));
  }
  ASSERT_TRUE(unpacker.Extract(container, dir_.Join(L"out2")));
  EXPECT_TRUE(archive_test::SameTree(source, dir_.Join(L"out2\\source"), false));
}

TEST_F(ZNCopyZipTest, OrderDotFoldersEmptyContainerAndFlashPath) {
  const std::wstring source = dir_.Join(L"s");
  CreateDirectoryW(source.c_str(), nullptr);
  const std::wstring container = dir_.Join(L"c.uiz");
  ZNCopyZip zip;
  ASSERT_TRUE(zip.Compress(source, container, false));
  EXPECT_EQ(std::string("UIZ\0\0\0\0", 7), qvtest::ReadFileBytes(container));
  ASSERT_TRUE(zip.Extract(container, dir_.Join(L"empty")));

  qvtest::WriteFileBytes(source + L"\\a", "A");
  CreateDirectoryW((source + L"\\sub").c_str(), nullptr);
  qvtest::WriteFileBytes(source + L"\\sub\\b", "B");
  CreateDirectoryW((source + L"\\.cache").c_str(), nullptr);
  qvtest::WriteFileBytes(source + L"\\.cache\\hidden", "H");
  qvtest::WriteFileBytes(source + L"\\sub\\.cache", "file");
  qvtest::WriteFileBytes(source + L"\\one.swf", "1");
  qvtest::WriteFileBytes(source + L"\\sub\\two.SWF", "2");
  ASSERT_TRUE(zip.Compress(source, container, false));
  const auto paths = EntryPaths(qvtest::ReadFileBytes(container));
  std::map<std::wstring, size_t> at;
  for (size_t i = 0; i < paths.size(); ++i) at[paths[i]] = i;
  EXPECT_EQ(0u, at.count(L".cache"));
  EXPECT_EQ(0u, at.count(L".cache\\hidden"));
  ASSERT_EQ(1u, at.count(L"sub\\.cache"));
  EXPECT_LT(at[L"sub\\b"], at[L"sub"]);
  EXPECT_LT(at[L"sub"], at[L"a"]);
  ZNCopyZip reader;
  ASSERT_TRUE(reader.Extract(container, dir_.Join(L"o")));
  EXPECT_EQ("B", qvtest::ReadFileBytes(dir_.Join(L"o\\sub\\b")));
  // Entries deeper first: the root's one.swf comes last.
  EXPECT_EQ(dir_.Join(L"o\\one.swf"), reader.GetFlashPath());
}

// An entry holds 259 characters and its terminator; longer paths refuse the
// container instead of being cut.
TEST_F(ZNCopyZipTest, RelativePathsLongerThanTheEntryAreRefused) {
  for (size_t length : {259u, 260u}) {
    SCOPED_TRACE(length);
    const std::wstring source = dir_.Join(L"long" + std::to_wstring(length));
    const std::wstring folder = std::wstring(200, L'd');
    CreateDirectoryW(source.c_str(), nullptr);
    ASSERT_TRUE(CreateDirectoryW((source + L"\\" + folder).c_str(), nullptr));
    const std::wstring relative = folder + L"\\" + std::wstring(length - folder.size() - 1, L'f');
    ASSERT_TRUE(qvtest::WriteFileBytes(source + L"\\" + relative, "x"));
    const std::wstring container = dir_.Join(L"long" + std::to_wstring(length) + L".uiz");
    ZNCopyZip zip;
    EXPECT_EQ(length < ZNFileItem::PATH_UNITS, zip.Compress(source, container, false));
    if (length < ZNFileItem::PATH_UNITS) {
      ASSERT_TRUE(zip.Extract(container, dir_.Join(L"o")));
      EXPECT_EQ("x", qvtest::ReadFileBytes(dir_.Join(L"o\\") + relative));
    }
  }
}

// The same container with entry `index`'s size and data offset replaced.
std::string WithEntry(std::string bytes, size_t index, unsigned long long size,
                      unsigned long long offset) {
  const size_t at = 7 + index * sizeof(ZNFileItem);
  std::memcpy(&bytes[at + offsetof(ZNFileItem, size)], &size, 8);
  std::memcpy(&bytes[at + offsetof(ZNFileItem, dataOffset)], &offset, 8);
  return bytes;
}

std::string Container(const std::vector<std::pair<std::wstring, std::string>>& files,
                      long long count = -1) {
  std::string head("UIZ");
  const unsigned n = count < 0 ? static_cast<unsigned>(files.size()) : static_cast<unsigned>(count);
  head.append(reinterpret_cast<const char*>(&n), 4);
  std::string data;
  for (const auto& file : files) {
    ZNFileItem item;
    std::wmemcpy(item.relativePath, file.first.c_str(),
                 std::min<size_t>(file.first.size() + 1, ZNFileItem::PATH_UNITS));
    item.size = file.second.size();
    item.attributes = FILE_ATTRIBUTE_NORMAL;
    head.append(reinterpret_cast<const char*>(&item), sizeof(item));
    data += file.second;
  }
  return head + data;
}

TEST_F(ZNCopyZipTest, ContainersThatLeaveTheTargetWriteNothing) {
  const std::wstring unterminated(ZNFileItem::PATH_UNITS + 5, L'x');
  struct Case {
    const char* what;
    std::string bytes;
  } const cases[] = {
      {"bad magic", "UXZ" + Container({{L"ok", "1"}}).substr(3)},
      {"parent element", Container({{L"ok", "1"}, {L"..\\escape", "2"}})},
      {"nested parent", Container({{L"ok", "1"}, {L"a\\..\\..\\escape", "2"}})},
      {"slash parent", Container({{L"ok", "1"}, {L"a/../../escape", "2"}})},
      {"dot element", Container({{L"ok", "1"}, {L".\\x", "2"}})},
      {"drive", Container({{L"ok", "1"}, {L"C:\\escape", "2"}})},
      {"stream", Container({{L"ok", "1"}, {L"x:stream", "2"}})},
      {"console device", Container({{L"ok", "1"}, {L"CON", "2"}})},
      {"device with an extension", Container({{L"ok", "1"}, {L"d\\nul.txt", "2"}})},
      {"device folder", Container({{L"ok", "1"}, {L"Prn\\x", "2"}})},
      {"no terminator", Container({{L"ok", "1"}, {unterminated, "2"}})},
      {"count past the file", Container({{L"ok", "1"}}, 0x100000)},
      {"huge count", Container({{L"ok", "1"}}, 0xFFFFFFF0)},
      {"the largest count", Container({{L"ok", "1"}}, 0xFFFFFFFF)},
      // 2^29 entries of 568 bytes: 71 x 2^32, which is 0 in 32 bits.
      {"a table that wraps to 0 at 2^32", Container({{L"ok", "1"}}, 0x20000000)},
      {"one entry, no table", Container({}, 1)},
      // Sizes the bytes behind the table cannot hold: the first file would
      // be whole, the second cut short.
      {"the largest size", WithEntry(Container({{L"ok", "1"}, {L"x", "22"}}), 1, ~0ull, 0)},
      {"one byte more than the file", WithEntry(Container({{L"ok", "1"}, {L"x", "22"}}), 1, 3, 0)},
      {"a file cut short", Container({{L"ok", "1"}, {L"x", "22"}}).substr(0, 7 + 2 * 568 + 2)},
      // 1 + (2^64 - 1) wraps to 0: the sum must not.
      {"sizes whose sum wraps at 2^64",
       WithEntry(Container({{L"ok", "1"}, {L"x", ""}}), 1, ~0ull, 0)},
      // Entries that could not all be written: each would fail (or write
      // over the one before) once the first file was written.
      {"a file with no name", Container({{L"ok", "1"}, {L"d\\", "2"}})},
      {"a file named twice", Container({{L"ok", "1"}, {L"OK", "2"}})},
      {"a file where a folder is needed", Container({{L"ok", "1"}, {L"ok/x", "2"}})},
      {"a file where a folder is needed, a name between them",
       Container({{L"ok", "1"}, {L"ok.b", "3"}, {L"OK\\x", "2"}})},
      {"a name no file may hold", Container({{L"ok", "1"}, {L"a*b", "2"}})},
      {"half a surrogate pair", Container({{L"ok", "1"}, {L"a\xDD72", "2"}})},
  };
  const std::wstring work = dir_.Join(L"work");
  CreateDirectoryW(work.c_str(), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::wstring container = dir_.Join(L"bad.uiz");
    ASSERT_TRUE(qvtest::WriteFileBytes(container, c.bytes));
    ZNCopyZip zip;
    EXPECT_FALSE(zip.Extract(container, work + L"\\t"));
    const Tree written = SnapshotOf(work);
    EXPECT_TRUE(written.empty()) << "something was written";
  }
  // The same container with plain paths works, truncated data does not.
  // The data offsets are not read: one pointing at itself or past the end
  // changes nothing.
  const std::string good = WithEntry(WithEntry(Container({{L"ok", "1"}, {L"d\\x", "22"}}), 0,
                                               1, 7 + offsetof(ZNFileItem, dataOffset)),
                                     1, 2, ~0ull);
  ASSERT_TRUE(qvtest::WriteFileBytes(dir_.Join(L"good.uiz"), good));
  ZNCopyZip zip;
  EXPECT_TRUE(zip.Extract(dir_.Join(L"good.uiz"), work + L"\\t"));
  EXPECT_EQ("1", qvtest::ReadFileBytes(work + L"\\t\\ok"));
  EXPECT_EQ("22", qvtest::ReadFileBytes(work + L"\\t\\d\\x"));
  ASSERT_TRUE(qvtest::WriteFileBytes(dir_.Join(L"short.uiz"), good.substr(0, good.size() - 1)));
  EXPECT_FALSE(zip.Extract(dir_.Join(L"short.uiz"), work + L"\\u"));
}

// A container that fails only once its last file is read or written, put in
// place, or whose last file the target refuses, over a target that holds older
// versions of the first files and a file of its own: the target is as it
// was, with no file or folder added.
TEST_F(ZNCopyZipTest, AFailurePartWayLeavesTheTargetAsItWas) {
  const std::string bytes =
      Container({{L"ok", "new one"}, {L"d\\x", "new two"}, {L"e\\f\\last", "the last file"}});
  const std::wstring container = dir_.Join(L"c.uiz");
  ASSERT_TRUE(qvtest::WriteFileBytes(container, bytes));
  const std::wstring target = dir_.Join(L"target");
  const unsigned long long inTheLast = bytes.size() - 8;
  enum Fault { kNone, kCutShort, kReadFault, kDiskFull, kLastMoveFails };
  struct Case {
    const char* what;
    Fault fault;
    std::function<void()> prepare;  // besides the older files
  } const cases[] = {
      {"the container cut short in the last file", kCutShort, [] {}},
      {"a read fault in the last file", kReadFault, [] {}},
      {"the disk full in the last file", kDiskFull, [] {}},
      // The first two files are in place by then, over the older ones.
      {"the move that puts the last file in place failing", kLastMoveFails, [] {}},
      {"a read-only file where the last goes", kNone,
       [&] {
         CreateDirectoryW((target + L"\\e").c_str(), nullptr);
         CreateDirectoryW((target + L"\\e\\f").c_str(), nullptr);
         qvtest::WriteFileBytes(target + L"\\e\\f\\last", "mine");
         SetFileAttributesW((target + L"\\e\\f\\last").c_str(), FILE_ATTRIBUTE_READONLY);
       }},
      {"a folder where the last goes", kNone,
       [&] {
         for (const wchar_t* folder : {L"\\e", L"\\e\\f", L"\\e\\f\\last"}) {
           CreateDirectoryW((target + folder).c_str(), nullptr);
         }
         qvtest::WriteFileBytes(target + L"\\e\\f\\last\\inside", "in");
       }},
      {"a file where its folder goes", kNone,
       [&] { qvtest::WriteFileBytes(target + L"\\e", "e"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CreateDirectoryW(target.c_str(), nullptr);
    CreateDirectoryW((target + L"\\d").c_str(), nullptr);
    ASSERT_TRUE(qvtest::WriteFileBytes(target + L"\\ok", "old one"));
    ASSERT_TRUE(qvtest::WriteFileBytes(target + L"\\d\\x", "old two, longer"));
    ASSERT_TRUE(qvtest::WriteFileBytes(target + L"\\mine", "not in the container"));
    SetFileAttributesW((target + L"\\d\\x").c_str(), FILE_ATTRIBUTE_HIDDEN);
    c.prepare();
    const Tree before = SnapshotOf(target);
    {
      std::optional<qvtest::ScopedFileEndAt> cutShort;
      std::optional<qvtest::ScopedReadFailureAt> readFault;
      std::optional<qvtest::ScopedWriteFailureAfter> diskFull;
      std::optional<qvtest::ScopedCommitFailureUnder> lastMove;
      if (c.fault == kCutShort) cutShort.emplace(inTheLast);
      if (c.fault == kReadFault) readFault.emplace(inTheLast);
      if (c.fault == kDiskFull) diskFull.emplace(7 + 7 + 5);
      if (c.fault == kLastMoveFails) {
        lastMove.emplace(target, qvtest::ScopedCommitFailureUnder::Step::kMove, 2);
      }
      ZNCopyZip zip;
      EXPECT_FALSE(zip.Extract(container, target));
    }
    EXPECT_TRUE(SameTrees(before, SnapshotOf(target))) << "the target changed";
    archive_test::MakeWritable(target);
    archive_test::RemoveTree(target);
  }
  // Without a fault the same container replaces the older file.
  CreateDirectoryW(target.c_str(), nullptr);
  ASSERT_TRUE(qvtest::WriteFileBytes(target + L"\\ok", "old one"));
  ZNCopyZip zip;
  ASSERT_TRUE(zip.Extract(container, target));
  EXPECT_EQ("new one", qvtest::ReadFileBytes(target + L"\\ok"));
  EXPECT_EQ("the last file", qvtest::ReadFileBytes(target + L"\\e\\f\\last"));
  EXPECT_EQ(6u, SnapshotOf(target).size());  // ok, d, d\x, e, e\f, e\f\last
}

// Stored paths the file system reads as plain ones, a doubled or trailing
// separator, and a path just short of MAX_PATH once joined to the target,
// extract as they are written: nothing the writing adds beside a file may
// make a path the target takes refuse the container.
TEST_F(ZNCopyZipTest, PathsSpelledLooselyOrNearTheLimitExtract) {
  const std::wstring target = dir_.Join(L"t");
  // 259 units in all: the longest path a plain call takes.
  const size_t room = MAX_PATH - 1 - target.size() - 1;
  ASSERT_GT(room, 20u);
  const std::wstring longName(room, L'n');
  struct Case {
    const char* what;
    std::wstring path;
    bool folder;
    std::wstring lands;  // below the target
  } const cases[] = {
      {"a doubled separator", L"a\\\\b", false, L"a\\b"},
      {"a folder with a trailing separator", L"e\\", true, L"e"},
      {"a folder with a doubled separator", L"f\\\\g", true, L"f\\g"},
      {"a file near the limit", longName, false, longName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = Container({{c.path, c.folder ? "" : "x"}});
    if (c.folder) {
      const unsigned folder = ZNFileItem::TYPE_FOLDER;
      std::memcpy(&bytes[7 + offsetof(ZNFileItem, type)], &folder, sizeof(folder));
    }
    const std::wstring container = dir_.Join(L"c.uiz");
    ASSERT_TRUE(qvtest::WriteFileBytes(container, bytes));
    ZNCopyZip zip;
    EXPECT_TRUE(zip.Extract(container, target));
    const Tree written = SnapshotOf(target);
    const auto landed = written.find(c.lands);
    EXPECT_TRUE(landed != written.end() && landed->second.folder == c.folder) << "not extracted";
    archive_test::MakeWritable(target);
    archive_test::RemoveTree(target);
  }
}

// Entries may carry the names the extraction gives the files it writes
// beside their places or sets aside ("<name>.<process>-<n>.part" and
// ".old"; the process is known and the count starts low): each entry still
// lands whole at its own path. A run of guesses covers where the count
// stands; the part guesses come before the file they aim at, the set-aside
// ones after the replaced file, as those names are taken in entry order.
TEST_F(ZNCopyZipTest, EntriesNamedLikeTheFilesWrittenBesideThemLandWhole) {
  const std::wstring pid = std::to_wstring(GetCurrentProcessId());
  const auto guesses = [&](const std::wstring& name, const wchar_t* suffix, unsigned from,
                           unsigned count) {
    std::vector<std::pair<std::wstring, std::string>> files;
    for (unsigned n = from; n < from + count; ++n) {
      files.push_back({name + L"." + pid + L"-" + std::to_wstring(n) + suffix,
                       "guess " + std::to_string(n)});
    }
    return files;
  };
  auto parts = guesses(L"a", L".part", 64, 64);
  parts.push_back({L"a", "the real a"});
  std::vector<std::pair<std::wstring, std::string>> asides = {{L"x", "the new x"}};
  for (const auto& file : guesses(L"x", L".old", 256, 256)) asides.push_back(file);
  const std::wstring target = dir_.Join(L"t");
  for (const auto& files : {parts, asides}) {
    CreateDirectoryW(target.c_str(), nullptr);
    ASSERT_TRUE(qvtest::WriteFileBytes(target + L"\\x", "the old x"));
    const std::wstring container = dir_.Join(L"c.uiz");
    ASSERT_TRUE(qvtest::WriteFileBytes(container, Container(files)));
    ZNCopyZip zip;
    ASSERT_TRUE(zip.Extract(container, target));
    const Tree written = SnapshotOf(target);
    size_t wrong = 0;
    for (const auto& file : files) {
      const auto landed = written.find(file.first);
      if (landed == written.end() || landed->second.bytes != file.second) {
        if (wrong++ == 0) {
          ADD_FAILURE() << "first wrong: " << std::string(file.first.begin(), file.first.end());
        }
      }
    }
    EXPECT_EQ(0u, wrong);
    archive_test::MakeWritable(target);
    archive_test::RemoveTree(target);
  }
}

// Files already beside the places under those names (left by an earlier
// run that stopped part-way, whose process number came round again) are
// another's: the extraction neither refuses nor touches them.
TEST_F(ZNCopyZipTest, FilesAlreadyUnderTheNamesWrittenBesideAreLeftAlone) {
  const std::wstring pid = std::to_wstring(GetCurrentProcessId());
  const std::wstring target = dir_.Join(L"t");
  CreateDirectoryW(target.c_str(), nullptr);
  ASSERT_TRUE(qvtest::WriteFileBytes(target + L"\\x", "the old x"));
  for (unsigned n = 0; n < 64; ++n) {
    for (const wchar_t* name : {L"\\x.", L"\\y."}) {
      for (const wchar_t* suffix : {L".part", L".old"}) {
        ASSERT_TRUE(qvtest::WriteFileBytes(target + name + pid + L"-" + std::to_wstring(n) + suffix,
                                           "left"));
      }
    }
  }
  const Tree before = SnapshotOf(target);
  const std::wstring container = dir_.Join(L"c.uiz");
  ASSERT_TRUE(qvtest::WriteFileBytes(container, Container({{L"x", "new x"}, {L"y", "new y"}})));
  ZNCopyZip zip;
  EXPECT_TRUE(zip.Extract(container, target));
  Tree after = SnapshotOf(target);
  EXPECT_EQ("new x", after[L"x"].bytes);
  EXPECT_EQ("new y", after[L"y"].bytes);
  after.erase(L"y");
  after[L"x"] = before.at(L"x");
  EXPECT_TRUE(SameTrees(before, after)) << "a file left beside changed";
}

// Checking that the entries land apart takes memory in step with the table:
// paths 128 folders deep, each below a top folder of its own, must not cost
// every folder each passes through (40 KB an entry, 160 MB for these).
TEST_F(ZNCopyZipTest, DeepTablesAreCheckedInMemoryOfTheirSize) {
  std::wstring deep;
  while (3 + deep.size() + 2 < ZNFileItem::PATH_UNITS) deep += L"\\a";
  const wchar_t letters[] = L"0123456789abcdefghijklmnopqrstuvwxyz";
  std::vector<std::pair<std::wstring, std::string>> files;
  for (unsigned i = 0; i < 4000; ++i) {
    const std::wstring top{letters[i % 36], letters[i / 36 % 36], letters[i / 1296]};
    files.push_back({top + deep, ""});
  }
  // The last file's byte is missing: the container is refused after the
  // check, with nothing written.
  const std::wstring container = dir_.Join(L"deep.uiz");
  ASSERT_TRUE(
      qvtest::WriteFileBytes(container, WithEntry(Container(files), files.size() - 1, 1, 0)));
  files.clear();
  PROCESS_MEMORY_COUNTERS before = {}, after = {};
  ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), &before, sizeof(before)));
  {
    ZNCopyZip zip;
    EXPECT_FALSE(zip.Extract(container, dir_.Join(L"t")));
  }
  ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), &after, sizeof(after)));
  EXPECT_LT(after.PeakWorkingSetSize, before.PeakWorkingSetSize + (32u << 20));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(dir_.Join(L"t").c_str()));
}

TEST_F(ZNCopyZipTest, GivenEntriesCopyExactSizesAndPreferTheAlternative) {
  const std::wstring base = dir_.Join(L"base");
  const std::wstring alternative = dir_.Join(L"alt");
  CreateDirectoryW(base.c_str(), nullptr);
  CreateDirectoryW(alternative.c_str(), nullptr);
  qvtest::WriteFileBytes(base + L"\\a", "base-a");
  qvtest::WriteFileBytes(base + L"\\b", "base-b");
  qvtest::WriteFileBytes(alternative + L"\\b", "alt-b!");
  ZNCopyZip::ItemList items;
  for (const wchar_t* name : {L"a", L"b"}) {
    auto item = std::make_shared<ZNFileItem>();
    std::wcscpy(item->relativePath, name);
    item->size = 6;
    items.push_back(item);
  }
  ZNCopyZip zip;
  const std::wstring container = dir_.Join(L"given.uiz");
  ASSERT_TRUE(zip.Compress(base, items, container, alternative));
  ASSERT_TRUE(zip.Extract(container, dir_.Join(L"out")));
  EXPECT_EQ("base-a", qvtest::ReadFileBytes(dir_.Join(L"out\\a")));
  EXPECT_EQ("alt-b!", qvtest::ReadFileBytes(dir_.Join(L"out\\b")));
  // A source that shrank since the table was made fails the container.
  qvtest::WriteFileBytes(base + L"\\a", "ab");
  EXPECT_FALSE(zip.Compress(base, items, container, alternative));
}

// Changed containers, extracted over a target that holds files of its own
// (some at the seeds' paths, one read-only) and now and then with the disk
// filling part-way: each Extract returns in time and memory, writes only
// inside its target and no more bytes than the container holds, and one
// that fails leaves the target as it was. One that reports success has
// made each file the container declares with exactly the bytes the
// container holds for it (DeclaredFiles).
TEST_F(ZNCopyZipTest, ChangedContainersStayInsideTheirTargetOrWriteNothing) {
  const std::wstring source = dir_.Join(L"source");
  for (const wchar_t* folder : {L"", L"\\sub", L"\\sub\\deep", L"\\empty"}) {
    CreateDirectoryW((source + folder).c_str(), nullptr);
  }
  ASSERT_TRUE(qvtest::WriteFileBytes(source + L"\\a", "A"));
  ASSERT_TRUE(qvtest::WriteFileBytes(source + L"\\sub\\b", "BB"));
  ASSERT_TRUE(qvtest::WriteFileBytes(source + L"\\sub\\deep\\c", std::string(300, 'c')));
  ASSERT_TRUE(qvtest::WriteFileBytes(source + L"\\one.swf", "swf"));
  std::vector<std::string> seeds{Container({{L"ok", "1"}, {L"d\\x", "22"}})};
  for (bool includeFolder : {false, true}) {
    const std::wstring container = dir_.Join(L"seed.uiz");
    ZNCopyZip zip;
    ASSERT_TRUE(zip.Compress(source, container, includeFolder));
    seeds.push_back(qvtest::ReadFileBytes(container));
    DeleteFileW(container.c_str());
  }
  const Tree before = SnapshotOf(dir_.Path());
  const std::wstring path = dir_.Join(L"case.uiz");
  const std::wstring target = dir_.Join(L"target");
  const auto makeTarget = [&] {
    for (const wchar_t* folder : {L"", L"\\sub", L"\\source", L"\\d"}) {
      CreateDirectoryW((target + folder).c_str(), nullptr);
    }
    const std::pair<const wchar_t*, const char*> files[] = {
        {L"\\a", "older a"},       {L"\\sub\\b", "older b"}, {L"\\source\\one.swf", "older"},
        {L"\\d\\x", "older x"},   {L"\\ok", "older ok"},     {L"\\mine", "not in any"},
        {L"\\sub\\locked", "ro"}};
    for (const auto& file : files) qvtest::WriteFileBytes(target + file.first, file.second);
    SetFileAttributesW((target + L"\\sub\\locked").c_str(), FILE_ATTRIBUTE_READONLY);
  };
  qvtest::InputSearch search("UIZ containers", 400, "uiz-containers", 20261217);
  search.AddTokens(qvtest::search_tokens::Path());
  // Path pieces go into the entries' paths, and an entry is now and then
  // given another's path spelled otherwise (in another case, say): two
  // entries that land at one place.
  search.SetTextFields(&EntryPathFields);
  // What goes to disk: the container and the target made afresh, and what
  // a deflated entry can honestly make of its bytes (1032 to 1 at most).
  search.SetDiskBound(1u << 20, 1040);
  // On one input in two the disk fills (or a write takes fewer bytes and
  // reports success), a read fails, the container seems to end somewhere
  // in the call, or a move that puts a file in place under the target fails
  // (after a few went through): a failure part-way is what the staging of
  // the files is for.
  search.InjectFileFailures(true, 2, target);
  search.Run(seeds, [&](const std::string& input, std::string& why) {
    if (!qvtest::WriteFileBytes(path, input)) {
      why = "the container could not be written";
      return false;
    }
    makeTarget();
    const Tree targetBefore = SnapshotOf(target);
    unsigned long long targetBytes = 0;
    for (const auto& entry : targetBefore) targetBytes += entry.second.bytes.size();
    bool extracted = false;
    {
      ZNCopyZip zip;
      extracted = zip.Extract(path, target);
    }
    const Tree written = SnapshotOf(target);
    std::string wrong;
    if (extracted) {
      std::map<std::wstring, const archive_test::Entry*> byKey;
      for (const auto& entry : written) {
        std::wstring key = entry.first;
        for (auto& c : key) c = static_cast<wchar_t>(std::towlower(c));
        byKey[key] = &entry.second;
      }
      // Two files at one place cannot both hold their bytes: one was lost.
      std::map<std::wstring, std::wstring> landed;
      for (const DeclaredFile& file : DeclaredFiles(input)) {
        const auto first = landed.emplace(file.key, file.path);
        if (!first.second) {
          const std::wstring both = first.first->second + L"\" and \"" + file.path;
          wrong = "\"" + std::string(both.begin(), both.end()) + "\" land at one place";
          break;
        }
      }
      for (const DeclaredFile& file : DeclaredFiles(input)) {
        if (!wrong.empty()) break;
        const auto found = byKey.find(file.key);
        const std::string name(file.key.begin(), file.key.end());
        if (found == byKey.end() || found->second->folder) {
          wrong = name + " is missing";
        } else if (found->second->bytes.size() != file.bytes.size()) {
          wrong = name + " holds " + std::to_string(found->second->bytes.size()) +
                  " bytes where its entry declares " + std::to_string(file.bytes.size());
        } else if (found->second->bytes != file.bytes) {
          wrong = name + " holds other bytes than the container's";
        }
        if (!wrong.empty()) break;
      }
    }
    unsigned long long total = 0;
    for (const auto& entry : written) total += entry.second.bytes.size();
    archive_test::MakeWritable(target);
    archive_test::RemoveTree(target);
    Tree after = SnapshotOf(dir_.Path());
    after.erase(L"case.uiz");
    if (!SameTrees(before, after)) {
      why = "something outside the target changed";
      return false;
    }
    if (total > input.size() + targetBytes) {
      why = std::to_string(total) + " bytes in the target from " + std::to_string(input.size());
      return false;
    }
    if (!extracted && !SameTrees(targetBefore, written)) {
      why = "a failed extraction changed the target";
      return false;
    }
    if (extracted && (written.count(L"mine") == 0 || written.count(L"sub\\locked") == 0 ||
                      written.at(L"sub\\locked").bytes != "ro")) {
      why = "an extraction removed or replaced a file it had no entry for";
      return false;
    }
    if (!wrong.empty()) {
      why = "Extract reported success, but " + wrong;
      return false;
    }
    return true;
  });
}

}  // namespace
