#!/usr/bin/env python3
"""Loopback web pages for the browser runtime's tests.

Routes:
  /page[?anything]    200, a small page titled "Test page"
  /status/<code>      that status, a small page
  /frames             a page with three frames: /status/404, /page?inner, /empty
  /slow               answers after three seconds
  /empty              closes the connection without answering
  /log                every earlier request as "path<TAB>Cookie<TAB>User-Agent" lines

The port goes to the file named by the last argument once it listens.
"""
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG = []
LOG_LOCK = threading.Lock()

PAGE = b"<html><head><title>Test page</title></head><body>test</body></html>"
FRAMES = (b"<html><head><title>Frames</title></head><body>"
          b"<iframe id=\"broken\" src=\"/status/404\"></iframe>"
          b"<IFRAME name='inner' src='page?inner'></IFRAME>"
          b"<iframe id=\"dead\" src=\"/empty\"></iframe></body></html>")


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
        if self.path.startswith("/page"):
            self.send_page(200, PAGE)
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
