#include "src/webapi/qv_http_request_manager.h"

#include <cstdlib>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/foundation/log_impl.h"
#include "src/client/qv_path_utils.h"
#include "src/webapi/download_task.h"
#include "src/webapi/qv_database_manager.h"
#include "src/webapi/qv_exam_manager.h"
#include "src/webapi/qv_sys_url_defaults.h"
#include "src/webapi/qv_window_message.h"
#include "src/webapi/testdata/standin_fixture.h"
#include "testing/scoped_temp_dir.h"
#include "testing/search_seed.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"
#include "testing/wait_until.h"

namespace ZnLib {
namespace {

using qvtest::Journal;
using qvtest::Received;

TEST(SignRequestUrlTest, SignsTheQueryWithTheSharedText) {
  // The signatures are fixed texts, so a change to the signing text, to the UTF-8 conversion or to
  // the digested range shows up here. A second "?" is part of the query: for "x?a=1?b=2" the
  // digest covers "a=1?b=2".
  struct Case {
    const wchar_t* url;
    const char* sent;
  } cases[] = {
      // The digest covers everything after the first "?", unescaped.
      {L"http://h/x?a=1&b=中 文&client_version=1.0",
       "http://h/x?a=1&b=\xE4\xB8\xAD \xE6\x96\x87&client_version=1.0"
       "&signature=d3cea6420575d4805925aeba7ef747e2"},
      {L"http://h/x?a=1?b=2", "http://h/x?a=1?b=2&signature=d55e9f1e355960f0051b0568477274ed"},
      {L"http://h/x", "http://h/x"},    // nothing to sign
      {L"http://h/x?", "http://h/x?"},  // an empty query neither
  };
  for (const Case& c : cases) EXPECT_EQ(c.sent, SignRequestUrl(c.url)) << c.sent;

  // The signing text is shared by the whole process, so the shipped one is kept and put back at
  // the end; otherwise later tests would sign with the replacement. The checks in between are
  // EXPECTs, which do not leave the test, so the restoring line is reached even when they fail.
  const std::wstring shipped = GetRequestSigningText();
  EXPECT_EQ(20u, shipped.size());
  SetRequestSigningText(L"abcdefghijklmnopqrst");
  EXPECT_EQ("http://h/x?a=1&signature=9a199f8d2654f6e71e49fef883eb883b",
            SignRequestUrl(L"http://h/x?a=1"));
  SetRequestSigningText(shipped);
}

TEST(SignRequestUrlTest, PostAddressesSplitAtTheFirstQuestionMark) {
  // The address keeps its "?" and the body starts right after it. Later question marks stay in the
  // body, as in "account=a&b=c?d", and a URL without one is all address with an empty body.
  struct Case {
    const wchar_t* url;
    const char* address;
    const char* body;
  } cases[] = {
      {L"http://h/api2/checkLogin?account=a&b=c?d", "http://h/api2/checkLogin?", "account=a&b=c?d"},
      {L"http://h/api/clientUploadBreakdown?", "http://h/api/clientUploadBreakdown?", ""},
      {L"http://h/x?name=王", "http://h/x?", "name=\xE7\x8E\x8B"},
      {L"http://h/x", "http://h/x", ""},
  };
  for (const Case& c : cases) {
    std::string address = "old";
    std::string body = "old";
    SplitRequestUrl(c.url, address, body);
    EXPECT_EQ(c.address, address);
    EXPECT_EQ(c.body, body);
  }
}

// A paper reply is read on the request thread as the window will use it; no
// transfer here, only the reading.
class QVPaperReplyTest : public ::testing::Test {
 protected:
  // The exam store outlives a test, so it is emptied here; questions left by an earlier test would
  // otherwise count as this one's.
  void SetUp() override {
    QVPathUtils::SetAppDataForTesting(dir_.Path() + L"\\");
    QVExamManager::Instance().Release();
  }
  void TearDown() override {
    QVExamManager::Instance().Release();
    QVPathUtils::ClearAppDataForTesting();
  }

  // The posted code; the tasks are freed.
  static int Read(const std::string& reply, bool shuffle, size_t* task_count = nullptr) {
    // The tasks come back as raw pointers that belong to the caller. No window receives them here,
    // so they are deleted below once their number is taken.
    std::vector<DownloadTask*> tasks;
    const int code = QVHttpRequestManager::ParsePaperReply(reply, L"", shuffle, nullptr, &tasks);
    if (task_count != nullptr) *task_count = tasks.size();
    for (DownloadTask* task : tasks) delete task;
    return code;
  }

  // Callers check that the text is not empty, because replies derived from an empty paper would
  // test nothing.
  static std::string Paper() {
    return qvtest::ReadFileBytes(qvtest::SourceDir() +
                                 L"\\src\\webapi\\testdata\\exam_paper.json");
  }

