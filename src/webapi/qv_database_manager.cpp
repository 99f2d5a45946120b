#include "src/webapi/qv_database_manager.h"

#include <windows.h>
#include <wincrypt.h>

#include <cctype>
#include <vector>

#include "common/foundation/zn_base64.h"
#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_log.h"
#include "common/foundation/zn_sqlite_data.h"
#include "common/foundation/zn_sqlite_param.h"
#include "common/foundation/zn_string_convert.h"
#include "common/foundation/zn_string_utils.h"
#include "common/foundation/zn_version_utils.h"
#include "src/client/qv_path_utils.h"
#include "src/webapi/qv_session_data.h"
#include "src/webapi/qv_sys_url_defaults.h"

namespace ZnLib {

namespace {

// The key the shipped files were made with.
const char kDefaultPageKey[] = "quorbel5907";

// The product name of the Version row.
const wchar_t kProductName[] = L"Quavera";
// Files prepared before this version keep User without its UserId column.
const wchar_t kUserIdVersion[] = L"1.0.1.285";

const char kUserTable[] =
    "create table User(UserId integer primary key, UserName varchar(100), "
    "Password varchar(100), SavePassword boolean default 0, AutoLogin boolean default 0, "
    "Used boolean default 0, ClearTimestamp integer default 0);";
const char kVersionTable[] =
    "create table Version(ProductName varchar(100) primary key, VersionNum varchar(100));";
// One row per received copy of a result: the text and the copy's entry in
// the result spool (0 for a row of an older layout, keyed by its text alone,
// which all equal copies share), so forwarding one copy never removes
// another's row.
const char kStudentAnswerTable[] =
    "create table StudentAnswer(PaperId integer, AnswerParam TEXT, Entry integer default 0, "
    "primary key(AnswerParam, Entry));";
const char kFileUploadTable[] =
    "create table FileUpload(GUID varchar(50) primary key, FilePath varchar(1024));";
// Per student's exam the digest of the result forwarded last; Seq orders
// the rows (the forwardings' numbers), Machine is the key of the student
// machine it came from: once there are too many, the machine with the most
// rows loses its oldest.
const char kForwardedResultTable[] =
    "create table ForwardedResult(Student TEXT primary key, Digest varchar(50), "
    "Seq integer, Machine varchar(32) default '');";
// One row (Id 1): the school and classroom this client serves.
const char kSchoolTable[] =
    "create table School(Id integer primary key, SchoolId varchar(100), "
    "SchoolName varchar(100), ClassroomId varchar(100), ClassroomName varchar(100), "
    "SchoolAddress varchar(1024));";

// The columns of User that every layout of the table had.
const char* const kUserColumns[] = {"UserName", "Password", "SavePassword",
                                    "AutoLogin", "Used",     "ClearTimestamp"};

std::string SysUrlCreateText() {
  std::string sql = "create table SysUrl(";
  for (size_t i = 0; i < QVSysUrlInfo::kColumnCount; ++i) {
    if (i > 0) sql += ", ";
    sql += QVSysUrlInfo::kColumns[i].name;
    sql += i == 0 ? " varchar(100) primary key" : " varchar(1024)";
  }
  return sql + ");";
}

std::wstring FromUtf8(const char* text) { return ZNStringConvert::Utf8ToZNString(text); }

std::wstring FromUtf8(const std::string& text) { return FromUtf8(text.c_str()); }

// A remembered password is kept as this prefix and the base64 text of its
// UTF-8 bytes protected under the Windows user's own key (DPAPI). A value
// without the prefix is one an older program stored in clear.
const char kProtectedPrefix[] = "dpapi:";
const size_t kProtectedPrefixLength = sizeof(kProtectedPrefix) - 1;
// Ties the protected values to this use: another program of the same user
// cannot unprotect them by accident.
const char kPasswordEntropy[] = "Quavera teacher remembered password";
// The file's own header number (user_version), otherwise unused, marks a
// rebuild owed since passwords were protected: set in the same transaction
// as they are, cleared once a rebuild worked.
const char kRebuildOwed[] = "1";
const char kRebuildOwedSql[] = "PRAGMA user_version = 1;";

bool IsProtected(const std::string& stored) {
  return stored.compare(0, kProtectedPrefixLength, kProtectedPrefix) == 0;
}

// The stored form of `password`: empty for an empty one. False when the
// system would not protect it; nothing is stored in clear then.
bool ProtectPassword(const std::wstring& password, std::string* stored) {
  stored->clear();
  if (password.empty()) return true;
  std::string utf8 = ZNStringConvert::ToUtf8(password);
  DATA_BLOB in = {static_cast<DWORD>(utf8.size()),
                  reinterpret_cast<BYTE*>(&utf8[0])};
  DATA_BLOB entropy = {static_cast<DWORD>(sizeof(kPasswordEntropy) - 1),
                       reinterpret_cast<BYTE*>(const_cast<char*>(kPasswordEntropy))};
  DATA_BLOB out = {};
  const BOOL protected_ok = CryptProtectData(&in, L"", &entropy, nullptr, nullptr,
                                             CRYPTPROTECT_UI_FORBIDDEN, &out);
  SecureZeroMemory(&utf8[0], utf8.size());
  if (!protected_ok) {
    ZN_LOGF_ERROR(L"the remembered password could not be protected (%lu)", GetLastError());
    return false;
  }
  std::vector<char> text(4 * ((static_cast<size_t>(out.cbData) + 2) / 3) + 1);
  const int length = ZNBase64::Encode2(text.data(), reinterpret_cast<const char*>(out.pbData),
                                       static_cast<int>(out.cbData));
  LocalFree(out.pbData);
  if (length <= 0) return false;
  *stored = kProtectedPrefix + std::string(text.data(), static_cast<size_t>(length));
  return true;
}

// The password of a stored value: a clear one as it is, a protected one
// unprotected. False, `password` empty, when it cannot be unprotected (a
// value of another Windows user, or damaged).
bool ReadPassword(const std::string& stored, std::wstring* password) {
  password->clear();
  if (!IsProtected(stored)) {
    *password = FromUtf8(stored);
    return true;
  }
  const std::string text = stored.substr(kProtectedPrefixLength);
  if (text.empty()) return false;
  std::vector<char> bytes(3 * ((text.size() + 3) / 4) + 1);
  const int length = ZNBase64::Decode(bytes.data(), text.c_str(), static_cast<int>(text.size()));
  if (length <= 0) return false;
  DATA_BLOB in = {static_cast<DWORD>(length), reinterpret_cast<BYTE*>(bytes.data())};
  DATA_BLOB entropy = {static_cast<DWORD>(sizeof(kPasswordEntropy) - 1),
                       reinterpret_cast<BYTE*>(const_cast<char*>(kPasswordEntropy))};
  DATA_BLOB out = {};
  if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
    ZN_LOGF_WARN(L"the remembered password could not be read (%lu)", GetLastError());
    return false;
  }
  std::string utf8(reinterpret_cast<const char*>(out.pbData), out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  *password = FromUtf8(utf8);
  SecureZeroMemory(&utf8[0], utf8.size());
  return true;
}

int64_t ToInt64(const char* cell) {
  return ZNStringUtils::ConvertStringToInt64(FromUtf8(cell).c_str());
}

// Cells are found by column name without case; SQL NULL and a missing column
// both leave the field as it was.
void ReadText(const ZNSqliteData& data, int row, const char* column, std::wstring& out) {
  if (const char* cell = data(row, column)) out = FromUtf8(cell);
}

void ReadInt64(const ZNSqliteData& data, int row, const char* column, int64_t& out) {
  if (const char* cell = data(row, column)) out = ToInt64(cell);
}

void AppendStudentAnswers(const ZNSqliteData& data, int rows,
                          std::vector<QVStudentAnswer>& answers) {
  for (int row = 1; row <= rows; ++row) {
    QVStudentAnswer answer;
    ReadInt64(data, row, "PaperId", answer.PaperId);
    ReadText(data, row, "AnswerParam", answer.AnswerParam);
    int64_t entry = 0;
    ReadInt64(data, row, "Entry", entry);
    answer.Entry = static_cast<uint64_t>(entry);
    answers.push_back(answer);
  }
}

// A spool entry as SQLite stores it (a signed 64-bit integer, the same bits).
long long EntryValue(uint64_t entry) { return static_cast<long long>(entry); }

// One copy's row, and a row of the older layout that every equal copy
// shared: the copy that goes takes it along, and the start after that gives
// the copies still waiting a row each again.
const char kDeleteAnswerCopySql[] =
    "delete from StudentAnswer where AnswerParam = ? and (Entry = ? or Entry = 0);";

void ReadInt(const ZNSqliteData& data, int row, const char* column, int& out) {
  if (const char* cell = data(row, column)) out = static_cast<int>(ToInt64(cell));
}

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool SameColumns(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!EqualNoCase(a[i], b[i])) return false;
  }
  return true;
}

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& n : names) {
    if (EqualNoCase(n, name)) return true;
  }
  return false;
}

