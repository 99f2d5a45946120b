/*
 * Checks the default address rows on made-up hosts, on the build's hosts and as stored in the
 * shipped sys.db. The fixture gives each database test a fresh copy of that file, so one test can
 * have the tool replace it without touching the shipped one or the other tests. The database tests
 * need the build's staged sys.db, and the last one also the built tool; they fail, not skip, when
 * these are absent.
 */
#include "src/webapi/qv_sys_url_defaults.h"

#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/foundation/zn_sqlite.h"
#include "common/foundation/zn_string_convert.h"
#include "common/foundation/zn_string_utils.h"
#include "src/webapi/qv_database_manager.h"
#include "testing/scoped_temp_dir.h"
#include "testing/test_env.h"

namespace {

using namespace ZnLib;

// ZNSqlite takes paths and returns cells as narrow text, so wide strings pass through here before
// they are used or compared.
std::string Utf8(const std::wstring& text) {
  std::string out;
  ZNStringConvert::ConvertUnicodeToUTF8(text.c_str(), static_cast<unsigned>(text.size()), out);
  return out;
}

TEST(QVSysUrlDefaultsTest, RowsFollowTheirHosts) {
  // All eight host names differ, so an address built on the wrong server or edition fails its
  // comparison.
  const QVSysUrlHosts hosts = {L"api.test.com", L"teacher.test.com", L"www.test.com",
                               L"up.test.com"};
  const QVSysUrlHosts innerHosts = {L"api-in.test.com", L"teacher-in.test.com",
                                    L"www-in.test.com", L"up-in.test.com"};
  const QVSysUrlInfo normal = QVSysUrlDefaults::NormalRow(hosts);
  const QVSysUrlInfo inner = QVSysUrlDefaults::InnerRow(innerHosts, hosts.api);

  EXPECT_EQ(L"Quavera", normal.ProductName);
  EXPECT_EQ(L"Quavera_Inner", inner.ProductName);
  EXPECT_EQ(L"http://api.test.com/api2/checkLogin?account=%s&password=%s&school_id=%s"
            L"&classroom_id=%s&useragent=%s",
            normal.TeacherLoginUrl);
  EXPECT_EQ(L"http://teacher.test.com/?", normal.HomepageUrl);
  EXPECT_EQ(L"http://teacher.test.com/", normal.WebLoginUrl);
  EXPECT_EQ(L"http://www.test.com/resulter?schoolid=%s", normal.ShowResultUrl);
  EXPECT_EQ(L"http://up.test.com/api2?c=file&m=upFile&dataType=json", normal.FileUploadUrl);
  EXPECT_EQ(L"http://api.test.com/api/clientUploadBreakdown?", normal.CrashletUrl);
  EXPECT_EQ(L"http://api.test.com/api/getExamQuestionByPaper?paper_id=%d",
            normal.ExamQuestionListByPIDUrl);

  // The inner row's exceptions: the version check stays on production, two
  // paths move under /api2/.
  EXPECT_EQ(normal.ClientVersionUrl, inner.ClientVersionUrl);
  EXPECT_EQ(L"http://api-in.test.com/api2/clientUploadBreakdown?", inner.CrashletUrl);
  EXPECT_EQ(L"http://api-in.test.com/api2/getExamQuestionByPaper?paper_id=%d",
            inner.ExamQuestionListByPIDUrl);
  EXPECT_EQ(L"http://teacher-in.test.com/index/index?url=monitor", inner.ExamMonitorUrl);

  // Every address is a format the request senders fill in.
  std::wstring url;
  // The values differ from one another so that swapped parameters would show. The ids are written
  // 1LL and 2LL because %I64d reads 64 bits.
  ZNStringUtils::Format(url, normal.ExamStatusUrl.c_str(), L"s", L"c", 1LL, 2LL, L"q", 3, 4, 5);
  EXPECT_EQ(L"http://api.test.com/api2/studentClientSchedule?school_id=s&classroom_id=c"
            L"&exam_record_id=1&student_id=2&question_id=q&status=3&number_first=4"
            L"&number_second=5",
            url);
}

TEST(QVSysUrlDefaultsTest, BuildHostsAreComNames) {
  // The resource and agent helpers cut addresses behind ".com".
  for (const QVSysUrlInfo& row : {QVSysUrlDefaults::NormalRow(), QVSysUrlDefaults::InnerRow()}) {
    // Starts at 1 because column 0 is the product name, not an address.
    for (size_t i = 1; i < QVSysUrlInfo::kColumnCount; ++i) {
      const std::wstring& url = row.*QVSysUrlInfo::kColumns[i].field;
      const size_t host_end = url.find(L'/', 7);
      ASSERT_NE(std::wstring::npos, host_end) << url;
      EXPECT_EQ(L".com", url.substr(host_end - 4, 4)) << url;
    }
  }
}

// The sys.db the build ships in bin/.
class ShippedSysDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::wstring shipped = qvtest::BuildDir() + L"\\stage\\bin\\sys.db";
    ASSERT_TRUE(CopyFileW(shipped.c_str(), copy_.c_str(), FALSE))
        << "the build makes " << Utf8(shipped);
  }

  qvtest::ScopedTempDir dir_;
  // Must stay declared after dir_: members are initialised in declaration order, and this one
  // calls dir_.Join.
  const std::wstring copy_ = dir_.Join(L"sys.db");
};

