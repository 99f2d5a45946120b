#!/usr/bin/env python3
"""students.py PORT COUNT [RECORD_ID]: COUNT simulated student clients at once
against the teacher's local server on 127.0.0.1:PORT. Each fetches the
question list, uploads one answer file (multipart, built here with the
standard library; 20000 bytes, --file-bytes N for another size) and posts a
result that refers to it.

Each student then asks "/svrVersion" and "/getTaskSize" once.

Prints one JSON line: the GUIDs received, failures, the papers received
(how many differ, and one of them), the question-list figures (requests
per second over the run, 99th percentile latency in ms),
the slowest answer to any request of the run ("max_ms") and to a question-list
request ("paper_max_ms"), the wall clock when
all students were ready ("started_at") and the seconds from then to the last
answer.

  students.py PORT COUNT RECORD_ID --paper-only N: N question-list fetches
  per student and nothing else (for comparing with another server).

  --own-addresses: each student connects from an address of its own
  (127.0.1.1 and on) rather than all from 127.0.0.1.

  --timeout S: the seconds a student waits for a connection or a reply
  (30 by default). The upload's connection is made apart from its request,
  so a failure says which of the two stalled ("upload connect" or
  "upload"), and the slowest connection of the run is reported
  ("connect_max_ms").

  --bare: the same requests to a bare server that answers every POST with
  the number of body bytes it received (the benchmark's anchor); each such
  answer must equal the bytes sent.
"""
import argparse
import http.client
import json
import sys
import threading
import time


# With --own-addresses each student's thread connects from an address of
# its own (127.0.1.n), as students at their own machines do.
_source = threading.local()
TIMEOUT = [30.0]


def connection(port):
    source = getattr(_source, "address", None)
    return http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT[0],
                                      source_address=(source, 0) if source else None)


def fetch_paper(port, record_id):
    conn = connection(port)
    start = time.perf_counter()
    conn.request("GET", "/api2/get_exam_question?school_id=s1&classroom_id=c1&record_id=%s"
                 % record_id)
    reply = conn.getresponse()
    body = reply.read()
    conn.close()
    return reply.status, body, time.perf_counter() - start


def answer_file(student, size):
    """The student's recording: bytes (student * 7 + i) % 256, i = 0.. size-1."""
    period = bytes((student * 7 + i) % 256 for i in range(256))
    return (period * (size // 256 + 1))[:size]


def upload_body(student, data):
    boundary = "----student%d" % student
    body = (("--%s\r\nContent-Disposition: form-data; name=\"userfile\"; "
             "filename=\"answer%d.mp3\"\r\nContent-Type: audio/mpeg\r\n\r\n")
            % (boundary, student)).encode() + data + ("\r\n--%s--\r\n" % boundary).encode()
    return boundary, body


def connected(port):
    """A connection made now, and the seconds its making took."""
    conn = connection(port)
    start = time.perf_counter()
    conn.connect()
    return conn, time.perf_counter() - start


def upload(conn, student, boundary, body, bare):
    conn.request("POST", "/api2", body,
                 {"Content-Type": "multipart/form-data; boundary=" + boundary})
    response = conn.getresponse()
    reply = response.read()
    conn.close()
    if response.status != 200:  # refused (429: too many files waiting); sent again later
        raise RuntimeError("upload status %d" % response.status)
    if bare:
        if reply != str(len(body)).encode():
            raise RuntimeError("the bare server got %r of %d upload bytes" % (reply, len(body)))
        return "guid-of-student-%d" % student
    guid = json.loads(reply)["img_path"]
    if not guid:
        raise RuntimeError("the recording was not stored")
    return guid


def post_result(port, student, record_id, guid, bare):
    body = ("school_id=s1&classroom_id=c1&paper_id=%s&student_id=%d&result=1:%s|2:B"
            % (record_id, 1000 + student, guid))
    conn = connection(port)
    conn.request("POST", "/api2/testResult", body,
                 {"Content-Type": "application/x-www-form-urlencoded"})
    reply = conn.getresponse().read()
    conn.close()
    if bare:
        return b'{"code":0,"data":false}' if reply == str(len(body)).encode() else reply
    return reply


def probe(port, path):
    conn = connection(port)
    conn.request("GET", path)
    reply = conn.getresponse()
    body = reply.read()
    conn.close()
    if reply.status != 200 or not body:
        raise RuntimeError("%s status %d" % (path, reply.status))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("count", type=int)
    parser.add_argument("record_id", nargs="?", default="77")
    parser.add_argument("--paper-only", type=int, default=0)
    parser.add_argument("--file-bytes", type=int, default=20000)
    parser.add_argument("--bare", action="store_true")
    parser.add_argument("--own-addresses", action="store_true")
    parser.add_argument("--timeout", type=float, default=30.0)
    args = parser.parse_args()
    TIMEOUT[0] = args.timeout
    port, count, record_id, paper_only = args.port, args.count, args.record_id, args.paper_only
    lock = threading.Lock()
    latencies, guids, failures, papers = [], {}, [], set()
    slowest = [0.0]
    slowest_connect = [0.0]
    started = []  # the wall clock when the last student was ready
    gate = threading.Barrier(count, action=lambda: started.append(time.time()))

    def timed(call, *args):
        start = time.perf_counter()
        result = call(*args)
        with lock:
            slowest[0] = max(slowest[0], time.perf_counter() - start)
        return result

    def student(n):
        step = ["setting up"]
        if args.own_addresses:
            _source.address = "127.0.1.%d" % (1 + n % 250)
        try:
            # Built before the start, so only the exchanges are timed.
            boundary, recording = upload_body(n, answer_file(n, args.file_bytes))
            gate.wait()
            for _ in range(paper_only or 1):
                step[0] = "paper"
                status, body, seconds = fetch_paper(port, record_id)
                with lock:
                    latencies.append(seconds)
                    slowest[0] = max(slowest[0], seconds)
                    papers.add(body)
                if status != 200:
                    raise RuntimeError("paper status %d" % status)
            if paper_only:
                return
            step[0] = "upload connect"
            conn, seconds = connected(port)
            with lock:
                slowest_connect[0] = max(slowest_connect[0], seconds)
            step[0] = "upload"
            guid = timed(upload, conn, n, boundary, recording, args.bare)
            step[0] = "result"
            reply = timed(post_result, port, n, record_id, guid, args.bare)
            if reply != b'{"code":0,"data":false}':
                raise RuntimeError("result reply %r" % reply)
            step[0] = "probes"
            timed(probe, port, "/svrVersion")
            timed(probe, port, "/getTaskSize")
            with lock:
                guids[n] = guid
        except Exception as error:  # reported, never hidden
            with lock:
                failures.append("%d (%s): %s" % (n, step[0], error))

    threads = [threading.Thread(target=student, args=(n,)) for n in range(count)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - start
    ended = time.time()
    latencies.sort()
    p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))] if latencies else 0
    print(json.dumps({
        "students_done": len(guids),
        "failures": failures,
        "distinct_papers": len(papers),
        "a_paper": min(papers).decode("utf-8", "replace") if papers else None,
        "paper_requests": len(latencies),
        "paper_rps": round(len(latencies) / elapsed, 1) if paper_only else None,
        "paper_p99_ms": round(p99 * 1000, 2),
        "max_ms": int(slowest[0] * 1000),
        "connect_max_ms": int(slowest_connect[0] * 1000),
        "paper_max_ms": int(latencies[-1] * 1000) if latencies else None,
        "started_at": started[0] if started else None,
        "seconds_to_last_reply": round(ended - started[0], 3) if started else None,
    }))


if __name__ == "__main__":
    main()
