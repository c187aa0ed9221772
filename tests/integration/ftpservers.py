"""pyftpdlib from Debian's package (python3-pyftpdlib, run with /usr/bin/python3)
as an FTP server on a free loopback port that answers SYST and LIST like a
Windows/DOS or a VMS server, for the listing parsers end to end. The files
served are real (RETR, SIZE, REST and MDTM are pyftpdlib's own); only the
listings and the server's idea of directories are scripted.

    srv = ListingFtp(root, style="windows")     # started in a subprocess
    srv.start()          # srv.port; srv.url("pub/") is "ftp://bob:pw@127.0.0.1:PORT/pub/"
    ...
    srv.commands()       # every command line received, in order (PASS masked)
    srv.stop()           # by PID

Styles:
    "windows"    SYST "215 Windows_NT"; "01-15-20  10:30PM       <DIR>          name"
                 and "01-15-20  10:30PM                 1234 name" (two-digit years,
                 12-hour clock: the IIS default)
    "windows4"   the same with four-digit years ("01-15-2020"), as IIS writes them
                 when asked to
    "windows-ls" SYST "215 Windows_NT" but Unix "ls -l" lines (IIS's other style)
    "vms"        SYST "215 VMS"; PWD names "DISK$USER:[ANONYMOUS]"; CWD to that
                 name is the root and "CWD []" stays where it is; listings like
                     DISK$USER:[ANONYMOUS.PUB]

                     README.TXT;1        1/4     15-FEB-2011 10:01:02.00  [ANONYMOUS]  (RWED,RWED,RE,RE)
                     SUB.DIR;1           1/4     ...

                     Total of 2 files, 2/8 blocks.
                 with the names as they are on disk (VMS would upper-case them, and
                 the files must still be found), blanks and other characters VMS
                 cannot hold written as ODS-5 escapes ("^_", "^2B")
    "unix"       pyftpdlib's own listings, for comparison

Every listing shows times in UTC (kivotest runs kivo with TZ=UTC), so -N sees
the files' real modification times. `extra_lines` maps a directory ("" is the
root, "pub" a subdirectory) to raw lines added at the end of its listing (a VMS
listing: before its footing), e.g. names a client must never write. `user` and
`password` are the login; user None means anonymous (any password).
"""

import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kivotest import stop_process, wait_for_port  # noqa: E402

PYTHON = "/usr/bin/python3"   # Debian's, which has pyftpdlib
STYLES = ("windows", "windows4", "windows-ls", "vms", "unix")
VMS_HOME = "DISK$USER:[ANONYMOUS]"


