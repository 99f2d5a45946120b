/*
 * Runs ZNSqlite with its grid and parameter types against the real engine, on files in the
 * fixture's temporary folder or on :memory: databases. Plain calls hand over SQL text alone, while
 * bound calls add a list of values; several tests drive both forms because each has to keep the
 * same promises about results and failures. A query fills either a ZNSqliteData passed in or the
 * grid inside the connection object, and returns the row count or -1. The later tests look at what
 * a bound call leaves behind: its kept statement, file locks and memory.
 */
#include "common/foundation/zn_sqlite.h"

#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "testing/scoped_temp_dir.h"
#include "testing/starts_threads.h"

namespace {

using ZnLib::ZNSqlite;
using ZnLib::ZNSqliteData;
using ZnLib::ZNSqliteParam;

// Converts in two calls: the first only measures, the second fills a string of that size. The
// length is passed explicitly, so no terminator is counted or written.
std::string Utf8(const std::wstring& text) {
  // WideCharToMultiByte rejects a length of 0, so empty text has to return before it.
  if (text.empty()) return std::string();
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size,
                      nullptr, nullptr);
  return out;
}

class ZNSqliteTest : public ::testing::Test {
 protected:
  std::string Path(const wchar_t* name) const { return Utf8(dir_.Join(name)); }

  // A table of three rows, one with a NULL cell.
  void FillPeople(ZNSqlite& db) {
    // All four statements go through one plain call. A failing ASSERT leaves only this helper, not
    // the test that called it.
    ASSERT_EQ(0, db.ExecSQL("create table People(Id integer primary key, Name text, Note text);"
                            "insert into People values(1, 'ann', 'first');"
                            "insert into People values(2, 'bob', NULL);"
                            "insert into People values(3, 'cid', 'third');"));
  }

  // Databases are locals of the test bodies, so they are destroyed before the fixture and this
  // folder are.
  qvtest::ScopedTempDir dir_;
};

TEST_F(ZNSqliteTest, OpenRefusesNullAndOverlongPaths) {
  ZNSqlite db;
  EXPECT_EQ(1, db.Open(nullptr, nullptr, 0));
  EXPECT_FALSE(db.Connected());

  const std::string folder = Utf8(dir_.Path()) + "\\";
  // Keeps the unsigned subtractions below from wrapping. A folder of 60 bytes gets names of 194
  // and 195 bytes, which makes paths of 254 bytes, still accepted, and 255 bytes, refused.
  ASSERT_LT(folder.size(), 200u);
  const std::string longest = folder + std::string(254 - folder.size(), 'a');
  const std::string tooLong = folder + std::string(255 - folder.size(), 'b');
  EXPECT_EQ(1, db.Open(tooLong.c_str(), nullptr, 0));
  EXPECT_FALSE(db.Connected());
  // A closed connection reports an empty name, not null and not the refused path.
  EXPECT_STREQ("", db.DataBaseName());

  ASSERT_EQ(0, db.Open(longest.c_str(), nullptr, 0));
  EXPECT_TRUE(db.Connected());
  EXPECT_STREQ(longest.c_str(), db.DataBaseName());
  EXPECT_EQ(0, db.ExecSQL("create table t(x);"));
  db.Close();
  EXPECT_FALSE(db.Connected());
  EXPECT_STREQ("", db.DataBaseName());
}

TEST_F(ZNSqliteTest, OpenReportsEngineFailureAndStaysClosed) {
  ZNSqlite db;
  // A folder is no database file.
  const int rc = db.Open(Utf8(dir_.Path()).c_str(), nullptr, 0);
  // The engine's own code comes through here, whereas a path refused for being null or too long
  // gives 1.
  EXPECT_EQ(14, rc);  // SQLITE_CANTOPEN
  EXPECT_FALSE(db.Connected());
  // Asked of the class, so it needs no open connection. Linking another engine version fails this
  // line.
  EXPECT_STREQ("3.8.8.3", ZNSqlite::Version());
}

TEST_F(ZNSqliteTest, SecondOpenClosesTheFirst) {
  ZNSqlite db(Path(L"a.db").c_str());
  ASSERT_TRUE(db.Connected());
  FillPeople(db);
  ASSERT_EQ(3, db.Query("select * from People;"));
  ASSERT_EQ(0, db.Open(Path(L"b.db").c_str(), nullptr, 0));
  EXPECT_FALSE(db.Active());  // the old grid went with the old connection
  EXPECT_STREQ(Path(L"b.db").c_str(), db.DataBaseName());
  // People exists only in a.db, so the failure shows that statements now reach b.db.
  EXPECT_EQ(-1, db.Query("select * from People;"));
}

