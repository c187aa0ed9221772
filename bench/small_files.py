#!/usr/bin/python3
"""Many small files on one kept-alive connection: kivo against curl.

Serves COUNT files of 1-4 KB (default 5,000) from nginx on loopback and
fetches them all, written to disk, with `kivo -q -i LIST` and with
`curl -s -K CONFIG` (a url/output pair per file), alternating, several
rounds. Each client keeps one connection for the whole list (nginx is told
to allow that many requests on it). Prints wall and CPU time (user +
system) of each run, the medians, and kivo's ratios to curl. With
--strace, one more run of each under strace -c -f prints its system calls
per file.

    bench/small_files.py [build/kivo] [rounds] [COUNT] [--strace] [--before=OTHER/kivo]

--before adds another kivo binary (an earlier build) to the same rounds.

Needs nginx and curl (Debian packages); strace for --strace.
"""

import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
from nginx import Nginx  # noqa: E402

def measure(cmd, cwd):
    """Runs cmd in cwd; returns (wall seconds, CPU seconds of user and
    system), to the microsecond: a run takes well under a second."""
    t0 = time.monotonic()
    proc = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - t0
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError("%s failed with %d" % (cmd[0], proc.returncode))
    return wall, usage.ru_utime + usage.ru_stime


def fresh_dir(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)


def syscalls_per_file(cmd, cwd, count):
    """System calls of one run of cmd under strace -c, per file."""
    with tempfile.NamedTemporaryFile("r") as report:
        subprocess.run(["strace", "-c", "-f", "-o", report.name] + cmd, cwd=cwd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        text = report.read()
    calls = {}
    for line in text.splitlines():
        # % time, seconds, usecs/call, calls, [errors,] syscall
        fields = line.split()
        if len(fields) >= 5 and re.match(r"^[\d.]+$", fields[0]) and fields[-1] != "total":
            errors = int(fields[4]) if len(fields) == 6 else 0
            calls[fields[-1]] = (int(fields[3]), errors)
    total = sum(n for n, _ in calls.values())
    shown = ", ".join("%s %.2f%s" % (name, n / count, " (%.2f failing)" % (e / count) if e else "")
                      for name, (n, e) in sorted(calls.items(), key=lambda kv: -kv[1][0])
                      if n >= count / 2)
    return total / count, shown


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    kivo = os.path.abspath(args[0] if len(args) > 0 else "build/kivo")
    rounds = int(args[1]) if len(args) > 1 else 5
    count = int(args[2]) if len(args) > 2 else 5000
    before = next((os.path.abspath(a.split("=", 1)[1]) for a in sys.argv[1:] if a.startswith("--before=")), None)
    curl = shutil.which("curl")
    if not curl:
        sys.exit("curl is missing (Debian package curl)")
    work = tempfile.mkdtemp()
    try:
        root = os.path.join(work, "root", "f")
        os.makedirs(root)
        rng = random.Random(1)
        for i in range(count):
            with open(os.path.join(root, "%d.txt" % i), "wb") as f:
                f.write(rng.randbytes(rng.randint(1024, 4096)))
        os.chmod(work, 0o755)
        server = Nginx(work, "server { listen 127.0.0.1:{port}; root %s; keepalive_requests %d; }"
                       % (os.path.join(work, "root"), count + 10))
        server.start()
        try:
            base = "http://127.0.0.1:%d/f" % server.port
            lst = os.path.join(work, "list")
            with open(lst, "w") as f:
                f.write("".join("%s/%d.txt\n" % (base, i) for i in range(count)))
            cfg = os.path.join(work, "curl.cfg")
            with open(cfg, "w") as f:
                f.write("".join('url = "%s/%d.txt"\noutput = "%d.txt"\n' % (base, i, i) for i in range(count)))
            out = os.path.join(work, "out")
            tools = {
                "kivo": [kivo, "-q", "-i", lst],
                "curl": [curl, "-s", "-K", cfg],
            }
            if before:
                tools["before"] = [before, "-q", "-i", lst]
            results = {name: [] for name in tools}
            for name, cmd in tools.items():  # warm the page cache and the server
                fresh_dir(out)
                measure(cmd, out)
                saved = len(os.listdir(out))
                if saved != count:
                    sys.exit("%s saved %d files of %d" % (name, saved, count))
            for r in range(rounds):
                for name, cmd in tools.items():
                    fresh_dir(out)
                    wall, cpu = measure(cmd, out)
                    results[name].append((wall, cpu))
                    print("round %d %-6s wall %6.3f s  cpu %6.3f s  %6.0f files/s"
                          % (r + 1, name, wall, cpu, count / wall))
            med = {name: [statistics.median(v[i] for v in runs) for i in range(2)]
                   for name, runs in results.items()}
            for name, (wall, cpu) in med.items():
                print("median %-6s wall %6.3f s  cpu %6.3f s  %6.0f files/s" % (name, wall, cpu, count / wall))
            c = med["curl"]
            for name in ("kivo", "before") if before else ("kivo",):
                k = med[name]
                print("%s/curl: wall %.2f  cpu %.2f" % (name, k[0] / c[0], k[1] / c[1]))
            if "--strace" in sys.argv:
                for name, cmd in tools.items():
                    fresh_dir(out)
                    total, shown = syscalls_per_file(cmd, out, count)
                    print("%-6s system calls per file: %.1f: %s" % (name, total, shown))
        finally:
            server.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
