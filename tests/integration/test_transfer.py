"""Connections and body transfer through the binary, against scripted TCP
peers on loopback: chunked bodies good and broken, short bodies, time-outs,
the rate limit, a host whose first address refuses, an unresolvable host,
and the two progress indicators."""

import errno
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivotest  # noqa: E402
from kivotest import FAST  # noqa: E402
from tcpserver import ScriptedServer, chunked, http_reply  # noqa: E402

CHUNKED_HEAD = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"


def answer(wire, then=("close",)):
    """A script that reads the request and sends `wire`."""
    return [("recv_until", b"\r\n\r\n"), ("send", wire), then]


class PrivateNames:
    """A mount-namespace wrapper with its own hosts file and a resolver at
    127.0.0.1 where nothing answers: no lookup can reach real DNS."""

    def __init__(self, hosts=""):
        self.dir = tempfile.mkdtemp(prefix="kivo-names-")
        self.hosts = os.path.join(self.dir, "hosts")
        self.resolv = os.path.join(self.dir, "resolv.conf")
        with open(self.hosts, "w") as f:
            f.write("127.0.0.1 localhost\n::1 localhost\n" + hosts)
        with open(self.resolv, "w") as f:
            f.write("nameserver 127.0.0.1\n")

    def prefix(self, command='exec "$0" "$@"'):
        script = "mount --bind %s /etc/resolv.conf && mount --bind %s /etc/hosts && %s" % (
            self.resolv, self.hosts, command)
        return ["unshare", "-m", "sh", "-c", script]

    def cleanup(self):
        for p in (self.hosts, self.resolv):
            os.unlink(p)
        os.rmdir(self.dir)


class ChunkedBodies(kivotest.KivoTestCase):
    def fetch(self, wire):
        with ScriptedServer([answer(wire)]) as srv:
            r = self.kivo(*FAST, "-O", "out", "http://127.0.0.1:%d/f" % srv.port)
        return r, (r.read("out") if r.exists("out") else None)

    def test_chunks_with_extensions_and_a_trailer_make_the_whole_body(self):
        wire = CHUNKED_HEAD + b"3;name=value\r\nabc\r\n4\r\ndefg\r\n" + chunked(b"h", trailer=b"X-Sum: 8\r\n")
        r, body = self.fetch(wire)
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(body, b"abcdefgh")

    def test_broken_chunking_is_a_failure_never_a_short_success(self):
        cases = {
            "closed inside a size line": CHUNKED_HEAD + b"3\r\nabc\r\n1",
            "a size that is no number": CHUNKED_HEAD + b"zz\r\nabc\r\n0\r\n\r\n",
            "a negative size": CHUNKED_HEAD + b"-3\r\nabc\r\n0\r\n\r\n",
            "closed inside chunk data": CHUNKED_HEAD + b"a\r\nabc",
            "closed before the last chunk": CHUNKED_HEAD + b"3\r\nabc\r\n",
            "a size line that never ends": CHUNKED_HEAD + b"0" * 20000 + b"1\r\nx\r\n0\r\n\r\n",
        }
        for name, wire in cases.items():
            with self.subTest(name):
                r, _ = self.fetch(wire)
                self.assertEqual(r.status, 4, r.err)
                self.assertIn("Read error at byte", r.err)
                # Of unknown length: each read-error line ends before what follows.
                self.assertRegex(r.err, r"Read error at byte \d+ \([^)]+\)\. Retrying\.\n")
                self.assertRegex(r.err, r"Read error at byte \d+ \([^)]+\)\. Giving up\.\n")
                self.assertNotIn("saved [", r.err)