TEST_F(ZNSqliteTest, ClosedConnectionRefusesStatementsAndLeavesGrid) {
  ZNSqliteData data;
  {
    // The inner scope destroys the connection while data, declared outside it, lives on.
    ZNSqlite db(Path(L"a.db").c_str());
    FillPeople(db);
    ASSERT_EQ(3, db.Query(data, "select Name from People order by Id;"));
  }
  // The grid outlives its connection.
  EXPECT_STREQ("cid", data(3, 1));

  ZNSqlite closed;
  EXPECT_EQ(-1, closed.ExecSQL("create table t(x);"));
  // The empty list still picks the bound form, which has to refuse a closed connection as the
  // plain one does.
  EXPECT_EQ(-1, closed.ExecSQL("create table t(x);", {}));
  EXPECT_EQ(-1, closed.Query(data, "select 1;"));
  EXPECT_EQ(-1, closed.Query(data, "select ?;", {1}));
  EXPECT_EQ(-1, closed.Query("select 1;"));
  // A call refused for want of a connection or SQL text leaves the old rows alone, unlike a query
  // that the engine fails, which empties the grid.
  EXPECT_EQ(3, data.RowCount());
  EXPECT_STREQ("ann", data(1, 1));
  closed.Close();  // harmless when closed

  ZNSqlite open(Path(L"b.db").c_str());
  EXPECT_EQ(-1, open.ExecSQL(nullptr));
  EXPECT_EQ(-1, open.Query(data, nullptr));
  EXPECT_EQ(3, data.RowCount());
}

TEST_F(ZNSqliteTest, GridHasNamesInRowZeroAndCellsByNumberOrName) {
  ZNSqlite db(Path(L"a.db").c_str());
  FillPeople(db);
  // Without a ZNSqliteData argument the rows go into the grid of the connection object, which is
  // read through db itself.
  ASSERT_EQ(3, db.Query("select Id, Name, Note from People order by Id;"));
  EXPECT_TRUE(db.Active());
  EXPECT_FALSE(db.IsEmpty());
  EXPECT_EQ(3, db.RowCount());
  EXPECT_EQ(3, db.ColCount());

  struct Cell {
    int row;
    int column;
    const char* text;  // null: no cell or SQL NULL
  };
  // Cell (2, 3) is inside the grid and null because of SQL NULL; the last five lie just outside
  // its edges. Without the column check, (1, 0) would reach entry 1 * 3 + 0 - 1 = 2, the header
  // Note, and (1, 4) would reach entry 6, the Id of row 2.
  const Cell cells[] = {
      {0, 1, "Id"},    {0, 3, "Note"},  {1, 2, "ann"},   {2, 3, nullptr},  {3, 3, "third"},
      {1, 0, nullptr}, {1, 4, nullptr}, {4, 1, nullptr}, {-1, 1, nullptr}, {1, -1, nullptr},
  };
  for (const Cell& c : cells) {
    const char* got = db.GetData(c.row, c.column);
    if (c.text == nullptr) {
      EXPECT_EQ(nullptr, got) << c.row << "," << c.column;
    } else {
      EXPECT_STREQ(c.text, got) << c.row << "," << c.column;
    }
    // Compares pointers, not texts: both ways of reading have to return the very same cell.
    EXPECT_EQ(got, db(c.row, c.column));
  }

  EXPECT_STREQ("bob", db(2, "NAME"));
  EXPECT_STREQ("bob", db(2, "name"));
  // Row 0 gives the name as the query spelled it, whatever case the lookup used.
  EXPECT_STREQ("Name", db(0, "nAmE"));
  EXPECT_EQ(nullptr, db(2, "Missing"));
  EXPECT_EQ(nullptr, db(4, "Name"));
  EXPECT_EQ(nullptr, db(-1, "Name"));
  // nullptr does not convert to int, so this picks the lookup by name.
  EXPECT_EQ(nullptr, db(1, nullptr));

  db.Free();
  EXPECT_FALSE(db.Active());
  EXPECT_EQ(0, db.RowCount());
  EXPECT_EQ(0, db.ColCount());
}

