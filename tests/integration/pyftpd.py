"""pyftpdlib (Debian's python3-pyftpdlib) serving a directory to one user,
with its listings in the style of another system: "unix" (pyftpdlib's
own), "windows" (DOS style, SYST Windows_NT) or "vms" (DIRECTORY style,
SYST VMS). Run as a script it serves; the class starts and stops it.

    server = PyFtpd(root, "windows", user="alice", password="pw")
    server.start()          # server.url is "ftp://127.0.0.1:PORT/"
    server.stop()
"""

import os
import subprocess
import sys
import time

PYTHON = "/usr/bin/python3"  # the interpreter that has Debian's python3-pyftpdlib


def windows_line(name, st, year_digits):
    t = time.gmtime(st.st_mtime)
    hour = t.tm_hour % 12 or 12
    ampm = "PM" if t.tm_hour >= 12 else "AM"
    year = "%04d" % t.tm_year if year_digits == 4 else "%02d" % (t.tm_year % 100)
    date = "%02d-%02d-%s  %02d:%02d%s" % (t.tm_mon, t.tm_mday, year, hour, t.tm_min, ampm)
    if os.path.isdir(name):
        return "%s       <DIR>          %s\r\n" % (date, os.path.basename(name))
    return "%s %20d %s\r\n" % (date, st.st_size, os.path.basename(name))


def vms_lines(name, st):
    t = time.gmtime(st.st_mtime)
    months = "JAN FEB MAR APR MAY JUN JUL AUG SEP OCT NOV DEC".split()
    stamp = "%d-%s-%d %02d:%02d:%02d.00" % (t.tm_mday, months[t.tm_mon - 1], t.tm_year, t.tm_hour, t.tm_min, t.tm_sec)
    base = os.path.basename(name)
    if os.path.isdir(name):
        return "%s.DIR;1      1/3     %s  [USER]  (RWE,RWE,RE,E)\r\n" % (base, stamp)
    blocks = (st.st_size + 511) // 512
    # A long name wraps: the rest of the entry goes on the next line.
    if len(base) > 18:
        return "%s;2\r\n           %d/%d  %s  [USER]  (RWED,RWED,RE,)\r\n" % (base, blocks, blocks, stamp)
    return "%s;2    %d/%d  %s  [USER]  (RWED,RWED,RE,)\r\n" % (base, blocks, blocks, stamp)


def serve(root, port, style, user, password):
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.filesystems import AbstractedFS
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import FTPServer

    class StyledFS(AbstractedFS):
        def format_list(self, basedir, listing, ignore_err=True):
            if style == "unix":
                yield from AbstractedFS.format_list(self, basedir, listing, ignore_err)
                return
            if style == "vms":
                yield ("DISK$USER:[%s]\r\n\r\n" % (basedir.strip("/").replace("/", ".") or "000000")).encode()
            for name in listing:
                path = os.path.join(basedir, name)
                st = os.stat(path)
                if style == "vms":
                    yield vms_lines(path, st).encode()
                else:
                    yield windows_line(path, st, 4 if name.startswith("y4") else 2).encode()
            if style == "vms":
                yield ("\r\nTotal of %d files, 10/20 blocks.\r\n" % len(listing)).encode()

    class StyledHandler(FTPHandler):
        abstracted_fs = StyledFS

        def ftp_SYST(self, line):
            self.respond({"unix": "215 UNIX Type: L8", "windows": "215 Windows_NT",
                          "vms": "215 VMS OpenVMS V7.3"}[style])

        def ftp_CWD(self, path):
            # A VMS client sends "CWD []" after a relative change.
            if style == "vms" and path.endswith("[]"):
                self.respond("250 CWD command successful.")
                return path
            return FTPHandler.ftp_CWD(self, path)

    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, root, perm="elr")
    StyledHandler.authorizer = authorizer
    StyledHandler.passive_ports = None
    # A refused login is answered at once, not after the usual delay.
    StyledHandler.auth_failed_timeout = 0.1
    server = FTPServer(("127.0.0.1", port), StyledHandler)
    server.serve_forever()


class PyFtpd:
    def __init__(self, root, style="unix", user="alice", password="pw"):
        self.root, self.style, self.user, self.password = root, style, user, password
        self.proc = None
        self.port = None

    @property
    def url(self):
        return "ftp://127.0.0.1:%d/" % self.port

    def start(self):
        from kivotest import free_port, wait_for_port
        check = subprocess.run([PYTHON, "-c", "import pyftpdlib"], capture_output=True)
        if check.returncode != 0:
            raise RuntimeError("pyftpdlib is missing: apt-get install python3-pyftpdlib")
        self.port = free_port()
        self.proc = subprocess.Popen([PYTHON, os.path.abspath(__file__), self.root, str(self.port), self.style,
                                      self.user, self.password], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        if not wait_for_port(self.port, self.proc, "pyftpdlib"):
            raise RuntimeError("pyftpdlib did not start")
        return self

    def stop(self):
        from kivotest import stop_process
        stop_process(self.proc)
        self.proc = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


if __name__ == "__main__":
    serve(sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5])