// An identifier in double quotes: stored names come from the file.
std::string Quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

std::string JoinQuoted(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ",";
    out += Quoted(name);
  }
  return out;
}

// The column names of one of our CREATE texts: between the first "(" and the
// last ")", the first word of every piece separated by a comma outside
// parentheses, except a table constraint's ("primary key(a, b)").
std::vector<std::string> ColumnsOfCreateText(const std::string& sql) {
  std::vector<std::string> columns;
  const size_t open = sql.find('(');
  const size_t close = sql.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close <= open) return columns;
  const std::string list = sql.substr(open + 1, close - open - 1);
  std::vector<std::string> pieces(1);
  int depth = 0;
  for (char c : list) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ',' && depth == 0) {
      pieces.emplace_back();
    } else {
      pieces.back() += c;
    }
  }
  for (const std::string& piece : pieces) {
    const size_t first = piece.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) continue;
    const size_t end = piece.find_first_of(" \t\r\n(", first);
    std::string word = piece.substr(first, end == std::string::npos ? end : end - first);
    std::string lower = word;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "primary" || lower == "unique" || lower == "constraint" || lower == "check" ||
        lower == "foreign") {
      continue;
    }
    columns.push_back(word);
  }
  return columns;
}

// The columns of a stored table, as the database knows them.
bool StoredColumns(ZNSqlite& db, const std::string& table, std::vector<std::string>& columns) {
  ZNSqliteData data;
  const int rows = db.Query(data, ("PRAGMA table_info(" + Quoted(table) + ");").c_str());
  if (rows < 0) return false;
  for (int row = 1; row <= rows; ++row) {
    if (const char* name = data(row, "name")) columns.push_back(name);
  }
  return true;
}

