#!/usr/bin/python3
"""A recursive copy with kivo beside curl fetching the same files as a list.

Generates a site of small pages (100,000 by default) served by nginx on
loopback: an index linking 100 directory pages, each linking its share of
the pages, each page linking its neighbours, its directory and the top (so
most links are already known when they are seen). Then, in one run:

    kivo -r -l inf -nv -P K URL          (traversal, scanning, bookkeeping)
    curl -s -K LIST                      (url/output pairs; parses nothing)

Prints wall time, pages per second and peak RSS of each, and kivo's ratios
to curl. Goals: at most 1.1 times curl's time, peak RSS under 64 MB.

    bench/recursive_vs_curl.py [build/kivo] [pages] [rounds]

Rounds alternate the two; the medians and the ratio are printed last.

Needs nginx, curl and time (Debian packages).
"""

import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
from nginx import Nginx  # noqa: E402

from timing import require_time, timed  # noqa: E402

DIRS = 100


def measure(cmd, cwd):
    """(exit status, wall seconds, peak RSS in KiB) of cmd."""
    status, wall, _, rss = timed(cmd, cwd=cwd, check=False)
    return status, wall, rss


def make_site(root, pages):
    """Writes the site; returns the relative paths of every file in it."""
    per_dir = (pages + DIRS - 1) // DIRS
    files = ["index.html"]
    with open(os.path.join(root, "index.html"), "w") as f:
        f.write("<html><body>\n")
        for d in range(DIRS):
            f.write('<a href="d%02d/index.html">dir %d</a>\n' % (d, d))
        f.write("</body></html>\n")
    n = 0
    for d in range(DIRS):
        dname = "d%02d" % d
        os.mkdir(os.path.join(root, dname))
        count = min(per_dir, pages - n)
        with open(os.path.join(root, dname, "index.html"), "w") as f:
            f.write('<html><body><a href="../index.html">top</a>\n')
            for i in range(count):
                f.write('<a href="p%05d.html">page %d</a>\n' % (i, i))
            f.write("</body></html>\n")
        files.append(dname + "/index.html")
        for i in range(count):
            name = "%s/p%05d.html" % (dname, i)
            nxt = "p%05d.html" % ((i + 1) % count)
            prv = "p%05d.html" % ((i - 1) % count)
            with open(os.path.join(root, name), "w") as f:
                f.write('<html><head><title>Page %d of %s</title></head><body>\n'
                        '<p>Small page %d, with a few links that the run mostly knows already.</p>\n'
                        '<a href="%s">next</a> <a href="%s">previous</a> <a href="index.html">up</a>\n'
                        '<a href="../index.html">top</a>\n</body></html>\n' % (i, dname, i, nxt, prv))
            files.append(name)
        n += count
    return files


def main():
    kivo = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/kivo")
    pages = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    curl = shutil.which("curl")
    if not curl:
        sys.exit("curl is missing (Debian package curl)")
    require_time()
    work = tempfile.mkdtemp(prefix="kivo-bench-")
    try:
        root = os.path.join(work, "root")
        os.makedirs(root)
        files = make_site(root, pages)
        os.chmod(work, 0o755)
        server = Nginx(work, """
        server {
            listen 127.0.0.1:{port};
            root %s;
            access_log off;
            keepalive_requests 10000000;
            types { text/html html; }
        }""" % root)
        server.start()
        try:
            base = "http://127.0.0.1:%d/" % server.port
            listing = os.path.join(work, "curl.list")
            with open(listing, "w") as f:
                for name in files:
                    f.write('url = "%s%s"\noutput = "C/%s"\n' % (base, name, name))
            runs = {
                "kivo": [kivo, "-r", "-l", "inf", "-nv", "-nH", "-P", "K", base + "index.html"],
                "curl": [curl, "-s", "--create-dirs", "-K", listing],
            }
            results = {name: [] for name in runs}
            for round_ in range(rounds):
                for name, cmd in runs.items():
                    out = os.path.join(work, name[0].upper())
                    shutil.rmtree(out, ignore_errors=True)
                    rc, wall, rss = measure(cmd, work)
                    got = sum(len(fs) for _, _, fs in os.walk(out))
                    results[name].append((wall, rss, got))
                    print("round %d %-5s exit %d  %8.2f s  %8.0f pages/s  peak RSS %7.1f MB  files %d"
                          % (round_ + 1, name, rc, wall, got / wall if wall else 0, rss / 1024, got))
                    if got != len(files):
                        print("WARNING: expected %d files, %s has %d" % (len(files), name, got))
            med = {name: (statistics.median(w for w, _, _ in rs), max(r for _, r, _ in rs))
                   for name, rs in results.items()}
            for name, (wall, rss) in med.items():
                print("median %-5s %8.2f s  %8.0f pages/s  peak RSS %7.1f MB"
                      % (name, wall, len(files) / wall if wall else 0, rss / 1024))
            (kw, kr), (cw, _) = med["kivo"], med["curl"]
            print("site: %d files; kivo/curl time %.2fx (goal <= 1.10), kivo peak RSS %.1f MB (goal < 64)"
                  % (len(files), kw / cw if cw else 0, kr / 1024))
        finally:
            server.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
