"""Link conversion (-k) and backups (-K) through build/kivo, for documents
fetched by URL: links between the fetched files become relative, the others
complete, names with a query under -E stay reachable from disk, and the
downloaded form is kept as .orig."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kivotest import FAST  # noqa: E402
from httpserver import Reply, ScriptedServer, run_kivo  # noqa: E402

PAGE = (b'<html><head><link rel=stylesheet href="/s.php"></head><body>\n'
        b'<a href="page.php?x=1#top">self</a> <img src="img.png">\n'
        b'<a href="http://other.example/x?a=1&amp;b=2">elsewhere</a>\n'
        b'</body></html>\n')
CSS = b'@import "more.css";\nbody { background: url( img.png ) }\n'


class ConvertLinks(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.srv = ScriptedServer().__enter__()
        self.srv.add("/page.php?x=1", Reply(200, body=PAGE, headers=[("Content-Type", "text/html")]))
        self.srv.add("/s.php", Reply(200, body=CSS, headers=[("Content-Type", "text/css")]))

    def tearDown(self):
        self.srv.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def read(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read()

    def test_fetched_files_link_each_other_and_keep_their_downloaded_form(self):
        base = self.srv.url("/").encode()
        r = run_kivo(["-E", "-k", "-K", *FAST, self.srv.url("/page.php?x=1"), self.srv.url("/s.php")], self.dir)
        self.assertEqual(r.rc, 0, r.log)
        self.assertEqual(sorted(os.listdir(self.dir)),
                         ["page.php?x=1.html", "page.php?x=1.orig", "s.php.css", "s.php.orig"])
        # Every byte that is not a link is unchanged.
        self.assertEqual(self.read("page.php?x=1.html"),
                         b'<html><head><link rel=stylesheet href="s.php.css"></head><body>\n'
                         b'<a href="page.php%3Fx=1.html#top">self</a> <img src="' + base + b'img.png">\n'
                         b'<a href="http://other.example/x?a=1&amp;b=2">elsewhere</a>\n'
                         b'</body></html>\n')
        self.assertEqual(self.read("s.php.css"),
                         b'@import "' + base + b'more.css";\nbody { background: url( ' + base + b'img.png ) }\n')
        self.assertEqual(self.read("page.php?x=1.orig"), PAGE)
        self.assertEqual(self.read("s.php.orig"), CSS)
        self.assertIn("Converting page.php?x=1.html... 2-1\n", r.log)
        self.assertIn("Converting s.php.css... 0-2\n", r.log)
        self.assertIn("Converted 2 files in ", r.log)

    def test_no_conversion_with_delete_after_and_nothing_to_do_is_said(self):
        self.srv.add("/plain.html", Reply(200, body=b"<p>no links</p>", headers=[("Content-Type", "text/html")]))
        r = run_kivo(["-k", *FAST, self.srv.url("/plain.html")], self.dir)
        self.assertEqual(r.rc, 0, r.log)
        self.assertIn("Converting plain.html... nothing to do.\n", r.log)
        self.assertEqual(self.read("plain.html"), b"<p>no links</p>")

        r = run_kivo(["-k", "--delete-after", *FAST, self.srv.url("/page.php?x=1")], os.path.join(self.dir))
        self.assertEqual(r.rc, 0, r.log)
        self.assertNotIn("Converting", r.log)


if __name__ == "__main__":
    unittest.main()
