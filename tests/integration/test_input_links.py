"""Links read from input files through build/kivo: an HTML page given with
-F and --base, and a plain URL list with a bad line."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kivotest import FAST, KIVO, base_env  # noqa: E402
from httpserver import Reply, ScriptedServer, run_kivo  # noqa: E402


PAGE = b"""<html><head>
<base href="sub/">
<link rel=stylesheet href="s.css">
<style>@import "imp.css"; p { background: url( 'bg.png' ) }</style>
<meta http-equiv=refresh content="0; URL=next.html">
</head><body>
<!-- <a href="hidden.html"> -->
<a href="a.html?x=1&amp;y=2">a</a>
<img srcset="i1.png 1x, /top/i2.png 2x" src="i0.png">
<video poster="p.jpg"></video>
<form action="/cgi"><input type=submit></form>
<p style="background:url(st.png)">styled</p>
<a href="mailto:someone@example.org">mail</a>
</body></html>
"""


class InputLinks(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.srv = ScriptedServer().__enter__()
        self.srv.default = Reply(200, body=b"ok")

    def tearDown(self):
        self.srv.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def write(self, name, data):
        with open(os.path.join(self.dir, name), "wb") as f:
            f.write(data)

    def kivo(self, *args):
        return run_kivo(FAST + ["-nd"] + list(args), self.dir)

    def test_html_input_fetches_every_extracted_link_in_document_order(self):
        self.write("page.html", PAGE)
        r = self.kivo("-F", "-i", "page.html", "--base=" + self.srv.url("/dir/"))
        self.assertEqual(r.rc, 0, r.log)
        # The base element, the form action, the commented-out link and the
        # mailto: link are not fetched; everything else is, resolved against
        # the base element.
        self.assertEqual([q.target for q in self.srv.requests],
                         ["/dir/sub/s.css", "/dir/sub/imp.css", "/dir/sub/bg.png", "/dir/sub/next.html",
                          "/dir/sub/a.html?x=1&y=2", "/dir/sub/i1.png", "/top/i2.png", "/dir/sub/i0.png",
                          "/dir/sub/p.jpg", "/dir/sub/st.png"])

    def test_relative_links_without_a_base_are_reported_with_escapes(self):
        self.write("page.html", b'<a href="x\x1b[31m.html">x</a><a href="%s">y</a>'
                   % self.srv.url("/abs").encode())
        r = self.kivo("-F", "-i", "page.html")
        self.assertEqual(r.rc, 0, r.log)
        self.assertIn("page.html: Cannot resolve incomplete link x\\033[31m.html.", r.log)
        self.assertNotIn("\x1b", r.log)
        self.assertEqual([q.target for q in self.srv.requests], ["/abs"])

    def test_url_list_keeps_the_good_lines_and_reports_the_bad_one(self):
        self.write("urls.txt", b"%s\n\n   \n\t%s  \r\nfoo://bar\n%s"
                   % (self.srv.url("/1").encode(), self.srv.url("/2").encode(), self.srv.url("/3").encode()))
        r = self.kivo("-i", "urls.txt")
        self.assertEqual(r.rc, 1, r.log)
        self.assertIn("urls.txt: Invalid URL foo://bar: Unsupported scheme `foo'", r.log)
        self.assertEqual([q.target for q in self.srv.requests], ["/1", "/2", "/3"])

    def test_nul_bytes_in_a_url_list_are_kept_as_part_of_the_url(self):
        self.write("urls.txt", b"%s\x00junk\n\x00\nhttp://127.0.0.1\x00.evil/\n"
                   % self.srv.url("/n1").encode())
        r = self.kivo("-i", "urls.txt")
        self.assertEqual(r.rc, 1, r.log)
        self.assertEqual([q.target for q in self.srv.requests], ["/n1%00junk"])
        self.assertIn("urls.txt: Invalid URL %00: Scheme missing", r.log)
        self.assertIn("urls.txt: Invalid URL http://127.0.0.1%00.evil/: Invalid host name", r.log)

    def test_over_long_lines_are_skipped_and_endless_ones_end_the_list(self):
        # A line far longer than any URL is reported and skipped, and the
        # lines after it are still fetched; /dev/zero, one line that never
        # ends, is given up after a bounded read instead of filling memory.
        self.write("urls.txt", b"%s\n%s\n%s\n" % (self.srv.url("/before").encode(), b"x" * (3 << 20),
                                                 self.srv.url("/after").encode()))
        r = self.kivo("-i", "urls.txt")
        self.assertEqual(r.rc, 1, r.log)
        self.assertIn("urls.txt: Line 2 is too long to be a URL; skipping it.", r.log)
        self.assertEqual([q.target for q in self.srv.requests], ["/before", "/after"])
        r = self.kivo("-i", "/dev/zero")
        self.assertEqual(r.rc, 1, r.log)
        self.assertIn("/dev/zero: Line 1 is too long to be a URL; skipping it.\n"
                      "/dev/zero: Line 1 does not end; the rest of the file is not read.\n", r.log)

    def test_a_url_list_is_fetched_as_it_is_read(self):
        # From a pipe that stays open: the first URL is fetched before the
        # list ends.
        proc = subprocess.Popen([KIVO, *FAST, "-nd", "-i", "-"], cwd=self.dir, stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=base_env(self.dir))
        try:
            proc.stdin.write(b"%s\n" % self.srv.url("/first").encode())
            proc.stdin.flush()
            deadline = time.time() + 10
            while not self.srv.requests and time.time() < deadline:
                time.sleep(0.05)
            self.assertEqual([q.target for q in self.srv.requests], ["/first"])
            proc.stdin.write(b"%s\n" % self.srv.url("/second").encode())
            proc.stdin.close()
            self.assertEqual(proc.wait(timeout=10), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual([q.target for q in self.srv.requests], ["/first", "/second"])

    def test_html_links_holding_a_nul_byte_are_dropped(self):
        self.write("page.html", b'<a href="http://127.0.0.1\x00.evil/">x</a><img src="i\x00.png">'
                   b'<a href="ok.html">')
        r = self.kivo("-F", "-i", "page.html", "--base=" + self.srv.url("/d/"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertEqual([q.target for q in self.srv.requests], ["/d/ok.html"])

    def test_password_of_a_remote_list_stays_out_of_the_link_messages(self):
        self.srv.add("/l.html", Reply(200, body=b'<a href="r1.html">x</a>',
                                      headers=[("Content-Type", "text/html")]))
        self.write("urls.txt", b"http://u:s3cr3t@127.0.0.1:99999/\n")
        listed = self.srv.url("/l.html").replace("http://", "http://user:s3cr3t@")
        r = self.kivo("-d", "-F", "-i", listed)
        self.assertEqual(r.rc, 0, r.log)
        self.assertEqual([q.target for q in self.srv.requests], ["/l.html", "/r1.html"])
        self.assertIn("merge(http://user:*password*@", r.log)
        r2 = self.kivo("-i", "urls.txt")
        self.assertEqual(r2.rc, 1, r2.log)
        self.assertIn("Invalid URL http://u:*password*@127.0.0.1:99999/: Bad port number", r2.log)
        self.assertNotIn("s3cr3t", r.log + r2.log)


if __name__ == "__main__":
    unittest.main()
