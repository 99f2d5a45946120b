#ifndef SRC_WEBAPI_QV_DATABASE_MANAGER_H_
#define SRC_WEBAPI_QV_DATABASE_MANAGER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/foundation/zn_sqlite.h"
#include "src/webapi/qv_file_upload_info.h"
#include "src/webapi/qv_forwarded_result.h"
#include "src/webapi/qv_school_info.h"
#include "src/webapi/qv_student_answer.h"
#include "src/webapi/qv_sys_url_info.h"
#include "src/webapi/qv_user_info.h"

namespace ZnLib {

// The teacher client's two local databases, both enciphered page by page
// under one page key:
// - user.db, per Windows user and edition: the teachers who logged in
//   (User), the program version that last prepared the file (Version), the
//   school record (School), student results not yet forwarded
//   (StudentAnswer), received files whose result has not been forwarded
//   yet (FileUpload) and, per student's exam, the result forwarded last
//   (ForwardedResult);
// - sys.db, beside the program: the web API address formats of both editions
//   (SysUrl). The program never changes an existing sys.db; its rows are the
//   deployment's configuration.
//
// An older user.db is upgraded once per program version, in one transaction:
// every table whose columns changed is rebuilt with the rows it held (the
// columns both layouts share are kept, new ones take their defaults), and the
// new version is stored only when all of it worked. On any error nothing
// changes and the next start tries again.
//
// Values from outside (names, passwords, answers, paths, addresses) reach SQL
// only as bound parameters. A remembered password is stored protected under
// the Windows user's own key (DPAPI), not only under the page key that every
// installation shares: another Windows user, or a copy of the file on
// another machine, reads no password from it. Rows stored in clear by older
// programs are read as they are and rewritten protected when the file is
// opened; the file is then rebuilt (VACUUM) so that no clear text stays in
// its free space, and a rebuild that fails is done at the next open.
//
// Operations open their database on demand and return false when it cannot
// be opened or the statement fails; readers then leave their outputs as they
// were. No lock: everything runs on the UI thread, except GetSysUrl, which
// copies the row loaded once by Init before any worker starts.
class QVDatabaseManager {
 public:
  // The one instance of the program, created on first use.
  static QVDatabaseManager& Instance();

  QVDatabaseManager();
  ~QVDatabaseManager();
  QVDatabaseManager(const QVDatabaseManager&) = delete;
  QVDatabaseManager& operator=(const QVDatabaseManager&) = delete;

  // The page key both files are opened with. A setting the program may
  // change before Init; its default is the key the shipped files were made
  // with. Never logged.
  void SetPageKey(const std::string& key) { page_key_ = key; }
  // The next `count` rebuilds of user.db fail as a full disk or a reader
  // holding the file makes them fail.
  void FailRebuildsForTesting(int count) { failing_rebuilds_ = count; }
  const std::string& GetPageKey() const { return page_key_; }

  // Opens and prepares user.db and sys.db at the installation's places
  // (QVPathUtils), loads the current user, the school record and the URL row
  // of the running edition. The result is that of LoadSysDb.
  bool Init();
  // The same with the files at the given paths.
  bool Init(const std::wstring& userDbPath, const std::wstring& sysDbPath);
  // Closes both connections; later operations open them again.
  void Release();

  void SetUserDbPath(const std::wstring& path) { user_db_path_ = path; }
  void SetSysDbPath(const std::wstring& path) { sys_db_path_ = path; }

  // Open the connection unless it is open; false when the file cannot be
  // opened or read with the page key.
  bool ConnectUserDb();
  bool ConnectSysDb();

  // Creates a missing user.db at the program's version, or upgrades an older
  // one; then loads the current user and the school record. Creates the
  // file's folder when missing.
  bool LoadUserDb();
  // Creates a missing sys.db with the default rows, then loads the row of the
  // running edition.
  bool LoadSysDb();
  // Makes a new sys.db at the set path: the table and the two given rows.
  // False, without touching it, when the file exists; a failure removes the
  // half-made file.
  bool CreateSysDb(const QVSysUrlInfo& normalRow, const QVSysUrlInfo& innerRow);
  // The upgrade of an existing user.db to programVersion (see above).
  bool UpgradeTables(const std::wstring& programVersion);

  // In-memory records.
  QVUserInfo GetCurrentUser() const { return current_user_; }
  void SetCurrentUser(const QVUserInfo& user) { current_user_ = user; }
  QVSchoolInfo GetSchoolInfo() const { return school_info_; }
  QVSysUrlInfo GetSysUrl() const { return sys_url_; }

  // Table User. SaveUser marks every other row unused and stores the row, in
  // one transaction.
  bool SaveUser(const QVUserInfo& user);
  // Fills the current user from the row marked used.
  bool LoadCurrentUser();
  // The newest clear timestamp; out unchanged when the table is empty.
  bool GetMaxClearTimestamp(int64_t& out);

