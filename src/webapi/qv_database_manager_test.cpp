#include "src/webapi/qv_database_manager.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "common/foundation/zn_sqlite.h"
#include "common/foundation/zn_sqlite_data.h"
#include "src/client/qv_path_utils.h"
#include "src/webapi/qv_session_data.h"
#include "src/webapi/qv_sys_url_defaults.h"
#include "testing/scoped_temp_dir.h"

namespace {

using namespace ZnLib;

const char kKey[] = "quorbel5907";

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size,
                      nullptr, nullptr);
  return out;
}

bool FileExists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

auto Fields(const QVUserInfo& u) {
  return std::make_tuple(u.UserId, u.UserName, u.Password, u.SavePassword, u.AutoLogin, u.Used,
                         u.ClearTimestamp);
}

auto Fields(const QVSchoolInfo& s) {
  return std::make_tuple(s.SchoolId, s.SchoolName, s.ClassroomId, s.ClassroomName,
                         s.SchoolAddress);
}

std::vector<std::wstring> Fields(const QVSysUrlInfo& row) {
  std::vector<std::wstring> fields;
  for (size_t i = 0; i < QVSysUrlInfo::kColumnCount; ++i) {
    fields.push_back(row.*QVSysUrlInfo::kColumns[i].field);
  }
  return fields;
}

// Texts that break SQL built by formatting.
const wchar_t kAwkward[] = L"O'Brien \"老师\" '); drop table User;--";

class QVDatabaseManagerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    db_.Release();
    QVSessionData::Instance().platform_kind = 0;
  }

  // The user database lies in a folder that does not exist yet.
  std::wstring UserPath() const { return dir_.Join(L"Quavera\\Teacher\\user.db"); }
  std::wstring SysPath() const { return dir_.Join(L"sys.db"); }

  // A keyed connection of the test's own on a database file.
  void OpenRaw(ZNSqlite& raw, const std::wstring& path, const char* key = kKey) {
    ASSERT_EQ(0, raw.Open(Utf8(path).c_str(), key, key ? static_cast<int>(strlen(key)) : 0));
  }

  // A user.db as an older program left it: the statements, then a Version row.
  void MakeUserDb(const char* sql) {
    CreateDirectoryW(dir_.Join(L"Quavera").c_str(), nullptr);
    CreateDirectoryW(dir_.Join(L"Quavera\\Teacher").c_str(), nullptr);
    ZNSqlite raw;
    OpenRaw(raw, UserPath());
    ASSERT_EQ(0, raw.ExecSQL(sql));
  }

  // The single-column result of a query on the user database, '|'-joined.
  std::string Column(const char* sql) {
    ZNSqlite raw;
    OpenRaw(raw, UserPath());
    ZNSqliteData data;
    const int rows = raw.Query(data, sql);
    EXPECT_GE(rows, 0) << sql;
    std::string out;
    for (int row = 1; row <= rows; ++row) {
      if (row > 1) out += "|";
      out += data(row, 1) ? data(row, 1) : "NULL";
    }
    return out;
  }

  std::string StoredVersion() { return Column("select VersionNum from Version;"); }

  // None of `texts` is left anywhere in user.db's plain bytes.
  void ExpectNoneLeft(const std::vector<std::string>& texts, const char* what) {
    const std::string bytes = PlainUserBytes();
    ASSERT_NE(std::string::npos, bytes.find("SQLite format 3")) << "the copy was not made plain";
    for (const std::string& text : texts) EXPECT_EQ(std::string::npos, bytes.find(text)) << what << text;
  }
  // The bytes of user.db as they would read without the page key: a copy
  // made plain, so that texts left in its free space can be looked for.
  std::string PlainUserBytes() {
    const std::wstring copy = dir_.Join(L"plain.db");
    DeleteFileW(copy.c_str());
    if (!CopyFileW(UserPath().c_str(), copy.c_str(), FALSE)) return std::string();
    {
      ZNSqlite raw;
      OpenRaw(raw, copy);
      EXPECT_EQ(0, raw.ExecSQL("PRAGMA rekey='';"));
    }
    return qvtest::ReadFileBytes(copy);
  }

  // Rows with passwords in clear as an older program stored them; one was
  // deleted and is left on the free list. Returns the clear texts.
  std::vector<std::string> PlantClearPasswords() {
    {
      ZNSqlite raw;
      OpenRaw(raw, UserPath());
      EXPECT_EQ(0, raw.ExecSQL("insert into User values(1, 'old', 'clear-old-pw', 1, 0, 0, 0);"
                               "insert into User values(2, 'cur', '旧的密码', 1, 1, 1, 0);"
                               // Long enough to spill into pages of its own,
                               // which the delete leaves on the free list.
                               "insert into User values(3, 'gone', "
                               "printf('%.6000c', 'x') || 'deleted-old-pw', 1, 0, 0, 0);"
                               "delete from User where UserId = 3;"));
    }
    return {"clear-old-pw", "旧的密码", "deleted-old-pw"};
  }

  qvtest::ScopedTempDir dir_;
  QVDatabaseManager db_;
};

