"""What the log shows at each verbosity, where it goes, and the move of a
terminal's log into "kivo-log" on SIGHUP, all through build/kivo."""

import os
import re
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivotest  # noqa: E402
from kivotest import FAST  # noqa: E402
from httpserver import Reply, ScriptedServer  # noqa: E402
import tcpserver  # noqa: E402


VERBOSE_MARK = "Connecting to 127.0.0.1:"  # verbose lines
QUIET_MARK = "Saving to: "                 # shown unless quiet (in verbose mode)
TERSE_MARK = " URL:http://127.0.0.1:"      # the one-line report of -nv
DEBUG_MARK = "---request begin---"


class LogCase(kivotest.KivoTestCase):
    def setUp(self):
        super().setUp()
        self.srv = ScriptedServer().__enter__()
        self.addCleanup(self.srv.stop)


class Levels(LogCase):
    def test_each_verbosity_shows_its_levels(self):
        self.srv.add("/f", Reply(200, body=b"abc"))
        cases = [
            ([], {VERBOSE_MARK, QUIET_MARK}),
            (["-v"], {VERBOSE_MARK, QUIET_MARK}),
            (["-nv"], {TERSE_MARK}),
            (["-q"], set()),
            (["-d"], {VERBOSE_MARK, QUIET_MARK, DEBUG_MARK}),
            (["-d", "-q"], {DEBUG_MARK}),
            (["-nv", "-d"], {TERSE_MARK, DEBUG_MARK}),
        ]
        for args, shown in cases:
            with self.subTest(args=args):
                r = self.kivo(*FAST, *args, "-O", "out", self.srv.url("/f"))
                self.assertEqual(r.status, 0, r)
                for mark in (VERBOSE_MARK, QUIET_MARK, TERSE_MARK, DEBUG_MARK):
                    self.assertEqual(mark in r.err, mark in shown, "%r in %r" % (mark, r.err))
                if not shown:
                    self.assertEqual(r.err, "")

    def test_log_file_takes_the_messages_and_append_keeps_earlier_ones(self):
        self.srv.add("/f", Reply(200, body=b"abc"))
        r = self.kivo(*FAST, "-o", "log", "-O", "out", self.srv.url("/f"))
        self.assertEqual((r.status, r.err), (0, ""))
        first = r.read("log").decode()
        self.assertIn(QUIET_MARK, first)
        r = self.kivo(*FAST, "-nv", "-a", "log", "-O", "out", self.srv.url("/f"))
        self.assertEqual((r.status, r.err), (0, ""))
        both = r.read("log").decode()
        self.assertTrue(both.startswith(first))
        self.assertIn(TERSE_MARK, both[len(first):])

    def test_unopenable_log_file_ends_the_run_with_status_1(self):
        r = self.kivo(*FAST, "-o", "no/such/dir/log", self.srv.url("/f"))
        self.assertEqual(r.status, 1, r)
        self.assertIn("no/such/dir/log: No such file or directory", r.err)
        self.assertEqual(self.srv.requests, [])


class NonVerboseLines(LogCase):
    def test_local_names_read_as_in_the_verbose_lines(self):
        # Printable text of the locale's charset as it is; control bytes
        # escaped, in both forms of the log.
        self.srv.add("/na%C3%AFve.txt", Reply(200, body=b"abc"))
        utf8 = {"LC_ALL": "C.UTF-8"}
        url = self.srv.url("/na%C3%AFve.txt")
        r = self.kivo(*FAST, "-nv", url, env=utf8)
        self.assertEqual(r.status, 0, r)
        self.assertIn(' -> "na\u00efve.txt" [1]\n', r.err)
        r = self.kivo(*FAST, "-O", "na\u00efve.txt", url, env=utf8)
        self.assertIn("`na\u00efve.txt' saved [3/3]", r.err)
        r = self.kivo(*FAST, "-nv", "-O", "c\x01d", url, env=utf8)
        self.assertEqual(r.status, 0, r)
        self.assertIn(' -> "c\\001d" [1]\n', r.err)