bool StoredTables(ZNSqlite& db, std::vector<std::string>& tables) {
  ZNSqliteData data;
  const int rows = db.Query(data, "select tbl_name from sqlite_master where type='table';");
  if (rows < 0) return false;
  for (int row = 1; row <= rows; ++row) {
    if (const char* name = data(row, "tbl_name")) tables.push_back(name);
  }
  return true;
}

// A transaction on one connection that rolls back unless committed.
class Transaction {
 public:
  explicit Transaction(ZNSqlite& db) : db_(db), open_(db.ExecSQL("BEGIN IMMEDIATE;") == 0) {}
  ~Transaction() {
    if (open_) db_.ExecSQL("ROLLBACK;");
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  bool IsOpen() const { return open_; }
  bool Commit() {
    if (!open_) return false;
    if (db_.ExecSQL("COMMIT;") != 0) return false;
    open_ = false;
    return true;
  }

 private:
  ZNSqlite& db_;
  bool open_;
};

}  // namespace

QVDatabaseManager& QVDatabaseManager::Instance() {
  static QVDatabaseManager instance;
  return instance;
}

QVDatabaseManager::QVDatabaseManager() : page_key_(kDefaultPageKey) {
  user_tables_["User"] = kUserTable;
  user_tables_["Version"] = kVersionTable;
  user_tables_["StudentAnswer"] = kStudentAnswerTable;
  user_tables_["FileUpload"] = kFileUploadTable;
  user_tables_["School"] = kSchoolTable;
  user_tables_["ForwardedResult"] = kForwardedResultTable;
  sys_tables_["SysUrl"] = SysUrlCreateText();
}

QVDatabaseManager::~QVDatabaseManager() = default;

bool QVDatabaseManager::Init() {
  return Init(QVPathUtils::GetUserDbPath(), QVPathUtils::GetSysDbPath());
}

bool QVDatabaseManager::Init(const std::wstring& userDbPath, const std::wstring& sysDbPath) {
  user_db_path_ = userDbPath;
  sys_db_path_ = sysDbPath;
  LoadUserDb();
  return LoadSysDb();
}

void QVDatabaseManager::Release() {
  user_db_.Close();
  sys_db_.Close();
  ZN_LOG_DEBUG(L"QVDatabaseManager::Release()");
}

bool QVDatabaseManager::Connect(ZNSqlite& db, const std::wstring& path) {
  if (db.Connected()) return true;
  if (path.empty()) {
    // SQLite would open a private temporary database for an empty name.
    ZN_LOGF_ERROR(L"%s,code:%d", L"数据库文件创建失败", -1);
    return false;
  }
  const std::string utf8 = ZNStringConvert::ToUtf8(path);
  const int rc = db.Open(utf8.c_str(), page_key_.empty() ? nullptr : page_key_.data(),
                         static_cast<int>(page_key_.size()));
  if (rc != 0) {
    ZN_LOGF_ERROR(L"%s,code:%d", L"数据库文件创建失败", rc);
    return false;
  }
  // A wrong key or a file of another kind opens without complaint; the first
  // read tells.
  ZNSqliteData probe;
  if (db.Query(probe, "select count(*) from sqlite_master;") < 0) {
    ZN_LOGF_ERROR(L"%s,code:%d", L"数据库文件无法读取", -1);
    db.Close();
    return false;
  }
  return true;
}

bool QVDatabaseManager::ConnectUserDb() { return Connect(user_db_, user_db_path_); }

bool QVDatabaseManager::ConnectSysDb() { return Connect(sys_db_, sys_db_path_); }

