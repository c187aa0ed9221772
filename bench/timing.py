"""Timing a command for the benchmarks, under /usr/bin/time: a child forked
from this interpreter would carry the interpreter's peak RSS in its own
figures; time's child does not."""

import os
import subprocess
import sys
import tempfile

TIME = "/usr/bin/time"


def require_time():
    if not os.path.exists(TIME):
        sys.exit("/usr/bin/time is missing (Debian package time)")


def timed(cmd, cwd=None, stdin=None, stdout=None, stderr=subprocess.DEVNULL, check=True):
    """Runs cmd; returns (exit status, wall seconds, CPU seconds of user and
    system, peak RSS in KiB). Output goes nowhere unless stdout (or stderr,
    None: inherited) says otherwise; with check, a failing command raises."""
    with tempfile.NamedTemporaryFile("r") as report:
        proc = subprocess.run([TIME, "-f", "%e %U %S %M", "-o", report.name] + cmd, cwd=cwd, stdin=stdin,
                              stdout=stdout if stdout is not None else subprocess.DEVNULL, stderr=stderr)
        if check and proc.returncode != 0:
            raise RuntimeError("%s failed with %d" % (" ".join(cmd), proc.returncode))
        wall, user, system, rss = report.read().split()[-4:]
    return proc.returncode, float(wall), float(user) + float(system), int(rss)
