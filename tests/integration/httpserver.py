"""A scripted HTTP server for integration tests (Python standard library).

A test programs replies per path and the server plays them in order (the
last one repeats), recording every request it got with its raw bytes and the
number of the connection it came on. Replies can carry any status line and
headers, a body sent whole, chunked, cut short, or delayed, or raw bytes.

    with ScriptedServer() as srv:
        srv.add("/f", Reply(200, body=b"data"))
        ... run kivo against srv.url("/f") ...
        srv.requests[0].headers["range"]
"""

import socket
import threading
import time

from tcpserver import Listener


class Reply:
    """One scripted reply.

    status/reason: the status line (reason defaults from the status).
    headers: list of (name, value) pairs, sent in order.
    body: bytes. Content-Length is added unless `length` says otherwise:
      length=None adds the true length, length=False adds none, an int or
      a string is sent as it is.
    chunks: list of bytes sent with chunked coding (overrides body).
    cut_after: close the connection after this many body bytes.
    delay: seconds to wait before replying.
    until: a threading.Event to wait for before replying (at most 30 s), for
      a test that must act while the client waits, whatever the machine's load.
    raw: bytes sent instead of everything else (then the connection closes
      unless keep=True).
    close: close the connection after the reply.
    """

    REASONS = {200: "OK", 206: "Partial Content", 301: "Moved Permanently", 302: "Found",
               303: "See Other", 304: "Not Modified", 307: "Temporary Redirect",
               308: "Permanent Redirect", 401: "Unauthorized", 404: "Not Found",
               405: "Method Not Allowed", 416: "Requested Range Not Satisfiable",
               500: "Internal Server Error", 501: "Not Implemented"}

    def __init__(self, status=200, body=b"", headers=None, reason=None, length=None,
                 chunks=None, cut_after=None, delay=0, until=None, raw=None, close=False, keep=False,
                 version="HTTP/1.1"):
        self.status = status
        self.reason = reason if reason is not None else self.REASONS.get(status, "Status")
        self.body = body if isinstance(body, bytes) else body.encode()
        self.headers = list(headers or [])
        self.length = length
        self.chunks = chunks
        self.cut_after = cut_after
        self.delay = delay
        self.until = until
        self.raw = raw
        self.close = close
        self.keep = keep
        self.version = version

    def wire(self, method):
        if self.raw is not None:
            return self.raw, not self.keep
        head = "%s %d %s\r\n" % (self.version, self.status, self.reason)
        headers = list(self.headers)
        names = {n.lower() for n, _ in headers}
        if self.chunks is not None:
            if "transfer-encoding" not in names:
                headers.append(("Transfer-Encoding", "chunked"))
            body = b"".join(b"%x\r\n%s\r\n" % (len(c), c) for c in self.chunks) + b"0\r\n\r\n"
        else:
            body = self.body
            if self.length is None and "content-length" not in names:
                headers.append(("Content-Length", str(len(body))))
            elif self.length not in (None, False):
                headers.append(("Content-Length", str(self.length)))
        if self.close:
            headers.append(("Connection", "close"))
        for name, value in headers:
            head += "%s: %s\r\n" % (name, value)
        head += "\r\n"
        data = head.encode("latin-1")
        close = self.close
        if method != "HEAD":
            if self.cut_after is not None:
                data += body[:self.cut_after]
                close = True
            else:
                data += body
        return data, close


class Request:
    def __init__(self, raw, connection):
        self.raw = raw
        self.connection = connection
        head, _, self.body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.request_line = lines[0]
        parts = lines[0].split(" ")
        self.method = parts[0]
        self.target = parts[1] if len(parts) > 1 else ""
        self.header_list = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.header_list.append((name, value.strip()))
        self.headers = {n.lower(): v for n, v in self.header_list}

    @property
    def path(self):
        target = self.target
        if target.startswith("http://") or target.startswith("https://"):
            target = "/" + target.split("/", 3)[3] if target.count("/") >= 3 else "/"
        return target