bool QVDatabaseManager::LoadUserDb() {
  const size_t slash = user_db_path_.find_last_of(L"\\/");
  if (slash != std::wstring::npos) {
    const std::wstring folder = user_db_path_.substr(0, slash + 1);
    if (!ZNFilePathUtils::IsDirectory(folder)) ZNFilePathUtils::CreateDirectories(folder);
  }
  const std::wstring programVersion = QVPathUtils::GetClientVersion();

  if (!ZNFilePathUtils::IsExistsFile(user_db_path_)) {
    if (!ConnectUserDb()) return false;
    return CreateUserTables(programVersion);
  }

  if (!ConnectUserDb()) return false;
  bool ok = true;
  std::wstring stored;
  LoadVersion(stored);
  if (ZNVersionUtils::VersionCompare(programVersion, stored) > 0) {
    ok = UpgradeTables(programVersion);
  } else {
    // The version number does not tell the layout: a file of this version
    // may have been made before a table was kept or changed.
    ok = BringUpOlderLayouts();
  }
  // Passwords an older program stored in clear are protected now; should it
  // fail, they stay readable as they are and the next start tries again.
  if (!ProtectStoredPasswords()) {
    ZN_LOG_ERROR(L"the remembered passwords could not be protected, or the file not rebuilt "
                 L"after they were");
  }
  if (!LoadCurrentUser()) ok = false;
  if (!LoadSchoolInfo()) ok = false;
  return ok;
}

bool QVDatabaseManager::CreateUserTables(const std::wstring& programVersion) {
  Transaction tx(user_db_);
  if (!tx.IsOpen()) return false;
  for (const auto& table : user_tables_) {
    if (user_db_.ExecSQL(table.second.c_str()) != 0) {
      ZN_LOG_ERROR(L"creating table " << FromUtf8(table.first) << L" of the user database failed");
      return false;
    }
  }
  return SaveVersion(programVersion) && tx.Commit();
}

bool QVDatabaseManager::UpgradeTables(const std::wstring& programVersion) {
  if (!ConnectUserDb()) return false;
  std::wstring stored;
  LoadVersion(stored);
  ZN_LOG_INFO(L"upgrading the user database from version " << stored << L" to "
                                                           << programVersion);
  Transaction tx(user_db_);
  if (!tx.IsOpen()) return false;

  std::vector<std::string> storedTables;
  if (!StoredTables(user_db_, storedTables)) return false;

  for (const auto& table : user_tables_) {
    const std::string& name = table.first;
    if (!Contains(storedTables, name)) {
      if (user_db_.ExecSQL(table.second.c_str()) != 0) {
        ZN_LOG_ERROR(L"creating missing table " << FromUtf8(name) << L" failed");
        return false;
      }
      continue;
    }
    std::vector<std::string> storedColumns;
    if (!StoredColumns(user_db_, name, storedColumns)) return false;
    const std::vector<std::string> columns = ColumnsOfCreateText(table.second);
    if (SameColumns(storedColumns, columns)) continue;
    std::vector<std::string> kept;
    for (const std::string& column : columns) {
      if (Contains(storedColumns, column)) kept.push_back(column);
    }
    if (!RebuildTable(name, kept)) return false;
  }

  if (ZNVersionUtils::VersionCompare(stored, kUserIdVersion) < 0 && !UpgradeUserTable()) {
    return false;
  }
  if (!SaveVersion(programVersion) || !tx.Commit()) {
    ZN_LOG_ERROR(L"storing the upgraded user database failed");
    return false;
  }
  return true;
}

bool QVDatabaseManager::CreateMissingTables() {
  std::vector<std::string> storedTables;
  if (!StoredTables(user_db_, storedTables)) return false;
  for (const auto& table : user_tables_) {
    if (!Contains(storedTables, table.first) && user_db_.ExecSQL(table.second.c_str()) != 0) {
      ZN_LOG_ERROR(L"creating missing table " << FromUtf8(table.first) << L" failed");
      return false;
    }
  }
  return true;
}

bool QVDatabaseManager::BringUpOlderLayouts() {
  std::vector<std::string> storedTables;
  if (!StoredTables(user_db_, storedTables)) return false;
  bool missing = false;
  // Each table to rebuild, with the columns it keeps (all it has).
  std::vector<std::pair<std::string, std::vector<std::string>>> older;
  for (const auto& table : user_tables_) {
    if (!Contains(storedTables, table.first)) {
      missing = true;
      continue;
    }
    std::vector<std::string> storedColumns;
    if (!StoredColumns(user_db_, table.first, storedColumns)) return false;
    const std::vector<std::string> columns = ColumnsOfCreateText(table.second);
    // Only a table whose every column the current layout keeps: one with a
    // column of its own is a newer program's, whose rows would lose it.
    bool lacking = false;
    bool foreign = false;
    for (const std::string& column : columns) lacking |= !Contains(storedColumns, column);
    for (const std::string& column : storedColumns) foreign |= !Contains(columns, column);
    if (lacking && !foreign) older.emplace_back(table.first, storedColumns);
  }
  // A file that needs nothing is not written (another program may hold it).
  if (!missing && older.empty()) return true;
  Transaction tx(user_db_);
  if (!tx.IsOpen() || !CreateMissingTables()) return false;
  for (const auto& table : older) {
    ZN_LOG_INFO(L"bringing table " << FromUtf8(table.first)
                                   << L" of the user database up to its current layout");
    if (!RebuildTable(table.first, table.second)) return false;
  }
  return tx.Commit();
}


bool QVDatabaseManager::UpgradeUserTable() {
  // The rows get new user ids.
  return RebuildTable("User", std::vector<std::string>(std::begin(kUserColumns),
                                                       std::end(kUserColumns)));
}

