#include "common/hooks/zn_query_data.h"

#include <atomic>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include <gtest/gtest.h>

#include "common/foundation/zn_file.h"
#include "common/foundation/zn_md5_utils.h"
#include "common/foundation/zn_sqlite.h"
#include "common/foundation/zn_string_convert.h"
#include "common/foundation/zn_utf8.h"
#include "common/foundation/zn_xml_rapid_parse.h"
#include "common/hooks/testdata/game_list_fixture.h"
#include "common/hooks/testdata/game_list_model.h"
#include "common/hooks/zn_spell_split.h"
#include "testing/failing_log.h"
#include "testing/failing_sqlite_writes.h"
#include "testing/folder_contents.h"
#include "testing/input_search.h"
#include "testing/scoped_temp_dir.h"
#include "testing/starts_threads.h"

namespace ZnLib {
namespace {

// The game list as the library ships it: enciphered, GB2312 text.
std::wstring WriteList(const qvtest::ScopedTempDir& dir, const std::wstring& games) {
  const std::wstring xml = L"<MD5></MD5>\n<DATABASE>" + games + L"</DATABASE>\n";
  ZNXmlRapidParse document;
  EXPECT_TRUE(document.ParseXmlBuff(ZNStringConvert::UnicodeStringToMultiByte(xml, 936).c_str()));
  const std::wstring path = dir.Join(L"games.dat");
  ZNQueryData writer;
  EXPECT_TRUE(writer.SaveToFile(path, &document));
  return path;
}

std::vector<std::wstring> Names(const std::vector<ZNQueryGame>& games) {
  std::vector<std::wstring> names;
  for (const ZNQueryGame& game : games) names.push_back(game.name);
  return names;
}

class ZNQueryDataTest : public ::testing::Test {
 protected:
  void SetUp() override { ZNStringConvert::SetDefaultCodePage(936); }
  void TearDown() override { ZNStringConvert::SetDefaultCodePage(0); }

  // Builds the database from the games and keeps its path.
  void Build(const std::wstring& games) { BuildFrom(WriteList(dir_, games)); }
  void BuildFrom(const std::wstring& list) {
    database_ = dir_.Join(L"games.db");
    ASSERT_TRUE(query_.CreateDatabase(list, database_));
  }

  std::vector<std::wstring> Find(const std::wstring& key, int max = -1) {
    std::vector<ZNQueryGame> games;
    EXPECT_TRUE(query_.QueryData(database_, key, max, games)) << key.c_str();
    return Names(games);
  }

  // Rows as "id|name|spell|minispell", in table order.
  std::vector<std::string> Rows() {
    ZNSqlite db;
    std::string path;
    ZNUtf8::ConvertFromUcs(database_, path);
    EXPECT_EQ(0, db.Open(path.c_str(), nullptr, 0));
    ZNSqliteData grid;
    const int rows = db.Query(grid, "select id, name, spell, minispell from GAME_NAME_SPELL;");
    std::vector<std::string> out;
    for (int row = 1; row <= rows; ++row) {
      out.push_back(std::string(grid(row, 1)) + "|" + grid(row, 2) + "|" + grid(row, 3) + "|" +
                    grid(row, 4));
    }
    return out;
  }

