"""HTTPS against nginx on loopback with certificates made for the run:
certificate checks and their messages, server names, client certificates,
tunnels through squid, the handshake time-out and connection reuse."""

import os
import shutil
import socket
import subprocess
import sys
import ssl
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kivotest  # noqa: E402
from httpserver import PlainAndTlsServer  # noqa: E402
from nginx import Nginx  # noqa: E402
from squid import Squid  # noqa: E402
from tlsfixtures import TLSFixtures  # noqa: E402

# Besides localhost, the names of the name-based virtual hosts.
NAMES = {"other.test": "127.0.0.1", "elsewhere.test": "127.0.0.1",
         "a.wild.test": "127.0.0.1", "deep.a.wild.test": "127.0.0.1"}
FAST_FAIL = ["-t", "2", "--waitretry=0", "--read-timeout=2"]
HINT = "To connect to localhost insecurely, use `--no-check-certificate'."


class HTTPSCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kivo-https-")
        cls.certs = TLSFixtures(cls.tmp)
        cls.docroot = os.path.join(cls.tmp, "www")
        os.makedirs(cls.docroot)
        cls.payload = os.urandom(300 * 1024)
        with open(os.path.join(cls.docroot, "data.bin"), "wb") as f:
            f.write(cls.payload)
        for name in ("a.txt", "b.txt", "c.txt"):
            with open(os.path.join(cls.docroot, name), "w") as f:
                f.write("file %s\n" % name)
        cls.servers = []

    @classmethod
    def tearDownClass(cls):
        for server in cls.servers:
            server.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def start(cls, server):
        cls.servers.append(server)
        server.start()
        return server

    @classmethod
    def tls_server(cls, name, pair, extra=""):
        """nginx serving the document root over TLS with one certificate."""
        return cls.start(Nginx(os.path.join(cls.tmp, name), """
            server {
                listen 127.0.0.1:{port} ssl;
                ssl_certificate %s;
                ssl_certificate_key %s;
                root %s;
                %s
            }""" % (pair.cert, pair.key, cls.docroot, extra)))

    def run_kivo(self, *args, env=None):
        """Runs kivo in a fresh directory, with the test's names answered
        from a private hosts file; returns (exit status, output, directory)."""
        sandbox = kivotest.Sandbox()
        self.addCleanup(sandbox.cleanup)
        r = kivotest.run(args, sandbox, env=env, hosts=NAMES)
        return r.status, r.err + r.out, sandbox.cwd

    def assert_downloaded(self, workdir, name, content):
        path = os.path.join(workdir, name)
        self.assertTrue(os.path.exists(path), "%s was not written" % name)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), content)