TEST_F(QVDatabaseManagerTest, FirstStartCreatesBothDatabasesEnciphered) {
  ASSERT_TRUE(db_.Init(UserPath(), SysPath()));
  db_.Release();
  ASSERT_TRUE(FileExists(UserPath()));

  // The tables, made with exactly these texts (SQLite keeps them, upper-casing
  // only the leading keywords).
  EXPECT_EQ(
      "CREATE TABLE FileUpload(GUID varchar(50) primary key, FilePath varchar(1024))|"
      "CREATE TABLE ForwardedResult(Student TEXT primary key, Digest varchar(50), "
      "Seq integer, Machine varchar(32) default '')|"
      "CREATE TABLE School(Id integer primary key, SchoolId varchar(100), "
      "SchoolName varchar(100), ClassroomId varchar(100), ClassroomName varchar(100), "
      "SchoolAddress varchar(1024))|"
      "CREATE TABLE StudentAnswer(PaperId integer, AnswerParam TEXT, Entry integer default 0, "
      "primary key(AnswerParam, Entry))|"
      "CREATE TABLE User(UserId integer primary key, UserName varchar(100), "
      "Password varchar(100), SavePassword boolean default 0, AutoLogin boolean default 0, "
      "Used boolean default 0, ClearTimestamp integer default 0)|"
      "CREATE TABLE Version(ProductName varchar(100) primary key, VersionNum varchar(100))",
      Column("select sql from sqlite_master where type='table' order by name;"));
  EXPECT_EQ("Quavera", Column("select ProductName from Version;"));
  EXPECT_EQ(Utf8(QVPathUtils::GetClientVersion()), StoredVersion());

  // Both rows in sys.db; the normal edition's is loaded.
  EXPECT_EQ(Fields(QVSysUrlDefaults::NormalRow()), Fields(db_.GetSysUrl()));
  ZNSqlite sys;
  OpenRaw(sys, SysPath());
  ASSERT_EQ(2, sys.Query("select * from SysUrl order by ProductName;"));
  EXPECT_STREQ("Quavera", sys(1, "ProductName"));
  EXPECT_STREQ("Quavera_Inner", sys(2, "ProductName"));
  EXPECT_EQ(int(QVSysUrlInfo::kColumnCount), sys.ColCount());

  // Neither file reads without the key, nor with another.
  for (const std::wstring& path : {UserPath(), SysPath()}) {
    ZNSqlite plain;
    OpenRaw(plain, path, nullptr);
    EXPECT_EQ(-1, plain.Query("select * from sqlite_master;"));
    ZNSqlite wrong;
    OpenRaw(wrong, path, "quorbel5908");
    EXPECT_EQ(-1, wrong.Query("select * from sqlite_master;"));
  }
}

TEST_F(QVDatabaseManagerTest, DefaultPlacesComeFromThePathFunctions) {
  qvtest::ScopedTempDir appdata;
  QVPathUtils::SetAppDataForTesting(appdata.Path());
  const std::wstring sysPath = QVPathUtils::GetSysDbPath();
  const bool sysExisted = FileExists(sysPath);
  const bool ok = db_.Init();
  db_.Release();
  QVPathUtils::ClearAppDataForTesting();
  if (!sysExisted) DeleteFileW(sysPath.c_str());

  EXPECT_TRUE(ok);
  EXPECT_TRUE(FileExists(appdata.Join(L"Quavera\\Teacher\\user.db")));
}

TEST_F(QVDatabaseManagerTest, EditionSelectsTheUrlRow) {
  ASSERT_TRUE(db_.Init(UserPath(), SysPath()));
  db_.Release();
  const QVSysUrlInfo normal = QVSysUrlDefaults::NormalRow();
  const QVSysUrlInfo inner = QVSysUrlDefaults::InnerRow();
  const struct {
    int kind;
    bool inner;
  } kinds[] = {{0, false}, {1, false}, {2, true}, {3, false}, {4, true}, {5, false}, {6, true}};
  for (const auto& k : kinds) {
    QVSessionData::Instance().platform_kind = k.kind;
    QVDatabaseManager db;
    ASSERT_TRUE(db.Init(UserPath(), SysPath()));
    EXPECT_EQ(Fields(k.inner ? inner : normal), Fields(db.GetSysUrl())) << k.kind;
  }
  // The inner row checks versions with the production web API.
  EXPECT_EQ(normal.ClientVersionUrl, inner.ClientVersionUrl);
  EXPECT_NE(normal.TeacherLoginUrl, inner.TeacherLoginUrl);
}

TEST_F(QVDatabaseManagerTest, AnExistingSystemDatabaseIsNeverChanged) {
  {
    ZNSqlite raw;
    OpenRaw(raw, SysPath());
    ASSERT_EQ(0, raw.ExecSQL("create table Other(x);"));
  }
  EXPECT_FALSE(db_.Init(UserPath(), SysPath()));
  db_.Release();
  {
    ZNSqlite raw;
    OpenRaw(raw, SysPath());
    EXPECT_EQ(1, raw.Query("select name from sqlite_master;"));
  }
  EXPECT_EQ(Fields(QVSysUrlInfo()), Fields(db_.GetSysUrl()));

  // A deployment's own row is what the program uses.
  QVSysUrlHosts local = {L"127.0.0.1:9", L"127.0.0.1:9", L"127.0.0.1:9", L"127.0.0.1:9"};
  ASSERT_TRUE(DeleteFileW(SysPath().c_str()));
  QVDatabaseManager maker;
  maker.SetSysDbPath(SysPath());
  ASSERT_TRUE(maker.CreateSysDb(QVSysUrlDefaults::NormalRow(local),
                                QVSysUrlDefaults::InnerRow(local, local.api)));
  EXPECT_FALSE(maker.CreateSysDb(QVSysUrlInfo(), QVSysUrlInfo()));
  maker.Release();
  QVDatabaseManager db;
  ASSERT_TRUE(db.Init(UserPath(), SysPath()));
  EXPECT_EQ(L"http://127.0.0.1:9/api2/checkLogin?account=%s&password=%s&school_id=%s"
            L"&classroom_id=%s&useragent=%s",
            db.GetSysUrl().TeacherLoginUrl);
}

