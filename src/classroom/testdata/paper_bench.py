#!/usr/bin/env python3
"""Benchmark of the classroom's local server (run by the `bench` target, never
in CI). In one run, on loopback, each figure beside its anchor, the two taking
turns round after round (so a machine busy with something else weighs on
both), the median of the rounds reported with the machine's load:

 1. 60 keep-alive student clients (wrk) fetch the cached paper from the
    teacher's local server under Wine, from a bare libevent server under the
    same Wine (the platform's limit) and from nginx natively (a reference):
    requests per second and 99th percentile latency.
 2. 60 students each upload a 1 MiB recording and post a result
    (students.py): the seconds until the stand-in web API has the last result,
    against the seconds until a bare server has answered the same bytes.

Every server must give what is timed: before and after the rounds each one
answers the paper with 200 and the very bytes the host wrote; during a round
wrk must see no error and no status outside 2xx, and read as many bytes as
its complete answers make. Every result must reach the web API once, every
recording with its bytes. A server that fails ends the benchmark with an
error instead of a figure.

Usage: paper_bench.py <wine-run> <host.exe> <work dir> <students.py>
                      <stand-in server.py> [--rounds N] [--seconds S]
"""
import argparse
import hashlib
import importlib.util
import json
import os
import pwd
import grp
import random
import shutil
import socket
import statistics
import subprocess
import sys
import time
import urllib.request

PAPER = "/api2/get_exam_question?school_id=s1&classroom_id=c1&record_id=77"
STUDENTS = 60
RECORDING_BYTES = 1 << 20

# Only the totals, once at the end: a per-answer callback would slow wrk.
WRK_SUMMARY = """
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("WRK_SUMMARY %.0f %.0f %.0f %.0f %.0f %.0f %.0f %.0f %.0f\\n",
    summary.requests, summary.bytes, summary.duration, e.connect, e.read, e.write,
    e.status, e.timeout, latency:percentile(99)))
end
"""


class BenchFailure(Exception):
    pass


def load():
    """The 1-minute load average of the machine."""
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise BenchFailure("timed out waiting for " + what)
        time.sleep(0.05)


def exchanges(port, path, count=3):
    """`count` GETs on one keep-alive connection, as wrk sends them: a list of
    (status, body, bytes of the whole answer)."""
    answers = []
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        pending = b""
        for _ in range(count):
            s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (path.encode(), port))
            while b"\r\n\r\n" not in pending:
                chunk = s.recv(65536)
                if not chunk:
                    raise BenchFailure("port %d closed the connection" % port)
                pending += chunk
            head, _, rest = pending.partition(b"\r\n\r\n")
            lines = head.split(b"\r\n")
            headers = dict((k.strip().lower(), v.strip())
                           for k, v in (line.split(b":", 1) for line in lines[1:]))
            if b"content-length" not in headers:
                raise BenchFailure("port %d answered without a length: %r" % (port, head))
            length = int(headers[b"content-length"])
            while len(rest) < length:
                chunk = s.recv(65536)
                if not chunk:
                    raise BenchFailure("port %d cut its answer" % port)
                rest += chunk
            answers.append((int(lines[0].split()[1]), rest[:length], len(head) + 4 + length))
            pending = rest[length:]
    return answers


def check_paper(name, port, paper):
    """The server answers the paper with 200 and the expected bytes; the
    smallest and largest size of a whole answer (wrk counts those)."""
    answers = exchanges(port, PAPER)
    for status, body, _ in answers:
        if status != 200:
            raise BenchFailure("%s answered the paper with status %d" % (name, status))
        if body != paper:
            raise BenchFailure("%s answered %d bytes that are not the paper (%d bytes)"
                               % (name, len(body), len(paper)))
    sizes = [size for _, _, size in answers]
    return min(sizes), max(sizes)


def run_wrk(name, port, seconds, sizes, script):
    before = load()
    out = subprocess.run(["wrk", "-t4", "-c%d" % STUDENTS, "-d%ds" % seconds, "-s", script,
                          "http://127.0.0.1:%d%s" % (port, PAPER)],
                         capture_output=True, text=True, timeout=seconds + 60).stdout
    line = [l for l in out.splitlines() if l.startswith("WRK_SUMMARY ")]
    if not line:
        raise BenchFailure("wrk gave no summary for %s:\n%s" % (name, out))
    (requests, read, duration, connect, read_errors, write, status, timeout,
     p99) = (float(v) for v in line[0].split()[1:])
    if connect or read_errors or write or timeout:
        raise BenchFailure("%s: wrk errors (connect %d, read %d, write %d, timeout %d)"
                           % (name, connect, read_errors, write, timeout))
    if status:
        raise BenchFailure("%s: %d answers outside 2xx/3xx" % (name, status))
    # wrk's byte count is off by part of an answer per connection where it
    # stops; an error page or a short body is off by far more.
    if not requests or not ((requests - STUDENTS) * sizes[0] <= read
                            <= (requests + STUDENTS) * sizes[1]):
        raise BenchFailure("%s: %d answers in %d bytes, not answers of %d-%d bytes"
                           % (name, requests, read, sizes[0], sizes[1]))
    return {"rps": requests / (duration / 1e6), "p99_ms": p99 / 1000,
            "load": max(before, load())}


