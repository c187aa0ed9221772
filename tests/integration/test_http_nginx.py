"""HTTP downloads through build/kivo against nginx serving a generated tree."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpserver import KIVO, run_kivo  # noqa: E402
from kivotest import sha256_file  # noqa: E402
from nginx import Nginx  # noqa: E402

FAST = ["--tries=2", "--waitretry=0", "--read-timeout=2"]
BIG = 100 * 1024 * 1024


class NginxDownloads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp()
        cls.root = os.path.join(cls.work, "root")
        os.makedirs(os.path.join(cls.root, "dir"))
        os.makedirs(os.path.join(cls.root, "text"))
        # Random blocks repeated: incompressible enough, cheap to make.
        block = os.urandom(1 << 20)
        with open(os.path.join(cls.root, "big.bin"), "wb") as f:
            for i in range(BIG >> 20):
                f.write(bytes([i]) + block[1:])
        cls.big_sha = sha256_file(os.path.join(cls.root, "big.bin"))
        with open(os.path.join(cls.root, "mid.bin"), "wb") as f:
            f.write(block * 8)
        for name in ("a.txt", "b.txt", "c.txt"):
            with open(os.path.join(cls.root, "dir", name), "w") as f:
                f.write("file %s\n" % name)
        with open(os.path.join(cls.root, "text", "page.html"), "w") as f:
            f.write("<html><body>%s</body></html>\n" % ("compress me " * 2000))
        os.chmod(cls.work, 0o755)
        cls.nginx = Nginx(cls.work, """
        server {
            listen 127.0.0.1:{port};
            root %s;
            location /dir/ { autoindex on; }
            location /text/ { gzip on; gzip_min_length 10; gzip_types text/html; }
        }""" % cls.root)
        cls.nginx.start()

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.nginx.port, path)

    def log_after(self, count, want):
        """The access log lines after the first count, once want of them
        are there (nginx writes a line when its request ends)."""
        return self.nginx.access_log(count + want)[count:]

    def kivo(self, *args):
        return run_kivo(FAST + list(args), self.dir, timeout=120)

    def test_big_file_arrives_intact(self):
        r = self.kivo("-nv", self.url("/big.bin"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertEqual(sha256_file(os.path.join(self.dir, "big.bin")), self.big_sha)
        self.assertIn("[%d/%d] -> \"big.bin\"" % (BIG, BIG), r.log)

    def test_killed_download_is_resumed_with_range(self):
        out = os.path.join(self.dir, "mid.bin")
        proc = subprocess.Popen([KIVO, "-q", "--limit-rate=1m", self.url("/mid.bin")], cwd=self.dir,
                                env={"HOME": self.dir, "PATH": os.environ.get("PATH", "/usr/bin:/bin")})
        try:
            for _ in range(200):
                if os.path.exists(out) and os.path.getsize(out) > 300000:
                    break
                time.sleep(0.05)
        finally:
            proc.send_signal(signal.SIGKILL)
            proc.wait()
        partial = os.path.getsize(out)
        self.assertGreater(partial, 0)
        self.assertLess(partial, 8 << 20)
        r = self.kivo("-c", self.url("/mid.bin"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertIn("Length: %d (8.0M), %d" % (8 << 20, (8 << 20) - partial), r.log)
        self.assertEqual(sha256_file(out), sha256_file(os.path.join(self.root, "mid.bin")))
        self.assertTrue(any('"GET /mid.bin HTTP/1.1" 206' in line for line in self.log_after(0, 1)))
        # A complete file resumed again: nginx answers 416.
        r = self.kivo("-c", self.url("/mid.bin"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertIn("The file is already fully retrieved; nothing to do.", r.log)

    def test_time_stamping_against_last_modified(self):
        src = os.path.join(self.root, "dir", "a.txt")
        start = len(self.nginx.access_log())
        r = self.kivo("-N", self.url("/dir/a.txt"))
        self.assertEqual(r.rc, 0, r.log)
        self.log_after(start, 1)
        local = os.path.join(self.dir, "a.txt")
        self.assertEqual(int(os.stat(local).st_mtime), int(os.stat(src).st_mtime))
        before = len(self.nginx.access_log())
        r = self.kivo("-N", self.url("/dir/a.txt"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertIn("not retrieving", r.log)
        time.sleep(0.2)
        new = self.log_after(before, 1)
        self.assertEqual(len(new), 1, new)
        self.assertIn('"HEAD /dir/a.txt HTTP/1.1" 200', new[0])

    def test_directory_index_and_keep_alive(self):
        start = len(self.nginx.access_log())
        r = self.kivo(self.url("/dir/"), self.url("/dir/b.txt"), self.url("/dir/c.txt"), self.url("/nope"))
        self.assertEqual(r.rc, 8, r.log)
        with open(os.path.join(self.dir, "index.html")) as f:
            index = f.read()
        self.assertIn('href="a.txt"', index)
        with open(os.path.join(self.dir, "c.txt")) as f:
            self.assertEqual(f.read(), "file c.txt\n")
        self.assertIn("ERROR 404: Not Found.", r.log)
        log = self.log_after(start, 4)
        self.assertEqual(len(log), 4, log)
        self.assertEqual(len({line.split()[0] for line in log}), 1, log)

    def test_gzip_is_not_asked_for(self):
        r = self.kivo("-S", self.url("/text/page.html"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertNotIn("Content-Encoding", r.log)
        with open(os.path.join(self.dir, "page.html"), "rb") as f, \
                open(os.path.join(self.root, "text", "page.html"), "rb") as g:
            self.assertEqual(f.read(), g.read())


if __name__ == "__main__":
    unittest.main()
