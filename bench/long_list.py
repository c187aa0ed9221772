#!/usr/bin/python3
"""Long runs against nginx on loopback: memory over a long -i list, and a
file above 4 GiB downloaded and resumed.

1. An -i list of COUNT URLs (default 100,000; half small files, half 404s,
   every URL distinct) and the same list cut to 1,000 URLs, each fetched by
   kivo (-i) and by curl (-K, one url line each). Prints the peak RSS of
   each run (/usr/bin/time -v), the growth from the short to the long list
   for each, and kivo's figures over curl's. A run that keeps nothing per
   URL it has finished stays within a few MB of the short run.
2. Unless --no-big: a sparse file of 4.5 GiB, downloaded whole to
   /dev/null (once with the progress dots, once twice over with -nv for
   its one-line reports and the totals), then downloaded into a memory-backed directory, killed past
   4 GiB and resumed with -c. Checks that every length, remaining, skipping
   and saved figure is exact and that the file ends at the server's size.

    bench/long_list.py [build/kivo] [COUNT] [--no-big]

Needs nginx, curl and time (Debian packages).
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
from nginx import Nginx  # noqa: E402

TIME = "/usr/bin/time"
BIG = (4 << 30) + (512 << 20)


def peak_rss(cmd, cwd):
    """Runs cmd under /usr/bin/time -v; returns (exit status, wall seconds,
    peak RSS in KiB). 404s make both clients exit non-zero, so the status is
    only reported."""
    with tempfile.NamedTemporaryFile("r") as report:
        t0 = time.monotonic()
        proc = subprocess.run([TIME, "-v", "-o", report.name] + cmd, cwd=cwd,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wall = time.monotonic() - t0
        text = report.read()
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1))
    status = re.search(r"Exit status: (\d+)", text)
    return (int(status.group(1)) if status else proc.returncode), wall, rss


def url_list(base, n):
    return ["%s/%s/%d.txt" % (base, "files" if i % 2 == 0 else "missing", i) for i in range(n)]


def list_runs(kivo, curl, base, work, count):
    results = {}
    for n in (1000, count):
        urls = url_list(base, n)
        lst = os.path.join(work, "list-%d" % n)
        with open(lst, "w") as f:
            f.write("".join(u + "\n" for u in urls))
        cfg = os.path.join(work, "curl-%d" % n)
        with open(cfg, "w") as f:
            f.write("".join('url = "%s"\n' % u for u in urls))
        tools = {
            "kivo": [kivo, "-q", "-t", "1", "-i", lst],
            "curl": [curl, "-s", "-f", "--remote-name-all", "-K", cfg],
        }
        for name, cmd in tools.items():
            out = os.path.join(work, "out-%s-%d" % (name, n))
            os.makedirs(out)
            status, wall, rss = peak_rss(cmd, out)
            saved = len(os.listdir(out))
            shutil.rmtree(out)
            results[name, n] = rss
            print("%-4s %6d URLs: exit %d, %5d files, %6.1f s (%5.0f URLs/s), peak RSS %6d KiB"
                  % (name, n, status, saved, wall, n / wall, rss))
            if saved != n // 2:
                print("  expected %d files" % (n // 2))
    for name in ("kivo", "curl"):
        print("%s peak RSS: %d KiB for 1000 URLs, %d KiB for %d URLs, growth %+d KiB"
              % (name, results[name, 1000], results[name, count], count,
                 results[name, count] - results[name, 1000]))
    print("kivo/curl peak RSS: %.2f at 1000 URLs, %.2f at %d URLs"
          % (results["kivo", 1000] / results["curl", 1000], results["kivo", count] / results["curl", count],
             count))


def expect(text, pattern, what):
    if pattern not in text:
        print("MISSING %s: %r" % (what, pattern))
        return False
    return True


def show_messages(text):
    """Prints the lines that carry a size: what the run said, as it said it."""
    for line in text.splitlines():
        if re.search(r"Length:|skipping|saved \[|Downloaded:|\] -> ", line):
            print("  | " + line.strip())


def big_runs(kivo, url, work):
    ok = True
    t0 = time.monotonic()
    p = subprocess.run([kivo, "-O", "/dev/null", "--progress=dot:giga", url], capture_output=True, text=True)
    wall = time.monotonic() - t0
    print("4.5 GiB to /dev/null: exit %d in %.1f s (%.0f MiB/s)" % (p.returncode, wall, BIG / wall / 2**20))
    show_messages(p.stderr)
    ok &= p.returncode == 0
    ok &= expect(p.stderr, "Length: %d (4.5G) [application/octet-stream]" % BIG, "length")
    ok &= expect(p.stderr, "saved [%d/%d]" % (BIG, BIG), "saved line")
    # The one-line report of -nv, and the totals of a run of two URLs.
    p = subprocess.run([kivo, "-nv", "-O", "/dev/null", url, url], capture_output=True, text=True)
    print("4.5 GiB twice with -nv: exit %d" % p.returncode)
    show_messages(p.stderr)
    ok &= p.returncode == 0
    ok &= expect(p.stderr, "[%d/%d] -> " % (BIG, BIG), "-nv line")
    ok &= expect(p.stderr, "Downloaded: 2 files, 9.0G in ", "totals")

    # Memory-backed, so that the 4 GiB written are not a disk's speed.
    shm = tempfile.mkdtemp(dir="/dev/shm" if os.access("/dev/shm", os.W_OK) else None)
    try:
        local = os.path.join(shm, "big")
        proc = subprocess.Popen([kivo, "-q", url], cwd=shm, start_new_session=True)
        while proc.poll() is None and (not os.path.exists(local) or os.path.getsize(local) <= 4 << 30):
            time.sleep(0.002)
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGKILL)
        proc.wait()
        have = os.path.getsize(local)
        print("killed at %d bytes (exit %d)" % (have, proc.returncode))
        p = subprocess.run([kivo, "-c", "--progress=dot:giga", url], cwd=shm, capture_output=True, text=True)
        print("resumed: exit %d, file %d bytes" % (p.returncode, os.path.getsize(local)))
        show_messages(p.stderr)
        ok &= p.returncode == 0 and os.path.getsize(local) == BIG
        ok &= have > 4 << 30 and have < BIG
        ok &= expect(p.stderr, "Length: %d (4.5G), %d (" % (BIG, BIG - have), "length and remaining")
        # The giga style's rows are of 32 MiB: what the file has is shown in whole rows.
        ok &= expect(p.stderr, "[ skipping %dK ]" % (have // (32 << 20) * (32 << 10)), "skipping line")
        ok &= expect(p.stderr, "saved [%d/%d]" % (BIG, BIG), "saved line")
    finally:
        shutil.rmtree(shm, ignore_errors=True)
    print("4 GiB messages: %s" % ("all exact" if ok else "NOT EXACT"))
    return ok


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    kivo = os.path.abspath(args[0] if args else "build/kivo")
    count = int(args[1]) if len(args) > 1 else 100000
    curl = shutil.which("curl")
    if not curl:
        sys.exit("curl is missing (Debian package curl)")
    if not os.path.exists(TIME):
        sys.exit("/usr/bin/time is missing (Debian package time)")
    work = tempfile.mkdtemp(dir="/dev/shm" if os.access("/dev/shm", os.W_OK) else None)
    try:
        root = os.path.join(work, "root")
        os.makedirs(root)
        with open(os.path.join(root, "small.txt"), "w") as f:
            f.write("a small file of a long list\n" * 4)
        with open(os.path.join(root, "big"), "wb") as f:
            f.truncate(BIG)
        os.chmod(work, 0o755)
        server = Nginx(work, """
        server {
            listen 127.0.0.1:{port};
            root %s;
            keepalive_requests 1000000;
            access_log off;
            location /files/ { rewrite ^ /small.txt break; }
        }""" % root)
        server.start()
        try:
            base = "http://127.0.0.1:%d" % server.port
            list_runs(kivo, curl, base, work, count)
            ok = True
            if "--no-big" not in sys.argv:
                ok = big_runs(kivo, base + "/big", work)
        finally:
            server.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
