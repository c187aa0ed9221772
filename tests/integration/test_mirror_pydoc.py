"""An offline copy of a real site nobody here wrote: the Python 3.11
documentation served by nginx, copied with -m -k -p -np. Every page and
requisite arrives, the one genuinely broken link is the only failure, links
to other hosts stay as written, nothing but links changes, and headless
Chromium opening converted pages from disk finds every local file it asks
for."""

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
from pydoc_site import PydocSite, link_values, without_links  # noqa: E402


class PydocMirror(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kivo-pydoc-")
        cls.site = PydocSite(cls.dir)
        cls.site.start()
        cls.copy = os.path.join(cls.dir, "copy")
        os.makedirs(cls.copy)
        cls.result = run_kivo(["-m", "-k", "-p", "-np", *FAST, cls.site.url("index.html")], cls.copy, timeout=240)
        cls.site.stop()
        cls.root = os.path.join(cls.copy, "127.0.0.1:%d" % cls.site.port)
        cls.expected = cls.site.expected()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def files(self):
        found = set()
        for d, _, names in os.walk(self.root):
            for n in names:
                found.add(os.path.relpath(os.path.join(d, n), self.root))
        return found

    def test_every_page_and_requisite_arrives_and_only_the_broken_link_fails(self):
        # 8: the server answered 404 for the genuinely broken link.
        self.assertEqual(self.result.rc, 8, self.result.log[-3000:])
        self.assertEqual(self.files(), set(self.expected))
        failures = sorted({p for p, status in self.site.statuses() if status != 200 and p != "/robots.txt"})
        self.assertEqual(failures, ["/" + b for b in sorted(self.site.broken())])
        self.assertIn("Converted 531 files in ", self.result.log)

    def test_only_links_change(self):
        for name, source in sorted(self.expected.items()):
            with open(source, "rb") as f:
                original = f.read()
            with open(os.path.join(self.root, name), "rb") as f:
                copied = f.read()
            if not name.split("?")[0].endswith((".html", ".css")):
                self.assertEqual(copied, original, name)
                continue
            self.assertEqual(without_links(copied), without_links(original), name)

    def test_links_point_into_the_copy_or_stay_complete(self):
        port_prefix = "http://127.0.0.1:%d/" % self.site.port
        broken = {port_prefix + b for b in self.site.broken()}
        checked = 0
        for name in sorted(self.expected):
            if not name.endswith(".html"):
                continue
            with open(self.expected[name], "rb") as f:
                before = link_values(f.read())
            with open(os.path.join(self.root, name), "rb") as f:
                after = link_values(f.read())
            self.assertEqual(len(after), len(before), name)
            for old, new in zip(before, after):
                parts = urllib.parse.urlsplit(new)
                if parts.scheme in ("http", "https", "mailto") and not new.startswith(port_prefix):
                    # Another host: written as it was.
                    self.assertEqual(new, old, name)
                elif new.startswith(port_prefix):
                    # Only what was not downloaded becomes complete.
                    self.assertIn(new.split("#")[0], broken, name)
                elif parts.path:
                    target = os.path.join(os.path.dirname(os.path.join(self.root, name)),
                                          urllib.parse.unquote(parts.path))
                    self.assertTrue(os.path.exists(target), "%s: %s" % (name, new))
                    checked += 1
        self.assertGreater(checked, 100000)

    def test_chromium_finds_every_local_file_of_converted_pages(self):
        pages = sorted(n for n in self.expected if n.endswith(".html"))
        sample = ["index.html"] + random.Random(12).sample(pages, 19)
        with OfflineBrowser(self.dir) as browser:
            for name in sample:
                with self.subTest(page=name):
                    self.assertEqual(browser.failed_local_loads(os.path.join(self.root, name)), [])


if __name__ == "__main__":
    unittest.main()