class ListingFtp:
    def __init__(self, root, style="windows", user="bob", password="pw", extra_lines=None):
        if style not in STYLES:
            raise ValueError("style must be one of %s" % ", ".join(STYLES))
        self.root = os.path.abspath(root)
        self.style = style
        self.user = user
        self.password = password
        self.extra_lines = dict(extra_lines or {})
        self.dir = None
        self.proc = None
        self.port = None

    def url(self, path=""):
        cred = "%s:%s@" % (self.user, self.password) if self.user else ""
        return "ftp://%s127.0.0.1:%d/%s" % (cred, self.port, path)

    def start(self):
        if not os.path.exists(PYTHON):
            raise RuntimeError("%s is missing (Debian package python3)" % PYTHON)
        probe = subprocess.run([PYTHON, "-c", "import pyftpdlib"], stderr=subprocess.DEVNULL)
        if probe.returncode != 0:
            raise RuntimeError("pyftpdlib is missing: apt-get install python3-pyftpdlib")
        self.dir = tempfile.mkdtemp(prefix="kivo-listingftp-")
        config = {
            "root": self.root, "style": self.style, "user": self.user, "password": self.password,
            "extra_lines": self.extra_lines, "dir": self.dir,
        }
        with open(os.path.join(self.dir, "config.json"), "w") as f:
            json.dump(config, f)
        with open(os.path.join(self.dir, "server.log"), "wb") as log:
            self.proc = subprocess.Popen([PYTHON, os.path.abspath(__file__), os.path.join(self.dir, "config.json")],
                                         stdout=subprocess.DEVNULL, stderr=log)
        port_file = os.path.join(self.dir, "port")
        deadline = time.monotonic() + 10
        while not os.path.exists(port_file):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                log = self.server_log()
                self.stop()
                raise RuntimeError("the listing FTP server did not start:\n" + log)
            time.sleep(0.02)
        with open(port_file) as f:
            self.port = int(f.read())
        wait_for_port(self.port, self.proc, "the listing FTP server")
        return self

    def commands(self):
        path = os.path.join(self.dir, "commands")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [line.rstrip("\n") for line in f]

    def server_log(self):
        try:
            with open(os.path.join(self.dir, "server.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        stop_process(self.proc)
        self.proc = None
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


# The server side, run by Debian's Python as a script.

MONTHS = ["JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"]


def dos_line(name, st, four_digit_years):
    t = time.gmtime(st.st_mtime)
    hour = t.tm_hour % 12 or 12
    date = "%02d-%02d-%s" % (t.tm_mon, t.tm_mday, ("%04d" % t.tm_year) if four_digit_years else ("%02d" % (t.tm_year % 100)))
    when = "%02d:%02d%s" % (hour, t.tm_min, "PM" if t.tm_hour >= 12 else "AM")
    if stat.S_ISDIR(st.st_mode):
        return "%s  %s       %-14s %s" % (date, when, "<DIR>", name)
    return "%s  %s %20d %s" % (date, when, st.st_size, name)


def vms_escape(name):
    out = []
    for i, c in enumerate(name):
        if c == " ":
            out.append("^_")
        elif c == "." and "." in name[i + 1:]:
            out.append("^.")        # only the last dot separates the type
        elif c.isalnum() or c in "-_$.":
            out.append(c)
        else:
            out.append("^%02X" % ord(c) if ord(c) < 0x80 else c)
    return "".join(out)


def vms_line(name, st):
    t = time.gmtime(st.st_mtime)
    blocks = (st.st_size + 511) // 512
    shown = vms_escape(name) + (".DIR;1" if stat.S_ISDIR(st.st_mode) else ";1")
    when = "%d-%s-%04d %02d:%02d:%02d.00" % (t.tm_mday, MONTHS[t.tm_mon - 1], t.tm_year, t.tm_hour, t.tm_min, t.tm_sec)
    if len(shown) > 18:
        # A long name puts the rest of its entry on a line of its own.
        return "%s\r\n%19s %-7s %s  [ANONYMOUS]  (RWED,RWED,RE,RE)" % (shown, "", "%d/%d" % (blocks, blocks + 3), when)
    return "%-19s %-7s %s  [ANONYMOUS]  (RWED,RWED,RE,RE)" % (shown, "%d/%d" % (blocks, blocks + 3), when)


def vms_dir_name(ftp_path):
    parts = [p.upper() for p in ftp_path.strip("/").split("/") if p]
    return VMS_HOME[:-1] + "".join("." + vms_escape(p) for p in parts) + "]"


def serve(config_path):
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.filesystems import AbstractedFS
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import FTPServer
    import logging

    with open(config_path) as f:
        config = json.load(f)
    style = config["style"]
    extra = config["extra_lines"]
    commands_file = open(os.path.join(config["dir"], "commands"), "a", buffering=1)
    logging.basicConfig(level=logging.WARNING)

    class ListingFS(AbstractedFS):
        def format_list(self, basedir, listing, ignore_err=True):
            if style == "unix":
                yield from super().format_list(basedir, listing, ignore_err)
                return
            if style == "windows-ls":
                lines = [line.decode("utf-8", "surrogateescape").rstrip("\r\n")
                         for line in super().format_list(basedir, listing, ignore_err)]
            else:
                lines = []
                for name in listing:
                    try:
                        st = os.stat(os.path.join(basedir, name))
                    except OSError:
                        continue
                    if style == "vms":
                        lines.append(vms_line(name, st))
                    else:
                        lines.append(dos_line(name, st, style == "windows4"))
            rel = os.path.relpath(basedir, self.root).replace(os.sep, "/")
            lines += extra.get("" if rel == "." else rel, [])
            if style == "vms":
                files = len(lines)
                lines = [vms_dir_name(self.fs2ftp(basedir)), ""] + lines + [
                    "", "Total of %d file%s, %d/%d blocks." % (files, "" if files == 1 else "s", files, files * 4)]
            for line in lines:
                yield (line + "\r\n").encode("utf-8", "surrogateescape")

    class ListingHandler(FTPHandler):
        def pre_process_command(self, line, cmd, arg):
            commands_file.write(("PASS ****" if cmd == "PASS" else line) + "\n")
            if style == "vms" and cmd in ("CWD", "XCWD"):
                if arg == "[]":
                    self.respond('250 "%s" is the current directory.' % vms_dir_name(self.fs.cwd))
                    return
                if arg.upper() == VMS_HOME:
                    arg = "/"
            return super().pre_process_command(line, cmd, arg)

        def ftp_SYST(self, line):
            if style == "vms":
                self.respond("215 VMS system type.")
            elif style.startswith("windows"):
                self.respond("215 Windows_NT")
            else:
                super().ftp_SYST(line)

        def ftp_PWD(self, line):
            if style == "vms":
                self.respond('257 "%s" is current directory.' % vms_dir_name(self.fs.cwd))
            else:
                super().ftp_PWD(line)

    authorizer = DummyAuthorizer()
    if config["user"]:
        authorizer.add_user(config["user"], config["password"], config["root"], perm="elr")
    else:
        authorizer.add_anonymous(config["root"], perm="elr")
    ListingHandler.authorizer = authorizer
    ListingHandler.abstracted_fs = ListingFS
    ListingHandler.banner = "kivo test listing server ready."
    server = FTPServer(("127.0.0.1", 0), ListingHandler)
    port = server.socket.getsockname()[1]
    with open(os.path.join(config["dir"], "port.tmp"), "w") as f:
        f.write(str(port))
    os.rename(os.path.join(config["dir"], "port.tmp"), os.path.join(config["dir"], "port"))
    server.serve_forever()


if __name__ == "__main__":
    serve(sys.argv[1])
