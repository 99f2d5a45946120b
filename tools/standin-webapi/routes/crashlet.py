"""What the crash report sender's tests need beyond the shared routes (the
file store POST /api2 and the crash records POST /api/ and
/api2/clientUploadBreakdown live in teacher.py):

  POST /crashlet/odd-store?img=number|object|missing|server-error
      a file store that takes the "userfile" part but answers "img_path" as
      a value of another kind, or without it; server-error: a 500 reply
      whose body names a stored file all the same
  GET /crashlet/records?contains=T
      the crash records whose body contains T, oldest first: the path, the
      raw body, and the fields as a web server's form decoder reads them
      (Python's urllib.parse.parse_qsl: percent-decoding, "+" as a blank);
      a field sent twice shows twice
"""

import urllib.parse

from standin import Route, envelope, json_reply

RECORD_PATHS = ("/api/clientUploadBreakdown", "/api2/clientUploadBreakdown")


def odd_store(req):
    part = req.files.get("userfile")
    if part is None:
        return envelope(1, "no userfile part")
    kind = req.params.get("img", "number")
    if kind == "number":
        return {"code": 0, "msg": "", "img_path": 42}
    if kind == "server-error":
        return json_reply({"code": 0, "msg": "", "img_path": "http://x/crash.dmp"}, status=500)
    if kind == "object":
        return {"code": 0, "msg": "", "img_path": {"url": "http://x/y"}}
    return {"code": 0, "msg": ""}


def records(req):
    contains = urllib.parse.unquote(req.params.get("contains", ""))
    state = req.server
    with state.lock:
        found = [e for e in state.journal
                 if e["method"] == "POST" and e["path"] in RECORD_PATHS
                 and contains in e["body"]]
    out = []
    for entry in found:
        fields = urllib.parse.parse_qsl(entry["body"], keep_blank_values=True,
                                        encoding="utf-8", errors="strict")
        out.append({"path": entry["path"], "body": entry["body"],
                    "fields": [[k, v] for k, v in fields]})
    return envelope(0, "", out)


ROUTES = [
    Route("POST", "/crashlet/odd-store", odd_store, need_version=False),
    Route("GET", "/crashlet/records", records, need_version=False),
]