TEST_F(ShippedSysDbTest, OpensWithTheKeyAndHoldsTheDefaultRows) {
  // Supplies only the page key at first; the cells are read through the raw connection, so they
  // are checked without the manager's own loading code.
  QVDatabaseManager db;
  ZNSqlite raw;
  ASSERT_EQ(0, raw.Open(Utf8(copy_).c_str(), db.GetPageKey().c_str(),
                        static_cast<int>(db.GetPageKey().size())));
  // "Quavera" sorts before "Quavera_Inner", which is the order of the expected rows below. Result
  // rows count from 1, hence rows[row - 1].
  ASSERT_EQ(2, raw.Query("select * from SysUrl order by ProductName;"));
  const QVSysUrlInfo rows[] = {QVSysUrlDefaults::NormalRow(), QVSysUrlDefaults::InnerRow()};
  for (int row = 1; row <= 2; ++row) {
    for (size_t i = 0; i < QVSysUrlInfo::kColumnCount; ++i) {
      const char* cell = raw(row, QVSysUrlInfo::kColumns[i].name);
      // Stops before the comparison, which must not be given a null pointer.
      ASSERT_NE(nullptr, cell) << QVSysUrlInfo::kColumns[i].name;
      EXPECT_EQ(Utf8(rows[row - 1].*QVSysUrlInfo::kColumns[i].field), cell);
    }
  }
  raw.Close();

  db.SetSysDbPath(copy_);
  ASSERT_TRUE(db.LoadSysUrl());
  EXPECT_EQ(QVSysUrlDefaults::NormalRow().TeacherLoginUrl, db.GetSysUrl().TeacherLoginUrl);
  db.Release();
}

TEST_F(ShippedSysDbTest, DoesNotOpenWithoutTheKey) {
  ZNSqlite plain;
  // Opening succeeds even without the key because SQLite reads the file's content only when a
  // statement needs it; the error appears at the query.
  ASSERT_EQ(0, plain.Open(Utf8(copy_).c_str(), nullptr, 0));
  EXPECT_EQ(-1, plain.Query("select * from SysUrl;"));
  plain.Close();

  QVDatabaseManager db;
  db.SetPageKey("");
  db.SetSysDbPath(copy_);
  EXPECT_FALSE(db.ConnectSysDb());
  EXPECT_FALSE(db.LoadSysUrl());
}

TEST_F(ShippedSysDbTest, ToolPutsEveryAddressOnALocalHost) {
  const std::wstring tool = qvtest::BuildDir() + L"\\host-tools\\qv_make_sys_db.exe";
  // The quotes keep a path with spaces as one argument. The tool's own path comes first because
  // CreateProcessW passes this line on as it is, and programs expect their name there.
  std::wstring command = L"\"" + tool + L"\" \"" + copy_ + L"\" --local-host=127.0.0.1:8080";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  // CreateProcessW may write to the command line, so it gets the string's own buffer and not a
  // constant.
  ASSERT_TRUE(CreateProcessW(tool.c_str(), &command[0], nullptr, nullptr, FALSE,
                             CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process));
  WaitForSingleObject(process.hProcess, 60000);
  // Starts as a failure, so an exit code that can't be read doesn't pass. If the tool still runs
  // after 60 seconds, the code read is STILL_ACTIVE (259), which fails too.
  DWORD exitCode = 1;
  GetExitCodeProcess(process.hProcess, &exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  ASSERT_EQ(0u, exitCode);

  // The old file was replaced whole: both rows, every address local.
  QVDatabaseManager db;
  db.SetSysDbPath(copy_);
  ASSERT_TRUE(db.ConnectSysDb());
  ASSERT_TRUE(db.LoadSysUrl());
  const QVSysUrlInfo row = db.GetSysUrl();
  db.Release();
  for (size_t i = 1; i < QVSysUrlInfo::kColumnCount; ++i) {
    // Finding the text at position 0 means the address starts with it; the closing slash makes
    // sure the port ends there.
    EXPECT_EQ(0u, (row.*QVSysUrlInfo::kColumns[i].field).find(L"http://127.0.0.1:8080/"))
        << QVSysUrlInfo::kColumns[i].name;
  }
  ZNSqlite raw;
  ASSERT_EQ(0, raw.Open(Utf8(copy_).c_str(), db.GetPageKey().c_str(),
                        static_cast<int>(db.GetPageKey().size())));
  // The manager loaded just one row, so this count shows that the other edition's was rewritten
  // too, including the version check that InnerRow takes from the normal host.
  ASSERT_EQ(2, raw.Query("select * from SysUrl where ClientVersionUrl like "
                         "'http://127.0.0.1:8080/%';"));
}

}  // namespace
