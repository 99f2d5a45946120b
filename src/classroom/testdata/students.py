#!/usr/bin/env python3
"""students.py PORT COUNT [RECORD_ID]: COUNT simulated student clients at once
against the teacher's local server on 127.0.0.1:PORT. Each fetches the
question list, uploads one answer file (multipart, built here with the
standard library) and posts a result that refers to it.

Each student then asks "/svrVersion" and "/getTaskSize" once.

Prints one JSON line: the GUIDs received, failures, the papers received
(how many differ, and one of them), the question-list figures (requests per second over the run, 99th percentile latency in ms)
and the slowest answer to any request of the run ("max_ms").

  students.py PORT COUNT RECORD_ID --paper-only N: N question-list fetches
  per student and nothing else (for comparing with another server).
"""
import http.client
import json
import sys
import threading
import time


def fetch_paper(port, record_id):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    start = time.perf_counter()
    conn.request("GET", "/api2/get_exam_question?school_id=s1&classroom_id=c1&record_id=%s"
                 % record_id)
    reply = conn.getresponse()
    body = reply.read()
    conn.close()
    return reply.status, body, time.perf_counter() - start


def upload(port, student):
    boundary = "----student%d" % student
    data = bytes((student * 7 + i) % 256 for i in range(20000))
    body = (("--%s\r\nContent-Disposition: form-data; name=\"userfile\"; "
             "filename=\"answer%d.mp3\"\r\nContent-Type: audio/mpeg\r\n\r\n")
            % (boundary, student)).encode() + data + ("\r\n--%s--\r\n" % boundary).encode()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("POST", "/api2", body,
                 {"Content-Type": "multipart/form-data; boundary=" + boundary})
    reply = conn.getresponse().read()
    conn.close()
    return json.loads(reply)["img_path"]


def post_result(port, student, record_id, guid):
    body = ("school_id=s1&classroom_id=c1&paper_id=%s&student_id=%d&result=1:%s|2:B"
            % (record_id, 1000 + student, guid))
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("POST", "/api2/testResult", body,
                 {"Content-Type": "application/x-www-form-urlencoded"})
    reply = conn.getresponse().read()
    conn.close()
    return reply


def probe(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("GET", path)
    reply = conn.getresponse()
    body = reply.read()
    conn.close()
    if reply.status != 200 or not body:
        raise RuntimeError("%s status %d" % (path, reply.status))


def main():
    port = int(sys.argv[1])
    count = int(sys.argv[2])
    record_id = sys.argv[3] if len(sys.argv) > 3 else "77"
    paper_only = int(sys.argv[5]) if len(sys.argv) > 5 and sys.argv[4] == "--paper-only" else 0
    lock = threading.Lock()
    latencies, guids, failures, papers = [], {}, [], set()
    slowest = [0.0]
    gate = threading.Barrier(count)

    def timed(call, *args):
        start = time.perf_counter()
        result = call(*args)
        with lock:
            slowest[0] = max(slowest[0], time.perf_counter() - start)
        return result

    def student(n):
        try:
            gate.wait()
            for _ in range(paper_only or 1):
                status, body, seconds = fetch_paper(port, record_id)
                with lock:
                    latencies.append(seconds)
                    slowest[0] = max(slowest[0], seconds)
                    papers.add(body)
                if status != 200:
                    raise RuntimeError("paper status %d" % status)
            if paper_only:
                return
            guid = timed(upload, port, n)
            reply = timed(post_result, port, n, record_id, guid)
            if reply != b'{"code":0,"data":false}':
                raise RuntimeError("result reply %r" % reply)
            timed(probe, port, "/svrVersion")
            timed(probe, port, "/getTaskSize")
            with lock:
                guids[n] = guid
        except Exception as error:  # reported, never hidden
            with lock:
                failures.append("%d: %s" % (n, error))

    threads = [threading.Thread(target=student, args=(n,)) for n in range(count)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - start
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
    }))


if __name__ == "__main__":
    main()
