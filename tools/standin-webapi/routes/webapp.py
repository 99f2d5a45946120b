"""The school's web application as the teacher client shows it, in small: the
top pages at the homepage ("/") and exam-monitor ("/index/index?url=monitor")
addresses hold the application in the frame "container", as the client's page
calls expect; the application (/app/demo.html) uses the page bridge "client".

The application is written for a small script engine: ES5 only, and every
DOM call guarded, so it still keeps its state in `demo` where the engine has
no document to show it in.
"""

import html
import urllib.parse

import demo
from standin import Reply, Route

TOP_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>%(title)s</title></head>
<body style="margin:0">
<div id="session">%(session)s</div>
<script>var qvTopPage = '%(view)s';</script>
<iframe id="container" name="container" src="/app/demo.html?view=%(view)s"
  style="border:0;width:100%%;height:95%%"></iframe>
</body></html>
"""

APP_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>演示应用</title></head>
<body>
<h1 id="heading"></h1>
<p>老师端版本：<span id="version"></span></p>
<p>待转发的学生结果：<span id="waiting"></span></p>
<p>试卷：<span id="paper"></span></p>
<p>考试：<span id="exam"></span></p>
<p>消息：<span id="messages"></span></p>
<button id="start" onclick="demoStart()">开始演示考试</button>
<script>
var demo = {view: '%(view)s', paperId: '%(paper_id)s', version: '', waiting: -1,
            paper: '', paperText: '', exam: '', started: 0, messages: []};

function show(id, text) {
  if (typeof document === 'undefined' || !document.getElementById) return;
  var e = document.getElementById(id);
  if (e) e.textContent = text;
}

function hasClient() {
  return typeof client !== 'undefined' && client !== null;
}

function demoRefresh() {
  if (!hasClient()) {
    show('version', '（没有 client 对象）');
    return;
  }
  demo.version = String(client.GetClientVersion());
  demo.waiting = Number(client.GetTaskListSize());
  show('version', demo.version);
  show('waiting', String(demo.waiting));
}

function demoStart() {
  if (!hasClient()) return;
  demo.started = demo.started + 1;
  client.StartQuavera(demo.paperId, 'demo');
  show('exam', '正在准备试卷 ' + demo.paperId);
}

// The functions the client calls in this frame.
function clientLoadPaper(state, text) {
  demo.paper = state;
  demo.paperText = text;
  show('paper', state + ' ' + text);
}

function startExamJump(paperId, text) {
  demo.exam = paperId;
  show('exam', '演示考试进行中：试卷 ' + paperId + '（' + text + '）');
}

function jumpVeltra(a, b, c) {
  demo.messages.push('jumpVeltra ' + a + ' ' + b + ' ' + c);
  show('messages', demo.messages.join('；'));
}

function new_client_msg(a, b) {
  demo.messages.push('new_client_msg ' + a + ' ' + b);
  show('messages', demo.messages.join('；'));
}

function jumpFeedback() {
  demo.messages.push('jumpFeedback');
  show('messages', demo.messages.join('；'));
}

function jumpMonitor() {
  demo.messages.push('jumpMonitor');
  show('messages', demo.messages.join('；'));
}

show('heading', demo.view === 'monitor' ? '考试监控（演示）' : '首页（演示）');
demoRefresh();
// The exam-monitor page is where a running exam is watched: it prepares the
// demo paper at once, as the school's application does after the login, and
// follows the results waiting. (Each GetTaskListSize holds the page until
// the local server answers, so the home page asks only once.)
if (demo.view === 'monitor') {
  if (typeof setInterval === 'function') setInterval(demoRefresh, 5000);
  demoStart();
}
</script>
</body></html>
"""


def _html(text):
    return Reply(200, text, "text/html; charset=utf-8")


def _session(req):
    """Who the login cookie names, so the page shows that the client handed
    it over."""
    cookies = req.headers.get("Cookie", "") or ""
    for pair in cookies.split(";"):
        name, _, value = pair.strip().partition("=")
        if name == "qv_session" and value:
            return "已登录：" + html.escape(urllib.parse.unquote(value))
    return "未登录"


def _top(req, view):
    title = "考试监控" if view == "monitor" else "教师平台"
    return _html(TOP_PAGE % {"title": title, "view": view, "session": _session(req)})


def homepage(req):
    return _top(req, "home")


def exam_monitor(req):
    return _top(req, "monitor" if req.params.get("url") == "monitor" else "home")


def application(req):
    view = "monitor" if req.params.get("view") == "monitor" else "home"
    return _html(APP_PAGE % {"view": view, "paper_id": demo.PAPER_ID})


ROUTES = [
    Route("GET", "/", homepage, need_version=False),
    Route("GET", "/index/index", exam_monitor, need_version=False),
    Route("GET", "/app/demo.html", application, need_version=False),
]