// Renaming keeps the old rows inside the enciphered file; a temporary table
// could spill them to a plain temporary file.
bool QVDatabaseManager::RebuildTable(const std::string& table,
                                     const std::vector<std::string>& keptColumns) {
  if (keptColumns.empty()) {
    ZN_LOG_ERROR(L"table " << FromUtf8(table) << L" shares no column with its new layout");
    return false;
  }
  const std::string backup = Quoted(table + "_backup");
  const std::string columns = JoinQuoted(keptColumns);
  const std::string copy = "ALTER TABLE " + Quoted(table) + " RENAME TO " + backup + ";" +
                           user_tables_[table] + "INSERT INTO " + Quoted(table) + "(" + columns +
                           ") SELECT " + columns + " FROM " + backup + ";";
  if (user_db_.ExecSQL(copy.c_str()) != 0) {
    ZN_LOG_ERROR(L"rebuilding table " << FromUtf8(table) << L" failed");
    return false;
  }
  ZNSqliteData before;
  ZNSqliteData after;
  if (user_db_.Query(before, ("select count(*) from " + backup + ";").c_str()) != 1 ||
      user_db_.Query(after, ("select count(*) from " + Quoted(table) + ";").c_str()) != 1 ||
      before(1, 1) == nullptr || after(1, 1) == nullptr ||
      std::string(before(1, 1)) != after(1, 1)) {
    ZN_LOG_ERROR(L"rebuilding table " << FromUtf8(table) << L" would lose rows");
    return false;
  }
  return user_db_.ExecSQL(("DROP TABLE " + backup + ";").c_str()) == 0;
}

bool QVDatabaseManager::LoadSysDb() {
  if (!ZNFilePathUtils::IsExistsFile(sys_db_path_) &&
      !CreateSysDb(QVSysUrlDefaults::NormalRow(), QVSysUrlDefaults::InnerRow())) {
    return false;
  }
  return LoadSysUrl();
}

bool QVDatabaseManager::CreateSysDb(const QVSysUrlInfo& normalRow, const QVSysUrlInfo& innerRow) {
  if (ZNFilePathUtils::IsExistsFile(sys_db_path_)) {
    ZN_LOG_ERROR(L"the system database exists already: it is not made again");
    return false;
  }
  if (!ConnectSysDb()) return false;
  bool ok = false;
  {
    Transaction tx(sys_db_);
    ok = tx.IsOpen() && sys_db_.ExecSQL(sys_tables_["SysUrl"].c_str()) == 0 &&
         InsertSysUrl(normalRow) && InsertSysUrl(innerRow) && tx.Commit();
  }
  if (!ok) {
    // A half-made file would pass for the configuration at the next start.
    ZN_LOG_ERROR(L"making the system database failed");
    sys_db_.Close();
    ZNFilePathUtils::RemoveFile(sys_db_path_);
  }
  return ok;
}

bool QVDatabaseManager::SaveUser(const QVUserInfo& user) {
  std::string password;
  if (!ProtectPassword(user.Password, &password)) return false;
  if (!ConnectUserDb()) return false;
  Transaction tx(user_db_);
  return tx.IsOpen() && user_db_.ExecSQL("update User set Used=0 where Used=1;") == 0 &&
         user_db_.ExecSQL("insert or replace into User values (?, ?, ?, ?, ?, ?, ?);",
                          {static_cast<long long>(user.UserId), ZNStringConvert::ToUtf8(user.UserName),
                           password, user.SavePassword, user.AutoLogin, user.Used,
                           static_cast<long long>(user.ClearTimestamp)}) == 0 &&
         tx.Commit();
}

bool QVDatabaseManager::ProtectStoredPasswords() {
  ZNSqliteData data;
  const int rows = user_db_.Query(
      data, "select UserId, Password from User where Password is not null and Password != '' "
            "and substr(Password, 1, ?) != ?;",
      {static_cast<long long>(kProtectedPrefixLength), std::string(kProtectedPrefix)});
  if (rows < 0) return false;
  if (rows == 0) return RebuildIfOwed();
  Transaction tx(user_db_);
  if (!tx.IsOpen()) return false;
  // The rebuild below cannot run inside the transaction: what it owes is
  // stored with the protected rows, so a rebuild that fails or never runs
  // (the program ends first) is done at the next start.
  if (user_db_.ExecSQL(kRebuildOwedSql) != 0) return false;
  for (int row = 1; row <= rows; ++row) {
    const char* id = data(row, "UserId");
    const char* clear = data(row, "Password");
    if (id == nullptr || clear == nullptr) continue;
    std::string password;
    if (!ProtectPassword(FromUtf8(clear), &password) ||
        user_db_.ExecSQL("update User set Password=? where UserId=?;",
                         {password, static_cast<long long>(ToInt64(id))}) != 0) {
      return false;
    }
  }
  if (!tx.Commit()) return false;
  return RebuildIfOwed();
}