// A file from before user ids, with every other table as today.
const char kBeforeUserIds[] =
    "create table User(UserName varchar(100), Password varchar(100), "
    "SavePassword boolean default 0, AutoLogin boolean default 0, Used boolean default 0, "
    "ClearTimestamp integer default 0);"
    "insert into User values('O''Brien', 'p\"w', 1, 0, 0, 100);"
    "insert into User values('王老师', '密码', 1, 1, 1, 300);"
    "insert into User values('third', '', 0, 0, 0, 200);"
    "create table Version(ProductName varchar(100) primary key, VersionNum varchar(100));"
    "insert into Version values('Quavera', '1.0.0.100');"
    "create table StudentAnswer(PaperId integer, AnswerParam TEXT  primary key);"
    "insert into StudentAnswer values(5, 'answer ''one''');"
    "create table FileUpload(GUID varchar(50) primary key, FilePath varchar(1024));"
    "insert into FileUpload values('g1', 'C:\\录音\\a.mp3');";

TEST_F(QVDatabaseManagerTest, UpgradeKeepsEveryRowAndStampsTheVersionOnce) {
  MakeUserDb(kBeforeUserIds);
  ASSERT_TRUE(db_.Init(UserPath(), SysPath()));

  EXPECT_EQ("1|2|3", Column("select UserId from User order by UserId;"));
  EXPECT_EQ("O'Brien|王老师|third", Column("select UserName from User order by UserId;"));
  // The passwords came through, now protected (see
  // RememberedPasswordsAreProtectedUnderTheUsersKey).
  EXPECT_EQ(std::string::npos, Column("select Password from User order by UserId;").find("密码"));
  EXPECT_EQ(L"密码", db_.GetCurrentUser().Password);
  EXPECT_EQ("100|300|200", Column("select ClearTimestamp from User order by UserId;"));
  EXPECT_EQ("answer 'one'", Column("select AnswerParam from StudentAnswer;"));
  EXPECT_EQ("0", Column("select Entry from StudentAnswer;")) << "a row of the older layout";
  EXPECT_EQ("C:\\录音\\a.mp3", Column("select FilePath from FileUpload;"));
  EXPECT_EQ(Utf8(QVPathUtils::GetClientVersion()), StoredVersion());
  EXPECT_EQ("1", Column("select count(*) from Version;"));
  EXPECT_EQ("0", Column("select count(*) from sqlite_master where name like '%backup%';"));
  // The current user came through the upgrade.
  EXPECT_EQ(L"王老师", db_.GetCurrentUser().UserName);
  EXPECT_EQ(2, db_.GetCurrentUser().UserId);

  // The next start finds the file at its version and leaves the ids alone.
  QVUserInfo user = db_.GetCurrentUser();
  user.UserId = 1000;
  ASSERT_TRUE(db_.SaveUser(user));
  db_.Release();
  QVDatabaseManager again;
  ASSERT_TRUE(again.Init(UserPath(), SysPath()));
  again.Release();
  EXPECT_EQ("1|2|3|1000", Column("select UserId from User order by UserId;"));
}

TEST_F(QVDatabaseManagerTest, UpgradeRebuildsEveryChangedTableAndAddsMissingOnes) {
  // User without ClearTimestamp, FileUpload with a column since dropped, no
  // StudentAnswer and no School.
  MakeUserDb(
      "create table User(UserId integer primary key, UserName varchar(100), "
      "Password varchar(100), SavePassword boolean default 0, AutoLogin boolean default 0, "
      "Used boolean default 0);"
      "insert into User values(7, 'a', 'b', 1, 1, 1);"
      "insert into User values(4294967296, 'c', 'd', 0, 0, 0);"
      "create table Version(ProductName varchar(100) primary key, VersionNum varchar(100));"
      "insert into Version values('Quavera', '1.2.0.0');"
      "create table FileUpload(GUID varchar(50) primary key, FilePath varchar(1024), "
      "Size integer);"
      "insert into FileUpload values('g1', 'p1', 10);"
      "insert into FileUpload values('g2', 'p2', 20);");
  ASSERT_TRUE(db_.Init(UserPath(), SysPath()));

  EXPECT_EQ("7|4294967296", Column("select UserId from User order by UserId;"));
  EXPECT_EQ("0|0", Column("select ClearTimestamp from User;"));
  EXPECT_EQ("g1|g2", Column("select GUID from FileUpload order by GUID;"));
  EXPECT_EQ("p1|p2", Column("select FilePath from FileUpload order by GUID;"));
  EXPECT_EQ("CREATE TABLE FileUpload(GUID varchar(50) primary key, FilePath varchar(1024))",
            Column("select sql from sqlite_master where name='FileUpload';"));
  EXPECT_EQ("FileUpload|ForwardedResult|School|StudentAnswer|User|Version",
            Column("select name from sqlite_master where type='table' order by name;"));
  EXPECT_EQ(Utf8(QVPathUtils::GetClientVersion()), StoredVersion());
  EXPECT_EQ(7, db_.GetCurrentUser().UserId);
}

