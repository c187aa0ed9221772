"""FTP against vsftpd (Debian's package), a server nobody here wrote:
anonymous downloads in passive and active mode, resuming after a killed
transfer, a generated tree copied recursively byte for byte, -N fetching
nothing the second time, the index page of a directory URL, FTP links of an
HTTP page followed with --follow-ftp, and squid as
ftp_proxy in front of it."""

import filecmp
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivotest  # noqa: E402
from kivotest import FAST  # noqa: E402
from squid import Squid  # noqa: E402
from vsftpd import Vsftpd  # noqa: E402


def make_tree(root):
    """A few levels of directories with files of assorted sizes and names."""
    rnd = __import__("random").Random(14)
    files = {}
    for d in ("", "sub", "sub/deeper", "other dir", "empty"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    for d in ("", "sub", "sub/deeper", "other dir"):
        for i in range(4):
            name = os.path.join(d, "file %d.bin" % i if i == 3 else "f%d.bin" % i)
            data = bytes(rnd.getrandbits(8) for _ in range(rnd.choice([0, 1, 1000, 70000])))
            with open(os.path.join(root, name), "wb") as f:
                f.write(data)
            files[name] = data
    return files


class Vsftpd_(kivotest.KivoTestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix="kivo-ftp-tree-")
        cls.tree = os.path.join(cls.top, "srv")
        os.mkdir(cls.tree)
        cls.files = {os.path.join("tree", k): v for k, v in make_tree(os.path.join(cls.tree, "tree")).items()}
        cls.big = os.urandom(1 << 20) * 24
        with open(os.path.join(cls.tree, "big.bin"), "wb") as f:
            f.write(cls.big)
        cls.server = Vsftpd(cls.tree).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.top, ignore_errors=True)

    def url(self, path):
        return self.server.url + path

    def test_anonymous_download_passive_and_active(self):
        for mode in ([], ["--no-passive-ftp"]):
            with self.subTest(mode=mode):
                r = self.kivo(*FAST, *mode, "-O", "out", self.url("tree/sub/f1.bin"))
                self.assertEqual(r.status, 0, r.err)
                self.assertEqual(r.read("out"), self.files["tree/sub/f1.bin"])
                self.assertIn("==> PORT" if mode else "==> PASV", r.err)

    def test_missing_file_and_directory_fail_with_the_server_error_status(self):
        r = self.kivo(*FAST, self.url("tree/nothing.bin"))
        self.assertEqual(r.status, 8, r.err)
        self.assertIn("No such file", r.err)
        r = self.kivo(*FAST, self.url("nowhere/f.bin"))
        self.assertEqual(r.status, 8, r.err)
        self.assertIn("No such directory", r.err)

    def test_resume_after_a_killed_transfer(self):
        p = subprocess.Popen([kivotest.KIVO, "-q", "--limit-rate=4m", self.url("big.bin")], cwd=self.cwd,
                             env=kivotest.base_env(self.home), start_new_session=True)
        part = os.path.join(self.cwd, "big.bin")
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and (not os.path.exists(part) or os.path.getsize(part) < 2 << 20):
            time.sleep(0.05)
        p.send_signal(signal.SIGKILL)
        p.wait()
        have = os.path.getsize(part)
        self.assertGreater(have, 0)
        self.assertLess(have, len(self.big))
        r = self.kivo(*FAST, "-c", self.url("big.bin"))
        self.assertEqual(r.status, 0, r.err)
        self.assertIn("==> REST %d" % have, r.err)
        self.assertEqual(r.read("big.bin"), self.big)

    def test_recursive_copy_is_byte_for_byte_and_timestamping_then_fetches_nothing(self):
        r = self.kivo(*FAST, "-r", "-nH", "-N", self.url("tree/"))
        self.assertEqual(r.status, 0, r.err)
        got = [f for f in r.files() if not f.endswith(".listing")]
        self.assertEqual(sorted(got), sorted(self.files))
        for name, data in self.files.items():
            self.assertEqual(r.read(name), data, name)
        self.assertFalse([f for f in r.files() if f.endswith(".listing")])
        self.assertTrue(os.path.isdir(r.path("tree/empty")))
        src = os.path.join(self.tree, "tree/sub/f1.bin")
        self.assertEqual(int(os.path.getmtime(r.path("tree/sub/f1.bin"))) // 60, int(os.path.getmtime(src)) // 60)

        again = self.kivo(*FAST, "-r", "-nH", "-N", self.url("tree/"))
        self.assertEqual(again.status, 0, again.err)
        self.assertNotIn("saved [", again.err.replace(".listing' saved", ""))
        self.assertIn("Remote file no newer than local file", again.err)

    def test_depth_limit_keeps_to_the_top_directory(self):
        r = self.kivo(*FAST, "-r", "-l", "1", "-nH", self.url("tree/"))
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(sorted(r.files()), sorted(f for f in self.files if f.count("/") == 1))

    def test_pattern_fetches_only_the_matching_files(self):
        r = self.kivo(*FAST, "-nH", self.url("tree/f[12].bin"))
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(sorted(r.files()), ["f1.bin", "f2.bin"])
        r = self.kivo(*FAST, self.url("tree/*.none"))
        self.assertEqual(r.status, 0, r.err)
        self.assertIn("No matches on pattern", r.err)

    def test_directory_url_gives_an_index_page(self):
        r = self.kivo(*FAST, self.url("tree/"))
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.files(), ["index.html"])
        page = r.read("index.html").decode()
        self.assertIn('href="%stree/sub/"' % self.server.url, page)
        self.assertIn("file%203.bin", page)

    def test_ftp_links_of_a_recursive_http_run_are_fetched_with_follow_ftp(self):
        from httpserver import Reply, ScriptedServer
        wanted = ["tree/sub/f1.bin", "tree/other dir/file 3.bin"]
        with ScriptedServer() as web:
            page = "".join('<a href="%s">f</a>' % self.url(n.replace(" ", "%20")) for n in wanted)
            page += '<a href="%s">dir</a>' % self.url("tree/sub/deeper/")
            web.add("/", Reply(200, body=page.encode(), headers=[("Content-Type", "text/html")]))
            without = self.kivo(*FAST, "-r", "-P", "without", "-e", "robots=off", web.url("/"))
            r = self.kivo(*FAST, "-r", "-P", "with", "--follow-ftp", "-e", "robots=off", web.url("/"))
        self.assertEqual(without.status, 0, without.err)
        self.assertEqual([f for f in without.files() if f.startswith("without/")],
                         ["without/127.0.0.1:%d/index.html" % web.port])
        self.assertEqual(r.status, 0, r.err)
        ftp_dir = "with/127.0.0.1:%d/" % self.server.port
        for name in wanted:
            self.assertEqual(r.read(ftp_dir + name), self.files[name], name)
        # The directory link gives its index page, as a directory URL does.
        self.assertIn("f0.bin", r.read(ftp_dir + "tree/sub/deeper/index.html").decode())

    def test_ftp_proxy_through_squid(self):
        proxy = Squid()
        proxy.start()
        try:
            r = self.kivo(*FAST, "-O", "out", self.url("tree/sub/f2.bin"), env={"ftp_proxy": proxy.url})
        finally:
            proxy.stop()
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.read("out"), self.files["tree/sub/f2.bin"])
        self.assertTrue(any("ftp://127.0.0.1" in line for line in proxy.access_log()), proxy.access_log())


if __name__ == "__main__":
    kivotest.main()
