"""Running build/kivo the way a user does, for the integration tests.

Every run gets a fresh temporary HOME and working directory, a small fixed
environment (nothing of the caller's proxies, startup files or locale leaks
in), and a time limit. The result keeps the exit status, both output
streams, and lets the test list and read the files the run left behind.

    import kivotest

    class T(kivotest.KivoTestCase):
        def test_missing_url(self):
            r = self.kivo()                      # no arguments
            self.assertEqual(r.status, 1)
            self.assertIn("missing URL", r.err)

        def test_names(self):                     # no DNS: a private hosts file
            r = self.kivo("http://site.test:8080/", hosts={"site.test": "127.0.0.2"})

        def test_startup_file(self):
            self.write_home(".kivorc", "tries = 3\\n")
            r = self.kivo("-d", "http://127.0.0.1:1/")
            ...
            self.assertEqual(r.files(), ["index.html"])   # in the working dir

`kivo_pty` runs the program under a pseudo-terminal (standard input, output
and error all on the terminal), for behaviour that depends on a terminal.

The binary is taken from the environment variable KIVO (CTest sets it);
KIVO_SOURCE_DIR names the source tree (for fixtures).
"""

import hashlib
import os
import pty
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

# Absolute, since every run has its own working directory.
KIVO = os.path.abspath(os.environ.get("KIVO") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "kivo"))
SOURCE_DIR = os.path.abspath(os.environ.get("KIVO_SOURCE_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", ".."))
FIXTURES = os.path.join(SOURCE_DIR, "tests", "fixtures")

# Long enough for any test that uses the fast failure options; a hung run
# fails its test instead of the whole suite.
DEFAULT_TIMEOUT = 60

# Failure tests give up fast: two tries, no wait between them, a short read
# time-out.
FAST = ["-t", "2", "--waitretry=0", "--read-timeout=2"]


class Result:
    """What one run of kivo produced."""

    def __init__(self, status, out, err, cwd, home):
        self.status = status        # exit status (negative: killed by that signal)
        self.out_bytes = out
        self.err_bytes = err
        self.cwd = cwd              # the run's working directory
        self.home = home            # the run's HOME

    @property
    def out(self):
        return self.out_bytes.decode("utf-8", "replace")

    @property
    def err(self):
        return self.err_bytes.decode("utf-8", "replace")

    def path(self, name):
        return os.path.join(self.cwd, name)

    def files(self, top=None):
        """Sorted relative paths of every file (not directory) under the
        working directory, or under `top` inside it."""
        root = self.path(top) if top else self.cwd
        found = []
        for dirpath, _dirs, names in os.walk(root):
            for n in names:
                found.append(os.path.relpath(os.path.join(dirpath, n), root))
        return sorted(found)

    def read(self, name):
        """Contents (bytes) of a file the run left in its working directory."""
        with open(self.path(name), "rb") as f:
            return f.read()

    def exists(self, name):
        return os.path.lexists(self.path(name))

    def __repr__(self):
        return "Result(status=%r, out=%r, err=%r)" % (self.status, self.out[-2000:], self.err[-2000:])


# Settings of a sanitizer build (make sanitize) reach the program unchanged.
PASSED_THROUGH = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")


def base_env(home):
    """The environment of every run: only what a plain user session has."""
    env = {
        "HOME": home,
        "PATH": "/usr/bin:/bin",
        "LC_ALL": "C",
        "TZ": "UTC",
    }
    env.update({k: os.environ[k] for k in PASSED_THROUGH if k in os.environ})
    return env