bool QVDatabaseManager::RebuildIfOwed() {
  ZNSqliteData data;
  if (user_db_.Query(data, "PRAGMA user_version;") != 1 || data(1, 1) == nullptr) return false;
  if (std::string(data(1, 1)) != kRebuildOwed) return true;
  // The clear texts the rows held before, and any an older program left in
  // freed space, would stay in the file's unused bytes: the file is rebuilt,
  // holding only what is live. The mark stays until a rebuild worked.
  bool rebuilt;
  if (failing_rebuilds_ > 0) {
    --failing_rebuilds_;
    rebuilt = false;
  } else {
    rebuilt = user_db_.ExecSQL("VACUUM;") == 0;
  }
  if (!rebuilt || user_db_.ExecSQL("PRAGMA user_version = 0;") != 0) {
    ZN_LOG_ERROR(L"the user database could not be rebuilt after protecting its passwords; "
                 L"the next start tries again");
    return false;
  }
  return true;
}

bool QVDatabaseManager::LoadCurrentUser() {
  if (!ConnectUserDb()) return false;
  ZNSqliteData data;
  const int rows = user_db_.Query(data, "select * from user where Used = ?;", {1});
  if (rows < 0) return false;
  for (int row = 1; row <= rows; ++row) {
    ReadInt64(data, row, "UserId", current_user_.UserId);
    ReadText(data, row, "USERNAME", current_user_.UserName);
    if (const char* stored = data(row, "PASSWORD")) {
      ReadPassword(stored, &current_user_.Password);
    }
    ReadInt(data, row, "SAVEPASSWORD", current_user_.SavePassword);
    ReadInt(data, row, "AUTOLOGIN", current_user_.AutoLogin);
    ReadInt(data, row, "USED", current_user_.Used);
    ReadInt64(data, row, "CLEARTIMESTAMP", current_user_.ClearTimestamp);
  }
  return true;
}

bool QVDatabaseManager::GetMaxClearTimestamp(int64_t& out) {
  if (!ConnectUserDb()) return false;
  ZNSqliteData data;
  if (user_db_.Query(data, "select max(ClearTimestamp) from User;") < 0) return false;
  ReadInt64(data, 1, "max(ClearTimestamp)", out);
  return true;
}

bool QVDatabaseManager::SaveSchoolInfo(const QVSchoolInfo& school) {
  school_info_ = school;
  if (!ConnectUserDb()) return false;
  return user_db_.ExecSQL("insert or replace into School values (1, ?, ?, ?, ?, ?);",
                          {ZNStringConvert::ToUtf8(school.SchoolId), ZNStringConvert::ToUtf8(school.SchoolName),
                           ZNStringConvert::ToUtf8(school.ClassroomId), ZNStringConvert::ToUtf8(school.ClassroomName),
                           ZNStringConvert::ToUtf8(school.SchoolAddress)}) == 0;
}

bool QVDatabaseManager::LoadSchoolInfo() {
  if (!ConnectUserDb()) return false;
  ZNSqliteData data;
  const int rows = user_db_.Query(data, "select * from School;");
  if (rows < 0) return false;
  for (int row = 1; row <= rows; ++row) {
    ReadText(data, row, "SchoolId", school_info_.SchoolId);
    ReadText(data, row, "SchoolName", school_info_.SchoolName);
    ReadText(data, row, "ClassroomId", school_info_.ClassroomId);
    ReadText(data, row, "ClassroomName", school_info_.ClassroomName);
    ReadText(data, row, "SchoolAddress", school_info_.SchoolAddress);
  }
  return true;
}

bool QVDatabaseManager::SaveVersion(const std::wstring& version) {
  if (!ConnectUserDb()) return false;
  return user_db_.ExecSQL("insert or replace into Version values (?, ?);",
                          {ZNStringConvert::ZNStringToZNStringA(kProductName),
                           ZNStringConvert::ZNStringToZNStringA(version)}) == 0;
}

bool QVDatabaseManager::LoadVersion(std::wstring& out) {
  if (!ConnectUserDb()) return false;
  ZNSqliteData data;
  const int rows = user_db_.Query(data, "select * from Version where ProductName = ?;",
                                  {ZNStringConvert::ZNStringToZNStringA(kProductName)});
  if (rows < 0) return false;
  for (int row = 1; row <= rows; ++row) {
    if (const char* cell = data(row, "VersionNum")) out = ZNStringConvert::CharToZNString(cell);
  }
  return true;
}

bool QVDatabaseManager::InsertSysUrl(const QVSysUrlInfo& row) {
  if (!ConnectSysDb()) return false;
  std::string sql = "insert or replace into SysUrl values (";
  std::vector<ZNSqliteParam> values;
  for (size_t i = 0; i < QVSysUrlInfo::kColumnCount; ++i) {
    sql += i == 0 ? "?" : ", ?";
    values.emplace_back(ZNStringConvert::ToUtf8(row.*QVSysUrlInfo::kColumns[i].field));
  }
  sql += ");";
  return sys_db_.ExecSQL(sql.c_str(), values) == 0;
}

