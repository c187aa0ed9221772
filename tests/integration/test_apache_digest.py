"""Digest authentication against Apache httpd's mod_auth_digest (which takes
only the qop=auth form), started from a configuration in a temporary
directory on a free loopback port."""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpserver import run_kivo  # noqa: E402
from kivotest import FAST, free_port, stop_process, wait_for_port  # noqa: E402

APACHE = shutil.which("apache2") or "/usr/sbin/apache2"
MODULES = "/usr/lib/apache2/modules"

CONFIG = """\
ServerRoot {dir}
ServerName 127.0.0.1
LoadModule mpm_event_module {mods}/mod_mpm_event.so
LoadModule authz_core_module {mods}/mod_authz_core.so
LoadModule authz_user_module {mods}/mod_authz_user.so
LoadModule authn_core_module {mods}/mod_authn_core.so
LoadModule authn_file_module {mods}/mod_authn_file.so
LoadModule auth_digest_module {mods}/mod_auth_digest.so
{user}
Listen 127.0.0.1:{port}
PidFile {dir}/httpd.pid
ErrorLog {dir}/error.log
DocumentRoot {dir}/docs
<Directory {dir}/docs>
  Require all granted
</Directory>
<Location /private>
  AuthType Digest
  AuthName "Private Area"
  AuthDigestProvider file
  AuthUserFile {dir}/digest.pw
  Require valid-user
</Location>
"""


class ApacheDigestTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(APACHE) or not os.path.exists(os.path.join(MODULES, "mod_auth_digest.so")):
            raise RuntimeError("apache2 with mod_auth_digest is missing (Debian package apache2)")
        cls.tmp = tempfile.mkdtemp()
        d = cls.tmp
        os.chmod(d, 0o755)
        os.makedirs(os.path.join(d, "docs", "private"))
        with open(os.path.join(d, "docs", "private", "file.txt"), "w") as f:
            f.write("behind digest\n")
        ha1 = hashlib.md5(b"alice:Private Area:c0rrect horse").hexdigest()
        with open(os.path.join(d, "digest.pw"), "w") as f:
            f.write("alice:Private Area:%s\n" % ha1)
        for root, dirs, files in os.walk(d):
            for name in dirs:
                os.chmod(os.path.join(root, name), 0o755)
            for name in files:
                os.chmod(os.path.join(root, name), 0o644)
        cls.port = free_port()
        user = "User www-data\nGroup www-data" if os.getuid() == 0 else ""
        with open(os.path.join(d, "httpd.conf"), "w") as f:
            f.write(CONFIG.format(dir=d, mods=MODULES, port=cls.port, user=user))
        with open(os.path.join(d, "stderr.log"), "wb") as log:
            cls.proc = subprocess.Popen([APACHE, "-d", d, "-f", os.path.join(d, "httpd.conf"), "-DFOREGROUND"],
                                        stdout=subprocess.DEVNULL, stderr=log)
        if not wait_for_port(cls.port, cls.proc, "apache2"):
            with open(os.path.join(d, "stderr.log")) as log:
                raise RuntimeError("apache2 exited: %s" % log.read())

    @classmethod
    def tearDownClass(cls):
        # Apache's children leave when the parent is told to stop.
        stop_process(cls.proc)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def fetch(self, password):
        out = os.path.join(self.tmp, "out-%s" % password.replace(" ", "_"))
        r = run_kivo([*FAST, "-O", out, "--http-user=alice", "--http-password=" + password,
                      "http://127.0.0.1:%d/private/file.txt" % self.port], self.tmp)
        body = None
        if os.path.exists(out):
            with open(out) as f:
                body = f.read()
        return r.rc, r.log, body

    def test_right_password_downloads_the_file(self):
        code, err, body = self.fetch("c0rrect horse")
        self.assertEqual(code, 0, err)
        self.assertEqual(body, "behind digest\n")

    def test_wrong_password_fails_with_status_6(self):
        code, err, _ = self.fetch("wrong horse")
        self.assertEqual(code, 6, err)
        self.assertIn("Authorization failed.", err)


if __name__ == "__main__":
    unittest.main()