class Sandbox:
    """A temporary HOME and working directory, removed by cleanup()."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="kivotest-")
        self.home = os.path.join(self.root, "home")
        self.cwd = os.path.join(self.root, "work")
        os.mkdir(self.home)
        os.mkdir(self.cwd)

    def write(self, base, name, data):
        path = os.path.join(base, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)
        return path

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


def private_names_wrapper(d, hosts):
    """A command prefix that runs the program in a private mount namespace
    whose /etc/hosts holds only localhost and `hosts` (name -> address) and
    whose resolver answers nothing, so no name ever reaches real DNS. The two
    files are written into the existing directory d, which must outlive the run."""
    with open(os.path.join(d, "hosts"), "w") as f:
        f.write("127.0.0.1 localhost\n")
        for name, addr in hosts.items():
            f.write("%s %s\n" % (addr, name))
    with open(os.path.join(d, "resolv.conf"), "w") as f:
        f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
    script = ('mount --bind "$1/hosts" /etc/hosts && mount --bind "$1/resolv.conf" /etc/resolv.conf'
              ' && shift && exec "$@"')
    unshare = ["unshare", "-m"] if os.getuid() == 0 else ["unshare", "-rm"]
    return unshare + ["sh", "-c", script, "sh", d]


def private_mounts_wrapper(binds):
    """A command prefix that runs a program in a private mount namespace in
    which each (source, target) directory of `binds` is bind-mounted over its
    target, so that a program with built-in paths (message catalogues, the
    system startup file) finds files a test made, and nothing outside sees
    them."""
    script = 'while [ "$1" != -- ]; do mount --bind "$1" "$2" || exit 125; shift 2; done; shift; exec "$@"'
    unshare = ["unshare", "-m"] if os.getuid() == 0 else ["unshare", "-rm"]
    args = []
    for source, target in binds:
        args += [source, target]
    return unshare + ["sh", "-c", script, "sh"] + args + ["--"]


def bind_point(directory):
    """The deepest existing directory at or above `directory` (what a test
    can bind-mount over to make `directory` appear)."""
    d = os.path.abspath(directory)
    while not os.path.isdir(d):
        d = os.path.dirname(d)
    return d


def run(args, sandbox, env=None, stdin=None, timeout=DEFAULT_TIMEOUT, wrapper=None, stdout=None, hosts=None):
    """Runs kivo with `args` in the sandbox. `env` adds to (or, with a None
    value, removes from) the base environment; `stdin` is bytes or str fed to
    standard input (no input, by default); `wrapper` is a command prefix put
    before the binary; `stdout` an open file to use as standard output
    instead of capturing it; `hosts` (name -> address) runs it with a private
    hosts file and a resolver that answers nothing."""
    if hosts is not None:
        names = os.path.join(sandbox.root, "names")
        os.makedirs(names, exist_ok=True)
        wrapper = private_names_wrapper(names, hosts) + list(wrapper or [])
    e = base_env(sandbox.home)
    for k, v in (env or {}).items():
        if v is None:
            e.pop(k, None)
        else:
            e[k] = v
    if isinstance(stdin, str):
        stdin = stdin.encode()
    cmd = list(wrapper or []) + [KIVO] + [str(a) for a in args]
    # A session of its own: without a controlling terminal a password prompt
    # reads standard input, even when the tests run from a terminal.
    p = subprocess.run(cmd, cwd=sandbox.cwd, env=e, input=stdin if stdin is not None else b"",
                       stdout=stdout if stdout is not None else subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=timeout, start_new_session=True)
    check_sanitizer_report(p.stderr)
    return Result(p.returncode, p.stdout or b"", p.stderr, sandbox.cwd, sandbox.home)


SANITIZER_REPORTS = (b"ERROR: LeakSanitizer", b"ERROR: AddressSanitizer", b": runtime error: ")


def check_sanitizer_report(err):
    """Under make sanitize, a report fails the test that ran the program,
    whether or not that test looks at the exit status."""
    for mark in SANITIZER_REPORTS:
        if mark in err:
            at = err.index(mark)
            raise AssertionError("sanitizer report:\n" + err[max(0, at - 200):at + 3000].decode(errors="replace"))


def sha256_file(path, offset=0):
    """Hex SHA-256 of a file's bytes from offset on, read a block at a time
    (the large-file tests hash gigabytes)."""
    h = hashlib.sha256()
    with open(path, "rb") as f:
        f.seek(offset)
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def free_port():
    """A port the kernel considers free on 127.0.0.1 right now."""
    return free_ports(1)[0]


def free_ports(n):
    """n distinct ports, all free at the same moment."""
    socks = []
    try:
        for _ in range(n):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def wait_for_port(port, proc, what, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("%s did not start listening on port %d" % (what, port))


def stop_process(proc):
    """Stops a server this test started, by its PID: politely, then for sure."""
    if proc is not None and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def wait_signal_taken(pid, sig, seconds=10):
    """Waits until process pid no longer has sig pending: one of its threads
    has taken it and run its handler, or the process has ended. A test that
    holds back a reply until then knows the program saw the signal while it
    waited, however long the machine took to schedule it."""
    bit = 1 << (sig - 1)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        pending = 0
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("State:") and line.split()[1] in "ZX":
                        return
                    if line.startswith(("SigPnd:", "ShdPnd:")):
                        pending |= int(line.split()[1], 16)
        except OSError:
            return
        if not pending & bit:
            return
        time.sleep(0.01)


class PtyRun:
    """kivo running under a pseudo-terminal. Read its output with
    read_until(); send signals with signal(); collect the end with wait()."""

    def __init__(self, args, sandbox, env=None):
        e = base_env(sandbox.home)
        e["TERM"] = "xterm"
        e.update(env or {})
        self.sandbox = sandbox
        self.output = b""
        self.pid, self.fd = pty.fork()
        if self.pid == 0:  # the child: becomes kivo on the terminal
            try:
                os.chdir(sandbox.cwd)
                os.execve(KIVO, [KIVO] + [str(a) for a in args], e)
            finally:
                os._exit(127)

    def _read(self, timeout):
        r, _, _ = select.select([self.fd], [], [], timeout)
        if not r:
            return False
        try:
            data = os.read(self.fd, 65536)
        except OSError:  # the terminal's other side closed: the program ended
            data = b""
        if not data:
            return None
        self.output += data
        return True

    def read_until(self, text, timeout=10):
        """Reads terminal output until `text` (bytes or str) appears; returns
        whether it did within the timeout."""
        if isinstance(text, str):
            text = text.encode()
        deadline = time.monotonic() + timeout
        while text not in self.output:
            left = deadline - time.monotonic()
            if left <= 0 or self._read(left) is None:
                return text in self.output
        return True

    def signal(self, sig, taken=False):
        """Sends sig; with taken, returns once the program has taken it."""
        os.kill(self.pid, sig)
        if taken:
            wait_signal_taken(self.pid, sig)

    def wait(self, timeout=10):
        """Reads what is left and returns the exit status (negative: killed by
        that signal). A run still alive at the timeout is killed."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self._read(max(0.0, deadline - time.monotonic())) is None:
                break
        pid, status = os.waitpid(self.pid, os.WNOHANG)
        if pid == 0:
            os.kill(self.pid, signal.SIGKILL)
            _, status = os.waitpid(self.pid, 0)
        os.close(self.fd)
        return -os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status)

    @property
    def text(self):
        return self.output.decode("utf-8", "replace")


