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

Each student uploads two recordings and posts its result as the student
client does, "1:GUID|2:GUID" naming each recording by the GUID the local
server answered its upload with. With --wait and --standin-port the last
lines show each student's result as the stand-in received it: each item
must name the stand-in's copy of that student's recording (its bytes are
fetched and compared).

Exit code 0 when every student was served (and, with --wait, every result
arrived at the stand-in exactly once, naming its uploaded recordings), 1
otherwise.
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


def recording(number, seconds=0.25, rate=8000):
    """A short mono WAV: what a student's microphone would have sent for
    question `number` (each question its own tone)."""
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        frames = bytearray()
        for i in range(int(seconds * rate)):
            frames += struct.pack("<h", (i * 440 * number * 2 * 32767 // rate) % 65535 - 32767)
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


RECORDINGS = 2  # one per question the student answers aloud


def forwarded_results(standin_port):
    base = "http://%s:%d" % (LOOPBACK, standin_port)
    query = urllib.parse.urlencode({"path": "/api2/testResult"})
    return json.loads(http("GET", base + "/_standin/requests?" + query))["data"]


def result_of(entry):
    """The "result" field of a forwarded result, as the stand-in read it."""
    return entry.get("values", {}).get("result", "")


def mine(entry, s):
    """Whether a forwarded result is student s's of this run: its recordings'
    GUIDs name this run's files, and the uploaded copies keep the name."""
    return all(guid and guid in result_of(entry) for guid in s["uploads"])


def names_its_recordings(entry, s, standin_port):
    """Whether each item of the forwarded result names the stand-in's copy of
    the recording the student uploaded for it (the bytes compared)."""
    items = [item.split(":", 1) for item in result_of(entry).split("|")]
    if len(items) != len(s["uploads"]):
        return False
    base = "http://%s:%d" % (LOOPBACK, standin_port)
    for number, (item, guid) in enumerate(zip(items, s["uploads"]), 1):
        # The stand-in names its copy "<n>-<file name>", and the local server
        # names the file by its GUID.
        if (len(item) != 2 or item[0] != str(number) or
                not item[1].startswith(base + "/uploads/") or guid not in item[1]):
            return False
        try:
            if http("GET", item[1]) != recording(number):
                return False
        except (OSError, urllib.error.URLError):
            return False
    return True


def student(n, args, school, classroom, record):
    """One student's exam: the question list, recordings, a result."""
    local = "http://%s:%d" % (LOOPBACK, args.local_port)
    out = {"student": n, "questions": False, "uploads": [], "result": False, "error": ""}
    try:
        query = urllib.parse.urlencode({"school_id": school, "classroom_id": classroom,
                                        "record_id": record})
        paper = json.loads(http("GET", local + "/api2/get_exam_question?" + query) or b"null")
        out["questions"] = isinstance(paper, dict) and paper.get("code") == 0

        for number in range(1, RECORDINGS + 1):
            body, kind = multipart("userfile", "answer-%d-%d.wav" % (n, number),
                                   recording(number))
            reply = json.loads(http("POST", local + "/api2", body, {"Content-Type": kind}))
            out["uploads"].append(reply.get("img_path", ""))

        # As the student client sends it: "1:GUID|2:GUID", each recording by
        # the GUID the local server answered its upload with, which the local
        # server replaces by the recording's uploaded address.
        result = "|".join("%d:%s" % (number, guid)
                          for number, guid in enumerate(out["uploads"], 1))
        form = urllib.parse.urlencode({
            "school_id": school, "classroom_id": classroom, "paper_id": args.paper,
            "student_id": str(1000 + n), "result": result,
        }, safe=":|").encode()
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
    students = [student(n, args, school, classroom, record)
                for n in range(1, args.students + 1)]
    for s in students:
        print("student %d: questions %s, uploads %s, result %s%s" % (
            s["student"], "ok" if s["questions"] else "FAILED",
            ", ".join(guid or "FAILED" for guid in s["uploads"]) or "FAILED",
            "ok" if s["result"] else "FAILED", (" (" + s["error"] + ")") if s["error"] else ""))
    served = all(s["questions"] and len(s["uploads"]) == RECORDINGS and all(s["uploads"])
                 and s["result"] for s in students)

    report = {"students": students, "served": served,
              "waiting": None, "forwarded": None, "linked": None}
    ok = served
    if args.wait > 0:
        local = "http://%s:%d" % (LOOPBACK, args.local_port)
        deadline = time.time() + args.wait
        waiting = forwarded = linked = None

        def ours():
            entries = forwarded_results(args.standin_port)
            return [[e for e in entries if mine(e, s)] for s in students]

        while time.time() < deadline:
            try:
                waiting = int(http("GET", local + "/getTaskSize") or b"-1")
                if args.standin_port:
                    forwarded = sum(1 for found in ours() if found)
            except (OSError, ValueError) as e:
                print("waiting: %s" % e, file=sys.stderr)
            if waiting == 0 and (not args.standin_port or forwarded >= args.students):
                break
            time.sleep(0.5)
        if args.standin_port:
            # A moment more, so a result sent twice would show.
            time.sleep(1)
            found = ours()
            forwarded = sum(len(f) for f in found)
            linked = 0
            for s, f in zip(students, found):
                good = len(f) == 1 and names_its_recordings(f[0], s, args.standin_port)
                linked += good
                print("student %d: %s" % (
                    s["student"],
                    "result forwarded naming its uploaded recordings: " + result_of(f[0])
                    if good else "result forwarded %d times, %s" % (
                        len(f), ("naming " + result_of(f[0])) if f else "not at all")))
        report["waiting"], report["forwarded"], report["linked"] = waiting, forwarded, linked
        print("results waiting in the local server: %s" % waiting)
        if args.standin_port:
            print("results forwarded to the stand-in: %s of %d" % (forwarded, args.students))
            print("results naming their uploaded recordings: %s of %d" % (linked,
                                                                          args.students))
        ok = ok and waiting == 0 and (not args.standin_port or (
            forwarded == args.students and linked == args.students))

    report["ok"] = ok
    if args.report:
        tmp = args.report + ".tmp"
        with open(tmp, "w") as f:
            json.dump(report, f, indent=1)
        os.replace(tmp, args.report)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
