#!/usr/bin/env python3
"""Loopback update server for the updater's tests.

Tests register what it serves and read back what it was asked:
  POST /admin/put?path=/p/f&cuts=K&cut=N&status=S&delay=D   body = the bytes
       of /p/f; the first K full or ranged replies send only N bytes and drop
       the connection; status S (default 200) replaces the reply status; D
       milliseconds pass before each 16 KiB of the first `delays` replies
       (&delays=K; every reply when not given).
  POST /admin/stream?path=/p/f&total=T   /p/f announces no length (HEAD and
       GET) and a GET streams T bytes of a pattern and closes; each GET then
       logs "SENT /p/f <bytes> complete" or "SENT /p/f <bytes> cut" when the
       client went away first.
  GET  /admin/log?prefix=/p      one line per request under /p:
          "GET <path?query>[ range=<Range header>]" or "POST <path> <body>".
Every other GET serves a registered path (query ignored, ranges honoured;
a path beyond ASCII is found sent raw or percent-escaped), else 404. Every
other POST is recorded and answered as a GET of its path when that is
registered, else with a JSON success.
The last argument is the port file, written once the server listens.
"""
import re
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

LOCK = threading.Lock()
FILES = {}  # path -> {"data": bytes, "cuts": int, "cut": int, "status": int}
LOG = []


def _as_utf8(path):
    """The request path as UTF-8, percent-escapes undone: the request line is
    read as Latin-1, while names are registered as the text they spell, so a
    name beyond ASCII is found either way a client sends it."""
    try:
        return unquote(path.encode("iso-8859-1").decode("utf-8"))
    except (UnicodeError, ValueError):
        return path


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s\n" % (fmt % args))

    def _reply(self, status, body, ctype="application/octet-stream", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def do_POST(self):
        url = urlsplit(self.path)
        body = self._body()
        if url.path == "/admin/stream":
            q = parse_qs(url.query)
            with LOCK:
                FILES[q["path"][0]] = {"stream": int(q["total"][0])}
            self._reply(200, b"ok", "text/plain")
            return
        if url.path == "/admin/put":
            q = parse_qs(url.query)
            with LOCK:
                FILES[q["path"][0]] = {
                    "data": body,
                    "cuts": int(q.get("cuts", ["0"])[0]),
                    "cut": int(q.get("cut", ["0"])[0]),
                    "status": int(q.get("status", ["200"])[0]),
                    "delay": int(q.get("delay", ["0"])[0]),
                    "delays": int(q.get("delays", ["-1"])[0]),
                }
            self._reply(200, b"ok", "text/plain")
            return
        with LOCK:
            LOG.append("POST %s %s" % (url.path, body.decode("utf-8", "replace")))
            registered = url.path in FILES and "data" in FILES[url.path]
        if registered:
            self._serve(url)
            return
        self._reply(200, b'{"code":200,"msg":"ok","data":null}', "application/json")

    def do_HEAD(self):
        with LOCK:
            path = urlsplit(self.path).path
            entry = FILES.get(path)
            if entry is None:
                entry = FILES.get(_as_utf8(path))
        if entry is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
        elif "stream" in entry:
            self.send_response(200)
        else:
            self.send_response(entry["status"])
            self.send_header("Content-Length", str(len(entry["data"])))
            self.send_header("Accept-Ranges", "bytes")
        self.end_headers()

    def do_GET(self):
        url = urlsplit(self.path)
        if url.path == "/admin/log":
            prefix = parse_qs(url.query).get("prefix", [""])[0]
            with LOCK:
                lines = [l for l in LOG if l.split(" ", 2)[1].startswith(prefix)]
            self._reply(200, ("\n".join(lines) + "\n").encode("utf-8"), "text/plain")
            return
        with LOCK:
            line = "GET %s" % self.path
            if self.headers.get("Range"):
                line += " range=%s" % self.headers.get("Range")
            LOG.append(line)
        self._serve(url)

    def _serve(self, url):
        with LOCK:
            entry = FILES.get(url.path)
            if entry is None:
                entry = FILES.get(_as_utf8(url.path))
            cut = None
            delay = 0
            if entry and "stream" in entry:
                pass  # served below, without cuts or delays
            elif entry and entry["delay"] and entry["delays"] != 0:
                delay = entry["delay"]
                if entry["delays"] > 0:
                    entry["delays"] -= 1
            if entry and entry.get("cuts", 0) > 0:
                entry["cuts"] -= 1
                cut = entry["cut"]
        if entry is None:
            self._reply(404, b"<html>not found</html>", "text/html")
            return
        if "stream" in entry:
            self._stream(url.path, entry["stream"])
            return
        data = entry["data"]
        status = entry["status"]
        start = 0
        headers = [("Accept-Ranges", "bytes")]
        match = re.match(r"bytes=(\d+)-(\d*)$", self.headers.get("Range") or "")
        if match and status == 200:
            start = int(match.group(1))
            if start >= len(data):
                self._reply(416, b"", headers=[("Content-Range", "bytes */%d" % len(data))])
                return
            status = 206
            headers.append(("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data))))
        part = data[start:]
        if cut is None and not delay:
            self._reply(status, part, headers=headers)
            return
        if cut is None:
            cut = len(part)
        self.send_response(status)
        self.send_header("Content-Length", str(len(part)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        try:
            for at in range(0, cut, 16384):
                if delay:
                    time.sleep(delay / 1000.0)
                self.wfile.write(part[at:min(at + 16384, cut)])
                self.wfile.flush()
        except OSError:
            return
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


    def _stream(self, path, total):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        chunk = bytes(range(256)) * 256
        sent = 0
        outcome = "complete"
        try:
            while sent < total:
                piece = chunk[:min(len(chunk), total - sent)]
                self.wfile.write(piece)
                sent += len(piece)
            self.wfile.flush()
        except OSError:
            outcome = "cut"
        with LOCK:
            LOG.append("SENT %s %d %s" % (path, sent, outcome))


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    with open(sys.argv[-1] + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    import os
    os.replace(sys.argv[-1] + ".tmp", sys.argv[-1])
    server.serve_forever()


if __name__ == "__main__":
    main()
