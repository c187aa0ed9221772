"""The cookie jar through the binary: a scripted server sets, updates and
deletes cookies across redirects and several URLs and records the Cookie
headers it receives; the cookie file round-trips between runs."""

import os
import shutil
import stat
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivotest  # noqa: E402
from kivotest import FAST  # noqa: E402
from httpserver import Reply, ScriptedServer, run_kivo  # noqa: E402


# path -> (status, [Set-Cookie values], redirect target)
ROUTES = {
    "/set": (302, ["a=1; Path=/", "b=2; Path=/"], "/step2"),
    "/step2": (302, ["a=updated; Path=/", "b=x; Max-Age=0; Path=/"], "/final"),
    "/final": (200, [], None),
    "/dir/set": (200, ["d=1"], None),
    "/dir/x": (200, [], None),
    "/other": (200, [], None),
    "/echo": (200, [], None),
    "/perm": (200, ["p=1; Max-Age=3600", "s=1", "h=1; Max-Age=3600; HttpOnly"], None),
    "/bad": (200, ["broken; Max-Age=abc", "ok=1"], None),
    "/session": (200, ["sid=Zq7-cookie-value; Max-Age=60"], None),
    "/setdomain": (200, ["w=1; Domain=.site.test", "bad=1; Domain=evil.test"], None),
}


def cookie_set(header):
    return set(filter(None, (c.strip() for c in (header or "").split(";"))))


class CookieTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.server = ScriptedServer().__enter__()
        self.addCleanup(self.server.stop)
        for path, (status, cookies, target) in ROUTES.items():
            headers = [("Set-Cookie", c) for c in cookies]
            if target:
                headers.append(("Location", target))
            self.server.add(path, Reply(status, body=b"ok\n", headers=headers))

    def url(self, path, host="127.0.0.1"):
        return "http://%s:%d%s" % (host, self.server.port, path)

    def run_kivo(self, *args, hosts=None):
        r = run_kivo([*FAST, "-O", os.path.join(self.tmp, "out"), *args], self.tmp, hosts=hosts)
        return r.rc, r.log

    def cookies_for(self, path):
        return [cookie_set(r.headers.get("cookie")) for r in self.server.requests if r.path == path]

    def jar(self):
        return os.path.join(self.tmp, "cookies.txt")

    def jar_text(self):
        with open(self.jar()) as f:
            return f.read()

    def test_set_update_and_delete_across_redirects_and_urls(self):
        code, err = self.run_kivo(self.url("/set"), self.url("/dir/set"), self.url("/dir/x"), self.url("/other"))
        self.assertEqual(code, 0, err)
        self.assertEqual(self.cookies_for("/step2"), [{"a=1", "b=2"}])
        self.assertEqual(self.cookies_for("/final"), [{"a=updated"}])
        self.assertEqual(self.cookies_for("/dir/x"), [{"a=updated", "d=1"}])
        self.assertEqual(self.cookies_for("/other"), [{"a=updated"}])

    def test_no_cookies_sends_none(self):
        code, err = self.run_kivo("--no-cookies", self.url("/set"))
        self.assertEqual(code, 0, err)
        self.assertEqual(self.cookies_for("/step2"), [set()])

    def test_malformed_set_cookie_is_reported_and_ignored(self):
        code, err = self.run_kivo(self.url("/bad"), self.url("/echo"))
        self.assertEqual(code, 0, err)
        self.assertIn("Syntax error in Set-Cookie: ", err)
        self.assertEqual(self.cookies_for("/echo"), [{"ok=1"}])

    def test_saved_jar_loads_in_a_second_run(self):
        code, err = self.run_kivo("--save-cookies", self.jar(), self.url("/perm"))
        self.assertEqual(code, 0, err)
        self.assertEqual(stat.S_IMODE(os.stat(self.jar()).st_mode), 0o600)
        text = self.jar_text()
        self.assertTrue(text.startswith("# HTTP cookie file.\n"), text)
        self.assertIn("#HttpOnly_127.0.0.1:%d\tFALSE\t/\tFALSE\t" % self.server.port, text)
        self.assertNotIn("\ts\t1", text)  # a session cookie, not kept

        code, err = self.run_kivo("--load-cookies", self.jar(), self.url("/echo"))
        self.assertEqual(code, 0, err)
        self.assertEqual(self.cookies_for("/echo"), [{"p=1", "h=1"}])

    def test_session_cookies_round_trip_when_kept(self):
        code, err = self.run_kivo("--keep-session-cookies", "--save-cookies", self.jar(), self.url("/perm"))
        self.assertEqual(code, 0, err)
        self.assertIn("\t0\ts\t1\n", self.jar_text())
        code, err = self.run_kivo("--load-cookies", self.jar(), self.url("/echo"))
        self.assertEqual(code, 0, err)
        self.assertEqual(self.cookies_for("/echo"), [{"p=1", "h=1", "s=1"}])

    def test_jar_named_by_a_link_to_standard_output_is_written_there(self):
        # /dev/stdout is such a link; one of the test's own stands in for it,
        # so that a fault cannot replace the machine's. Standard output is a
        # pipe, then a file, which keeps the document written before the jar.
        link = os.path.join(self.tmp, "stdout")
        os.symlink("/proc/self/fd/1", link)
        args = [*FAST, "-q", "-O", "-", "--save-cookies", link, self.url("/perm")]
        r = run_kivo(args, self.tmp)
        self.assertEqual(r.rc, 0, r.log)
        outputs = [r.out.decode()]
        sandbox = kivotest.Sandbox()
        self.addCleanup(sandbox.cleanup)
        with open(os.path.join(self.tmp, "captured"), "w+b") as f:
            r = kivotest.run(args, sandbox, stdout=f)
            self.assertEqual(r.status, 0, r.err)
            f.seek(0)
            outputs.append(f.read().decode())
        self.assertTrue(os.path.islink(link), "the link was replaced")
        for text in outputs:
            self.assertTrue(text.startswith("ok\n# HTTP cookie file.\n"), text)
            self.assertIn("\tp\t1\n", text)

    def test_cookie_file_with_malformed_lines_loads_the_good_ones(self):
        host = "127.0.0.1:%d" % self.server.port
        with open(self.jar(), "w") as f:
            f.write("# comment\n\n"
                    "%s\tFALSE\t/\tFALSE\t0\tgood\t1\n" % host +
                    "%s\tFALSE\t/\tFALSE\t0\tsix\n" % host +
                    "%s\tFALSE\t/\tFALSE\t1\told\t1\n" % host +
                    "%s\tFALSE\t\tFALSE\t0\tnopath\t1\n" % host +
                    "%s\tFALSE\t/\tFALSE\t4102444800\talso\tgood\r\n" % host +
                    "garbage line\n")
        code, err = self.run_kivo("--load-cookies", self.jar(), self.url("/echo"))
        self.assertEqual(code, 0, err)
        self.assertEqual(self.cookies_for("/echo"), [{"good=1", "also=good"}])

    def test_cookie_values_stay_out_of_debug_output(self):
        code, err = self.run_kivo("-d", "-S", self.url("/session"), self.url("/echo"))
        self.assertEqual(code, 0, err)
        self.assertEqual(self.cookies_for("/echo"), [{"sid=Zq7-cookie-value"}])
        self.assertIn("Stored cookie", err)
        self.assertNotIn("Zq7-cookie-value", err)

    def test_domain_cookies_across_hosts(self):
        names = {n: "127.0.0.1" for n in ("www.site.test", "other.site.test", "elsewhere.test")}
        code, err = self.run_kivo(self.url("/setdomain", "www.site.test"), self.url("/echo", "other.site.test"),
                                  self.url("/other", "elsewhere.test"), hosts=names)
        self.assertEqual(code, 0, err)
        self.assertIn("Cookie coming from www.site.test attempted to set domain to evil.test", err)
        self.assertEqual(self.cookies_for("/echo"), [{"w=1"}])
        self.assertEqual(self.cookies_for("/other"), [set()])


if __name__ == "__main__":
    unittest.main()