  qvtest::ScopedTempDir dir_;
};

// A reply whose code is 0 but that gives no question fails the paper: the
// window would otherwise start the exam's clock on nothing. The store may
// already hold an earlier paper's questions.
TEST_F(QVPaperReplyTest, CodeZeroWithoutQuestionsIsAFailedPaper) {
  const std::string paper = Paper();
  ASSERT_FALSE(paper.empty());
  // The rows with code 0 miss their questions in different ways: no groups, no data at all, groups
  // that are empty or null, a "conf" that is a string or an array instead of an object, and a
  // question type of 99. The last two rows show that other codes pass through unchanged: 1 from
  // the reply itself, -1 for text that is not JSON.
  struct Case {
    const char* reply;
    int code;
  } cases[] = {
      {R"({"code":0,"data":[]})", kQVPaperWithoutQuestions},
      {R"({"code":0})", kQVPaperWithoutQuestions},
      {R"({"code":0,"data":{"1":[],"2":null,"3":[]}})", kQVPaperWithoutQuestions},
      {R"({"code":0,"data":{"1":[{"conf":"1","question":[{"id":"1"}]}],)"
       R"("2":[{"conf":[],"question":[{"id":"2"}]}]}})",
       kQVPaperWithoutQuestions},
      {R"({"code":0,"data":{"1":[{"conf":{"question_type":"99"},"question":[{"id":"1"}]}]}})",
       kQVPaperWithoutQuestions},
      {R"({"code":1,"msg":"x"})", 1},
      {"<html>502</html>", -1},
  };
  // The second pass loads a good paper first. A reader that only asked whether the store holds
  // questions would then find the old ones and return 0 instead of kQVPaperWithoutQuestions.
  for (bool earlier_paper : {false, true}) {
    QVExamManager::Instance().Release();
    if (earlier_paper) {
      ASSERT_EQ(0, Read(paper, false));
    }
    for (const Case& c : cases) {
      size_t tasks = 99;
      EXPECT_EQ(c.code, Read(c.reply, false, &tasks)) << c.reply << " after " << earlier_paper;
      EXPECT_EQ(0u, tasks) << c.reply;
      // Shuffling works on the store after the reading, so with nothing stored it must leave the
      // code as it was.
      EXPECT_EQ(c.code, Read(c.reply, true)) << c.reply << " shuffled";
    }
  }
  // A good paper still loads after the failed ones, and shuffling it keeps its questions.
  QVExamManager::Instance().Release();
  size_t tasks = 0;
  EXPECT_EQ(0, Read(paper, true, &tasks));
  EXPECT_LT(0, QVExamManager::Instance().GetQuestionCount());
}

// Seeded search over damaged papers: whatever the bytes, the code is 0
// exactly when questions were stored, and a failed paper brings no task.
// QV_PAPER_SEARCH_ROUNDS runs more; QV_PAPER_SEARCH_SEED replays one seed.
TEST_F(QVPaperReplyTest, DamagedPapersStartOnlyWithQuestions) {
  const char* rounds_text = std::getenv("QV_PAPER_SEARCH_ROUNDS");
  const int rounds = rounds_text != nullptr ? std::atoi(rounds_text) : 300;
  qvtest::SearchSeeds seeds("damaged-papers", "QV_PAPER_SEARCH_SEED", 1217020, 1,
                            "runs of " + std::to_string(rounds) + " rounds");
  for (const uint64_t run_seed : seeds) {
    // std::mt19937 gives the same sequence for the same seed on every standard library, and the
    // choices below use "%" instead of the distributions, whose results may differ. All rounds
    // share one generator, so a replay has to run at least up to the reported round to meet the
    // same damage.
    const unsigned seed = static_cast<unsigned>(run_seed);
    const std::string paper = Paper();
    ASSERT_FALSE(paper.empty());
    std::mt19937 random(seed);
    // Valid JSON values of other kinds than the paper has in most places; the last is an object
    // whose "conf" is a number.
    const char* const kSwaps[] = {"[]", "{}", "null", "0", "\"x\"", "-1", "\"\"", "{\"conf\":1}"};
    for (int round = 0; round < rounds; ++round) {
      std::string reply = paper;
      const int edits = 1 + static_cast<int>(random() % 4);
      // A cut at position 0 leaves nothing, and the next edit would compute a remainder by zero;
      // the loop ends there instead.
      for (int e = 0; e < edits && !reply.empty(); ++e) {
        const size_t at = random() % reply.size();
        switch (random() % 4) {
          case 0:  // flip a byte
            // Just one of the eight bits changes, which can break a UTF-8 sequence as well as a
            // bracket or a digit.
            reply[at] = static_cast<char>(reply[at] ^ (1 << (random() % 8)));
            break;
          case 1:  // cut
            reply.resize(at);
            break;
          case 2: {  // a value of another kind where a value starts
            // The value runs from the next colon to the first ",", "}" or "]", so "code":0,"data"
            // with the swap [] becomes "code":[],"data". For a nested object only the text before
            // its first inner delimiter goes, which also leaves brackets unbalanced. Without a
            // colon or an end the edit does nothing.
            const size_t colon = reply.find(':', at);
            if (colon == std::string::npos) break;
            const size_t end = reply.find_first_of(",}]", colon + 1);
            if (end == std::string::npos) break;
            reply.replace(colon + 1, end - colon - 1, kSwaps[random() % (sizeof(kSwaps) / sizeof(kSwaps[0]))]);
            break;
          }
          default:  // drop a stretch
            // The position is always inside the text and erase stops at its end, so a length of up
            // to 199 needs no check; a length of 0 drops nothing.
            reply.erase(at, random() % 200);
            break;
        }
      }
      // Emptied for each round, so that the count read below can only come from this reply.
      QVExamManager::Instance().Release();
      std::vector<DownloadTask*> tasks;
      const bool shuffle = (random() & 1) != 0;
      const int code = QVHttpRequestManager::ParsePaperReply(reply, L"", shuffle, nullptr, &tasks);
      const int stored = QVExamManager::Instance().GetQuestionCount();
      const size_t task_count = tasks.size();
      // Deleted before the assertions, since a failing ASSERT returns from the test at once and
      // would leak them.
      for (DownloadTask* task : tasks) delete task;
      if (code == 0) {
        ASSERT_LT(0, stored) << "seed " << seed << " round " << round << ": " << reply;
      } else {
        ASSERT_EQ(0u, task_count) << "seed " << seed << " round " << round << ": " << reply;
      }
    }
  }
}

// The request manager against the stand-in web API, with URL rows on it.
class QVHttpRequestManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(0, qvtest::StandinPort()) << "the stand-in web API is not running";
    QVHttpClient::GlobalInit();
    QVPathUtils::SetAppDataForTesting(dir_.Path() + L"\\");
    UseRow(QVSysUrlDefaults::NormalRow(
        {qvtest::StandinHost(), qvtest::StandinHost(), qvtest::StandinHost(),
         qvtest::StandinHost()}));
    manager().Init();
  }

