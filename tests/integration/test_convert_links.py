"""Link conversion (-k) and backups (-K) through build/kivo, for documents
fetched by URL and by a recursion: links between the fetched files become
relative, the others complete, names with a query stay reachable from disk,
and the downloaded form is kept as .orig."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kivotest import FAST  # noqa: E402
from httpserver import Reply, ServerCase, run_kivo  # noqa: E402

PAGE = (b'<html><head><link rel=stylesheet href="/s.php"></head><body>\n'
        b'<a href="page.php?x=1#top">self</a> <img src="img.png">\n'
        b'<a href="http://other.example/x?a=1&amp;b=2">elsewhere</a>\n'
        b'</body></html>\n')
CSS = b'@import "more.css";\nbody { background: url( img.png ) }\n'


class ConvertLinks(ServerCase):
    def setUp(self):
        super().setUp()
        self.srv.add("/page.php?x=1", Reply(200, body=PAGE, headers=[("Content-Type", "text/html")]))
        self.srv.add("/s.php", Reply(200, body=CSS, headers=[("Content-Type", "text/css")]))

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


SITE = {
    "/": (b'<html><head><base href="/sub/">\n'
          b'<meta http-equiv="refresh" content="3; url=next.html#x">\n'
          b'<link rel=stylesheet href="/s.css?v=1">\n'
          b'</head><body><img src="a.png" srcset="a.png 1x, /b%20b.png 2x, missing.png 3x">\n'
          b'<a href="next.html#frag">next</a> <a href="missing.html">gone</a>\n'
          b'<a href="http://other.test/x">elsewhere</a>\n'
          b'<p style="background: url(\'/bg%20img.png\')">\xc3\xa9</p></body></html>\n', "text/html"),
    "/sub/next.html": (b'<a href="/">home</a>', "text/html"),
    "/sub/a.png": (b"A", "image/png"),
    "/b%20b.png": (b"B", "image/png"),
    "/bg%20img.png": (b"G", "image/png"),
    "/s.css?v=1": (b'@import url(i.css);\nbody { background: url("/bg%20img.png") url(nope.png) }\n', "text/css"),
    "/i.css": (b'p { background: url(sub/a.png#frag) }', "text/css"),
}


class ConvertRecursive(ServerCase):
    def setUp(self):
        super().setUp()
        self.srv.default = Reply(404)
        for path, (body, ctype) in SITE.items():
            self.srv.add(path, Reply(200, body=body, headers=[("Content-Type", ctype)]))

    def test_a_recursive_copy_is_converted_in_place(self):
        base = self.srv.url("/").encode()
        r = run_kivo(["-r", "-nH", "-k", *FAST, self.srv.url("/")], self.dir)
        self.assertEqual(r.rc, 8, r.log)  # missing.html and the rest answered 404
        self.assertEqual(self.read("index.html"),
                         b'<html><head><base href="">\n'
                         b'<meta http-equiv="refresh" content="3; URL=sub/next.html#x">\n'
                         b'<link rel=stylesheet href="s.css%3Fv=1">\n'
                         b'</head><body><img src="sub/a.png" srcset="sub/a.png 1x, b%20b.png 2x, ' + base +
                         b'sub/missing.png 3x">\n'
                         b'<a href="sub/next.html#frag">next</a> <a href="' + base + b'sub/missing.html">gone</a>\n'
                         b'<a href="http://other.test/x">elsewhere</a>\n'
                         b'<p style="background: url(\'bg%20img.png\')">\xc3\xa9</p></body></html>\n')
        self.assertEqual(self.read("s.css?v=1"),
                         b'@import url(i.css);\nbody { background: url("bg%20img.png") url(' + base +
                         b'nope.png) }\n')
        self.assertEqual(self.read("i.css"), b'p { background: url(sub/a.png#frag) }')
        self.assertEqual(self.read("sub/next.html"), b'<a href="../index.html">home</a>')


if __name__ == "__main__":
    unittest.main()
