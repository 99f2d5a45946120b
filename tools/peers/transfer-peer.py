#!/usr/bin/env python3
"""transfer-peer.py <port file>: a loopback HTTP server for the multi-block
downloader's tests. File bytes are i % 251 at offset i, as in net-nginx.

  GET /m<k>/file/<size>            ranges answered with 206 and Content-Range
                                   (any <k>: mirrors of one file)
  GET /ignore-range/file/<size>    200 and the whole file, whatever the Range
  GET /wrong-range/file/<size>     206 whose Content-Range always starts at 0
  GET /split/file/<size>           as /m, headers sent a few bytes per write
  GET /cut/file/<size>             size queries answer; blocks send half, close
  GET /brief/file/<size>           size queries answer; blocks send at most
                                   64 KiB of their range, then close (for
                                   sizes no disk holds)
  GET /slow/file/<size>            as /m, 64 KiB every 50 ms
  GET /stall/file/<size>           blocks get their headers, then nothing for 60 s
  GET /chunked/file/<size>         as /m, block bodies sent chunked (no length)
  GET /chunked-after-identity/file/<size>  as /chunked, the head naming the
                                   identity coding first
  GET /understated/file/<size>     size queries say <size>; block replies say
                                   the file has twice as many bytes
  GET /short-range/file/<size>     206 stating the first half of the range asked
                                   for (Content-Range and Content-Length), then
                                   that half and other bytes for the rest
  GET /short-length/file/<size>    206 stating the whole range but a
                                   Content-Length of half of it, then that
                                   half and other bytes for the rest
  GET /interim/file/<size>         as /m, every reply after two interim
                                   replies (100 Continue, 103 with a field)
  GET /interim-flood/file/<size>   as /m, every reply after 100 interim ones
  GET /redirect/<size>/<n>         302 chain of n relative hops to /m1/file
  GET /loop                        302 to itself, for ever
  GET|POST /secret/<key>/<what>?<q> the URL-transforming library's stand-in
                                   transform (platform/urlencrypt): the query
                                   is decoded with <key>, 400 when it does not
                                   decode; <what> is echo (the request line's
                                   method and decoded target, and a POST's
                                   body, encoded back with <key>), list (a
                                   download list of two FILE entries, encoded),
                                   empty (200 and no bytes) or plain (200 and a
                                   text that is not encoded)
  anything else                    404 Not Found
"""
import http.server
import re
import socketserver
import sys
import time

BLOCK = bytes(range(251)) * 4096


def pattern(offset, length):
    out = bytearray()
    while length > 0:
        start = offset % 251
        take = min(length, len(BLOCK) - start)
        out += BLOCK[start:start + take]
        offset += take
        length -= take
    return bytes(out)


def key_stream(key, index):
    return ((key + 1) * 0x9E37 + index * 0x3B9) & 0xFFFFFFFF


def decode_text(key, text):
    if len(text) % 4:
        return None
    try:
        units = [int(text[i:i + 4], 16) for i in range(0, len(text), 4)]
    except ValueError:
        return None
    return "".join(chr((u ^ key_stream(key, i)) & 0xFFFF) for i, u in enumerate(units))


def encode_data(key, data):
    return "".join(f"{(b ^ key_stream(key, i)) & 0xFF:02x}" for i, b in enumerate(data)).encode()


