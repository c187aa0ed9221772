"""Faults injected through the binary: a peer that hangs up, stalls or lies,
a local side that refuses to take the bytes, and signals in the middle of a
body. For every case: the exit status tells the truth, nothing is reported
saved (in the log, the -nv line or the totals) that is not, a partial file
resumes with -c to exactly the server's bytes, no run outlasts its time-outs,
and the log says what happened.

The fault server is tcpserver.ScriptedServer: each connection plays one
script, and `play` switches to the honest one (ranges honoured) for the -c
run that follows. A second, honest server answers a second URL in most runs,
so that the totals show what was counted.
"""

import errno
import hashlib
import os
import re
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivotest  # noqa: E402
import warccheck  # noqa: E402
from ftpserver import ScriptedFtp  # noqa: E402
from tcpserver import ScriptedServer  # noqa: E402
from vsftpd import Vsftpd  # noqa: E402

# Pseudo-random bytes, so that a piece written twice or in the wrong place
# changes the digest.
BODY = b"".join(hashlib.sha256(b"%d" % i).digest() for i in range(2048))  # 64 KiB
GOOD = b"the other file\n"
N = len(BODY)
CUT = 20000          # where a cut body stops
READ_TIMEOUT = 1
FAST = ["-t", "2", "--waitretry=0", "--read-timeout=%d" % READ_TIMEOUT, "--connect-timeout=2"]
R = ("recv_until", b"\r\n\r\n")
TIMED_OUT = os.strerror(errno.ETIMEDOUT)
RESET = os.strerror(errno.ECONNRESET)


def sha(data):
    return hashlib.sha256(data).hexdigest()


def head(length=N, extra=""):
    text = "HTTP/1.1 200 OK\r\n"
    if length is not None:
        text += "Content-Length: %d\r\n" % length
    return (text + extra + "\r\n").encode()


CHUNKED = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"


def chunk(data):
    return b"%x\r\n%s\r\n" % (len(data), data)


def range_reply(first, last, total, body):
    return (b"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\nContent-Length: %d\r\n\r\n"
            % (first, last, total, len(body))) + body


def honest(body):
    """A responder that answers like a sound server: 206 for a range it can
    give, 416 past the end, 200 otherwise."""
    def respond(request):
        m = re.search(rb"\r\nRange: bytes=(\d+)-\r\n", request, re.I)
        start = int(m.group(1)) if m else 0
        if start == 0:
            return head(len(body)) + body
        if start >= len(body):
            return b"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */%d\r\nContent-Length: 0\r\n\r\n" \
                % len(body)
        return range_reply(start, len(body) - 1, len(body), body[start:])
    return respond


HONEST = [[R, ("respond", honest(BODY))]]


