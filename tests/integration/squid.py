"""squid from Debian's package as an HTTP proxy on a free loopback port,
allowing plain requests and CONNECT from 127.0.0.1 only, stopped by its PID.

    proxy = Squid()     # Squid(users={"name": "password"}) requires Basic auth
    proxy.start()       # proxy.url is "http://127.0.0.1:PORT/"
    ...
    proxy.stop()        # also removes its directory
    proxy.access_log()  # one line per request: method, URL, status, user

squid drops root for its own user, which must write its logs: its files live
in a directory of their own, open to that user, not in the test's private
temporary directory.
"""

import os
import shutil
import subprocess
import tempfile

from kivotest import free_port, stop_process, wait_for_port

_CONFIG = """\
http_port 127.0.0.1:{port}
pid_filename {dir}/squid.pid
cache_log {dir}/cache.log
logformat plain %rm %ru %>Hs %un
access_log stdio:{dir}/access.log plain
cache deny all
coredump_dir {dir}
pinger_enable off
dns_nameservers 127.0.0.1
acl loopback src 127.0.0.1/32
shutdown_lifetime 0 seconds
{access}
"""

_OPEN = """\
http_access allow loopback
http_access deny all
"""

_AUTH = """\
auth_param basic program {helper} {dir}/passwd
auth_param basic realm kivo-test
acl authed proxy_auth REQUIRED
http_access allow loopback authed
http_access deny all
"""

_AUTH_HELPER = "/usr/lib/squid/basic_ncsa_auth"


class Squid:
    def __init__(self, users=None):
        self.users = users or {}
        self.dir = None
        self.proc = None
        self.port = None
        self._log = []

    @property
    def url(self):
        return "http://127.0.0.1:%d/" % self.port

    def start(self):
        binary = shutil.which("squid") or "/usr/sbin/squid"
        if not os.path.exists(binary):
            raise RuntimeError("squid is missing (Debian package squid)")
        self.dir = tempfile.mkdtemp(prefix="kivo-squid-")
        os.chmod(self.dir, 0o777)
        access = _OPEN
        if self.users:
            if not os.path.exists(_AUTH_HELPER):
                raise RuntimeError("%s is missing (Debian package squid)" % _AUTH_HELPER)
            with open(os.path.join(self.dir, "passwd"), "w") as f:
                for user, password in self.users.items():
                    hashed = subprocess.run(["openssl", "passwd", "-apr1", password], check=True,
                                            stdout=subprocess.PIPE, text=True).stdout.strip()
                    f.write("%s:%s\n" % (user, hashed))
            access = _AUTH.format(helper=_AUTH_HELPER, dir=self.dir)
        for _ in range(5):
            self.port = free_port()
            conf = os.path.join(self.dir, "squid.conf")
            with open(conf, "w") as f:
                f.write(_CONFIG.format(port=self.port, dir=self.dir, access=access))
            # -N: no daemon and no child processes, so the PID is the proxy.
            self.proc = subprocess.Popen([binary, "-N", "-f", conf],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if wait_for_port(self.port, self.proc, "squid"):
                return
            self.proc.wait()
        log = self._cache_log()
        self.stop()
        raise RuntimeError("squid would not start:\n" + log)

    def stop(self):
        stop_process(self.proc)
        self.proc = None
        if self.dir is not None:
            try:
                with open(os.path.join(self.dir, "access.log")) as f:
                    self._log = f.read().splitlines()
            except OSError:
                pass
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def access_log(self):
        """The requests squid logged, known once it has stopped."""
        return self._log

    def _cache_log(self):
        try:
            with open(os.path.join(self.dir, "cache.log")) as f:
                return f.read()
        except OSError:
            return ""