TEST_F(ZNSqliteTest, QueryWithoutRowsHasNoColumns) {
  ZNSqlite db(Path(L"a.db").c_str());
  FillPeople(db);
  ZNSqliteData data;
  // The first pass uses the plain form, the second the bound one.
  for (int bound = 0; bound < 2; ++bound) {
    const int rows = bound ? db.Query(data, "select * from People where Id > ?;", {10})
                           : db.Query(data, "select * from People where Id > 10;");
    EXPECT_EQ(0, rows);
    // Active tells a query that found nothing from one that failed; both have 0 rows.
    EXPECT_TRUE(data.Active());
    EXPECT_TRUE(data.IsEmpty());
    // SQLite's table has no header row when no row was found. With 0 columns, even (0, 1) fails
    // the check column > cols_.
    EXPECT_EQ(0, data.ColCount());
    EXPECT_EQ(nullptr, data(0, 1));
  }
}

TEST_F(ZNSqliteTest, FailedQueryLeavesGridEmpty) {
  ZNSqlite db(Path(L"a.db").c_str());
  FillPeople(db);
  ZNSqliteData data;
  ASSERT_EQ(3, db.Query(data, "select * from People;"));
  EXPECT_EQ(-1, db.Query(data, "select * from Missing;"));
  EXPECT_FALSE(data.Active());
  EXPECT_EQ(0, data.RowCount());

  // Filled again so that the bound form, too, has old rows to drop when it fails.
  ASSERT_EQ(3, db.Query(data, "select * from People;"));
  EXPECT_EQ(-1, db.Query(data, "select * from Missing where Id = ?;", {1}));
  EXPECT_FALSE(data.Active());
}

TEST_F(ZNSqliteTest, ExecSqlStopsAtTheFirstFailingStatement) {
  ZNSqlite db(Path(L"a.db").c_str());
  ASSERT_EQ(0, db.ExecSQL("create table t(x);"));
  EXPECT_EQ(-1, db.ExecSQL("insert into t values(1); insert into missing values(2);"
                           "insert into t values(3);"));
  // One row holding 1 shows that the insert before the failure stays and the one after it did not
  // run.
  ASSERT_EQ(1, db.Query("select x from t;"));
  EXPECT_STREQ("1", db(1, 1));
}

