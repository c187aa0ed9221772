#!/usr/bin/python3
"""Kivo against curl on the start-up of one tiny HTTPS download.

nginx serves a one-byte file over TLS with a certificate from a private
authority made for the run; both clients are given only that authority's
certificate (--ca-certificate, --cacert), as users give it, and keep the
system's trust beside it. Each client runs many times, alternating; the
figure is the median wall time of one whole run (process start to exit),
and kivo's ratio to curl. Run it by hand:

    bench/https_startup.py [build/kivo] [runs]

Needs nginx and curl (Debian packages).
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
from nginx import Nginx  # noqa: E402
from tlsfixtures import TLSFixtures  # noqa: E402


def wall(cmd):
    start = time.perf_counter()
    proc = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    took = time.perf_counter() - start
    if proc.returncode != 0:
        raise RuntimeError("%s failed with %d" % (cmd[0], proc.returncode))
    return took


def main():
    kivo = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/kivo")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 41
    curl = shutil.which("curl")
    if not curl:
        sys.exit("curl is missing (Debian package curl)")
    work = tempfile.mkdtemp()
    try:
        root = os.path.join(work, "root")
        os.makedirs(root)
        with open(os.path.join(root, "one"), "wb") as f:
            f.write(b"x")
        os.chmod(work, 0o755)
        certs = TLSFixtures(work)
        server = Nginx(work, "server { listen 127.0.0.1:{port} ssl; ssl_certificate %s; "
                             "ssl_certificate_key %s; root %s; }" % (certs.server + (root,)))
        server.start()
        try:
            url = "https://127.0.0.1:%d/one" % server.port
            tools = {
                "kivo": [kivo, "-q", "--ca-certificate=" + certs.ca, "-O", "/dev/null", url],
                "curl": [curl, "-s", "--cacert", certs.ca, "-o", "/dev/null", url],
            }
            times = {name: [] for name in tools}
            for cmd in tools.values():  # warm the page cache and the server
                wall(cmd)
            for _ in range(runs):
                for name, cmd in tools.items():
                    times[name].append(wall(cmd))
            med = {name: statistics.median(t) for name, t in times.items()}
            for name, t in med.items():
                print("median %-4s %6.1f ms over %d runs" % (name, t * 1000, runs))
            print("kivo/curl: %.2f" % (med["kivo"] / med["curl"]))
        finally:
            server.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
