#!/usr/bin/env python3
"""udp_peers.py EVENTS PORT ADDRESS2: classroom peers that share no code with
the teacher's UDP server, written from the datagram layout alone, against
the server engine run by qv_udp_server_driver (which writes what it reports
to EVENTS). Runs inside the test network namespace (192.0.2.1 on one link,
ADDRESS2 on another).

The datagram: 1400 bytes, little-endian 32-bit signed integers:
  0 cmd, 4 ackid, 8 stamp, 12 session id (12 bytes, NUL-padded),
  24 extra1, 28 extra2, 32 extra3, 36 payload (NUL-terminated, 1364 bytes);
an acknowledgement is the first 24 bytes only.
Commands: 1000 announce, 1002 heartbeat, 1003 ack, 1004 connect, 1005 message.

Checks, each printed as "ok <what>" or "FAIL <what>: <why>"; exits 1 on any
failure:
  student      the first connect is not acknowledged, its resend is; a
               repeated message is acknowledged each time, reported once;
               11 s of silence give one disconnect
  teacher      a second teacher's announcement (another uuid) is heard
  loss         through a link that drops every fifth datagram each way (20 %),
               every message is acknowledged within the retry limit and
               handed on once
  two-address  a session opened on the second address's socket is answered
               from exactly that socket
"""
import os
import socket
import struct
import sys
import threading
import time

LAYOUT = struct.Struct("<iii12siii1364s")
ACK = struct.Struct("<iii12s")
assert LAYOUT.size == 1400 and ACK.size == 24

ANNOUNCE, HEARTBEAT, ACKNOWLEDGE, CONNECT, MESSAGE = 1000, 1002, 1003, 1004, 1005
failures = []


def check(what, ok, why=""):
    print(("ok %s" % what) if ok else ("FAIL %s: %s" % (what, why)), flush=True)
    if not ok:
        failures.append(what)


def datagram(cmd, ackid, session, payload=b"", stamp=0, extras=(0, 1, 1)):
    return LAYOUT.pack(cmd, ackid, stamp, session, *extras, payload)


def parse(data):
    if len(data) == 1400:
        cmd, ackid, stamp, session, e1, e2, e3, payload = LAYOUT.unpack(data)
        return {"cmd": cmd, "ackid": ackid, "stamp": stamp, "session": session,
                "extras": (e1, e2, e3), "payload": payload.split(b"\0", 1)[0]}
    if len(data) == 24:
        cmd, ackid, stamp, session = ACK.unpack(data)
        return {"cmd": cmd, "ackid": ackid, "stamp": stamp, "session": session}
    return None