  qvtest::ScopedTempDir dir_;
  std::wstring database_;
  ZNQueryData query_;
};

TEST_F(ZNQueryDataTest, IncludedGamesGetOneRowPerNameWithEscapedTexts) {
  Build(
      L"<G><I>7</I><N>\u4E2D\u56FD</N><P>1</P><GP>101</GP><B>Zg 1|a_b</B></G>"
      // Carries I, N, P and GP over; its alternative names are not carried.
      L"<G><GP>250</GP></G>"
      L"<G><I>8</I><N>off</N><P>0</P><GP>101</GP></G>"
      L"<G><I>9</I><N>group504</N><P>1</P><GP>504</GP></G>"
      L"<G><I>10</I><N>group650</N><P>1</P><GP>650</GP></G>"
      L"<G><I>11</I><N>it's 100%</N><P>1</P><GP>599</GP></G>"
      // A name whose statement would pass 255 characters.
      L"<G><I>12</I><N>" + std::wstring(30, L'\u4E2D') + L"</N></G>");
  ZNSqlite db;
  std::string path;
  ZNUtf8::ConvertFromUcs(database_, path);
  ASSERT_EQ(0, db.Open(path.c_str(), nullptr, 0));
  ZNSqliteData schema;
  ASSERT_EQ(1, db.Query(schema, "select sql from sqlite_master where name = 'GAME_NAME_SPELL';"));
  // SQLite keeps the statement as given, apart from the leading keywords,
  // which it records upper-cased.
  EXPECT_STREQ(
      "CREATE TABLE GAME_NAME_SPELL (id INTEGER , name VARCHAR(64), spell VARCHAR(64), "
      "minispell VARCHAR(16))",
      schema(1, 1));

  // Names in UTF-8 (中国 is E4 B8 AD E5 9B BD); every text escaped, the quote
  // stored once; the carried-over game repeats the first one's main name.
  std::vector<std::string> expected = {
      "7|\xE4\xB8\xAD\xE5\x9B\xBD|zhongguo|zg",
      "7|Zg 1|zg 1|zg 1",
      "7|a/_b|a/_b|a/_b",
      "7|\xE4\xB8\xAD\xE5\x9B\xBD|zhongguo|zg",
      "11|it's 100/%|it's 100/%|it's 100/%",
  };
  std::string longName;
  for (int i = 0; i < 30; ++i) longName += "\xE4\xB8\xAD";
  std::string longSpell;
  for (int i = 0; i < 30; ++i) longSpell += "zhong";
  expected.push_back("12|" + longName + "|" + longSpell + "|" + std::string(30, 'z'));
  EXPECT_EQ(expected, Rows());
}

// Every CJK character of the basic plane (GB2312 and the rest of GBK, with
// characters the code page lacks), symbols, letters with accents, entities
// and escaped characters: the stored rows must stay the same byte for byte
// whatever the build does to go faster. The digest is that of the rows as
// the builder wrote them before it was made faster.
TEST_F(ZNQueryDataTest, BuiltRowsStayTheSameForEveryKindOfName) {
  std::wstring games;
  std::vector<std::wstring> plainNames;
  int id = 0;
  auto add = [&](const std::wstring& name, const std::wstring& others) {
    ++id;
    games += L"<G><I>" + std::to_wstring(id) + L"</I><N>" + name + L"</N><P>1</P><GP>" +
             std::to_wstring(101 + id % 5 * 100) + L"</GP>" +
             (others.empty() ? std::wstring() : L"<B>" + others + L"</B>") + L"</G>";
  };
  for (wchar_t first = 0x4E00; first <= 0x9FA5; first += 24) {
    std::wstring name;
    for (wchar_t c = first; c < first + 24 && c <= 0x9FA5; ++c) name += c;
    plainNames.push_back(name);
    add(name, L"");
  }
  const wchar_t* const kMixed[] = {
      L"Abc \u4E2D\u56FD 12",
      L"\u00FC\u00E0\u00B7\u0101\u0100 \u7EFF\u5415 lu",  // ü à · ā Ā 绿 吕
      L"\u3000\u3001\u3002\u30A2\uFF01\uFF21\uFF41\u2460\u20AC\uAC00",
      L"\u4E02\u4E04\u9FA5\uE000",                        // GBK-only, last, private use
      L"a_b [100%] (x/y) // &amp; &lt;&gt;&quot;&apos; it's",
      L"  spaced  \t",
      L"UPPER lower MiXeD",
  };
  for (const wchar_t* name : kMixed) add(name, L"\u4E2D|b_2|" + std::wstring(name));
  // A game carrying the one before's id, name, P and GP.
  games += L"<G><B>carried|\u4E2D\u6587</B></G>";
  Build(games);

  const std::vector<std::string> rows = Rows();
  ASSERT_EQ(plainNames.size() + 4 * (sizeof(kMixed) / sizeof(kMixed[0])) + 3, rows.size());
  // The spelling of a plain name is its split's, as the search matches it,
  // escaped (GBK's second bytes include "[", "]" and "_").
  auto escaped = [](std::string text) {
    std::string out;
    for (char c : text) {
      if (std::string("/[]%&_()").find(c) != std::string::npos) out += '/';
      out += c;
    }
    return out;
  };
  for (size_t i = 0; i < plainNames.size(); ++i) {
    const ZNSpellSplit split(plainNames[i]);
    std::string name;
    ZNUtf8::ConvertFromUcs(plainNames[i], name);
    EXPECT_EQ(std::to_string(i + 1) + "|" + name + "|" + escaped(split.GetSpell()) + "|" +
                  escaped(split.GetMiniSpell()),
              rows[i]);
  }
  std::string dump;
  for (const std::string& row : rows) dump += row + "\n";
  EXPECT_EQ(L"F32388FFFD6814FC3A5C1BD168B62062", ZNMD5Utils::CalcuteMD5String(dump));
}

// Text beside the games has always been walked as a game of its own, which
// repeats the game before it: lists holding such text, a CDATA section or
// a reference to NUL keep the rows they always gave.
TEST_F(ZNQueryDataTest, TextBesideTheGamesGivesTheRowsItAlwaysGave) {
  const std::string first = "<G><I>1</I><N>a</N><P>1</P><GP>101</GP><B>b</B></G>";
  const std::string second = "<G><I>2</I><N>c</N></G>";
  const std::vector<std::string> plain = {"1|a|a|a", "1|b|b|b", "2|c|c|c"};
  const std::vector<std::string> repeated = {"1|a|a|a", "1|b|b|b", "1|a|a|a", "2|c|c|c"};
  // A reference that names no character (NUL, or a code past 32 bits that
  // the parser would wrap) makes the document no XML: the build is refused
  // and the database built before stays.
  const std::vector<std::string> refused;
  const struct {
    const char* between;
    std::vector<std::string> rows;
  } cases[] = {
      {"", plain},
      {"\n\t ", plain},
      {"<!-- note -->", plain},
      {"stray", repeated},
      {"<![CDATA[x]]>", repeated},
      {"&#65;", repeated},
      {"&#0;", refused},
      {"&#x00;", refused},
      {"&#4294967296;", refused},
      {"&#x100000000;", refused},
  };
  for (const auto& c : cases) {
    const std::wstring list = WriteRawList(dir_, first + c.between + second);
    if (c.rows.empty()) {
      const std::vector<std::string> before = Rows();
      EXPECT_FALSE(query_.CreateDatabase(list, database_)) << c.between;
      EXPECT_EQ(before, Rows()) << c.between;
      continue;
    }
    BuildFrom(list);
    EXPECT_EQ(c.rows, Rows()) << c.between;
  }
  // References and CDATA inside a game's element are read as they were.
  BuildFrom(WriteRawList(dir_, "<G><I>3</I><N>&#x41;&#66;<![CDATA[z]]>C</N><P>1</P><GP>101</GP></G>"));
  EXPECT_EQ(std::vector<std::string>({"3|AB|ab|ab"}), Rows());
}

TEST_F(ZNQueryDataTest, FindsByTextSpellingAndInitialsInRankOrder) {
  Build(
      L"<G><I>1</I><N>\u4E2D\u56FD\u8C61\u68CB</N><P>1</P><GP>101</GP></G>"  // 中国象棋
      L"<G><I>2</I><N>abc</N></G>"
      L"<G><I>3</I><N>xabc</N></G>"
      L"<G><I>4</I><N>Game</N></G>"
      L"<G><I>5</I><N>Game 10</N></G>"
      L"<G><I>6</I><N>Game 2</N></G>"
      L"<G><I>7</I><N>Other</N><B>Ogame|Game 20</B></G>"
      L"<G><I>8</I><N>Game 123456789012345678901234567890</N></G>");
  EXPECT_EQ(std::vector<std::wstring>({L"\u4E2D\u56FD\u8C61\u68CB"}), Find(L"\u56FD\u8C61"));
  EXPECT_EQ(std::vector<std::wstring>({L"\u4E2D\u56FD\u8C61\u68CB"}), Find(L"zhongguo"));
  EXPECT_EQ(std::vector<std::wstring>({L"\u4E2D\u56FD\u8C61\u68CB"}), Find(L"zg"));
  EXPECT_EQ(std::vector<std::wstring>({L"abc", L"xabc"}), Find(L"ABC"));
  // Position 0 first; then the trailing numbers, non-zero before none; the
  // game with three names once, under its best name ("Game 20", not "Ogame").
  EXPECT_EQ(std::vector<std::wstring>({L"Game 2", L"Game 10", L"Game 20",
                                        L"Game 123456789012345678901234567890", L"Game"}),
            Find(L"game"));
  EXPECT_EQ(3u, Find(L"game", 3).size());
  // Five characters: whole, then parts of four, then of three; the first
  // length that finds anything ends the search.
  EXPECT_EQ(std::vector<std::wstring>({L"abc", L"xabc"}), Find(L"abcQQ"));
  EXPECT_TRUE(Find(L"abQQQ").empty()) << "parts of two are not searched for five characters";
  // Two characters are searched only whole.
  EXPECT_TRUE(Find(L"aQ").empty());

  std::vector<unsigned> ids;
  ASSERT_TRUE(query_.QueryData(database_, L" \r\nabc\t", -1, ids));
  EXPECT_EQ(std::vector<unsigned>({2, 3}), ids);
}

TEST_F(ZNQueryDataTest, SpecialCharactersComeBackUnchanged) {
  Build(
      L"<G><I>1</I><N>a_b</N><P>1</P><GP>101</GP></G>"
      L"<G><I>2</I><N>axb</N></G>"
      L"<G><I>3</I><N>it's [100%] (x/y) &amp; z</N></G>"
      L"<G><I>4</I><N>a''b</N></G>");
  EXPECT_EQ(std::vector<std::wstring>({L"a_b"}), Find(L"a_b")) << "_ is no wildcard here";
  EXPECT_EQ(std::vector<std::wstring>({L"it's [100%] (x/y) & z"}), Find(L"'s [100%] (x/y) &"));
  EXPECT_EQ(std::vector<std::wstring>({L"a''b"}), Find(L"a''b"));
}

TEST_F(ZNQueryDataTest, FailuresAreFalse) {
  std::vector<ZNQueryGame> games;
  EXPECT_FALSE(query_.QueryData(dir_.Join(L"none.db"), L"abc", -1, games));
  EXPECT_FALSE(query_.CreateDatabase(dir_.Join(L"none.dat"), dir_.Join(L"x.db")));
  const std::wstring damaged = dir_.Join(L"damaged.dat");
  ASSERT_TRUE(qvtest::WriteFileBytes(damaged, std::string(64, 'x')));
  EXPECT_FALSE(query_.CreateDatabase(damaged, dir_.Join(L"x.db")));
  Build(L"<G><I>1</I><N>abc</N><P>1</P><GP>101</GP></G>");
  EXPECT_FALSE(query_.QueryData(database_, L" \r\n\t ", -1, games));
}

// A disk that fills at any write of a build (the table, the journal, a row,
// the commit), for good or for that one write only, fails the build and
// leaves the database built before byte for byte, and nothing beside it; a
// journal a failed build could not roll back holds back no later build.
TEST_F(ZNQueryDataTest, AWriteThatFailsAnywhereInABuildLeavesTheDatabaseBuiltBefore) {
  Build(L"<G><I>7</I><N>kept</N><P>1</P><GP>101</GP></G>");
  std::wstring games;
  std::vector<std::string> rows;
  for (int id = 1; id <= 60; ++id) {
    const std::wstring name = L"game " + std::wstring(40, L'a' + id % 26) + std::to_wstring(id);
    games += L"<G><I>" + std::to_wstring(id) + L"</I><N>" + name + L"</N><P>1</P><GP>101</GP>"
             L"<B>other " + std::to_wstring(id) + L"</B></G>";
    for (const std::wstring& each : {name, L"other " + std::to_wstring(id)}) {
      const ZNSpellSplit split(each);
      rows.push_back(std::to_string(id) + "|" + std::string(each.begin(), each.end()) + "|" +
                     split.GetSpell() + "|" + split.GetMiniSpell());
    }
  }
  const std::wstring list = WriteList(dir_, games);
  const auto before = qvtest::FolderContents(dir_.Path());

  // The writes a whole build makes, counted in a folder of its own.
  unsigned long writes = 0;
  {
    qvtest::ScopedTempDir counting;
    qvtest::ScopedSqliteWriteFailure count(".building", ~0ul,
                                           qvtest::ScopedSqliteWriteFailure::kOnce);
    ASSERT_TRUE(count.Registered());
    ZNQueryData query;
    ASSERT_TRUE(query.CreateDatabase(list, counting.Join(L"games.db")));
    writes = count.Writes();
  }
  ASSERT_GT(writes, 4u);
  for (const auto mode : {qvtest::ScopedSqliteWriteFailure::kFromThenOn,
                          qvtest::ScopedSqliteWriteFailure::kOnce}) {
    for (unsigned long failAt = 0; failAt < writes; ++failAt) {
      const std::string at = std::string(mode == qvtest::ScopedSqliteWriteFailure::kOnce
                                             ? "only write "
                                             : "from write ") +
                             std::to_string(failAt) + " of " + std::to_string(writes);
      bool built = false;
      {
        qvtest::ScopedSqliteWriteFailure fail(".building", failAt, mode);
        ZNQueryData query;
        built = query.CreateDatabase(list, database_);
      }
      const auto after = qvtest::FolderContents(dir_.Path());
      if (built) {
        ADD_FAILURE() << "a build whose write failed (" << at << ") succeeded";
        EXPECT_EQ(rows, Rows()) << at;
        return;
      }
      const std::wstring changed = qvtest::FirstDifference(before, after);
      if (!changed.empty()) {
        ADD_FAILURE() << at << ": " << ZNStringConvert::ZNStringToZNStringA(changed);
        return;
      }
    }
  }
  ASSERT_TRUE(query_.CreateDatabase(list, database_));
  EXPECT_EQ(rows, Rows());
}

// A build that runs out of memory (a list larger than the memory left for
// its text, the copy kept for a save and its document) fails as any other:
// nothing thrown at the caller, the database built before kept, no
// half-built file left beside it.
TEST_F(ZNQueryDataTest, ABuildOutOfMemoryFailsAndKeepsTheDatabaseBuiltBefore) {
  Build(L"<G><I>7</I><N>kept</N><P>1</P><GP>101</GP></G>");
  const std::vector<std::string> before = Rows();
  class OutOfMemory : public ZNQueryData {
   public:
    bool Parse() override { throw std::bad_alloc(); }
  } query;
  bool built = true;
  EXPECT_NO_THROW(built = query.CreateDatabase(
                      WriteList(dir_, L"<G><I>8</I><N>new</N><P>1</P><GP>101</GP></G>"),
                      database_));
  EXPECT_FALSE(built);
  EXPECT_EQ(before, Rows());
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((database_ + L".building").c_str()))
      << "the half-built database was left";
}

// The half-built file is closed and removed before the failure is reported:
// a report that fails as well (no memory left for the message either)
// leaves nothing that holds back the next build.
TEST_F(ZNQueryDataTest, AFailedBuildCleansUpBeforeItsReport) {
  Build(L"<G><I>7</I><N>kept</N><P>1</P><GP>101</GP></G>");
  class OutOfMemory : public ZNQueryData {
   public:
    bool Parse() override { throw std::bad_alloc(); }
  };
  const std::wstring list = WriteList(dir_, L"<G><I>8</I><N>new</N><P>1</P><GP>101</GP></G>");
  {
    qvtest::ScopedFailingLog failingLog;
    try {
      OutOfMemory query;
      EXPECT_FALSE(query.CreateDatabase(list, database_));
    } catch (const std::bad_alloc&) {
      // The report's own failure reaches the caller, as any report's would.
    }
  }
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((database_ + L".building").c_str()))
      << "the half-built database was left";
  EXPECT_TRUE(query_.CreateDatabase(list, database_));
  EXPECT_EQ(std::vector<std::string>{"8|new|new|new"}, Rows());
}