def journal(webapi_port, path):
    url = "http://127.0.0.1:%d/_standin/requests?path=%s" % (webapi_port, path)
    with urllib.request.urlopen(url, timeout=10) as reply:
        return json.load(reply)["data"]


def run_students(students, port, *extra):
    out = subprocess.run([sys.executable, students, str(port), str(STUDENTS), "77",
                          "--file-bytes", str(RECORDING_BYTES)] + list(extra),
                         capture_output=True, text=True, timeout=300)
    try:
        summary = json.loads(out.stdout)
    except ValueError:
        raise BenchFailure("students.py: %s %s" % (out.stdout, out.stderr))
    if summary["failures"] or summary["students_done"] != STUDENTS:
        raise BenchFailure("students on port %d: %d done, failures %s"
                           % (port, summary["students_done"], summary["failures"][:5]))
    return summary


def upload_round_ours(students, port, webapi_port, recordings):
    urllib.request.urlopen("http://127.0.0.1:%d/_standin/reset" % webapi_port, timeout=10).read()
    before = load()
    summary = run_students(students, port)
    wait_for(lambda: len(journal(webapi_port, "/api2/testResult")) >= STUDENTS, 300,
             "the results at the web API")
    time.sleep(1)  # a result forwarded twice would come now
    results = journal(webapi_port, "/api2/testResult")
    uploads = journal(webapi_port, "/api2")
    students_seen = {entry["values"]["student_id"] for entry in results}
    if len(results) != STUDENTS or len(students_seen) != STUDENTS:
        raise BenchFailure("%d results of %d students at the web API, not %d once each"
                           % (len(results), len(students_seen), STUDENTS))
    for entry in results:
        if "/uploads/" not in entry["values"].get("result", ""):
            raise BenchFailure("a result kept the local file name: %s" % entry["values"])
    forwarded = sorted(entry["files"].get("userfile", {}).get("md5", "") for entry in uploads)
    if forwarded != recordings:
        raise BenchFailure("the web API got %d recordings, not the %d sent, byte for byte"
                           % (len(forwarded), len(recordings)))
    last = max(entry["received_at"] for entry in results)
    return {"seconds": last - summary["started_at"],
            "students_seconds": summary["seconds_to_last_reply"], "load": max(before, load())}


def upload_round_bare(students, port):
    before = load()
    summary = run_students(students, port, "--bare")
    return {"seconds": summary["seconds_to_last_reply"], "load": max(before, load())}