def events(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return [line.rstrip("\n") for line in f]
    except OSError:
        return []


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


def receive(sock, seconds):
    """The next datagram and its source within `seconds`, or (None, None)."""
    sock.settimeout(seconds)
    try:
        return sock.recvfrom(2048)
    except socket.timeout:
        return None, None


def receive_ack(sock, ackid, seconds, source=None):
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        data, sender = receive(sock, left)
        if data is None:
            return None
        packet = parse(data)
        if packet and len(data) == 24 and packet["cmd"] == ACKNOWLEDGE and \
                packet["ackid"] == ackid and (source is None or sender == source):
            return packet, sender


def send_reliably(sock, packet_bytes, ackid, server):
    """The client's rule: sent, then resent after 200, 400, ... 1000 ms at
    most five times. The number of resends it took, or -1 (lost)."""
    for resends in range(6):
        sock.sendto(packet_bytes, server)
        if receive_ack(sock, ackid, 0.2 * (resends + 1)):
            return resends
    return -1


def first_announcement(port, seconds=5):
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    listener.bind(("0.0.0.0", port))
    found = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        data, sender = receive(listener, deadline - time.monotonic())
        if data is None:
            break
        found.append((data, sender))
        if len({s for _, s in found}) >= 2:
            break
    listener.close()
    return found


def student(events_path, server):
    sid = b"PYSTUDENT001"  # twelve bytes: no terminator on the wire
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("0.0.0.0", 0))
    connect = datagram(CONNECT, 1, sid, stamp=1)
    sock.sendto(connect, server)
    check("student: the first connect is not acknowledged", receive_ack(sock, 1, 0.6) is None)
    sock.sendto(connect, server)
    got = receive_ack(sock, 1, 2)
    check("student: the resent connect is acknowledged", got is not None, "no ack")
    if got:
        ack, sender = got
        check("student: the acknowledgement names the session",
              ack["session"] == sid and sender == server, repr((ack, sender)))
        # The server's clock is local time in seconds; the namespace's local
        # time is within a day of UTC.
        check("student: the acknowledgement carries the server's clock",
              abs(ack["stamp"] - time.time()) < 86400 + 60, ack["stamp"])
    message = datagram(MESSAGE, 2, sid, b"hello from python")
    acks = 0
    for _ in range(3):
        sock.sendto(message, server)
        if receive_ack(sock, 2, 2):
            acks += 1
    check("student: a repeated message is acknowledged every time", acks == 3, acks)
    mine = lambda: [e for e in events(events_path) if "PYSTUDENT001" in e]
    wait_for(lambda: len(mine()) >= 2, 3)
    time.sleep(0.5)
    check("student: connect and message reported once each",
          mine() == ["bind PYSTUDENT001 192.0.2.1", "message PYSTUDENT001 2 hello from python"],
          mine())
    # 11 s of silence: dropped at the next activity check, once.
    wait_for(lambda: "disconnect PYSTUDENT001" in mine(), 18)
    time.sleep(3.5)
    check("student: silence gives one disconnect",
          mine().count("disconnect PYSTUDENT001") == 1, mine())
    sock.sendto(datagram(HEARTBEAT, 3, sid, extras=(0, 1, 0)), server)
    check("student: a dropped session's heartbeat goes unanswered", receive_ack(sock, 3, 1) is None)
    sock.close()


def second_teacher(events_path, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.bind(("192.0.2.1", 0))
    text = ('"server_version":"9.9.9.9","local_server_port":"9183","agent_req_port":"9500",'
            '"agent_download_port":"9501","agent_upload_port":"9502",'
            '"server_uuid":"PYTHON-SECOND-TEACHER"').encode()
    sock.sendto(datagram(ANNOUNCE, 1, b"", text, stamp=1), ("255.255.255.255", port + 1))
    heard = lambda: [e for e in events(events_path)
                     if e.startswith("monitor ") and "PYTHON-SECOND-TEACHER" in e]
    check("teacher: a second teacher's announcement is heard", wait_for(heard, 3),
          events(events_path)[-5:])
    sock.close()


class LossyLink:
    """A relay between one client and the server that drops every fifth
    datagram in each direction: 20 % loss, the same on every run."""

    def __init__(self, server):
        self.server = server
        self.front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.front.bind(("192.0.2.1", 0))
        self.back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.back.bind(("192.0.2.1", 0))
        self.client = None
        self.counts = [0, 0]
        self.dropped = [0, 0]
        self.running = True
        self.threads = [threading.Thread(target=self.pump, args=(0,), daemon=True),
                        threading.Thread(target=self.pump, args=(1,), daemon=True)]
        for t in self.threads:
            t.start()

    def address(self):
        return self.front.getsockname()

    def pump(self, direction):
        source = self.front if direction == 0 else self.back
        source.settimeout(0.2)
        while self.running:
            try:
                data, sender = source.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            if direction == 0:
                self.client = sender
            self.counts[direction] += 1
            if self.counts[direction] % 5 == 0:
                self.dropped[direction] += 1
                continue
            if direction == 0:
                self.back.sendto(data, self.server)
            elif self.client:
                self.front.sendto(data, self.client)

    def close(self):
        self.running = False
        for t in self.threads:
            t.join()
        self.front.close()
        self.back.close()


def lossy(events_path, server):
    link = LossyLink(server)
    sid = b"PYLOSSY00001"
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("0.0.0.0", 0))
    relay = link.address()
    connect = datagram(CONNECT, 1, sid, stamp=1)
    # The first connect only opens the session; the resends complete it.
    sock.sendto(connect, relay)
    time.sleep(0.3)
    check("loss: connect acknowledged within the retry limit",
          send_reliably(sock, connect, 1, relay) >= 0)
    worst, lost = 0, []
    count = 40
    for i in range(count):
        ackid = 2 + i
        resends = send_reliably(sock, datagram(MESSAGE, ackid, sid, b"m%d" % ackid), ackid, relay)
        if resends < 0:
            lost.append(ackid)
        worst = max(worst, resends)
    check("loss: every message acknowledged within the retry limit", not lost, lost)
    mine = lambda: [e for e in events(events_path) if e.startswith("message PYLOSSY00001 ")]
    wait_for(lambda: len(mine()) >= count, 3)
    time.sleep(0.5)
    expected = ["message PYLOSSY00001 %d m%d" % (2 + i, 2 + i) for i in range(count)]
    check("loss: every message handed on once, in order", mine() == expected,
          [e for e in mine() if mine().count(e) > 1][:5] or len(mine()))
    check("loss: the link did drop datagrams both ways", link.dropped[0] > 0 and link.dropped[1] > 0,
          link.dropped)
    print("loss: %d and %d datagrams dropped, worst message took %d resends"
          % (link.dropped[0], link.dropped[1], worst), flush=True)
    sock.close()
    link.close()


