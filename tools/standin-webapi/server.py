#!/usr/bin/env python3
"""Stand-in of the central web API, for tests and for running the programs on
one machine. Loopback only. See README.md.

  server.py [--port N] [--signing-text TEXT] [--offer-update] [--hold-update-list]
            [--port-file PATH]

Loads every routes/*.py module (each exposes ROUTES, a list of standin.Route)
and serves them together with the built-in paths: /files/ (downloads with
ranges and faults), /_standin/ (the journal the tests read back).
"""

import argparse
import email.parser
import email.policy
import glob
import importlib.util
import json
import os
import socket
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import demo  # noqa: E402
import standin  # noqa: E402

# A reply slower than the clients' 10 s time-out.
SLOW_SECONDS = 12
# A reply held longer than this is not sent when released: the client's 10 s
# time-out has ended its request (or is about to), and it tries again.
HOLD_GIVE_UP_SECONDS = 9.0

HTML_ERROR = (b"<html><head><title>502 Bad Gateway</title></head><body>"
              b"<center><h1>502 Bad Gateway</h1></center></body></html>")
HTML_404 = (b"<html><head><title>404 Not Found</title></head><body>"
            b"<center><h1>404 Not Found</h1></center></body></html>")

# Fault name -> (status, body, content type); "slow" and "close" are handled
# apart.
FAULTS = {
    "html": (502, HTML_ERROR, "text/html"),
    "404": (404, HTML_404, "text/html"),
    "notjson": (200, b"this is not json", "text/plain"),
    "array": (200, b"[0, 1, 2]", "application/json"),
    "kinds": (200, b'{"code": "0", "msg": 5, "data": [1]}', "application/json"),
    "empty": (200, b"", "application/json"),
    "errorjson": (500, b'{"code": 500, "msg": "upload failed"}', "application/json"),
    "noaddress": (200, b'{"code": 0, "msg": "ok"}', "application/json"),
    "emptyaddress": (200, b'{"img_path": ""}', "application/json"),
    "refused": (400, b'{"code": 400, "msg": "refused"}', "application/json"),
}


