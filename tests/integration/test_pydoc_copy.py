"""A real site nobody here wrote: the Python 3.11 documentation served by
nginx, copied recursively with its requisites and checked against the tree,
and checked by a recursive spider."""

import filecmp
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivotest  # noqa: E402
from pydoc_site import PydocSite  # noqa: E402


class PythonDocs(kivotest.KivoTestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="kivo-pydoc-")
        cls.site = PydocSite(cls.work)
        cls.site.start()

    @classmethod
    def tearDownClass(cls):
        cls.site.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def requests_since(self, mark):
        return self.site.statuses()[mark:]

    def test_copy_holds_every_page_and_requisite(self):
        mark = len(self.site.statuses())
        r = self.kivo("-r", "-l", "inf", "-p", "-np", "-nH", "-nv", *kivotest.FAST, self.site.url("index.html"))
        # The one broken link makes the run end with a server error status.
        self.assertEqual(r.status, 8, r.err[-3000:])
        expected = self.site.expected()
        got = set(r.files()) - {"robots.txt"}
        self.assertEqual(sorted(set(expected) - got), [])
        self.assertEqual(sorted(got - set(expected)), [])
        for name, source in expected.items():
            self.assertTrue(filecmp.cmp(r.path(name), source, shallow=False), name)
        statuses = self.requests_since(mark)
        missing = sorted({p for p, st in statuses if st == 404} - {"/robots.txt"})
        self.assertEqual(missing, ["/" + b for b in sorted(self.site.broken())])
        self.assertEqual(missing, ["/whatsnew/changelog.html"])
        # Every document was asked for once.
        paths = [p for p, _ in statuses]
        self.assertEqual(sorted(p for p in set(paths) if paths.count(p) > 1), [])

    def test_mirror_with_converted_links(self):
        mark = len(self.site.statuses())
        r = self.kivo("-m", "-k", "-p", "-np", "-nH", "-nv", *kivotest.FAST, self.site.url("index.html"))
        self.assertEqual(r.status, 8, r.err[-3000:])
        expected = self.site.expected()
        got = set(r.files()) - {"robots.txt"}
        self.assertEqual(sorted(set(expected) ^ got), [])
        missing = sorted({p for p, st in self.requests_since(mark) if st == 404} - {"/robots.txt"})
        self.assertEqual(missing, ["/whatsnew/changelog.html"])
        external = re.compile(rb'(?:href|src)="(https?://(?!127\.0\.0\.1)[^"]*)"')
        for name, source in expected.items():
            with open(source, "rb") as f:
                original = f.read()
            copy = r.read(name)
            if not name.endswith((".html", ".css")) and "?" not in name:
                self.assertEqual(copy, original, name)
            elif name.endswith(".html"):
                # Links to other hosts stay complete and untouched.
                self.assertEqual(external.findall(copy), external.findall(original), name)
        # The broken link was not downloaded: it points back at the server.
        whatsnew = r.read("whatsnew/index.html").decode("utf-8", "replace")
        self.assertIn(self.site.url("whatsnew/changelog.html"), whatsnew)

    def test_spider_lists_exactly_the_broken_link(self):
        r = self.kivo("--spider", "-r", "-l", "inf", "-np", "-nv", *kivotest.FAST, self.site.url("index.html"))
        self.assertEqual(r.status, 8, r.err[-3000:])
        report = r.err[r.err.index("Found "):]
        self.assertTrue(report.startswith("Found 1 broken link.\n\n%s\n\n" % self.site.url("whatsnew/changelog.html")),
                        report[:2000])
        self.assertEqual(r.files(), [])


if __name__ == "__main__":
    kivotest.main()
