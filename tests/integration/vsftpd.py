"""vsftpd from Debian's package serving a directory anonymously on a free
loopback port, stopped by its PID (and its session children with it).

    server = Vsftpd(root)   # root: the tree to serve (made world-readable)
    server.start()          # server.url is "ftp://127.0.0.1:PORT/"
    ...
    server.stop()

vsftpd runs anonymous sessions as the user "ftp", so the served tree must be
readable by everyone; it refuses to start without an empty, root-owned
directory for its chroot jail. Passive replies name 127.0.0.1 and come from
a small range of ports probed free.
"""

import os
import shutil
import subprocess
import tempfile

from kivotest import free_ports, stop_process, wait_for_port

VSFTPD = "/usr/sbin/vsftpd"

_CONFIG = """\
listen=YES
listen_ipv6=NO
background=NO
listen_address=127.0.0.1
listen_port={port}
anonymous_enable=YES
local_enable=NO
write_enable=NO
anon_root={root}
no_anon_password=YES
pasv_enable=YES
pasv_address=127.0.0.1
pasv_min_port={pasv_min}
pasv_max_port={pasv_max}
port_enable=YES
connect_from_port_20=NO
secure_chroot_dir={jail}
seccomp_sandbox=NO
xferlog_enable=NO
use_localtime=NO
dirmessage_enable=NO
{extra}
"""


def make_world_readable(top):
    os.chmod(top, 0o755)
    for dirpath, dirs, files in os.walk(top):
        for d in dirs:
            os.chmod(os.path.join(dirpath, d), 0o755)
        for f in files:
            p = os.path.join(dirpath, f)
            if not os.path.islink(p):
                os.chmod(p, 0o644 | (os.stat(p).st_mode & 0o111))


class Vsftpd:
    def __init__(self, root, extra=""):
        if not os.access(VSFTPD, os.X_OK):
            raise RuntimeError("vsftpd is missing: apt-get install vsftpd")
        self.root = root
        self.extra = extra
        self.dir = None
        self.proc = None
        self.port = None

    @property
    def url(self):
        return "ftp://127.0.0.1:%d/" % self.port

    def start(self):
        self.dir = tempfile.mkdtemp(prefix="kivo-vsftpd-")
        jail = os.path.join(self.dir, "jail")
        os.mkdir(jail, 0o755)
        make_world_readable(self.root)
        # Another process may take a probed port before vsftpd binds it: then
        # vsftpd exits at once and other ports are tried.
        for _ in range(5):
            ports = free_ports(5)
            self.port = ports[0]
            # vsftpd takes a range; the probed free ports are rarely contiguous,
            # so a range starting at one of them is used and bounded small.
            pasv = sorted(ports[1:])
            conf = os.path.join(self.dir, "vsftpd.conf")
            with open(conf, "w") as f:
                f.write(_CONFIG.format(port=self.port, root=self.root, jail=jail, pasv_min=pasv[0],
                                       pasv_max=pasv[0] + 20, extra=self.extra))
            self.log = open(os.path.join(self.dir, "vsftpd.log"), "wb")
            self.proc = subprocess.Popen([VSFTPD, conf], stdout=self.log, stderr=subprocess.STDOUT,
                                         start_new_session=True)
            if wait_for_port(self.port, self.proc, "vsftpd"):
                break
            self.proc.wait()
            self.log.close()
        else:
            with open(os.path.join(self.dir, "vsftpd.log")) as f:
                raise RuntimeError("vsftpd did not start: " + f.read())
        return self

    def stop(self):
        if self.proc is not None:
            # Session children live in the server's process group.
            try:
                os.killpg(self.proc.pid, 15)
            except ProcessLookupError:
                pass
            stop_process(self.proc)
            self.proc = None
            self.log.close()
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
