/*
 * Feeds literal JSON replies to the static parsers and compares the filled records with expected
 * values. Most tests start from a fresh record, so a field still at its default shows that the
 * parser skipped it. The two login records are flattened into tuples and compared whole, which
 * also catches writes to fields a case does not mention. Table-driven cases print the reply or the
 * value that failed.
 */
#include "src/webapi/qv_reply_parser.h"

#include <ctime>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "common/foundation/zn_string_convert.h"
#include "src/client/qv_path_utils.h"

namespace {

using namespace ZnLib;

// Lists the compared fields by hand: a field added to the record goes unchecked until it is added
// here. The tuple holds copies, so it may outlive the record.
auto Fields(const QVTeacherLoginRsp& r) {
  return std::make_tuple(r.code, r.cookie_name, r.cookie_value, r.ex_time, r.room_state,
                         r.start_time, r.nickname, r.account, r.admin_id, r.record_id,
                         r.paper_id, r.school_name, r.school_address, r.classroom_name, r.msg);
}

// A complete, accepted teacher login reply.
const char kTeacherLogin[] = R"({"code":0,"msg":"ok","data":{
  "code":200,"cookie_name":"QVSESSION","cookie_value":"a1b2c3",
  "ex_time":"1700000000","room_state":"1","start_time":"1699990000",
  "nickname":"王老师","account":"teacher01","admin_id":"4294967300",
  "record_id":2001,"paper_id":3001,"school_name":"第一中学",
  "school_address":"北京市\"东城区\"","classroom_name":"音乐教室",
  "msg":"登录成功"}})";

TEST(QVReplyParserTest, TeacherLoginReadsEveryField) {
  QVTeacherLoginRsp rsp;
  QVReplyParser::ParseTeacherLoginRsp(kTeacherLogin, rsp);
  QVTeacherLoginRsp expected;
  // The root's code is 0 and the inner one 200, so this value shows which of the two is stored.
  // The two msg members differ for the same check.
  expected.code = 200;
  expected.cookie_name = L"QVSESSION";
  expected.cookie_value = L"a1b2c3";
  expected.ex_time = 1700000000;
  expected.room_state = 1;
  expected.start_time = 1699990000;
  expected.nickname = L"王老师";
  expected.account = L"teacher01";
  // This is 2^32 + 4, which a 32-bit read could not hold; it pins the 64-bit path for ids sent as
  // text.
  expected.admin_id = 4294967300LL;
  expected.record_id = 2001;
  expected.paper_id = 3001;
  expected.school_name = L"第一中学";
  // The reply escapes these quotes with backslashes; the stored text must have them resolved.
  expected.school_address = L"北京市\"东城区\"";
  expected.classroom_name = L"音乐教室";
  expected.msg = L"登录成功";
  EXPECT_EQ(Fields(expected), Fields(rsp));
}

TEST(QVReplyParserTest, TeacherLoginGateLeavesTheRecordAlone) {
  // The rows break the gate in different ways: a code that is non-zero, text, real or missing,
  // data that is not an object, a root that is an array, and input that is empty, not JSON or cut
  // short. Where an inner code of 200 is present, it would show up in the record if the gate let
  // it through.
  const char* const replies[] = {
      R"({"code":1,"msg":"no","data":{"code":200,"nickname":"x"}})",
      R"({"code":"0","data":{"code":200,"nickname":"x"}})",
      R"({"code":0.0,"data":{"code":200,"nickname":"x"}})",
      R"({"code":0,"data":[{"code":200}]})",
      R"({"code":0,"data":null})",
      R"({"code":0,"data":"{\"code\":200}"})",
      R"({"data":{"code":200,"nickname":"x"}})",
      R"([{"code":0,"data":{"code":200}}])",
      "",
      "<html>502 Bad Gateway</html>",
      R"({"code":0,"data":{"code":200)",
  };
  for (const char* reply : replies) {
    QVTeacherLoginRsp rsp;
    QVReplyParser::ParseTeacherLoginRsp(reply, rsp);
    EXPECT_EQ(Fields(QVTeacherLoginRsp()), Fields(rsp)) << reply;
  }
}

