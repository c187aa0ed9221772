#!/usr/bin/python3
"""Kivo against curl on one big file served by nginx on loopback.

Serves a 1 GiB file (size adjustable) and downloads it with
`kivo -q -O /dev/null` and `curl -s -o /dev/null`, alternating, several
rounds. Prints wall time, CPU time (user + system) and peak RSS of each run,
the medians, and kivo's ratios to curl. Run it by hand:

    bench/http_vs_curl.py [build/kivo] [rounds] [size-in-MiB] [http|https]

With "https" the file is served over TLS (TLS 1.3) with a certificate from a
private authority made for the run, which both clients are told to trust.

Needs nginx, curl and time (Debian packages).
"""

import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
from nginx import Nginx  # noqa: E402
from tlsfixtures import TLSFixtures  # noqa: E402

from timing import require_time, timed  # noqa: E402


def measure(cmd):
    """(wall seconds, CPU seconds, peak RSS in KiB) of cmd, its errors shown."""
    return timed(cmd, stderr=None)[1:]


def main():
    kivo = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/kivo")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    size_mib = int(sys.argv[3]) if len(sys.argv) > 3 else 1024
    scheme = sys.argv[4] if len(sys.argv) > 4 else "http"
    if scheme not in ("http", "https"):
        sys.exit("the scheme is http or https, not %s" % scheme)
    curl = shutil.which("curl")
    if not curl:
        sys.exit("curl is missing (Debian package curl)")
    require_time()
    work = tempfile.mkdtemp()
    try:
        root = os.path.join(work, "root")
        os.makedirs(root)
        block = os.urandom(1 << 20)
        with open(os.path.join(root, "big"), "wb") as f:
            for _ in range(size_mib):
                f.write(block)
        os.chmod(work, 0o755)
        kivo_trust, curl_trust, listen = [], [], ""
        if scheme == "https":
            certs = TLSFixtures(work)
            kivo_trust, curl_trust = ["--ca-certificate=" + certs.ca], ["--cacert", certs.ca]
            listen = " ssl; ssl_certificate %s; ssl_certificate_key %s" % certs.server
        server = Nginx(work, "server { listen 127.0.0.1:{port}%s; root %s; }" % (listen, root))
        server.start()
        try:
            url = "%s://127.0.0.1:%d/big" % (scheme, server.port)
            tools = {
                "kivo": [kivo, "-q", *kivo_trust, "-O", "/dev/null", url],
                "curl": [curl, "-s", *curl_trust, "-o", "/dev/null", url],
            }
            results = {name: [] for name in tools}
            for name, cmd in tools.items():  # warm the page cache and the server
                measure(cmd)
            for r in range(rounds):
                for name, cmd in tools.items():
                    wall, cpu, rss = measure(cmd)
                    results[name].append((wall, cpu, rss))
                    print("round %d %-4s wall %6.3f s  cpu %6.3f s  rss %6d KiB  %7.1f MiB/s"
                          % (r + 1, name, wall, cpu, rss, size_mib / wall))
            med = {name: [statistics.median(v[i] for v in runs) for i in range(3)]
                   for name, runs in results.items()}
            for name, (wall, cpu, rss) in med.items():
                print("median %-4s wall %6.3f s  cpu %6.3f s  rss %6d KiB  %7.1f MiB/s"
                      % (name, wall, cpu, rss, size_mib / wall))
            k, c = med["kivo"], med["curl"]
            print("kivo/curl: wall %.2f  cpu %.2f  rss %.2f" % (k[0] / c[0], k[1] / c[1], k[2] / c[2]))
        finally:
            server.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
