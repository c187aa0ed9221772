"""-b: the program goes to the background at once, the parent saying where
the output goes, and the detached child finishes the download with its log
in "kivo-log" (a free name, never through a link)."""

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

BODY = b"background body\n" * 100


def process_gone(pid):
    """Whether pid has ended (a zombie waiting for its reaper counts)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


class Background(kivotest.KivoTestCase):
    def setUp(self):
        super().setUp()
        self.srv = ScriptedServer().__enter__()
        self.addCleanup(self.srv.stop)
        # The reply waits until the test lets it go: a parent that returned
        # before that did not wait for the download.
        self.release = threading.Event()
        self.addCleanup(self.release.set)

        def held(req):
            self.release.wait(20)
            return Reply(200, body=BODY)
        self.srv.add("/f", held)

    def go_background(self, *args):
        """Runs kivo -b; returns (result, child pid) once the parent is back."""
        r = self.kivo(*FAST, "-b", *args, self.srv.url("/f"))
        self.assertEqual(r.status, 0, r)
        m = re.match(r"Continuing in background, pid (\d+)\.\n", r.out)
        self.assertTrue(m, r)
        pid = int(m.group(1))
        self.addCleanup(self.stop_child, pid)
        self.assertEqual(r.err, "")
        return r, pid

    def stop_child(self, pid):
        if not process_gone(pid):
            os.kill(pid, signal.SIGKILL)

    def finish(self, pid):
        self.release.set()
        for _ in range(200):
            if process_gone(pid):
                return
            time.sleep(0.05)
        self.fail("the background run %d did not finish" % pid)

    def read(self, name):
        with open(os.path.join(self.cwd, name), "rb") as f:
            return f.read()

    def test_parent_returns_at_once_and_the_child_logs_into_kivo_log(self):
        r, pid = self.go_background()
        self.assertEqual(r.out, "Continuing in background, pid %d.\nOutput will be written to `kivo-log'.\n" % pid)
        self.assertFalse(os.path.exists(os.path.join(self.cwd, "f")), "the download waited for the parent")
        self.assertEqual(os.getsid(pid), pid, "the child leads a session of its own")
        self.finish(pid)
        self.assertEqual(self.read("f"), BODY)
        log = self.read("kivo-log").decode()
        self.assertIn("Saving to: `f'", log)
        self.assertIn("`f' saved [1600/1600]", log)

    def test_a_taken_name_or_a_link_named_kivo_log_gives_the_next_free_name(self):
        outside = os.path.join(self.sandbox.root, "outside")
        with open(outside, "w") as f:
            f.write("not yours\n")
        cases = [
            ("a file", lambda p: self.sandbox.write(self.cwd, "kivo-log", "earlier log\n"), "earlier log\n"),
            ("a link", lambda p: os.symlink(outside, p), None),
            ("a dangling link", lambda p: os.symlink(os.path.join(self.sandbox.root, "nothing"), p), None),
        ]
        for name, make, kept in cases:
            with self.subTest(name):
                for n in os.listdir(self.cwd):
                    os.unlink(os.path.join(self.cwd, n))
                self.release.clear()
                make(os.path.join(self.cwd, "kivo-log"))
                r, pid = self.go_background()
                self.assertIn("Output will be written to `kivo-log.1'.\n", r.out)
                self.finish(pid)
                self.assertIn("`f' saved [1600/1600]", self.read("kivo-log.1").decode())
                if kept is not None:
                    self.assertEqual(self.read("kivo-log").decode(), kept)
                with open(outside) as f:
                    self.assertEqual(f.read(), "not yours\n")
                self.assertFalse(os.path.lexists(os.path.join(self.sandbox.root, "nothing")))

    def test_a_log_file_or_quiet_makes_no_kivo_log(self):
        for args, log in ((["-o", "mine"], "mine"), (["-q"], None)):
            with self.subTest(args=args):
                for n in os.listdir(self.cwd):
                    os.unlink(os.path.join(self.cwd, n))
                self.release.clear()
                r, pid = self.go_background(*args)
                self.assertEqual(r.out, "Continuing in background, pid %d.\n" % pid)
                self.finish(pid)
                self.assertEqual(self.read("f"), BODY)
                self.assertFalse(os.path.lexists(os.path.join(self.cwd, "kivo-log")))
                if log:
                    self.assertIn("`f' saved [1600/1600]", self.read(log).decode())

    def test_quiet_with_server_response_still_gets_kivo_log(self):
        r, pid = self.go_background("-q", "-S")
        self.assertIn("Output will be written to `kivo-log'.\n", r.out)
        self.finish(pid)
        self.assertIn("HTTP/1.1 200 OK", self.read("kivo-log").decode())

    def test_password_is_asked_before_going_to_the_background(self):
        self.srv.add("/a", lambda req: Reply(200, body=b"private\n") if req.headers.get("authorization")
                     == "Basic ZGF2ZTpwYTU1d29yZA==" else Reply(401, headers=[("WWW-Authenticate", "Basic")]))
        p = self.kivo_pty(*FAST, "-b", "--user=dave", "--ask-password", self.srv.url("/a"))
        self.assertTrue(p.read_until("Password for user `dave': "), p.text)
        os.write(p.fd, b"pa55word\n")
        self.assertTrue(p.read_until("Output will be written to `kivo-log'."), p.text)
        self.assertEqual(p.wait(), 0, p.text)
        pid = int(re.search(r"Continuing in background, pid (\d+)\.", p.text).group(1))
        self.addCleanup(self.stop_child, pid)
        self.finish(pid)
        self.assertEqual(self.read("a"), b"private\n")
        log = self.read("kivo-log").decode()
        self.assertIn("`a' saved [8/8]", log)
        self.assertNotIn("pa55word", log + p.text)

    def test_child_outlives_a_parent_that_leads_the_terminal_session(self):
        # Under the pseudo-terminal kivo leads the session, so the parent's
        # exit hangs up whatever is still in it. The hang-up raced the child
        # leaving the session; a few runs make a lost child show.
        self.release.set()
        for attempt in range(5):
            with self.subTest(attempt=attempt):
                for n in os.listdir(self.cwd):
                    os.unlink(os.path.join(self.cwd, n))
                p = self.kivo_pty(*FAST, "-b", self.srv.url("/f"))
                self.assertEqual(p.wait(), 0, p.text)
                pid = int(re.search(r"Continuing in background, pid (\d+)\.", p.text).group(1))
                self.addCleanup(self.stop_child, pid)
                self.finish(pid)
                self.assertEqual(self.read("f"), BODY)


if __name__ == "__main__":
    kivotest.main()