  // The manager goes first: its Release joins the worker, so no transfer is running when the
  // database closes and, after that, the sink window and the directory are destroyed.
  void TearDown() override {
    manager().Release();
    QVDatabaseManager::Instance().Release();
    QVPathUtils::ClearAppDataForTesting();
  }

  static QVHttpRequestManager& manager() { return QVHttpRequestManager::Instance(); }

  // Makes the row the loaded URL row (a fresh sys.db).
  void UseRow(const QVSysUrlInfo& row) {
    // A test may call this again to change the addresses midway. The database is closed first, and
    // the counter gives each call a new file (sys1.db, then sys2.db), so no earlier row is left in
    // it.
    QVDatabaseManager& db = QVDatabaseManager::Instance();
    db.Release();
    const std::wstring sys = dir_.Join(L"sys" + std::to_wstring(++rows_) + L".db");
    db.SetSysDbPath(sys);
    ASSERT_TRUE(db.CreateSysDb(row, row));
    ASSERT_TRUE(db.Init(dir_.Join(L"user.db"), sys));
  }

  // The next message to the sink; fails the test when none comes.
  MSG Expect(UINT message, int ms = 15000) {
    // A time-out leaves the message zeroed. The checks only record a failure and do not stop the
    // test, so a caller must compare the message before it uses a pointer from it. The default
    // wait of 15 seconds is longer than the ten-second transfer time-out, so a stalled transfer
    // shows up as WM_QV_REQUEST_FAILED and not as silence.
    MSG msg = {};
    EXPECT_TRUE(sink_.Next(msg, ms)) << "no message " << message;
    EXPECT_EQ(message, msg.message);
    return msg;
  }

  template <class T>
  std::unique_ptr<T> ExpectRecord(UINT message) {
    // The wParam is turned into a pointer only when the message is the expected one:
    // WM_QV_REQUEST_FAILED, for instance, carries a request type there. T has to be the record
    // that belongs to the message, as the cast cannot check it. The caller owns the result.
    const MSG msg = Expect(message);
    if (msg.message != message) return nullptr;
    return std::unique_ptr<T>(reinterpret_cast<T*>(msg.wParam));
  }

  qvtest::ScopedTempDir dir_;
  qvtest::MessageSink sink_;
  int rows_ = 0;
};

