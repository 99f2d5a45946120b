#!/usr/bin/env python3
"""Benchmark of the classroom's local server beside one abusive machine (run
by the `bench` target, never in CI). Rounds with and without the abuser take
turns, each on a fresh host process (qv_paper_bench_host, its paper cached
as during an exam), so each round's peak memory is its own:

  the class: 60 students (students.py) each fetch the paper, upload a 1 MiB
  recording and post a result, from 127.0.0.1;

  the abuser, from 127.0.0.2, for ABUSE_SECONDS at its own full speed and
  starting LEAD_SECONDS before the class: junk results (every tenth an
  exact repeat), repeated uploads of one 256 KiB file, paper requests naming
  other records, and connections opened and never used.

Figures per round: the class's p99 and slowest paper fetch, the seconds
from the class's start to the last real result at the stand-in web API,
and the host's peak working set and peak committed bytes. Every real result
must reach the web API exactly once (checked after the host's queue has
emptied), or the round fails instead of giving a figure.

Usage: abuse_bench.py <wine-run> <host.exe> <work dir> <students.py>
                      <stand-in server.py> [--rounds N] [--kinds K,K..[/K,K..]]
       abuse_bench.py --abuser PORT SECONDS [K,K..]   (the abusive machine alone)
--kinds picks what the abuser does (results, uploads, papers, idle; all by
default), to tell which of them costs the class what. Several sets split by
"/" are measured in one run: each round has one class-alone run and one run
per set, in an order that turns from round to round, so the machine's other
load falls on every set alike. --host-b names a second build of the host,
measured in the same rounds (each against its own class-alone runs), so a
change can be compared with the code before it under the same load.
--own-addresses gives every student an address of its own, as in a
classroom, where the class otherwise shares 127.0.0.1.
--timeout is the seconds a student waits for a connection or a reply
(TIMEOUT by default). The class's 60 recordings arrive at once and the host
reads them side by side, a few KiB per connection per turn of its loop, so
every upload is answered at about the same time, near the end of the whole
intake: on a loaded machine that passes half a minute for the class alone,
and a shorter wait would fail the round for the machine's load rather than
for the host. A reply slower than the wait still fails the round; the
slowest reply and connection of the class are figures of each round, as is
the count of connections the kernel dropped because the host's queue of
connections to accept was full (machine-wide, "listen_overflows").
"""
import argparse
import http.client
import importlib.util
import json
import os
import random
import resource
import select
import shutil
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.request

STUDENTS = 60
RECORDING_BYTES = 1 << 20
ABUSE_SECONDS = 60
LEAD_SECONDS = 5
ABUSER_ADDRESS = "127.0.0.2"
JUNK_UPLOAD_BYTES = 256 << 10
KINDS = ("results", "uploads", "papers", "idle")
TIMEOUT = 300


class BenchFailure(Exception):
    pass


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise BenchFailure("timed out waiting for " + what)
        time.sleep(0.1)


# ---------------------------------------------------------------- the abuser

