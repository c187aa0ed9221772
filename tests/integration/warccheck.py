"""A strict reader of the WARC files Kivo writes (Python standard library).

    records = warccheck.check_files(["out.warc.gz"])   # raises CheckError
    [r.type for r in records]

It checks what replay and indexing tools rely on: one gzip member per
record whose 's' 'l' extra field gives the member's true compressed and
uncompressed lengths; "WARC/1.0" framing with CRLF line ends; Content-Length
equal to the block; the record ending CRLF CRLF; the fields each record type
needs, in the order Kivo writes them; record ids of the form
<urn:uuid:...>, unique across all files given; WARC-Target-URI a bare URI
without a password; WARC-Warcinfo-ID, WARC-Concurrent-To and WARC-Refers-To
naming records that exist; block and payload digests recomputed (the
payload of an HTTP message is its body without chunk framing, as WARC
defines it); an HTTP response block that parses, with a body that matches
its own framing, and whose body is there unless the message has none.

`warcio_cdx(paths)` runs the independent reader warcio.js and fails on
anything it prints to standard error; it returns its index lines. It is
installed with npm on first use into `warcio` in the build tree
(KIVO_BUILD_DIR), shared by every test file, or into a temporary directory
of the process when that is not set.
"""

import base64
import fcntl
import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import tempfile
import zlib


class CheckError(AssertionError):
    pass


ID_RE = re.compile(r"^<urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}>$")
DATE_RE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
DIGEST_RE = re.compile(r"^sha1:[A-Z2-7]{32}$")

REQUIRED = {
    "warcinfo": ["Content-Type", "WARC-Filename"],
    "request": ["WARC-Target-URI", "Content-Type", "WARC-Warcinfo-ID"],
    "response": ["WARC-Target-URI", "Content-Type", "WARC-Warcinfo-ID", "WARC-Concurrent-To"],
    "resource": ["WARC-Target-URI", "Content-Type", "WARC-Warcinfo-ID"],
    "revisit": ["WARC-Target-URI", "WARC-Warcinfo-ID", "WARC-Refers-To", "WARC-Profile",
                "WARC-Payload-Digest", "WARC-Concurrent-To"],
}
# The order Kivo writes the fields of each record type in; fields without a
# value are left out, and Content-Length comes last.
LAYOUT = {
    "warcinfo": ["WARC-Type", "Content-Type", "WARC-Date", "WARC-Record-ID", "WARC-Filename",
                 "WARC-Block-Digest"],
    "request": ["WARC-Type", "WARC-Target-URI", "Content-Type", "WARC-Date", "WARC-Record-ID", "WARC-IP-Address",
                "WARC-Warcinfo-ID", "WARC-Block-Digest", "WARC-Payload-Digest"],
    "response": ["WARC-Type", "WARC-Record-ID", "WARC-Warcinfo-ID", "WARC-Concurrent-To", "WARC-Target-URI",
                 "WARC-Date", "WARC-IP-Address", "WARC-Block-Digest", "WARC-Payload-Digest", "Content-Type",
                 "WARC-Truncated"],
    "resource": ["WARC-Type", "WARC-Record-ID", "WARC-Warcinfo-ID", "WARC-Concurrent-To", "WARC-Target-URI",
                 "WARC-Date", "WARC-IP-Address", "WARC-Block-Digest", "WARC-Payload-Digest", "Content-Type"],
    "revisit": ["WARC-Type", "WARC-Record-ID", "WARC-Warcinfo-ID", "WARC-Concurrent-To", "WARC-Refers-To",
                "WARC-Profile", "WARC-Truncated", "WARC-Target-URI", "WARC-Date", "WARC-IP-Address", "Content-Type",
                "WARC-Block-Digest", "WARC-Payload-Digest"],
}
REVISIT_PROFILE = "http://netpreserve.org/warc/1.0/revisit/identical-payload-digest"


