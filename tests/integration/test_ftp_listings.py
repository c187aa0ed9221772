"""FTP listings of Windows/DOS and VMS servers end to end: pyftpdlib with
scripted listings (ftpservers.py) serving a small tree with a user login.
Each style copies the tree recursively byte for byte, drops listed names
that would leave the directory, finds nothing new on a second -N run, and
gives an index page whose links escape the names."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivotest  # noqa: E402
from kivotest import FAST  # noqa: E402
from ftpservers import ListingFtp  # noqa: E402

TREE = {
    "pub/readme.txt": b"read me\n",
    "pub/name with blanks.txt": b"blanks\n",
    "pub/a-rather-long-file-name.bin": os.urandom(70000),
    "pub/sub/deeper.dat": os.urandom(3000),
}

# Lines a hostile server could add: none may be fetched or written.
HOSTILE = {
    "windows": ["01-01-20  10:30AM                    5 ..\\outside.txt",
                "01-01-20  10:30AM       <DIR>          ..",
                "01-01-20  10:30AM                    5 a/../../outside.txt"],
    "windows4": ["01-01-2020  10:30AM                    5 ..\\outside.txt",
                 "01-01-2020  10:30AM       <DIR>          ..",
                 "01-01-2020  10:30AM                    5 a/../../outside.txt"],
    "windows-ls": ["-rw-r--r--   1 u g 5 Jan 01  2020 ..\\outside.txt",
                   "drwxr-xr-x   1 u g 5 Jan 01  2020 ..",
                   "-rw-r--r--   1 u g 5 Jan 01  2020 a/../../outside.txt"],
    "vms": ["^2E^2E.DIR;1        1/4     1-JAN-2020 10:30:00.00  [ANONYMOUS]  (RWED,RWED,RE,RE)",
            "A^2F^2E^2E^2FOUTSIDE.TXT;1 1/4 1-JAN-2020 10:30:00.00  [ANONYMOUS]  (RWED,RWED,RE,RE)",
            "^2E^2E^5COUTSIDE.TXT;1 1/4 1-JAN-2020 10:30:00.00  [ANONYMOUS]  (RWED,RWED,RE,RE)"],
}


class ListingStyles(kivotest.KivoTestCase):
    def setUp(self):
        super().setUp()
        self.root = tempfile.mkdtemp(prefix="kivo-listing-tree-")
        self.addCleanup(lambda: shutil.rmtree(self.root, ignore_errors=True))
        for name, data in TREE.items():
            path = os.path.join(self.root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
            # Minutes only: every listing style can show the time exactly.
            os.utime(path, (1300000020, 1300000020))

    def server(self, style):
        srv = ListingFtp(self.root, style=style, extra_lines={"pub": HOSTILE[style]})
        srv.start()
        self.addCleanup(srv.stop)
        return srv

    def check_style(self, style):
        srv = self.server(style)
        r = self.kivo(*FAST, "-r", "-nH", "-N", srv.url("pub/"))
        self.assertEqual(r.status, 0, r.err)
        want = sorted(TREE)
        self.assertEqual([f for f in r.files() if not f.endswith(".listing")], want, r.err)
        for name in want:
            self.assertEqual(r.read(name), TREE[name], name)
            # The listing's time went to the file ("ls -l" shows only the
            # day of an old file).
            self.assertEqual(int(os.stat(r.path(name)).st_mtime),
                             1299974400 if style == "windows-ls" else 1300000020, name)
        self.assertFalse(os.path.lexists(os.path.join(r.cwd, "..", "outside.txt")))
        retrieved = [c for c in srv.commands() if c.startswith("RETR ")]
        self.assertEqual(sorted(retrieved), sorted("RETR " + os.path.basename(n) for n in want), retrieved)
        self.assertNotIn("pw", r.err)

        # A second -N run finds every file current.
        before = len([c for c in srv.commands() if c.startswith("RETR ")])
        again = kivotest.run((*FAST, "-r", "-nH", "-N", srv.url("pub/")), self.sandbox)
        self.assertEqual(again.status, 0, again.err)
        self.assertEqual(len([c for c in srv.commands() if c.startswith("RETR ")]), before, again.err)
        self.assertIn("not retrieving", again.err)
        return srv

    def test_windows_two_digit_years(self):
        srv = self.check_style("windows")
        self.assertIn("SYST", srv.commands())

    def test_windows_four_digit_years(self):
        self.check_style("windows4")

    def test_windows_server_with_unix_listings(self):
        self.check_style("windows-ls")

    def test_vms(self):
        srv = self.check_style("vms")
        self.assertIn("CWD []", srv.commands())

    def test_index_page_of_each_style(self):
        for style in ("windows4", "vms"):
            with self.subTest(style=style):
                srv = self.server(style)
                r = self.kivo(*FAST, "-O", "index-%s.html" % style, srv.url("pub/"))
                self.assertEqual(r.status, 0, r.err)
                page = r.read("index-%s.html" % style).decode()
                base = "ftp://bob@127.0.0.1:%d/pub/" % srv.port
                self.assertIn('<a href="%sname%%20with%%20blanks.txt">name&#32;with&#32;blanks.txt</a>' % base, page)
                self.assertIn('<a href="%ssub/">sub/</a>' % base, page)
                self.assertIn("2011 Mar 13 07:07", page)   # 1300000020 in UTC
                self.assertNotIn(":pw@", page)
                self.assertNotIn("outside", page)


if __name__ == "__main__":
    unittest.main()