// A build under way elsewhere holds its staged file open, shared for
// reading and writing but not for deleting (as SQLite opens it): a second
// build of the same database fails and leaves that file and the database as
// they were. A staged file that nobody holds is one a build left behind
// when it ended without cleaning up, and is replaced.
TEST_F(ZNQueryDataTest, AStagedFileOfABuildUnderWayIsLeftAlone) {
  Build(L"<G><I>7</I><N>kept</N><P>1</P><GP>101</GP></G>");
  const std::vector<std::string> before = Rows();
  const std::wstring staged = database_ + L".building";
  const std::string pages = "pages of another build";
  ASSERT_TRUE(qvtest::WriteFileBytes(staged, pages));
  const std::wstring list = WriteList(dir_, L"<G><I>8</I><N>new</N><P>1</P><GP>101</GP></G>");
  HANDLE held = CreateFileW(staged.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, held);
  ZNQueryData other;
  EXPECT_FALSE(other.CreateDatabase(list, database_));
  CloseHandle(held);
  EXPECT_EQ(pages, qvtest::ReadFileBytes(staged)) << "another build's file was overwritten";
  EXPECT_EQ(before, Rows());

  EXPECT_TRUE(other.CreateDatabase(list, database_)) << "a file left behind blocks builds";
  EXPECT_EQ(std::vector<std::string>{"8|new|new|new"}, Rows());
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(staged.c_str()));
}