def abuser(port, seconds, kinds):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    deadline = time.monotonic() + seconds
    counts = {}
    lock = threading.Lock()

    def count(key, n=1):
        with lock:
            counts[key] = counts.get(key, 0) + n

    def connection():
        return http.client.HTTPConnection("127.0.0.1", port, timeout=30,
                                          source_address=(ABUSER_ADDRESS, 0))

    def requests(name, make):
        conn = connection()
        while time.monotonic() < deadline:
            method, path, body, headers = make()
            try:
                conn.request(method, path, body, headers)
                reply = conn.getresponse()
                reply.read()
                count("%s %d" % (name, reply.status))
                if reply.will_close:
                    conn.close()
                    conn = connection()
            except (OSError, http.client.HTTPException):
                count("%s failed" % name)
                conn.close()
                conn = connection()
        conn.close()

    serial = [0]

    def junk_result():
        serial[0] += 1
        n = serial[0] - 1 if serial[0] % 10 == 0 else serial[0]  # a repeat now and then
        body = ("school_id=s1&classroom_id=c1&paper_id=77&student_id=%d&result=1:junk%d|2:%s"
                % (900000 + n % 5000, n, "x" * random.randrange(2000)))
        return "POST", "/api2/testResult", body, {
            "Content-Type": "application/x-www-form-urlencoded"}

    boundary = "----abuser"
    upload = (("--%s\r\nContent-Disposition: form-data; name=\"userfile\"; "
               "filename=\"junk.mp3\"\r\nContent-Type: audio/mpeg\r\n\r\n") % boundary).encode() \
        + bytes(random.randrange(256) for _ in range(4096)) * (JUNK_UPLOAD_BYTES // 4096) \
        + ("\r\n--%s--\r\n" % boundary).encode()

    def junk_upload():
        return "POST", "/api2", upload, {
            "Content-Type": "multipart/form-data; boundary=" + boundary}

    def stray_paper():
        record = 76 if random.random() < 0.5 else random.randrange(100, 10 ** 6)
        return "GET", ("/api2/get_exam_question?school_id=s1&classroom_id=c1&record_id=%d"
                       % record), None, {}

    def closed_by_server(held):
        poller = select.poll()
        for s in held:
            poller.register(s, select.POLLIN)
        by_fd = {s.fileno(): s for s in held}
        ended = []
        for fd, _ in poller.poll(0):
            try:
                if by_fd[fd].recv(1, socket.MSG_PEEK) == b"":
                    ended.append(by_fd[fd])
            except OSError:
                ended.append(by_fd[fd])
        return ended

    def idle_connections():
        held = []
        while time.monotonic() < deadline:
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=5,
                                             source_address=(ABUSER_ADDRESS, 0))
                held.append(s)
                count("idle opened")
            except OSError:
                count("idle connect failed")
                time.sleep(0.01)
            if len(held) % 50 == 0 or len(held) > 4000:
                for s in closed_by_server(held):
                    held.remove(s)
                    s.close()
                    count("idle closed by server")
                if len(held) > 4000:
                    time.sleep(0.05)
        time.sleep(1)  # the server's last decisions
        for s in closed_by_server(held):
            held.remove(s)
            s.close()
            count("idle closed by server")
        with lock:
            counts["idle still open at the end"] = len(held)
        for s in held:
            s.close()

    workers = []
    if "results" in kinds:
        workers += [threading.Thread(target=requests, args=("result", junk_result))
                    for _ in range(4)]
    if "uploads" in kinds:
        workers += [threading.Thread(target=requests, args=("upload", junk_upload))
                    for _ in range(2)]
    if "papers" in kinds:
        workers += [threading.Thread(target=requests, args=("paper", stray_paper))
                    for _ in range(4)]
    if "idle" in kinds:
        workers.append(threading.Thread(target=idle_connections))
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    print(json.dumps(counts, sort_keys=True))


# ------------------------------------------------------------- the rounds

def journal(webapi_port, path):
    url = "http://127.0.0.1:%d/_standin/requests?path=%s" % (webapi_port, path)
    with urllib.request.urlopen(url, timeout=30) as reply:
        return json.load(reply)["data"]


def real_results(webapi_port):
    """The class's results at the web API: (student id, arrival) pairs."""
    found = []
    for entry in journal(webapi_port, "/api2/testResult"):
        student = entry["values"].get("student_id", "")
        if student.isdigit() and 1000 <= int(student) < 1000 + STUDENTS:
            found.append((int(student), entry["received_at"]))
    return found


