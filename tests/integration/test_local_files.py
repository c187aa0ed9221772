"""Where downloads land, checked through build/kivo against a scripted
server: the directory tree when something already stands in its way, the
default page name, and standard output when it is closed."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivotest  # noqa: E402
from kivotest import FAST  # noqa: E402
from httpserver import Reply, ScriptedServer  # noqa: E402


class LocalFiles(kivotest.KivoTestCase):
    def setUp(self):
        super().setUp()
        self.srv = ScriptedServer().__enter__()
        self.addCleanup(self.srv.stop)
        self.srv.add("/a", Reply(200, body=b"file a"))
        self.srv.add("/a/b", Reply(200, body=b"file b"))

    def test_a_file_this_run_wrote_gives_way_to_a_directory(self):
        r = self.kivo(*FAST, "-x", "-nH", self.srv.url("/a"), self.srv.url("/a/b"))
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.files(), ["a/b"])
        self.assertEqual(r.read("a/b"), b"file b")

    def test_a_file_of_the_user_in_the_way_fails_the_url_and_stays(self):
        self.write_cwd("a", "mine")
        r = self.kivo(*FAST, "-x", "-nH", self.srv.url("/a/b"))
        self.assertEqual(r.status, 3, r)
        self.assertEqual(r.read("a"), b"mine")
        # Each reason on a line of its own, never run together.
        self.assertIn("\na: Not a directory\n", r.err)
        self.assertIn("Cannot write to `a/b' (Not a directory).", r.err)

    def test_an_empty_default_page_still_names_the_file(self):
        self.srv.add("/d/", Reply(200, body=b"index"))
        for args, name in (([], "index.html"), (["-x", "-nH"], "d/index.html")):
            with self.subTest(args=args):
                r = self.kivo(*FAST, "--default-page=", *args, "-P", "p%d" % len(args), self.srv.url("/d/"))
                self.assertEqual(r.status, 0, r)
                self.assertEqual(r.read(os.path.join("p%d" % len(args), name)), b"index")


class ClosedStandardStreams(kivotest.KivoTestCase):
    """A script may start kivo with a standard stream closed (">&-"). The
    connection must not take over that descriptor number."""

    def run_closed(self, fds, *args):
        def close():
            for fd in fds:
                os.close(fd)
        return subprocess.run([kivotest.KIVO, *args], cwd=self.cwd, env=kivotest.base_env(self.home),
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              preexec_fn=close, timeout=30)

    def test_output_to_a_closed_standard_output_fails(self):
        with ScriptedServer() as srv:
            srv.add("/f", Reply(200, body=b"B" * 5000), Reply(200, body=b"second"))
            p = self.run_closed([1], *FAST, "-O", "-", srv.url("/f"), srv.url("/f"))
            got = b"".join(q.raw for q in srv.requests)
        self.assertEqual(p.returncode, 3, p.stderr)
        self.assertNotIn(b"BBBB", got, "the body went back to the server")
        self.assertNotIn(b"written to stdout", p.stderr)

    def test_closed_input_and_error_streams_leave_the_download_alone(self):
        with ScriptedServer() as srv:
            srv.add("/f", Reply(200, body=b"body"))
            p = self.run_closed([0, 2], *FAST, "-O", "out", srv.url("/f"))
            self.assertEqual([q.path for q in srv.requests], ["/f"])
        self.assertEqual(p.returncode, 0)
        with open(os.path.join(self.cwd, "out"), "rb") as f:
            self.assertEqual(f.read(), b"body")


if __name__ == "__main__":
    kivotest.main()
