"""Kivo's files work with the tools users already have: a cookie file Kivo
saves is read by curl (the cookies are sent) and one curl saves is read by
Kivo; a .netrc curl reads gives Kivo the same credentials; and the log file
of a run with the progress bar on a terminal holds no terminal control bytes.

The script runs in a private network namespace of its own, so that its
servers can listen on port 80 of a loopback nobody else uses: cookies from
the default port are the ones other tools can share."""

import base64
import http.server
import os
import shutil
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivotest  # noqa: E402
from httpserver import Reply, ScriptedServer  # noqa: E402


class Recorder(http.server.ThreadingHTTPServer):
    """A server that records the Cookie and Authorization headers of every
    request, sets cookies on .../login and asks for Basic credentials on /auth/."""

    daemon_threads = True

    def __init__(self, port=0):
        self.seen = []
        super().__init__(("127.0.0.1", port), Handler)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.shutdown()
        self.server_close()

    @property
    def port(self):
        return self.server_address[1]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        self.server.seen.append((self.headers.get("Host"), self.path, self.headers.get("Cookie"),
                                 self.headers.get("Authorization")))
        headers = []
        status = 200
        if self.path.endswith("/login"):
            headers = [("Set-Cookie", "sid=s1; Path=/"),
                       ("Set-Cookie", "pref=dark; Path=/; Max-Age=86400"),
                       ("Set-Cookie", "tok=t1; Path=/; Max-Age=86400; HttpOnly"),
                       ("Set-Cookie", "area=a1; Path=/private/; Max-Age=86400")]
            if self.headers.get("Host", "").startswith("www.kivo.test"):
                headers.append(("Set-Cookie", "wide=w1; Domain=kivo.test; Path=/; Max-Age=86400"))
        elif self.path.startswith("/auth/") and not self.headers.get("Authorization"):
            status = 401
            headers = [("WWW-Authenticate", 'Basic realm="interop"')]
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *args):
        pass


def need(tool, package):
    if not shutil.which(tool):
        raise AssertionError("%s is missing: apt-get install %s" % (tool, package))


def cookies_of(header):
    return sorted((header or "").replace(" ", "").split(";")) if header else []


class InteropCase(kivotest.KivoTestCase):
    def setUp(self):
        super().setUp()
        need("curl", "curl")

    def server(self, port=0):
        srv = Recorder(port)
        self.addCleanup(srv.stop)
        return srv

    def curl(self, *args):
        env = {"HOME": self.home, "PATH": "/usr/bin:/bin", "LC_ALL": "C"}
        p = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}"] + list(args),
                           capture_output=True, text=True, env=env, cwd=self.cwd, timeout=60)
        return p.stdout


HOSTS = {"www.kivo.test": "127.0.0.1", "other.kivo.test": "127.0.0.1"}
RESOLVE = ["--resolve", "www.kivo.test:80:127.0.0.1", "--resolve", "other.kivo.test:80:127.0.0.1"]


class Cookies(InteropCase):
    def test_a_jar_saved_by_kivo_is_sent_by_curl(self):
        srv = self.server(80)
        r = self.kivo("--save-cookies=jar.txt", "--keep-session-cookies", "-O", "/dev/null",
                      "http://127.0.0.1/private/login", "http://www.kivo.test/login", hosts=HOSTS)
        self.assertEqual(r.status, 0, r)
        jar = os.path.join(self.cwd, "jar.txt")
        self.assertEqual(os.stat(jar).st_mode & 0o777, 0o600)
        del srv.seen[:]
        self.assertEqual(self.curl("-b", jar, "http://127.0.0.1/"), "200")
        self.assertEqual(self.curl("-b", jar, "http://127.0.0.1/private/x"), "200")
        self.assertEqual(self.curl("-b", jar, *RESOLVE, "http://other.kivo.test/"), "200")
        sent = [cookies_of(c) for _, _, c, _ in srv.seen]
        self.assertEqual(sent[0], ["pref=dark", "sid=s1", "tok=t1"])
        self.assertEqual(sent[1], ["area=a1", "pref=dark", "sid=s1", "tok=t1"])
        # The domain cookie of www.kivo.test reaches the other host of its domain.
        self.assertEqual(sent[2], ["wide=w1"])

    def test_a_jar_saved_by_curl_is_sent_by_kivo(self):
        srv = self.server(80)
        jar = os.path.join(self.cwd, "curl-jar.txt")
        self.assertEqual(self.curl("-c", jar, "http://127.0.0.1/private/login"), "200")
        self.assertEqual(self.curl("-c", jar, "-b", jar, *RESOLVE, "http://www.kivo.test/login"), "200")
        with open(jar) as f:
            self.assertIn("#HttpOnly_", f.read())  # curl marks HttpOnly cookies so
        del srv.seen[:]
        r = self.kivo("--load-cookies=" + jar, "-O", "/dev/null", "http://127.0.0.1/private/y",
                      "http://other.kivo.test/", hosts=HOSTS)
        self.assertEqual(r.status, 0, r)
        sent = [cookies_of(c) for _, _, c, _ in srv.seen]
        self.assertEqual(sent[0], ["area=a1", "pref=dark", "sid=s1", "tok=t1"])
        self.assertEqual(sent[1], ["wide=w1"])

    def test_a_cookie_from_another_port_is_saved_with_the_port(self):
        # Documented: kept for that port only, in a form only Kivo reads.
        srv = self.server()
        r = self.kivo("--save-cookies=jar.txt", "-O", "/dev/null", "http://127.0.0.1:%d/login" % srv.port)
        self.assertEqual(r.status, 0, r)
        with open(os.path.join(self.cwd, "jar.txt")) as f:
            self.assertIn("127.0.0.1:%d\tFALSE\t/\tFALSE\t" % srv.port, f.read())
        del srv.seen[:]
        self.curl("-b", os.path.join(self.cwd, "jar.txt"), "http://127.0.0.1:%d/" % srv.port)
        r = self.kivo("--load-cookies=jar.txt", "-O", "/dev/null", "http://127.0.0.1:%d/" % srv.port)
        self.assertEqual([cookies_of(c) for _, _, c, _ in srv.seen], [[], ["pref=dark", "tok=t1"]])


