#!/usr/bin/env python3
"""Loopback web pages for the browser runtime's tests.

Routes:
  /page[?anything]    200, a small page titled "Test page"
  /monitor[?anything] 200, a small page with a Chinese title, "考试监控"
  /status/<code>      that status, a small page
  /frames             a page with three frames: /status/404, /page?inner, /empty
  /slow               answers after three seconds
  /empty              closes the connection without answering
  /huge               a page of 5 MiB, titled "Huge"
  /log                every earlier request as "path<TAB>Cookie<TAB>User-Agent" lines
  /app                the web application's shell: an iframe "container" showing
                      /container, whose functions record their calls in `calls`
  /bridge             a page calling the eight functions of `client` as the web
                      application does, keeping the answers in `results`
  /bridge.js          a script /bridge loads by its src
  /errors             scripts that throw and loop forever between good ones
  /cookies            keeps document.cookie in `seen`
  /chain/<tag>/<hops> a redirect chain: <hops> are host numbers joined by '.'
                      (0 127.0.0.1, 1 localhost), the first the host this
                      request came to; while more follow, a redirect (301,
                      302, 303, 307 or 308 by the number left, relative when
                      the host stays) to the next, else a page
  /manyscripts        a page of six scripts by src, /bigscript?<n>, 3 MiB each
  /manyframes        six iframes, each /twoscripts (two of /bigscript)
  /cross              iframes "same" (/container) and "other" (the same page
                      on localhost, another origin)
  /dataframes?<n>     a page of <n> iframes, each a small data: document
  /gen?...            what the query asks, each value %-decoded ('+' stays):
                      status (200), delay (seconds before the answer), loc
                      (a Location header, sent as its bytes), type (the
                      Content-Type, text/html), body and frames (that many
                      small data: iframes after the body)

The port goes to the file named by the last argument once it listens.
"""
import sys
import threading
import urllib.parse
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG = []
LOG_LOCK = threading.Lock()

PAGE = b"<html><head><title>Test page</title></head><body>test</body></html>"
MONITOR = "<html><head><title>考试监控</title></head><body>monitor</body></html>".encode()
FRAMES = (b"<html><head><title>Frames</title></head><body>"
          b"<iframe id=\"broken\" src=\"/status/404\"></iframe>"
          b"<IFRAME name='inner' src='page?inner'></IFRAME>"
          b"<iframe id=\"dead\" src=\"/empty\"></iframe></body></html>")

APP = ("<html><head><title>App</title></head><body>"
       "<iframe id=\"container\" src=\"/container\"></iframe></body></html>").encode()