class CertificateChecks(HTTPSCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.good = cls.tls_server("good", cls.certs.server)
        cls.bad = {
            "untrusted": cls.tls_server("untrusted", cls.certs.untrusted),
            "expired": cls.tls_server("expired", cls.certs.expired),
            "self-signed": cls.tls_server("self-signed", cls.certs.self_signed),
            "wrong-name": cls.tls_server("wrong-name", cls.certs.wrong_name),
        }
        cls.cn_only = cls.tls_server("cn-only", cls.certs.cn_only)

    def test_trusted_certificate_downloads_the_exact_bytes(self):
        # A directory of trusted certificates is looked up by subject hash.
        ca_dir = os.path.join(self.tmp, "ca-dir")
        os.makedirs(ca_dir, exist_ok=True)
        shutil.copy(self.certs.ca, ca_dir)
        subprocess.run(["openssl", "rehash", ca_dir], check=True)
        for host, trust in (("localhost", "--ca-certificate=" + self.certs.ca),
                            ("127.0.0.1", "--ca-certificate=" + self.certs.ca),
                            ("localhost", "--ca-directory=" + ca_dir)):
            with self.subTest(host=host, trust=trust):
                before = len(self.good.access_log())
                status, out, wd = self.run_kivo(trust, "https://%s:%d/data.bin"
                                                % (host, self.good.port))
                self.assertEqual(status, 0, out)
                self.assert_downloaded(wd, "data.bin", self.payload)
                # "auto" gets the newest version both sides speak.
                self.assertEqual([line.split()[2] for line in self.good.access_log(before + 1)[before:]],
                                 ["TLSv1.3"])

    def test_common_name_alone_vouches_for_a_host_name(self):
        status, out, wd = self.run_kivo("--ca-certificate=" + self.certs.ca,
                                        "https://localhost:%d/a.txt" % self.cn_only.port)
        self.assertEqual(status, 0, out)
        self.assert_downloaded(wd, "a.txt", b"file a.txt\n")

    def test_bad_certificates_are_refused_with_their_reason(self):
        issuer_ca = "issued by `/CN=Kivo Test CA':"
        cases = {
            "untrusted": ["ERROR: cannot verify localhost's certificate, issued by "
                          "`/CN=Rogue Test CA':",
                          "  Unable to locally verify the issuer's authority."],
            "expired": ["ERROR: cannot verify localhost's certificate, " + issuer_ca,
                        "  Issued certificate has expired."],
            "self-signed": ["ERROR: cannot verify localhost's certificate, issued by "
                            "`/CN=localhost':",
                            "  Self-signed certificate encountered."],
            "wrong-name": ["ERROR: no certificate subject alternative name matches\n"
                           "\trequested host name `localhost'."],
        }
        for name, lines in cases.items():
            with self.subTest(certificate=name):
                url = "https://localhost:%d/a.txt" % self.bad[name].port
                status, out, wd = self.run_kivo(*FAST_FAIL, "--ca-certificate=" + self.certs.ca,
                                                url)
                self.assertEqual(status, 5, out)
                for line in lines:
                    self.assertIn(line, out)
                self.assertIn(HINT, out)
                self.assertEqual(os.listdir(wd), [], "nothing may be written")

                status, out, wd = self.run_kivo("--ca-certificate=" + self.certs.ca,
                                                "--no-check-certificate", url)
                self.assertEqual(status, 0, out)
                for line in lines:
                    self.assertIn(line.replace("ERROR", "WARNING"), out)
                self.assertNotIn(HINT, out)
                self.assert_downloaded(wd, "a.txt", b"file a.txt\n")

    def test_without_the_private_authority_the_good_server_is_untrusted(self):
        status, out, wd = self.run_kivo(*FAST_FAIL, "https://localhost:%d/a.txt" % self.good.port)
        self.assertEqual(status, 5, out)
        self.assertIn("  Unable to locally verify the issuer's authority.", out)
        self.assertEqual(os.listdir(wd), [])

    def test_unreadable_trust_files_are_named_before_connecting(self):
        # They add nothing to the trust, so the good server stays unverified
        # (status 5 as before); the message says why.
        for option, message in (
                ("--ca-certificate=/nonexistent/ca.pem",
                 "Cannot read CA certificate file `/nonexistent/ca.pem' (No such file or directory).\n"),
                ("--ca-directory=/nonexistent/certs",
                 "Cannot read CA certificate directory `/nonexistent/certs' (No such file or directory).\n")):
            with self.subTest(option=option):
                status, out, wd = self.run_kivo(*FAST_FAIL, option, "https://localhost:%d/a.txt" % self.good.port)
                self.assertEqual(status, 5, out)
                self.assertIn(message, out)
                self.assertLess(out.index(message), out.index("Connecting to"))

    def test_the_system_store_is_trusted_from_its_hashed_directory_or_its_bundle(self):
        # The private authority stands in for the system's: found through a
        # hashed directory (read only when the chain needs it), or through the
        # bundle file where the directory holds no hashed names.
        hashed = os.path.join(self.tmp, "hashed-store")
        plain = os.path.join(self.tmp, "plain-store")
        for d in (hashed, plain):
            os.makedirs(d, exist_ok=True)
            shutil.copy(self.certs.ca, os.path.join(d, "ca.pem"))
        subprocess.run(["openssl", "rehash", hashed], check=True)
        url = "https://localhost:%d/a.txt" % self.good.port
        for store in ({"SSL_CERT_DIR": hashed, "SSL_CERT_FILE": "/nonexistent/bundle.pem"},
                      {"SSL_CERT_DIR": plain, "SSL_CERT_FILE": os.path.join(plain, "ca.pem")}):
            with self.subTest(store=store):
                status, out, wd = self.run_kivo(*FAST_FAIL, url, env=store)
                self.assertEqual(status, 0, out)
                self.assert_downloaded(wd, "a.txt", b"file a.txt\n")

    def test_several_urls_on_one_host_share_one_tls_connection(self):
        base = "https://localhost:%d/" % self.good.port
        before = len(self.good.access_log())
        status, out, wd = self.run_kivo("--ca-certificate=" + self.certs.ca,
                                        base + "a.txt", base + "b.txt", base + "c.txt")
        self.assertEqual(status, 0, out)
        lines = self.good.access_log(before + 3)[before:]
        self.assertEqual(len(lines), 3, lines)
        self.assertEqual(len({line.split()[0] for line in lines}), 1, lines)
        self.assert_downloaded(wd, "c.txt", b"file c.txt\n")

    def test_tlsv1_is_not_silently_raised_to_a_newer_version(self):
        # The server speaks TLS 1.2 and 1.3 only.
        status, out, wd = self.run_kivo(*FAST_FAIL, "--secure-protocol=tlsv1",
                                        "--ca-certificate=" + self.certs.ca,
                                        "https://localhost:%d/a.txt" % self.good.port)
        self.assertEqual(status, 4, out)
        self.assertIn("OpenSSL: ", out)
        self.assertIn("Unable to establish SSL connection.", out)
        self.assertEqual(os.listdir(wd), [])

    def test_egd_file_is_ignored_with_a_warning(self):
        status, out, wd = self.run_kivo("--egd-file=/nonexistent/egd-socket",
                                        "--ca-certificate=" + self.certs.ca,
                                        "https://localhost:%d/a.txt" % self.good.port)
        self.assertEqual(status, 0, out)
        self.assertIn("WARNING: ignoring --egd-file `/nonexistent/egd-socket'", out)
        self.assert_downloaded(wd, "a.txt", b"file a.txt\n")

    def test_unavailable_protocol_versions_fail_tls_start_up(self):
        for choice, name in (("sslv2", "SSLv2"), ("sslv3", "SSLv3")):
            with self.subTest(protocol=choice):
                status, out, wd = self.run_kivo(*FAST_FAIL, "--secure-protocol=" + choice,
                                                "--ca-certificate=" + self.certs.ca,
                                                "https://localhost:%d/a.txt" % self.good.port)
                self.assertEqual(status, 1, out)
                self.assertIn("%s is not supported by this TLS library" % name, out)
                self.assertIn("Disabling SSL due to encountered errors.", out)
                self.assertEqual(os.listdir(wd), [])


class NamesAndClientCertificates(HTTPSCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        c = cls.certs
        cls.sni = cls.start(Nginx(os.path.join(cls.tmp, "sni"), """
            server {
                listen 127.0.0.1:{port} ssl;
                server_name localhost;
                ssl_certificate %s; ssl_certificate_key %s;
                location / { return 200 "this is localhost\\n"; }
            }
            server {
                listen 127.0.0.1:{port} ssl;
                server_name other.test;
                ssl_certificate %s; ssl_certificate_key %s;
                location / { return 200 "this is other.test\\n"; }
            }""" % (c.server.cert, c.server.key, c.other_host.cert, c.other_host.key)))
        cls.wildcard = cls.tls_server("wildcard", c.wildcard)
        cls.client_auth = cls.tls_server("client-auth", c.server,
                                         "ssl_client_certificate %s; ssl_verify_client on;" % c.ca)

    def test_each_name_gets_its_own_certificate(self):
        before = len(self.sni.access_log())
        for host in ("localhost", "other.test"):
            with self.subTest(host=host):
                status, out, wd = self.run_kivo("--ca-certificate=" + self.certs.ca, "-O", "page",
                                                "https://%s:%d/" % (host, self.sni.port))
                self.assertEqual(status, 0, out)
                self.assert_downloaded(wd, "page", ("this is %s\n" % host).encode())
        names = [line.split()[1] for line in self.sni.access_log(before + 2)[before:]]
        self.assertEqual(names, ["localhost", "other.test"])

    def test_wildcard_covers_one_label_only(self):
        url = "https://%s:" + str(self.wildcard.port) + "/a.txt"
        status, out, wd = self.run_kivo("--ca-certificate=" + self.certs.ca, url % "a.wild.test")
        self.assertEqual(status, 0, out)
        self.assert_downloaded(wd, "a.txt", b"file a.txt\n")
        status, out, wd = self.run_kivo(*FAST_FAIL, "--ca-certificate=" + self.certs.ca,
                                        url % "deep.a.wild.test")
        self.assertEqual(status, 5, out)
        self.assertIn("ERROR: no certificate subject alternative name matches\n"
                      "\trequested host name `deep.a.wild.test'.", out)
        self.assertEqual(os.listdir(wd), [])

    def test_an_address_is_never_sent_as_server_name(self):
        before = len(self.sni.access_log())
        status, out, wd = self.run_kivo("--ca-certificate=" + self.certs.ca, "-O", "page",
                                        "https://127.0.0.1:%d/" % self.sni.port)
        self.assertEqual(status, 0, out)
        self.assertEqual([line.split()[1] for line in self.sni.access_log(before + 1)[before:]], ["-"])

    def test_client_certificate_is_required_and_accepted_in_pem_and_der(self):
        url = "https://localhost:%d/a.txt" % self.client_auth.port
        ca = "--ca-certificate=" + self.certs.ca
        status, out, wd = self.run_kivo(*FAST_FAIL, ca, url)
        self.assertEqual(status, 8, out)
        self.assertFalse(os.path.exists(os.path.join(wd, "a.txt")))

        pem, der = self.certs.client_pem, self.certs.client_der
        # Without --private-key the key is read from the certificate's file.
        combined = os.path.join(self.tmp, "client-combined.pem")
        with open(combined, "w") as out, open(pem.cert) as c, open(pem.key) as k:
            out.write(c.read() + k.read())
        for args in (["--certificate=" + pem.cert, "--private-key=" + pem.key],
                     ["--certificate=" + combined],
                     ["--certificate=" + der.cert, "--certificate-type=DER",
                      "--private-key=" + der.key, "--private-key-type=DER"]):
            with self.subTest(args=args):
                status, out, wd = self.run_kivo(ca, *args, url)
                self.assertEqual(status, 0, out)
                self.assert_downloaded(wd, "a.txt", b"file a.txt\n")

    def test_unreadable_client_certificate_fails_tls_start_up(self):
        pem = self.certs.client_pem
        for args, message in (
                (["--certificate=/nonexistent/client.pem"],
                 "Cannot read certificate file `/nonexistent/client.pem' (No such file or directory).\n"),
                (["--certificate=" + pem.cert, "--private-key=/tmp"],
                 "Cannot read private key file `/tmp' (Is a directory).\n")):
            with self.subTest(args=args):
                status, out, wd = self.run_kivo(*FAST_FAIL, "--ca-certificate=" + self.certs.ca, *args,
                                                "https://localhost:%d/a.txt" % self.client_auth.port)
                self.assertEqual(status, 1, out)
                self.assertIn(message + "Disabling SSL due to encountered errors.", out)
                self.assertEqual(os.listdir(wd), [])


class ProxiesAndTimeouts(HTTPSCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.web = cls.start(Nginx(os.path.join(cls.tmp, "web"), """
            server {
                listen 127.0.0.1:{port0} ssl;
                ssl_certificate %s; ssl_certificate_key %s;
                root %s;
            }
            server {
                listen 127.0.0.1:{port1};
                root %s;
            }
            server {
                listen 127.0.0.1:{port2} ssl;
                ssl_certificate %s; ssl_certificate_key %s;
                # Shows whether proxy credentials leaked into the tunnel.
                location / { return 200 "[$http_proxy_authorization]\\n"; }
            }""" % (cls.certs.server.cert, cls.certs.server.key, cls.docroot, cls.docroot,
                    cls.certs.server.cert, cls.certs.server.key),
            nports=3))
        cls.proxy = cls.start(Squid())
        cls.auth_proxy = cls.start(Squid(users={"puser": "ppass"}))

    def test_https_goes_through_a_connect_tunnel_and_http_through_the_proxy(self):
        https_url = "https://127.0.0.1:%d/data.bin" % self.web.ports[0]
        status, out, wd = self.run_kivo("--ca-certificate=" + self.certs.ca, https_url,
                                        env={"https_proxy": self.proxy.url})
        self.assertEqual(status, 0, out)
        self.assert_downloaded(wd, "data.bin", self.payload)

        http_url = "http://127.0.0.1:%d/b.txt" % self.web.ports[1]
        status, out, wd = self.run_kivo(http_url, env={"http_proxy": self.proxy.url})
        self.assertEqual(status, 0, out)
        self.assert_downloaded(wd, "b.txt", b"file b.txt\n")

        self.proxy.stop()  # squid writes its log out as it stops
        log = self.proxy.access_log()
        self.assertTrue(any(line.startswith("CONNECT 127.0.0.1:%d" % self.web.ports[0])
                            for line in log), log)
        self.assertTrue(any(line.startswith("GET " + http_url) for line in log), log)

    def test_proxy_credentials_go_on_the_connect_request_only(self):
        url = "https://127.0.0.1:%d/echo" % self.web.ports[2]
        env = {"https_proxy": self.auth_proxy.url}
        status, out, wd = self.run_kivo("--ca-certificate=" + self.certs.ca, "-O", "echo",
                                        "--proxy-user=puser", "--proxy-password=ppass", url,
                                        env=env)
        self.assertEqual(status, 0, out)
        self.assert_downloaded(wd, "echo", b"[]\n")

        status, out, wd = self.run_kivo(*FAST_FAIL, "--ca-certificate=" + self.certs.ca, url,
                                        env=env)
        self.assertEqual(status, 4, out)
        # Each message ends its own line.
        self.assertIn("Proxy tunneling failed: Proxy Authentication Required\nUnable to establish SSL connection.\n",
                      out)
        self.assertEqual(os.listdir(wd), [])

        self.auth_proxy.stop()
        log = self.auth_proxy.access_log()
        self.assertIn("CONNECT 127.0.0.1:%d 200 puser" % self.web.ports[2], log)
        self.assertIn("CONNECT 127.0.0.1:%d 407 -" % self.web.ports[2], log)

    def test_https_proxy_url_is_refused(self):
        status, out, wd = self.run_kivo(*FAST_FAIL, "https://127.0.0.1:%d/a.txt" % self.web.ports[0],
                                        env={"https_proxy": "https://127.0.0.1:1/"})
        self.assertEqual(status, 8, out)
        self.assertIn("Error in proxy URL https://127.0.0.1:1/: Must be HTTP.", out)

    def test_server_that_never_answers_the_handshake_ends_at_the_read_timeout(self):
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(4)  # the kernel completes connections; nobody speaks
            status, out, wd = self.run_kivo("-t", "1", "--read-timeout=1",
                                            "https://127.0.0.1:%d/" % listener.getsockname()[1])
        self.assertEqual(status, 4, out)
        self.assertIn("SSL handshake timed out.", out)
        self.assertIn("Unable to establish SSL connection.", out)
        self.assertEqual(os.listdir(wd), [])


class OneOriginPerScheme(HTTPSCase):
    """Plain HTTP and HTTPS on one port (the first byte tells them apart), so
    that only the scheme differs between two URLs."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        cls.tls.load_cert_chain(cls.certs.server.cert, cls.certs.server.key)
        cls.seen = []  # (scheme, path, Authorization value or None)
        cls.server = PlainAndTlsServer(cls.tls, cls.reply)
        cls.port = cls.server.port
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        super().tearDownClass()

    @classmethod
    def reply(cls, scheme, req):
        auth = req.headers.get("authorization")
        cls.seen.append((scheme, req.path, auth))
        if req.path == "/a" and not auth:
            return b'HTTP/1.1 401 No\r\nWWW-Authenticate: Basic realm="x"\r\nContent-Length: 0\r\n\r\n'
        if req.path == "/a":
            return b"HTTP/1.1 302 Moved\r\nLocation: http://localhost:%d/b\r\nContent-Length: 0\r\n\r\n" % cls.port
        return b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n"

    def test_credentials_and_preemptive_basic_stay_with_https(self):
        base = "https://localhost:%d" % self.port
        status, out, wd = self.run_kivo("--ca-certificate=" + self.certs.ca, "--user=u", "--password=pw",
                                        base + "/a", base + "/c")
        self.assertEqual(status, 0, out)
        basic = "Basic dTpwdw=="
        # The redirect to plain HTTP on the same host and port gets nothing;
        # the next HTTPS URL gets Basic at once, as the challenge taught.
        self.assertEqual(self.seen, [("https", "/a", None), ("https", "/a", basic),
                                     ("http", "/b", None), ("https", "/c", basic)])


if __name__ == "__main__":
    unittest.main()
