#ifndef COMMON_HOOKS_TESTDATA_GAME_LIST_FIXTURE_H_
#define COMMON_HOOKS_TESTDATA_GAME_LIST_FIXTURE_H_

// Game list files for the game-name search's tests.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/foundation/zn_data_encrypt.h"
#include "common/foundation/zn_md5_utils.h"
#include "common/foundation/zn_sqlite.h"
#include "common/foundation/zn_utf8.h"
#include "testing/scoped_temp_dir.h"

namespace ZnLib {

// The list file `name` in `dir` of exactly this GB2312 text inside its
// DATABASE element, enciphered as the library ships it (printing a parsed
// document would reformat the text).
inline std::wstring WriteRawList(const qvtest::ScopedTempDir& dir, const std::string& games,
                                 const std::wstring& name = L"raw.dat") {
  std::string text =
      "<MD5>" + std::string(32, '0') + "</MD5>\n<DATABASE>" + games + "</DATABASE>\n";
  text.resize((text.size() + 7) / 8 * 8, '\0');
  unsigned char digest[16];
  ZNMD5Utils::CalculateMD5(reinterpret_cast<const unsigned char*>(text.data()) + 43,
                           static_cast<int>(text.size() - 43), digest);
  text.replace(5, 32, ZNMD5Utils::GetMD5StringA(digest));
  std::string enciphered(text.size(), '\0');
  EXPECT_TRUE(ZNDataEncrypt().EncodeData(reinterpret_cast<const unsigned char*>(text.data()),
                                         reinterpret_cast<unsigned char*>(&enciphered[0]),
                                         static_cast<unsigned>(text.size())));
  const std::wstring path = dir.Join(name);
  EXPECT_TRUE(qvtest::WriteFileBytes(path, enciphered));
  return path;
}

// Every table of the database, schema and rows, as one text.
inline std::string Dump(const std::wstring& database) {
  ZNSqlite db;
  std::string path;
  ZNUtf8::ConvertFromUcs(database, path);
  if (db.Open(path.c_str(), nullptr, 0) != 0) return "(does not open)";
  ZNSqliteData tables;
  const int count =
      db.Query(tables, "select name, sql from sqlite_master where type = 'table' order by name;");
  std::string out;
  for (int table = 1; table <= count; ++table) {
    const std::string name = tables(table, 1);
    out += name + ": " + (tables(table, 2) ? tables(table, 2) : "") + "\n";
    ZNSqliteData grid;
    const int rows = db.Query(grid, ("select * from \"" + name + "\" order by rowid;").c_str());
    for (int row = 1; row <= rows; ++row) {
      for (int column = 1; column <= grid.ColCount(); ++column) {
        const char* cell = grid(row, column);
        out += cell ? "'" + std::string(cell) + "'" : std::string("NULL");
        out += column < grid.ColCount() ? "|" : "\n";
      }
    }
  }
  return out;
}

// Lists that hold what a list's text may hold beside plain games, for the
// searches to start from: references, attributes, CDATA sections beside
// the games and inside their fields, a name list ending in "|", text beside
// the games and beside a game's fields, a comment.
inline std::vector<std::string> ListsOfEveryKind() {
  return {
      "<G a=\"1\"><I>4</I><N>&lt;x&gt; &amp; &quot;y&apos; &#65;&#x5f;</N><P>1</P><GP>301</GP>"
      "<B>p|q_r|</B></G><![CDATA[beside]]><G><I>5</I><N>z<![CDATA[c]]>after</N>"
      "<B><![CDATA[c]]>b1</B></G>",
      "<G>before<I>6</I><N>n6</N>after<!-- c --><P>1</P><GP>150</GP></G>stray<G><I>7</I>"
      "<N>n7</N></G>",
  };
}

// The game table's rows as "id|name", in the order they went in.
inline std::vector<std::string> IdsAndNames(const std::wstring& database) {
  ZNSqlite db;
  std::string path;
  ZNUtf8::ConvertFromUcs(database, path);
  std::vector<std::string> out;
  if (db.Open(path.c_str(), nullptr, 0) != 0) return {"(does not open)"};
  ZNSqliteData grid;
  const int rows = db.Query(grid, "select id, name from GAME_NAME_SPELL order by rowid;");
  for (int row = 1; row <= rows; ++row) {
    out.push_back(std::string(grid(row, 1) ? grid(row, 1) : "NULL") + "|" +
                  (grid(row, 2) ? grid(row, 2) : "NULL"));
  }
  return out;
}

// Where two lists of rows part, for a search's report.
inline std::string FirstRowApart(const std::vector<std::string>& expected,
                                 const std::vector<std::string>& got) {
  size_t i = 0;
  while (i < expected.size() && i < got.size() && expected[i] == got[i]) ++i;
  return "row " + std::to_string(i) + " of " + std::to_string(expected.size()) + " expected, " +
         std::to_string(got.size()) + " stored: expected \"" +
         (i < expected.size() ? expected[i] : std::string("(none)")) + "\", stored \"" +
         (i < got.size() ? got[i] : std::string("(none)")) + "\"";
}

}  // namespace ZnLib

#endif  // COMMON_HOOKS_TESTDATA_GAME_LIST_FIXTURE_H_