QV_STARTS_THREADS("QVHttpRequestManagerTest.*", "the request manager sends on its worker thread");
TEST_F(QVHttpRequestManagerTest, LoginSendsTheDigestUnescapedValuesAndTheVersion) {
  manager().SendTeacherLoginReq(L"t&x=1", L"secret", L"sch-login", L"room 1",
                                L"Mozilla/5.0 (Windows NT 6.1)", sink_.window());
  auto reply = ExpectRecord<QVTeacherLoginRsp>(WM_QV_LOGIN_REPLY);
  ASSERT_TRUE(reply);
  // A successful login has the code 200, while the other replies in these tests report success as
  // 0.
  EXPECT_EQ(200, reply->code);
  EXPECT_EQ(L"王老师", reply->nickname);
  EXPECT_EQ(L"第一中学", reply->school_name);

  const std::vector<Received> got = Journal("/api2/checkLogin", "sch-login");
  ASSERT_EQ(1u, got.size());
  const Received& r = got[0];
  EXPECT_EQ("", r.query) << "a POST sends its fields in the body";
  // No percent-encoding: the "&" of the account splits it.
  EXPECT_EQ("account=t&x=1&password=5eb65d433a752f20d1da4eb86c784c8a&school_id=sch-login"
            "&classroom_id=room 1&useragent=Mozilla/5.0 (Windows NT 6.1)&client_version=" +
                qvtest::Utf8(QVPathUtils::GetClientVersion()),
            r.body);
}

TEST_F(QVHttpRequestManagerTest, EmptyPasswordsAreSentAsZeroDigests) {
  manager().SendTeacherLoginReq(L"t", L"", L"sch-empty", L"r", L"ua", sink_.window());
  auto login = ExpectRecord<QVTeacherLoginRsp>(WM_QV_LOGIN_REPLY);
  ASSERT_TRUE(login);
  // A refused login is still a reply: it arrives as a login record with the server's code, not as
  // a failed request.
  EXPECT_EQ(401, login->code);
  manager().SendPasswordChangeReq(L"sch-empty", L"42", L"", L"", sink_.window());
  auto reset = ExpectRecord<QVPasswordChangeRsp>(WM_QV_PASSWORD_CHANGE_REPLY);
  ASSERT_TRUE(reset);
  EXPECT_EQ(0, reset->code);
  const std::string zeros(32, '0');
  EXPECT_EQ(zeros, Journal("/api2/checkLogin", "sch-empty").at(0).Value("password"));
  EXPECT_EQ(zeros, Journal("/api2/forgetResetPasswd", "sch-empty").at(0).Value("new_passwd"));
}

TEST_F(QVHttpRequestManagerTest, PasswordResetStepsReachTheirWindows) {
  manager().SendVerificationMsgReq(L"sch-reset", L"13800000000", sink_.window());
  auto sent = ExpectRecord<QVVerificationMessageRsp>(WM_QV_VERIFICATION_MSG_REPLY);
  ASSERT_TRUE(sent);
  EXPECT_EQ(0, sent->code);
  EXPECT_EQ(L"42", sent->admin_id);

  manager().SendVerificationCheckReq(L"sch-reset", L"13800000000", L"654321", sink_.window());
  auto wrong = ExpectRecord<QVVerificationCheckRsp>(WM_QV_VERIFICATION_CHECK_REPLY);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(2, wrong->code);
  EXPECT_EQ(L"验证码错误", wrong->msg);

  // This is sent although the code check before it gave 2: the manager keeps no state between the
  // three steps. The unequal passwords are sent too, and it is the server's reply that reports
  // them with 4.
  manager().SendPasswordChangeReq(L"sch-reset", L"42", L"new", L"other", sink_.window());
  auto unequal = ExpectRecord<QVPasswordChangeRsp>(WM_QV_PASSWORD_CHANGE_REPLY);
  ASSERT_TRUE(unequal);
  EXPECT_EQ(4, unequal->code);
  const Received r = Journal("/api2/forgetResetPasswd", "sch-reset").at(0);
  EXPECT_EQ("2217fff2b346444bdfea9ad7ef9d687d", r.Value("new_passwd"));  // MD5 of "new"
  EXPECT_EQ("13800000000", Journal("/api2/forgetCheckCode", "sch-reset").at(0).Value("mobile"));
}