TEST(QVReplyParserTest, TeacherLoginSkipsMembersOfTheWrongKind) {
  // Every member sent with the other kind: numbers for texts, texts for
  // integers, and integers beyond 32 bits.
  const char reply[] = R"({"code":0,"data":{
    "code":"200","cookie_name":7,"ex_time":1700000000,"room_state":1,
    "start_time":true,"nickname":["x"],"admin_id":12,"record_id":"2001",
    "paper_id":4294967296,"school_name":null,"msg":{"t":"x"},
    "account":"kept"}})";
  QVTeacherLoginRsp rsp;
  QVReplyParser::ParseTeacherLoginRsp(reply, rsp);
  QVTeacherLoginRsp expected;
  // The only member of the right kind, and the last in the reply. Its arrival proves that the gate
  // was open and that the wrong kinds before it were skipped one by one without ending the parse.
  expected.account = L"kept";
  EXPECT_EQ(Fields(expected), Fields(rsp));

  // room_state as text is read as a number; a sign or a tail is read the
  // way decimal texts are.
  const struct {
    // Spliced into the reply as raw JSON, so the inner quotes decide the kind: "\"1\"" is a string
    // and "1" a number. The last two rows both expect 0 by different routes: "abc" is converted to
    // 0, while the bare number is skipped and the default remains.
    const char* room_state;
    int expected;
  } states[] = {{"\"1\"", 1}, {"\"-3\"", -3}, {"\"12abc\"", 12}, {"\"abc\"", 0}, {"1", 0}};
  for (const auto& state : states) {
    QVTeacherLoginRsp r;
    QVReplyParser::ParseTeacherLoginRsp(
        std::string(R"({"code":0,"data":{"room_state":)") + state.room_state + "}}", r);
    EXPECT_EQ(state.expected, r.room_state) << state.room_state;
  }
}

TEST(QVReplyParserTest, IdentifiersAreReadInTheAnsiCodePageAndNamesAsUtf8) {
  // The same bytes ("é" in UTF-8) in a cookie and in a name.
  const std::string bytes = "\xC3\xA9";
  QVTeacherLoginRsp rsp;
  QVReplyParser::ParseTeacherLoginRsp(R"({"code":0,"data":{"cookie_value":")" + bytes +
                                          R"(","nickname":")" + bytes + R"("}})",
                                      rsp);
  // The expected cookie is computed at run time because the ANSI code page depends on the machine.
  // The nickname below can be a fixed character, since UTF-8 decoding does not vary.
  EXPECT_EQ(ZNStringConvert::CharToZNString(bytes.c_str()), rsp.cookie_value);
  EXPECT_EQ(L"\u00E9", rsp.nickname);
}

TEST(QVReplyParserTest, MissingMembersKeepWhatTheRecordHeld) {
  QVTeacherLoginRsp rsp;
  // Values other than the defaults are planted first, so a parser that reset the record before
  // reading would be noticed.
  rsp.nickname = L"before";
  rsp.paper_id = 9;
  QVReplyParser::ParseTeacherLoginRsp(R"({"code":0,"data":{"code":401}})", rsp);
  EXPECT_EQ(401, rsp.code);
  EXPECT_EQ(L"before", rsp.nickname);
  EXPECT_EQ(9, rsp.paper_id);
}

// The deadline is left out because it depends on the clock; the test checks it separately.
auto Fields(const QVStudentLoginRsp& r) {
  return std::make_tuple(r.code, r.exam_state, r.record_id, r.student_id, r.time_type,
                         r.school_name, r.school_address, r.classroom_name, r.paper_name,
                         r.teacher_name, r.instrument, r.msg);
}

TEST(QVReplyParserTest, StudentLoginReadsItsFieldsAndDeadline) {
  const char reply[] = R"({"code":0,"data":{"code":200,"exam_state":2,
    "record_id":"-15","student_id":88,"time_type":1,"time_limit":600,
    "school_name":"第一中学","school_address":"a'b","classroom_name":"c",
    "paper_name":"期末考试","teacher_name":"王","instrument":"piano","msg":"m"}})";
  QVStudentLoginRsp rsp;
  // The parser reads the clock somewhere between these two samples, so the deadline must lie from
  // before + 600 to after + 600. An exact comparison would fail whenever the second changed in
  // between.
  const int64_t before = std::time(nullptr);
  QVReplyParser::ParseStudentLoginRsp(reply, rsp);
  const int64_t after = std::time(nullptr);
  EXPECT_EQ(std::make_tuple(200, 2, int64_t(-15), int64_t(88), 1, std::wstring(L"第一中学"),
                            std::wstring(L"a'b"), std::wstring(L"c"), std::wstring(L"期末考试"),
                            std::wstring(L"王"), std::wstring(L"piano"), std::wstring(L"m")),
            Fields(rsp));
  EXPECT_GE(rsp.deadline, before + 600);
  EXPECT_LE(rsp.deadline, after + 600);

  // The same gate as the teacher login; kinds as strict.
  QVStudentLoginRsp gated;
  QVReplyParser::ParseStudentLoginRsp(R"({"code":2,"data":{"code":200}})", gated);
  EXPECT_EQ(Fields(QVStudentLoginRsp()), Fields(gated));
  QVStudentLoginRsp kinds;
  QVReplyParser::ParseStudentLoginRsp(
      R"({"code":0,"data":{"record_id":15,"student_id":"88","time_limit":"600"}})", kinds);
  // Here the kinds are swapped: record_id is a number, student_id and time_limit are texts. None
  // may be stored.
  EXPECT_EQ(Fields(QVStudentLoginRsp()), Fields(kinds));
  // A skipped time_limit must leave 0, not the current time plus nothing.
  EXPECT_EQ(0, kinds.deadline);
}

