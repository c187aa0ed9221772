"""A password given in any way never shows up in what a run leaves behind:
standard output and error at every verbosity (-d and -S included), log
files, or any other file, except the downloaded body itself. Each case also
checks that the secret really reached the server, so the case proves
something."""

import base64
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivotest  # noqa: E402
from kivotest import FAST  # noqa: E402
from httpserver import Reply, ScriptedServer  # noqa: E402


SECRET = "Qx7hunter2Zk"
USER = "alice"
BASIC = base64.b64encode(("%s:%s" % (USER, SECRET)).encode()).decode()
CHALLENGE = [("WWW-Authenticate", 'Basic realm="private"')]

# Every verbosity and every place output can go. The log file and -O
# output are scanned with the rest of the working directory.
FLAG_SETS = [
    ["-d", "-S"],
    ["-nv"],
    ["--spider", "-d", "-S"],
    ["--spider", "-nv"],
    ["-d", "-S", "-o", "run.log", "-O", "saved"],
]


def protected(req):
    """A Basic-protected resource: 401 until the request carries credentials."""
    if "authorization" in req.headers:
        return Reply(200, body=b"private body\n")
    return Reply(401, headers=CHALLENGE, body=b"no\n")


def protected_empty(req):
    """A protected list that holds no URL."""
    if "authorization" in req.headers:
        return Reply(200, body=b"\n", headers=[("Content-Type", "text/plain")])
    return Reply(401, headers=CHALLENGE, body=b"no\n")


def with_auth(url, user=USER, password=SECRET):
    return url.replace("http://", "http://%s:%s@" % (user, password), 1)


class Secrets(kivotest.KivoTestCase):
    def setUp(self):
        super().setUp()
        self.srv = ScriptedServer().__enter__()
        self.addCleanup(self.srv.stop)
        self.srv.add("/a", protected)
        self.srv.add("/r", lambda req: Reply(302, headers=[("Location", with_auth(self.srv.url("/a")))]))
        self.srv.add("/open", Reply(200, body=b"open body\n"))
        self.srv.add("/gone", Reply(404, body=b"gone\n"))
        # A list without a content type would be read as HTML.
        self.srv.add("/list", lambda req: Reply(200, body=self.srv.url("/open") + "\n",
                                                headers=[("Content-Type", "text/plain")])
                     if "authorization" in req.headers else Reply(401, headers=CHALLENGE))
        self.srv.add("/empty", protected_empty)
        self.srv.add("/bad", Reply(302, headers=[("Location", "http://%s:%s@[1::2::3]/" % (USER, SECRET))]))
        self.srv.add("/deny", Reply(401, headers=CHALLENGE, body=b"no\n"))

    def assertNoSecret(self, r, inputs):
        shown = {"stdout": r.out_bytes, "stderr": r.err_bytes}
        for top in (r.cwd, r.home):
            for dirpath, _dirs, names in os.walk(top):
                for n in names:
                    path = os.path.join(dirpath, n)
                    if os.path.relpath(path, top) in inputs:
                        continue
                    with open(path, "rb") as f:
                        shown[path] = f.read()
        for where, data in shown.items():
            for secret in (SECRET, BASIC):
                self.assertNotIn(secret.encode(), data, "%s in %s:\n%s" % (secret, where, data[-3000:]))

    def clean_run_dirs(self, inputs):
        for top in (self.cwd, self.home):
            for dirpath, _dirs, names in os.walk(top, topdown=False):
                for n in names:
                    path = os.path.join(dirpath, n)
                    if os.path.relpath(path, top) not in inputs:
                        os.unlink(path)

    def test_no_way_of_giving_a_password_shows_it(self):
        s = self.srv
        far = "http://far.example/open"
        # name, arguments, files to write ({relative to HOME or cwd: text}),
        # environment, what the server must have got (header, value)
        cases = [
            ("url user:pass@", [with_auth(s.url("/a"))], {}, {}, ("authorization", "Basic " + BASIC)),
            ("--password", ["--user=" + USER, "--password=" + SECRET, s.url("/a")], {}, {},
             ("authorization", "Basic " + BASIC)),
            ("--http-password", ["--http-user=" + USER, "--http-password=" + SECRET, s.url("/a")], {}, {},
             ("authorization", "Basic " + BASIC)),
            ("-e", ["-e", "user=" + USER, "-e", "http_password=" + SECRET, s.url("/a")], {}, {},
             ("authorization", "Basic " + BASIC)),
            ("startup file", [s.url("/a")], {"home/.kivorc": "http_user = %s\nhttp_passwd = %s\n" % (USER, SECRET)},
             {}, ("authorization", "Basic " + BASIC)),
            (".netrc", [s.url("/a")], {"home/.netrc": "machine 127.0.0.1 login %s password %s\n" % (USER, SECRET)},
             {}, ("authorization", "Basic " + BASIC)),
            ("no challenge", ["--auth-no-challenge", "--user=" + USER, "--password=" + SECRET, s.url("/open")],
             {}, {}, ("authorization", "Basic " + BASIC)),
            ("redirect to credentials", [s.url("/r")], {}, {}, ("authorization", "Basic " + BASIC)),
            ("input file", ["-i", "list"], {"cwd/list": with_auth(s.url("/a")) + "\n"}, {},
             ("authorization", "Basic " + BASIC)),
            ("refused", ["--user=" + USER, "--password=" + SECRET, s.url("/deny")], {}, {},
             ("authorization", "Basic " + BASIC)),
            ("missing file", [with_auth(s.url("/gone"))], {}, {}, None),
            ("--proxy-password", ["-e", "httpproxy=" + s.url("/"), "--proxy-user=" + USER,
                                  "--proxy-password=" + SECRET, far], {}, {},
             ("proxy-authorization", "Basic " + BASIC)),
            ("proxy URL", ["-e", "httpproxy=" + with_auth(s.url("/")), far], {}, {},
             ("proxy-authorization", "Basic " + BASIC)),
            ("proxy environment", [far], {}, {"http_proxy": with_auth(s.url("/"))},
             ("proxy-authorization", "Basic " + BASIC)),
            ("https proxy URL", ["-e", "httpsproxy=" + with_auth(s.url("/")), "https://far.example/"], {}, {},
             ("proxy-authorization", "Basic " + BASIC)),
            ("--header", ["--header=Authorization: Basic " + BASIC, s.url("/a")], {}, {},
             ("authorization", "Basic " + BASIC)),
            ("--referer", ["--referer=" + with_auth("http://ref.example/"), s.url("/open")], {}, {}, None),
            ("--post-data", ["--post-data=password=" + SECRET, s.url("/open")], {}, {}, None),
            ("--base", ["-i", "list", "--base=" + with_auth(s.url("/"))], {"cwd/list": "a\n"}, {},
             ("authorization", "Basic " + BASIC)),
            ("input file URL", ["-i", with_auth(s.url("/list"))], {}, {}, ("authorization", "Basic " + BASIC)),
            ("empty input file URL", ["-i", with_auth(s.url("/empty"))], {}, {},
             ("authorization", "Basic " + BASIC)),
            ("unresolvable host", [with_auth("http://nohost.test/x")], {}, {}, None),
            ("redirect to an unparsable URL", [s.url("/bad")], {}, {}, None),
            ("unparsable URL", ["http://%s:%s@[1::2::3]/" % (USER, SECRET)], {}, {}, None),
            ("refused connection", [with_auth("http://127.0.0.1:1/x")], {}, {}, None),
        ]
        for name, args, files, env, sent in cases:
            for flags in FLAG_SETS:
                with self.subTest(case=name, flags=flags):
                    self.clean_run_dirs(set())
                    inputs = set()
                    for where, text in files.items():
                        base, rel = where.split("/", 1)
                        path = self.sandbox.write(self.home if base == "home" else self.cwd, rel, text)
                        os.chmod(path, 0o600)
                        inputs.add(rel)
                    self.srv.requests.clear()
                    r = self.kivo(*FAST, *flags, *args, env=env, hosts={})
                    self.assertNoSecret(r, inputs)
                    if sent:
                        got = [q.headers.get(sent[0]) for q in self.srv.requests]
                        self.assertIn(sent[1], got, r)


