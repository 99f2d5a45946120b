#include "common/foundation/zn_sqlite_cipher.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/foundation/internal/zn_page_cipher.h"
#include "common/foundation/zn_sqlite.h"
#include "testing/scoped_temp_dir.h"

namespace {

using ZnLib::ZNSqlite;
using ZnLib::ZNSqliteData;
namespace cipher = ZnLib::internal;

const std::string kSqliteMagic("SQLite format 3", 16);

std::string Utf8(const std::wstring& text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size,
                      nullptr, nullptr);
  return out;
}

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

bool FileExists(const std::string& path) {
  return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A raw connection, for result codes and messages.
class Connection {
 public:
  // key: null for none.
  Connection(const std::string& path, const char* key) {
    EXPECT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db_));
    if (key != nullptr) {
      EXPECT_EQ(SQLITE_OK, sqlite3_key(db_, key, static_cast<int>(strlen(key))));
    }
  }
  ~Connection() { sqlite3_close_v2(db_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* get() const { return db_; }
  int Exec(const std::string& sql) {
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  }
  std::string Error() const { return sqlite3_errmsg(db_); }
  // The first cell of the first row, or "error: <message>".
  std::string Scalar(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string result;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      return "error: " + Error();
    }
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      result = text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
    } else if (rc != SQLITE_DONE) {
      result = "error: " + Error();
    }
    sqlite3_finalize(stmt);
    return result;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Rows whose text is easy to spot in a file: "<marker>-<n>" and padding.
void FillRows(Connection& db, int count, const std::string& marker) {
  ASSERT_EQ(SQLITE_OK, db.Exec("create table if not exists t(id integer primary key, body text);"
                               "begin;"))
      << db.Error();
  for (int i = 0; i < count; ++i) {
    const std::string body = marker + "-" + std::to_string(i) + std::string(100, '.');
    ASSERT_EQ(SQLITE_OK, db.Exec("insert into t(body) values('" + body + "');")) << db.Error();
  }
  ASSERT_EQ(SQLITE_OK, db.Exec("commit;")) << db.Error();
}

// "file:" URI of a path, as ATTACH takes it.
std::string Uri(const std::string& path, const std::string& query) {
  std::string uri = "file:" + path;
  for (char& c : uri) {
    if (c == '\\') c = '/';
  }
  return uri + query;
}

std::vector<uint8_t> DerivedKey(const std::string& text) {
  std::vector<uint8_t> key(16);
  cipher::PageCipherDeriveKey(text.data(), text.size(), key.data());
  return key;
}

uint32_t BigEndian32(const std::string& bytes, size_t at) {
  return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
         (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
}

// Applies fn(pageNumber, page) to every page of a file image.
template <typename Fn>
std::string MapPages(std::string image, size_t pageSize, Fn fn) {
  for (size_t at = 0; at + pageSize <= image.size(); at += pageSize) {
    fn(static_cast<uint32_t>(at / pageSize + 1), reinterpret_cast<uint8_t*>(&image[at]));
  }
  return image;
}

class SqliteCipherTest : public ::testing::Test {
 protected:
  std::string Path(const std::wstring& name) const { return Utf8(dir_.Join(name)); }
  std::string Read(const std::string& path) const { return qvtest::ReadFileBytes(Wide(path)); }

  // The failure a database shows at its first statement when opened with
  // the wrong key (or none): SQLITE_NOTADB, "file is encrypted or is not a
  // database" in the engine's older wording.
  void ExpectUnreadable(const std::string& path, const char* key) {
    Connection db(path, key);
    EXPECT_EQ(SQLITE_NOTADB, db.Exec("select count(*) from sqlite_master;")) << (key ? key : "");
    EXPECT_EQ(sqlite3_errstr(SQLITE_NOTADB), db.Error());
  }

  void ExpectRows(const std::string& path, const char* key, int rows) {
    Connection db(path, key);
    EXPECT_EQ(std::to_string(rows), db.Scalar("select count(*) from t;")) << (key ? key : "");
    EXPECT_EQ("ok", db.Scalar("pragma integrity_check;"));
  }

  qvtest::ScopedTempDir dir_;
};

TEST_F(SqliteCipherTest, KeyedFileHoldsNoPlainTextAndReadsBackWithItsKeyOnly) {
  const std::string path = Path(L"keyed.db");
  {
    ZNSqlite db;
    ASSERT_EQ(0, db.Open(path.c_str(), "secret key", 10));
    ASSERT_EQ(0, db.ExecSQL("create table t(id integer primary key, body text);"));
    for (int i = 0; i < 300; ++i) {
      ASSERT_EQ(0, db.ExecSQL("insert into t(body) values(?);",
                              {"PLAINMARKER-" + std::to_string(i) + std::string(100, '.')}));
    }
  }
  const std::string image = Read(path);
  ASSERT_GT(image.size(), 4096u * 8);
  EXPECT_EQ(std::string::npos, image.find("PLAINMARKER"));
  EXPECT_NE(kSqliteMagic, image.substr(0, 16));
  // Page size, format versions, reserved space and payload fractions stay
  // legible without the key.
  EXPECT_EQ(std::string("\x10\x00\x01\x01\x00\x40\x20\x20", 8), image.substr(16, 8));

  ExpectRows(path, "secret key", 300);
  ZNSqlite db;
  ASSERT_EQ(0, db.Open(path.c_str(), "secret key", 10));
  ASSERT_EQ(1, db.Query("select body from t where id = 300;"));
  EXPECT_EQ("PLAINMARKER-299" + std::string(100, '.'), db(1, 1));

  // Wrong keys are not noticed by the open, but by the first statement.
  for (const char* wrong : {"secret kez", "secret ke", "Secret key"}) ExpectUnreadable(path, wrong);
  ExpectUnreadable(path, nullptr);
  ASSERT_EQ(0, db.Open(path.c_str(), "wrong", 5));
  EXPECT_EQ(-1, db.Query("select count(*) from t;"));
}

TEST_F(SqliteCipherTest, PlainFileOpenedWithKeyIsUnreadable) {
  const std::string path = Path(L"plain.db");
  {
    Connection db(path, nullptr);
    FillRows(db, 10, "row");
  }
  ExpectUnreadable(path, "any key");
  ExpectRows(path, nullptr, 10);
}

TEST_F(SqliteCipherTest, NullOrEmptyKeyLeavesNewDatabasePlain) {
  for (int variant = 0; variant < 2; ++variant) {
    const std::string path = Path(L"plain" + std::to_wstring(variant) + L".db");
    {
      ZNSqlite db;
      ASSERT_EQ(0, db.Open(path.c_str(), variant == 0 ? nullptr : "key", 0));
      ASSERT_EQ(0, db.ExecSQL("create table t(x); insert into t values(1);"));
    }
    EXPECT_EQ(kSqliteMagic, Read(path).substr(0, 16));
  }
}

// The file on disk is the page scheme applied to the plain database, page by
// page: deciphered outside SQLite it is an ordinary database again.
TEST_F(SqliteCipherTest, StoredFileIsThePageSchemeAppliedToEveryPage) {
  const std::string path = Path(L"keyed.db");
  {
    Connection db(path, "layout");
    ASSERT_EQ(SQLITE_OK, db.Exec("pragma page_size=1024;"));
    FillRows(db, 200, "layout");
  }
  const std::vector<uint8_t> key = DerivedKey("layout");
  const std::string plain = MapPages(Read(path), 1024, [&](uint32_t page, uint8_t* data) {
    cipher::PageCipherDecryptPage(page, key.data(), data, 1024);
  });
  EXPECT_EQ(kSqliteMagic, plain.substr(0, 16));
  const std::string copy = Path(L"deciphered.db");
  ASSERT_TRUE(qvtest::WriteFileBytes(Wide(copy), plain));
  ExpectRows(copy, nullptr, 200);
}

TEST_F(SqliteCipherTest, BothPageOneLayoutsOpen) {
  const std::string plainPath = Path(L"plain.db");
  {
    Connection db(plainPath, nullptr);
    ASSERT_EQ(SQLITE_OK, db.Exec("pragma page_size=1024;"));
    FillRows(db, 100, "layouts");
  }
  const std::string plain = Read(plainPath);
  const std::vector<uint8_t> key = DerivedKey("layouts");

  const std::string headerInPlain = Path(L"header-in-plain.db");
  ASSERT_TRUE(qvtest::WriteFileBytes(Wide(headerInPlain),
                                     MapPages(plain, 1024, [&](uint32_t page, uint8_t* data) {
                                       cipher::PageCipherEncryptPage(page, key.data(), data, 1024);
                                     })));
  ExpectRows(headerInPlain, "layouts", 100);

  // Page 1 enciphered whole, header bytes included: the page size can't be
  // read before the key, so the first read guesses and reads again.
  const std::string whole = Path(L"whole.db");
  ASSERT_TRUE(
      qvtest::WriteFileBytes(Wide(whole), MapPages(plain, 1024, [&](uint32_t page, uint8_t* data) {
                               cipher::PageCipherAes(page, true, key.data(), data, 1024);
                             })));
  ExpectRows(whole, "layouts", 100);
  ExpectUnreadable(whole, "other");
}

TEST_F(SqliteCipherTest, RekeyBothWays) {
  const std::string path = Path(L"rekey.db");
  {
    Connection db(path, nullptr);
    ASSERT_EQ(SQLITE_OK, db.Exec("pragma cache_size=10;"));
    FillRows(db, 400, "rekey");

    // Plain to keyed; the connection reads on.
    ASSERT_EQ(SQLITE_OK, sqlite3_rekey(db.get(), "first", 5)) << db.Error();
    EXPECT_EQ("400", db.Scalar("select count(*) from t;"));
  }
  EXPECT_EQ(std::string::npos, Read(path).find("rekey-"));
  ExpectUnreadable(path, nullptr);
  ExpectRows(path, "first", 400);

  {
    Connection db(path, "first");
    ASSERT_EQ(SQLITE_OK, db.Exec("pragma cache_size=10; pragma rekey='second';")) << db.Error();
    EXPECT_EQ("400", db.Scalar("select count(*) from t;"));
  }
  ExpectUnreadable(path, "first");
  ExpectRows(path, "second", 400);

  {
    Connection db(path, "second");
    ASSERT_EQ(SQLITE_OK, db.Exec("pragma hexrekey='7468697264';")) << db.Error();  // "third"
  }
  ExpectRows(path, "third", 400);

  {
    // Keyed to plain.
    Connection db(path, "third");
    ASSERT_EQ(SQLITE_OK, sqlite3_rekey(db.get(), nullptr, 0)) << db.Error();
    EXPECT_EQ("400", db.Scalar("select count(*) from t;"));
  }
  EXPECT_EQ(kSqliteMagic, Read(path).substr(0, 16));
  ExpectRows(path, nullptr, 400);

  // Rekey of a plain database without a key changes nothing.
  {
    Connection db(path, nullptr);
    EXPECT_EQ(SQLITE_OK, sqlite3_rekey(db.get(), nullptr, 0));
  }
  ExpectRows(path, nullptr, 400);
}

TEST_F(SqliteCipherTest, FailedRekeyKeepsTheOldKey) {
  const std::string path = Path(L"busy.db");
  {
    Connection db(path, "old");
    FillRows(db, 200, "busy");
  }
  {
    Connection db(path, "old");
    Connection reader(path, "old");
    ASSERT_EQ(SQLITE_OK, reader.Exec("begin; select count(*) from t;"));
    // The reader's lock keeps the rewrite from committing.
    EXPECT_EQ(SQLITE_BUSY, sqlite3_rekey(db.get(), "new", 3));
    EXPECT_EQ("200", db.Scalar("select count(*) from t;"));
    // Through SQL the failure fails the statement.
    EXPECT_EQ(SQLITE_BUSY, db.Exec("pragma rekey='new';"));
    EXPECT_EQ("200", db.Scalar("select count(*) from t;"));
    ASSERT_EQ(SQLITE_OK, reader.Exec("commit;"));
    // The connection goes on writing under the old key.
    ASSERT_EQ(SQLITE_OK, db.Exec("insert into t(body) values('after');")) << db.Error();
  }
  ExpectRows(path, "old", 201);
  ExpectUnreadable(path, "new");
}

TEST_F(SqliteCipherTest, RekeyIsRefusedInsideATransaction) {
  const std::string path = Path(L"txn.db");
  Connection db(path, "old");
  FillRows(db, 20, "txn");
  ASSERT_EQ(SQLITE_OK, db.Exec("begin; insert into t(body) values('pending');"));
  EXPECT_EQ(SQLITE_ERROR, sqlite3_rekey(db.get(), "new", 3));
  EXPECT_EQ(SQLITE_ERROR, db.Exec("pragma rekey='new';"));
  ASSERT_EQ(SQLITE_OK, db.Exec("rollback;"));
  ExpectRows(path, "old", 20);
}

TEST_F(SqliteCipherTest, PragmaKeyAndHexKeyAttachTheSameKey) {
  const std::string path = Path(L"pragma.db");
  {
    Connection db(path, "k1");
    FillRows(db, 5, "pragma");
  }
  for (const char* pragma : {"pragma key='k1';", "PRAGMA main.key = 'k1';", "pragma hexkey='6b31';",
                             "pragma hexkey='6B31zz';"}) {
    Connection db(path, nullptr);
    ASSERT_EQ(SQLITE_OK, db.Exec(pragma)) << pragma;
    EXPECT_EQ("5", db.Scalar("select count(*) from t;")) << pragma;
  }
  Connection db(path, nullptr);
  ASSERT_EQ(SQLITE_OK, db.Exec("pragma key='k2';"));
  EXPECT_EQ(SQLITE_NOTADB, db.Exec("select count(*) from t;"));
  // A later right key takes over from a wrong one.
  ASSERT_EQ(SQLITE_OK, db.Exec("pragma key='k1';"));
  EXPECT_EQ("5", db.Scalar("select count(*) from t;"));
}

TEST_F(SqliteCipherTest, AttachedDatabasesTakeMainKeysOrTheirOwn) {
  const std::string mainPath = Path(L"main.db");
  const std::string inheritPath = Path(L"inherit.db");
  const std::string ownPath = Path(L"own.db");
  const std::string plainPath = Path(L"plain.db");
  const std::string pragmaPath = Path(L"pragma.db");
  {
    Connection own(ownPath, "own key");
    FillRows(own, 4, "own");
    Connection plain(plainPath, nullptr);
    FillRows(plain, 5, "plain");
  }
  {
    Connection db(mainPath, "main key");
    FillRows(db, 3, "main");
    // No key: the main keys, as before.
    ASSERT_EQ(SQLITE_OK, db.Exec("attach '" + inheritPath +
                                 "' as inherit;"
                                 "create table inherit.t(body text);"
                                 "insert into inherit.t values('y');"))
        << db.Error();
    // A key of its own, and none at all, with the file name.
    ASSERT_EQ(SQLITE_OK, db.Exec("attach '" + Uri(ownPath, "?key=own%20key") + "' as own;"))
        << db.Error();
    EXPECT_EQ("4", db.Scalar("select count(*) from own.t;"));
    ASSERT_EQ(SQLITE_OK, db.Exec("attach '" + Uri(plainPath, "?key=") + "' as plain;"))
        << db.Error();
    EXPECT_EQ("5", db.Scalar("select count(*) from plain.t;"));
    // A new file keyed by name before its first page.
    ASSERT_EQ(SQLITE_OK, db.Exec("attach '" + pragmaPath +
                                 "' as aux; pragma aux.key='aux key';"
                                 "create table aux.t(body text); insert into aux.t values('x');"))
        << db.Error();
    // Without its key an enciphered file can't be attached at all.
    EXPECT_EQ(SQLITE_NOTADB, db.Exec("attach '" + Uri(ownPath, "?key=") + "' as wrong;"));
  }
  ExpectRows(inheritPath, "main key", 1);
  ExpectUnreadable(inheritPath, nullptr);
  ExpectRows(pragmaPath, "aux key", 1);
  ExpectRows(plainPath, nullptr, 5);

  // The same through the key entry point: a null key with a length takes the
  // main keys.
  const std::string entryPath = Path(L"entry.db");
  {
    Connection db(mainPath, "main key");
    ASSERT_EQ(SQLITE_OK, db.Exec("attach '" + Uri(entryPath, "?key=") + "' as e;"));
    ASSERT_EQ(SQLITE_OK, sqlite3_key_v2(db.get(), "e", nullptr, 1));
    ASSERT_EQ(SQLITE_OK, db.Exec("create table e.t(body text); insert into e.t values('z');"))
        << db.Error();
  }
  ExpectRows(entryPath, "main key", 1);
}

TEST_F(SqliteCipherTest, WalIsRefusedForKeyedDatabases) {
  const std::string keyedPath = Path(L"keyed.db");
  Connection keyed(keyedPath, "key");
  FillRows(keyed, 3, "wal");
  EXPECT_EQ(SQLITE_ERROR, keyed.Exec("pragma journal_mode=WAL;"));
  EXPECT_EQ("cannot use WAL with an enciphered database", keyed.Error());
  EXPECT_EQ("delete", keyed.Scalar("pragma journal_mode;"));
  EXPECT_FALSE(FileExists(keyedPath + "-wal"));

  // A plain database attached to a keyed one: without a schema name the mode
  // would reach the keyed one too.
  Connection plain(Path(L"plain.db"), nullptr);
  ASSERT_EQ(SQLITE_OK, plain.Exec("attach '" + Uri(keyedPath, "?key=key") + "' as k;"))
      << plain.Error();
  EXPECT_EQ(SQLITE_ERROR, plain.Exec("pragma journal_mode=wal;"));
  EXPECT_EQ(SQLITE_ERROR, plain.Exec("pragma k.journal_mode=wal;"));
  EXPECT_EQ("3", plain.Scalar("select count(*) from k.t;"));

  Connection alone(Path(L"alone.db"), nullptr);
  EXPECT_EQ("wal", alone.Scalar("pragma journal_mode=wal;"));
  // A database in WAL mode is not enciphered in place.
  FillRows(alone, 3, "alone");
  EXPECT_EQ(SQLITE_ERROR, sqlite3_rekey(alone.get(), "key", 3));
  EXPECT_EQ("3", alone.Scalar("select count(*) from t;"));
}

TEST_F(SqliteCipherTest, VacuumKeepsTheKeyAndThePageSize) {
  const std::string path = Path(L"vacuum.db");
  const std::string copy = Path(L"copy.db");
  {
    Connection db(path, "vacuum key");
    FillRows(db, 300, "vacuum");
    ASSERT_EQ(SQLITE_OK, db.Exec("delete from t where id % 2 = 0; vacuum;")) << db.Error();
    // Another page size would lay the pages out under other numbers.
    EXPECT_EQ(SQLITE_READONLY, db.Exec("pragma page_size=1024; vacuum;"));
    EXPECT_EQ("4096", db.Scalar("pragma page_size;"));
    EXPECT_EQ("ok", db.Scalar("pragma integrity_check;"));
    ASSERT_EQ(SQLITE_OK, db.Exec("vacuum into '" + copy + "';")) << db.Error();
  }
  EXPECT_EQ(std::string::npos, Read(path).find("vacuum-"));
  ExpectRows(path, "vacuum key", 150);
  // The copy is keyed like its source.
  EXPECT_EQ(std::string::npos, Read(copy).find("vacuum-"));
  ExpectRows(copy, "vacuum key", 150);
}

TEST_F(SqliteCipherTest, KeyAttachFailuresAreReported) {
  Connection memory(":memory:", nullptr);
  EXPECT_EQ(SQLITE_ERROR, sqlite3_key(memory.get(), "key", 3));
  EXPECT_EQ(SQLITE_MISUSE, sqlite3_key(memory.get(), "key", -1));
  EXPECT_EQ(SQLITE_OK, sqlite3_key(memory.get(), nullptr, 0));

  // Out of memory while attaching: SQLITE_NOMEM, and no plain file that
  // claims to be keyed.
  const std::string path = Path(L"nomem.db");
  Connection db(path, nullptr);
  const sqlite3_int64 previous = sqlite3_hard_heap_limit64(-1);
  sqlite3_hard_heap_limit64(sqlite3_memory_used() + 16 * 1024);
  const int rc = sqlite3_key(db.get(), "key", 3);
  sqlite3_hard_heap_limit64(previous);
  EXPECT_EQ(SQLITE_NOMEM, rc);
}

// A writer killed in the middle of a transaction whose pages already reached
// the file: the hot journal is played back through the cipher.
void WriteAndDie(const std::string& path) {
  ZNSqlite db;
  if (db.Open(path.c_str(), "kill key", 8) != 0) ExitProcess(1);
  // A tiny cache makes SQLite write changed pages to the file before commit.
  if (db.ExecSQL("pragma cache_size=5; begin;") != 0) ExitProcess(2);
  if (db.ExecSQL("update t set body = 'CHANGED' || id;") != 0) ExitProcess(3);
  for (int i = 0; i < 2000; ++i) {
    if (db.ExecSQL("insert into t(body) values(?);",
                   {"UNCOMMITTED-" + std::to_string(i) + std::string(200, '.')}) != 0) {
      ExitProcess(4);
    }
  }
  TerminateProcess(GetCurrentProcess(), 86);
}

std::string Environment(const wchar_t* name) {
  wchar_t value[1024];
  const DWORD size = GetEnvironmentVariableW(name, value, 1024);
  return size > 0 && size < 1024 ? Utf8(std::wstring(value, size)) : std::string();
}

TEST(SqliteCipherCrashTest, KilledWriterLeavesDatabaseIntact) {
  // The death test's child runs this body again from the top; it finds the
  // database its parent prepared through the environment.
  const wchar_t kVariable[] = L"QV_SQLITE_CIPHER_KILL_DB";
  const std::string inherited = Environment(kVariable);
  std::unique_ptr<qvtest::ScopedTempDir> dir;
  std::string path = inherited;
  std::string committed;
  if (inherited.empty()) {
    dir.reset(new qvtest::ScopedTempDir);
    path = Utf8(dir->Join(L"kill.db"));
    {
      Connection db(path, "kill key");
      FillRows(db, 300, "COMMITTED");
    }
    committed = qvtest::ReadFileBytes(Wide(path));
    SetEnvironmentVariableW(kVariable, Wide(path).c_str());
  }
  EXPECT_EXIT(WriteAndDie(path), ::testing::ExitedWithCode(86), "");
  SetEnvironmentVariableW(kVariable, nullptr);

  const std::string journalPath = path + "-journal";
  const std::string journal = qvtest::ReadFileBytes(Wide(journalPath));
  const std::string torn = qvtest::ReadFileBytes(Wide(path));
  ASSERT_GT(journal.size(), 512u) << "no hot journal";
  ASSERT_GT(torn.size(), committed.size()) << "the kill came before any page reached the file";
  EXPECT_EQ(std::string::npos, journal.find("COMMITTED"));
  EXPECT_EQ(std::string::npos, torn.find("UNCOMMITTED"));

  // The journal's records hold the pages exactly as the file held them
  // before (enciphered with the file's key), their checksums taken over
  // those stored bytes.
  const uint32_t records = BigEndian32(journal, 8);  // of the first segment
  const uint32_t checksumInit = BigEndian32(journal, 12);
  const uint32_t sectorSize = BigEndian32(journal, 20);
  const uint32_t pageSize = BigEndian32(journal, 24);
  ASSERT_EQ(4096u, pageSize);
  ASSERT_GT(records, 0u);
  ASSERT_LE(sectorSize + records * size_t(pageSize + 8), journal.size());
  for (uint32_t record = 0; record < records; ++record) {
    const size_t at = sectorSize + record * size_t(pageSize + 8);
    const uint32_t page = BigEndian32(journal, at);
    ASSERT_LT((page - 1) * size_t(pageSize), committed.size()) << page;
    const std::string stored = journal.substr(at + 4, pageSize);
    EXPECT_EQ(committed.substr((page - 1) * size_t(pageSize), pageSize), stored) << page;
    uint32_t checksum = checksumInit;
    for (int i = static_cast<int>(pageSize) - 200; i > 0; i -= 200) checksum += uint8_t(stored[i]);
    EXPECT_EQ(checksum, BigEndian32(journal, at + 4 + pageSize)) << page;
  }

  Connection db(path, "kill key");
  EXPECT_EQ("ok", db.Scalar("pragma integrity_check;"));
  EXPECT_EQ("300", db.Scalar("select count(*) from t;"));
  EXPECT_EQ("0", db.Scalar("select count(*) from t where body not like 'COMMITTED-%';"));
  EXPECT_FALSE(FileExists(journalPath));
}

}  // namespace
