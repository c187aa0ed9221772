"""HTTP authentication through the binary: a scripted server demands Basic,
Digest (with and without qop) or NTLM, answers 401 first and accepts only the
right credentials."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kivotest import FAST  # noqa: E402
from authserver import BODY, PATH, AuthServer  # noqa: E402
from httpserver import run_kivo  # noqa: E402


class AuthTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def serve(self, *args, **kw):
        s = AuthServer(*args, **kw).__enter__()
        self.addCleanup(s.stop)
        return s

    def fetch(self, url, *opts):
        out = os.path.join(self.tmp, "out")
        if os.path.exists(out):
            os.unlink(out)
        r = run_kivo([*FAST, "-O", out, *opts, url], self.tmp)
        body = None
        if os.path.exists(out):
            with open(out, "rb") as f:
                body = f.read()
        return r.rc, r.log, body

    def assert_denied(self, code, err):
        self.assertEqual(code, 6, err)
        self.assertIn("Authorization failed.", err)

    def test_basic_right_and_wrong_password(self):
        s = self.serve("basic", "alice", "open sesame")
        code, err, body = self.fetch(s.url(PATH), "--http-user=alice", "--http-password=open sesame")
        self.assertEqual((code, body), (0, BODY), err)
        self.assertNotIn("authorization", s.requests[0].headers)  # not sent before the challenge
        code, err, _ = self.fetch(s.url(PATH), "--http-user=alice", "--http-password=wrong")
        self.assert_denied(code, err)

    def test_basic_credentials_from_the_url(self):
        s = self.serve("basic", "alice", "pw")
        code, err, body = self.fetch(s.url(PATH).replace("http://", "http://alice:pw@"))
        self.assertEqual((code, body), (0, BODY), err)

    def test_basic_without_challenge_when_asked(self):
        s = self.serve("basic", "alice", "pw")
        code, err, body = self.fetch(s.url(PATH), "--auth-no-challenge", "--user=alice", "--password=pw")
        self.assertEqual((code, body), (0, BODY), err)
        self.assertEqual(len(s.requests), 1)
        self.assertTrue(s.requests[0].headers.get("authorization", "").startswith("Basic "))

    def test_no_credentials_fail_the_challenge(self):
        s = self.serve("basic", "alice", "pw")
        code, err, _ = self.fetch(s.url(PATH))
        self.assert_denied(code, err)

    def test_digest_with_qop(self):
        s = self.serve("digest", "alice", 'pa"ss', qop=True)
        code, err, body = self.fetch(s.url(PATH + "?x=1"), "--http-user=alice", '--http-password=pa"ss')
        self.assertEqual((code, body), (0, BODY), err)
        code, err, _ = self.fetch(s.url(PATH), "--http-user=alice", "--http-password=wrong")
        self.assert_denied(code, err)

    def test_digest_without_qop(self):
        s = self.serve("digest", "alice", "pw", qop=False)
        code, err, body = self.fetch(s.url(PATH), "--http-user=alice", "--http-password=pw")
        self.assertEqual((code, body), (0, BODY), err)
        code, err, _ = self.fetch(s.url(PATH), "--http-user=alice", "--http-password=wrong")
        self.assert_denied(code, err)

    def test_strongest_challenge_is_answered(self):
        s = self.serve("digest", "alice", "pw", challenges=['Basic realm="Kivo test"', "Negotiate"])
        code, err, body = self.fetch(s.url(PATH), "--http-user=alice", "--http-password=pw")
        self.assertEqual((code, body), (0, BODY), err)
        self.assertTrue(s.requests[-1].headers["authorization"].startswith("Digest "))

    def test_unknown_scheme(self):
        s = self.serve("none", "alice", "pw", challenges=["Negotiate"])
        code, err, _ = self.fetch(s.url(PATH), "--http-user=alice", "--http-password=pw")
        self.assert_denied(code, err)
        self.assertIn("Unknown authentication scheme.", err)

    def test_ntlm_three_messages_on_one_connection(self):
        s = self.serve("ntlm", "Domain\\User", "Password")
        code, err, body = self.fetch(s.url(PATH), "--http-user=Domain\\User", "--http-password=Password")
        self.assertEqual((code, body), (0, BODY), err)
        self.assertEqual(len(s.requests), 3)
        self.assertEqual(s.requests[1].connection, s.requests[2].connection,
                         "type-1 and type-3 on different connections")

    def test_ntlm_wrong_password(self):
        s = self.serve("ntlm", "Domain\\User", "Password")
        code, err, _ = self.fetch(s.url(PATH), "--http-user=Domain\\User", "--http-password=Passw0rd")
        self.assert_denied(code, err)

    def test_passwords_stay_out_of_debug_output(self):
        s = self.serve("basic", "alice", "Zq7-secret")
        code, err, _ = self.fetch(s.url(PATH), "-d", "-S", "--http-user=alice", "--http-password=Zq7-secret")
        self.assertEqual(code, 0, err)
        auth = s.requests[-1].headers["authorization"]
        self.assertNotIn("Zq7-secret", err)
        self.assertNotIn(auth.split()[1], err)


if __name__ == "__main__":
    unittest.main()
