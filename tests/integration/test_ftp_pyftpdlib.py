"""FTP against pyftpdlib (Debian's python3-pyftpdlib): a user login, and
recursive copies from servers that list in the Windows/DOS style (two- and
four-digit years, names with blanks) and in the VMS style (versions, .DIR
entries, an entry wrapped over two lines), each driving its own parser."""

import calendar
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivotest  # noqa: E402
from kivotest import FAST  # noqa: E402
from pyftpd import PyFtpd  # noqa: E402

STAMP = calendar.timegm((2020, 3, 4, 17, 6, 0))


def make_tree(root, names):
    files = {}
    for i, name in enumerate(names):
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        data = os.urandom(100 + 1000 * i)
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (STAMP, STAMP))
        files[name] = data
    return files


class Styles(kivotest.KivoTestCase):
    def setUp(self):
        super().setUp()
        self.top = tempfile.mkdtemp(prefix="kivo-pyftpd-")
        self.addCleanup(shutil.rmtree, self.top, True)

    def copy(self, style, names):
        files = make_tree(self.top, names)
        with PyFtpd(self.top, style, user="alice", password="s3cret") as srv:
            r = self.kivo(*FAST, "-r", "-nH", "-S", srv.url.replace("ftp://", "ftp://alice:s3cret@") + "pub/")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(sorted(r.files()), sorted(files))
        for name, data in files.items():
            self.assertEqual(r.read(name), data, name)
        return r

    def test_user_login_and_unix_listing(self):
        r = self.copy("unix", ["pub/a.txt", "pub/sub/b.bin"])
        self.assertIn("230 Login successful.", r.err)
        self.assertNotIn("s3cret", r.err)

    def test_windows_listing_with_two_and_four_digit_years(self):
        r = self.copy("windows", ["pub/old.txt", "pub/file name with blanks.txt", "pub/y4 four digit year.bin",
                                  "pub/sub dir/inner.dat"])
        self.assertIn("215 Windows_NT", r.err)
        for name in ("pub/old.txt", "pub/y4 four digit year.bin", "pub/sub dir/inner.dat"):
            self.assertEqual(int(os.path.getmtime(r.path(name))), STAMP, name)

    def test_vms_listing_with_versions_directories_and_wrapped_entries(self):
        r = self.copy("vms", ["pub/README.TXT", "pub/A_VERY_LONG_FILE_NAME.DATA", "pub/SUB/INNER.BIN"])
        self.assertIn("215 VMS", r.err)
        self.assertIn("CWD []", r.err)
        self.assertEqual(int(os.path.getmtime(r.path("pub/SUB/INNER.BIN"))), STAMP)

    def test_wrong_password_is_refused_once(self):
        make_tree(self.top, ["pub/a.txt"])
        with PyFtpd(self.top, "unix", user="alice", password="s3cret") as srv:
            r = self.kivo(*FAST, srv.url.replace("ftp://", "ftp://alice:wrong@") + "pub/a.txt")
        self.assertEqual(r.status, 6, r.err)
        self.assertIn("Login incorrect.", r.err)


if __name__ == "__main__":
    kivotest.main()
