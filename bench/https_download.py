#!/usr/bin/python3
"""Downloads a 1 GiB file over HTTPS from nginx on loopback with build/kivo
and with curl, alternating, and prints wall time, CPU time and peak memory
of each and Kivo's ratios to curl.

    bench/https_download.py [--size-mib N] [--rounds N] [--kivo PATH]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))

from nginx import Nginx  # noqa: E402
from tlsfixtures import TLSFixtures  # noqa: E402


def measure(cmd):
    """(wall seconds, CPU seconds, peak RSS in MiB) of one run of cmd."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("%s failed:\n%s" % (cmd[0], err[-2000:]))
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--kivo", default=os.path.join(HERE, "..", "build", "kivo"))
    args = parser.parse_args()
    curl = shutil.which("curl")
    if curl is None:
        sys.exit("curl is missing (Debian package curl)")

    tmp = tempfile.mkdtemp(prefix="kivo-bench-https-")
    try:
        certs = TLSFixtures(tmp)
        root = os.path.join(tmp, "www")
        os.makedirs(root)
        # A sparse file: nginx reads zeros from the page cache, so the disk
        # stays out of the measurement.
        with open(os.path.join(root, "big.bin"), "wb") as f:
            f.truncate(args.size_mib * 1024 * 1024)
        server = Nginx(tmp, """
            server {
                listen 127.0.0.1:{port} ssl;
                ssl_certificate %s; ssl_certificate_key %s;
                root %s;
            }""" % (certs.server.cert, certs.server.key, root))
        server.start()
        try:
            url = "https://127.0.0.1:%d/big.bin" % server.port
            tools = {
                "kivo": [args.kivo, "-q", "--ca-certificate=" + certs.ca, "-O", "/dev/null", url],
                "curl": [curl, "-s", "--cacert", certs.ca, "-o", "/dev/null", url],
            }
            results = {name: [] for name in tools}
            for _ in range(args.rounds):
                for name, cmd in tools.items():
                    results[name].append(measure(cmd))
        finally:
            server.stop()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    print("%d MiB over HTTPS (TLS 1.3) from nginx on loopback, best of %d"
          % (args.size_mib, args.rounds))
    best = {}
    for name, runs in results.items():
        wall = min(r[0] for r in runs)
        cpu = min(r[1] for r in runs)
        rss = max(r[2] for r in runs)
        best[name] = (wall, cpu)
        print("  %-5s wall %6.2f s  (%7.1f MiB/s)  cpu %6.2f s  peak rss %6.1f MiB"
              % (name, wall, args.size_mib / wall, cpu, rss))
    print("  kivo/curl: wall %.2f, cpu %.2f"
          % (best["kivo"][0] / best["curl"][0], best["kivo"][1] / best["curl"][1]))


if __name__ == "__main__":
    main()
