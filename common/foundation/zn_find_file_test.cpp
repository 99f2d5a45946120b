/*
 * Checks the attribute and name tests of ZNFileInfo on hand-filled records, then runs ZNFindFile
 * over real temporary directories. The directory tests create known entries, search them by
 * pattern and compare names, sizes and handle state. A record reused across calls shows that a
 * failing search leaves its content alone.
 */
#include "common/foundation/zn_find_file.h"

#include <windows.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/foundation/zn_file_info.h"
#include "testing/scoped_temp_dir.h"

namespace {

using ZnLib::ZNFileInfo;
using ZnLib::ZNFindFile;

TEST(ZNFileInfoTest, AttributeTestsUseTheirOwnBits) {
  struct Case {
    DWORD bit;
    bool (ZNFileInfo::*test)() const;
  };
  const Case cases[] = {
      {FILE_ATTRIBUTE_READONLY, &ZNFileInfo::IsReadOnly},
      {FILE_ATTRIBUTE_HIDDEN, &ZNFileInfo::IsHidden},
      {FILE_ATTRIBUTE_SYSTEM, &ZNFileInfo::IsSystem},
      {FILE_ATTRIBUTE_DIRECTORY, &ZNFileInfo::IsDir},
      {FILE_ATTRIBUTE_ARCHIVE, &ZNFileInfo::IsArchived},
      {FILE_ATTRIBUTE_NORMAL, &ZNFileInfo::IsNormal},
      {FILE_ATTRIBUTE_TEMPORARY, &ZNFileInfo::IsTemporary},
      {FILE_ATTRIBUTE_COMPRESSED, &ZNFileInfo::IsCompressed},
      {FILE_ATTRIBUTE_ENCRYPTED, &ZNFileInfo::IsEncrypted},
      {FILE_ATTRIBUTE_REPARSE_POINT, &ZNFileInfo::IsReparsePoint},
  };
  for (const Case& set : cases) {
    ZNFileInfo info;
    info.SetAttribuite(set.bit);
    // Every bit is set alone and put to all ten tests, 100 pairs in total, so a test that reads a
    // neighbour's bit fails as surely as one that misses its own.
    for (const Case& asked : cases) {
      EXPECT_EQ(set.bit == asked.bit, (info.*asked.test)())
          << std::hex << set.bit << " asked " << asked.bit;
    }
  }
  // Only the low half holds Win32 attributes.
  ZNFileInfo high;
  // All upper 32 bits set and the lower 32 clear: the tests must not react to them.
  high.SetAttribuite(0xFFFFFFFF00000000ull);
  EXPECT_FALSE(high.IsReadOnly());
  EXPECT_FALSE(high.IsDir());

  ZNFileInfo fresh;
  EXPECT_TRUE(fresh.GetFileName().empty());
  EXPECT_EQ(0u, fresh.GetSize());
  EXPECT_EQ(0u, fresh.GetAttribuite());
  EXPECT_EQ(0u, fresh.GetModifyTime().dwLowDateTime);
}

TEST(ZNFileInfoTest, DotsAreFoldersNamedDotOrDotDot) {
  struct Case {
    const wchar_t* name;
    DWORD attributes;
    bool dots;
  };
  // Name and folder bit must both fit: a plain file called "." is not a dots entry, and neither is
  // a folder whose name merely starts with a dot.
  const Case cases[] = {
      {L".", FILE_ATTRIBUTE_DIRECTORY, true},    {L"..", FILE_ATTRIBUTE_DIRECTORY, true},
      {L"...", FILE_ATTRIBUTE_DIRECTORY, false}, {L".", FILE_ATTRIBUTE_NORMAL, false},
      {L".git", FILE_ATTRIBUTE_DIRECTORY, false},
  };
  for (const Case& c : cases) {
    ZNFileInfo info;
    info.SetFileName(c.name);
    info.SetAttribuite(c.attributes);
    EXPECT_EQ(c.dots, info.IsDots()) << c.name;
  }
}

TEST(ZNFindFileTest, ListsEveryEntryAndStopsAtTheEnd) {
  qvtest::ScopedTempDir dir;
  ASSERT_TRUE(qvtest::WriteFileBytes(dir.Join(L"a.txt"), "abc"));
  // 70000 does not fit in 16 bits; a size cut to that width would read 4464.
  ASSERT_TRUE(qvtest::WriteFileBytes(dir.Join(L"b.bin"), std::string(70000, 'x')));
  ASSERT_TRUE(CreateDirectoryW(dir.Join(L"folder").c_str(), nullptr));

  ZNFindFile search;
  ZNFileInfo info;
  // A set, because the order of entries depends on the file system.
  std::set<std::wstring> names;
  ASSERT_TRUE(search.FindFirst(dir.Join(L"*"), info));
  EXPECT_TRUE(search.IsHandleAllocated());
  // FindFirst has already filled the first entry, so the body must run before FindNext overwrites
  // it.
  do {
    names.insert(info.GetFileName());
    if (info.GetFileName() == L"a.txt") {
      EXPECT_EQ(3u, info.GetSize());
      EXPECT_FALSE(info.IsDir());
      EXPECT_NE(0u, info.GetModifyTime().dwLowDateTime | info.GetModifyTime().dwHighDateTime);
    }
    if (info.GetFileName() == L"b.bin") {
      EXPECT_EQ(70000u, info.GetSize());
    }
    if (info.GetFileName() == L"folder") {
      EXPECT_TRUE(info.IsDir());
    }
  } while (search.FindNext(info));
  EXPECT_EQ((std::set<std::wstring>{L".", L"..", L"a.txt", L"b.bin", L"folder"}), names);

  // Past the end the record keeps the last entry.
  const std::wstring last = info.GetFileName();
  // The loop ended on a false FindNext already; asking again must give the same answer.
  EXPECT_FALSE(search.FindNext(info));
  EXPECT_EQ(last, info.GetFileName());

  // Running out of entries does not close the search, so there is still a handle to release here.
  // The second Close finds none and succeeds.
  EXPECT_TRUE(search.Close());
  EXPECT_FALSE(search.IsHandleAllocated());
  EXPECT_TRUE(search.Close());
  EXPECT_FALSE(search.FindNext(info));
}

TEST(ZNFindFileTest, PatternsAndOneShotSearch) {
  qvtest::ScopedTempDir dir;
  ASSERT_TRUE(qvtest::WriteFileBytes(dir.Join(L"only.log"), "12"));
  ASSERT_TRUE(qvtest::WriteFileBytes(dir.Join(L"other.txt"), ""));

  ZNFileInfo info;
  ASSERT_TRUE(ZNFindFile::FindFile(dir.Join(L"*.log"), info));
  EXPECT_EQ(L"only.log", info.GetFileName());
  EXPECT_EQ(2u, info.GetSize());

  // A marker name: it survives only if the failing search never writes to the record.
  info.SetFileName(L"untouched");
  EXPECT_FALSE(ZNFindFile::FindFile(dir.Join(L"*.none"), info));
  EXPECT_EQ(L"untouched", info.GetFileName());

  // A second FindFirst on the same object starts over.
  ZNFindFile search;
  ASSERT_TRUE(search.FindFirst(dir.Join(L"*.txt"), info));
  ASSERT_TRUE(search.FindFirst(dir.Join(L"*.log"), info));
  EXPECT_EQ(L"only.log", info.GetFileName());
  // Only one .log file exists, so another entry here would mean that the .txt search was still in
  // play.
  EXPECT_FALSE(search.FindNext(info));
  // The previous search is closed before the new one fails, which leaves no handle at all.
  EXPECT_FALSE(search.FindFirst(dir.Join(L"missing\\*"), info));
  EXPECT_FALSE(search.IsHandleAllocated());
}

}  // namespace
