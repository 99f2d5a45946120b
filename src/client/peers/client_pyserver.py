"""client_pyserver.py <data dir> <port file>: a loopback HTTP server for the
client tests, built on Python's standard library only. It serves the shared
files of <data dir> (made there when missing).

  HEAD/GET /cut/big.bin   a GET without Range announces the whole length and
                          closes the connection after half of it; with Range
                          it answers 206 properly
  GET /chunked/big.bin    the file in chunked transfer coding, no length
  POST /echo              JSON about the request: method, Content-Type,
                          body length and MD5
  POST /upload            the multipart body parsed by Python's email parser:
                          JSON list of parts (name, filename, content type,
                          size, MD5)
  GET /reference          the /upload answer for `curl -F userfile=@sample.txt`
                          made with the real curl at start-up
  HEAD /nohead/S/big.bin  refused with status S and an error page (its length
                          announced); GET gives the whole file with 200
  HEAD /stall/big.bin     never answered (the connection is held for 60 s);
                          GET /stalled counts the HEADs held so far
"""
import email.parser
import email.policy
import hashlib
import http.server
import json
import os
import re
import subprocess
import sys
import threading
import time

# No __pycache__ in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import client_peer_data  # noqa: E402

WORK = sys.argv[1]
PORT_FILE = sys.argv[2]
if not os.path.exists(os.path.join(WORK, client_peer_data.BIG_NAME)):
    client_peer_data.populate(WORK)
BIG = open(os.path.join(WORK, client_peer_data.BIG_NAME), "rb").read()
reference = {}
ERROR_PAGE = b"<html><body><h1>request refused</h1></body></html>\n"
stalled = [0]
stalled_lock = threading.Lock()


def parse_multipart(content_type, body):
    head = ("Content-Type: %s\r\nMIME-Version: 1.0\r\n\r\n" % content_type).encode("latin-1")
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + body)
    parts = []
    if not message.is_multipart():
        return parts
    for part in message.iter_parts():
        data = part.get_payload(decode=True) or b""
        parts.append({
            "name": part.get_param("name", header="content-disposition"),
            "filename": part.get_filename(),
            "content_type": part.get_content_type(),
            "size": len(data),
            "md5": hashlib.md5(data).hexdigest(),
        })
    return parts


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s\n" % (fmt % args))

    def reply(self, status, body, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def body(self):
        length = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(length) if length else b""

    def do_HEAD(self):
        refused = re.match(r"/nohead/(\d{3})/big\.bin$", self.path)
        if refused:
            self.reply(int(refused.group(1)), ERROR_PAGE, "text/html")
        elif self.path == "/stall/big.bin":
            with stalled_lock:
                stalled[0] += 1
            time.sleep(60)
            self.close_connection = True
        elif self.path == "/cut/big.bin":
            self.send_response(200)
            self.send_header("Content-Length", str(len(BIG)))
            self.send_header("Accept-Ranges", "bytes")
            self.end_headers()
        elif self.path == "/chunked/big.bin":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
        else:
            self.reply(404, b"")

    def do_GET(self):
        if re.match(r"/nohead/\d{3}/big\.bin$", self.path):
            self.reply(200, BIG, "application/octet-stream")
        elif self.path == "/stalled":
            with stalled_lock:
                self.reply(200, str(stalled[0]).encode(), "text/plain")
        elif self.path == "/cut/big.bin":
            match = re.match(r"bytes=(\d+)-(\d*)$", self.headers.get("Range", ""))
            if match:
                first = int(match.group(1))
                last = min(int(match.group(2) or len(BIG) - 1), len(BIG) - 1)
                data = BIG[first:last + 1]
                self.send_response(206)
                self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, len(BIG)))
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
                return
            self.send_response(200)
            self.send_header("Content-Length", str(len(BIG)))
            self.end_headers()
            self.wfile.write(BIG[:len(BIG) // 2])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(2)
        elif self.path == "/chunked/big.bin":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(BIG), 65536):
                chunk = BIG[i:i + 65536]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            self.wfile.write(b"0\r\n\r\n")
        elif self.path == "/reference":
            self.reply(200, json.dumps(reference).encode())
        else:
            self.reply(404, b"not here")

    def do_POST(self):
        data = self.body()
        content_type = self.headers.get("Content-Type", "")
        if self.path == "/echo":
            self.reply(200, json.dumps({
                "method": self.command, "content_type": content_type,
                "length": len(data), "md5": hashlib.md5(data).hexdigest()}).encode())
        elif self.path == "/upload":
            self.reply(200, json.dumps({
                "form": content_type.split(";")[0],
                "parts": parse_multipart(content_type, data)}).encode())
        else:
            self.reply(404, b"not here")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
port = server.server_address[1]
threading.Thread(target=server.serve_forever, daemon=True).start()
# The reference upload: the real curl command line sends the sample file.
sample = os.path.join(WORK, client_peer_data.SAMPLE_NAME)
out = subprocess.run(["curl", "-s", "-F", "userfile=@" + sample,
                      "http://127.0.0.1:%d/upload" % port],
                     capture_output=True, check=True, timeout=30).stdout
reference.update(json.loads(out))
with open(PORT_FILE + ".tmp", "w") as f:
    f.write("%d\n" % port)
os.replace(PORT_FILE + ".tmp", PORT_FILE)
threading.Event().wait()
