// Placeholder folders against the shell's own folders, and the packer's file
// policy.

#include "common/archive/zn_special_folder_map.h"

#include <windows.h>
#include <shlobj.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "common/archive/zn_file_policy.h"
#include "common/archive/zn_reverse_special_map.h"
#include "common/archive/zn_toc_node.h"
#include "common/foundation/zn_reg_key.h"
#include "common/foundation/zn_reg_value.h"

namespace {

using ZnLib::ZNFilePolicy;
using ZnLib::ZNReverseSpecialMap;
using ZnLib::ZNSpecialFolderMap;

// Asks the shell directly, so the expected folders do not come from the table under test. A folder
// the shell cannot give becomes an empty string.
std::wstring Shell(int id) {
  wchar_t buffer[MAX_PATH + 1] = {0};
  if (!SHGetSpecialFolderPathW(nullptr, buffer, id, FALSE)) return std::wstring();
  return buffer;
}

TEST(ZNSpecialFolderMapTest, EveryBuiltInKeyResolvesToTheShellFolder) {
  ZNSpecialFolderMap map;
  std::map<std::wstring, std::wstring> all;
  map.GetMap(all);
  // The count equals the rows of kBuiltIns, so adding or removing a built-in key means changing it
  // here too.
  EXPECT_EQ(23u, all.size());
  for (const auto& entry : all) EXPECT_FALSE(entry.second.empty()) << std::string(entry.first.begin(), entry.first.end());
  EXPECT_EQ(Shell(CSIDL_DESKTOPDIRECTORY), map.RedirectPath(L"MY_DESKTOP"));
  EXPECT_EQ(Shell(CSIDL_PROGRAM_FILES), map.RedirectPath(L"program_files"));
}

TEST(ZNSpecialFolderMapTest, ResolvesPlaceholders) {
  ZNSpecialFolderMap map;
  map.AddCustom(L"Install", L"C:\\App\\");
  map.AddCustom(L"empty", L"");
  // Takes the name of a built-in key on purpose: RedirectPath must then give this folder, while
  // GetMap must still give the shell's.
  map.AddCustom(L"fonts", L"C:\\MyFonts");
  // The folder holds its own mark. The expected "C:\##loop##\x\y" shows that inserted text is not
  // resolved again.
  map.AddCustom(L"loop", L"C:\\##loop##\\x");
  const std::wstring desktop = Shell(CSIDL_DESKTOPDIRECTORY);
  // The rows cover a lookup without case, an unknown first key that stops all replacement, a mark
  // used twice, an empty folder, two different marks in one path, and text with no mark or an
  // unclosed one.
  const struct {
    const wchar_t* path;
    std::wstring real;
  } cases[] = {
      {L"##MY_DESKTOP##\\a.lnk", desktop + L"\\a.lnk"},
      {L"##foo##\\##my_desktop##", L"##foo##\\##my_desktop##"},
      {L"##install##\\a;##INSTALL##\\b", L"C:\\App\\a;C:\\App\\b"},
      {L"##empty##\\x", L"\\x"},
      {L"##loop##\\y", L"C:\\##loop##\\x\\y"},
      {L"##install##\\##my_desktop##", L"C:\\App\\" + desktop},
      {L"no marks", L"no marks"},
      {L"half ##install", L"half ##install"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.real, map.GetRealPath(c.path));
  EXPECT_EQ(L"C:\\MyFonts", map.RedirectPath(L"fonts"));
  std::map<std::wstring, std::wstring> all;
  map.GetMap(all);
  EXPECT_EQ(Shell(CSIDL_FONTS), all[L"fonts"]);
  // The key comes back lowered and the folder without the trailing backslash it was added with.
  EXPECT_EQ(L"C:\\App", all[L"install"]);
  EXPECT_TRUE(map.IsSpecial(L"INSTALL"));
  EXPECT_FALSE(map.IsSpecial(L"nosuchkey"));

  // The mark stands in the sub path, a value name, a value text and a sub key, so each place that
  // ResolveKey has to reach is checked once.
  ZnLib::ZNRegKey key(HKEY_CURRENT_USER, L"Software\\##install##");
  ZnLib::ZNRegValue expand(REG_EXPAND_SZ, L"##install##");
  expand.SetString(L"##install##\\%USERNAME%", true);
  key.GetValues().push_back(expand);
  ZnLib::ZNRegValue number(REG_DWORD, L"n");
  number.SetDoubleWord(5);
  key.GetValues().push_back(number);
  key.GetSubKeys().push_back(ZnLib::ZNRegKey(HKEY_CURRENT_USER, L"##install##\\sub"));
  map.ResolveKey(key);
  // The replacement is plain text: the folder is put in even where the result makes no sensible
  // registry path.
  EXPECT_EQ(L"Software\\C:\\App", key.GetSubPath());
  EXPECT_EQ(L"C:\\App", key.GetValues()[0].GetName());
  EXPECT_EQ(static_cast<unsigned>(REG_EXPAND_SZ), key.GetValues()[0].GetType());
  // Only the ## mark is replaced; the environment variable stays unexpanded and the value keeps
  // its REG_EXPAND_SZ type.
  EXPECT_EQ(L"C:\\App\\%USERNAME%", key.GetValues()[0].GetString());
  EXPECT_EQ(5u, key.GetValues()[1].GetDoubleWord());
  EXPECT_EQ(L"C:\\App\\sub", key.GetSubKeys()[0].GetSubPath());
}

TEST(ZNSpecialFolderMapTest, ReverseMapPicksTheDeepestFolderOnWholeElements) {
  ZNSpecialFolderMap map;
  map.AddCustom(L"install", L"Q:\\App");
  const ZNReverseSpecialMap reverse(map);
  const std::wstring desktop = Shell(CSIDL_DESKTOPDIRECTORY);
  const std::wstring profile = Shell(CSIDL_PROFILE);
  // The desktop row expects my_desktop although the profile folder usually holds the desktop too,
  // so the longer match must win. "Q:\Apple" must not match "Q:\App", because a match has to end
  // at a whole path element. The quoted command line gives no split, yet GetSpecialPath still
  // replaces both folders inside it.
  struct {
    std::wstring path;
    bool found;
    std::wstring key, rest, special;
  } cases[] = {
      {desktop + L"\\a.lnk", true, L"my_desktop", L"a.lnk", L"##my_desktop##\\a.lnk"},
      {L"q:\\app\\bin\\x.exe", true, L"install", L"bin\\x.exe", L"##install##\\bin\\x.exe"},
      {L"Q:\\App", true, L"install", L"", L"##install##"},
      {L"Q:\\Apple\\x.exe", false, L"", L"", L"Q:\\Apple\\x.exe"},
      {L"\"Q:\\App\\a.exe\" /p Q:\\App\\b", false, L"", L"", L"\"##install##\\a.exe\" /p ##install##\\b"},
      {profile + L"\\x", true, L"my_user", L"x", L"##my_user##\\x"},
      {L"", false, L"", L"", L""},
  };
  for (const auto& c : cases) {
    // Fresh strings for each row, so the rows without a match also check that key and rest are
    // left empty.
    std::wstring key, rest;
    EXPECT_EQ(c.found, reverse.MaxMatchSplit(c.path, key, rest)) << std::string(c.path.begin(), c.path.end());
    EXPECT_EQ(c.key, key);
    EXPECT_EQ(c.rest, rest);
    EXPECT_EQ(c.special, reverse.GetSpecialPath(c.path));
  }
}

TEST(ZNFilePolicyTest, SkipsAndChoosesCodecs) {
  ZNFilePolicy policy(ZnLib::ZN_CODEC_ZIP);
  policy.SetIgnoreFilter(L".TMP .bak");
  policy.SetIgnoreFileName(L"Thumbs.db", true);
  policy.SetIgnoreFileName(L"keep.db", true);
  // Takes back the name added just before, in other letter case; the "keep.db" row then expects
  // the file to stay.
  policy.SetIgnoreFileName(L"KEEP.DB", false);
  policy.SetCodecByExts(L".txt;.log", ZnLib::ZN_CODEC_LZMA);
  // The later call wins for .txt, while .log keeps the codec from the first call.
  policy.SetCodecByExts(L".txt", ZnLib::ZN_CODEC_ZIP);
  policy.SetProcessRange(1024, 1048576);
  // Sizes 10 and 2000000 lie outside the range 1024 to 1048576, so those .bin files are stored.
  // "small.txt" is just as small but gets ZIP, which shows that a codec chosen by extension goes
  // before the range. "folder.txt" keeps the codec it came with, as extensions choose codecs for
  // files only.
  const struct {
    const wchar_t* name;
    bool folder;
    unsigned long long size;
    bool skip;
    ZnLib::ZNCompressCodeType codec;
  } cases[] = {
      {L"A.TMP", false, 5000, true, ZnLib::ZN_CODEC_SOLID_LZMA},
      {L"dir.bak", true, 0, true, ZnLib::ZN_CODEC_SOLID_LZMA},
      {L"thumbs.DB", false, 5000, true, ZnLib::ZN_CODEC_SOLID_LZMA},
      {L"keep.db", false, 5000, false, ZnLib::ZN_CODEC_SOLID_LZMA},
      {L"small.bin", false, 10, false, ZnLib::ZN_CODEC_STORE},
      {L"huge.bin", false, 2000000, false, ZnLib::ZN_CODEC_STORE},
      {L"small.txt", false, 10, false, ZnLib::ZN_CODEC_ZIP},
      {L"a.LOG", false, 5000, false, ZnLib::ZN_CODEC_LZMA},
      {L"folder.txt", true, 0, false, ZnLib::ZN_CODEC_SOLID_LZMA},
  };
  for (const auto& c : cases) {
    ZnLib::ZNTocNode node(nullptr, c.folder ? ZnLib::ZN_NODE_FOLDER : ZnLib::ZN_NODE_FILE);
    node.name = c.name;
    node.rawLength = c.size;
    node.codec = ZnLib::ZN_CODEC_SOLID_LZMA;
    // Starts as the opposite of the expected result, so applyPolicy has to write the flag in both
    // cases.
    bool skip = !c.skip;
    policy.applyPolicy(node, skip);
    EXPECT_EQ(c.skip, skip) << std::string(node.name.begin(), node.name.end());
    // The codec of a skipped node is not checked, so those rows' codec values have no effect.
    if (!c.skip) {
      EXPECT_EQ(c.codec, node.codec) << std::string(node.name.begin(), node.name.end());
    }
  }
}

// A blank piece in a list ("a; b", a trailing ";") stands for no extension:
// it must not take every name without one out of the package.
TEST(ZNFilePolicyTest, BlankPiecesOfAListMatchNothing) {
  // The three lists name the same two extensions, with a blank after a separator, doubled and
  // trailing separators, and blanks alone; each must give the same results.
  for (const wchar_t* filter : {L".tmp; .log", L".tmp;;.log;", L" .tmp  .log "}) {
    ZNFilePolicy policy(ZnLib::ZN_CODEC_ZIP);
    policy.SetIgnoreFilter(filter);
    policy.SetCodecByExts(L"; .txt;", ZnLib::ZN_CODEC_STORE);
    // "README" and "bin" have no extension, so a blank piece taken as an empty extension would
    // skip them or change their codec to STORE.
    const struct {
      const wchar_t* name;
      bool skip;
      ZnLib::ZNCompressCodeType codec;
    } cases[] = {
        {L"README", false, ZnLib::ZN_CODEC_LZMA}, {L"bin", false, ZnLib::ZN_CODEC_LZMA},
        {L"a.tmp", true, ZnLib::ZN_CODEC_LZMA},   {L"b.LOG", true, ZnLib::ZN_CODEC_LZMA},
        {L"c.txt", false, ZnLib::ZN_CODEC_STORE},
    };
    for (const auto& c : cases) {
      ZnLib::ZNTocNode node(nullptr, ZnLib::ZN_NODE_FILE);
      node.name = c.name;
      node.rawLength = 5000;
      node.codec = ZnLib::ZN_CODEC_LZMA;
      bool skip = !c.skip;
      policy.applyPolicy(node, skip);
      EXPECT_EQ(c.skip, skip) << std::string(node.name.begin(), node.name.end());
      if (!c.skip) {
        EXPECT_EQ(c.codec, node.codec) << std::string(node.name.begin(), node.name.end());
      }
    }
  }
}

}  // namespace