TEST_F(ZNSqliteTest, BoundValuesStayDataWhateverTheyHold) {
  ZNSqlite db(Path(L"a.db").c_str());
  // v has no declared type, so no column affinity converts a value and typeof reports the type
  // that was bound.
  ASSERT_EQ(0, db.ExecSQL("create table t(id integer primary key, v);"));

  // The explicit length is needed because construction from the bare literal would stop at the
  // NUL. The five bytes are 61 00 62 27 63 in hex.
  const std::string withNul("a\0b'c", 5);
  const std::string injection = "x'); drop table t; --";
  const std::string quotes = "\"double\" and 'single'";
  const std::string utf8 = "\xE5\xAD\xA6\xE7\x94\x9F";  // two CJK characters
  const struct {
    int id;
    ZNSqliteParam value;
    const char* type;
    // For a number, hex() works on its text: -42 becomes the characters 2D 34 32. For NULL it
    // returns an empty text, not NULL.
    const char* hex;
  } cases[] = {
      {1, ZNSqliteParam(withNul), "text", "6100622763"},
      {2, ZNSqliteParam(injection), "text", "7827293B2064726F70207461626C6520743B202D2D"},
      {3, ZNSqliteParam(quotes), "text", "22646F75626C652220616E64202773696E676C6527"},
      {4, ZNSqliteParam(utf8), "text", "E5ADA6E7949F"},
      {5, ZNSqliteParam(static_cast<const char*>(nullptr)), "null", ""},
      {6, ZNSqliteParam(), "null", ""},
      {7, ZNSqliteParam(-42), "integer", "2D3432"},
      {8, ZNSqliteParam(1234567890123LL), "integer", "31323334353637383930313233"},
      {9, ZNSqliteParam(2.5), "real", "322E35"},
      {10, ZNSqliteParam::Blob("\x00\xFF", 2), "blob", "00FF"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(0, db.ExecSQL("insert into t(id, v) values(?, ?);", {c.id, c.value})) << c.id;
  }
  // Reading starts only after every insert, so damage done to the table by a later value would
  // show in the earlier rows as well.
  for (const auto& c : cases) {
    ZNSqliteData data;
    // typeof and hex are read in place of v because a cell ends at its first NUL and could not
    // show the bytes behind it.
    ASSERT_EQ(1, db.Query(data, "select typeof(v), hex(v) from t where id = ?;", {c.id}));
    EXPECT_STREQ(c.type, data(1, 1)) << c.id;
    EXPECT_STREQ(c.hex, data(1, 2)) << c.id;
  }

  // Values found by a bound comparison, and a cell cut at its NUL.
  ZNSqliteData data;
  ASSERT_EQ(1, db.Query(data, "select id, v from t where v = ?;", {injection}));
  EXPECT_STREQ("2", data(1, "id"));
  // The row is found only if all five bytes were bound and stored, although the cell shows just
  // the first.
  ASSERT_EQ(1, db.Query(data, "select v from t where v = ?;", {withNul}));
  EXPECT_STREQ("a", data(1, 1));
  EXPECT_EQ(10, db.Query("select * from t;"));
}

TEST_F(ZNSqliteTest, BoundFormsRunExactlyOneStatementWithMatchingValues) {
  ZNSqlite db(Path(L"a.db").c_str());
  ASSERT_EQ(0, db.ExecSQL("create table t(x);"));
  // Too few or too many values.
  EXPECT_EQ(-1, db.ExecSQL("insert into t values(?);", {}));
  // SQLite itself treats an unbound parameter as NULL, so a wrong number of values has to be
  // caught by comparing counts before the statement runs.
  EXPECT_EQ(-1, db.ExecSQL("insert into t values(?);", {1, 2}));
  // More than one statement, or none.
  EXPECT_EQ(-1, db.ExecSQL("insert into t values(?); insert into t values(2);", {1}));
  EXPECT_EQ(-1, db.ExecSQL("   ", {}));
  ZNSqliteData data;
  EXPECT_EQ(-1, db.Query(data, "select ?; select 2;", {1}));
  // A count of 0 shows that the refused calls inserted nothing, not even through the first of two
  // statements.
  EXPECT_EQ(1, db.Query("select count(*) from t;"));
  EXPECT_STREQ("0", db(1, 1));

  // Blanks and comments after the statement are fine; named parameters bind
  // in order.
  EXPECT_EQ(0, db.ExecSQL("insert into t values(:value);  -- trailing\n", {7}));
  // :a takes 7 and :b takes 8; only 7 was stored, so one row matches.
  EXPECT_EQ(1, db.Query(data, "select x from t where x = :a or x = :b;", {7, 8}));
  EXPECT_STREQ("7", data(1, 1));
}

// The bound forms keep their statement prepared for the next call with the
// same text: each call still binds its own values, a failure leaves the next
// call sound, and between calls nothing holds the file.
TEST_F(ZNSqliteTest, BoundTextRunAgainTakesItsOwnValuesAndHoldsNothing) {
  ZNSqlite db(Path(L"a.db").c_str());
  // unique is there to make a later insert fail while it runs, after its values were bound. It
  // still admits NULL.
  ASSERT_EQ(0, db.ExecSQL("create table t(x unique, y);"));
  const char* insert = "insert into t(x, y) values(?, ?);";
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(0, db.ExecSQL(insert, {i, i * 10})) << i;
  EXPECT_EQ(-1, db.ExecSQL(insert, {4}));                  // too few values
  EXPECT_EQ(-1, db.ExecSQL(insert, {2, 99}));              // the step fails
  EXPECT_EQ(0, db.ExecSQL(insert, {ZNSqliteParam(), 40}));  // a NULL, not the last x
  ZNSqliteData data;
  // The two failed inserts left nothing, so y holds 10, 20, 30 and 40. The row with 40 is the one
  // whose x is NULL.
  EXPECT_EQ(4, db.Query(data, "select x, y from t where y >= ? order by y;", {10}));
  EXPECT_STREQ("1", data(1, 1));
  EXPECT_EQ(nullptr, data(4, 1));
  // After a query, no read lock is left behind for a writer on another
  // connection.
  EXPECT_EQ(1, db.Query(data, "select x from t where y >= ? limit 1;", {20}));
  ZNSqlite other(Path(L"a.db").c_str());
  // An exclusive transaction needs the file free of other locks, so a read lock kept by db's
  // statement would make this fail.
  EXPECT_EQ(0, other.ExecSQL("begin exclusive; insert into t values(5, 50); commit;"));

  // The same text on a changed table, and after the connection was opened
  // again on another file.
  ASSERT_EQ(0, db.ExecSQL("drop table t; create table t(x, y, z default 'z');"));
  // The text was prepared for a table of two columns and has to work on the new one, where z takes
  // its default.
  EXPECT_EQ(0, db.ExecSQL(insert, {6, 60}));
  EXPECT_EQ(1, db.Query(data, "select z from t where x = ?;", {6}));
  EXPECT_STREQ("z", data(1, 1));
  // Run just before the reopening, so that this text has last been prepared on the old connection.
  EXPECT_EQ(0, db.ExecSQL(insert, {8, 80}));
  ASSERT_EQ(0, db.Open(Path(L"b.db").c_str(), nullptr, 0));
  EXPECT_EQ(-1, db.ExecSQL(insert, {7, 70}));  // no table t here
  ASSERT_EQ(0, db.ExecSQL("create table t(x, y);"));
  // The same text succeeds once t exists: the failed attempt before it must not stick.
  EXPECT_EQ(0, db.ExecSQL(insert, {7, 70}));
  // Only the row (7, 70) is in b.db; the earlier rows went to a.db.
  EXPECT_EQ(1, db.Query("select count(*) from t;"));
  EXPECT_STREQ("1", db(1, 1));
}

// Private memory committed in this process: what the heap holds, large
// blocks included, which the heap gives back when they are freed.
size_t CommittedPrivateBytes() {
  size_t total = 0;
  MEMORY_BASIC_INFORMATION region;
  // Walks the address space region by region from address 0. VirtualQuery fails beyond the last
  // region a process can use, which ends the loop.
  for (const char* at = nullptr;
       VirtualQuery(at, &region, sizeof(region)) == sizeof(region);
       at = static_cast<const char*>(region.BaseAddress) + region.RegionSize) {
    if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) total += region.RegionSize;
    // An end address below the start means the sum wrapped at the top of the address space; going
    // on would start the walk over.
    if (static_cast<const char*>(region.BaseAddress) + region.RegionSize < at) break;
  }
  return total;
}

