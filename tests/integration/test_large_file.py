"""A file above 4 GiB, sparse on the server (nginx) and in the partial local
copy, resumed with -c: every message gives the exact sizes, the request
asks for the range beyond 4 GiB, and the bytes fetched are the server's.
Only the last few MiB travel, so the test takes well under a second; a full
download of such a file is in bench/long_list.py."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kivotest import FAST, KivoTestCase, main, sha256_file  # noqa: E402
from nginx import Nginx  # noqa: E402

SIZE = (4 << 30) + (3 << 20)  # 4298113024
PARTIAL = (4 << 30) + 100      # 4294967396: the offset itself needs 33 bits
TAIL = 1 << 20


def sparse_file(path, size, random_tail):
    """A file of `size` bytes that takes no disk space but for, with
    random_tail, its last MiB of random bytes."""
    with open(path, "wb") as f:
        f.truncate(size)
        if random_tail:
            f.seek(size - TAIL)
            f.write(os.urandom(TAIL))


class LargeFile(KivoTestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp()
        root = os.path.join(cls.work, "root")
        os.makedirs(root)
        cls.big = os.path.join(root, "big")
        sparse_file(cls.big, SIZE, True)
        os.chmod(cls.work, 0o755)
        cls.nginx = Nginx(cls.work, "server { listen 127.0.0.1:{port}; root %s; }" % root)
        cls.nginx.start()
        cls.url = "http://127.0.0.1:%d/big" % cls.nginx.port

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def partial(self):
        sparse_file(os.path.join(self.cwd, "big"), PARTIAL, False)

    def check_file(self):
        local = os.path.join(self.cwd, "big")
        self.assertEqual(os.path.getsize(local), SIZE)
        self.assertEqual(sha256_file(local, PARTIAL), sha256_file(self.big, PARTIAL))

    def test_resume_above_4gib_gives_exact_sizes(self):
        self.partial()
        r = self.kivo(*FAST, "-c", "-S", "--progress=dot:giga", self.url)
        self.assertEqual(r.status, 0, r.err)
        self.assertIn("Content-Range: bytes %d-%d/%d" % (PARTIAL, SIZE - 1, SIZE), r.err)
        self.assertIn("Length: %d (4.0G), %d (3.0M) remaining" % (SIZE, SIZE - PARTIAL), r.err)
        self.assertIn("[ skipping 4194304K ]", r.err)
        self.assertIn("saved [%d/%d]" % (SIZE, SIZE), r.err)
        self.check_file()

    def test_resume_above_4gib_in_the_short_line(self):
        self.partial()
        r = self.kivo(*FAST, "-c", "-nv", self.url)
        self.assertEqual(r.status, 0, r.err)
        self.assertIn('URL:%s [%d/%d] -> "big" [1]' % (self.url, SIZE, SIZE), r.err)
        self.check_file()

    def test_complete_file_above_4gib_is_left_alone(self):
        sparse_file(os.path.join(self.cwd, "big"), SIZE, False)
        r = self.kivo(*FAST, "-c", self.url)
        self.assertEqual(r.status, 0, r.err)
        self.assertIn("The file is already fully retrieved; nothing to do.", r.err)
        self.assertEqual(os.path.getsize(os.path.join(self.cwd, "big")), SIZE)

    def test_spider_reports_the_length_above_4gib(self):
        r = self.kivo(*FAST, "--spider", self.url)
        self.assertEqual(r.status, 0, r.err)
        self.assertIn("Length: %d (4.0G) [application/octet-stream]" % SIZE, r.err)


if __name__ == "__main__":
    main()
