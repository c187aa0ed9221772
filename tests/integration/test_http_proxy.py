"""Plain HTTP through squid (Debian's package) to nginx, with proxy Basic auth."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpserver import run_kivo  # noqa: E402
from nginx import Nginx  # noqa: E402
from squid import Squid  # noqa: E402

FAST = ["--tries=2", "--waitretry=0", "--read-timeout=5"]


class ThroughSquid(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp()
        root = os.path.join(cls.work, "root")
        os.makedirs(root)
        cls.body = os.urandom(300000)
        with open(os.path.join(root, "data.bin"), "wb") as f:
            f.write(cls.body)
        os.chmod(cls.work, 0o755)
        cls.nginx = Nginx(cls.work, "server { listen 127.0.0.1:{port}; root %s; }" % root)
        cls.nginx.start()
        cls.squid = Squid(users={"pxuser": "pxpass"})
        try:
            cls.squid.start()
        except Exception:
            cls.nginx.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.squid.stop()
        cls.nginx.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_download_through_the_proxy_with_credentials(self):
        url = "http://127.0.0.1:%d/data.bin" % self.nginx.port
        r = run_kivo(FAST + ["--proxy-user=pxuser", "--proxy-password=pxpass", url], self.dir,
                     env={"http_proxy": self.squid.url})
        self.assertEqual(r.rc, 0, r.log)
        self.assertIn("Proxy request sent, awaiting response... 200", r.log)
        with open(os.path.join(self.dir, "data.bin"), "rb") as f:
            self.assertEqual(f.read(), self.body)
        self.assertNotIn("pxpass", r.log)

    def test_refused_proxy_credentials_are_an_error_reply(self):
        url = "http://127.0.0.1:%d/data.bin" % self.nginx.port
        r = run_kivo(FAST + ["--proxy-user=pxuser", "--proxy-password=wrong", url], self.dir,
                     env={"http_proxy": self.squid.url})
        self.assertEqual(r.rc, 8, r.log)
        self.assertIn("ERROR 407", r.log)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "data.bin")))


if __name__ == "__main__":
    unittest.main()
