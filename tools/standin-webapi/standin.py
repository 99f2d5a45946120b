"""What route modules of the stand-in web API build on.

A route module (routes/<name>.py) exposes ROUTES, a list of Route values.
Each handler takes a Request and returns a Reply, or a dict/list that is
sent as JSON. The server checks what the route asks for (client_version,
signature) before the handler runs, and applies fault switches for every
route (see README.md), so handlers only build the normal answer.
"""

import hashlib
import json
import threading

# The text that signs GET queries; the client's built-in default is the same.
DEFAULT_SIGNING_TEXT = "qv-webapi-sign-2026k"
# The version the update check offers, with --offer-update.
NEWEST_VERSION = "9.9.9.9"


class Route:
    """(method, path) -> handler.

    need_version: the request must carry client_version (the teacher client
    appends it to every request; the updater and crash reporter do not).
    signed: a GET must end with a valid "&signature=" (default: every GET
    that needs the client version).
    """

    def __init__(self, method, path, handler, need_version=True, signed=None):
        self.method = method
        self.path = path
        self.handler = handler
        self.need_version = need_version
        self.signed = (method == "GET" and need_version) if signed is None else signed


class Reply:
    def __init__(self, status=200, body=b"", content_type="application/json; charset=utf-8",
                 headers=None):
        self.status = status
        self.body = body if isinstance(body, bytes) else body.encode("utf-8")
        self.content_type = content_type
        self.headers = headers or {}


def json_reply(obj, status=200):
    return Reply(status, json.dumps(obj, ensure_ascii=False).encode("utf-8"))


def envelope(code=0, msg="", data=None):
    out = {"code": code, "msg": msg}
    if data is not None:
        out["data"] = data
    return out


def md5_hex(data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    return hashlib.md5(data).hexdigest()


def parse_form(text):
    """Splits "a=1&b=2" without percent-decoding: the client sends values as
    they are. A key given twice keeps its last value."""
    params = {}
    if not text:
        return params
    for pair in text.split("&"):
        if not pair:
            continue
        key, _, value = pair.partition("=")
        params[key] = value
    return params


class Request:
    def __init__(self, method, path, query, body, headers, server):
        self.method = method
        self.path = path
        self.query = query          # raw text after the first "?", as decoded text
        self.body = body            # raw bytes
        self.headers = headers
        self.server = server        # the State of the server
        self.form = {}
        self.params = parse_form(query)
        if method == "POST" and not headers.get("Content-Type", "").startswith("multipart/"):
            self.form = parse_form(body.decode("utf-8", "replace"))
        # One view of every value, body over query.
        self.values = dict(self.params)
        self.values.update(self.form)
        self.files = {}             # multipart parts: name -> (file name, bytes)

    def base_url(self):
        return "http://127.0.0.1:%d" % self.server.port


class State:
    """Shared by all handlers: the port, the signing text, counters and the
    journal of requests the tests read back."""

    def __init__(self, signing_text):
        self.port = 0
        self.signing_text = signing_text
        # Offer NEWEST_VERSION until the updater reports it installed (its
        # version statistics), as the real server stops offering to a
        # current client; the installed programs keep their own version
        # here, so without that the restarted client would be offered it
        # again and again.
        self.offer_update = False
        self.update_list_held = False  # until /_standin/release-update-list
        self.lock = threading.Lock()
        self.journal_size = 500
        self.counters = {}
        self.journal = []
        self.uploads = {}           # stored name -> bytes
        self.path_faults = {}       # path -> (fault, slow seconds), /_standin/fault
        self.holding = False        # /_standin/hold: replies wait for the release
        self.released = threading.Condition(self.lock)

    def count(self, key):
        with self.lock:
            self.counters[key] = self.counters.get(key, 0) + 1
            return self.counters[key]

    def record(self, entry):
        with self.lock:
            self.journal.append(entry)
            del self.journal[:-500]