class Record:
    def __init__(self, path, offset, length, headers, block):
        self.path = path
        self.offset = offset          # start of its gzip member (or of the record)
        self.length = length          # bytes in the file
        self.headers = headers        # list of (name, value) in order
        self.block = block

    def get(self, name, default=None):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return default

    @property
    def type(self):
        return self.get("WARC-Type")

    @property
    def id(self):
        return self.get("WARC-Record-ID")

    def http_head_and_body(self):
        head, sep, body = self.block.partition(b"\r\n\r\n")
        if not sep:
            raise CheckError("%s: HTTP block without an end of head" % self)
        return head + sep, body

    def __repr__(self):
        return "%s record %s at %s:%d" % (self.type, self.id, os.path.basename(self.path), self.offset)


def sha1_b32(data):
    return "sha1:" + base64.b32encode(hashlib.sha1(data).digest()).decode()


def dechunk(body, what, cut_short=False):
    """The body of a chunked message without its framing; the framing must
    be complete: every size line, CRLF after each chunk, the last chunk and
    the end of the trailer. For a body cut_short (a record marked
    WARC-Truncated), the chunk data up to where the framing stops."""
    out = []
    pos = 0

    def stop(message):
        if cut_short:
            return b"".join(out)
        raise CheckError("%s: %s" % (what, message))

    while True:
        eol = body.find(b"\r\n", pos)
        if eol < 0:
            return stop("chunked body ends inside a size line")
        size_text = body[pos:eol].split(b";")[0].strip()
        if not re.fullmatch(rb"[0-9a-fA-F]+", size_text):
            return stop("bad chunk size line %r" % body[pos:eol])
        size = int(size_text, 16)
        pos = eol + 2
        if size == 0:
            while True:
                eol = body.find(b"\r\n", pos)
                if eol < 0:
                    return stop("chunked body ends inside its trailer")
                line = body[pos:eol]
                pos = eol + 2
                if not line:
                    break
            if pos != len(body):
                raise CheckError("%s: %d bytes after the last chunk" % (what, len(body) - pos))
            return b"".join(out)
        out.append(body[pos:pos + size])
        if body[pos + size:pos + size + 2] != b"\r\n":
            return stop("chunk data not followed by CRLF")
        pos += size + 2


def http_header(head, name):
    values = []
    for line in head.split(b"\r\n")[1:]:
        n, sep, v = line.partition(b":")
        if sep and n.strip().lower() == name.lower().encode():
            values.append(v.strip().decode("latin-1"))
    return values


def http_payload(record):
    """The payload of an HTTP request or response block, as WARC defines it:
    the entity body, transfer coding removed."""
    head, body = record.http_head_and_body()
    te = ",".join(http_header(head, "Transfer-Encoding")).lower()
    if record.type in ("response", "revisit") and te.split(",")[-1].strip() == "chunked":
        if record.type != "response":
            return b""
        return dechunk(body, repr(record), cut_short=record.get("WARC-Truncated") is not None)
    return body


def parse_record(data, path, offset, length):
    what = "%s:%d" % (os.path.basename(path), offset)
    if not data.startswith(b"WARC/1.0\r\n"):
        raise CheckError("%s: record does not start with WARC/1.0 CRLF" % what)
    end = data.find(b"\r\n\r\n")
    if end < 0:
        raise CheckError("%s: header block never ends" % what)
    lines = data[10:end].split(b"\r\n")
    headers = []
    for line in lines:
        if b"\n" in line or b"\r" in line:
            raise CheckError("%s: bare CR or LF in header line %r" % (what, line))
        name, sep, value = line.partition(b": ")
        if not sep or not re.fullmatch(rb"[A-Za-z0-9-]+", name):
            raise CheckError("%s: malformed header line %r" % (what, line))
        headers.append((name.decode(), value.decode("utf-8")))
    names = [n for n, _ in headers]
    if len(set(n.lower() for n in names)) != len(names):
        raise CheckError("%s: a header is repeated: %r" % (what, names))
    rec = Record(path, offset, length, headers, b"")
    cl = rec.get("Content-Length")
    if cl is None or not re.fullmatch(r"\d+", cl):
        raise CheckError("%s: Content-Length missing or malformed: %r" % (what, cl))
    start = end + 4
    n = int(cl)
    rec.block = data[start:start + n]
    if len(rec.block) != n:
        raise CheckError("%s: Content-Length %d but only %d bytes follow" % (what, n, len(rec.block)))
    if data[start + n:] != b"\r\n\r\n":
        raise CheckError("%s: record must end with exactly CRLF CRLF after its block, found %r"
                         % (what, data[start + n:start + n + 16]))
    return rec