  // Table School: the one school record. SaveSchoolInfo makes it current and
  // stores it.
  bool SaveSchoolInfo(const QVSchoolInfo& school);
  bool LoadSchoolInfo();

  // Table Version: the program version that last prepared user.db.
  bool SaveVersion(const std::wstring& version);
  // out unchanged when there is no row.
  bool LoadVersion(std::wstring& out);

  // Table SysUrl.
  bool InsertSysUrl(const QVSysUrlInfo& row);
  // Loads the inner edition's row for platform kinds 2, 4 and 6 and the
  // normal row for every other (QVSessionData).
  bool LoadSysUrl();

  // Table StudentAnswer.
  bool InsertStudentAnswer(const QVStudentAnswer& answer);
  bool DeleteStudentAnswer(int64_t paperId);
  // Only the row of this one copy of a result (its text and spool entry,
  // and the older layout's row of that text), so other results of the same
  // paper, and other copies of the same result, still waiting are kept.
  bool DeleteStudentAnswer(const std::wstring& answerParam, uint64_t entry);
  bool ClearStudentAnswer();
  // Appends the paper's rows to answers (not emptied first).
  bool SelectStudentAnswer(int64_t paperId, std::vector<QVStudentAnswer>& answers);
  // Appends every row, of whatever paper, to answers (not emptied first).
  bool SelectAllStudentAnswers(std::vector<QVStudentAnswer>& answers);

  // Table FileUpload.
  bool InsertFileUpload(const QVFileUploadInfo& file);
  // file receives the row of that GUID; unchanged when there is none.
  bool SelectFileUpload(const std::wstring& guid, QVFileUploadInfo& file);
  // Appends every row to files (not emptied first).
  bool SelectAllFileUploads(std::vector<QVFileUploadInfo>& files);
  // The row of that GUID; true also when there is none.
  bool DeleteFileUpload(const std::wstring& guid);
  bool ClearFileUpload();

  // Table ForwardedResult: the result each student had forwarded last, so
  // that a student client sending it again after the teacher client
  // restarted is answered without forwarding it twice. Marks `answerParam`
  // (the copy `entry`) forwarded in one transaction: that copy's
  // StudentAnswer row (see DeleteStudentAnswer) and the FileUpload
  // rows of `guids` (whatever their case) go, and `forwarded` becomes its
  // student's row, the newest; beyond `keep` rows the machine with the most
  // rows loses its oldest (see ForwardedResult). On any
  // failure nothing changes, so a crash leaves the result either waiting
  // (it is forwarded again, with its files) or recorded. A file that lacks
  // the table (an older one, or one whose upgrade failed) gets it here.
  bool MarkAnswerForwarded(const std::wstring& answerParam, uint64_t entry,
                           const std::vector<std::wstring>& guids,
                           const QVForwardedResult& forwarded, size_t keep);
  // Makes each of `rows` in turn its student's row, the newest, as
  // MarkAnswerForwarded does, without touching any other table; all or
  // nothing.
  bool RecordForwardedResults(const std::vector<QVForwardedResult>& rows, size_t keep);
  // The same, the rows of `forgotten` students going first (those the
  // caller's own bound let go).
  bool RecordForwardedResults(const std::vector<QVForwardedResult>& rows,
                              const std::vector<std::wstring>& forgotten, size_t keep);
  // Appends every row to rows, oldest first (not emptied first).
  bool SelectForwardedResults(std::vector<QVForwardedResult>& rows);

  // The program versions that come with an introduction of new features.
  std::vector<std::wstring> GetIntroduceVersions() const;

 private:
  bool Connect(ZNSqlite& db, const std::wstring& path);
  bool CreateUserTables(const std::wstring& programVersion);
  bool CreateMissingTables();
  // A table of an older layout (every column of it still in the current
  // one, some missing) is rebuilt, its rows kept; missing tables are made.
  bool BringUpOlderLayouts();
  bool RebuildTable(const std::string& table, const std::vector<std::string>& keptColumns);
  // Inside a transaction: a student's newest row; the trim to `keep` rows.
  bool StoreForwardedRow(const QVForwardedResult& forwarded);
  bool TrimForwardedRows(size_t keep);
  bool UpgradeUserTable();
  // Rewrites every password stored in clear in its protected form.
  bool ProtectStoredPasswords();
  // Rebuilds the file when protecting passwords left it owing a rebuild;
  // false when that rebuild failed (it is tried again at the next open).
  bool RebuildIfOwed();

  ZNSqlite user_db_;
  std::wstring user_db_path_;
  QVUserInfo current_user_;
  QVSchoolInfo school_info_;
  QVSysUrlInfo sys_url_;
  ZNSqlite sys_db_;
  std::wstring sys_db_path_;
  // Table name to CREATE text, in name order.
  std::map<std::string, std::string> user_tables_;
  std::map<std::string, std::string> sys_tables_;
  std::string page_key_;
  int failing_rebuilds_ = 0;
};

}  // namespace ZnLib

#endif  // SRC_WEBAPI_QV_DATABASE_MANAGER_H_
