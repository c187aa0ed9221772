"""HSTS end to end: a Strict-Transport-Security header received over HTTPS
with a checked certificate makes later http:// URLs of that host (and of its
subdomains when it includes them) go out as https:// before any plain
connection is made; headers that cannot be trusted are ignored; the store
file in the home directory is left alone when it is a symbolic link, not a
file, or unreadable, and is never written by a run that learnt nothing.

The script runs in a private network namespace of its own, so that its
servers can listen on ports 80 and 443 of a loopback nobody else uses: the
port rule (80 becomes 443, any other port stays) is seen on the real ports."""

import os
import shutil
import ssl
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivotest  # noqa: E402
from httpserver import PlainAndTlsServer  # noqa: E402
from tlsfixtures import TLSFixtures  # noqa: E402

NAMES = {"hsts.test": "127.0.0.1", "www.hsts.test": "127.0.0.1", "a.hsts.test": "127.0.0.1",
         "other.test": "127.0.0.1"}
STORE = ".kivo-hsts"


class Origin(PlainAndTlsServer):
    """One loopback port that answers plain HTTP and TLS alike, recording
    (port, scheme, Host, path) of every request. /sts/VALUE answers with
    Strict-Transport-Security: VALUE (over either scheme); /redirect sends
    the client to http://hsts.test/after; /links is a page linking to
    http://hsts.test/b."""

    def __init__(self, port, tls, seen):
        super().__init__(tls, self.reply, port)
        self.seen = seen
        self.start()

    def reply(self, scheme, req):
        self.seen.append((self.port, scheme, req.headers.get("host"), req.path))
        headers = []
        if req.path.startswith("/sts/"):
            headers.append("Strict-Transport-Security: " + urllib.parse.unquote(req.path[5:]))
        if req.path == "/redirect":
            status, headers = "302 Found", headers + ["Location: http://hsts.test/after"]
        else:
            status = "200 OK"
        body = ("%s %s\n" % (scheme, req.path)).encode()
        if req.path == "/links":
            body = b'<html><body><a href="http://hsts.test/b">b</a></body></html>\n'
            headers.append("Content-Type: text/html")
        return ("HTTP/1.1 %s\r\n%sContent-Length: %d\r\n\r\n"
                % (status, "".join(h + "\r\n" for h in headers), len(body))).encode() + body


