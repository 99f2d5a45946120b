#include "src/webapi/qv_upload_manager.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/foundation/zn_md5_utils.h"
#include "common/foundation/zn_string_utils.h"
#include "src/webapi/qv_window_message.h"
#include "src/webapi/testdata/standin_fixture.h"
#include "testing/ansi_code_page.h"
#include "testing/resource_meter.h"
#include "testing/scoped_temp_dir.h"
#include "testing/starts_threads.h"
#include "testing/wait_until.h"

namespace ZnLib {
namespace {

using qvtest::Journal;

class QVUploadManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(0, qvtest::StandinPort()) << "the stand-in web API is not running";
    QVHttpClient::GlobalInit();
    manager().Init();
  }
  void TearDown() override { manager().Release(); }

  static QVUploadManager& manager() { return QVUploadManager::Instance(); }

  // A task for a new file of `size` bytes, sent to the store with `query`.
  UploadTask Task(int kind, const std::string& query, const std::wstring& name,
                  size_t size = 2000) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7) % 256);
    const std::wstring path = dir_.Join(name);
    EXPECT_TRUE(qvtest::WriteFileBytes(path, bytes));
    UploadTask task;
    task.kind = kind;
    task.url = ZNStringConvert::MultiByteToUnicodeString(
        qvtest::StandinBase() + "/api2?c=file&m=upFile&dataType=json&" + query, CP_UTF8);
    task.local_path = path;
    task.window = sink_.window();
    return task;
  }

  // The next result (1029 or 1030), progress copies freed; null when none.
  std::unique_ptr<UploadTask> Result(UINT& message, std::vector<int>* percents = nullptr) {
    MSG msg;
    while (sink_.Next(msg, 20000)) {
      std::unique_ptr<UploadTask> task(reinterpret_cast<UploadTask*>(msg.wParam));
      if (msg.message == WM_QV_UPLOAD_PROGRESS) {
        if (percents != nullptr) percents->push_back(static_cast<int>(msg.lParam));
        continue;
      }
      message = msg.message;
      return task;
    }
    message = 0;
    return nullptr;
  }

  // Python's own multipart parser found the one part "userfile" of the
  // upload sent with `query` intact: logs.zip, with the bytes of `task`'s file.
  static void ExpectStoredWhole(const std::string& query, const UploadTask& task) {
    const std::vector<qvtest::Received> got = Journal("/api2", query);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("logs.zip", got[0].file_name);
    std::wstring md5 = ZNMD5Utils::CalcuteMD5String(qvtest::ReadFileBytes(task.local_path));
    ZNStringUtils::MakeLower(md5);
    EXPECT_EQ(qvtest::Utf8(md5), got[0].file_md5);
  }

  qvtest::ScopedTempDir dir_;
  qvtest::MessageSink sink_;
};

QV_STARTS_THREADS("QVUploadManagerTest.*", "the upload manager sends on its worker thread");
TEST_F(QVUploadManagerTest, LogPackageGetsItsStoredAddress) {
  const UploadTask task = Task(kQVUploadLogPackage, "k=logpkg", L"logs.zip", 300 * 1024);
  manager().AddTask(task);
  UINT message = 0;
  std::vector<int> percents;
  std::unique_ptr<UploadTask> done = Result(message, &percents);
  ASSERT_TRUE(done);
  ASSERT_EQ(static_cast<UINT>(WM_QV_UPLOAD_DONE), message);
  EXPECT_EQ(-1, done->reply_code);
  const std::string prefix = qvtest::StandinBase() + "/uploads/";
  const std::string result = qvtest::Utf8(done->result);
  EXPECT_EQ(0u, result.find(prefix)) << result;
  EXPECT_EQ("logs.zip", result.substr(result.find('-') + 1));

  ExpectStoredWhole("k=logpkg", task);
  // Ends the case where a check within ended it; ASSERT_NO_FATAL_FAILURE
  // would have GoogleTest start a thread for its per-thread reporter.
  if (HasFatalFailure()) return;

  ASSERT_FALSE(percents.empty());
  for (size_t i = 1; i < percents.size(); ++i) EXPECT_LT(percents[i - 1], percents[i]);
  EXPECT_LE(percents.back(), 100);
}

// A package under a folder whose name the ANSI code page cannot spell (the
// user's own profile, named in Polish on a Western page) is sent whole, not
// looked for in a folder of another name.
TEST_F(QVUploadManagerTest, AFileUnderAFolderTheCodePageCannotSpellIsSent) {
  const std::wstring folder = qvtest::FolderNameTheAnsiCodePageLacks();
  if (folder.empty()) GTEST_SKIP() << "the ANSI code page spells every folder name tried";
  ASSERT_TRUE(CreateDirectoryW(dir_.Join(folder).c_str(), nullptr));
  const UploadTask task = Task(kQVUploadLogPackage, "k=wide", folder + L"\\logs.zip");
  manager().AddTask(task);
  UINT message = 0;
  std::unique_ptr<UploadTask> done = Result(message);
  ASSERT_TRUE(done);
  EXPECT_EQ(static_cast<UINT>(WM_QV_UPLOAD_DONE), message);
  ExpectStoredWhole("k=wide", task);
  // Ends the case where a check within ended it; ASSERT_NO_FATAL_FAILURE
  // would have GoogleTest start a thread for its per-thread reporter.
  if (HasFatalFailure()) return;
}