// The list read for the build is still the object's own document: saved
// with no other document given, it is written whole, and builds the same
// rows, whatever became of the list file after the build.
TEST_F(ZNQueryDataTest, TheBuiltListSavesWhole) {
  const wchar_t kGames[] =
      L"<G><I>1</I><N>\u4E2D\u56FD</N><P>1</P><GP>101</GP><B>Zg 1|a_b</B></G>"
      L"<G><I>2</I><N>x&amp;y</N><P>1</P><GP>101</GP></G>";
  Build(kGames);
  const std::vector<std::string> built = Rows();
  ASSERT_EQ(4u, built.size());
  const std::wstring list = dir_.Join(L"games.dat");
  const std::wstring copy = dir_.Join(L"copy.dat");
  const struct {
    const char* what;
    std::function<void()> change;
  } afterTheBuild[] = {
      {"the list as it was", [] {}},
      {"the list replaced", [&] { WriteList(dir_, L"<G><I>9</I><N>other</N></G>"); }},
      {"the list removed", [&] { DeleteFileW(list.c_str()); }},
  };
  for (const auto& c : afterTheBuild) {
    SCOPED_TRACE(c.what);
    Build(kGames);
    c.change();
    ZNQueryData saved;
    ASSERT_TRUE(query_.SaveToFile(copy, nullptr));
    ASSERT_TRUE(saved.CreateDatabase(copy, dir_.Join(L"copy.db")));
    database_ = dir_.Join(L"copy.db");
    EXPECT_EQ(built, Rows());
  }
}

