"""The teacher client's requests: login, password reset by SMS code, exam
paper, exam state report, update check, log package report, file upload."""

import re
import time

import demo
from standin import NEWEST_VERSION, Route, envelope

# The one password every stand-in account accepts; the client sends only its
# lower-case MD5.
PASSWORD = "secret"
PASSWORD_DIGEST = "5ebe2294ecd0e0f08eab7690d2a6ee69"
SMS_CODE = "123456"
ADMIN_ID = "42"
# The "-exam" account's exam started this long before its login, so the
# client's exam clock shows a few minutes.
EXAM_RUNNING_SECONDS = 5 * 60
HEX32 = re.compile(r"^[0-9a-f]{32}$")


def check_login(req):
    v = req.values
    password = v.get("password", "")
    if not HEX32.match(password):
        return envelope(1, "password must be a digest")
    if password != PASSWORD_DIGEST:
        return envelope(0, "", {"code": 401, "msg": "账号或密码错误"})
    account = v.get("account", "")
    exam = account.endswith("-exam")
    return envelope(0, "", {
        "code": 200,
        "cookie_name": "qv_session",
        "cookie_value": "c0ffee-" + account,
        "ex_time": "1893456000",
        "room_state": "1" if exam else "0",
        "start_time": str(int(time.time()) - EXAM_RUNNING_SECONDS) if exam else "0",
        "nickname": "王老师",
        "account": account,
        "admin_id": ADMIN_ID,
        "record_id": int(demo.RECORD_ID),
        "paper_id": int(demo.PAPER_ID) if exam else 9,
        "school_name": "第一中学",
        "school_address": "学府路1号",
        "classroom_name": "音乐教室",
        "msg": "登录成功",
    })


def send_message(req):
    if not re.match(r"^1\d{10}$", req.values.get("mobile", "")):
        return envelope(1, "手机号未绑定")
    return envelope(0, "", {"admin_id": ADMIN_ID})


def check_code(req):
    if req.values.get("code", "") != SMS_CODE:
        return envelope(2, "验证码错误")
    return envelope(0, "")


def reset_password(req):
    v = req.values
    new, again = v.get("new_passwd", ""), v.get("re_passwd", "")
    if not HEX32.match(new) or not HEX32.match(again):
        return envelope(3, "密码格式错误")
    if new != again:
        return envelope(4, "两次密码不一致")
    if v.get("admin_id", "") != ADMIN_ID:
        return envelope(5, "账号不存在")
    return envelope(0, "")


def exam_paper(req):
    paper_id = req.values.get("paper_id", "")
    if paper_id == demo.PAPER_ID:
        return envelope(0, "", demo.paper(req.base_url()))
    if paper_id != "9":
        return envelope(1, "试卷不存在")
    base = req.base_url()
    return envelope(0, "", {
        "1": [{
            "conf": {"question_type": "1", "number": "1", "score": "2", "total": "2",
                     "desc": "单选题", "is_new": 0},
            "question": [{
                "id": "101",
                "content": "选出正确的唱名",
                "answer": {
                    "background_file": base + "/files/res/a/b.mp3",
                    "options": [{"text": "do"}, {"text": "re"}],
                },
            }],
        }],
        "2": [],
        "3": [],
    })


def exam_state(req):
    v = req.values
    for key in ("school_id", "classroom_id", "exam_record_id", "student_id", "status",
                "number_first", "number_second"):
        if key not in v:
            return envelope(1, "missing " + key)
    return envelope(0, "", {"exam_state": int(v.get("status", "0") or 0)})


def client_version(req):
    if req.values.get("client_type") != "1":
        return envelope(1, "unknown client type")
    # Without the offer the newest version is the caller's own.
    offer = req.server.offer_update
    return envelope(0, "", {
        "number": NEWEST_VERSION if offer else req.values.get("client_version", ""),
        "url": req.base_url() + "/update/list.xml",
    })


def upload_breakdown(req):
    # Shared with the crash report sender, which records dumps the same way.
    v = req.values
    if not v.get("log_url") and not v.get("dump_url"):
        return envelope(1, "nothing to record")
    for key in ("version", "description", "windows", "mac", "type"):
        if key not in v:
            return envelope(1, "missing " + key)
    return envelope(0, "")


def upload_file(req):
    """The file store: one multipart part "userfile". Answers both reply
    shapes at once ("img_path", and "code"/"msg"/"data"."url"); answer=code5,
    answer=dataarray, answer=noimg and answer=nocode change it."""
    part = req.files.get("userfile")
    if part is None:
        return envelope(1, "no userfile part")
    filename, data = part
    name = "%d-%s" % (req.server.count("upload"), filename.replace("/", "_"))
    req.server.uploads[name] = data
    url = req.base_url() + "/uploads/" + name
    answer = req.params.get("answer", "")
    if answer == "code5":
        return envelope(5, "文件过大")
    if answer == "dataarray":
        return {"code": 0, "msg": "", "data": [url]}
    if answer == "nocode":
        return {"msg": "", "data": {"url": url}}
    reply = {"code": 0, "msg": "", "data": {"url": url}}
    if answer != "noimg":
        reply["img_path"] = url
    return reply


ROUTES = [
    Route("POST", "/api2/checkLogin", check_login),
    Route("POST", "/api2/forgetSendMessage", send_message),
    Route("POST", "/api2/forgetCheckCode", check_code),
    Route("POST", "/api2/forgetResetPasswd", reset_password),
    Route("GET", "/api/getExamQuestionByPaper", exam_paper),
    Route("GET", "/api2/getExamQuestionByPaper", exam_paper),
    Route("GET", "/api2/studentClientSchedule", exam_state),
    Route("GET", "/api2/getClientVersion", client_version),
    # The teacher client appends its version; the crash reporter does not.
    Route("POST", "/api/clientUploadBreakdown", upload_breakdown, need_version=False),
    Route("POST", "/api2/clientUploadBreakdown", upload_breakdown, need_version=False),
    Route("POST", "/api2", upload_file, need_version=False),
]
