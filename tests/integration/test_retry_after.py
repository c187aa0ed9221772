"""A busy server (503 or 429) that says when to come back with Retry-After
is asked again then, within -t; without a usable Retry-After the reply is
an error as any other."""

import email.utils
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpserver import Reply, ServerCase, run_kivo  # noqa: E402


def http_date(offset):
    return email.utils.formatdate(time.time() + offset, usegmt=True)


class RetryAfter(ServerCase):
    def kivo(self, *args):
        start = time.monotonic()
        r = run_kivo(["--read-timeout=5"] + list(args), self.dir)
        return r, time.monotonic() - start

    def busy(self, status, value):
        reason = {503: "Service Unavailable", 429: "Too Many Requests"}.get(status)
        return Reply(status, reason=reason, body=b"busy\n",
                     headers=[("Retry-After", value)] if value is not None else [])

    def test_busy_replies_are_retried_after_the_wait_asked_for(self):
        # Seconds and an HTTP date (one already past: no wait), 503 and 429.
        self.srv.add("/f", self.busy(503, "1"), self.busy(429, http_date(-3600)), Reply(200, body=b"done\n"))
        r, seconds = self.kivo(self.srv.url("/f"))
        self.assertEqual(r.rc, 0, r.log)
        with open(os.path.join(self.dir, "f"), "rb") as f:
            self.assertEqual(f.read(), b"done\n")
        self.assertEqual(len(self.srv.requests), 3)
        self.assertIn("Server busy (503 Service Unavailable): retrying in 1.0s, as its Retry-After asks.\n"
                      "Retrying.", r.log)
        self.assertIn("Server busy (429 Too Many Requests): retrying in 0s, as its Retry-After asks.", r.log)
        self.assertNotIn("ERROR", r.log)
        # The server's wait replaces the usual growing one (1 s before the
        # second try, 2 s before the third, 4 s in all with the server's):
        # 1 s in all.
        self.assertGreaterEqual(seconds, 0.9)
        self.assertLess(seconds, 3.5)

    def test_waitretry_caps_a_long_wait(self):
        self.srv.add("/f", self.busy(503, "3600"), self.busy(503, http_date(7200)), Reply(200, body=b"done\n"))
        r, seconds = self.kivo("--waitretry=0.5", self.srv.url("/f"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertIn("its Retry-After asks for 1h 0m 0s; retrying in 0.5s.", r.log)
        # The date is two hours ahead, give or take the second it was made in.
        self.assertRegex(r.log, r"its Retry-After asks for (1h 59m 59s|2h 0m 0s); retrying in 0\.5s\.")
        self.assertLess(seconds, 5)

    def test_without_a_usable_retry_after_the_reply_is_an_error(self):
        cases = [
            ("no header", self.busy(503, None), []),
            ("not a delay", self.busy(503, "soon"), []),
            ("negative", self.busy(429, "-5"), []),
            ("other status", self.busy(500, "0"), []),
            ("turned off", self.busy(503, "0"), ["--no-retry-after"]),
            ("startup command", self.busy(503, "0"), ["-e", "retryafter=off"]),
        ]
        for name, reply, args in cases:
            with self.subTest(name):
                del self.srv.requests[:]
                self.srv.add("/f", reply, Reply(200, body=b"done\n"))
                r, _ = self.kivo(*args, self.srv.url("/f"))
                self.assertEqual(r.rc, 8, r.log)
                self.assertEqual(len(self.srv.requests), 1)
                self.assertIn("ERROR %d" % reply.status, r.log)
                self.assertNotIn("Server busy", r.log)
                self.assertFalse(os.path.exists(os.path.join(self.dir, "f")))

    def test_the_last_try_ends_with_the_error(self):
        self.srv.add("/f", self.busy(503, "0"))
        r, _ = self.kivo("-t", "3", self.srv.url("/f"))
        self.assertEqual(r.rc, 8, r.log)
        self.assertEqual(len(self.srv.requests), 3)
        self.assertEqual(r.log.count("Server busy"), 2)
        self.assertIn("ERROR 503: Service Unavailable.", r.log)


if __name__ == "__main__":
    unittest.main()