// A rebuild or a parse that fails leaves the object holding the list it
// built before, as a failed build leaves the database: saved with no other
// document given, that list is written. A parse reports running out of
// memory as a failure, never by throwing.
TEST_F(ZNQueryDataTest, AFailedRebuildOrParseKeepsTheListBuiltBefore) {
  const wchar_t kKept[] = L"<G><I>7</I><N>kept</N><P>1</P><GP>101</GP></G>";
  const std::wstring list = dir_.Join(L"games.dat");
  // Valid under its digest, yet no XML (an element left open).
  const std::wstring unparsable = dir_.Join(L"unparsable.dat");
  ASSERT_TRUE(MoveFileW(WriteRawList(dir_, "<G><I>8</I><N>new</N></G><X>").c_str(),
                        unparsable.c_str()));
  // Text beside the games: the list is deciphered a second time to be
  // parsed in full, after the first parse succeeded.
  const std::wstring textBeside = dir_.Join(L"beside.dat");
  ASSERT_TRUE(MoveFileW(
      WriteRawList(dir_, "text<G><I>8</I><N>new</N><P>1</P><GP>101</GP></G>").c_str(),
      textBeside.c_str()));
  // The first reading of the list succeeds; memory runs out in the second.
  static int reads = 0;
  struct OutOfMemoryOnSecondRead {
    static BOOL Read(HANDLE file, void* buffer, DWORD count, DWORD* done) {
      if (++reads > 1) throw std::bad_alloc();
      return ReadFile(file, buffer, count, done, nullptr);
    }
  };
  const struct {
    const char* what;
    std::function<bool()> fail;
  } failures[] = {
      {"a rebuild over a database another search holds",
       [&] {
         ZNQueryData other;
         std::vector<ZNQueryGame> games;
         EXPECT_TRUE(other.QueryData(database_, L"kept", -1, games));
         return query_.CreateDatabase(
             WriteList(dir_, L"<G><I>8</I><N>new</N><P>1</P><GP>101</GP></G>"), database_);
       }},
      {"a rebuild from a list that does not parse",
       [&] { return query_.CreateDatabase(unparsable, database_); }},
      {"a parse of a list that does not parse",
       [&] { return CopyFileW(unparsable.c_str(), list.c_str(), FALSE) && query_.Parse(); }},
      {"a parse out of memory",
       [&] {
         if (!CopyFileW(textBeside.c_str(), list.c_str(), FALSE)) return true;
         reads = 0;
         ZNFile::SetReadFunctionForTesting(&OutOfMemoryOnSecondRead::Read);
         bool parsed = true;
         EXPECT_NO_THROW(parsed = query_.Parse());
         ZNFile::SetReadFunctionForTesting(nullptr);
         return parsed;
       }},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.what);
    Build(kKept);
    const std::vector<std::string> built = Rows();
    EXPECT_FALSE(c.fail());
    EXPECT_EQ(built, Rows()) << "the database built before was changed";
    const std::wstring copy = dir_.Join(L"copy.dat");
    if (!query_.SaveToFile(copy, nullptr)) {
      ADD_FAILURE() << "the list built before is gone";
      continue;
    }
    ZNQueryData saved;
    ASSERT_TRUE(saved.CreateDatabase(copy, dir_.Join(L"copy.db")));
    const std::wstring kept = database_;
    database_ = dir_.Join(L"copy.db");
    EXPECT_EQ(built, Rows()) << "the list saved is not the one built";
    database_ = kept;
  }
}