TEST(QVReplyParserTest, SmsCodeReplyTakesOneBranch) {
  // The first and fourth rows send both msg and admin_id, so each shows that the other branch's
  // member is ignored. The text code "0" takes the failure branch: code stays -1, msg is read and
  // admin_id stays empty.
  const struct {
    const char* reply;
    int code;
    const wchar_t* admin_id;
    const wchar_t* msg;
  } cases[] = {
      {R"({"code":0,"msg":"已发送","data":{"admin_id":"77"}})", 0, L"77", L""},
      {R"({"code":0,"msg":"已发送"})", 0, L"", L""},
      {R"({"code":0,"data":{"admin_id":77}})", 0, L"", L""},
      {R"({"code":3,"msg":"手机号不存在","data":{"admin_id":"77"}})", 3, L"", L"手机号不存在"},
      {R"({"code":"0","msg":"text code","data":{"admin_id":"77"}})", -1, L"", L"text code"},
      {"not json", -1, L"", L""},
  };
  for (const auto& c : cases) {
    QVVerificationMessageRsp rsp;
    QVReplyParser::ParseVerificationMsgRsp(c.reply, rsp);
    EXPECT_EQ(c.code, rsp.code) << c.reply;
    EXPECT_EQ(c.admin_id, rsp.admin_id) << c.reply;
    EXPECT_EQ(c.msg, rsp.msg) << c.reply;
  }
}

TEST(QVReplyParserTest, CodeCheckAndPasswordChangeReadTheMessageOnFailure) {
  // A missing or text code leaves -1 and still yields the message. A numeric msg is skipped
  // without affecting the code read before it.
  const struct {
    const char* reply;
    int code;
    const wchar_t* msg;
  } cases[] = {
      {R"({"code":0,"msg":"好"})", 0, L""},
      {R"({"code":5,"msg":"验证码错误"})", 5, L"验证码错误"},
      {R"({"msg":"no code"})", -1, L"no code"},
      {R"({"code":"0","msg":"text code"})", -1, L"text code"},
      {R"({"code":5,"msg":5})", 5, L""},
  };
  for (const auto& c : cases) {
    // Both parsers follow the same rule, so one table drives them, each with its own fresh record.
    QVVerificationCheckRsp check;
    QVReplyParser::ParseVerificationCheckRsp(c.reply, check);
    EXPECT_EQ(c.code, check.code) << c.reply;
    EXPECT_EQ(c.msg, check.msg) << c.reply;
    QVPasswordChangeRsp change;
    QVReplyParser::ParsePasswordChangeRsp(c.reply, change);
    EXPECT_EQ(c.code, change.code) << c.reply;
    EXPECT_EQ(c.msg, change.msg) << c.reply;
  }
}