SECRET_LIST = (b"<?xml version=\"1.0\"?>\n<FILE><DownloadUrl>http://h/a.bin</DownloadUrl>"
               b"<Md5>ABC</Md5><FileSize>5000</FileSize></FILE>\n"
               b"<FILE><DownloadUrl>http://h/b.bin</DownloadUrl><FileSize>7</FileSize></FILE>\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def head_bytes(self, status, reason, headers):
        text = f"HTTP/1.1 {status} {reason}\r\n"
        for name, value in headers:
            text += f"{name}: {value}\r\n"
        return (text + "\r\n").encode()

    def send_raw(self, data, split=False, pause=0.0, chunk=65536):
        step = 3 if split else chunk
        for i in range(0, len(data), step):
            self.wfile.write(data[i:i + step])
            self.wfile.flush()
            if split or pause:
                time.sleep(pause or 0.01)

    def secret(self, method, body=b""):
        m = re.fullmatch(r"/secret/(\d+)/([a-z]+)\?(.*)", self.path)
        decoded = decode_text(int(m.group(1)), m.group(3)) if m else None
        if decoded is None:
            reply = b"400 Bad Request"
            self.send_raw(self.head_bytes(400, "Bad Request", [("Content-Length", len(reply))]) + reply)
            return
        key, what = int(m.group(1)), m.group(2)
        if what == "empty":
            self.send_raw(self.head_bytes(200, "OK", [("Connection", "close")]))
            self.close_connection = True
            return
        if what == "plain":
            reply = b"plain reply"
        elif what == "list":
            reply = encode_data(key, SECRET_LIST)
        else:
            target = self.path[:self.path.index("?") + 1] + decoded
            reply = encode_data(key, f"{method} {target}".encode() + (b" " + body if body else b""))
        self.send_raw(self.head_bytes(200, "OK", [("Content-Length", len(reply))]) + reply)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        self.secret("POST", self.rfile.read(length))

    def do_GET(self):
        if self.path.startswith("/secret/"):
            self.secret("GET")
            return
        m = re.fullmatch(r"/redirect/(\d+)/(\d+)", self.path)
        if m:
            size, hops = m.group(1), int(m.group(2))
            target = f"{hops - 1}" if hops > 1 else f"/m1/file/{size}"
            self.send_raw(self.head_bytes(302, "Found", [("Location", target), ("Content-Length", "0")]))
            return
        if self.path == "/loop":
            self.send_raw(self.head_bytes(302, "Found", [("Location", "/loop"), ("Content-Length", "0")]))
            return
        m = re.fullmatch(r"/([a-z0-9-]+)/file/(\d+)", self.path)
        if not m:
            body = b"404 Not Found"
            self.send_raw(self.head_bytes(404, "Not Found", [("Content-Length", len(body))]) + body)
            return
        kind, size = m.group(1), int(m.group(2))
        interim = b""
        if kind == "interim":
            interim = b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n"
        elif kind == "interim-flood":
            interim = b"HTTP/1.1 100 Continue\r\n\r\n" * 100
        rng = self.headers.get("Range")
        if rng is None or kind == "ignore-range":
            headers = [("Content-Length", size), ("Accept-Ranges", "bytes")]
            self.send_raw(interim + self.head_bytes(200, "OK", headers))
            self.send_raw(pattern(0, size) if rng is not None or kind == "ignore-range" else b"")
            if rng is None and kind != "ignore-range":
                self.close_connection = True
            return
        rm = re.fullmatch(r"bytes=(\d+)-(\d+)", rng)
        first, last = int(rm.group(1)), min(int(rm.group(2)), size - 1)
        length = last - first + 1
        shown = 0 if kind == "wrong-range" else first
        total = 2 * size if kind == "understated" else size
        stated = max(1, length // 2) if kind in ("short-range", "short-length") else length
        ranged = stated if kind == "short-range" else length
        headers = [("Content-Length", stated),
                   ("Content-Range", f"bytes {shown}-{shown + ranged - 1}/{total}")]
        if kind in ("short-range", "short-length"):
            # What follows the stated bytes on the connection is no part of
            # the file: a reply of its own, as a pipelining server sends.
            rest = length - stated
            after = (b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n" * (rest // 38 + 1))[:rest]
            self.send_raw(interim + self.head_bytes(206, "Partial Content", headers) +
                          pattern(first, stated) + after)
            return
        if kind in ("chunked", "chunked-after-identity"):
            headers[0] = ("Transfer-Encoding", "chunked")
            if kind == "chunked-after-identity":
                headers.insert(0, ("Transfer-Encoding", "identity"))
            body = pattern(first, length)
            framed = bytearray()
            for i in range(0, len(body), 65536):
                part = body[i:i + 65536]
                framed += f"{len(part):x}\r\n".encode() + part + b"\r\n"
            framed += b"0\r\n\r\n"
            self.send_raw(self.head_bytes(206, "Partial Content", headers) + bytes(framed))
            return
        head = interim + self.head_bytes(206, "Partial Content", headers)
        if kind == "split":
            self.send_raw(head, split=True)
        else:
            self.send_raw(head)
        if kind == "stall":
            time.sleep(60)
            return
        if kind == "brief":
            self.send_raw(pattern(first, min(length, 65536)))
            self.close_connection = True
            return
        if kind == "cut":
            self.send_raw(pattern(first, length // 2))
            self.close_connection = True
            return
        pause = 0.05 if kind == "slow" else 0.0
        self.send_raw(pattern(first, length), pause=pause)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    import os
    os.replace(sys.argv[1] + ".tmp", sys.argv[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