class Faults(kivotest.KivoTestCase):
    """Cases share one fault server (the URL /f.bin) and one honest server
    for a second URL (/g.txt)."""

    def setUp(self):
        super().setUp()
        self.srv = ScriptedServer([[("close",)]]).__enter__()
        self.addCleanup(self.srv.stop)
        self.good = ScriptedServer([[R, ("respond", honest(GOOD))]]).__enter__()
        self.addCleanup(self.good.stop)
        self.url = "http://127.0.0.1:%d/f.bin" % self.srv.port
        self.good_url = "http://127.0.0.1:%d/g.txt" % self.good.port

    def clean(self):
        for n in os.listdir(self.cwd):
            p = os.path.join(self.cwd, n)
            if os.path.isdir(p) and not os.path.islink(p):
                subprocess.run(["rm", "-rf", p])
            else:
                os.unlink(p)

    def timed(self, *args, limit, **kw):
        t0 = time.monotonic()
        r = self.kivo(*args, **kw)
        r.took = time.monotonic() - t0
        self.assertLess(r.took, limit, "the run outlasted its time-outs: %r" % r)
        return r

    def fault(self, scripts, *args, limit=6, url=None):
        """One run against the fault server with the honest second URL after
        it; returns the result."""
        self.srv.play(scripts)
        return self.timed(*FAST, *args, url or self.url, self.good_url, limit=limit)

    def assert_failed(self, r, status, says, name="f.bin"):
        self.assertEqual(r.status, status, r)
        if says is not None:
            self.assertRegex(r.err, says)
        self.assertNotIn("`%s' saved" % name, r.err)
        self.assertNotIn('-> "%s"' % name, r.err)
        # Only the second URL counts, by its size.
        self.assertIn("Downloaded: 1 files, %d in " % len(GOOD), r.err)
        self.assertEqual(r.read("g.txt"), GOOD)

    def assert_resumes(self, name="f.bin", scripts=HONEST, body=BODY):
        """A -c run against the honest server ends with exactly its bytes,
        asking only for what the partial file lacks."""
        path = os.path.join(self.cwd, name)
        had = os.path.getsize(path) if os.path.exists(path) else 0
        self.assertLessEqual(had, len(body))
        if had:
            self.assertEqual(sha(self.read_cwd(name)), sha(body[:had]), "the partial file is no prefix")
        self.srv.play(scripts)
        r = self.timed(*FAST, "-c", self.url.rsplit("/", 1)[0] + "/" + name, limit=6)
        self.assertEqual(r.status, 0, r)
        self.assertEqual(sha(self.read_cwd(name)), sha(body), r)
        if 0 < had < len(body):
            self.assertIn(b"Range: bytes=%d-" % had, self.srv.received[0])
            self.assertIn("[%d/%d]" % (len(body), len(body)), r.err)
        return r

    def read_cwd(self, name):
        with open(os.path.join(self.cwd, name), "rb") as f:
            return f.read()

    # -- The peer hangs up ---------------------------------------------------

    def test_connection_closed_or_reset_at_each_point(self):
        no_head = r"awaiting response\.\.\. No data received\.\n"
        reset_head = r"awaiting response\.\.\. Read error \(%s\) in headers\.\n" % RESET
        reset_body = r"Read error at byte \d+ \(%s\)\. " % RESET
        cut_chunks = r"Read error at byte %d \(Protocol error\)\. "
        cases = [
            # name, bytes sent before the fault, log when closed, log when reset, bytes left behind
            ("before the status line", b"", no_head, reset_head, None),
            ("inside the head", b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nX-Cut: ha" % N,
             r"Read error \(connection closed before the end of the headers\) in headers\.\n", reset_head, None),
            ("after 100 Continue", b"HTTP/1.1 100 Continue\r\n\r\n", no_head, reset_head, None),
            ("inside a known-length body", head() + BODY[:CUT], r"Connection closed at byte %d\. " % CUT,
             r"Read error at byte \d+/%d \(%s\)\. " % (N, RESET), CUT),
            ("inside a chunk size", CHUNKED + chunk(BODY[:CUT]) + b"%x" % (N - CUT), cut_chunks % CUT, reset_body,
             CUT),
            ("inside chunk data", CHUNKED + b"%x\r\n%s" % (N, BODY[:CUT]), cut_chunks % CUT, reset_body, CUT),
            ("between chunks", CHUNKED + chunk(BODY[:CUT]), cut_chunks % CUT, reset_body, CUT),
            ("inside the trailer", CHUNKED + chunk(BODY[:CUT]) + chunk(BODY[CUT:]) + b"0\r\nX-Sum: 12",
             cut_chunks % N, reset_body, N),
        ]
        for name, sent, closed_says, reset_says, left in cases:
            for end, says in (("close", closed_says), ("reset", reset_says)):
                with self.subTest(name, end=end):
                    self.clean()
                    r = self.fault([[R, ("send", sent), (end,)]])
                    self.assert_failed(r, 4, says + r"Retrying\.\n[^\0]*\(try: 2\)[^\0]*" + says + r"Giving up\.")
                    if left is None:
                        self.assertFalse(r.exists("f.bin"), r)
                    elif end == "close":
                        self.assertEqual(os.path.getsize(r.path("f.bin")), left)
                    else:
                        # A reset may throw away what was still on its way.
                        self.assertLessEqual(os.path.getsize(r.path("f.bin")), left)
                    # The terse form names the failure, after both tries.
                    self.clean()
                    r = self.fault([[R, ("send", sent), (end,)]], "-nv")
                    self.assert_failed(r, 4, r"URL:%s failed: [^\n]+ \[2\]\n" % re.escape(self.url))
                    self.assert_resumes()

    def test_a_reused_connection_that_the_server_dropped_is_not_a_failed_try(self):
        reply = head(len(GOOD)) + GOOD
        replaced = "The server closed the kept connection; sending the request again on a new one.\n"
        cases = [
            # name, the first connection's script, whether the request goes on it
            ("closed when the next request comes", [R, ("send", reply), R, ("close",)], True),
            ("reset when the next request comes", [R, ("send", reply), R, ("reset",)], True),
            ("closed while idle", [R, ("send", reply), ("delay", 0.3), ("close",)], False),
        ]
        for name, first, sent_on_it in cases:
            with self.subTest(name):
                self.clean()
                self.srv.play([first, [R, ("respond", honest(BODY))]])
                a = "http://127.0.0.1:%d/a.txt" % self.srv.port
                # One try each: the new connection must not use it up.
                r = self.timed("-t", "1", "--read-timeout=2", a, "--wait=0.5", self.url, limit=8)
                self.assertEqual(r.status, 0, r)
                self.assertEqual(r.read("a.txt"), GOOD)
                self.assertEqual(sha(r.read("f.bin")), sha(BODY))
                self.assertNotIn("(try: 2)", r.err)
                self.assertIn("Downloaded: 2 files", r.err)
                self.assertEqual(len(self.srv.received), 2, "a new connection for the second URL")
                self.assertEqual(r.err.count(replaced), 1 if sent_on_it else 0, r)
        with self.subTest("the new connection fails too"):
            # Replaced once, then an ordinary failure of the try.
            self.clean()
            self.srv.play([[R, ("send", reply), R, ("close",)], [R, ("close",)]])
            r = self.timed("-t", "1", "--read-timeout=2", "http://127.0.0.1:%d/a.txt" % self.srv.port, self.url,
                           limit=8)
            self.assertEqual(r.status, 4, r)
            self.assertEqual(r.err.count(replaced), 1, r)
            self.assertRegex(r.err, re.escape(replaced) + r"Connecting to [^\n]*\n[^\n]*No data received\.\nGiving up\.")
            self.assertEqual(len(self.srv.received), 2)
            self.assertFalse(r.exists("f.bin"))
            self.assertIn("Downloaded: 1 files, %d in " % len(GOOD), r.err)

    # -- Slow servers --------------------------------------------------------

    def test_one_byte_a_second_below_the_read_timeout_completes(self):
        body = b"abc"
        self.srv.play([[R, ("send", head(len(body))), ("send_slowly", body, 1)]])
        # Each byte comes within the read time-out, the whole body does not.
        r = self.timed("-t", "1", "--read-timeout=2", self.url, limit=8)
        self.assertGreater(r.took, 2)
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.read("f.bin"), body)
        self.assertIn("`f.bin' saved [3/3]", r.err)

    def test_silent_servers_end_at_the_read_timeout(self):
        in_head = r"awaiting response\.\.\. Read error \(%s\) in headers\.\n" % TIMED_OUT
        cases = [
            ("accepts and says nothing", [("hold",)], in_head, None),
            ("a head that never ends", [R, ("send", b"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n"), ("hold",)],
             in_head, None),
            ("a body that never ends, with a length", [R, ("send", head() + BODY[:CUT]), ("hold",)],
             r"Read error at byte %d/%d \(%s\)\. " % (CUT, N, TIMED_OUT), CUT),
            ("a body that never ends, without a length", [R, ("send", head(None) + BODY[:CUT]), ("hold",)],
             r"Read error at byte %d \(%s\)\. " % (CUT, TIMED_OUT), CUT),
        ]
        for name, script, says, left in cases:
            with self.subTest(name):
                self.clean()
                # Two tries of one read time-out each, and some slack.
                r = self.fault([script], limit=2 * READ_TIMEOUT + 3)
                self.assertGreaterEqual(r.took, 2 * READ_TIMEOUT - 0.2)
                self.assert_failed(r, 4, says + r"Retrying\.\n[^\0]*" + says + r"Giving up\.")
                if left is None:
                    self.assertFalse(r.exists("f.bin"), r)
                else:
                    self.assertEqual(os.path.getsize(r.path("f.bin")), left)
                self.assert_resumes()

    def test_a_head_that_keeps_coming_is_cut_off(self):
        flood = b"HTTP/1.1 200 OK\r\n" + b"X-More: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n" * 100000
        r = self.fault([[R, ("send", flood), ("close",)]], limit=10)
        self.assert_failed(r, 4, r"Read error \(the head is longer than 65536 bytes\) in headers\.\nRetrying\.")
        self.assertFalse(r.exists("f.bin"))

    # -- Lies ----------------------------------------------------------------

    def test_content_length_longer_than_the_body(self):
        r = self.fault([[R, ("send", head(N + 5000) + BODY), ("close",)]])
        self.assert_failed(r, 4, r"Connection closed at byte %d\. Retrying\.\n[^\0]*Giving up\." % N)
        self.assertEqual(sha(r.read("f.bin")), sha(BODY))
        # What the honest server then has is exactly that.
        r = self.assert_resumes()
        self.assertIn("already fully retrieved", r.err)

    def test_content_length_shorter_than_the_body_never_poisons_the_next_request(self):
        # The bytes past the length look like the next reply: read as such
        # they would become the second file.
        smuggled = b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nWRONG\n"
        self.srv.play([[R, ("send", head(CUT) + BODY[:CUT] + smuggled), R, ("respond", honest(GOOD))],
                       [R, ("respond", honest(GOOD))]])
        r = self.timed(*FAST, self.url, "http://127.0.0.1:%d/g.txt" % self.srv.port, limit=6)
        self.assertEqual(r.status, 0, r)
        self.assertEqual(sha(r.read("f.bin")), sha(BODY[:CUT]))
        self.assertIn("`f.bin' saved [%d/%d]" % (CUT, CUT), r.err)
        self.assertEqual(r.read("g.txt"), GOOD)

    def partial(self, size=CUT):
        self.write_cwd("f.bin", BODY[:size])

    def test_a_206_for_another_range_than_asked_is_never_appended(self):
        cases = [
            ("from the start", 0, range_reply(0, N - 1, N, BODY)),
            ("later than asked", CUT + 100, range_reply(CUT + 100, N - 1, N, BODY[CUT + 100:])),
            ("earlier than asked", CUT - 100, range_reply(CUT - 100, N - 1, N, BODY[CUT - 100:])),
        ]
        for name, first, reply in cases:
            with self.subTest(name):
                self.clean()
                self.partial()
                r = self.fault([[R, ("send", reply)]], "-c")
                says = "The range given (bytes %d-%d/%d) is not the range asked for (bytes %d-). " % (first, N - 1, N, CUT)
                self.assert_failed(r, 4, re.escape(says) + r"Retrying\.\n[^\0]*" + re.escape(says) + r"Giving up\.")
                self.assertEqual(sha(r.read("f.bin")), sha(BODY[:CUT]), "the partial file was changed")
                self.assert_resumes()

    def test_a_200_to_a_range_request_skips_what_is_there(self):
        self.partial()
        r = self.fault([[R, ("send", head() + BODY)]], "-c")
        self.assertIn(b"Range: bytes=%d-" % CUT, self.srv.received[0])
        self.assertEqual(r.status, 0, r)
        self.assertEqual(sha(r.read("f.bin")), sha(BODY), r)
        self.assertIn("`f.bin' saved [%d/%d]" % (N, N), r.err)
        self.assertIn("Downloaded: 2 files", r.err)

    def test_a_total_that_changes_between_tries_is_fetched_again_from_the_start(self):
        other = hashlib.sha256(b"new").digest() * 4096   # 128 KiB: another version of the file
        self.srv.play([[R, ("send", head() + BODY[:CUT]), ("close",)], [R, ("respond", honest(other))]])
        r = self.timed(*FAST, self.url, self.good_url, limit=6)
        self.assertEqual(r.status, 0, r)
        self.assertIn("The total length changed from %d to %d bytes: the bytes already here belong to another"
                      " version; fetching the file from the start." % (N, len(other)), r.err)
        self.assertEqual(sha(r.read("f.bin")), sha(other), "two versions spliced together")
        self.assertIn("`f.bin' saved [%d/%d]" % (len(other), len(other)), r.err)
        self.assertNotIn(b"Range:", self.srv.received[-1], "the last request starts from the beginning")

    def test_a_redirect_loop_through_several_hosts_stops(self):
        names = ["a.test", "b.test", "c.test"]
        servers = [ScriptedServer([], host="127.0.0.%d" % (i + 2)) for i in range(len(names))]
        # Every server listens on its own address and a port of its own; the
        # Location names the next one.
        for i, s in enumerate(servers):
            nxt = (i + 1) % len(servers)
            s.scripts = [[R, ("respond", lambda req, n=names[nxt], p=servers[nxt].port:
                                b"HTTP/1.1 302 Found\r\nLocation: http://%s:%d/f.bin\r\nContent-Length: 0\r\n\r\n"
                                % (n.encode(), p))]]
            s.start()
            self.addCleanup(s.stop)
        hosts = {n: "127.0.0.%d" % (i + 2) for i, n in enumerate(names)}
        r = self.timed(*FAST, "--max-redirect=7", "http://a.test:%d/f.bin" % servers[0].port, self.good_url,
                       hosts=hosts, limit=8)
        self.assertEqual(r.status, 8, r)
        self.assertIn("7 redirections exceeded.", r.err)
        # Eight requests round the loop, then it stops.
        self.assertEqual([len(s.received) for s in servers], [3, 3, 2])
        self.assertFalse(r.exists("f.bin"))
        self.assertIn("Downloaded: 1 files, %d in " % len(GOOD), r.err)

    # -- The local side ------------------------------------------------------

    def in_namespace(self, setup, *args, keep=None, limit=6):
        """Runs kivo in a private mount namespace after the shell commands
        `setup` (run in the working directory, $W names it); `keep` is a
        directory the left-behind files are copied to before the namespace
        goes."""
        keep_cmd = 'cp -a "$W"/. "$K"/ 2>/dev/null;' if keep else ""
        script = 'W="$PWD"; %s && cd "$W" && "$@"; rc=$?; %s exit $rc' % (setup, keep_cmd)
        env = {"K": keep} if keep else None
        return self.timed(*args, wrapper=["unshare", "-m", "sh", "-c", script, "sh"], env=env, limit=limit)

    def test_a_disk_that_fills_in_the_middle_of_a_body(self):
        keep = os.path.join(self.sandbox.root, "kept")
        os.mkdir(keep)
        self.srv.play([[R, ("send", head() + BODY)]])
        r = self.in_namespace('mount -t tmpfs -o size=32k kivofull "$W"', *FAST, self.url, keep=keep)
        self.assertEqual(r.status, 3, r)
        self.assertIn("Cannot write to `f.bin' (%s)." % os.strerror(errno.ENOSPC), r.err)
        self.assertNotIn("saved [", r.err)
        self.assertNotIn("(try: 2)", r.err)
        self.assertEqual(len(self.srv.received), 1, "a full disk is not retried")
        left = os.path.join(keep, "f.bin")
        self.assertLess(os.path.getsize(left), N)
        os.rename(left, os.path.join(self.cwd, "f.bin"))
        self.assert_resumes()

    def test_a_target_the_system_refuses(self):
        long_name = "n" * 300 + ".bin"
        cases = [
            # name, setup, options, the file it goes to, the error
            ("a read-only directory", 'mount --bind "$W" "$W" && mount -o remount,bind,ro "$W"', [], "f.bin",
             errno.EROFS),
            ("a name too long for the file system", "true", [], long_name, errno.ENAMETOOLONG),
        ]
        for name, setup, args, target, err in cases:
            with self.subTest(name):
                self.clean()
                self.srv.play(HONEST)
                r = self.in_namespace(setup, *FAST, *args, self.url.replace("f.bin", target))
                self.assertEqual(r.status, 3, r)
                self.assertIn("%s: %s\n\nCannot write to `%s' (%s).\n" % (target, os.strerror(err), target,
                                                                        os.strerror(err)), r.err)
                self.assertNotIn("saved [", r.err)
                self.assertNotIn("(try: 2)", r.err)
                self.assertEqual(r.files(), [])
        for name, target, err in (("-O names a directory", "d", errno.EISDIR),
                                  ("-O in a directory that is missing", "no/such/f", errno.ENOENT)):
            with self.subTest(name):
                # The output document is opened before any request.
                self.clean()
                os.mkdir(os.path.join(self.cwd, "d"))
                self.srv.play(HONEST)
                r = self.timed(*FAST, "-O", target, self.url, limit=6)
                self.assertEqual(r.status, 1, r)
                self.assertEqual(r.err, "%s: %s\n" % (target, os.strerror(err)))
                self.assertEqual(self.srv.received, [])
        with self.subTest("a directory in the way of the name"):
            self.clean()
            os.mkdir(os.path.join(self.cwd, "f.bin"))
            self.srv.play(HONEST)
            r = self.timed(*FAST, self.url, limit=6)
            self.assertEqual(r.status, 0, r)
            self.assertEqual(sha(r.read("f.bin.1")), sha(BODY))
            self.assertIn("`f.bin.1' saved [%d/%d]" % (N, N), r.err)
            self.assertTrue(os.path.isdir(r.path("f.bin")))

    def popen(self, args, **kw):
        env = kivotest.base_env(self.home)
        return subprocess.Popen([kivotest.KIVO] + list(args), cwd=self.cwd, env=env, stdin=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, start_new_session=True, **kw)

    def test_output_to_a_pipe_whose_reader_leaves(self):
        big = BODY * 16   # well past what a pipe holds
        self.srv.play([[R, ("send", head(len(big)) + big)]])
        t0 = time.monotonic()
        p = self.popen([*FAST, "-O", "-", self.url], stdout=subprocess.PIPE)
        h = subprocess.Popen(["head", "-c", "100"], stdin=p.stdout, stdout=subprocess.PIPE)
        p.stdout.close()
        out, _ = h.communicate(timeout=10)
        err = p.stderr.read().decode()
        p.stderr.close()
        status = p.wait(timeout=10)
        self.assertLess(time.monotonic() - t0, 6)
        self.assertEqual(out, big[:100])
        self.assertEqual(status, 3, err)
        self.assertIn("Cannot write to `-' (%s)." % os.strerror(errno.EPIPE), err)
        self.assertNotIn("written to stdout", err)
        self.assertNotIn("(try: 2)", err)

    def test_standard_output_closed(self):
        with self.subTest("-O -"):
            self.srv.play(HONEST)
            r = self.timed(*FAST, "-O", "-", self.url, wrapper=["sh", "-c", 'exec "$@" >&-', "sh"], limit=6)
            self.assertEqual(r.status, 3, r)
            self.assertIn("Cannot write to `-' (%s)." % os.strerror(errno.EBADF), r.err)
            self.assertNotIn("written to stdout", r.err)
        for fd in (1, 2):
            with self.subTest("a file, with descriptor %d closed" % fd):
                # The file must not take the closed descriptor's place and
                # get the messages meant for it.
                self.clean()
                self.srv.play(HONEST)
                r = self.timed(*FAST, self.url, wrapper=["sh", "-c", 'exec "$@" %d>&-' % fd, "sh"], limit=6)
                self.assertEqual(r.status, 0, r)
                self.assertEqual(sha(r.read("f.bin")), sha(BODY))

    # -- Signals -------------------------------------------------------------

    def wait_for_size(self, name, size, alive=lambda: True, seconds=5):
        path = os.path.join(self.cwd, name)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and alive():
            if os.path.exists(path) and os.path.getsize(path) >= size:
                return
            time.sleep(0.02)
        self.fail("the body never reached %d bytes" % size)

    def test_a_signal_in_the_middle_of_a_body_then_continue(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGKILL):
            with self.subTest(signal=sig.name):
                self.clean()
                self.srv.play([[R, ("send", head() + BODY[:CUT]), ("hold",)]])
                p = self.popen([*FAST, "--read-timeout=20", self.url], stdout=subprocess.DEVNULL)
                self.wait_for_size("f.bin", CUT, lambda: p.poll() is None)
                p.send_signal(sig)
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
                    self.fail("kivo outlived %s" % sig.name)
                err = p.stderr.read().decode()
                p.stderr.close()
                # Killed by the signal, not an exit that could pass for a result.
                self.assertEqual(p.returncode, -sig, err)
                self.assertNotIn("saved [", err)
                self.assertEqual(os.path.getsize(os.path.join(self.cwd, "f.bin")), CUT)
                self.assert_resumes()

    def test_sighup_in_the_middle_of_a_body_lets_the_download_finish(self):
        go = threading.Event()
        self.addCleanup(go.set)

        def rest(request):
            go.wait(10)
            return BODY[CUT:]
        saved = "`f.bin' saved [%d/%d]" % (N, N)
        moved = "SIGHUP received, redirecting output to `kivo-log'."
        for mode in ("on a terminal", "not on a terminal", "in the background"):
            with self.subTest(mode):
                self.clean()
                go.clear()
                self.srv.play([[R, ("send", head() + BODY[:CUT]), ("respond", rest)]])
                args = [*FAST, "--read-timeout=20", self.url]
                if mode == "on a terminal":
                    p = self.kivo_pty(*args)
                    self.wait_for_size("f.bin", CUT)
                    p.signal(signal.SIGHUP, taken=True)
                    go.set()
                    self.assertEqual(p.wait(timeout=10), 0, p.text)
                    # The log moves to a file; the terminal gets no more.
                    self.assertIn(moved, p.text)
                    self.assertNotIn(saved, p.text)
                    self.assertIn(saved, self.read_cwd("kivo-log").decode())
                elif mode == "not on a terminal":
                    # A log that is no terminal stays where it is.
                    p = self.popen(args, stdout=subprocess.DEVNULL)
                    self.wait_for_size("f.bin", CUT, lambda: p.poll() is None)
                    p.send_signal(signal.SIGHUP)
                    kivotest.wait_signal_taken(p.pid, signal.SIGHUP)
                    go.set()
                    self.assertEqual(p.wait(timeout=10), 0)
                    err = p.stderr.read().decode()
                    p.stderr.close()
                    self.assertIn(saved, err)
                    self.assertNotIn("SIGHUP received", err)
                    self.assertFalse(os.path.exists(os.path.join(self.cwd, "kivo-log")))
                else:
                    p = self.popen(["-b", *args], stdout=subprocess.PIPE)
                    out = p.stdout.read().decode()
                    p.stdout.close()
                    p.stderr.close()
                    self.assertEqual(p.wait(timeout=5), 0)
                    pid = int(re.search(r"pid (\d+)", out).group(1))
                    self.addCleanup(stop_pid, pid)
                    self.wait_for_size("f.bin", CUT, lambda: pid_alive(pid))
                    os.kill(pid, signal.SIGHUP)
                    kivotest.wait_signal_taken(pid, signal.SIGHUP)
                    go.set()
                    deadline = time.monotonic() + 5
                    while pid_alive(pid) and time.monotonic() < deadline:
                        time.sleep(0.05)
                    self.assertFalse(pid_alive(pid), "the background run outlived its download")
                    log = self.read_cwd("kivo-log").decode()
                    self.assertIn(saved, log)
                    self.assertNotIn("SIGHUP received", log)
                self.assertEqual(sha(self.read_cwd("f.bin")), sha(BODY))

    # -- FTP -----------------------------------------------------------------

    def test_ftp_transfer_cut_then_continue(self):
        with ScriptedFtp(files={"/pub/f.bin": BODY}, abort_after=CUT) as ftp:
            url = "ftp://127.0.0.1:%d/pub/f.bin" % ftp.port
            r = self.timed(*FAST, url, self.good_url, limit=6)
            # The first RETR sends CUT bytes and then 426; the second try
            # gets the rest after REST.
            self.assertEqual(r.status, 0, r)
            self.assertEqual(sha(r.read("f.bin")), sha(BODY))
            self.assertIn("(try: 2)", r.err)
            self.assertIn("REST %d" % CUT, ftp.commands)
            self.assertIn("Downloaded: 2 files", r.err)
        root = os.path.join(self.sandbox.root, "ftproot")
        os.makedirs(os.path.join(root, "pub"))
        with open(os.path.join(root, "pub", "f.bin"), "wb") as f:
            f.write(BODY)
        with Vsftpd(root) as v:
            with self.subTest("a partial file, against vsftpd"):
                self.clean()
                self.partial()
                r = self.timed(*FAST, "-c", v.url + "pub/f.bin", limit=6)
                self.assertEqual(r.status, 0, r)
                self.assertEqual(sha(r.read("f.bin")), sha(BODY))
            with self.subTest("a disk that fills, against vsftpd"):
                self.clean()
                keep = os.path.join(self.sandbox.root, "kept")
                os.makedirs(keep, exist_ok=True)
                r = self.in_namespace('mount -t tmpfs -o size=32k kivofull "$W"', *FAST, v.url + "pub/f.bin",
                                      keep=keep)
                self.assertEqual(r.status, 3, r)
                self.assertIn(os.strerror(errno.ENOSPC), r.err)
                self.assertNotIn("saved [", r.err)
                os.rename(os.path.join(keep, "f.bin"), os.path.join(self.cwd, "f.bin"))
                self.assertLess(os.path.getsize(r.path("f.bin")), N)
                r = self.timed(*FAST, "-c", v.url + "pub/f.bin", limit=6)
                self.assertEqual(r.status, 0, r)
                self.assertEqual(sha(r.read("f.bin")), sha(BODY))

    # -- WARC ----------------------------------------------------------------

    def test_the_archive_stays_readable_through_faults(self):
        cases = [
            ("a body cut", [[R, ("send", head() + BODY[:CUT]), ("close",)]]),
            ("a chunk size cut", [[R, ("send", CHUNKED + chunk(BODY[:CUT]) + b"1"), ("close",)]]),
            ("no data", [[R, ("close",)]]),
            ("a stall", [[R, ("send", head() + BODY[:CUT]), ("hold",)]]),
        ]
        for name, scripts in cases:
            with self.subTest(name):
                self.clean()
                r = self.fault(scripts, "--warc-file=arch")
                self.assertEqual(r.status, 4, r)
                records = warccheck.check_files([r.path("arch.warc.gz")])
                uris = [rec.get("WARC-Target-URI") for rec in records if rec.type == "response"]
                self.assertIn(self.good_url, uris)
        with self.subTest("SIGTERM in the middle of a body"):
            self.clean()
            self.srv.play([[R, ("send", head() + BODY[:CUT]), ("hold",)]])
            p = self.popen([*FAST, "--read-timeout=20", "--warc-file=arch", self.good_url, self.url],
                           stdout=subprocess.DEVNULL)
            self.wait_for_size("f.bin", CUT, lambda: p.poll() is None)
            p.terminate()
            p.wait(timeout=5)
            p.stderr.close()
            # What was archived before the signal reads back whole.
            records = warccheck.check_files([os.path.join(self.cwd, "arch.warc.gz")])
            self.assertIn(self.good_url, [rec.get("WARC-Target-URI") for rec in records if rec.type == "response"])


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def stop_pid(pid):
    """Ends a background run this test started, if it is still there."""
    if pid_alive(pid):
        os.kill(pid, signal.SIGKILL)


if __name__ == "__main__":
    kivotest.main()