TEST_F(QVHttpRequestManagerTest, GetRequestsAreSignedAndRepliesComeInOrder) {
  // Both overloads send the same query and differ only in their request type, which selects the
  // reply message. That makes the order visible: the sink hands out the messages as they come, so
  // swapped replies would fail the first Expect.
  manager().SendUpdateCheckReq(L"sch-update", 1, sink_.window());
  manager().SendUpdateCheckReq(L"sch-update", 1, true, sink_.window());
  auto first = ExpectRecord<QVUpdateCheckRsp>(WM_QV_UPDATE_REPLY);
  auto second = ExpectRecord<QVUpdateCheckRsp>(WM_QV_UPDATE_REPLY_MANUAL);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(0, first->code);
  EXPECT_TRUE(first->has_update);
  EXPECT_EQ(L"9.9.9.9", second->number);

  const std::vector<Received> got = Journal("/api2/getClientVersion", "sch-update");
  ASSERT_EQ(2u, got.size());
  for (const Received& r : got) {
    EXPECT_TRUE(r.signature_ok) << r.query;
    EXPECT_EQ(0u, r.query.find("client_type=1&type=1&school_id=sch-update&client_version="))
        << r.query;
  }
}

TEST_F(QVHttpRequestManagerTest, ExamStateReportWithoutWindowPostsNothing) {
  manager().SendExamStateReq(L"sch-state", L"room", 9, 1001, L"", kQVExamStateFinished, 0, 0,
                             nullptr);
  // Without a window there is no message to wait for, so the journal is polled until the request
  // has arrived.
  ASSERT_TRUE(qvtest::WaitUntil(
      [] { return !Journal("/api2/studentClientSchedule", "sch-state").empty(); }));
  const Received r = Journal("/api2/studentClientSchedule", "sch-state").at(0);
  EXPECT_TRUE(r.signature_ok);
  EXPECT_EQ("9", r.Value("exam_record_id"));
  EXPECT_EQ("1001", r.Value("student_id"));
  EXPECT_EQ("", r.Value("question_id"));
  EXPECT_EQ("2", r.Value("status"));
  // The sender was given 0 and 0, and the one-based numbers on the wire are 1 and 1; the second
  // report below sends 7 as 8.
  EXPECT_EQ("1", r.Value("number_first"));
  EXPECT_EQ("1", r.Value("number_second"));

  manager().SendExamStateReq(L"sch-state2", L"room", 9, 1001, L"q", kQVExamStateFinished, 4, 7,
                             sink_.window());
  auto state = ExpectRecord<QVExamStateRsp>(WM_QV_EXAM_STATE_REPLY);
  ASSERT_TRUE(state);
  EXPECT_EQ(2, state->exam_state);
  EXPECT_EQ("8", Journal("/api2/studentClientSchedule", "sch-state2").at(0).Value("number_second"));
  // One worker takes the tasks in order, so the first report was finished before the second was
  // answered. A message from it would already have disturbed the ExpectRecord above; this short
  // wait confirms that nothing follows either.
  MSG extra;
  EXPECT_FALSE(sink_.Next(extra, 100)) << "the first report posted " << extra.message;
}

TEST_F(QVHttpRequestManagerTest, LogReportPostsItsQueryAsTheBody) {
  manager().SendLogUploadReq(L"http://files/log-sch.zip", sink_.window());
  auto reply = ExpectRecord<QVLogUploadRsp>(WM_QV_LOG_REPORT_REPLY);
  ASSERT_TRUE(reply);
  EXPECT_EQ(0, reply->code);
  const Received r = Journal("/api/clientUploadBreakdown", "log-sch").at(0);
  // The body is checked in pieces because the values of "windows" and "mac" depend on the machine.
  EXPECT_EQ(0u, r.body.find("version=" + qvtest::Utf8(QVPathUtils::GetClientVersion()) +
                            "&description=\xE8\x80\x81\xE5\xB8\x88\xE7\xAB\xAF\xE6\x97\xA5"
                            "\xE5\xBF\x97&windows="))
      << r.body;
  EXPECT_NE(std::string::npos, r.body.find("&dump_url=&log_url=http://files/log-sch.zip&mac="));
  EXPECT_NE(std::string::npos, r.body.find("&type=teacher&client_version="));
  EXPECT_TRUE(r.version_ok);
}