// Changed game lists, their text changed under a digest that still holds or
// their enciphered bytes changed: each build returns in time and memory and
// leaves the list file as it was; one that succeeds adds nothing to the
// folder but the database, and stores the rows the test's own reader of
// the list's text gives (where it reads it: testdata/game_list_model.h),
// and one that fails leaves the folder and the database built before
// (every table's rows) as they were.
TEST_F(ZNQueryDataTest, AChangedListBuildsOrLeavesTheDatabaseAsItWas) {
  const wchar_t kKept[] = L"<G><I>7</I><N>kept</N><P>1</P><GP>101</GP></G>";
  Build(kKept);
  const std::wstring built = database_;
  const std::wstring name = built.substr(built.find_last_of(L'\\') + 1);
  std::vector<std::string> seeds = {
      "<G><I>1</I><N>\xD6\xD0\xB9\xFA</N><P>1</P><GP>101</GP><B>Zg 1|a_b</B></G>"
      "<G><I>2</I><N>x&amp;y</N><P>1</P><GP>101</GP></G>",
      "<G><I>3</I><N>abc</N></G><!-- note -->text<G><N>&#20013;</N><GP>7</GP></G>",
  };
  for (const std::string& list : ListsOfEveryKind()) seeds.push_back(list);
  qvtest::InputSearch search("enciphered game lists", 80, "enciphered-game-lists", 34261259);
  search.AddTokens(qvtest::search_tokens::Xml());
  search.AddTokens({"<G>", "</G>", "<I>", "</I>", "<N>", "</N>", "<P>", "<GP>", "<B>", "|", "'", "''",
                    "'; DROP TABLE", "\xD6\xD0"});
  search.Run(seeds, [&](const std::string& input, std::string& why) {
    std::wstring list = WriteRawList(dir_, input);
    std::vector<std::string> expected;
    bool decided = game_list_model::Reader::Rows(input, expected);
    if (std::hash<std::string>()(input) % 4 == 0) {
      decided = false;
      // The enciphered bytes themselves changed: mostly a digest mismatch.
      std::string bytes = qvtest::ReadFileBytes(list);
      if (!bytes.empty()) bytes[std::hash<std::string>()(input) / 4 % bytes.size()] ^= 0x20;
      qvtest::WriteFileBytes(list, bytes);
    }
    const std::string listBytes = qvtest::ReadFileBytes(list);
    const std::string rowsBefore = Dump(built);
    auto before = qvtest::FolderContents(dir_.Path());
    ZNQueryData query;
    const bool ok = query.CreateDatabase(list, built);
    if (qvtest::ReadFileBytes(list) != listBytes) {
      why = "the build changed the list file";
      return false;
    }
    auto after = qvtest::FolderContents(dir_.Path());
    // The database is the one thing a build writes; what a failed one left
    // of it is compared below by what its readers see, its rows.
    if (after.find(name) == after.end()) {
      why = ok ? "a build that succeeded left no database" : "a failed build removed the database";
      return false;
    }
    before.erase(name);
    after.erase(name);
    const std::wstring changed = qvtest::FirstDifference(before, after);
    if (!changed.empty()) {
      why = std::string(ok ? "a build that succeeded" : "a failed build") + " left " +
            ZNStringConvert::ZNStringToZNStringA(changed) + " in the folder";
      return false;
    }
    if (ok) {
      if (decided && IdsAndNames(built) != expected) {
        why = "the rows stored are not the list's: " + FirstRowApart(expected, IdsAndNames(built));
        return false;
      }
      database_ = built;
      Rows();
      ZNQueryData rebuild;
      // The next input starts from a database that this list built.
      if (!rebuild.CreateDatabase(WriteList(dir_, kKept), built)) {
        why = "the database could not be built again";
        return false;
      }
      return true;
    }
    if (Dump(built) != rowsBefore) {
      why = "a failed build changed the database's rows";
      return false;
    }
    return true;
  });
}

