#!/usr/bin/python3
"""--limit-rate against a local server: 1 MiB at 100k should take about
10 s. Prints the measured time and rate, and the spread of the rates shown
at the end of each dot row (lowest, median, highest): every row should show
about the limit, not the speed of a burst. Run it by hand:

    bench/limit_rate.py [build/kivo] [rate] [bytes]
"""

import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
from tcpserver import ScriptedServer, http_reply  # noqa: E402


def main():
    kivo = sys.argv[1] if len(sys.argv) > 1 else "build/kivo"
    rate = sys.argv[2] if len(sys.argv) > 2 else "100k"
    size = int(sys.argv[3]) if len(sys.argv) > 3 else 1 << 20
    reply = http_reply(b"x" * size)
    script = [("recv_until", b"\r\n\r\n"), ("send", reply), ("delay", 1)]
    with ScriptedServer([script]) as srv, tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "body")
        t0 = time.monotonic()
        proc = subprocess.run([kivo, "--progress=dot", "-t", "1", "--limit-rate=" + rate, "-O", out,
                               "http://127.0.0.1:%d/big" % srv.port], timeout=600,
                              stderr=subprocess.PIPE, text=True)
        took = time.monotonic() - t0
        got = os.path.getsize(out) if os.path.exists(out) else 0
    print("exit %d, %d of %d bytes in %.2f s: %.1f KiB/s (limit %s)"
          % (proc.returncode, got, size, took, got / took / 1024, rate))
    units = {"": 1, "K": 1024, "M": 1024 ** 2, "G": 1024 ** 3}
    rows = [float(n) * units[u] / 1024 for n, u in re.findall(r"%\s+([0-9.]+)([KMG]?)\s", proc.stderr)]
    if rows:
        print("row rates (KiB/s): lowest %.1f, median %.1f, highest %.1f over %d rows"
              % (min(rows), statistics.median(rows), max(rows), len(rows)))
    return 0 if proc.returncode == 0 and got == size else 1


if __name__ == "__main__":
    sys.exit(main())