TEST_F(QVDatabaseManagerTest, FailedUpgradeChangesNothing) {
  // A user id that no integer key can take: copying the rows fails.
  MakeUserDb(
      "create table User(UserId text, UserName varchar(100), Password varchar(100), "
      "SavePassword boolean default 0, AutoLogin boolean default 0, Used boolean default 0);"
      "insert into User values('not a number', 'a', 'b', 0, 0, 1);"
      "create table Version(ProductName varchar(100) primary key, VersionNum varchar(100));"
      "insert into Version values('Quavera', '1.2.0.0');"
      "create table FileUpload(GUID varchar(50) primary key, FilePath varchar(1024), x);"
      "insert into FileUpload values('g1', 'p1', 1);");
  db_.Init(UserPath(), SysPath());
  db_.Release();

  EXPECT_EQ("1.2.0.0", StoredVersion());
  EXPECT_EQ("not a number", Column("select UserId from User;"));
  EXPECT_EQ("1", Column("select x from FileUpload;"));
  EXPECT_EQ("FileUpload|User|Version",
            Column("select name from sqlite_master where type='table' order by name;"));
}

TEST_F(QVDatabaseManagerTest, SameOrNewerFileKeepsItsTables) {
  for (const std::string& version :
       {std::string("99.0.0.0"), Utf8(QVPathUtils::GetClientVersion())}) {
    MakeUserDb(
        "create table User(UserId integer primary key, UserName varchar(100), Extra);"
        "insert into User values(1, 'a', 'x');"
        "create table Version(ProductName varchar(100) primary key, VersionNum varchar(100));");
    MakeUserDb(("insert or replace into Version values('Quavera', '" + version + "');").c_str());
    QVDatabaseManager db;
    ASSERT_TRUE(db.Init(UserPath(), SysPath())) << version;
    db.Release();
    EXPECT_EQ(version, StoredVersion());
    EXPECT_EQ("x", Column("select Extra from User;")) << version;
    // Only the tables it lacks are added.
    EXPECT_EQ("FileUpload|ForwardedResult|School|StudentAnswer|User|Version",
              Column("select name from sqlite_master where type='table' order by name;"));
    ASSERT_TRUE(DeleteFileW(UserPath().c_str()));
  }
}

// A file stamped with this program's version can still hold a table of an
// older layout (a build made before the table changed, with the same number):
// the table is brought up when the file opens, every row kept, so results
// stored later are not refused. A table with columns this program does not
// know (a newer program's) is left as it is.
TEST_F(QVDatabaseManagerTest, AnOlderTableLayoutAtThisVersionIsBroughtUp) {
  MakeUserDb(
      "create table Version(ProductName varchar(100) primary key, VersionNum varchar(100));"
      "create table StudentAnswer(PaperId integer, AnswerParam TEXT  primary key);"
      "insert into StudentAnswer values(5, 'waiting ''one''');"
      "insert into StudentAnswer values(6, 'waiting two');"
      "create table FileUpload(GUID varchar(50) primary key, FilePath varchar(1024), Extra);"
      "insert into FileUpload values('g1', 'p1', 'x');"
      "create table ForwardedResult(Student TEXT primary key, Digest varchar(50), Seq integer);"
      "insert into ForwardedResult values('s1', 'd1', 3);");
  MakeUserDb(("insert into Version values('Quavera', '" + Utf8(QVPathUtils::GetClientVersion()) +
              "');").c_str());
  ASSERT_TRUE(db_.Init(UserPath(), SysPath()));

  EXPECT_EQ("waiting 'one'|waiting two",
            Column("select AnswerParam from StudentAnswer order by PaperId;"));
  EXPECT_EQ("0|0", Column("select Entry from StudentAnswer order by PaperId;"));
  // Two copies of one result are stored, a row each.
  EXPECT_TRUE(db_.InsertStudentAnswer({7, L"copied", 11}));
  EXPECT_TRUE(db_.InsertStudentAnswer({7, L"copied", 12}));
  EXPECT_EQ("11|12", Column("select Entry from StudentAnswer where PaperId = 7 order by Entry;"));
  EXPECT_EQ("x", Column("select Extra from FileUpload;"));
  // The record of forwarded results keeps its rows, of no machine known.
  EXPECT_EQ("s1=d1=3=", Column("select Student || '=' || Digest || '=' || Seq || '=' || Machine "
                               "from ForwardedResult;"));
  EXPECT_EQ("0", Column("select count(*) from sqlite_master where name like '%backup%';"));
  EXPECT_EQ(Utf8(QVPathUtils::GetClientVersion()), StoredVersion());
}