class FailuresUnderNonVerbose(kivotest.KivoTestCase):
    """Under -nv every URL that finally failed gets one line naming it and
    why, beside the lines of the files saved; -q stays silent."""

    LINE = r"(?m)^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d URL:%s failed: %s \[%d\]$"

    def served(self, wire, then=("close",)):
        srv = tcpserver.ScriptedServer([[("recv_until", b"\r\n\r\n"), ("send", wire), then]])
        srv.start()
        self.addCleanup(srv.stop)
        return "http://127.0.0.1:%d/f" % srv.port

    def test_each_failure_names_the_url_and_the_reason(self):
        head = b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"
        refused = "http://127.0.0.1:%d/f" % kivotest.free_port()
        cases = [
            ("cut short", self.served(head + b"short"), [], "Connection closed at byte 5/100", 2),
            ("reset", self.served(head + b"some", ("reset",)), [],
             r"Read error at byte 4/100 \(Connection reset by peer\)", 2),
            ("read time-out", self.served(head + b"some", ("hold",)), ["--read-timeout=1"],
             r"Read error at byte 4/100 \(Connection timed out\)", 2),
            ("chunk error", self.served(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"), [],
             r"Read error at byte 0 \(Protocol error\)", 2),
            ("range mismatch",
             self.served(b"HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-9/10\r\nContent-Length: 10\r\n\r\n"
                         b"0123456789"), ["-c"],
             r"The range given \(bytes 0-9/10\) is not the range asked for \(bytes 3-\)", 2),
            ("refused", refused, [], "Connection refused", 1),
            ("authorization", self.served(b"HTTP/1.1 401 No\r\nWWW-Authenticate: Basic realm=\"x\"\r\n"
                                          b"Content-Length: 0\r\n\r\n"), [], "Authorization failed", 1),
        ]
        for name, url, args, reason, tries in cases:
            with self.subTest(name):
                self.write_cwd("f", "abc")
                secret = url.replace("http://", "http://bob:hunter2@")
                r = self.kivo(*FAST, "-nv", *args, secret)
                self.assertNotEqual(r.status, 0, r)
                shown = re.escape(url.replace("http://", "http://bob:*password*@"))
                self.assertRegex(r.err, self.LINE % (shown, reason, tries))
                self.assertNotIn("hunter2", r.err)
                q = self.kivo(*FAST, "-q", *args, secret)
                self.assertEqual((q.status, q.err), (r.status, ""))

    def test_failures_stand_beside_the_successes_of_a_run(self):
        srv = ScriptedServer().__enter__()
        self.addCleanup(srv.stop)
        srv.add("/a", Reply(200, body=b"aaa"))
        srv.add("/b", Reply(200, body=b"x" * 100, cut_after=10))
        srv.add("/c", Reply(200, body=b"ccc"))
        r = self.kivo(*FAST, "-nv", srv.url("/a"), srv.url("/b"), srv.url("/c"))
        self.assertEqual(r.status, 4, r)
        lines = [l for l in r.err.splitlines() if " URL:" in l]
        self.assertEqual(len(lines), 3, r.err)
        self.assertRegex(lines[0], re.escape(srv.url("/a")) + r" \[3/3\] -> \"a\" \[1\]$")
        self.assertRegex(lines[1], re.escape(srv.url("/b")) + r" failed: Connection closed at byte 10/100 \[2\]$")
        self.assertRegex(lines[2], re.escape(srv.url("/c")) + r" \[3/3\] -> \"c\" \[1\]$")
        self.assertIn("Downloaded: 2 files", r.err)


class Hangup(LogCase):
    """The terminal's last 24 lines move into "kivo-log" on SIGHUP."""

    def nv_lines(self, text):
        return [l for l in text.replace("\r\n", "\n").split("\n") if TERSE_MARK in l]

    def start_many_then_slow(self, *args, log_file=None):
        """Starts 30 quick downloads and a slow one; returns once the 30th
        is reported (on the terminal, or in log_file). The slow one is
        answered once self.go is set."""
        for i in range(30):
            self.srv.add("/f%d" % i, Reply(200, body=b"x"))
        self.go = threading.Event()
        self.addCleanup(self.go.set)
        self.srv.add("/slow", Reply(200, body=b"slow", until=self.go))
        urls = [self.srv.url("/f%d" % i) for i in range(30)] + [self.srv.url("/slow")]
        # The slow reply waits for the test, not for the read time-out.
        p = self.kivo_pty(*FAST, "--read-timeout=30", *args, *urls)
        if log_file is None:
            self.assertTrue(p.read_until("/f29 [1/1]"), p.text)
            return p
        path = os.path.join(self.cwd, log_file)
        for _ in range(200):
            if os.path.exists(path):
                with open(path) as f:
                    if "/f29 [1/1]" in f.read():
                        return p
            time.sleep(0.05)
        self.fail("the 30th download never reached %s" % log_file)

    def test_sighup_replays_the_last_24_lines_into_kivo_log(self):
        p = self.start_many_then_slow("-nv")
        p.signal(signal.SIGHUP, taken=True)
        self.go.set()
        self.assertEqual(p.wait(), 0, p.text)
        self.assertIn("SIGHUP received, redirecting output to `kivo-log'.", p.text)
        shown = self.nv_lines(p.text)
        self.assertEqual(len(shown), 30, p.text)
        with open(os.path.join(self.cwd, "kivo-log")) as f:
            moved = f.read()
        lines = moved.split("\n")
        self.assertEqual(lines[:24], shown[6:])
        self.assertIn("/slow [4/4]", lines[24])
        self.assertNotIn("/slow", p.text, "after the signal the terminal gets nothing more")

    def test_partial_line_at_the_signal_is_replayed_last_and_completed(self):
        go = threading.Event()
        self.addCleanup(go.set)
        self.srv.add("/slow", Reply(200, body=b"slow", until=go))
        p = self.kivo_pty(*FAST, "--read-timeout=30", "--progress=dot", self.srv.url("/slow"))
        self.assertTrue(p.read_until("awaiting response... "), p.text)
        p.signal(signal.SIGUSR1, taken=True)
        go.set()
        self.assertEqual(p.wait(), 0, p.text)
        self.assertIn("SIGUSR1 received, redirecting output to `kivo-log'.", p.text)
        with open(os.path.join(self.cwd, "kivo-log")) as f:
            moved = f.read()
        self.assertTrue(moved.startswith("--"), moved)
        self.assertIn("Connecting to 127.0.0.1:%d... connected.\n" % self.srv.port, moved)
        self.assertIn("HTTP request sent, awaiting response... 200 OK\n", moved)
        self.assertIn("saved [4/4]", moved)

    def test_log_file_is_not_moved_and_a_link_named_kivo_log_is_never_followed(self):
        target = os.path.join(self.sandbox.root, "target")
        os.symlink(target, os.path.join(self.cwd, "kivo-log"))
        p = self.start_many_then_slow("-nv", "-o", "mylog", log_file="mylog")
        p.signal(signal.SIGHUP, taken=True)
        self.go.set()
        self.assertEqual(p.wait(), 0, p.text)
        self.assertNotIn("SIGHUP received", p.text)
        self.assertFalse(os.path.lexists(os.path.join(self.cwd, "kivo-log.1")))
        with open(os.path.join(self.cwd, "mylog")) as f:
            self.assertEqual(len(self.nv_lines(f.read())), 31)

        p = self.start_many_then_slow("-nv")
        p.signal(signal.SIGHUP, taken=True)
        self.go.set()
        self.assertEqual(p.wait(), 0, p.text)
        self.assertIn("redirecting output to `kivo-log.1'.", p.text)
        self.assertFalse(os.path.lexists(target), "the link was followed")
        with open(os.path.join(self.cwd, "kivo-log.1")) as f:
            self.assertEqual(len(self.nv_lines(f.read())), 25)


if __name__ == "__main__":
    kivotest.main()