class KivoTestCase(unittest.TestCase):
    """A test case whose every test has its own sandbox."""

    def setUp(self):
        if not os.access(KIVO, os.X_OK):
            self.fail("kivo binary not found at %s (set KIVO)" % KIVO)
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.cleanup)

    @property
    def home(self):
        return self.sandbox.home

    @property
    def cwd(self):
        return self.sandbox.cwd

    def write_home(self, name, data):
        """Writes a file under HOME; returns its path."""
        return self.sandbox.write(self.sandbox.home, name, data)

    def write_cwd(self, name, data):
        """Writes a file in the working directory; returns its path."""
        return self.sandbox.write(self.sandbox.cwd, name, data)

    def kivo(self, *args, **kw):
        """Runs kivo; keyword arguments as for run()."""
        return run(args, self.sandbox, **kw)

    def kivo_pty(self, *args, env=None):
        """Starts kivo under a pseudo-terminal; the caller waits for it."""
        p = PtyRun(args, self.sandbox, env)
        self.addCleanup(lambda: _reap(p))
        return p


def _reap(p):
    try:
        pid, _ = os.waitpid(p.pid, os.WNOHANG)
        if pid == 0:
            os.kill(p.pid, signal.SIGKILL)
            os.waitpid(p.pid, 0)
    except ChildProcessError:
        pass


def main():
    unittest.main(verbosity=2)


IN_NETWORK_NAMESPACE = "KIVO_TEST_NETNS"


def main_in_network_namespace():
    """main() for a test script whose servers take fixed ports (80, 443):
    the script runs again under unshare -n, in a network namespace of its
    own with only the loopback interface, brought up."""
    if os.environ.get(IN_NETWORK_NAMESPACE) != "1":
        os.environ[IN_NETWORK_NAMESPACE] = "1"
        unshare = ["unshare", "-n"] if os.getuid() == 0 else ["unshare", "-rn"]
        os.execvp("unshare", unshare + ["--", sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:])
    ip = shutil.which("ip", path="/usr/sbin:/sbin:/usr/bin:/bin")
    if not ip:
        raise SystemExit("ip is missing: apt-get install iproute2")
    subprocess.run([ip, "link", "set", "lo", "up"], check=True)
    main()