TEST_F(QVDatabaseManagerTest, UsersRoundTripWithAwkwardTexts) {
  ASSERT_TRUE(db_.Init(UserPath(), SysPath()));
  QVUserInfo first;
  first.UserId = 1;
  first.UserName = L"first";
  first.Used = 1;
  ASSERT_TRUE(db_.SaveUser(first));

  QVUserInfo second;
  second.UserId = 4294967297LL;
  second.UserName = kAwkward;
  second.Password = L"p'w\"d 密码";
  second.SavePassword = 1;
  second.AutoLogin = 1;
  second.Used = 1;
  second.ClearTimestamp = 1700000000;
  ASSERT_TRUE(db_.SaveUser(second));
  EXPECT_EQ("4294967297", Column("select UserId from User where Used = 1;"));

  QVDatabaseManager reader;
  ASSERT_TRUE(reader.Init(UserPath(), SysPath()));
  EXPECT_EQ(Fields(second), Fields(reader.GetCurrentUser()));

  int64_t newest = 0;
  ASSERT_TRUE(reader.GetMaxClearTimestamp(newest));
  EXPECT_EQ(1700000000, newest);
}

// A remembered password is stored under the Windows user's own key: a copy of
// the profile's file alone does not give it away. Rows of older programs
// are read as they are and rewritten protected; a value that cannot be
// unprotected (another user's, or damaged) reads as no password.
TEST_F(QVDatabaseManagerTest, RememberedPasswordsAreProtectedUnderTheUsersKey) {
  ASSERT_TRUE(db_.Init(UserPath(), SysPath()));
  db_.Release();
  {
    ZNSqlite raw;
    OpenRaw(raw, UserPath());
    ASSERT_EQ(0, raw.ExecSQL("insert into User values(1, 'old', 'clear-old', 1, 0, 0, 0);"
                             "insert into User values(2, 'cur', '旧密码', 1, 1, 1, 0);"
                             "insert into User values(3, 'none', '', 0, 0, 0, 0);"));
  }
  {
    QVDatabaseManager reader;
    ASSERT_TRUE(reader.Init(UserPath(), SysPath()));
    EXPECT_EQ(L"旧密码", reader.GetCurrentUser().Password);
    QVUserInfo user = reader.GetCurrentUser();
    user.Password = L"新的 p'w";
    ASSERT_TRUE(reader.SaveUser(user));
  }
  const std::string stored = Column("select Password from User order by UserId;");
  for (const char* clear : {"clear-old", "旧密码", "新的"}) {
    EXPECT_EQ(std::string::npos, stored.find(clear)) << "stored in clear: " << stored;
  }
  EXPECT_EQ("", Column("select Password from User where UserId = 3;"));
  {
    QVDatabaseManager reader;
    ASSERT_TRUE(reader.Init(UserPath(), SysPath()));
    EXPECT_EQ(L"新的 p'w", reader.GetCurrentUser().Password);
    EXPECT_EQ(L"cur", reader.GetCurrentUser().UserName);
  }
  // The old row's value comes back too once it is the current one.
  {
    ZNSqlite raw;
    OpenRaw(raw, UserPath());
    ASSERT_EQ(0, raw.ExecSQL("update User set Used = (UserId = 1);"));
  }
  {
    QVDatabaseManager reader;
    ASSERT_TRUE(reader.Init(UserPath(), SysPath()));
    EXPECT_EQ(L"clear-old", reader.GetCurrentUser().Password);
  }

  for (const char* damaged : {"update User set Password = substr(Password, 1, 40) "
                              "where UserId = 1;",
                              "update User set Password = 'dpapi:AAAA' where UserId = 1;",
                              "update User set Password = 'dpapi:' where UserId = 1;",
                              "update User set Password = 'dpapi:!!**' where UserId = 1;"}) {
    {
      ZNSqlite raw;
      OpenRaw(raw, UserPath());
      ASSERT_EQ(0, raw.ExecSQL(damaged));
    }
    QVDatabaseManager reader;
    ASSERT_TRUE(reader.Init(UserPath(), SysPath())) << damaged;
    EXPECT_EQ(L"", reader.GetCurrentUser().Password) << damaged;
    EXPECT_EQ(L"old", reader.GetCurrentUser().UserName) << damaged;
  }
}

// The clear passwords an older program stored, and one it deleted (its bytes
// left in free pages), are nowhere in the file once the rows are protected.
// The file is read plain: a copy rekeyed to no key, which rewrites every
// page, free space and free pages too.
TEST_F(QVDatabaseManagerTest, NoClearPasswordStaysInTheFileOnceProtected) {
  ASSERT_TRUE(db_.Init(UserPath(), SysPath()));
  db_.Release();
  const std::vector<std::string> clear = PlantClearPasswords();
  // The check sees what an older program left.
  std::string bytes = PlainUserBytes();
  ASSERT_NE(std::string::npos, bytes.find("SQLite format 3")) << "the copy was not made plain";
  for (const std::string& text : clear) EXPECT_NE(std::string::npos, bytes.find(text)) << text;

  {
    QVDatabaseManager reader;
    ASSERT_TRUE(reader.Init(UserPath(), SysPath()));
    EXPECT_EQ(L"旧的密码", reader.GetCurrentUser().Password);
  }
  ExpectNoneLeft(clear, "still in the file: ");
  {
    QVDatabaseManager reader;
    ASSERT_TRUE(reader.Init(UserPath(), SysPath()));
    EXPECT_EQ(L"旧的密码", reader.GetCurrentUser().Password) << "the rebuilt file lost the row";
  }
}

