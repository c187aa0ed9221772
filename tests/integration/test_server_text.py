"""Text a server sends (status lines, headers, cookies, challenges, skipped
bodies, names) reaches the log only escaped: no control byte from the
network gets to the user's terminal at any verbosity."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivotest  # noqa: E402
from kivotest import FAST  # noqa: E402
from httpserver import Reply, ScriptedServer  # noqa: E402


# An escape sequence, a bell and the one-byte CSI of C1.
EVIL = "\x1b[31m\x07\x9b"
# What our own output may hold: printable ASCII, tabs and line ends.
UNSAFE = re.compile(rb"[^\x20-\x7e\t\r\n]")

FLAG_SETS = [["-d", "-S"], ["-nv"], ["-v"], ["--spider", "-S"]]


class ServerText(kivotest.KivoTestCase):
    def setUp(self):
        super().setUp()
        self.srv = ScriptedServer().__enter__()
        self.addCleanup(self.srv.stop)

    def test_no_control_byte_from_a_reply_reaches_the_log(self):
        challenge = [("WWW-Authenticate", 'Basic realm="r%s"' % EVIL)]
        cases = [
            ("reason phrase", [], Reply(200, body=b"x", reason="OK" + EVIL)),
            ("error reason", [], Reply(404, body=b"x", reason="Not Found" + EVIL)),
            ("header", [], Reply(200, body=b"x", headers=[("X-Note", EVIL)])),
            ("content type", [], Reply(200, body=b"x", headers=[("Content-Type", "text/plain" + EVIL)])),
            ("location", [], Reply(302, headers=[("Location", "/next" + EVIL)])),
            ("unparsable location", [], Reply(302, headers=[("Location", "http://[1::2::3]/" + EVIL)])),
            ("disposition", ["--content-disposition"],
             Reply(200, body=b"x", headers=[("Content-Disposition", 'attachment; filename="n%s.txt"' % EVIL)])),
            ("cookie", [], Reply(200, body=b"x", headers=[("Set-Cookie", "n%s=v%s; Path=/p%s" % (EVIL, EVIL, EVIL))])),
            ("cookie path", [], Reply(200, body=b"x", headers=[("Set-Cookie", "n=v; Path=/elsewhere" + EVIL)])),
            ("cookie domain", [], Reply(200, body=b"x", headers=[("Set-Cookie", "n=v; Domain=ev%sil.test" % EVIL)])),
            ("challenge and skipped body", ["--user=u", "--password=p"],
             Reply(401, headers=challenge, body=("denied" + EVIL + "\0after").encode("latin-1"))),
            ("unknown scheme", ["--user=u", "--password=p"],
             Reply(401, headers=[("WWW-Authenticate", "Negotiate" + EVIL)], body=b"no")),
            ("last modified", ["-N"], Reply(200, body=b"x", headers=[("Last-Modified", "Sun" + EVIL)])),
            ("local name from a redirection", ["--restrict-file-names=nocontrol", "--trust-server-names",
                                               "--delete-after"],
             Reply(302, headers=[("Location", "/n%1B%5B31m%07")])),
            ("garbage head", [], Reply(raw=("HTTP/1.1 2" + EVIL + "\r\n\r\n").encode("latin-1"))),
        ]
        self.srv.add("/n%1B%5B31m%07", Reply(200, body=b"x"))
        for name, args, reply in cases:
            self.srv.add("/t", reply)
            for flags in FLAG_SETS:
                with self.subTest(case=name, flags=flags):
                    for n in os.listdir(self.cwd):
                        os.unlink(os.path.join(self.cwd, n))
                    r = self.kivo(*FAST, *flags, *args, "-o", "log", self.srv.url("/t"))
                    self.assertTrue(self.srv.requests, r)
                    for where, data in (("stdout", r.out_bytes), ("stderr", r.err_bytes), ("log", r.read("log"))):
                        bad = UNSAFE.search(data)
                        self.assertIsNone(bad, "%s: %r" % (where, data[max(0, bad.start() - 200):bad.end() + 50]
                                                           if bad else b""))


if __name__ == "__main__":
    kivotest.main()
