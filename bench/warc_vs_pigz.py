#!/usr/bin/python3
"""The cost of WARC output beside gzip -9 and pigz -9 on the same bytes.

For a text body and a random body (1 GiB each by default), served by nginx
on loopback, it times

  - kivo without WARC output (-O FILE),
  - kivo with --warc-file (the same download, archived),
  - gzip -9 and pigz -9 (as many threads as kivo uses: every core it may
    run on) on the same body,

and prints the wall times, the archiving time (with minus without), its
ratio to pigz's time, the archive sizes, and kivo's own figures for each
stage of archiving (SHA-1 digests, reading the block back, compressing),
which it logs with -d. kivo and pigz run `rounds` times, alternating; the
medians are shown, then the best runs, and the median of each round's own
ratio (a round's runs follow each other closely, so a machine that other
work loads unevenly disturbs this figure least). The CPU seconds (user and
system) of archiving and of pigz are shown too: on a busy machine they
move far less than wall times. gzip, far slower, runs once. Run it by
hand:

    bench/warc_vs_pigz.py [build/kivo] [size-in-MiB] [rounds]

Needs nginx, gzip, pigz and time (Debian packages).
"""

import os
import re
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
from nginx import Nginx  # noqa: E402

from timing import require_time, timed  # noqa: E402

DOCS = "/usr/share/doc/python3.11/html"


def measure(cmd, stdin=None, stdout=None):
    """Wall and CPU seconds of cmd."""
    return timed(cmd, stdin=stdin, stdout=stdout)[1:3]


def text_body(path, size):
    """Real text: the Python documentation's pages, over and over."""
    pages = []
    for dirpath, _dirs, names in os.walk(DOCS):
        for n in sorted(names):
            if n.endswith((".html", ".txt", ".css", ".js")):
                with open(os.path.join(dirpath, n), "rb") as f:
                    pages.append(f.read())
    if not pages:
        sys.exit("no text to serve: install python3.11-doc")
    corpus = b"".join(pages)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            f.write(corpus[:left])
            left -= min(left, len(corpus))


def random_body(path, size):
    with open(path, "wb") as f:
        for _ in range(size >> 20):
            f.write(os.urandom(1 << 20))


def stages(log):
    m = re.search(r"WARC stages: digest ([\d.]+) s, copy ([\d.]+) s, compress ([\d.]+) s", log)
    return tuple(float(x) for x in m.groups()) if m else None


def main():
    kivo = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/kivo")
    size_mib = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    for tool in ("pigz", "gzip"):
        if not shutil.which(tool):
            sys.exit("%s is missing (Debian package %s)" % (tool, tool))
    require_time()
    threads = len(os.sched_getaffinity(0))
    work = tempfile.mkdtemp(prefix="kivo-bench-warc-")
    try:
        root = os.path.join(work, "root")
        out = os.path.join(work, "out")
        os.makedirs(root)
        os.makedirs(out)
        os.chmod(work, 0o755)
        text_body(os.path.join(root, "text"), size_mib << 20)
        random_body(os.path.join(root, "random"), size_mib << 20)
        server = Nginx(work, "server { listen 127.0.0.1:{port}; root %s; }" % root)
        server.start()
        print("%d MiB bodies, %d threads (kivo's pool and pigz -p)" % (size_mib, threads))
        print("%-7s %9s %9s %10s %9s %9s %8s   %s" % ("body", "kivo", "kivo+warc", "archiving", "gzip -9",
                                                      "pigz -9", "arch/pigz", "kivo stages (digest/copy/compress)"))
        try:
            for kind in ("text", "random"):
                body = os.path.join(root, kind)
                url = "http://127.0.0.1:%d/%s" % (server.port, kind)
                measure([kivo, "-q", "-O", os.path.join(out, "warm"), url])  # page cache, server
                runs = {"plain": [], "warc": [], "pigz": [], "stages": []}
                cpu = {"plain": [], "warc": [], "pigz": []}
                for r in range(rounds):
                    for f in os.listdir(out):
                        os.remove(os.path.join(out, f))
                    wall, used = measure([kivo, "-q", "-O", os.path.join(out, kind), url])
                    runs["plain"].append(wall)
                    cpu["plain"].append(used)
                    base = os.path.join(out, "w-" + kind)
                    log = os.path.join(out, kind + ".log")
                    wall, used = measure([kivo, "-d", "-o", log, "--progress=dot:giga",
                                          "-O", os.path.join(out, kind + "2"), "--warc-file=" + base,
                                          "--warc-tempdir=" + out, url])
                    runs["warc"].append(wall)
                    cpu["warc"].append(used)
                    with open(log, errors="replace") as f:
                        runs["stages"].append(stages(f.read()))
                    with open(body, "rb") as src, open(os.path.join(out, "p.gz"), "wb") as dst:
                        wall, used = measure(["pigz", "-9", "-p", str(threads), "-c"], stdin=src, stdout=dst)
                    runs["pigz"].append(wall)
                    cpu["pigz"].append(used)
                with open(body, "rb") as src, open(os.path.join(out, "g.gz"), "wb") as dst:
                    gz, _ = measure(["gzip", "-9", "-c"], stdin=src, stdout=dst)
                sizes = {name: os.path.getsize(os.path.join(out, f))
                         for name, f in (("warc", "w-%s.warc.gz" % kind), ("gzip", "g.gz"), ("pigz", "p.gz"))}
                med = {k: statistics.median(v) for k, v in runs.items() if k != "stages"}
                best = {k: min(v) for k, v in runs.items() if k != "stages"}
                archiving = [w - p for w, p in zip(runs["warc"], runs["plain"])]
                st = [statistics.median(x[i] for x in runs["stages"] if x) for i in range(3)]
                print("%-7s %8.2fs %8.2fs %9.2fs %8.2fs %8.2fs %8.2f   %s" % (
                    kind, med["plain"], med["warc"], statistics.median(archiving), gz, med["pigz"],
                    statistics.median(archiving) / med["pigz"], "%.2fs / %.2fs / %.2fs" % tuple(st)))
                print("        best: kivo %.2fs, kivo+warc %.2fs, archiving %.2fs, pigz %.2fs (%.2f)" % (
                    best["plain"], best["warc"], min(archiving), best["pigz"], min(archiving) / best["pigz"]))
                paired = [a / p for a, p in zip(archiving, runs["pigz"])]
                archiving_cpu = [w - p for w, p in zip(cpu["warc"], cpu["plain"])]
                print("        per round: arch/pigz %s, median %.2f; CPU s: archiving %.1f, pigz %.1f (%.2f)" % (
                    " ".join("%.2f" % x for x in paired), statistics.median(paired),
                    statistics.median(archiving_cpu), statistics.median(cpu["pigz"]),
                    statistics.median(archiving_cpu) / statistics.median(cpu["pigz"])))
                print("        sizes: warc %d, gzip -9 %d, pigz -9 %d (warc/pigz %.4f)" % (
                    sizes["warc"], sizes["gzip"], sizes["pigz"], sizes["warc"] / sizes["pigz"]))
                for f in os.listdir(out):
                    os.remove(os.path.join(out, f))
        finally:
            server.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
