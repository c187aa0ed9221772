"""FTP against pyftpdlib (Debian's python3-pyftpdlib) with a user login:
a recursive copy byte for byte with the password kept out of the log, and a
wrong password refused once, without retries. The listing styles of other
systems are driven in test_ftp_listings.py on the same fixture."""

import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivotest  # noqa: E402
from kivotest import FAST  # noqa: E402
from ftpservers import ListingFtp  # noqa: E402


class UserLogin(kivotest.KivoTestCase):
    def setUp(self):
        super().setUp()
        self.top = tempfile.mkdtemp(prefix="kivo-pyftpd-")
        self.addCleanup(shutil.rmtree, self.top, True)
        self.files = {}
        for i, name in enumerate(["pub/a.txt", "pub/sub/b.bin", "pub/sub/c d.dat"]):
            path = os.path.join(self.top, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            data = os.urandom(100 + 5000 * i)
            with open(path, "wb") as f:
                f.write(data)
            self.files[name] = data

    def test_recursive_copy_with_a_user_login(self):
        with ListingFtp(self.top, "unix", user="alice", password="Qx7s3cret") as srv:
            r = self.kivo(*FAST, "-r", "-nH", "-d", "-S", srv.url("pub/"))
            commands = srv.commands()
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(sorted(r.files()), sorted(self.files))
        for name, data in self.files.items():
            self.assertEqual(r.read(name), data, name)
        self.assertIn("USER alice", commands)
        self.assertEqual(sum(c.startswith("USER") for c in commands), 1)  # one login for the whole tree
        self.assertIn("230 Login successful.", r.err)
        self.assertNotIn("Qx7s3cret", r.err + r.out)

    def test_wrong_password_is_refused_once(self):
        with ListingFtp(self.top, "unix", user="alice", password="Qx7s3cret") as srv:
            r = self.kivo("-t", "3", "--waitretry=0", "--read-timeout=10",
                          srv.url("pub/a.txt").replace("Qx7s3cret", "wrong"))
            commands = srv.commands()
        self.assertEqual(r.status, 6, r.err)
        self.assertIn("Login incorrect.", r.err)
        self.assertEqual(sum(c.startswith("PASS") for c in commands), 1)


if __name__ == "__main__":
    kivotest.main()
