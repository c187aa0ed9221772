"""A second real site nobody here wrote: the PostgreSQL 15 manual (Debian's
postgresql-doc-15) served by nginx, made by another generator than the
Python documentation: DocBook pages that all share one stylesheet, SVG
figures embedded with <object data>, and on every page a `<link rev="made">`
whose href is a mail address written as a relative link, the site's one
broken link. Copied with -m -k -p -np: every page, the stylesheet and the
figures arrive, the broken link is asked for once and is the only failure,
nothing but links changes, every link points into the copy or stays
complete, and headless Chromium opening converted pages (the figure pages
among them) from disk finds every local file. A recursive spider over the
same site lists exactly that link."""

import os
import random
import shutil
import sys
import tempfile
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kivotest import FAST  # noqa: E402
from httpserver import run_kivo  # noqa: E402
from offline_browser import OfflineBrowser  # noqa: E402
from pydoc_site import PgdocSite, link_values, without_links  # noqa: E402

FIGURE_PAGES = ["geqo-intro2.html", "gin-implementation.html", "storage-page-layout.html"]


class PgdocMirror(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kivo-pgdoc-")
        cls.site = PgdocSite(cls.dir)
        cls.site.start()
        cls.copy = os.path.join(cls.dir, "copy")
        os.makedirs(cls.copy)
        os.makedirs(os.path.join(cls.dir, "spider"))
        try:
            cls.result = run_kivo(["-m", "-k", "-p", "-np", *FAST, cls.site.url("index.html")], cls.copy,
                                  timeout=120)
            cls.mirror_statuses = cls.site.statuses()
            cls.spider = run_kivo(["--spider", "-r", "-l", "inf", "-np", "-nv", *FAST, cls.site.url("index.html")],
                                  os.path.join(cls.dir, "spider"), timeout=120)
        finally:
            cls.site.stop()
        cls.root = os.path.join(cls.copy, "127.0.0.1:%d" % cls.site.port)
        cls.expected = cls.site.expected()
        cls.broken = sorted(cls.site.broken())

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_every_file_arrives_and_the_broken_link_is_asked_for_once(self):
        self.assertEqual(self.result.rc, 8, self.result.log[-3000:])
        self.assertEqual(self.broken, ["pgsql-docs@lists.postgresql.org"])
        found = set()
        for d, _, names in os.walk(self.root):
            found.update(os.path.relpath(os.path.join(d, n), self.root) for n in names)
        self.assertEqual(found, set(self.expected))
        self.assertTrue({"stylesheet.css", "gin.svg", "pagelayout.svg"} <= found)
        failures = [p for p, status in self.mirror_statuses if status != 200 and p != "/robots.txt"]
        self.assertEqual(failures, ["/" + b for b in self.broken])

    def test_only_links_change_and_each_points_into_the_copy_or_stays_complete(self):
        server = self.site.url()
        for name, source in sorted(self.expected.items()):
            with open(source, "rb") as f:
                original = f.read()
            with open(os.path.join(self.root, name), "rb") as f:
                copied = f.read()
            if not name.endswith(".html"):
                self.assertEqual(copied, original, name)
                continue
            self.assertEqual(without_links(copied), without_links(original), name)
            before, after = link_values(original), link_values(copied)
            self.assertEqual(len(after), len(before), name)
            for old, new in zip(before, after):
                parts = urllib.parse.urlsplit(new)
                if new.startswith(server):
                    self.assertIn(new[len(server):], self.broken, name)
                elif parts.scheme:
                    self.assertEqual(new, old, name)
                elif parts.path:
                    target = os.path.join(os.path.dirname(os.path.join(self.root, name)),
                                          urllib.parse.unquote(parts.path))
                    self.assertTrue(os.path.isfile(target), "%s: %s" % (name, new))

    def test_chromium_finds_every_local_file_of_converted_pages(self):
        pages = sorted(n for n in self.expected if n.endswith(".html") and n not in FIGURE_PAGES)
        sample = ["index.html"] + FIGURE_PAGES + random.Random(15).sample(pages, 4)
        with OfflineBrowser(self.dir) as browser:
            for name in sample:
                with self.subTest(page=name):
                    self.assertEqual(browser.failed_local_loads(os.path.join(self.root, name)), [])

    def test_spider_lists_exactly_the_broken_link(self):
        self.assertEqual(self.spider.rc, 8, self.spider.log[-3000:])
        report = self.spider.log[self.spider.log.index("Found "):]
        self.assertTrue(report.startswith("Found 1 broken link.\n\n%s\n\n" % self.site.url(self.broken[0])),
                        report[:2000])


if __name__ == "__main__":
    unittest.main()