// A database this object searched is replaced by its next build, however
// the search spelled its path: the build closes its own connection first.
TEST_F(ZNQueryDataTest, ARebuildReplacesTheDatabaseThisObjectSearched) {
  Build(L"<G><I>7</I><N>kept</N><P>1</P><GP>101</GP></G>");
  std::wstring slashed = database_;
  for (wchar_t& c : slashed) c = c == L'\\' ? L'/' : c;
  for (const std::wstring& searched : {database_, slashed}) {
    std::vector<ZNQueryGame> games;
    ASSERT_TRUE(query_.QueryData(searched, L"kept", -1, games));
    EXPECT_TRUE(query_.CreateDatabase(
        WriteList(dir_, L"<G><I>8</I><N>new</N><P>1</P><GP>101</GP></G>"), database_))
        << (searched == database_ ? "searched under its own path" : "searched with slashes");
    EXPECT_EQ(std::vector<std::string>{"8|new|new|new"}, Rows());
    Build(L"<G><I>7</I><N>kept</N><P>1</P><GP>101</GP></G>");
  }
}

QV_STARTS_THREADS("ZNQueryDataTest.CancelEndsARunningQuery", "calls from a second thread");
TEST_F(ZNQueryDataTest, CancelEndsARunningQuery) {
  std::wstring games;
  for (int i = 0; i < 2000; ++i) {
    games += L"<G><I>" + std::to_wstring(i) + L"</I><N>name" + std::to_wstring(i) +
             L"</N><P>1</P><GP>101</GP></G>";
  }
  Build(games);
  // A key that finds nothing runs every part of every length: hundreds of
  // queries. The cancel is repeated until the query returns, so it lands
  // after the query cleared the flag.
  const std::wstring key(64, L'q');
  std::atomic<bool> done(false);
  std::thread canceller([&] {
    while (!done) {
      query_.CancelQuery();
      std::this_thread::yield();
    }
  });
  std::vector<ZNQueryGame> found;
  const DWORD start = GetTickCount();
  EXPECT_TRUE(query_.QueryData(database_, key, -1, found));
  const DWORD cancelled_ms = GetTickCount() - start;
  done = true;
  canceller.join();
  EXPECT_TRUE(query_.IsCancel());
  EXPECT_TRUE(found.empty());
  // The same query without a cancel takes far longer.
  const DWORD whole_start = GetTickCount();
  EXPECT_TRUE(query_.QueryData(database_, key, -1, found));
  const DWORD whole_ms = GetTickCount() - whole_start;
  EXPECT_FALSE(query_.IsCancel());
  EXPECT_LT(cancelled_ms * 4, whole_ms) << cancelled_ms << " ms against " << whole_ms << " ms";
}

}  // namespace
}  // namespace ZnLib
