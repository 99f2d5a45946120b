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
  loss         through a link that drops about 20 % of the datagrams each
               way in runs, by a seeded schedule: what a copy of got through is
               handed on exactly once, and each of the server's packets is
               acknowledged or, after six copies, reported lost once
  two-address  a session opened on the second address's socket is answered
               from exactly that socket
"""
import os
import random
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


class LossSchedule:
    """Which copies of a datagram the link drops, fixed in advance for each
    (direction, kind, ackid): the copies of one datagram are dropped or
    passed by a two-state chain (the first dropped with probability 0.07,
    after a drop the next with 0.87, after a pass with 0.04), drawn from a
    generator seeded with the seed and the key. Losses come in runs, so the
    resends of one packet are lost together as on a link that fails for
    seconds, and about a fifth of all datagrams on the link are lost (the
    resends that the runs provoke included). A decision depends only on how
    many copies of the same datagram came before, not on timing, so every
    run loses the same copies."""
    FIRST, AFTER_DROP, AFTER_PASS = 0.07, 0.87, 0.04

    def __init__(self, seed):
        self.seed = seed
        self.plans = {}

    def dropped(self, key, copy):
        plan = self.plans.get(key)
        if plan is None:
            rng = random.Random("%d/%s/%s/%d" % ((self.seed,) + key))
            plan, dropping = [], rng.random() < self.FIRST
            for _ in range(64):
                plan.append(dropping)
                dropping = rng.random() < (self.AFTER_DROP if dropping else self.AFTER_PASS)
            self.plans[key] = plan
        return plan[copy] if copy < len(plan) else False


UP, DOWN = 0, 1  # client to server, server to client


class LossyLink:
    """A relay between one client and the server that loses datagrams by a
    LossSchedule, and records for every (direction, kind, ackid) the fate of
    each copy in order: True passed, False dropped. Kind "ack" is a 24-byte
    acknowledgement, "packet" any 1400-byte datagram."""

    def __init__(self, server, seed):
        self.server = server
        self.schedule = LossSchedule(seed)
        self.front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.front.bind(("192.0.2.1", 0))
        self.back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.back.bind(("192.0.2.1", 0))
        self.client = None
        self.lock = threading.Lock()
        self.fates = {}
        self.running = True
        self.threads = [threading.Thread(target=self.pump, args=(UP,), daemon=True),
                        threading.Thread(target=self.pump, args=(DOWN,), daemon=True)]
        for t in self.threads:
            t.start()

    def address(self):
        return self.front.getsockname()

    def copies(self, direction, kind, ackid):
        with self.lock:
            return list(self.fates.get((direction, kind, ackid), []))

    def passed(self, direction, kind, ackid):
        return any(self.copies(direction, kind, ackid))

    def totals(self):
        with self.lock:
            fates = [f for copies in self.fates.values() for f in copies]
        return len(fates), fates.count(False)

    def pump(self, direction):
        source = self.front if direction == UP else self.back
        source.settimeout(0.2)
        while self.running:
            try:
                data, sender = source.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            if direction == UP:
                self.client = sender
            packet = parse(data)
            if packet is None:
                continue
            key = (direction, "ack" if len(data) == 24 else "packet", packet["ackid"])
            with self.lock:
                copies = self.fates.setdefault(key, [])
                dropped = self.schedule.dropped(key, len(copies))
                copies.append(not dropped)
            if dropped:
                continue
            if direction == UP:
                self.back.sendto(data, self.server)
            elif self.client:
                self.front.sendto(data, self.client)

    def close(self):
        self.running = False
        for t in self.threads:
            t.join()
        self.front.close()
        self.back.close()


class LossyClient:
    """A client behind the lossy link: one thread takes in everything the
    server sends, acknowledges the server's packets (every copy, as a client
    does) and notes the acknowledgements it receives."""

    def __init__(self, sid, relay):
        self.sid, self.relay = sid, relay
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("0.0.0.0", 0))
        self.sock.settimeout(0.1)
        self.changed = threading.Condition()
        self.acks = set()
        self.received = {}  # the server's packets: ackid -> copies taken in
        self.running = True
        self.thread = threading.Thread(target=self.listen, daemon=True)
        self.thread.start()

    def listen(self):
        while self.running:
            try:
                data, _ = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            packet = parse(data)
            if packet is None:
                continue
            if len(data) == 24 and packet["cmd"] == ACKNOWLEDGE:
                with self.changed:
                    self.acks.add(packet["ackid"])
                    self.changed.notify_all()
            elif len(data) == 1400 and packet["cmd"] > 0:
                self.sock.sendto(ACK.pack(ACKNOWLEDGE, packet["ackid"], int(time.time()), self.sid),
                                 self.relay)
                with self.changed:
                    self.received[packet["ackid"]] = self.received.get(packet["ackid"], 0) + 1

    def send_reliably(self, packet_bytes, ackid):
        """The client's rule (send_reliably above) with the acknowledgements
        taken in by the listening thread: the resends it took, or -1."""
        for resends in range(6):
            self.sock.sendto(packet_bytes, self.relay)
            deadline = time.monotonic() + 0.2 * (resends + 1)
            with self.changed:
                while ackid not in self.acks:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        break
                    self.changed.wait(left)
                if ackid in self.acks:
                    return resends
        return -1

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()


def lead(copies):
    """Copies dropped before the first that passed (all of them when none did)."""
    return copies.index(True) if True in copies else len(copies)


def lossy(events_path, server, seed=3847, count=80):
    """Each side's reliable packets through a link that loses about 20 % of all
    datagrams, in runs, by a seeded schedule: what the retry limit can get
    through is taken in exactly once, what it cannot is given up and, on the
    server's side, reported. The link's record of each copy is the measure.
    The seed is one whose schedule has every kind of loss listed below and
    no server packet whose sixth copy is the first acknowledged one (the
    server gives a packet up one send pass after its sixth copy, so that
    acknowledgement would race the report)."""
    link = LossyLink(server, seed)
    sid = b"PYLOSSY00001"
    client = LossyClient(sid, link.address())
    connect = datagram(CONNECT, 1, sid, stamp=1)
    # The first connect only opens the session; the resends complete it.
    client.sock.sendto(connect, link.address())
    time.sleep(0.3)
    if client.send_reliably(connect, 1) < 0:
        check("loss: connect acknowledged within the retry limit", False,
              link.copies(UP, "packet", 1))
        client.close()
        link.close()
        return
    outcome = {}
    for i in range(count):
        ackid = 2 + i
        message = datagram(MESSAGE, ackid, sid, b"push m%d" % ackid)
        outcome[ackid] = client.send_reliably(message, ackid)
    mine = lambda: [e for e in events(events_path) if e.startswith("message PYLOSSY00001 ")]
    reached = [k for k in outcome if link.passed(UP, "packet", k)]
    # The server gives each of its packets up at most 3.2 s after it queued it.
    pushed = [100000 + k for k in reached]
    # Once the silent session is dropped nothing more of it can come: no
    # resend, no report, no late message.
    check("loss: the session is dropped once the client falls silent",
          wait_for(lambda: "disconnect PYLOSSY00001" in events(events_path), 25))
    got, log = mine(), events(events_path)

    # Client to server: every message of which a copy reached the server is
    # handed on once, in order, and no other.
    expected = ["message PYLOSSY00001 %d push m%d" % (k, k) for k in reached]
    check("loss: what reached the server is handed on exactly once, in order, and nothing else",
          got == expected,
          {"twice": sorted({e for e in got if got.count(e) > 1})[:5],
           "missing": [e for e in expected if e not in got][:5],
           "invented": [e for e in got if e not in expected][:5]})
    wrong = [k for k in outcome if (outcome[k] >= 0) != link.passed(DOWN, "ack", k)]
    check("loss: a message is acknowledged exactly when an acknowledgement got through", not wrong,
          wrong)
    # Server to client: sent once and resent at most five times; a packet
    # whose acknowledgement got through is not reported, every other one is
    # reported lost once, after its sixth copy.
    too_many = [j for j in pushed if len(link.copies(DOWN, "packet", j)) > 6]
    check("loss: the server sends each packet at most six times", not too_many,
          [(j, link.copies(DOWN, "packet", j)) for j in too_many[:3]])
    wrong = []
    for j in pushed:
        acked = link.passed(UP, "ack", j)
        reports = log.count("lost %d" % j)
        if (acked and reports != 0) or (not acked and (reports != 1 or
                                                       len(link.copies(DOWN, "packet", j)) != 6)):
            wrong.append((j, reports, link.copies(DOWN, "packet", j), link.copies(UP, "ack", j)))
    check("loss: the server reports a packet lost exactly when no acknowledgement got through, "
          "once, after six copies", not wrong, wrong[:4])
    unknown = [e for e in log if e.startswith("lost ") and int(e.split()[1]) not in pushed]
    check("loss: no other packet is reported lost", not unknown, unknown)
    check("loss: the client took in each packet of the server that got through",
          all((j in client.received) == link.passed(DOWN, "packet", j) for j in pushed),
          {j: (client.received.get(j), link.copies(DOWN, "packet", j)) for j in pushed[:3]})

    # The schedule must have stressed the retry limit both ways: runs of
    # three or more lost copies that the resends overcame, datagrams lost six
    # times in a row, and packets that arrived while every acknowledgement was
    # lost (handed on, yet given up by their sender).
    kinds = {
        "message through after a run of 3+": [k for k in outcome if outcome[k] >= 0 and
                                               lead(link.copies(UP, "packet", k)) >= 3],
        "message never reached the server": [k for k in outcome if k not in reached],
        "message handed on, every ack lost": [k for k in reached if outcome[k] < 0],
        "server packet through after a run of 3+": [
            j for j in pushed
            if link.passed(UP, "ack", j) and lead(link.copies(DOWN, "packet", j)) >= 3],
        "server packet never reached the client": [
            j for j in pushed if not link.passed(DOWN, "packet", j)],
        "server packet taken in, every ack lost": [
            j for j in pushed if link.passed(DOWN, "packet", j) and not link.passed(UP, "ack", j)],
    }
    check("loss: the schedule lost runs of copies, whole packets and every acknowledgement of some",
          all(kinds.values()), kinds)
    total, dropped = link.totals()
    check("loss: the link lost about a fifth of all datagrams",
          0.15 <= dropped / max(total, 1) <= 0.25, (dropped, total))
    print("loss: seed %d, %d of %d datagrams dropped (%.0f %%); %s" %
          (seed, dropped, total, 100.0 * dropped / max(total, 1),
           ", ".join("%s: %d" % (k, len(v)) for k, v in kinds.items())), flush=True)
    client.close()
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