// The rebuild after protecting the passwords fails (a reader holds the
// file, the disk is full): the next start rebuilds it, though no password
// is left to protect by then.
TEST_F(QVDatabaseManagerTest, ARebuildThatFailedIsDoneAtTheNextStart) {
  ASSERT_TRUE(db_.Init(UserPath(), SysPath()));
  db_.Release();
  const std::vector<std::string> clear = PlantClearPasswords();
  {
    QVDatabaseManager reader;
    reader.FailRebuildsForTesting(1);
    ASSERT_TRUE(reader.Init(UserPath(), SysPath()));
    EXPECT_EQ(L"旧的密码", reader.GetCurrentUser().Password);
  }
  std::string bytes = PlainUserBytes();
  ASSERT_NE(std::string::npos, bytes.find("SQLite format 3")) << "the copy was not made plain";
  ASSERT_NE(std::string::npos, bytes.find("deleted-old-pw")) << "the failed rebuild ran";

  {
    QVDatabaseManager reader;
    ASSERT_TRUE(reader.Init(UserPath(), SysPath()));
    EXPECT_EQ(L"旧的密码", reader.GetCurrentUser().Password);
  }
  ExpectNoneLeft(clear, "still in the file after the next start: ");
}

TEST_F(QVDatabaseManagerTest, EmptyUserTableLeavesTheTimestamp) {
  ASSERT_TRUE(db_.Init(UserPath(), SysPath()));
  int64_t newest = 42;
  EXPECT_TRUE(db_.GetMaxClearTimestamp(newest));
  EXPECT_EQ(42, newest);
  EXPECT_EQ(Fields(QVUserInfo()), Fields(db_.GetCurrentUser()));
}

TEST_F(QVDatabaseManagerTest, SchoolRecordPersistsAcrossStarts) {
  ASSERT_TRUE(db_.Init(UserPath(), SysPath()));
  EXPECT_EQ(Fields(QVSchoolInfo()), Fields(db_.GetSchoolInfo()));
  QVSchoolInfo school = {L"s1", L"第一中学", L"c'2", L"音乐\"教室\"", kAwkward};
  ASSERT_TRUE(db_.SaveSchoolInfo(school));
  school.SchoolName = L"第二中学";
  ASSERT_TRUE(db_.SaveSchoolInfo(school));
  EXPECT_EQ(Fields(school), Fields(db_.GetSchoolInfo()));
  db_.Release();

  QVDatabaseManager next;
  ASSERT_TRUE(next.Init(UserPath(), SysPath()));
  EXPECT_EQ(Fields(school), Fields(next.GetSchoolInfo()));
  EXPECT_EQ("1", Column("select count(*) from School;"));
}

TEST_F(QVDatabaseManagerTest, StudentAnswersAreKeyedByTheirTextAndCopy) {
  ASSERT_TRUE(db_.Init(UserPath(), SysPath()));
  const std::wstring text = L"{\"answer\":\"它's \\\"ok\\\"\"}";
  ASSERT_TRUE(db_.InsertStudentAnswer({7, text}));
  ASSERT_TRUE(db_.InsertStudentAnswer({7, text}));
  ASSERT_TRUE(db_.InsertStudentAnswer({7, kAwkward}));
  ASSERT_TRUE(db_.InsertStudentAnswer({8, L"other paper"}));

  std::vector<QVStudentAnswer> answers(1);
  ASSERT_TRUE(db_.SelectStudentAnswer(7, answers));
  ASSERT_EQ(3u, answers.size());  // appended behind what was there
  EXPECT_EQ(7, answers[1].PaperId);
  std::vector<std::wstring> texts = {answers[1].AnswerParam, answers[2].AnswerParam};
  std::sort(texts.begin(), texts.end());
  std::vector<std::wstring> expected = {text, kAwkward};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, texts);
  std::vector<QVStudentAnswer> all(1);
  ASSERT_TRUE(db_.SelectAllStudentAnswers(all));
  ASSERT_EQ(4u, all.size()) << "every paper's rows, appended";
  EXPECT_EQ(1, std::count_if(all.begin(), all.end(), [](const QVStudentAnswer& row) {
              return row.PaperId == 8 && row.AnswerParam == L"other paper";
            }));

  // Two copies of one result have a row each; one copy's row goes alone.
  ASSERT_TRUE(db_.InsertStudentAnswer({9, L"copied", 11}));
  ASSERT_TRUE(db_.InsertStudentAnswer({9, L"copied", 12}));
  ASSERT_TRUE(db_.DeleteStudentAnswer(L"copied", 11));
  EXPECT_EQ("12", Column("select Entry from StudentAnswer where PaperId = 9;"));
  ASSERT_TRUE(db_.DeleteStudentAnswer(9));

  // One forwarded result goes; the paper's other result stays.
  ASSERT_TRUE(db_.DeleteStudentAnswer(kAwkward, 0));
  answers.clear();
  ASSERT_TRUE(db_.SelectStudentAnswer(7, answers));
  ASSERT_EQ(1u, answers.size());
  EXPECT_EQ(text, answers[0].AnswerParam);

  ASSERT_TRUE(db_.DeleteStudentAnswer(7));
  answers.clear();
  ASSERT_TRUE(db_.SelectStudentAnswer(7, answers));
  EXPECT_TRUE(answers.empty());
  ASSERT_TRUE(db_.SelectStudentAnswer(8, answers));
  ASSERT_EQ(1u, answers.size());
  ASSERT_TRUE(db_.ClearStudentAnswer());
  EXPECT_EQ("0", Column("select count(*) from StudentAnswer;"));
}