def two_addresses(events_path, sources, second):
    on_second = [s for s in sources if s[0] == second]
    check("two-address: announcements come from both addresses",
          len({s[0] for s in sources}) == 2 and on_second, sources)
    if not on_second:
        return
    server = on_second[0]
    sid = b"PYSECONDADDR"
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("0.0.0.0", 0))
    connect = datagram(CONNECT, 1, sid, stamp=1)
    sock.sendto(connect, server)
    time.sleep(0.3)
    sock.sendto(connect, server)
    got = receive_ack(sock, 1, 2)
    check("two-address: the session answers through its own socket",
          got is not None and got[1] == server, got)
    sock.sendto(datagram(HEARTBEAT, 2, sid, extras=(0, 1, 0)), server)
    got = receive_ack(sock, 2, 2)
    check("two-address: and keeps doing so", got is not None and got[1] == server, got)
    sock.close()


def main():
    events_path, port, second = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    if not wait_for(lambda: "ready" in events(events_path), 60):
        check("driver ready", False, "no ready line")
        return 1
    found = first_announcement(port)
    check("announcement: heard", bool(found))
    if not found:
        return 1
    data, _ = found[0]
    packet = parse(data)
    check("announcement: 1400 bytes, cmd 1000, no session, extras 0 1 1",
          len(data) == 1400 and packet["cmd"] == ANNOUNCE and packet["session"] == b"\0" * 12
          and packet["extras"] == (0, 1, 1), packet)
    check("announcement: names the server's uuid and ports",
          b'"server_uuid":"DRIVER00-0000-4000-8000-000000000001"' in packet["payload"]
          and b'"local_server_port":"9183"' in packet["payload"], packet["payload"])
    sources = [s for _, s in found]
    first = [s for s in sources if s[0] == "192.0.2.1"]
    if not first:
        check("announcement: from 192.0.2.1", False, sources)
        return 1
    threads = [threading.Thread(target=student, args=(events_path, first[0])),
               threading.Thread(target=second_teacher, args=(events_path, port)),
               threading.Thread(target=lossy, args=(events_path, first[0])),
               threading.Thread(target=two_addresses, args=(events_path, sources, second))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