CONTAINER = b"""<html><head><title>Container</title><script>
var calls = [];
function recorder(name) {
  return function () { calls.push({ name: name, args: Array.prototype.slice.call(arguments) }); };
}
var clientLoadPaper = recorder('clientLoadPaper');
var startExamJump = recorder('startExamJump');
var jumpVeltra = recorder('jumpVeltra');
var new_client_msg = recorder('new_client_msg');
var jumpFeedback = recorder('jumpFeedback');
var jumpMonitor = recorder('jumpMonitor');
</script></head><body></body></html>"""
BRIDGE = """<html><head><title>Bridge</title>
<script src="bridge.js"></script>
<script>
var results = { external: typeof fromSrc };
client.StartQuavera('12', '第二页 "quoted" \\\\ end');
client.StopQuavera();
client.SetWindowState('3');
client.SetWindowState('3', '1');
results.version = client.GetClientVersion();
client.ExamResDownload();
results.tasks = client.GetTaskListSize();
client.GetUserInfo('{"name":"李雷","id":7}');
client.StartScanTool('{"members":[1,2]}');
client.StopQuavera = null;
results.stopKept = typeof client.StopQuavera;
</script></head><body></body></html>""".encode()
BRIDGE_JS = b"var fromSrc = 'loaded';"
ERRORS = b"""<html><head><title>Errors</title>
<script>
var before = 1;
</script>
<script>
undefinedFunction();
</script>
<script>
for (;;) {}
</script>
<script>
var after = 'ran';
var ticks = 0;
var interval = setInterval(function () { if (++ticks == 3) clearInterval(interval); }, 10);
setTimeout(function () { throw new Error('late failure'); }, 10);
setTimeout(function () { window.timerRan = true; }, 30);
console.log('console works', 42);
</script></head><body></body></html>"""
COOKIES = b"<html><head><script>var seen = document.cookie;</script></head></html>"
CHAIN_HOSTS = ("127.0.0.1", "localhost")
ROUTES = {"/app": APP, "/container": CONTAINER, "/bridge.js": BRIDGE_JS, "/bridge": BRIDGE,
          "/errors": ERRORS, "/cookies": COOKIES}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def send_page(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_generated(self):
        query = self.path.partition("?")[2]
        asked = {}
        for field in query.split("&"):
            name, _, value = field.partition("=")
            asked[name] = urllib.parse.unquote_to_bytes(value)
        delay = float(asked.get("delay", b"0") or 0)
        if delay > 0:
            time.sleep(min(delay, 30))
        body = asked.get("body", b"").replace(
            b"{{HOST}}", self.headers.get("Host", "").encode("latin-1", "replace"))
        try:
            frames = min(int(asked.get("frames", b"0") or 0), 200000)
        except ValueError:
            frames = 0
        body += b"<iframe src='data:text/html,<p>f'></iframe>" * frames
        self.send_response(int(asked.get("status", b"200") or 200))
        if "loc" in asked:
            # Byte for byte as given (latin-1 maps each byte to itself):
            # the hostile Location texts are the point. Line ends would
            # only end the header.
            location = asked["loc"].replace(b"\r", b"").replace(b"\n", b"")
            self.send_header("Location", location.decode("latin-1"))
        self.send_header("Content-Type", asked.get("type", b"text/html").decode("latin-1"))
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/log":
            with LOG_LOCK:
                text = "".join("%s\t%s\t%s\n" % entry for entry in LOG)
            body = text.encode("utf-8")
            self.send_response(200)
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        with LOG_LOCK:
            LOG.append((self.path, self.headers.get("Cookie", ""),
                        self.headers.get("User-Agent", "")))
        route = self.path.split("?")[0]
        if route == "/gen":
            self.send_generated()
        elif route.startswith("/chain/"):
            _, _, tag, hops = route.split("/", 3)
            rest = hops.split(".")[1:]
            if not rest:
                self.send_page(200, PAGE)
                return
            target = "/chain/%s/%s" % (tag, ".".join(rest))
            if rest[0] != hops.split(".")[0]:
                target = "http://%s:%d%s" % (CHAIN_HOSTS[int(rest[0])],
                                             self.server.server_address[1], target)
            self.send_response((301, 302, 303, 307, 308)[len(rest) % 5])
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif route == "/manyscripts":
            self.send_page(200, b"<html><head><title>Many</title>" +
                           b"".join(b"<script src='/bigscript?%d'></script>" % i
                                    for i in range(6)) + b"</head></html>")
        elif route == "/manyframes":
            self.send_page(200, b"<html><head><title>Frames</title></head><body>" +
                           b"".join(b"<iframe src='/twoscripts?%d'></iframe>" % i
                                    for i in range(6)) + b"</body></html>")
        elif route == "/twoscripts":
            self.send_page(200, b"<html><head><script src='/bigscript?a'></script>"
                           b"<script src='/bigscript?b'></script></head></html>")
        elif route == "/bigscript":
            self.send_page(200, b"//" + b"x" * (3 * 1024 * 1024))
        elif route == "/dataframes":
            try:
                count = int(self.path.partition("?")[2].split("&")[0])
            except ValueError:
                count = 0
            self.send_page(200, b"<html><head><title>Data frames</title></head><body>" +
                           b"<iframe src='data:text/html,<p>f'></iframe>" * count +
                           b"</body></html>")
        elif route == "/cross":
            port = self.server.server_address[1]
            self.send_page(200, ("<html><body><iframe id='same' src='/container'></iframe>"
                                 "<iframe id='other' src='http://localhost:%d/container'>"
                                 "</iframe></body></html>" % port).encode())
        elif route in ROUTES:
            self.send_page(200, ROUTES[route])
        elif self.path.startswith("/page"):
            self.send_page(200, PAGE)
        elif route == "/monitor":
            self.send_page(200, MONITOR)
        elif self.path.startswith("/status/"):
            try:
                code = int(self.path[len("/status/"):].split("?")[0])
            except ValueError:
                code = 400
            self.send_page(code, PAGE)
        elif self.path.startswith("/frames"):
            self.send_page(200, FRAMES)
        elif self.path.startswith("/slow"):
            time.sleep(3)
            self.send_page(200, PAGE)
        elif self.path.startswith("/huge"):
            self.send_page(200, b"<html><head><title>Huge</title></head><body>" +
                           b"x" * (5 * 1024 * 1024) + b"</body></html>")
        elif self.path.startswith("/empty"):
            self.close_connection = True
        else:
            self.send_page(404, PAGE)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    with open(sys.argv[-1], "w") as port_file:
        port_file.write(str(server.server_address[1]))
    server.serve_forever()


if __name__ == "__main__":
    main()