TEST_F(QVUploadManagerTest, FileRepliesGiveCodeAndResult) {
  struct Case {
    const char* query;
    int code;
    const wchar_t* result;  // null: the stored address
  } cases[] = {
      {"k=f1", 0, nullptr},
      {"k=f2&answer=code5", 5, L"文件过大"},
      {"k=f3&answer=dataarray", 0, L""},
  };
  int n = 0;
  for (const Case& c : cases) {
    manager().AddTask(Task(kQVUploadFile, c.query, L"f" + std::to_wstring(++n) + L".png"));
    UINT message = 0;
    std::unique_ptr<UploadTask> done = Result(message);
    ASSERT_TRUE(done) << c.query;
    EXPECT_EQ(static_cast<UINT>(WM_QV_UPLOAD_DONE), message) << c.query;
    EXPECT_EQ(c.code, done->reply_code) << c.query;
    if (c.result != nullptr) {
      EXPECT_EQ(c.result, done->result) << c.query;
    } else {
      EXPECT_EQ(qvtest::StandinBase() + "/uploads/", qvtest::Utf8(done->result).substr(0, qvtest::StandinBase().size() + 9));
    }
  }
}

// The store answered but gave the file no address: the caller learns it at
// once, without sending the file again.
TEST_F(QVUploadManagerTest, RepliesWithoutAnAddressFail) {
  struct Case {
    int kind;
    const char* query;
  } cases[] = {
      {kQVUploadLogPackage, "k=n1&fault=html"},
      {kQVUploadLogPackage, "k=n2&answer=noimg"},
      {kQVUploadLogPackage, "k=n6&fault=emptyaddress"},
      {kQVUploadLogPackage, "k=n7&fault=errorjson"},
      {kQVUploadFile, "k=n3&fault=notjson"},
      {kQVUploadFile, "k=n4&fault=array"},
      {kQVUploadFile, "k=n5&answer=nocode"},
  };
  int n = 0;
  for (const Case& c : cases) {
    manager().AddTask(Task(c.kind, c.query, L"n" + std::to_wstring(++n) + L".zip"));
    UINT message = 0;
    std::unique_ptr<UploadTask> failed = Result(message);
    ASSERT_TRUE(failed) << c.query;
    EXPECT_EQ(static_cast<UINT>(WM_QV_UPLOAD_FAILED), message) << c.query;
    EXPECT_EQ(L"", failed->result) << c.query;
    EXPECT_EQ(1u, Journal("/api2", std::string(c.query).substr(0, 4)).size()) << c.query;
  }
}

// A fault while a task is sent fails that task at once, and the worker goes
// on with the next.
TEST_F(QVUploadManagerTest, AFaultWhileSendingFailsTheTask) {
  manager().SetBeforeSendForTesting([] { throw std::runtime_error("planted fault"); });
  manager().AddTask(Task(kQVUploadLogPackage, "k=fault", L"fault.zip"));
  UINT message = 0;
  std::unique_ptr<UploadTask> failed = Result(message);
  manager().SetBeforeSendForTesting(nullptr);
  ASSERT_TRUE(failed) << "the faulty task was never reported";
  EXPECT_EQ(static_cast<UINT>(WM_QV_UPLOAD_FAILED), message);
  EXPECT_EQ(kQVUploadLogPackage, failed->kind);

  manager().AddTask(Task(kQVUploadLogPackage, "k=after-fault", L"after.zip"));
  std::unique_ptr<UploadTask> done = Result(message);
  ASSERT_TRUE(done);
  EXPECT_EQ(static_cast<UINT>(WM_QV_UPLOAD_DONE), message);
}

// A store whose reply never ends (a proxy's fault, a store gone wrong) costs
// the teacher program the reply's bound, not what arrives within the upload's
// time: at network speed that is more than a 32-bit process can give one
// string. The task fails; the next one goes.
TEST_F(QVUploadManagerTest, AReplyWithoutEndCostsItsBoundAndFailsTheTask) {
  qvtest::ResourceMeter meter;
  ASSERT_TRUE(meter.Active());
  manager().AddTask(Task(kQVUploadLogPackage, "k=fault-endless", L"endless.zip"));
  UINT message = 0;
  std::unique_ptr<UploadTask> failed = Result(message);
  const uint64_t peak = meter.PeakHeld();
  ASSERT_TRUE(failed) << "the task was never reported";
  EXPECT_EQ(static_cast<UINT>(WM_QV_UPLOAD_FAILED), message);
  EXPECT_LT(peak, 4u << 20) << "a reply without end held " << (peak >> 20) << " MiB at once";

  manager().AddTask(Task(kQVUploadLogPackage, "k=after-endless", L"after.zip"));
  std::unique_ptr<UploadTask> done = Result(message);
  ASSERT_TRUE(done);
  EXPECT_EQ(static_cast<UINT>(WM_QV_UPLOAD_DONE), message);
}

TEST_F(QVUploadManagerTest, TransferFailuresAreRetriedAndReportedOnce) {
  UploadTask task = Task(kQVUploadLogPackage, "k=refused", L"refused.zip");
  task.url = L"http://127.0.0.1:" + std::to_wstring(qvtest::ClosedPort()) + L"/api2?c=file";
  manager().AddTask(task);
  UINT message = 0;
  std::unique_ptr<UploadTask> failed = Result(message);
  ASSERT_TRUE(failed);
  EXPECT_EQ(static_cast<UINT>(WM_QV_UPLOAD_FAILED), message);
  EXPECT_EQ(3, failed->tries);
  MSG extra;
  EXPECT_FALSE(sink_.Next(extra, 200)) << "posted " << extra.message;

  // A task without a window is sent and reported to nobody.
  UploadTask quiet = Task(kQVUploadLogPackage, "k=nowindow", L"quiet.zip");
  quiet.window = nullptr;
  manager().AddTask(quiet);
  ASSERT_TRUE(qvtest::WaitUntil([] { return !Journal("/api2", "k=nowindow").empty(); }));
  EXPECT_FALSE(sink_.Next(extra, 300)) << "posted " << extra.message;
}

}  // namespace
}  // namespace ZnLib
