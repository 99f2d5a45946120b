#!/usr/bin/env python3
"""net-peer.py <port file>: a loopback HTTP server for the WinINet tests.

Checks multipart/form-data bodies with Python's own parser (not ours) and
serves the replies nginx cannot give: short bodies, slow bodies, odd lengths
and a slowly read upload. Test data bytes are i % 251, as in net-nginx.

  POST /multipart[?status=N][&slowread=1]  parses the body, answers a summary
  POST /echo[?status=N]                    answers "got:" and the body
  POST /unannounced?size=N                 N bytes without Content-Length
  GET  /short?announce=N&send=M            announces N bytes, sends M, closes
  GET  /slow?size=N&chunk=M&delay=MS[&nolength=1]
  GET  /length?value=TEXT&send=M           any Content-Length text
  GET  /unannounced?size=N                 no Content-Length, ends by closing
  GET  /agent                              answers the User-Agent header
"""
import email.parser
import email.policy
import hashlib
import http.server
import os
import socketserver
import sys
import time
import urllib.parse


def pattern(n):
    block = bytes(range(251))
    return (block * (n // 251 + 1))[:n]


def unescape(text):
    # Raw UTF-8 header bytes come through the parser as surrogate escapes.
    return text.encode("utf-8", "surrogateescape").decode("utf-8", "replace")


def summarize(content_type, declared, body):
    lines = [f"content-length {declared}", f"body {len(body)}"]
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + body)
    if not message.is_multipart():
        lines.append("not multipart")
    for part in message.iter_parts() if message.is_multipart() else []:
        name = unescape(part.get_param("name", header="content-disposition") or "")
        filename = part.get_param("filename", header="content-disposition")
        payload = part.get_payload(decode=True) or b""
        if filename is None:
            lines.append(f"field {name}={payload.decode('utf-8', 'replace')}")
        else:
            lines.append(f"file {name} {unescape(filename)} {part.get_content_type()} "
                         f"{len(payload)} {hashlib.md5(payload).hexdigest().upper()}")
    for defect in message.defects:
        lines.append(f"defect {type(defect).__name__}")
    return ("\n".join(lines) + "\n").encode("utf-8")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s\n" % (fmt % args))

    def query(self):
        parsed = urllib.parse.urlsplit(self.path)
        return parsed.path, {k: v[-1] for k, v in urllib.parse.parse_qs(parsed.query).items()}

    def reply(self, status, body, length=True):
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        if length:
            self.send_header("Content-Length", str(len(body)))
        # Every connection serves one request. Wine's WinINet puts the
        # connection of an abandoned upload back into its pool and sends the
        # next request down it, where it ends up inside the unread body.
        self.send_header("Connection", "close")
        self.close_connection = True
        self.end_headers()
        self.wfile.write(body)

    def read_body(self, slow):
        left = int(self.headers.get("Content-Length", "0"))
        parts = []
        while left > 0:
            piece = self.rfile.read(min(left, 65536))
            if not piece:
                break
            parts.append(piece)
            left -= len(piece)
            if slow:
                time.sleep(0.05)
        return b"".join(parts)

    def do_POST(self):
        path, q = self.query()
        try:
            body = self.read_body("slowread" in q)
        except OSError:
            return
        status = int(q.get("status", "200"))
        if path == "/multipart":
            self.reply(status, summarize(self.headers.get("Content-Type", ""),
                                         self.headers.get("Content-Length", "none"), body))
        elif path == "/echo":
            self.reply(status, b"got:" + body)
        elif path == "/unannounced":
            self.reply(status, pattern(int(q.get("size", "0"))), length=False)
        else:
            self.reply(404, b"no such path")

    def do_GET(self):
        path, q = self.query()
        try:
            if path == "/short":
                self.send_response(200)
                self.send_header("Content-Length", q["announce"])
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(pattern(int(q["send"])))
                self.close_connection = True
            elif path == "/length":
                self.send_response(200)
                self.send_header("Content-Length", q["value"])
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(pattern(int(q.get("send", "0"))))
                self.close_connection = True
            elif path == "/slow":
                size, chunk = int(q["size"]), int(q["chunk"])
                delay = int(q["delay"]) / 1000.0
                length = "nolength" not in q
                self.send_response(200)
                if length:
                    self.send_header("Content-Length", str(size))
                else:
                    self.send_header("Connection", "close")
                    self.close_connection = True
                self.end_headers()
                data = pattern(size)
                for at in range(0, size, chunk):
                    self.wfile.write(data[at:at + chunk])
                    self.wfile.flush()
                    time.sleep(delay)
            elif path == "/unannounced":
                self.reply(200, pattern(int(q.get("size", "0"))), length=False)
            elif path == "/agent":
                self.reply(200, self.headers.get("User-Agent", "").encode("utf-8"))
            else:
                self.reply(404, b"no such path")
        except (OSError, KeyError, ValueError) as error:
            sys.stderr.write(f"{path}: {error!r}\n")
            self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    # Written whole or not at all: peer-start polls for the file.
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(sys.argv[1] + ".tmp", sys.argv[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
