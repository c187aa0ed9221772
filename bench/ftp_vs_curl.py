#!/usr/bin/python3
"""Kivo over FTP against its peers, on vsftpd on loopback, in one run:

1. one big file (1 GiB by default) fetched with `kivo -q -O /dev/null` and
   `curl -s -o /dev/null`, alternating, several rounds: wall time, CPU time
   (user + system), peak RSS, medians and kivo's ratios to curl;
2. a tree of many small files (10,000 by default, in 100 directories)
   copied with `kivo -r -nH -q` and with `lftp -e "mirror ..."`, once each:
   wall, CPU, peak RSS and the ratios, after checking both copies are whole.

    bench/ftp_vs_curl.py [build/kivo] [rounds] [size-in-MiB] [small-files]

Needs vsftpd, curl, lftp and time (Debian packages).
"""

import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
from vsftpd import Vsftpd  # noqa: E402

from timing import require_time, timed  # noqa: E402


def measure(cmd, cwd=None):
    """(wall seconds, CPU seconds, peak RSS in KiB) of cmd."""
    return timed(cmd, cwd=cwd)[1:]


def count_files(top):
    return sum(len(files) for _, _, files in os.walk(top))


def line(name, wall, cpu, rss, extra=""):
    print("%-6s wall %7.3f s  cpu %7.3f s  rss %7d KiB%s" % (name, wall, cpu, rss, extra))


def main():
    kivo = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/kivo")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    size_mib = int(sys.argv[3]) if len(sys.argv) > 3 else 1024
    small = int(sys.argv[4]) if len(sys.argv) > 4 else 10000
    for tool in ("curl", "lftp"):
        if not shutil.which(tool):
            sys.exit("%s is missing (Debian package %s)" % (tool, tool))
    require_time()
    work = tempfile.mkdtemp(prefix="kivo-ftp-bench-")
    try:
        root = os.path.join(work, "root")
        os.makedirs(root)
        block = os.urandom(1 << 20)
        with open(os.path.join(root, "big"), "wb") as f:
            for _ in range(size_mib):
                f.write(block)
        per_dir = 100
        for i in range(small):
            d = os.path.join(root, "tree", "d%03d" % (i // per_dir))
            os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, "f%05d.txt" % i), "wb") as f:
                f.write(os.urandom(200 + i % 1800))
        os.chmod(work, 0o755)
        # Many sessions at once would be refused by the default limits.
        server = Vsftpd(root, extra="max_clients=0\nmax_per_ip=0\n")
        server.start()
        try:
            url = server.url + "big"
            tools = {
                "kivo": [kivo, "-q", "-O", "/dev/null", url],
                "curl": [shutil.which("curl"), "-s", "-o", "/dev/null", url],
            }
            results = {name: [] for name in tools}
            for cmd in tools.values():  # warm the page cache
                measure(cmd)
            print("One %d MiB file:" % size_mib)
            for r in range(rounds):
                for name, cmd in tools.items():
                    wall, cpu, rss = measure(cmd)
                    results[name].append((wall, cpu, rss))
                    line(name, wall, cpu, rss, "  %7.1f MiB/s  (round %d)" % (size_mib / wall, r + 1))
            med = {name: [statistics.median(v[i] for v in runs) for i in range(3)] for name, runs in results.items()}
            for name, (wall, cpu, rss) in med.items():
                line(name, wall, cpu, rss, "  %7.1f MiB/s  (median)" % (size_mib / wall))
            k, c = med["kivo"], med["curl"]
            print("kivo/curl: wall %.2f  cpu %.2f  rss %.2f" % (k[0] / c[0], k[1] / c[1], k[2] / c[2]))

            print("\nA tree of %d small files in %d directories, -r beside lftp mirror:" % (small, (small + per_dir - 1) // per_dir))
            kdir = os.path.join(work, "kivo-copy")
            ldir = os.path.join(work, "lftp-copy")
            os.makedirs(kdir)
            kw, kc, kr = measure([kivo, "-q", "-r", "-nH", server.url + "tree/"], cwd=kdir)
            lw, lc, lr = measure(["lftp", "-e", "set cmd:fail-exit yes; mirror --parallel=1 tree %s; quit" % ldir,
                                  "ftp://anonymous:@127.0.0.1:%d" % server.port])
            for name, copy in (("kivo", os.path.join(kdir, "tree")), ("lftp", ldir)):
                got = count_files(copy)
                if got != small:
                    raise RuntimeError("%s copied %d files of %d" % (name, got, small))
            line("kivo", kw, kc, kr)
            line("lftp", lw, lc, lr)
            print("kivo/lftp: wall %.2f  cpu %.2f  rss %.2f" % (kw / lw, kc / lc, kr / lr))
        finally:
            server.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