def nginx_conf(work, port):
    # The worker runs as the user running this, so it reads the paper whatever
    # the umask the host wrote it with (as nobody it answered 403 to all).
    user = pwd.getpwuid(os.getuid()).pw_name
    group = grp.getgrgid(os.getgid()).gr_name
    temp = "\n".join("  %s_temp_path %s/nginx-%s;" % (kind, work, kind)
                     for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    return """user %s %s;
daemon off;
worker_processes 1;
pid %s/nginx.pid;
error_log %s/nginx-error.log;
events { worker_connections 256; }
http {
  access_log off;
%s
  server {
    listen 127.0.0.1:%d;
    root %s;
    location / { default_type text/html; try_files /paper.json =404; }
  }
}
""" % (user, group, work, work, temp, port, work)


def median_of(rounds, key):
    return statistics.median(r[key] for r in rounds)


def main():
    parser = argparse.ArgumentParser()
    for name in ("wine_run", "host", "work", "students", "standin"):
        parser.add_argument(name)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=10)
    args = parser.parse_args()
    if shutil.which("wrk") is None:
        print("wrk is not installed (apt-get install wrk)")
        return 1
    if args.rounds < 5:
        print("at least five rounds")
        return 1
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    script = os.path.join(work, "summary.lua")
    with open(script, "w") as f:
        f.write(WRK_SUMMARY)
    port = 39000 + random.randrange(500)
    spec = importlib.util.spec_from_file_location("students", args.students)
    students_module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(students_module)
    recordings = sorted(hashlib.md5(students_module.answer_file(n, RECORDING_BYTES)).hexdigest()
                        for n in range(STUDENTS))

    started = []
    try:
        port_file = os.path.join(work, "webapi.port")
        started.append(subprocess.Popen(
            [sys.executable, args.standin, "--port-file", port_file],
            stdout=open(os.path.join(work, "webapi.log"), "w"), stderr=subprocess.STDOUT))
        wait_for(lambda: os.path.exists(port_file) and os.path.getsize(port_file), 10,
                 "the stand-in web API")
        webapi_port = int(open(port_file).read())
        host = subprocess.Popen(
            [args.wine_run, args.host, "Z:" + work.replace("/", "\\"), str(port),
             str(webapi_port)],
            stdout=open(os.path.join(work, "host.log"), "w"), stderr=subprocess.STDOUT)
        started.append(host)
        wait_for(lambda: os.path.exists(os.path.join(work, "ready")), 60, "the host's servers")
        with open(os.path.join(work, "nginx.conf"), "w") as f:
            f.write(nginx_conf(work, port + 2))
        started.append(subprocess.Popen(["nginx", "-c", os.path.join(work, "nginx.conf"),
                                         "-p", work], stderr=subprocess.DEVNULL))
        with open(os.path.join(work, "paper.json"), "rb") as f:
            paper = f.read()
        servers = [("ours", port), ("bare libevent", port + 1), ("nginx native", port + 2)]

        def check_all():
            sizes = {}
            for name, at in servers:
                wait_for(lambda: listening(at), 10, name)
                sizes[name] = check_paper(name, at, paper)
            return sizes

        sizes = check_all()
        subprocess.run(["wrk", "-t1", "-c1", "-d1s", "http://127.0.0.1:%d%s" % (port, PAPER)],
                       capture_output=True)  # warm-up
        paper_rounds = {name: [] for name, _ in servers}
        for r in range(args.rounds):
            for name, at in servers[r % 3:] + servers[:r % 3]:
                figure = run_wrk(name, at, args.seconds, sizes[name], script)
                paper_rounds[name].append(figure)
                print("round %d %-14s %9.0f req/s  p99 %7.2f ms  load %.2f"
                      % (r + 1, name, figure["rps"], figure["p99_ms"], figure["load"]),
                      flush=True)
        check_all()

        upload_rounds = {"ours": [], "bare libevent": []}
        for r in range(args.rounds):
            turn = [("ours", lambda: upload_round_ours(args.students, port, webapi_port,
                                                       recordings)),
                    ("bare libevent", lambda: upload_round_bare(args.students, port + 1))]
            for name, call in (turn if r % 2 == 0 else turn[::-1]):
                figure = call()
                upload_rounds[name].append(figure)
                print("round %d %-14s 60 x 1 MiB and results: %.2f s  load %.2f"
                      % (r + 1, name, figure["seconds"], figure["load"]), flush=True)

        report = {"paper": {}, "uploads": {}, "rounds": args.rounds}
        print("\nmedians of %d rounds (load: the highest 1-minute load seen in any round)"
              % args.rounds)
        for name, rounds in paper_rounds.items():
            report["paper"][name] = {"rps": median_of(rounds, "rps"),
                                     "p99_ms": median_of(rounds, "p99_ms"),
                                     "load_max": max(r["load"] for r in rounds)}
            print("paper, 60 keep-alive clients, %-14s %9.0f req/s  p99 %7.2f ms  load <= %.2f"
                  % (name, report["paper"][name]["rps"], report["paper"][name]["p99_ms"],
                     report["paper"][name]["load_max"]))
        p = report["paper"]
        print("ours/bare libevent %.2f (p99 %.2f), ours/nginx native %.3f (p99 %.2f)"
              % (p["ours"]["rps"] / p["bare libevent"]["rps"],
                 p["ours"]["p99_ms"] / p["bare libevent"]["p99_ms"],
                 p["ours"]["rps"] / p["nginx native"]["rps"],
                 p["ours"]["p99_ms"] / p["nginx native"]["p99_ms"]))
        for name, rounds in upload_rounds.items():
            report["uploads"][name] = {"seconds": median_of(rounds, "seconds"),
                                       "load_max": max(r["load"] for r in rounds)}
        ours_students = statistics.median(r["students_seconds"] for r in upload_rounds["ours"])
        u = report["uploads"]
        print("60 x 1 MiB recording + result: ours %.2f s to the last result at the web API "
              "(students answered in %.2f s), bare libevent %.2f s to the last answer, "
              "ratio %.2f; load <= %.2f"
              % (u["ours"]["seconds"], ours_students, u["bare libevent"]["seconds"],
                 u["ours"]["seconds"] / u["bare libevent"]["seconds"],
                 max(u["ours"]["load_max"], u["bare libevent"]["load_max"])))
        with open(os.path.join(work, "figures.json"), "w") as f:
            json.dump({"report": report, "paper_rounds": paper_rounds,
                       "upload_rounds": upload_rounds}, f, indent=1)
        return 0
    except BenchFailure as failure:
        print("BENCHMARK FAILED: %s" % failure)
        return 1
    finally:
        open(os.path.join(work, "stop"), "w").close()
        if len(started) > 1:
            try:
                started[1].wait(timeout=30)
            except subprocess.TimeoutExpired:
                started[1].kill()
        for process in started[:1] + started[2:]:
            process.terminate()
            process.wait()
        # The recordings the local server kept (60 MiB a round).
        for folder, _, names in os.walk(work):
            for name in names:
                if name.endswith(".mp3"):
                    os.remove(os.path.join(folder, name))


if __name__ == "__main__":
    sys.exit(main())