def read_members(path):
    """(offset, member length, decompressed bytes) of every gzip member,
    each checked against its 's' 'l' field and its trailer."""
    with open(path, "rb") as f:
        data = f.read()
    pos = 0
    out = []
    while pos < len(data):
        what = "%s:%d" % (os.path.basename(path), pos)
        h = data[pos:pos + 22]
        if len(h) < 22 or h[:3] != b"\x1f\x8b\x08":
            raise CheckError("%s: not a gzip member" % what)
        if h[3] != 4:
            raise CheckError("%s: flags %d, expected FEXTRA alone" % (what, h[3]))
        xlen, = struct.unpack("<H", h[10:12])
        if xlen != 10 or h[12:14] != b"sl":
            raise CheckError("%s: extra field is not the 10-byte 's' 'l' field" % what)
        clen, ulen = struct.unpack("<II", h[14:22])
        d = zlib.decompressobj(-15)
        body = d.decompress(data[pos + 22:])
        if not d.eof:
            raise CheckError("%s: deflate stream does not end" % what)
        rest = d.unused_data
        if len(rest) < 8:
            raise CheckError("%s: gzip trailer missing" % what)
        crc, isize = struct.unpack("<II", rest[:8])
        if crc != zlib.crc32(body) or isize != len(body) & 0xffffffff:
            raise CheckError("%s: gzip trailer does not match the data" % what)
        member_len = len(data) - pos - len(rest) + 8
        big = 1 << 32
        if clen != (member_len if member_len < big else 0):
            raise CheckError("%s: 's' 'l' compressed length %d, member is %d bytes" % (what, clen, member_len))
        if ulen != (len(body) if len(body) < big else 0):
            raise CheckError("%s: 's' 'l' uncompressed length %d, data is %d bytes" % (what, ulen, len(body)))
        out.append((pos, member_len, body))
        pos += member_len
    return out


def read_records(path):
    if path.endswith(".gz"):
        records = []
        for offset, length, body in read_members(path):
            # One member, one record: nothing may follow the record.
            records.append(parse_record(body, path, offset, length))
        return records
    with open(path, "rb") as f:
        data = f.read()
    records = []
    pos = 0
    while pos < len(data):
        end = data.find(b"\r\n\r\n", pos)
        m = re.search(rb"\r\nContent-Length: (\d+)\r\n", data[pos:end + 2])
        if end < 0 or not m:
            raise CheckError("%s:%d: cannot frame record" % (path, pos))
        total = end + 4 - pos + int(m.group(1)) + 4
        records.append(parse_record(data[pos:pos + total], path, pos, total))
        pos += total
    return records


