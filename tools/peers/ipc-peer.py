#!/usr/bin/env python3
"""ipc-peer.py <port file>: a loopback server of the IPC wire format, for
ZNIpcClient's tests. Every message is a 528-byte little-endian header (size,
reply wanted, data size, data value, 256 UTF-16 characters of function name)
followed by the announced data bytes. The function name picks the answer:

  echo      the data back (and the data value in the reply header)
  empty     a reply header announcing no data
  sink      nothing, even when a reply is wanted
  cut       20 bytes of a reply header, then the connection closes
  huge      a reply header announcing 0x7fffffff bytes, then nothing
  log       "<data size> <data value> <wanted>" of the last message, as data
Requests whose header size is not 528 close the connection.
"""
import socketserver
import struct
import sys
import os

HEAD = struct.Struct("<IIII512s")


def read_exact(sock, n):
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return bytes(data)


def reply_head(size, value=0):
    return HEAD.pack(528, 0, size, value, b"\0" * 512)


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        last = "none"
        while True:
            raw = read_exact(sock, 528)
            if raw is None:
                return
            size, want, count, value, name = HEAD.unpack(raw)
            if size != 528:
                return
            name = name.decode("utf-16-le").split("\0", 1)[0]
            data = read_exact(sock, count) if count else b""
            if data is None:
                return
            record = f"{count} {value} {want}"
            if name == "log":
                body = last.encode()
                sock.sendall(reply_head(len(body)) + body)
            elif name == "echo":
                if want:
                    sock.sendall(reply_head(len(data), value) + data)
            elif name == "empty":
                if want:
                    sock.sendall(reply_head(0))
            elif name == "cut":
                sock.sendall(reply_head(4)[:20])
                return
            elif name == "huge":
                sock.sendall(reply_head(0x7FFFFFFF))
            last = record


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(sys.argv[1] + ".tmp", sys.argv[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