NETRC = r"""# credentials for the interop test
machine a.kivo.test login alice password "open sesame"
machine B.KIVO.TEST
  login bob
  password "b\"q\\x y"
macdef init
  cd /pub
  machine c.kivo.test login mallory password evil

machine c.kivo.test login carol account acct password c3
machine e.kivo.test login erin
  password e5
default login dflt password dpw
"""


class Netrc(InteropCase):
    def test_the_credentials_curl_finds_are_the_ones_kivo_sends(self):
        srv = self.server()
        netrc = self.write_home(".netrc", NETRC)
        os.chmod(netrc, 0o600)
        names = ["a.kivo.test", "b.kivo.test", "c.kivo.test", "e.kivo.test"]
        hosts = {n: "127.0.0.1" for n in names + ["d.kivo.test"]}

        def credentials(host):
            auth = [a for h, _, _, a in srv.seen if h.startswith(host + ":") and a]
            return base64.b64decode(auth[-1].split()[1]).decode() if auth else None

        for name in names:
            resolve = "%s:%d:127.0.0.1" % (name, srv.port)
            self.assertEqual(self.curl("--netrc", "--resolve", resolve, "http://%s:%d/auth/" % (name, srv.port)),
                             "200", name)
        by_curl = {n: credentials(n) for n in names}
        self.assertEqual(by_curl, {"a.kivo.test": "alice:open sesame", "b.kivo.test": 'bob:b"q\\x y',
                                   "c.kivo.test": "carol:c3", "e.kivo.test": "erin:e5"})
        del srv.seen[:]
        for name in names:
            r = self.kivo("-O", "/dev/null", "http://%s:%d/auth/" % (name, srv.port), hosts=hosts)
            self.assertEqual(r.status, 0, (name, r))
            self.assertNotIn("warning", r.err)
        self.assertEqual({n: credentials(n) for n in names}, by_curl)

        # Unlike curl, HTTP never takes the default entry: a host the file
        # does not name gets no password from it.
        r = self.kivo(*kivotest.FAST, "-O", "/dev/null", "http://d.kivo.test:%d/auth/" % srv.port, hosts=hosts)
        self.assertEqual(r.status, 6, r)
        self.assertIsNone(credentials("d.kivo.test"))


class ProgressLog(InteropCase):
    def test_the_log_of_a_run_on_a_terminal_holds_no_control_bytes(self):
        body = os.urandom(3 * 1024 * 1024)
        with ScriptedServer() as srv:
            srv.add("/big", Reply(200, chunks=[body[i:i + 65536] for i in range(0, len(body), 65536)]))
            srv.add("/big2", Reply(200, body=body))
            for args in (["-o", "log"], ["--progress=bar", "-o", "log"], ["--progress=bar", "-a", "log"]):
                with self.subTest(args=args):
                    log = os.path.join(self.cwd, "log")
                    if os.path.exists(log) and args[-2] == "-o":
                        os.remove(log)
                    p = self.kivo_pty(*args, "--limit-rate=6m", "-O", "out", srv.url("/big"), srv.url("/big2"))
                    self.assertEqual(p.wait(timeout=60), 0, p.text)
                    with open(log, "rb") as f:
                        text = f.read()
                    self.assertIn(b"saved", text)
                    self.assertNotIn(b"\x1b", text)
                    self.assertNotIn(b"\r", text)
                    self.assertFalse([c for c in text if c < 32 and c not in (9, 10)], text[-300:])
            # On the terminal itself the bar is drawn in place.
            p = self.kivo_pty("--limit-rate=6m", "-O", "out", srv.url("/big"))
            self.assertEqual(p.wait(timeout=60), 0)
            self.assertIn(b"\r", p.output)


if __name__ == "__main__":
    kivotest.main_in_network_namespace()