class HeadsThatCannotBeTrusted(kivotest.KivoTestCase):
    def fetch(self, wire):
        # FAST allows two tries: both meet the same reply.
        with ScriptedServer([answer(wire), answer(wire)]) as srv:
            return self.kivo(*FAST, "-O", "out", "http://127.0.0.1:%d/f" % srv.port)

    def test_conflicting_lengths_fail_the_try_and_equal_repeats_are_accepted(self):
        for heads in (b"Content-Length: 5\r\nContent-Length: 50\r\n", b"Content-Length: 5, 50\r\n"):
            with self.subTest(heads=heads):
                r = self.fetch(b"HTTP/1.1 200 OK\r\n" + heads + b"\r\nhello" + b"x" * 45)
                self.assertEqual(r.status, 4, r.err)
                self.assertIn("Conflicting Content-Length values (`5' and `50'): the reply cannot be trusted.", r.err)
                self.assertNotIn("saved [", r.err)
        for heads in (b"Content-Length: 5\r\nContent-Length: 5\r\n", b"Content-Length: 5, 5\r\n"):
            with self.subTest(heads=heads):
                r = self.fetch(b"HTTP/1.1 200 OK\r\n" + heads + b"\r\nhello")
                self.assertEqual(r.status, 0, r.err)
                self.assertIn("saved [5/5]", r.err)

    def test_a_head_cut_off_before_its_blank_line_is_a_read_error(self):
        for wire in (b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", b"HTTP/1.1 200 OK", b"HTT"):
            with self.subTest(wire=wire):
                r = self.fetch(wire)
                self.assertEqual(r.status, 4, r.err)
                self.assertIn("Read error (connection closed before the end of the headers) in headers.", r.err)
                self.assertNotIn("saved [", r.err)


class ShortBodiesAndTimeouts(kivotest.KivoTestCase):
    def test_a_body_that_ends_early_is_reported_as_a_failure(self):
        wire = b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"
        with ScriptedServer([answer(wire)]) as srv:
            r = self.kivo(*FAST, "-O", "out", "http://127.0.0.1:%d/f" % srv.port)
        self.assertEqual(r.status, 4, r.err)
        self.assertIn("Connection closed at byte 5", r.err)
        self.assertNotIn("saved [", r.err)

    def test_read_timeout_ends_a_stalled_body_within_about_the_time(self):
        wire = b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome"
        with ScriptedServer([answer(wire, ("hold",))]) as srv:
            t0 = time.monotonic()
            r = self.kivo("-t", "1", "--read-timeout=1", "-O", "out", "http://127.0.0.1:%d/f" % srv.port)
            took = time.monotonic() - t0
        self.assertEqual(r.status, 4, r.err)
        self.assertIn(os.strerror(errno.ETIMEDOUT), r.err)
        self.assertLess(took, 5, "one try with a one-second read time-out")
        self.assertGreaterEqual(took, 0.9)

    def test_connect_timeout_ends_within_about_the_time(self):
        # A listener with a full accept queue drops new SYNs: the connect
        # hangs, on loopback, until the time-out.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        port = listener.getsockname()[1]
        held = []
        try:
            for _ in range(4):
                c = socket.socket()
                c.setblocking(False)
                c.connect_ex(("127.0.0.1", port))
                held.append(c)
            time.sleep(0.2)
            t0 = time.monotonic()
            r = self.kivo("-t", "1", "--connect-timeout=1", "-O", "out", "http://127.0.0.1:%d/f" % port)
            took = time.monotonic() - t0
        finally:
            for c in held:
                c.close()
            listener.close()
        self.assertEqual(r.status, 4, r.err)
        self.assertIn("failed: %s." % os.strerror(errno.ETIMEDOUT), r.err)
        self.assertLess(took, 5)
        self.assertGreaterEqual(took, 0.9)


    def test_time_outs_too_long_for_the_clock_wait_without_limit(self):
        # 10^14 weeks of seconds do not fit a time_t: such a wait must not
        # turn into an invalid argument that fails the connection at once.
        huge = "99999999999999w"
        for option in ("--read-timeout", "--connect-timeout", "--dns-timeout", "-T"):
            with self.subTest(option=option):
                with ScriptedServer([answer(http_reply(b"fine"))]) as srv:
                    r = self.kivo("-t", "1", "%s=%s" % (option, huge) if option != "-T" else "-T" + huge,
                                  "-O", "out", "http://site.test:%d/f" % srv.port,
                                  hosts={"site.test": "127.0.0.1"})
                self.assertEqual(r.status, 0, r.err)
                self.assertEqual(r.read("out"), b"fine")


class RateLimit(kivotest.KivoTestCase):
    def test_limit_rate_slows_the_body_down(self):
        # 200 KiB at 100 KiB/s: about two seconds. Generous bounds; the
        # exact figure is measured by bench/limit_rate.py.
        body = b"r" * (200 * 1024)
        with ScriptedServer([answer(http_reply(body), ("delay", 1))]) as srv:
            t0 = time.monotonic()
            r = self.kivo("-q", *FAST, "--limit-rate=100k", "-O", "out", "http://127.0.0.1:%d/f" % srv.port)
            took = time.monotonic() - t0
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.read("out"), body)
        self.assertGreater(took, 1.2)
        self.assertLess(took, 8)


class Addresses(kivotest.KivoTestCase):
    def test_first_address_refuses_and_the_second_accepts(self):
        names = PrivateNames("127.0.0.3 two.test\n127.0.0.1 two.test\n")
        self.addCleanup(names.cleanup)
        order = subprocess.run(names.prefix("getent ahostsv4 two.test"), capture_output=True,
                               text=True, timeout=10)
        self.assertEqual(order.returncode, 0, order.stderr)
        addrs = []
        for line in order.stdout.splitlines():
            a = line.split()[0]
            if a not in addrs:
                addrs.append(a)
        self.assertEqual(len(addrs), 2, order.stdout)
        first, second = addrs
        srv = ScriptedServer([answer(http_reply(b"second"))], host=second)
        # Nothing may listen on the first address at that port.
        with srv:
            r = self.kivo(*FAST, "-O", "out", "http://two.test:%d/f" % srv.port, wrapper=names.prefix())
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.read("out"), b"second")
        port = srv.port
        refused = os.strerror(errno.ECONNREFUSED)
        self.assertIn("Connecting to two.test|%s|:%d... failed: %s.\n" % (first, port, refused), r.err)
        self.assertIn("Connecting to two.test|%s|:%d... connected.\n" % (second, port), r.err)

    def test_unresolvable_host_says_so_and_exits_with_the_network_status(self):
        names = PrivateNames()
        self.addCleanup(names.cleanup)
        r = self.kivo(*FAST, "http://nothing-here.invalid/f", wrapper=names.prefix())
        self.assertEqual(r.status, 4, r.err)
        self.assertIn("Resolving nothing-here.invalid... failed: ", r.err)
        self.assertIn("unable to resolve host address `nothing-here.invalid'", r.err)


