"""The updater's two requests (neither carries client_version):

  GET /update/list.xml[?version=V]
      the new version's file list, read by position: the address format
      first, then one element per file with name, relative path, MD5
      (upper-case hex) and size. The files are the stand-in's own /files/
      (small.bin and res/a/b.mp3), so the format holds no "%s";
      ?format=T replaces the format text (e.g. one with "%s").
      --hold-update-list holds the answer back until
      /_standin/release-update-list (a test watches the updater's window
      meanwhile; the updater gives the request up after 10 s).
  POST /api2/pcClientVersionStatistics
      type=2&clientType=1&clientVersion=V&macAddr=M: code 0 when type is 2,
      clientType 1 and clientVersion given; else code 1. The journal keeps
      the fields for the tests.
"""

import hashlib
import urllib.parse
from xml.sax.saxutils import escape

from standin import NEWEST_VERSION, Reply, Route, envelope


def pattern_bytes(n):
    # As the server's /files/: byte i is i % 251.
    block = bytes(range(251))
    return (block * (n // 251 + 1))[:n]


LISTED = [
    ("small.bin", "", 1000),
    ("b.mp3", "res/a/", 3000),
]


def update_list(req):
    state = req.server
    with state.lock:
        state.released.wait_for(lambda: not state.update_list_held, timeout=600)
    fmt = urllib.parse.unquote(req.params.get("format", "")) or req.base_url() + "/files/"
    entries = []
    for name, path, size in LISTED:
        digest = hashlib.md5(pattern_bytes(size)).hexdigest().upper()
        entries.append("<file><name>%s</name><path>%s</path><md5>%s</md5><size>%d</size></file>"
                       % (escape(name), escape(path), digest, size))
    xml = ('<?xml version="1.0" encoding="utf-8"?>\n<update><url>%s</url><files>%s</files>'
           "</update>\n" % (escape(fmt), "".join(entries)))
    return Reply(200, xml, "text/xml; charset=utf-8")


def version_statistics(req):
    v = req.values
    if v.get("type") != "2" or v.get("clientType") != "1" or not v.get("clientVersion"):
        return envelope(1, "bad statistics fields")
    if "macAddr" not in v:
        return envelope(1, "missing macAddr")
    if v.get("clientVersion") == NEWEST_VERSION:
        req.server.offer_update = False
    return envelope(0, "")


ROUTES = [
    Route("GET", "/update/list.xml", update_list, need_version=False, signed=False),
    Route("POST", "/api2/pcClientVersionStatistics", version_statistics, need_version=False),
]