TEST_F(QVDatabaseManagerTest, ReceivedFilesRoundTrip) {
  ASSERT_TRUE(db_.Init(UserPath(), SysPath()));
  const QVFileUploadInfo file = {L"{6F9619FF-8B86-D011-B42D-00C04FC964FF}",
                                 L"C:\\学生 O'Brien\\录音 \"1\".mp3"};
  ASSERT_TRUE(db_.InsertFileUpload(file));
  QVFileUploadInfo read = {L"kept", L"kept"};
  ASSERT_TRUE(db_.SelectFileUpload(L"' or '1'='1", read));
  EXPECT_EQ(L"kept", read.first);
  ASSERT_TRUE(db_.SelectFileUpload(file.first, read));
  EXPECT_EQ(file, read);
  ASSERT_TRUE(db_.ClearFileUpload());
  EXPECT_EQ("0", Column("select count(*) from FileUpload;"));
}

// Marking a result forwarded takes its row and its files' rows and records
// it as its student's last, in one step; each student keeps only the newest,
// and beyond the bound the students recorded longest ago go.
TEST_F(QVDatabaseManagerTest, AForwardedResultIsRecordedAsItsRowsGo) {
  ASSERT_TRUE(db_.Init(UserPath(), SysPath()));
  const std::wstring named = L"ABCDEF01-2222-3333-4444-555555555555";
  ASSERT_TRUE(db_.InsertStudentAnswer({7, kAwkward}));
  ASSERT_TRUE(db_.InsertStudentAnswer({7, L"waits"}));
  ASSERT_TRUE(db_.InsertFileUpload({named, L"C:\\named.wav"}));
  ASSERT_TRUE(db_.InsertFileUpload({L"other", L"C:\\other.wav"}));
  ASSERT_TRUE(db_.MarkAnswerForwarded(kAwkward, 0, {L"abcdef01-2222-3333-4444-555555555555"},
                                      {kAwkward, L"d1"}, 3));
  EXPECT_EQ("waits", Column("select AnswerParam from StudentAnswer;"));
  EXPECT_EQ("other", Column("select GUID from FileUpload;"));

  // kAwkward's second result makes it the newest; "b" is then the oldest
  // and the fourth student pushes it out.
  const struct {
    const wchar_t* student;
    const wchar_t* digest;
  } marks[] = {{L"b", L"d2"}, {L"c", L"d3"}, {kAwkward, L"d4"}, {L"e", L"d5"}};
  for (const auto& mark : marks) {
    ASSERT_TRUE(db_.MarkAnswerForwarded(L"none stored", 0, {}, {mark.student, mark.digest}, 3));
  }
  std::vector<QVForwardedResult> rows(1);
  ASSERT_TRUE(db_.SelectForwardedResults(rows));
  std::vector<std::wstring> seen;
  for (size_t i = 1; i < rows.size(); ++i) seen.push_back(rows[i].Student + L"=" + rows[i].Digest);
  EXPECT_EQ((std::vector<std::wstring>{L"c=d3", std::wstring(kAwkward) + L"=d4", L"e=d5"}), seen)
      << "appended, oldest first";
  EXPECT_EQ("FileUpload|ForwardedResult|School|StudentAnswer|User|Version",
            Column("select name from sqlite_master where type='table' order by name;"));

  // A step that fails part way changes nothing: the row and the file stay,
  // and so does the student's earlier record.
  ASSERT_TRUE(db_.InsertStudentAnswer({7, L"refused"}));
  ASSERT_TRUE(db_.InsertFileUpload({named, L"C:\\named.wav"}));
  {
    ZNSqlite raw;
    OpenRaw(raw, UserPath());
    ASSERT_EQ(0, raw.ExecSQL("create trigger refuse before insert on ForwardedResult "
                             "when new.Student = 'c' begin select raise(abort, 'full'); end;"));
  }
  EXPECT_FALSE(db_.MarkAnswerForwarded(L"refused", 0, {named}, {L"c", L"d6"}, 3));
  EXPECT_EQ("refused|waits", Column("select AnswerParam from StudentAnswer order by 1;"));
  EXPECT_EQ(Utf8(named) + "|other", Column("select GUID from FileUpload order by 1;"));
  EXPECT_EQ("d3", Column("select Digest from ForwardedResult where Student = 'c';"));
}