class Progress(kivotest.KivoTestCase):
    def test_dot_rows_for_a_200000_byte_body(self):
        with ScriptedServer([answer(http_reply(b"d" * 200000), ("delay", 1))]) as srv:
            r = self.kivo(*FAST, "-O", "out", "http://127.0.0.1:%d/f" % srv.port)
        self.assertEqual(r.status, 0, r.err)
        rows = [l for l in r.err.splitlines() if re.match(r"^ +\d+K ", l)]
        self.assertEqual([l.split()[0] for l in rows], ["0K", "50K", "100K", "150K"], r.err)
        for row, pct in zip(rows[:3], ("25%", "51%", "76%")):
            self.assertEqual(row[7:62], (" " + "." * 10) * 5, row)
            self.assertEqual(row.split()[6], pct, row)
        self.assertEqual(rows[3][7:62], (" " + "." * 10) * 4 + " " + "." * 5 + " " * 5, rows[3])
        self.assertRegex(rows[3], r"100% +[\d.]+[ KMG]=[\d.]+s$")


    def test_bar_redraws_in_place_within_the_terminal_width(self):
        body = b"b" * 300000
        script = [("recv_until", b"\r\n\r\n"),
                  ("send", b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body)),
                  ("send_slowly", body, 200000), ("delay", 1)]
        with ScriptedServer([script]) as srv:
            p = self.kivo_pty("--progress=bar", *FAST, "-O", "out", "http://127.0.0.1:%d/f" % srv.port)
            status = p.wait(timeout=30)
        self.assertEqual(status, 0, p.text)
        self.assertEqual(os.path.getsize(os.path.join(self.cwd, "out")), len(body))
        text = p.text
        # A terminal turns each newline into CR LF; a lone CR is a redraw.
        self.assertGreater(len(re.findall(r"\r(?!\n)", text)), 3, "the bar is redrawn in place")
        bars = [seg for seg in re.split(r"[\r\n]+", text) if re.match(r"( ?\d\d?% |100%)\[", seg)]
        self.assertGreater(len(bars), 3, text)
        for seg in bars:
            # A pseudo-terminal without a size counts as 80 columns.
            self.assertEqual(len(seg), 79, repr(seg))
        self.assertIn("100%[", bars[-1])


    def test_after_sigusr1_the_next_transfer_uses_dots(self):
        body = b"s" * 300000
        slow = [("recv_until", b"\r\n\r\n"),
                ("send", b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body)),
                ("send_slowly", body, 150000), ("delay", 1)]
        quick = answer(http_reply(b"q" * 60000), ("delay", 1))
        with ScriptedServer([slow, quick]) as srv:
            base = "http://127.0.0.1:%d/" % srv.port
            p = self.kivo_pty("--progress=bar", *FAST, "--no-http-keep-alive", base + "slow", base + "quick")
            self.assertTrue(p.read_until("% ["), p.text)  # a bar of the first transfer
            p.signal(signal.SIGUSR1)
            status = p.wait(timeout=30)
        self.assertEqual(status, 0, p.text)
        self.assertTrue(os.path.exists(os.path.join(self.cwd, "kivo-log")), p.text)
        with open(os.path.join(self.cwd, "kivo-log")) as f:
            log = f.read()
        # The second transfer, after the signal, draws dot rows in the log.
        self.assertRegex(log, r"\n     0K \.{10} \.{10} \.{10} \.{10} \.{10} 85%", log)


class ProxyTunnel(kivotest.KivoTestCase):
    def test_a_proxy_that_hangs_up_at_once_is_reported_as_such(self):
        with ScriptedServer([[("recv_until", b"\r\n\r\n"), ("close",)]]) as proxy:
            r = self.kivo("-t", "1", "--read-timeout=2", "-e", "https_proxy=http://127.0.0.1:%d/" % proxy.port,
                          "https://127.0.0.1:1/x")
        self.assertEqual(r.status, 4, r)
        self.assertIn("Failed reading proxy response: No data received\n", r.err)
        self.assertTrue(proxy.received[0].startswith(b"CONNECT 127.0.0.1:1 HTTP/1.1\r\n"), proxy.received)


if __name__ == "__main__":
    kivotest.main()