bool QVDatabaseManager::LoadSysUrl() {
  if (!ConnectSysDb()) return false;
  const int kind = QVSessionData::Instance().platform_kind;
  const wchar_t* product = kind == 2 || kind == 4 || kind == 6
                               ? QVSysUrlDefaults::kInnerProductName
                               : QVSysUrlDefaults::kNormalProductName;
  ZNSqliteData data;
  const int rows =
      sys_db_.Query(data, "select * from SysUrl where ProductName = ?;", {ZNStringConvert::ToUtf8(product)});
  if (rows < 0) return false;
  if (rows == 0) ZN_LOG_WARN(L"the system database holds no addresses for " << product);
  for (int row = 1; row <= rows; ++row) {
    for (size_t i = 0; i < QVSysUrlInfo::kColumnCount; ++i) {
      ReadText(data, row, QVSysUrlInfo::kColumns[i].name, sys_url_.*QVSysUrlInfo::kColumns[i].field);
    }
  }
  return true;
}

bool QVDatabaseManager::InsertStudentAnswer(const QVStudentAnswer& answer) {
  if (!ConnectUserDb()) return false;
  return user_db_.ExecSQL(
             "insert or replace into StudentAnswer(PaperId, AnswerParam, Entry) values (?, ?, ?);",
             {static_cast<long long>(answer.PaperId), ZNStringConvert::ToUtf8(answer.AnswerParam),
              EntryValue(answer.Entry)}) == 0;
}

bool QVDatabaseManager::DeleteStudentAnswer(int64_t paperId) {
  if (!ConnectUserDb()) return false;
  return user_db_.ExecSQL("delete from StudentAnswer where PaperId = ?;",
                          {static_cast<long long>(paperId)}) == 0;
}

bool QVDatabaseManager::DeleteStudentAnswer(const std::wstring& answerParam, uint64_t entry) {
  if (!ConnectUserDb()) return false;
  return user_db_.ExecSQL(kDeleteAnswerCopySql,
                          {ZNStringConvert::ToUtf8(answerParam), EntryValue(entry)}) == 0;
}

bool QVDatabaseManager::ClearStudentAnswer() {
  if (!ConnectUserDb()) return false;
  return user_db_.ExecSQL("delete from StudentAnswer;") == 0;
}

bool QVDatabaseManager::SelectStudentAnswer(int64_t paperId,
                                            std::vector<QVStudentAnswer>& answers) {
  if (!ConnectUserDb()) return false;
  ZNSqliteData data;
  const int rows = user_db_.Query(data, "select * from StudentAnswer where PaperId = ?;",
                                  {static_cast<long long>(paperId)});
  if (rows < 0) return false;
  AppendStudentAnswers(data, rows, answers);
  return true;
}

bool QVDatabaseManager::SelectAllStudentAnswers(std::vector<QVStudentAnswer>& answers) {
  if (!ConnectUserDb()) return false;
  ZNSqliteData data;
  const int rows = user_db_.Query(data, "select * from StudentAnswer;");
  if (rows < 0) return false;
  AppendStudentAnswers(data, rows, answers);
  return true;
}

bool QVDatabaseManager::InsertFileUpload(const QVFileUploadInfo& file) {
  if (!ConnectUserDb()) return false;
  return user_db_.ExecSQL("insert or replace into FileUpload values (?, ?);",
                          {ZNStringConvert::ToUtf8(file.first), ZNStringConvert::ToUtf8(file.second)}) == 0;
}

bool QVDatabaseManager::SelectFileUpload(const std::wstring& guid, QVFileUploadInfo& file) {
  if (!ConnectUserDb()) return false;
  ZNSqliteData data;
  const int rows =
      user_db_.Query(data, "select * from FileUpload where GUID = ?;", {ZNStringConvert::ToUtf8(guid)});
  if (rows < 0) return false;
  for (int row = 1; row <= rows; ++row) {
    ReadText(data, row, "GUID", file.first);
    ReadText(data, row, "FilePath", file.second);
  }
  return true;
}

bool QVDatabaseManager::SelectAllFileUploads(std::vector<QVFileUploadInfo>& files) {
  if (!ConnectUserDb()) return false;
  ZNSqliteData data;
  const int rows = user_db_.Query(data, "select * from FileUpload;");
  if (rows < 0) return false;
  for (int row = 1; row <= rows; ++row) {
    QVFileUploadInfo file;
    ReadText(data, row, "GUID", file.first);
    ReadText(data, row, "FilePath", file.second);
    files.push_back(file);
  }
  return true;
}

bool QVDatabaseManager::DeleteFileUpload(const std::wstring& guid) {
  if (!ConnectUserDb()) return false;
  return user_db_.ExecSQL("delete from FileUpload where GUID = ? collate nocase;",
                          {ZNStringConvert::ToUtf8(guid)}) == 0;
}

bool QVDatabaseManager::ClearFileUpload() {
  if (!ConnectUserDb()) return false;
  return user_db_.ExecSQL("delete from FileUpload;") == 0;
}