TEST(QVReplyParserTest, ExamRepliesReadDataOnSuccessOnly) {
  // Only the first row may deliver the 2. The others fail on the code, on the kind of exam_state
  // and on the kind of data, and show the default 0.
  const struct {
    const char* reply;
    int code;
    int exam_state;
  } states[] = {
      {R"({"code":0,"data":{"exam_state":2}})", 0, 2},
      {R"({"code":1,"data":{"exam_state":2}})", 1, 0},
      {R"({"code":0,"data":{"exam_state":"2"}})", 0, 0},
      {R"({"code":0,"data":[2]})", 0, 0},
  };
  for (const auto& c : states) {
    QVExamStateRsp rsp;
    QVReplyParser::ParseExamStateRsp(c.reply, rsp);
    EXPECT_EQ(std::make_tuple(c.code, c.exam_state), std::make_tuple(rsp.code, rsp.exam_state))
        << c.reply;
  }

  // One reply goes through both result parsers: the first must ignore score and msg, the second
  // must read them.
  const char scored[] = R"({"code":0,"msg":"满分","data":{"score":95}})";
  QVExamResultRsp list;
  QVReplyParser::ParseExamResultRsp(scored, list);
  EXPECT_EQ(std::make_tuple(0, 0, std::wstring()),
            std::make_tuple(list.code, list.score, list.msg));
  QVExamResultRsp single;
  QVReplyParser::ParseExamResultSignalRsp(scored, single);
  EXPECT_EQ(std::make_tuple(0, 95, std::wstring(L"满分")),
            std::make_tuple(single.code, single.score, single.msg));
  QVExamResultRsp failed;
  QVReplyParser::ParseExamResultSignalRsp(R"({"code":4,"msg":"x","data":{"score":95}})",
                                          failed);
  // The failure code is kept, but neither the 95 nor the "x" sent with it may reach the record.
  EXPECT_EQ(std::make_tuple(4, 0, std::wstring()),
            std::make_tuple(failed.code, failed.score, failed.msg));
}

TEST(QVReplyParserTest, UpdateCheckOffersOnlyNewerVersions) {
  // The client's own version is put into a reply to test the boundary: an equal number is not an
  // update. It is converted to a narrow string so that it can be joined into the JSON.
  const std::string running = ZNStringConvert::ZNStringToZNStringA(QVPathUtils::GetClientVersion());
  const struct {
    std::string reply;
    int code;
    bool has_update;
    std::wstring number;
    std::wstring url;
  } cases[] = {
      {R"({"code":0,"data":{"number":"99.0.0.1","url":"http://127.0.0.1/u.xml"}})", 0, true,
       L"99.0.0.1", L"http://127.0.0.1/u.xml"},
      {R"({"code":0,"data":{"number":")" + running + R"(","url":"http://127.0.0.1/u.xml"}})",
       0, false, ZNStringConvert::CharToZNString(running.c_str()), L""},
      {R"({"code":0,"data":{"number":"1.0.0.1","url":"http://127.0.0.1/u.xml"}})", 0, false,
       L"1.0.0.1", L""},
      {R"({"code":1,"data":{"number":"99.0.0.1","url":"http://127.0.0.1/u.xml"}})", 1, false,
       L"", L""},
      {R"({"code":0,"data":{"number":99,"url":"http://127.0.0.1/u.xml"}})", 0, false, L"", L""},
      {R"({"code":0,"data":{"number":"99.0.0.1","url":7}})", 0, true, L"99.0.0.1", L""},
  };
  for (const auto& c : cases) {
    QVUpdateCheckRsp rsp;
    QVReplyParser::ParseUpdateCheckRsp(c.reply, rsp);
    EXPECT_EQ(std::make_tuple(c.code, c.has_update, c.number, c.url),
              std::make_tuple(rsp.code, rsp.has_update, rsp.number, rsp.url))
        << c.reply;
  }
}

TEST(QVReplyParserTest, ServerConfigAndLogUploadReadTheirCodes) {
  // 100 is the deviation a fresh record holds, so it marks the rows where nothing was read. The
  // second row shows that 80 is taken even under code 2.
  const struct {
    const char* reply;
    int code;
    int rhythm_deviation;
  } configs[] = {
      {R"({"code":0,"data":{"rhythm_deviation":"80"}})", 0, 80},
      {R"({"code":2,"data":{"rhythm_deviation":"80"}})", 2, 80},
      {R"({"code":0,"data":{"rhythm_deviation":80}})", 0, 100},
      {R"({"code":"0"})", -1, 100},
  };
  for (const auto& c : configs) {
    QVConfigInfo rsp;
    QVReplyParser::ParseServerCfgRsp(c.reply, rsp);
    EXPECT_EQ(std::make_tuple(c.code, c.rhythm_deviation),
              std::make_tuple(rsp.code, rsp.rhythm_deviation))
        << c.reply;
  }

  // 3000000000 exceeds the 32-bit maximum of 2147483647 and must be refused, not truncated. The
  // array root fails before any member is looked up.
  const struct {
    const char* reply;
    int code;
  } uploads[] = {{R"({"code":0})", 0}, {R"({"code":"0"})", -1}, {R"({"code":3000000000})", -1},
                 {"[]", -1}};
  for (const auto& c : uploads) {
    QVLogUploadRsp rsp;
    QVReplyParser::ParseLogUploadRsp(c.reply, rsp);
    EXPECT_EQ(c.code, rsp.code) << c.reply;
  }
}

}  // namespace
