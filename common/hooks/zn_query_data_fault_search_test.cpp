// A search of game-list builds on a disk that fails: changed lists, each
// built with one of its writes failing (once, or from then on).
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/foundation/zn_string_convert.h"
#include "common/hooks/testdata/game_list_fixture.h"
#include "common/hooks/testdata/game_list_model.h"
#include "common/hooks/zn_query_data.h"
#include "testing/failing_sqlite_writes.h"
#include "testing/folder_contents.h"
#include "testing/input_search.h"
#include "testing/scoped_temp_dir.h"

namespace ZnLib {
namespace {

// Each input is a list's text, built twice: once in a folder of its own
// with nothing failing (the rows it gives, and how many writes the build
// makes), and once over a database built before, one of those writes
// failing, chosen by the input. Whether that build succeeds or not, the
// folder afterwards is checked against the folder before it, byte for byte:
// a build whose write failed leaves it as it was, and a build gives the
// rows it gives where nothing fails, or none. Where the test's own reader
// of the list's text (testdata/game_list_model.h) reads the list, the build
// where nothing fails must succeed and store the rows that reader gives.
// QV_SEARCH_SEED and
// QV_SEARCH_INPUTS choose the inputs (see testing/input_search.h).
TEST(ZNQueryDataFaultSearchTest, ABuildWhoseWriteFailsLeavesTheDatabaseBuiltBefore) {
  ZNStringConvert::SetDefaultCodePage(936);
  qvtest::ScopedTempDir dir;
  const std::wstring database = dir.Join(L"games.db");
  {
    ZNQueryData query;
    ASSERT_TRUE(query.CreateDatabase(
        WriteRawList(dir, "<G><I>7</I><N>kept</N><P>1</P><GP>101</GP></G>", L"kept.dat"),
        database));
  }
  const std::string many = [] {
    std::string games;
    for (int id = 1; id <= 40; ++id) {
      games += "<G><I>" + std::to_string(id) + "</I><N>game " + std::string(60, 'a' + id % 26) +
               "</N><P>1</P><GP>" + std::to_string(100 + id) + "</GP><B>x|y_" + std::to_string(id) +
               "</B></G>";
    }
    return games;
  }();
  std::vector<std::string> seeds = {
      "<G><I>1</I><N>\xD6\xD0\xB9\xFA</N><P>1</P><GP>101</GP><B>Zg 1|a_b</B></G>"
      "<G><I>2</I><N>x&amp;y</N><P>1</P><GP>101</GP></G>",
      many,
  };
  for (const std::string& list : ListsOfEveryKind()) seeds.push_back(list);
  qvtest::InputSearch search("game-list builds on a failing disk", 120,
                             "game-list-builds-on-a-failing-disk", 33261256);
  // A dictionary of the list's own pieces, kept short so that each comes up
  // often; the other search of these lists has XML's at large.
  search.AddTokens({"<G>", "</G>", "<I>", "</I>", "<N>", "</N>", "<P>", "<GP>", "<B>", "</B>", "|",
                    "&amp;", "&lt;", "&quot;", "&#65;", "&#x5f;", "<![CDATA[x]]>", "<!-- c -->",
                    "stray", " a=\"1\"", "\xD6\xD0", "<P>1</P>", "<GP>250</GP>"});
  search.Run(seeds, [&](const std::string& input, std::string& why) {
    std::vector<std::string> listRows;
    const bool decided = game_list_model::Reader::Rows(input, listRows);
    const size_t choice = std::hash<std::string>()(input);
    const auto mode = choice % 2 == 0 ? qvtest::ScopedSqliteWriteFailure::kOnce
                                      : qvtest::ScopedSqliteWriteFailure::kFromThenOn;
    std::string clean;
    unsigned long writes = 0;
    {
      qvtest::ScopedTempDir reference;
      qvtest::ScopedSqliteWriteFailure count(".building", ~0ul, mode);
      ZNQueryData query;
      const std::wstring built = reference.Join(L"games.db");
      const bool builtClean = query.CreateDatabase(WriteRawList(reference, input), built);
      writes = count.Writes();
      if (builtClean) clean = Dump(built);
      if (decided && !builtClean) {
        why = "a list the test's reader reads did not build where nothing failed";
        return false;
      }
      if (decided && IdsAndNames(built) != listRows) {
        why = "the rows stored are not the list's: " + FirstRowApart(listRows, IdsAndNames(built));
        return false;
      }
    }
    // The build may also find every write going in.
    const unsigned long failAt = static_cast<unsigned long>(choice / 2 % (writes + 1));
    const std::wstring list = WriteRawList(dir, input);
    const auto before = qvtest::FolderContents(dir.Path());
    bool ok = false;
    {
      qvtest::ScopedSqliteWriteFailure fail(".building", failAt, mode);
      ZNQueryData query;
      ok = query.CreateDatabase(list, database);
    }
    auto after = qvtest::FolderContents(dir.Path());
    const std::string at =
        " (write " + std::to_string(failAt) + " of " + std::to_string(writes) +
        (mode == qvtest::ScopedSqliteWriteFailure::kOnce ? " failing once)" : " failing on)");
    if (!ok) {
      const std::wstring changed = qvtest::FirstDifference(before, after);
      if (!changed.empty()) {
        why = "a failed build left " + ZNStringConvert::ZNStringToZNStringA(changed) + at;
        return false;
      }
      if (failAt == writes && !clean.empty()) {
        why = "a build failed where nothing failed" + at;
        return false;
      }
      return true;
    }
    if (failAt < writes) {
      why = "a build succeeded over a write that failed" + at;
      return false;
    }
    if (Dump(database) != clean) {
      why = "a build gave other rows than where nothing failed" + at;
      return false;
    }
    after.erase(L"games.db");
    auto expected = before;
    expected.erase(L"games.db");
    const std::wstring changed = qvtest::FirstDifference(expected, after);
    if (!changed.empty()) {
      why = "a build left " + ZNStringConvert::ZNStringToZNStringA(changed) + at;
      return false;
    }
    return true;
  });
  ZNStringConvert::SetDefaultCodePage(0);
}

}  // namespace
}  // namespace ZnLib