bool QVDatabaseManager::MarkAnswerForwarded(const std::wstring& answerParam, uint64_t entry,
                                            const std::vector<std::wstring>& guids,
                                            const QVForwardedResult& forwarded, size_t keep) {
  if (!ConnectUserDb()) return false;
  Transaction tx(user_db_);
  if (!tx.IsOpen() || !CreateMissingTables()) return false;
  if (user_db_.ExecSQL(kDeleteAnswerCopySql,
                       {ZNStringConvert::ToUtf8(answerParam), EntryValue(entry)}) != 0) {
    return false;
  }
  for (const std::wstring& guid : guids) {
    if (user_db_.ExecSQL("delete from FileUpload where GUID = ? collate nocase;",
                         {ZNStringConvert::ToUtf8(guid)}) != 0) {
      return false;
    }
  }
  return StoreForwardedRow(forwarded) && TrimForwardedRows(keep) && tx.Commit();
}

bool QVDatabaseManager::RecordForwardedResults(const std::vector<QVForwardedResult>& rows,
                                               size_t keep) {
  return RecordForwardedResults(rows, {}, keep);
}

bool QVDatabaseManager::RecordForwardedResults(const std::vector<QVForwardedResult>& rows,
                                               const std::vector<std::wstring>& forgotten,
                                               size_t keep) {
  if (!ConnectUserDb()) return false;
  Transaction tx(user_db_);
  if (!tx.IsOpen() || !CreateMissingTables()) return false;
  for (const std::wstring& student : forgotten) {
    if (user_db_.ExecSQL("delete from ForwardedResult where Student = ?;",
                         {ZNStringConvert::ToUtf8(student)}) != 0) {
      return false;
    }
  }
  // One trim for them all: a start may fold thousands of markers.
  for (const QVForwardedResult& row : rows) {
    if (!StoreForwardedRow(row)) return false;
  }
  return TrimForwardedRows(keep) && tx.Commit();
}

bool QVDatabaseManager::StoreForwardedRow(const QVForwardedResult& forwarded) {
  // Replacing the student's row gives it its forwarding's number, the
  // newest, so a student who keeps sending results is not the first to be
  // forgotten; without one, the number after the newest row's.
  const std::string student = ZNStringConvert::ToUtf8(forwarded.Student);
  const std::string digest = ZNStringConvert::ToUtf8(forwarded.Digest);
  const std::string machine = ZNStringConvert::ToUtf8(forwarded.Machine);
  const int stored =
      forwarded.Sequence != 0
          ? user_db_.ExecSQL("insert or replace into ForwardedResult(Student, Digest, Seq, "
                             "Machine) values (?, ?, ?, ?);",
                             {student, digest, static_cast<long long>(forwarded.Sequence),
                              machine})
          : user_db_.ExecSQL("insert or replace into ForwardedResult(Student, Digest, Seq, "
                             "Machine) values (?, ?, (select coalesce(max(Seq), 0) + 1 from "
                             "ForwardedResult), ?);",
                             {student, digest, machine});
  return stored == 0;
}

bool QVDatabaseManager::TrimForwardedRows(size_t keep) {
  // As the result queue forgets: the machine with the most rows gives up
  // its oldest (of two with as many, the one whose oldest is older), one
  // row at a time until `keep` are left.
  const long long kept = keep > 0x7fffffffu ? 0x7fffffffLL : static_cast<long long>(keep);
  for (;;) {
    ZNSqliteData data;
    if (user_db_.Query(data, "select count(*) as Rows from ForwardedResult;") != 1) return false;
    std::wstring rows;
    ReadText(data, 1, "Rows", rows);
    if (ZNStringUtils::ConvertStringToInt64(rows.c_str()) <= kept) return true;
    if (user_db_.ExecSQL("delete from ForwardedResult where rowid = (select rowid from "
                         "ForwardedResult where Machine is (select Machine from "
                         "ForwardedResult group by Machine order by count(*) desc, min(Seq) "
                         "limit 1) order by Seq limit 1);") != 0) {
      return false;
    }
  }
}

bool QVDatabaseManager::SelectForwardedResults(std::vector<QVForwardedResult>& rows) {
  if (!ConnectUserDb()) return false;
  ZNSqliteData data;
  const int count =
      user_db_.Query(data, "select Student, Digest, Seq, Machine from ForwardedResult order by "
                           "Seq;");
  if (count < 0) return false;
  for (int row = 1; row <= count; ++row) {
    QVForwardedResult forwarded;
    ReadText(data, row, "Student", forwarded.Student);
    ReadText(data, row, "Digest", forwarded.Digest);
    std::wstring sequence;
    ReadText(data, row, "Seq", sequence);
    const int64_t number = ZNStringUtils::ConvertStringToInt64(sequence.c_str());
    forwarded.Sequence = number > 0 ? static_cast<uint64_t>(number) : 0;
    ReadText(data, row, "Machine", forwarded.Machine);
    rows.push_back(forwarded);
  }
  return true;
}

std::vector<std::wstring> QVDatabaseManager::GetIntroduceVersions() const {
  return {L"1.0.0.1"};
}

}  // namespace ZnLib