def check_record(rec, passwords):
    t = rec.type
    if t not in REQUIRED:
        raise CheckError("%r: unknown WARC-Type" % rec)
    for name in ["WARC-Record-ID", "WARC-Date"] + REQUIRED[t]:
        if rec.get(name) is None:
            raise CheckError("%r: required field %s missing" % (rec, name))
    names = [n for n, _ in rec.headers]
    if names[-1] != "Content-Length" or names[:-1] != [n for n in LAYOUT[t] if n in names]:
        raise CheckError("%r: fields out of order or unexpected: %r" % (rec, names))
    for name in ("WARC-Record-ID", "WARC-Warcinfo-ID", "WARC-Concurrent-To", "WARC-Refers-To"):
        v = rec.get(name)
        if v is not None and not ID_RE.match(v):
            raise CheckError("%r: %s is not <urn:uuid:...>: %r" % (rec, name, v))
    if not DATE_RE.match(rec.get("WARC-Date")):
        raise CheckError("%r: bad WARC-Date %r" % (rec, rec.get("WARC-Date")))
    uri = rec.get("WARC-Target-URI")
    if uri is not None:
        if uri.startswith("<") or uri.endswith(">") or " " in uri:
            raise CheckError("%r: WARC-Target-URI must be a bare URI: %r" % (rec, uri))
        if re.match(r"^[a-z]+://[^/@]*@", uri):
            raise CheckError("%r: WARC-Target-URI holds user information: %r" % (rec, uri))
    ct = rec.get("Content-Type")
    expected_ct = {"warcinfo": "application/warc-fields",
                   "request": "application/http;msgtype=request",
                   "response": "application/http;msgtype=response",
                   "revisit": "application/http;msgtype=response"}.get(t)
    if expected_ct and ct != expected_ct:
        raise CheckError("%r: Content-Type %r, expected %r" % (rec, ct, expected_ct))
    if t == "revisit" and rec.get("WARC-Profile") != REVISIT_PROFILE:
        raise CheckError("%r: unexpected WARC-Profile" % rec)

    for name in ("WARC-Block-Digest", "WARC-Payload-Digest"):
        v = rec.get(name)
        if v is not None and not DIGEST_RE.match(v):
            raise CheckError("%r: malformed %s %r" % (rec, name, v))
    bd = rec.get("WARC-Block-Digest")
    if bd is not None and bd != sha1_b32(rec.block):
        raise CheckError("%r: WARC-Block-Digest does not match the block" % rec)
    pd = rec.get("WARC-Payload-Digest")
    if t in ("request", "response"):
        head, body = rec.http_head_and_body()
        status_line = head.split(b"\r\n")[0]
        if t == "response" and not re.match(rb"^HTTP/\d\.\d \d{3}", status_line):
            raise CheckError("%r: block does not start with an HTTP status line" % rec)
        payload = http_payload(rec)
        if t == "response":
            te = http_header(head, "Transfer-Encoding")
            cl = http_header(head, "Content-Length")
            # A body cut short by the server is kept, marked as such.
            truncated = rec.get("WARC-Truncated") == "disconnect" and len(body) < int(cl[0] if cl else 0)
            if not te and cl and len(body) not in (0, int(cl[0])) and not truncated:
                raise CheckError("%r: body of %d bytes under Content-Length %s" % (rec, len(body), cl[0]))
        if pd is not None and pd != sha1_b32(payload):
            raise CheckError("%r: WARC-Payload-Digest does not match the payload" % rec)
    elif t == "resource" and pd is not None and pd != sha1_b32(rec.block):
        raise CheckError("%r: WARC-Payload-Digest does not match the block" % rec)
    if t == "revisit":
        head, body = rec.http_head_and_body()
        if body:
            raise CheckError("%r: revisit record keeps a payload" % rec)
    for pw in passwords:
        if pw.encode() in rec.block or any(pw in v for _, v in rec.headers):
            raise CheckError("%r: holds the password %r" % (rec, pw))