QV_NOT_UNDER_QEMU("ZNSqliteTest.BoundValuesAreNotHeldAfterTheCall",
                  "binds a 64 MiB text, and under qemu-user a 32-bit Wine process has only "
                  "about 16 MB of address space free in one piece");
// The statement kept for the next call holds no copy of this call's values
// (a password, a recording) once the call has returned.
TEST_F(ZNSqliteTest, BoundValuesAreNotHeldAfterTheCall) {
  const size_t kBytes = 64u << 20;
  // The test's own copy of the text exists before the first measurement, so it does not count in
  // the difference.
  const std::vector<ZNSqliteParam> params{ZNSqliteParam(std::string(kBytes, 's'))};
  ZNSqliteData data;
  // Each form gets a new connection and its own baseline, so one cannot hide what the other keeps.
  for (int form = 0; form < 2; ++form) {
    ZNSqlite db;
    ASSERT_EQ(0, db.Open(":memory:", nullptr, 0));
    const size_t before = CommittedPrivateBytes();
    if (form == 0) {
      // The result is a short number, so the grid adds next to nothing to the memory measured.
      ASSERT_EQ(1, db.Query(data, "select length(?);", params));
      EXPECT_STREQ(std::to_string(kBytes).c_str(), data(1, 1));
    } else {
      ASSERT_EQ(0, db.ExecSQL("select length(?);", params));
    }
    const size_t after = CommittedPrivateBytes();
    // A kept copy would add 64 MiB. The margin of 16 MiB leaves room for what the engine allocates
    // for itself.
    EXPECT_LT(after, before + kBytes / 4)
        << (form == 0 ? "Query" : "ExecSQL") << " kept " << (after - before) << " bytes";
  }
  // Nor when the bind fails part-way: the second value finds no memory
  // after the first was copied.
  ZNSqlite db;
  ASSERT_EQ(0, db.Open(":memory:", nullptr, 0));
  const std::vector<ZNSqliteParam> two{params[0], params[0]};
  const size_t before = CommittedPrivateBytes();
  // The limit allows 96 MiB above present use: the first copy of 64 MiB fits, the second would
  // bring the total to 128 MiB. The call returns the limit it replaces.
  const sqlite3_int64 prior =
      sqlite3_hard_heap_limit64(sqlite3_memory_used() + kBytes + kBytes / 2);
  EXPECT_EQ(-1, db.ExecSQL("select length(?), length(?);", two));
  // The limit holds for the whole process and has to be put back for later tests. The check before
  // it is an EXPECT, so a failure there still reaches this line.
  sqlite3_hard_heap_limit64(prior);
  const size_t after = CommittedPrivateBytes();
  EXPECT_LT(after, before + kBytes / 4) << "a failed bind kept " << (after - before) << " bytes";
}

TEST_F(ZNSqliteTest, KeyThatCannotBeAttachedFailsOpen) {
  ZNSqlite db;
  // An in-memory database has no file to encipher: a key must not be
  // dropped silently.
  EXPECT_NE(0, db.Open(":memory:", "key", 3));
  EXPECT_FALSE(db.Connected());
  // The same object and path open without a key, so the key alone caused the refusal.
  EXPECT_EQ(0, db.Open(":memory:", nullptr, 0));
  EXPECT_TRUE(db.Connected());
}

}  // namespace