// Beyond the bound, the machine with the most rows gives up its oldest (of
// two with as many, the one whose oldest is older): a machine recording
// student after student pushes out its own, not the one student of another
// machine, also when that one was recorded first. Rows of a layout without
// the machine (an older file) count as one machine.
TEST_F(QVDatabaseManagerTest, TheMachineWithTheMostForwardedRowsLosesItsOldest) {
  ASSERT_TRUE(db_.Init(UserPath(), SysPath()));
  auto row = [](const wchar_t* student, uint64_t sequence, const wchar_t* machine) {
    QVForwardedResult forwarded;
    forwarded.Student = student;
    forwarded.Digest = L"d";
    forwarded.Sequence = sequence;
    forwarded.Machine = machine;
    return forwarded;
  };
  ASSERT_TRUE(db_.MarkAnswerForwarded(L"none stored", 0, {}, row(L"genuine", 1, L"aa"), 4));
  ASSERT_TRUE(db_.MarkAnswerForwarded(L"none stored", 0, {}, row(L"older", 2, L""), 4));
  for (uint64_t id = 0; id < 6; ++id) {
    const std::wstring student = L"made-up" + std::to_wstring(id);
    ASSERT_TRUE(db_.MarkAnswerForwarded(L"none stored", 0, {},
                                        row(student.c_str(), 10 + id, L"bb"), 4));
  }
  EXPECT_EQ("genuine|made-up4|made-up5|older",
            Column("select Student from ForwardedResult order by Student;"));
  ASSERT_TRUE(db_.RecordForwardedResults({row(L"third", 20, L"cc")}, 4));
  EXPECT_EQ("genuine|made-up5|older|third",
            Column("select Student from ForwardedResult order by Student;"));
  // The rows a caller's own bound let go go first.
  ASSERT_TRUE(db_.RecordForwardedResults({row(L"fourth", 21, L"dd")}, {L"made-up5"}, 4));
  EXPECT_EQ("fourth|genuine|older|third",
            Column("select Student from ForwardedResult order by Student;"));
  // Every machine with one row, and one more: the oldest of them goes.
  ASSERT_TRUE(db_.RecordForwardedResults({row(L"fifth", 22, L"ee")}, 4));
  EXPECT_EQ("fifth|fourth|older|third",
            Column("select Student from ForwardedResult order by Student;"));
}

// A file that lacks the table (its upgrade failed, or an older program made
// it after this one opened it) is read as holding no record yet, and the
// first result marked forwarded creates the table.
TEST_F(QVDatabaseManagerTest, AFileWithoutTheForwardedRecordGetsItWhenAResultGoes) {
  ASSERT_TRUE(db_.Init(UserPath(), SysPath()));
  ASSERT_TRUE(db_.InsertStudentAnswer({7, L"forwarded"}));
  {
    ZNSqlite raw;
    OpenRaw(raw, UserPath());
    ASSERT_EQ(0, raw.ExecSQL("drop table ForwardedResult;"));
  }
  std::vector<QVForwardedResult> rows;
  EXPECT_FALSE(db_.SelectForwardedResults(rows));
  EXPECT_TRUE(rows.empty());
  ASSERT_TRUE(db_.MarkAnswerForwarded(L"forwarded", 0, {}, {L"s", L"d"}, 10));
  ASSERT_TRUE(db_.SelectForwardedResults(rows));
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(L"s", rows[0].Student);
  EXPECT_EQ(L"d", rows[0].Digest);
  EXPECT_EQ("0", Column("select count(*) from StudentAnswer;"));
}

TEST_F(QVDatabaseManagerTest, UnopenableDatabaseFailsEveryOperation) {
  // The user database path names a folder; the other key cannot read sys.db.
  ASSERT_TRUE(db_.Init(UserPath(), SysPath()));
  db_.Release();
  QVDatabaseManager db;
  db.SetPageKey("another key");
  EXPECT_FALSE(db.Init(dir_.Path(), SysPath()));

  int64_t newest = 5;
  std::vector<QVStudentAnswer> answers;
  QVFileUploadInfo file = {L"a", L"b"};
  std::wstring version = L"v";
  EXPECT_FALSE(db.SaveUser(QVUserInfo()));
  EXPECT_FALSE(db.LoadCurrentUser());
  EXPECT_FALSE(db.GetMaxClearTimestamp(newest));
  EXPECT_FALSE(db.SaveSchoolInfo(QVSchoolInfo()));
  EXPECT_FALSE(db.SaveVersion(L"1"));
  EXPECT_FALSE(db.LoadVersion(version));
  EXPECT_FALSE(db.InsertStudentAnswer({1, L"x"}));
  EXPECT_FALSE(db.SelectStudentAnswer(1, answers));
  EXPECT_FALSE(db.InsertFileUpload(file));
  EXPECT_FALSE(db.SelectFileUpload(L"a", file));
  EXPECT_FALSE(db.ClearStudentAnswer());
  EXPECT_FALSE(db.ClearFileUpload());
  std::vector<QVForwardedResult> forwarded;
  EXPECT_FALSE(db.MarkAnswerForwarded(L"x", 0, {}, {L"s", L"d"}, 1));
  EXPECT_FALSE(db.SelectForwardedResults(forwarded));
  EXPECT_FALSE(db.LoadSysUrl());
  EXPECT_EQ(5, newest);
  EXPECT_EQ(L"v", version);
  EXPECT_EQ(L"b", file.second);
  EXPECT_EQ(Fields(QVSysUrlInfo()), Fields(db.GetSysUrl()));
}

TEST_F(QVDatabaseManagerTest, PageKeyIsASetting) {
  db_.SetPageKey("another key");
  EXPECT_EQ("another key", db_.GetPageKey());
  ASSERT_TRUE(db_.Init(UserPath(), SysPath()));
  db_.Release();
  ZNSqlite raw;
  OpenRaw(raw, UserPath(), "another key");
  EXPECT_EQ(1, raw.Query("select * from Version;"));
  ZNSqlite old;
  OpenRaw(old, UserPath());
  EXPECT_EQ(-1, old.Query("select * from Version;"));
  EXPECT_EQ(kKey, QVDatabaseManager().GetPageKey());
}

}  // namespace