TEST_F(QVHttpRequestManagerTest, PaperByIdBringsItsResourceTasks) {
  manager().SendExamQuestionReq(9, sink_.window());
  const MSG msg = Expect(WM_QV_PAPER_REPLY);
  // Expect has already compared the message but lets the test go on; this stops it before lParam
  // is used as a pointer.
  ASSERT_EQ(static_cast<UINT>(WM_QV_PAPER_REPLY), msg.message);
  EXPECT_EQ(0, static_cast<int>(msg.wParam));
  std::unique_ptr<std::vector<DownloadTask*>> tasks(
      reinterpret_cast<std::vector<DownloadTask*>*>(msg.lParam));
  ASSERT_TRUE(tasks);
  ASSERT_EQ(1u, tasks->size());
  // The vector holds plain pointers, so freeing it does not free the tasks; the receiver has to
  // take over each one as well.
  std::unique_ptr<DownloadTask> task((*tasks)[0]);
  EXPECT_EQ(kQVDownloadExamResource, task->kind);
  // The path in the URL is repeated below the download directory with its slashes turned:
  // /files/res/a/b.mp3 is saved as files\res\a\b.mp3.
  EXPECT_EQ(qvtest::StandinBase() + "/files/res/a/b.mp3", qvtest::Utf8(task->url));
  EXPECT_EQ(QVPathUtils::GetDownloadDir() + L"files\\res\\a\\b.mp3", task->save_path);

  manager().SendExamQuestionReq(404, sink_.window());
  const MSG missing = Expect(WM_QV_PAPER_REPLY);
  EXPECT_EQ(1, static_cast<int>(missing.wParam));
  // A failed paper carries a vector too, an empty one, which the receiver still has to free.
  std::unique_ptr<std::vector<DownloadTask*>> none(
      reinterpret_cast<std::vector<DownloadTask*>*>(missing.lParam));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Types no sender makes still select their parser and message; an unknown
// type is sent and dropped.
TEST_F(QVHttpRequestManagerTest, EveryTypeSelectsItsMessage) {
  // The type 99 posts nothing, which cannot be awaited directly. The log report therefore comes
  // last: a stray message for 99 would arrive before it and fail its Expect.
  struct Case {
    int type;
    UINT message;  // 0: none
  } cases[] = {
      {kQVRequestServerCfg, WM_QV_SERVER_CFG_REPLY},
      {kQVRequestStudentInfoCheck, WM_QV_STUDENT_INFO_REPLY},
      {kQVRequestStudentLogin, WM_QV_STUDENT_LOGIN_REPLY},
      {kQVRequestExamQuestions, WM_QV_PAPER_REPLY},
      {kQVRequestSingleQuestion, WM_QV_QUESTION_REPLY},
      {kQVRequestExamResultList, WM_QV_EXAM_RESULT_LIST_REPLY},
      {kQVRequestExamResult, WM_QV_EXAM_RESULT_REPLY},
      {99, 0},
      {kQVRequestLogReport, WM_QV_LOG_REPORT_REPLY},  // ends the sequence
  };
  for (const Case& c : cases) {
    // The tasks share one address and differ only in their type, so the type alone decides which
    // parser and message are used.
    HttpRequestTask task;
    task.method = kQVRequestGet;
    task.type = c.type;
    // A reply with code 0 whose data holds only exam_state: the other
    // records keep the rest of their defaults.
    task.url = L"http://" + qvtest::StandinHost() +
               L"/api2/studentClientSchedule?school_id=sch-types&classroom_id=r"
               L"&exam_record_id=1&student_id=2&status=0&number_first=1&number_second=1";
    task.window = sink_.window();
    manager().QueueTaskForTesting(task);
  }
  // All tasks are queued before the first message is read. Since replies come in queue order, the
  // table can be walked a second time to match them.
  for (const Case& c : cases) {
    if (c.message == 0) continue;
    const MSG msg = Expect(c.message);
    ASSERT_EQ(c.message, msg.message) << "type " << c.type;
    // Each payload has to be freed as the type it was created with. Paper and question replies
    // keep it in lParam, because their wParam holds the code; the others have their record in
    // wParam.
    switch (c.message) {
      case WM_QV_PAPER_REPLY:
      case WM_QV_QUESTION_REPLY: {
        std::unique_ptr<std::vector<DownloadTask*>> tasks(
            reinterpret_cast<std::vector<DownloadTask*>*>(msg.lParam));
        ASSERT_TRUE(tasks);
        for (DownloadTask* t : *tasks) delete t;
        break;
      }
      case WM_QV_SERVER_CFG_REPLY: {
        std::unique_ptr<QVConfigInfo> r(reinterpret_cast<QVConfigInfo*>(msg.wParam));
        EXPECT_EQ(0, r->code);
        EXPECT_EQ(100, r->rhythm_deviation);
        break;
      }
      case WM_QV_STUDENT_INFO_REPLY:
        delete reinterpret_cast<QVStudentInfoCheckRsp*>(msg.wParam);
        break;
      case WM_QV_STUDENT_LOGIN_REPLY: {
        std::unique_ptr<QVStudentLoginRsp> r(reinterpret_cast<QVStudentLoginRsp*>(msg.wParam));
        EXPECT_EQ(-1, r->code) << "its code sits inside data";
        break;
      }
      case WM_QV_EXAM_RESULT_LIST_REPLY:
      case WM_QV_EXAM_RESULT_REPLY: {
        std::unique_ptr<QVExamResultRsp> r(reinterpret_cast<QVExamResultRsp*>(msg.wParam));
        EXPECT_EQ(0, r->code);
        break;
      }
      case WM_QV_LOG_REPORT_REPLY:
        delete reinterpret_cast<QVLogUploadRsp*>(msg.wParam);
        break;
    }
  }
  EXPECT_EQ(9u, Journal("/api2/studentClientSchedule", "sch-types").size())
      << "the unknown type was sent too";
}

// A reply that arrives is parsed whatever it holds: the record keeps its
// defaults. Only a failed transfer posts WM_QV_REQUEST_FAILED.
TEST_F(QVHttpRequestManagerTest, FaultyRepliesGiveDefaultRecords) {
  for (const wchar_t* fault : {L"fault-html", L"fault-404", L"fault-notjson", L"fault-array",
                               L"fault-kinds", L"fault-empty"}) {
    manager().SendTeacherLoginReq(fault, L"secret", L"s", L"r", L"ua", sink_.window());
    auto reply = ExpectRecord<QVTeacherLoginRsp>(WM_QV_LOGIN_REPLY);
    ASSERT_TRUE(reply) << fault;
    EXPECT_EQ(-1, reply->code) << fault;
    EXPECT_EQ(L"", reply->nickname) << fault;
  }
}

TEST_F(QVHttpRequestManagerTest, TransferErrorsPostTheTypeAndCode) {
  // A connection closed without a reply: libcurl's "empty reply" (52).
  manager().SendVerificationMsgReq(L"fault-close", L"13800000000", sink_.window());
  MSG msg = Expect(WM_QV_REQUEST_FAILED);
  // The failure message is the same for all requests, so wParam names the type that failed and
  // lParam the reason.
  EXPECT_EQ(static_cast<WPARAM>(kQVRequestVerificationMsg), msg.wParam);
  EXPECT_EQ(52, static_cast<int>(msg.lParam));

  // Refused: a row on a port nothing listens on (7, could not connect).
  const std::wstring closed = L"127.0.0.1:" + std::to_wstring(qvtest::ClosedPort());
  // The row is changed only after the first failure has arrived, so no request is in progress
  // while the database is reopened.
  UseRow(QVSysUrlDefaults::NormalRow({closed, closed, closed, closed}));
  manager().SendUpdateCheckReq(L"s", 1, sink_.window());
  msg = Expect(WM_QV_REQUEST_FAILED);
  EXPECT_EQ(static_cast<WPARAM>(kQVRequestUpdateCheck), msg.wParam);
  EXPECT_EQ(7, static_cast<int>(msg.lParam));
}

// A fault of the program's own while a request is sent or read reaches the
// window as a failed request (the log sender waits for it), and the worker
// goes on with the next.
TEST_F(QVHttpRequestManagerTest, AFaultWhileSendingPostsAFailedRequest) {
  // The hook runs on the worker, so it stays in place until the failure message has come; cleared
  // earlier, it might be gone before the task is taken and the request would go out normally.
  manager().SetBeforeSendForTesting([] { throw std::runtime_error("planted fault"); });
  manager().SendLogUploadReq(L"http://x/fault.zip", sink_.window());
  MSG msg = Expect(WM_QV_REQUEST_FAILED);
  manager().SetBeforeSendForTesting(nullptr);
  EXPECT_EQ(static_cast<WPARAM>(kQVRequestLogReport), msg.wParam);
  EXPECT_EQ(kQVRequestFault, static_cast<int>(msg.lParam));

  // A second request without the hook shows that the exception ended only its own task and not the
  // worker's loop.
  manager().SendLogUploadReq(L"http://x/after.zip", sink_.window());
  auto reply = ExpectRecord<QVLogUploadRsp>(WM_QV_LOG_REPORT_REPLY);
  EXPECT_TRUE(reply);
}

TEST_F(QVHttpRequestManagerTest, SlowReplyTimesOutAfterTenSeconds) {
  const DWORD start = GetTickCount();
  manager().SendUpdateCheckReq(L"fault-slow", 1, sink_.window());
  // The wait must be longer than the ten-second time-out, or the test would give up before the
  // worker does.
  const MSG msg = Expect(WM_QV_REQUEST_FAILED, 20000);
  EXPECT_EQ(static_cast<WPARAM>(kQVRequestUpdateCheck), msg.wParam);
  EXPECT_EQ(28, static_cast<int>(msg.lParam));  // operation timed out
  // The bound is a second below the time-out to allow for the coarse tick count. The unsigned
  // difference stays right even if the counter wraps in between.
  EXPECT_GE(GetTickCount() - start, 9000u);
}

TEST_F(QVHttpRequestManagerTest, ReleaseFinishesTheRunningRequestAndDropsTheQueue) {
  QVSysUrlInfo row = QVSysUrlDefaults::NormalRow(
      {qvtest::StandinHost(), qvtest::StandinHost(), qvtest::StandinHost(),
       qvtest::StandinHost()});
  // The reply is held back for two seconds, well within the time-out, so the first request is
  // still running when Release is called and the others are still waiting.
  row.ClientVersionUrl += L"&fault=slow&slow_seconds=2";
  UseRow(row);
  for (int i = 0; i < 3; ++i) manager().SendUpdateCheckReq(L"sch-release", 1, sink_.window());
  // Release must not come before the first request is on its way, or it could drop that one with
  // the rest and no reply would follow.
  ASSERT_TRUE(qvtest::WaitUntil(
      [] { return !Journal("/api2/getClientVersion", "sch-release").empty(); }));
  manager().Release();
  EXPECT_EQ(1u, Journal("/api2/getClientVersion", "sch-release").size());
  // The running request ends with its reply; the queued ones never leave.
  auto running = ExpectRecord<QVUpdateCheckRsp>(WM_QV_UPDATE_REPLY);
  MSG msg;
  EXPECT_FALSE(sink_.Next(msg, 200)) << "posted " << msg.message;
  manager().Init();
  // The new request is answered after anything left in the queue would have been sent, so a
  // journal count that is still 1 proves that the dropped requests do not come back with Init.
  manager().SendUpdateCheckReq(L"sch-after", 1, sink_.window());
  auto again = ExpectRecord<QVUpdateCheckRsp>(WM_QV_UPDATE_REPLY);
  ASSERT_TRUE(again) << "the manager works again after Init";
  EXPECT_EQ(1u, Journal("/api2/getClientVersion", "sch-release").size());
}

TEST_F(QVHttpRequestManagerTest, RecordsForAGoneWindowAreFreedAndLogsKeepSecrets) {
  const std::wstring log = dir_.Join(L"qv.log");
  ASSERT_TRUE(LogImpl::Instance().Init(log));
  HWND gone = nullptr;
  {
    // The sink is destroyed at the end of this block, which leaves a handle that no longer names a
    // window. PostMessage refuses it, so the manager has to free the record itself and carry on
    // with the next login.
    qvtest::MessageSink other;
    gone = other.window();
  }
  manager().SendTeacherLoginReq(L"fault-notjson", L"secret", L"sch-secrets", L"r", L"ua", gone);
  manager().SendTeacherLoginReq(L"cookie-owner", L"secret", L"sch-secrets", L"r", L"ua",
                                sink_.window());
  auto login = ExpectRecord<QVTeacherLoginRsp>(WM_QV_LOGIN_REPLY);
  ASSERT_TRUE(login);
  manager().SendVerificationCheckReq(L"sch-secrets", L"13800000000", L"123456", sink_.window());
  manager().SendPasswordChangeReq(L"sch-secrets", L"42", L"newpass", L"newpass", sink_.window());
  // The records are not needed and are freed at once; the calls wait until both exchanges are
  // over, so that their log lines are written before the log closes.
  ExpectRecord<QVVerificationCheckRsp>(WM_QV_VERIFICATION_CHECK_REPLY);
  ExpectRecord<QVPasswordChangeRsp>(WM_QV_PASSWORD_CHANGE_REPLY);
  EXPECT_EQ(2u, Journal("/api2/checkLogin", "sch-secrets").size());
  LogImpl::Instance().Release();

  const std::string text = qvtest::ReadFileBytes(log);
  // These checks come first because an empty log would pass the search for secrets below without
  // proving anything.
  EXPECT_NE(std::string::npos, text.find("Http post task successfully")) << text;
  EXPECT_NE(std::string::npos, text.find("QVHttpRequestManager::SendTeacherLoginReq()"));
  // The field name stays in the logged reply and only its value is masked.
  EXPECT_NE(std::string::npos, text.find("\"cookie_value\": \"***\"")) << text;
  EXPECT_NE(std::string::npos, text.find("\xe7\x8e\x8b\xe8\x80\x81\xe5\xb8\x88")) << "the reply's Chinese text";
  // The list includes the login password's digest as it is sent, the SMS code and the new password
  // in plain text; none of them may appear anywhere in the log, in a logged address, body or
  // reply.
  for (const char* secret : {"5eb65d433a752f20d1da4eb86c784c8a", "123456", "newpass",
                             "e6053eb8d35e02ae40beeeacef203c1a", "qv-webapi-sign-2026k",
                             "c0ffee-cookie-owner"}) {
    EXPECT_EQ(std::string::npos, text.find(secret)) << secret;
  }
}

}  // namespace
}  // namespace ZnLib