def check_files(paths, known_ids=(), passwords=()):
    """Every record of every file, checked; the files are one run's output
    (ids unique across them). known_ids are ids of earlier archives that
    WARC-Refers-To may name."""
    records = []
    for p in paths:
        recs = read_records(p)
        if not recs or recs[0].type != "warcinfo":
            raise CheckError("%s: does not start with a warcinfo record" % p)
        if recs[0].get("WARC-Filename") != os.path.basename(p):
            raise CheckError("%s: WARC-Filename %r" % (p, recs[0].get("WARC-Filename")))
        for r in recs[1:]:
            if r.type == "warcinfo":
                raise CheckError("%r: a second warcinfo record in one file" % r)
            if r.get("WARC-Warcinfo-ID") != recs[0].id:
                raise CheckError("%r: WARC-Warcinfo-ID does not name its file's warcinfo" % r)
        records.extend(recs)
    ids = {}
    for r in records:
        check_record(r, passwords)
        if r.id in ids:
            raise CheckError("%r: record id used twice" % r)
        ids[r.id] = r
    for r in records:
        for name in ("WARC-Concurrent-To", "WARC-Refers-To"):
            v = r.get(name)
            if v is not None and v not in ids and v not in known_ids:
                raise CheckError("%r: %s names no record: %s" % (r, name, v))
        if r.type in ("response", "revisit"):
            req = ids.get(r.get("WARC-Concurrent-To"))
            if req is not None and (req.type != "request" or req.get("WARC-Target-URI") != r.get("WARC-Target-URI")):
                raise CheckError("%r: WARC-Concurrent-To is not the request for the same URI" % r)
        if r.type == "response" and r.get("WARC-Truncated") is None:
            # An empty body under a Content-Length is right only where the
            # message has no body: a reply to HEAD, 1xx, 204 and 304.
            head, body = r.http_head_and_body()
            cl = http_header(head, "Content-Length")
            status = int(head.split(b" ", 2)[1])
            req = ids.get(r.get("WARC-Concurrent-To"))
            method = req.block.split(b" ", 1)[0] if req is not None else None
            if (not body and cl and int(cl[0]) > 0 and method != b"HEAD" and status not in (204, 304)
                    and not 100 <= status < 200):
                raise CheckError("%r: the body under Content-Length %s was not recorded" % (r, cl[0]))
    return records


_process_cache = None


def _warcio_cache():
    global _process_cache
    build = os.environ.get("KIVO_BUILD_DIR")
    if build:
        return os.path.join(build, "warcio")
    if _process_cache is None:
        _process_cache = tempfile.mkdtemp(prefix="kivo-warcio-")
    return _process_cache


def _install_warcio(cache):
    """warcio.js under cache, installed at most once however many test
    files ask at the same time; an install cut short leaves nothing."""
    warcio = os.path.join(cache, "node_modules", ".bin", "warcio")
    if os.path.exists(warcio):
        return warcio
    parent = os.path.dirname(os.path.abspath(cache))
    os.makedirs(parent, exist_ok=True)
    with open(os.path.join(parent, ".warcio.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(warcio):
            return warcio
        if subprocess.run(["npm", "--version"], capture_output=True).returncode != 0:
            raise RuntimeError("npm is missing: apt-get install npm")
        shutil.rmtree(cache, ignore_errors=True)
        staging = tempfile.mkdtemp(prefix=".warcio-", dir=parent)
        p = subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--prefix", staging, "warcio"],
                           capture_output=True, text=True, timeout=300)
        if p.returncode != 0 or not os.path.exists(os.path.join(staging, "node_modules", ".bin", "warcio")):
            shutil.rmtree(staging, ignore_errors=True)
            raise RuntimeError("npm install warcio failed: %s" % p.stderr[-2000:])
        os.rename(staging, cache)
    return warcio


def warcio_cdx(paths):
    """warcio.js's index of the files (`cdx-index --all`), as dicts; fails
    on any output to standard error, since it exits 0 on some defects."""
    warcio = _install_warcio(_warcio_cache())
    p = subprocess.run([warcio, "cdx-index", "--all"] + list(paths), capture_output=True, text=True,
                       timeout=300)
    if p.returncode != 0 or p.stderr.strip():
        raise CheckError("warcio cdx-index: status %d, stderr %r" % (p.returncode, p.stderr[-2000:]))
    lines = []
    for line in p.stdout.splitlines():
        if line.strip():
            lines.append(json.loads(line.split(" ", 2)[2]))
    return lines