def accepts(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def listen_overflows():
    """The kernel's count of connections it dropped because a listener's
    queue of connections not yet accepted was full (machine-wide)."""
    try:
        with open("/proc/net/netstat") as f:
            lines = [line.split() for line in f if line.startswith("TcpExt:")]
        return int(dict(zip(lines[0], lines[1]))["ListenOverflows"])
    except (OSError, IndexError, KeyError, ValueError):
        return -1


def task_size(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/getTaskSize" % port, timeout=30) as r:
        return r.read().decode()


def one_round(args, work, port, webapi_port, kinds, host_exe):
    abuse = bool(kinds)
    urllib.request.urlopen("http://127.0.0.1:%d/_standin/reset" % webapi_port, timeout=10).read()
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    host = subprocess.Popen([args.wine_run, host_exe, "Z:" + work.replace("/", "\\"), str(port),
                             str(webapi_port)],
                            stdout=open(os.path.join(work, "host.log"), "w"),
                            stderr=subprocess.STDOUT)
    abusive = None
    try:
        wait_for(lambda: os.path.exists(os.path.join(work, "ready")), 120, "the host")
        wait_for(lambda: accepts(port), 30, "the port")
        overflows_before = listen_overflows()
        if abuse:
            abusive = subprocess.Popen([sys.executable, __file__, "--abuser", str(port),
                                        str(ABUSE_SECONDS), kinds],
                                       stdout=subprocess.PIPE, text=True)
            time.sleep(LEAD_SECONDS)
        out = subprocess.run([sys.executable, args.students, str(port), str(STUDENTS), "77",
                              "--file-bytes", str(RECORDING_BYTES),
                              "--timeout", str(args.timeout)] +
                             (["--own-addresses"] if args.own_addresses else []),
                             capture_output=True, text=True, timeout=900 + 5 * args.timeout)
        try:
            summary = json.loads(out.stdout)
        except ValueError:
            raise BenchFailure("students.py: %s %s" % (out.stdout, out.stderr))
        if summary["failures"] or summary["students_done"] != STUDENTS:
            raise BenchFailure("%d students done, failures %s; slowest connection %d ms, "
                               "connections the accept queue dropped meanwhile %d"
                               % (summary["students_done"], summary["failures"][:5],
                                  summary["connect_max_ms"],
                                  listen_overflows() - overflows_before))
        overflows = listen_overflows() - overflows_before
        wait_for(lambda: len({s for s, _ in real_results(webapi_port)}) == STUDENTS, 1800,
                 "the class's results at the web API")
        last = max(at for _, at in real_results(webapi_port))
        # The abuser's results the web API had before the class's last one:
        # what the class's results waited behind.
        junk_before_last = sum(
            1 for entry in journal(webapi_port, "/api2/testResult")
            if entry["received_at"] < last and not (
                entry["values"].get("student_id", "").isdigit() and
                1000 <= int(entry["values"]["student_id"]) < 1000 + STUDENTS))
        abuse_counts = {}
        if abusive:
            abuse_counts = json.loads(abusive.communicate(timeout=ABUSE_SECONDS + 120)[0])
        # Whatever is still queued is sent before duplicates are counted.
        wait_for(lambda: task_size(port).strip() in ("0", '{"code":0,"data":0}'), 1800,
                 "the host's queue to empty (%s)" % task_size(port))
        time.sleep(2)
        results = real_results(webapi_port)
        per_student = {}
        for student, _ in results:
            per_student[student] = per_student.get(student, 0) + 1
        if sorted(per_student.values()) != [1] * STUDENTS:
            raise BenchFailure("real results at the web API: %d of %d students, %d in all"
                               % (len(per_student), STUDENTS, len(results)))
    finally:
        if abusive and abusive.poll() is None:
            abusive.kill()
            abusive.wait()
        open(os.path.join(work, "stop"), "w").close()
        try:
            host.wait(timeout=120)
        except subprocess.TimeoutExpired:
            host.kill()
            host.wait()
    with open(os.path.join(work, "memory.txt")) as f:
        peak_working_set, peak_committed = (int(v) for v in f.read().split())
    for folder, _, names in os.walk(work):  # the recordings kept (60 MiB and more)
        for name in names:
            if name.endswith(".mp3"):
                os.remove(os.path.join(folder, name))
    return {"abuse": kinds, "paper_p99_ms": summary["paper_p99_ms"],
            "paper_max_ms": summary["paper_max_ms"],
            "seconds_to_last_result": round(last - summary["started_at"], 2),
            "junk_results_before_last": junk_before_last,
            "students_seconds": summary["seconds_to_last_reply"],
            "class_slowest_reply_ms": summary["max_ms"],
            "class_slowest_connect_ms": summary["connect_max_ms"],
            "listen_overflows": overflows,
            "peak_working_set_mib": round(peak_working_set / 2 ** 20, 1),
            "peak_committed_mib": round(peak_committed / 2 ** 20, 1),
            "abuser": abuse_counts,
            "load": float(open("/proc/loadavg").read().split()[0])}


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "--abuser":
        abuser(int(sys.argv[2]), float(sys.argv[3]),
               (sys.argv[4] if len(sys.argv) > 4 else ",".join(KINDS)).split(","))
        return 0
    parser = argparse.ArgumentParser()
    for name in ("wine_run", "host", "work", "students", "standin"):
        parser.add_argument(name)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--kinds", default=",".join(KINDS))
    parser.add_argument("--host-b")
    parser.add_argument("--own-addresses", action="store_true")
    parser.add_argument("--timeout", type=float, default=TIMEOUT)
    args = parser.parse_args()
    if any(not k or set(k.split(",")) - set(KINDS) for k in args.kinds.split("/")):
        print("--kinds takes some of " + ",".join(KINDS))
        return 1
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    port = 40000 + random.randrange(500)
    port_file = os.path.join(work, "webapi.port")
    standin = subprocess.Popen([sys.executable, args.standin, "--port-file", port_file,
                                "--journal-size", "10000000"],
                               stdout=open(os.path.join(work, "webapi.log"), "w"),
                               stderr=subprocess.STDOUT)
    sets = args.kinds.split("/")
    rounds = []
    try:
        wait_for(lambda: os.path.exists(port_file) and os.path.getsize(port_file), 10,
                 "the stand-in web API")
        webapi_port = int(open(port_file).read())
        runs = [""] + sets
        hosts = [("a", args.host)] + ([("b", args.host_b)] if args.host_b else [])
        order = [(h, k) for h in hosts for k in runs]
        for r in range(args.rounds):
            shift = r % len(order)
            for (label, exe), kinds in order[shift:] + order[:shift]:
                figure = one_round(args, os.path.join(work, "round%d-%s-%s" % (
                    r + 1, label, kinds.replace(",", "+") or "alone")), port, webapi_port,
                    kinds, exe)
                figure["host"] = label
                rounds.append(figure)
                print(json.dumps(figure, sort_keys=True), flush=True)
    except BenchFailure as failure:
        print("BENCHMARK FAILED: %s" % failure)
        return 1
    finally:
        standin.terminate()
        standin.wait()
    print("\n%d rounds each; median [min..max]" % args.rounds)
    for label, exe in hosts:
        print("host %s: %s" % (label, exe))
        mine_all = [r for r in rounds if r["host"] == label]
        alone = statistics.median(r["seconds_to_last_result"] for r in mine_all if not r["abuse"])
        for kinds in runs:
            mine = [r for r in mine_all if r["abuse"] == kinds]
            last = [r["seconds_to_last_result"] for r in mine]
            print("%-28s paper p99 %7.1f ms (slowest %6d ms)  last real result %6.2f s "
                  "[%.2f..%.2f]  ratio %.2f [%.2f..%.2f]  peak working set %6.1f MiB, "
                  "committed %6.1f MiB (max %6.1f)  load %.1f..%.1f"
                  % (kinds or "class alone",
                     statistics.median(r["paper_p99_ms"] for r in mine),
                     statistics.median(r["paper_max_ms"] for r in mine),
                     statistics.median(last), min(last), max(last),
                     statistics.median(last) / alone, min(last) / alone, max(last) / alone,
                     statistics.median(r["peak_working_set_mib"] for r in mine),
                     statistics.median(r["peak_committed_mib"] for r in mine),
                     max(r["peak_committed_mib"] for r in mine),
                     min(r["load"] for r in mine), max(r["load"] for r in mine)))
    print("(goal: ratio of the last real result, with abuser / alone, <= 1.5)")
    with open(os.path.join(work, "figures.json"), "w") as f:
        json.dump(rounds, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