class PlainAndTlsServer(Listener):
    """One loopback port that answers plain HTTP and TLS alike (the first
    byte tells them apart), so that only the scheme differs between two URLs.
    respond(scheme, request) gives the whole reply to each request, a Request
    without a body; a connection carries up to 50 of them.

        srv = PlainAndTlsServer(tls_context, lambda scheme, req: b"HTTP/1.1 204 ...")
        srv.start()"""

    def __init__(self, tls, respond, port=0):
        super().__init__(port=port)
        self.tls = tls
        self.respond = respond

    def _accepted(self, conn):
        return lambda: self._serve(conn)

    def _serve(self, conn):
        conn.settimeout(5)
        s = conn
        try:
            tls = conn.recv(1, socket.MSG_PEEK) == b"\x16"
            s = self.tls.wrap_socket(conn, server_side=True) if tls else conn
            buf = b""
            for _ in range(50):
                while b"\r\n\r\n" not in buf:
                    data = s.recv(65536)
                    if not data:
                        return
                    buf += data
                head, _, buf = buf.partition(b"\r\n\r\n")
                s.sendall(self.respond("https" if tls else "http", Request(head + b"\r\n\r\n", 0)))
        except OSError:
            pass
        finally:
            s.close()
            conn.close()


class ScriptedServer:
    def __init__(self, host="127.0.0.1"):
        self.routes = {}
        self.requests = []
        self.connections = 0
        self.default = Reply(404, body=b"not found\n")
        self.lock = threading.Lock()
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.host = host
        self.port = self.sock.getsockname()[1]
        self.stopping = False
        self.threads = []
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self.stopping = True
        self.thread.join(5)
        self.sock.close()
        for t in self.threads:
            t.join(5)

    def url(self, path="/"):
        host = "[%s]" % self.host if ":" in self.host else self.host
        return "http://%s:%d%s" % (host, self.port, path)

    def add(self, path, *replies):
        """Replies for path, played in order; the last one repeats. A reply
        may also be a function of the Request returning a Reply."""
        self.routes[path] = list(replies)

    def _next_reply(self, req):
        with self.lock:
            replies = self.routes.get(req.path)
            if not replies:
                return self.default
            reply = replies.pop(0) if len(replies) > 1 else replies[0]
        return reply(req) if callable(reply) else reply

    def _serve(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            with self.lock:
                self.connections += 1
                number = self.connections
            t = threading.Thread(target=self._handle, args=(conn, number), daemon=True)
            self.threads.append(t)
            t.start()

    def _read_request(self, conn, buf):
        while b"\r\n\r\n" not in buf:
            data = conn.recv(65536)
            if not data:
                return None, buf
            buf += data
            if len(buf) > 1 << 20:
                return None, buf
        head, _, rest = buf.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip() or 0)
        while len(rest) < length:
            data = conn.recv(65536)
            if not data:
                break
            rest += data
        return head + b"\r\n\r\n" + rest[:length], rest[length:]

    def _handle(self, conn, number):
        conn.settimeout(10)
        buf = b""
        try:
            for _ in range(1000):
                raw, buf = self._read_request(conn, buf)
                if raw is None:
                    break
                req = Request(raw, number)
                with self.lock:
                    self.requests.append(req)
                reply = self._next_reply(req)
                if reply.delay:
                    time.sleep(reply.delay)
                if reply.until is not None:
                    reply.until.wait(30)
                data, close = reply.wire(req.method)
                conn.sendall(data)
                if close or req.headers.get("connection", "").lower() == "close":
                    break
        except OSError:
            pass
        finally:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()


# Running the binary in the harness's environment, with the result in the
# short form the HTTP tests read (rc, out, log).

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivotest  # noqa: E402

KIVO = kivotest.KIVO


class ServerCase(unittest.TestCase):
    """Each test gets a scripted server of its own (self.srv) and an empty
    directory (self.dir) to run kivo in; read() gives a file it left."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.srv = ScriptedServer().__enter__()

    def tearDown(self):
        self.srv.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def read(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read()


class Run:
    def __init__(self, proc):
        self.rc = proc.returncode
        self.out = proc.stdout
        self.log = proc.stderr.decode("utf-8", "replace")


def run_kivo(args, cwd, home=None, timeout=60, stdin=None, hosts=None, env=None):
    """Runs kivo in cwd with HOME set to home (cwd when not given), so that no
    startup file or .netrc of the machine is read. With hosts (a dict of
    name -> address) kivo runs in a private mount namespace whose hosts file
    holds only those names and whose resolver answers nothing."""
    e = kivotest.base_env(home or cwd)
    e["PATH"] = os.environ.get("PATH", "/usr/bin:/bin")
    e.update(env or {})
    cmd = [KIVO] + list(args)
    if hosts is not None:
        d = tempfile.mkdtemp()
        cmd = kivotest.private_names_wrapper(d, hosts) + cmd
    try:
        # No controlling terminal, as in kivotest.run.
        proc = subprocess.run(cmd, cwd=cwd, env=e, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=timeout, input=stdin, start_new_session=True)
    finally:
        if hosts is not None:
            shutil.rmtree(d, ignore_errors=True)
    return Run(proc)
