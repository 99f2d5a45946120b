#!/usr/bin/env python3
"""A classroom of simulated students for the demo: each student fetches the
exam's question list from the teacher client's local server, uploads a
recording and posts a result, as the student client does. Loopback only.

  student-class.py [--students N] [--local-port P] [--standin-port S]
                   [--wait SECONDS] [--report FILE]

The school and classroom ids and the exam record are the teacher's login's:
read from the stand-in web API's journal when --standin-port is given (the
run command prints its port), else given with --school, --classroom and
--record. With --wait the simulator watches the local server's queue
("/getTaskSize") fall to 0 and the stand-in's journal fill with the results.
--report writes a JSON summary (atomically, once everything is done).

Exit code 0 when every student was served (and, with --wait, every result
arrived at the stand-in exactly once), 1 otherwise.
"""

import argparse
import io
import json
import os
import struct
import sys
import time
import urllib.error
import urllib.parse
import urllib.request
import uuid
import wave

LOOPBACK = "127.0.0.1"
DEFAULT_LOCAL_PORT = 9183
DEFAULT_PAPER = "12"
DEFAULT_RECORD = "7"


def http(method, url, body=None, headers=None, timeout=10):
    req = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    with urllib.request.urlopen(req, timeout=timeout) as reply:
        return reply.read()


def recording(seconds=0.25, rate=8000):
    """A short mono WAV: what a student's microphone would have sent."""
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        frames = bytearray()
        for i in range(int(seconds * rate)):
            frames += struct.pack("<h", (i * 440 * 2 * 32767 // rate) % 65535 - 32767)
        w.writeframes(bytes(frames))
    return out.getvalue()


def multipart(field, filename, data):
    boundary = "----studentclass" + uuid.uuid4().hex
    head = ("--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n" % (boundary, field, filename))
    body = head.encode() + data + ("\r\n--%s--\r\n" % boundary).encode()
    return body, "multipart/form-data; boundary=" + boundary


def login_ids(standin_port):
    """The school, classroom and record of the teacher's last login at the
    stand-in."""
    base = "http://%s:%d" % (LOOPBACK, standin_port)
    found = json.loads(http("GET", base + "/_standin/requests?path=/api2/checkLogin"))["data"]
    if not found:
        raise SystemExit("no teacher has logged in at the stand-in on port %d" % standin_port)
    values = found[-1]["values"]
    return values.get("school_id", ""), values.get("classroom_id", ""), DEFAULT_RECORD


def forwarded_results(standin_port, marker):
    base = "http://%s:%d" % (LOOPBACK, standin_port)
    query = urllib.parse.urlencode({"path": "/api2/testResult", "contains": marker})
    return json.loads(http("GET", base + "/_standin/requests?" + query))["data"]


def student(n, args, school, classroom, record, run_id):
    """One student's exam: the question list, a recording, a result."""
    local = "http://%s:%d" % (LOOPBACK, args.local_port)
    out = {"student": n, "questions": False, "upload": "", "result": False, "error": ""}
    try:
        query = urllib.parse.urlencode({"school_id": school, "classroom_id": classroom,
                                        "record_id": record})
        paper = json.loads(http("GET", local + "/api2/get_exam_question?" + query) or b"null")
        out["questions"] = isinstance(paper, dict) and paper.get("code") == 0

        body, kind = multipart("userfile", "answer-%d.wav" % n, recording())
        reply = json.loads(http("POST", local + "/api2", body, {"Content-Type": kind}))
        out["upload"] = reply.get("img_path", "")

        # The result names the recording by the id the local server gave it;
        # the run id keeps this run's results apart in the stand-in's journal.
        result = json.dumps({"run": run_id, "answers": [{"id": "1211", "file": out["upload"]}]})
        form = urllib.parse.urlencode({
            "school_id": school, "classroom_id": classroom, "paper_id": args.paper,
            "student_id": str(1000 + n), "result": result,
        }).encode()
        reply = json.loads(http("POST", local + "/api2/testResult", form,
                                {"Content-Type": "application/x-www-form-urlencoded"}))
        out["result"] = reply.get("code") == 0
    except (OSError, ValueError, urllib.error.URLError) as e:
        out["error"] = str(e)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--students", type=int, default=5)
    parser.add_argument("--local-port", type=int, default=DEFAULT_LOCAL_PORT,
                        help="the teacher client's local server ([LOCALSERVER] Port)")
    parser.add_argument("--standin-port", type=int, default=0)
    parser.add_argument("--school", default=None)
    parser.add_argument("--classroom", default=None)
    parser.add_argument("--record", default=None)
    parser.add_argument("--paper", default=DEFAULT_PAPER)
    parser.add_argument("--wait", type=float, default=0,
                        help="seconds to wait for the results to reach the stand-in")
    parser.add_argument("--report", default="")
    args = parser.parse_args()
    if not 1 <= args.students <= 200:
        raise SystemExit("--students: 1 to 200")

    school, classroom, record = "", "", DEFAULT_RECORD
    if args.standin_port:
        school, classroom, record = login_ids(args.standin_port)
    school = school if args.school is None else args.school
    classroom = classroom if args.classroom is None else args.classroom
    record = record if args.record is None else args.record
    run_id = uuid.uuid4().hex[:12]

    students = [student(n, args, school, classroom, record, run_id)
                for n in range(1, args.students + 1)]
    for s in students:
        print("student %d: questions %s, upload %s, result %s%s" % (
            s["student"], "ok" if s["questions"] else "FAILED", s["upload"] or "FAILED",
            "ok" if s["result"] else "FAILED", (" (" + s["error"] + ")") if s["error"] else ""))
    served = all(s["questions"] and s["upload"] and s["result"] for s in students)

    report = {"run": run_id, "students": students, "served": served,
              "waiting": None, "forwarded": None}
    ok = served
    if args.wait > 0:
        local = "http://%s:%d" % (LOOPBACK, args.local_port)
        deadline = time.time() + args.wait
        waiting = forwarded = None
        while time.time() < deadline:
            try:
                waiting = int(http("GET", local + "/getTaskSize") or b"-1")
                if args.standin_port:
                    forwarded = len(forwarded_results(args.standin_port, run_id))
            except (OSError, ValueError) as e:
                print("waiting: %s" % e, file=sys.stderr)
            if waiting == 0 and (not args.standin_port or forwarded >= args.students):
                break
            time.sleep(0.5)
        if args.standin_port:
            # A moment more, so a result sent twice would show.
            time.sleep(1)
            forwarded = len(forwarded_results(args.standin_port, run_id))
        report["waiting"], report["forwarded"] = waiting, forwarded
        print("results waiting in the local server: %s" % waiting)
        if args.standin_port:
            print("results forwarded to the stand-in: %s of %d" % (forwarded, args.students))
        ok = ok and waiting == 0 and (not args.standin_port or forwarded == args.students)

    report["ok"] = ok
    if args.report:
        tmp = args.report + ".tmp"
        with open(tmp, "w") as f:
            json.dump(report, f, indent=1)
        os.replace(tmp, args.report)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