def pattern_bytes(n):
    block = bytes(range(251))
    return (block * (n // 251 + 1))[:n]


# Files under /files/: byte i is i % 251.
FILES = {
    "small.bin": pattern_bytes(1000),
    "mid.bin": pattern_bytes(64 * 1024),
    "big.bin": pattern_bytes(600 * 1024),
    "res/a/b.mp3": pattern_bytes(3000),
}
FILES.update({"demo/" + name: data for name, data in demo.FILES.items()})


def load_routes(directory):
    table = {}
    for path in sorted(glob.glob(os.path.join(directory, "*.py"))):
        name = "standin_routes_" + os.path.splitext(os.path.basename(path))[0]
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        for route in getattr(module, "ROUTES", []):
            key = (route.method, route.path)
            if key in table:
                raise SystemExit("route %s %s defined twice (%s)" % (key[0], key[1], path))
            table[key] = route
    return table


def signature_ok(query, signing_text):
    head, sep, signature = query.rpartition("&signature=")
    if not sep or len(signature) != 32:
        return False
    # libcurl may have escaped blanks in the address; the client signed them
    # unescaped.
    for text in (head, urllib.parse.unquote(head)):
        if standin.md5_hex(text + signing_text) == signature:
            return True
    return False


def find_fault(values):
    fault = values.get("fault", "")
    if fault:
        return fault
    for value in values.values():
        if value.startswith("fault-"):
            return value[len("fault-"):]
    return ""


class Handler(BaseHTTPRequestHandler):
    server_version = "StandinWebApi/1.0"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.address_string(), fmt % args))

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_HEAD(self):
        self.handle_any("HEAD")

    def send(self, reply):
        self.send_response(reply.status)
        self.send_header("Content-Type", reply.content_type)
        self.send_header("Content-Length", str(len(reply.body)))
        for key, value in reply.headers.items():
            self.send_header(key, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(reply.body)

    def handle_any(self, method):
        state = self.server.state
        # The request line arrives as Latin-1; the client sends UTF-8.
        target = self.path.encode("latin-1").decode("utf-8", "replace")
        path, _, query = target.partition("?")
        length = int(self.headers.get("Content-Length", "0") or 0)
        if length > 0 and self.headers.get("Expect", "").lower() == "100-continue":
            # As an HTTP/1.1 server answers: a client that asks waits for
            # this before it sends the body (curl for a second, as it does
            # for a 1 MiB file).
            self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        body = self.rfile.read(length) if length > 0 else b""
        if len(body) < length:
            # The client went away part-way through its body: a real server
            # neither routes nor records such a request, and the client tries
            # again. Journalling it would show an upload that never happened.
            self.close_connection = True
            return
        req = standin.Request(method, path, query, body, self.headers, state)

        if path.startswith("/_standin/"):
            return self.send(self.journal_reply(req))
        if path.startswith("/files/") and method in ("GET", "HEAD"):
            return self.serve_file(req)
        if path.startswith("/uploads/") and method == "GET":
            data = state.uploads.get(path[len("/uploads/"):])
            if data is None:
                return self.send(standin.Reply(404, HTML_404, "text/html"))
            return self.send(standin.Reply(200, data, "application/octet-stream"))

        route = self.server.routes.get((method, path))
        if route is None and method == "HEAD":
            route = self.server.routes.get(("GET", path))
        if route is None:
            return self.send(standin.Reply(404, HTML_404, "text/html"))

        if req.headers.get("Content-Type", "").startswith("multipart/form-data"):
            self.parse_multipart(req)
        entry = {
            "method": method, "path": path, "query": query,
            "body": "" if req.files else body.decode("utf-8", "replace"),
            "values": req.values,
            "files": {k: {"filename": v[0], "size": len(v[1]), "md5": standin.md5_hex(v[1])}
                      for k, v in req.files.items()},
            "cookie": self.headers.get("Cookie", ""),
            "version_ok": bool(req.values.get("client_version")),
            "signature_ok": signature_ok(query, state.signing_text) if method == "GET" else None,
            # False for a held request whose client had given up when it was
            # released: no reply went out, the client sends it again.
            "answered": True,
            # The wall clock on arrival, for timing a class from outside.
            "received_at": time.time(),
        }
        if not self.record_and_hold(state, entry):
            self.close_connection = True
            return

        if route.need_version and not entry["version_ok"]:
            return self.send(standin.json_reply(
                standin.envelope(400, "client_version missing"), 400))
        if route.signed and not entry["signature_ok"]:
            return self.send(standin.json_reply(standin.envelope(403, "bad signature"), 403))

        fault = find_fault(req.values)
        slow_seconds = req.values.get("slow_seconds", SLOW_SECONDS)
        if not fault:
            with state.lock:
                fault, seconds = state.path_faults.get(path, ("", None))
            if seconds is not None:
                slow_seconds = seconds
        if fault == "close":
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if fault == "cut":
            # A reply that promises more than it sends, then ends.
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "4096")
            self.end_headers()
            self.wfile.write(b'{"img_path": "/uploads/')
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if fault in ("endless", "trickle"):
            # A 200 without a length that does not end: at full speed, or a
            # little faster than a client's low-speed check, until the client
            # goes (or a bound far past any client's, so the stand-in never
            # runs for ever).
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            piece, pause, most = ((b" " * 65536, 0, 512 << 20) if fault == "endless"
                                  else (b" " * 300, 0.25, 4 << 20))
            sent = 0
            try:
                self.wfile.write(b'{"img_path": "/uploads/')
                while sent < most:
                    self.wfile.write(piece)
                    self.wfile.flush()
                    sent += len(piece)
                    if pause:
                        time.sleep(pause)
            except OSError:
                pass  # the client gave up: what the fault is for
            return
        if fault == "slow":
            time.sleep(float(slow_seconds))
        elif fault in FAULTS:
            status, data, kind = FAULTS[fault]
            return self.send(standin.Reply(status, data, kind))

        result = route.handler(req)
        if not isinstance(result, standin.Reply):
            result = standin.json_reply(result)
        try:
            self.send(result)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up (a slow reply)

    def record_and_hold(self, state, entry):
        """Journals the request; while /_standin/hold is on, waits for the
        release. True when the reply may go out."""
        start = time.monotonic()
        with state.lock:
            held = state.holding
            if held:
                entry["answered"] = None
            state.journal.append(entry)
            del state.journal[:-state.journal_size]
            if not held:
                return True
            state.released.wait_for(lambda: not state.holding, timeout=600)
            entry["answered"] = time.monotonic() - start < HOLD_GIVE_UP_SECONDS
            return entry["answered"]

    def parse_multipart(self, req):
        head = ("Content-Type: %s\r\n\r\n" % req.headers["Content-Type"]).encode("latin-1")
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + req.body)
        if not message.is_multipart():
            return
        for part in message.iter_parts():
            name = part.get_param("name", header="content-disposition")
            if name is None:
                continue
            data = part.get_payload(decode=True) or b""
            filename = part.get_filename()
            if filename is None:
                req.values[name] = data.decode("utf-8", "replace")
            else:
                req.files[name] = (filename, data)

    def journal_reply(self, req):
        state = req.server
        if req.path == "/_standin/reset":
            with state.lock:
                state.journal.clear()
                state.counters.clear()
            return standin.json_reply({"code": 0})
        if req.path == "/_standin/fault":
            # A fault for every request to "path" until it is set again
            # (an empty "fault" clears it): a web API that turns slow and
            # recovers while the clients keep going.
            want = urllib.parse.unquote(req.params.get("path", ""))
            fault = req.params.get("fault", "")
            with state.lock:
                if fault:
                    state.path_faults[want] = (fault, req.params.get("slow_seconds"))
                else:
                    state.path_faults.pop(want, None)
            return standin.json_reply({"code": 0})
        if req.path == "/_standin/hold":
            # on=1: every reply of the web API waits until on=0 releases it
            # (a web API that stalls for as long as a test needs).
            with state.lock:
                state.holding = req.params.get("on", "") == "1"
                state.released.notify_all()
            return standin.json_reply({"code": 0})
        if req.path == "/_standin/release-update-list":
            with state.lock:
                state.update_list_held = False
                state.released.notify_all()
            return standin.json_reply({"code": 0})
        if req.path == "/_standin/requests":
            # The requests whose path equals "path" and whose query or body
            # contains "contains", oldest first.
            want = urllib.parse.unquote(req.params.get("path", ""))
            contains = urllib.parse.unquote(req.params.get("contains", ""))
            with state.lock:
                found = [e for e in state.journal
                         if (not want or e["path"] == want)
                         and (not contains or contains in e["query"] or contains in e["body"]
                              or any(contains in v for v in e["values"].values()))]
            return standin.json_reply({"code": 0, "data": found})
        return standin.Reply(404, HTML_404, "text/html")

    def serve_file(self, req):
        """/files/<name>: ranges honoured. fail=N&mode=M: the first N requests
        of this exact address fail with M (500, 404, or cut: the length of the
        whole file announced and half of it sent). slow=1: sent in small
        pieces, for aborts. hold=S: nothing is sent for S seconds, so a
        download stays under way while a test acts."""
        state = req.server
        name = req.path[len("/files/"):]
        data = FILES.get(name)
        if data is None:
            return self.send(standin.Reply(404, HTML_404, "text/html"))
        fail = int(req.params.get("fail", "0") or 0)
        mode = req.params.get("mode", "500")
        # Only a GET is an attempt; a HEAD before it sees the same state.
        if req.method == "GET":
            attempt = state.count(self.path)
        else:
            with state.lock:
                attempt = state.counters.get(self.path, 0) + 1
        state.record({"method": req.method, "path": req.path, "query": req.query, "body": "",
                      "values": req.params, "files": {}, "range": self.headers.get("Range", ""),
                      "attempt": attempt})
        start, end = 0, len(data) - 1
        ranged = self.headers.get("Range", "")
        if ranged.startswith("bytes="):
            first, _, last = ranged[len("bytes="):].partition("-")
            start = int(first or 0)
            if last:
                end = min(int(last), end)  # as nginx: an end past the file is clamped
            if start >= len(data) or start > end:
                return self.send(standin.Reply(416, b"", "text/plain",
                                               {"Content-Range": "bytes */%d" % len(data)}))
        part = data[start:end + 1]
        hold = float(req.params.get("hold", "0") or 0)
        if hold > 0:
            time.sleep(min(hold, 120))
        if attempt <= fail and mode in ("500", "404"):
            status = int(mode)
            return self.send(standin.Reply(status, HTML_ERROR if status == 500 else HTML_404,
                                           "text/html"))
        self.send_response(206 if ranged else 200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(part)))
        self.send_header("Accept-Ranges", "bytes")
        if ranged:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, len(data)))
        self.end_headers()
        if req.method == "HEAD":
            return
        try:
            if attempt <= fail and mode == "cut":
                self.wfile.write(part[:len(part) // 2])
                self.wfile.flush()
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            if req.params.get("slow"):
                for i in range(0, len(part), 4096):
                    self.wfile.write(part[i:i + 4096])
                    self.wfile.flush()
                    time.sleep(0.05)
                return
            self.wfile.write(part)
        except (BrokenPipeError, ConnectionResetError):
            pass


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--signing-text", default=os.environ.get(
        "STANDIN_SIGNING_TEXT", standin.DEFAULT_SIGNING_TEXT))
    parser.add_argument("--offer-update", action="store_true",
                        help="answer the update check with a newer version")
    parser.add_argument("--hold-update-list", action="store_true",
                        help="answer the update list once /_standin/release-update-list "
                             "is asked, so the updater's window can be watched")
    parser.add_argument("--port-file", default="")
    parser.add_argument("--journal-size", type=int, default=500,
                        help="requests the journal keeps (a benchmark under abuse "
                             "must not lose the ones it counts)")
    args = parser.parse_args()

    server = Server(("127.0.0.1", args.port), Handler)
    server.routes = load_routes(os.path.join(HERE, "routes"))
    server.state = standin.State(args.signing_text)
    server.state.offer_update = args.offer_update
    server.state.update_list_held = args.hold_update_list
    server.state.journal_size = args.journal_size
    server.state.port = server.server_address[1]
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % server.state.port)
        os.replace(tmp, args.port_file)
    print("stand-in web API on http://127.0.0.1:%d (%d routes)"
          % (server.state.port, len(server.routes)), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