class HSTSCase(kivotest.KivoTestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kivo-hsts-")
        cls.certs = TLSFixtures(cls.tmp)
        pair = cls.certs._signed("hsts", "/CN=hsts.test",
                                 "DNS:hsts.test,DNS:*.hsts.test,DNS:other.test,IP:127.0.0.1")
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(pair.cert, pair.key)
        cls.seen = []
        cls.origins = [Origin(port, tls, cls.seen) for port in (80, 443, 8443)]

    @classmethod
    def tearDownClass(cls):
        for o in cls.origins:
            o.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        super().setUp()
        del self.seen[:]

    def run_kivo(self, *args, **kw):
        r = self.kivo("--ca-certificate=" + self.certs.ca, "-t", "1", "--read-timeout=5", "-O", "/dev/null",
                      *args, hosts=NAMES, **kw)
        # The server notes a request before it answers; the run has ended.
        return r

    def requests(self):
        seen = list(self.seen)
        del self.seen[:]
        return seen

    def store_path(self):
        return os.path.join(self.home, STORE)

    def write_store(self, lines, name=STORE):
        return self.write_home(name, "".join(lines))

    def learn(self, value, host="hsts.test", *args):
        """A run that gets `value` from https://host/sts/..."""
        r = self.run_kivo(*args, "https://%s/sts/%s" % (host, urllib.parse.quote(value)))
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(self.requests(), [(443, "https", host, "/sts/" + urllib.parse.quote(value))])
        return r


class Upgrades(HSTSCase):
    def test_a_learnt_host_is_never_reached_in_plain_text(self):
        self.learn("max-age=3600")
        st = os.stat(self.store_path())
        self.assertEqual(st.st_mode & 0o777, 0o600)
        with open(self.store_path()) as f:
            self.assertRegex(f.read(), r"(?m)^hsts\.test\t0\t\d+\t3600$")

        r = self.run_kivo("http://hsts.test/page", "http://hsts.test:80/p80", "http://hsts.test:8443/kept",
                          "http://other.test/redirect", "http://www.hsts.test/plain",
                          "http://me:secret@hsts.test/cred")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(self.requests(), [
            (443, "https", "hsts.test", "/page"),
            (443, "https", "hsts.test", "/p80"),
            # A port the user chose stays; only 80 becomes 443.
            (8443, "https", "hsts.test:8443", "/kept"),
            # A redirection to a known host is upgraded too.
            (80, "http", "other.test", "/redirect"),
            (443, "https", "hsts.test", "/after"),
            # Its subdomains were not included.
            (80, "http", "www.hsts.test", "/plain"),
            (443, "https", "hsts.test", "/cred"),
        ])
        self.assertNotIn("secret", r.err)
        self.assertIn("URL http://hsts.test/page upgraded to https://hsts.test/page: "
                      "its host asked for HTTPS only (HSTS).", r.err)
        self.assertIn("upgraded to https://hsts.test:8443/kept", r.err)
        self.assertIn("URL http://hsts.test/after upgraded to https://hsts.test/after", r.err)

    def test_recursive_run_follows_plain_links_over_https_and_converts_them(self):
        self.learn("max-age=3600")
        r = self.kivo("--ca-certificate=" + self.certs.ca, "-t", "1", "-r", "-l", "1", "-k", "-e", "robots=off",
                      "http://hsts.test/links", hosts=NAMES)
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(self.requests(), [(443, "https", "hsts.test", "/links"), (443, "https", "hsts.test", "/b")])
        with open(os.path.join(self.cwd, "hsts.test", "links")) as f:
            self.assertIn('<a href="b">', f.read())
        self.assertTrue(os.path.exists(os.path.join(self.cwd, "hsts.test", "b")))

    def test_include_subdomains_and_max_age_zero(self):
        self.learn("max-age=3600; includeSubDomains")
        r = self.run_kivo("http://www.hsts.test/sub", "http://other.test/unrelated")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(self.requests(), [(443, "https", "www.hsts.test", "/sub"),
                                           (80, "http", "other.test", "/unrelated")])
        # max-age=0 forgets the host, and the store says so afterwards.
        self.learn("max-age=0")
        with open(self.store_path()) as f:
            self.assertNotIn("hsts.test", f.read().replace("# ", ""))
        r = self.run_kivo("http://hsts.test/again", "http://www.hsts.test/again")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual([s[:2] for s in self.requests()], [(80, "http"), (80, "http")])

    def test_expired_and_bad_store_lines(self):
        now = int(time.time())
        self.write_store(["# a comment\n",
                          "hsts.test\t0\t%d\t100\n" % (now - 200),     # expired 100 s ago
                          "not a line\n",
                          "www.hsts.test\t0\t%d\t3600\n" % now])
        r = self.run_kivo("http://hsts.test/old", "http://www.hsts.test/live")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(self.requests(), [(80, "http", "hsts.test", "/old"),
                                           (443, "https", "www.hsts.test", "/live")])
        self.assertIn("%s:3: HSTS entry not understood, skipped." % quoted(self.store_path()), r.err)

    def test_runs_at_the_same_time_lose_nothing(self):
        hosts = ["hsts.test", "www.hsts.test", "a.hsts.test", "other.test"]
        results = {}
        # One hosts file for all four, written before any run starts (each
        # run with hosts= would write it again while the others read it).
        names = os.path.join(self.sandbox.root, "shared-names")
        os.mkdir(names)
        wrapper = kivotest.private_names_wrapper(names, NAMES)

        def learn(host):
            results[host] = self.kivo("--ca-certificate=" + self.certs.ca, "-t", "1", "-O", "/dev/null",
                                      *["https://%s/sts/max-age=%d" % (host, 600 + i) for i in range(5)],
                                      wrapper=wrapper)

        threads = [threading.Thread(target=learn, args=(h,)) for h in hosts]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for host in hosts:
            self.assertEqual(results[host].status, 0, results[host].err)
        with open(self.store_path()) as f:
            stored = sorted(line.split("\t")[0] for line in f if not line.startswith("#"))
        self.assertEqual(stored, sorted(hosts))
        self.assertFalse([n for n in os.listdir(self.home) if n != STORE])  # no temporary file left

    def test_store_named_by_option_or_command(self):
        other = os.path.join(self.cwd, "my-store")
        for args in (["--hsts-store=" + other], ["-e", "hstsstore=" + other]):
            with self.subTest(args=args):
                if os.path.exists(other):
                    os.remove(other)
                self.learn("max-age=600", "hsts.test", *args)
                self.assertTrue(os.path.exists(other))
                self.assertFalse(os.path.exists(self.store_path()))
                r = self.run_kivo(*args, "http://hsts.test/x")
                self.assertEqual(self.requests(), [(443, "https", "hsts.test", "/x")], r.err)
        # A store that cannot be written costs the run nothing but a message.
        missing = os.path.join(self.cwd, "no-such-dir", "store")
        r = self.run_kivo("--hsts-store=" + missing, "https://hsts.test/sts/max-age=600")
        self.assertEqual(r.status, 0, r.err)
        self.assertIn("Cannot write HSTS store %s: No such file or directory" % quoted(missing), r.err)


class Ignored(HSTSCase):
    def test_untrusted_headers_teach_nothing_and_write_no_store(self):
        value = urllib.parse.quote("max-age=3600; includeSubDomains")
        cases = [
            ("over plain HTTP", [], "http://hsts.test/sts/" + value),
            ("certificate not checked", ["--no-check-certificate"], "https://hsts.test/sts/" + value),
            ("an address", [], "https://127.0.0.1/sts/" + value),
            ("turned off", ["--no-hsts"], "https://hsts.test/sts/" + value),
            ("turned off by command", ["-e", "hsts=off"], "https://hsts.test/sts/" + value),
        ]
        for name, args, url in cases:
            with self.subTest(name):
                r = self.run_kivo(*args, url)
                self.assertEqual(r.status, 0, r.err)
                self.assertEqual(len(self.requests()), 1)
                self.assertEqual(os.listdir(self.home), [])
                r = self.run_kivo("http://hsts.test/after")
                self.assertEqual(self.requests(), [(80, "http", "hsts.test", "/after")], r.err)

    def test_no_hsts_ignores_a_store_that_knows_the_host(self):
        self.write_store(["hsts.test\t1\t%d\t3600\n" % int(time.time())])
        before = os.stat(self.store_path())
        r = self.run_kivo("--no-hsts", "http://hsts.test/x", "https://hsts.test/sts/max-age=5")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual([s[:2] for s in self.requests()], [(80, "http"), (443, "https")])
        self.assertEqual(os.stat(self.store_path()).st_mtime_ns, before.st_mtime_ns)


class StoreLeftAlone(HSTSCase):
    def known_host_line(self):
        return "hsts.test\t0\t%d\t3600\n" % int(time.time())

    def test_symbolic_link_or_directory_in_place_of_the_store(self):
        line = self.known_host_line()
        target = self.write_home("elsewhere", line)
        os.symlink(target, self.store_path())
        r = self.run_kivo("http://hsts.test/a", "https://hsts.test/sts/max-age=60")
        self.assertEqual(r.status, 0, r.err)
        self.assertIn("HSTS store %s is a symbolic link: not used." % quoted(self.store_path()), r.err)
        # Not read (the host went plain) and not written through.
        self.assertEqual(self.requests()[0][:2], (80, "http"))
        with open(target) as f:
            self.assertEqual(f.read(), line)
        self.assertTrue(os.path.islink(self.store_path()))
        os.remove(self.store_path())

        os.mkdir(self.store_path())
        r = self.run_kivo("https://hsts.test/sts/max-age=60")
        self.assertEqual(r.status, 0, r.err)
        self.assertIn("is not a regular file: not used.", r.err)
        self.assertEqual(os.listdir(self.store_path()), [])

    def test_unreadable_store(self):
        path = self.write_store([self.known_host_line()])
        os.chmod(path, 0)
        wrapper = []
        if os.getuid() == 0:
            # root reads any file: the run is made as nobody, in a sandbox
            # that user can enter.
            for d in (self.sandbox.root, self.home, self.cwd):
                os.chmod(d, 0o777)
            wrapper = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        r = self.kivo("-t", "1", "--read-timeout=5", "-O", "/dev/null", "http://hsts.test/u",
                      hosts=NAMES, wrapper=wrapper)
        self.assertEqual(r.status, 0, r.err)
        self.assertIn("Cannot read HSTS store %s: Permission denied" % quoted(path), r.err)
        self.assertEqual(self.requests(), [(80, "http", "hsts.test", "/u")])


def quoted(path):
    return "`%s'" % path


if __name__ == "__main__":
    kivotest.main_in_network_namespace()