class AskedPassword(kivotest.KivoTestCase):
    """--ask-password prompts on the terminal, without echo."""

    def setUp(self):
        super().setUp()
        self.srv = ScriptedServer().__enter__()
        self.addCleanup(self.srv.stop)
        self.srv.add("/a", protected)

    def test_typed_password_is_used_and_never_shown(self):
        for flags in (["-d", "-S"], ["-nv"]):
            with self.subTest(flags=flags):
                self.srv.requests.clear()
                p = self.kivo_pty(*FAST, *flags, "--user=" + USER, "--ask-password", self.srv.url("/a"))
                self.assertTrue(p.read_until("Password for user `%s': " % USER), p.text)
                os.write(p.fd, (SECRET + "\n").encode())
                self.assertEqual(p.wait(), 0, p.text)
                for secret in (SECRET, BASIC):
                    self.assertNotIn(secret, p.text)
                self.assertEqual([q.headers.get("authorization") for q in self.srv.requests],
                                 [None, "Basic " + BASIC])
                with open(os.path.join(self.cwd, "a"), "rb") as f:
                    self.assertEqual(f.read(), b"private body\n")
                os.unlink(os.path.join(self.cwd, "a"))

    def test_prompt_without_user_and_an_empty_answer(self):
        p = self.kivo_pty(*FAST, "--ask-password", self.srv.url("/a"))
        self.assertTrue(p.read_until("Password: "), p.text)
        os.write(p.fd, b"\n")
        self.assertEqual(p.wait(), 1, p.text)
        self.assertEqual(self.srv.requests, [], "an empty answer ends the run before any request")


if __name__ == "__main__":
    kivotest.main()
