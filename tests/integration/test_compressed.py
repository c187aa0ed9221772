"""--compressed: gzip and deflate asked for and decoded while saving. The
decoded document is what is saved, scanned for links and converted; the WARC
copy keeps the bytes as sent; a resumed download asks for no encoding; a body
that does not decode is a read error, never a complete file."""

import gzip
import os
import shutil
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import warccheck  # noqa: E402
from httpserver import Reply, ServerCase, run_kivo  # noqa: E402
from nginx import Nginx  # noqa: E402

FAST = ["--tries=1", "--read-timeout=5"]


def deflate(data, wbits):
    c = zlib.compressobj(9, zlib.DEFLATED, wbits)
    return c.compress(data) + c.flush()


class AgainstNginx(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp()
        cls.root = os.path.join(cls.work, "root")
        site = os.path.join(cls.root, "site")
        os.makedirs(site)
        os.chmod(cls.work, 0o755)
        cls.nginx = Nginx(cls.work, """
        server {
            listen 127.0.0.1:{port};
            root %s;
            types { text/html html; text/css css; image/png png; }
            location /site/ { gzip on; gzip_min_length 1; gzip_types text/css; }
        }""" % cls.root)
        cls.nginx.start()
        cls.base = "http://127.0.0.1:%d/site/" % cls.nginx.port
        cls.files = {
            # The absolute link is one that -k rewrites.
            "index.html": ('<html><head><link rel="stylesheet" href="style.css"></head><body>\n'
                           '<a href="b.html">b</a> <a href="%sc.html">c</a>\n%s</body></html>\n'
                           % (cls.base, "<p>compress me</p>\n" * 3000)).encode(),
            "b.html": b"<html><body>" + b"page b " * 500 + b"</body></html>\n",
            "c.html": b"<html><body>" + b"page c " * 500 + b"</body></html>\n",
            "style.css": b"body { background: url(img.png) }\n" + b"p { color: red }\n" * 200,
            "img.png": os.urandom(5000),
        }
        for name, data in cls.files.items():
            with open(os.path.join(site, name), "wb") as f:
                f.write(data)

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def kivo(self, *args):
        return run_kivo(FAST + list(args), self.dir, timeout=120)

    def test_decoded_documents_are_saved_scanned_and_converted_while_warc_keeps_gzip(self):
        r = self.kivo("--compressed", "-r", "-np", "-nH", "--cut-dirs=1", "-k", "-S",
                      "--warc-file=arch", "--no-warc-compression", self.base + "index.html")
        self.assertEqual(r.rc, 0, r.log)
        self.assertIn("Content-Encoding: gzip", r.log)
        for name, data in self.files.items():
            with open(os.path.join(self.dir, name), "rb") as f:
                saved = f.read()
            if name == "index.html":
                # Converted: the absolute link now points at the local copy.
                self.assertIn(b'<a href="c.html">c</a>', saved)
                self.assertEqual(saved.replace(b'href="c.html"', b'href="%sc.html"' % self.base.encode()), data)
            else:
                self.assertEqual(saved, data, name)
        records = warccheck.check_files([os.path.join(self.dir, "arch.warc")])
        encoded = 0
        for rec in records:
            if rec.type == "request":
                self.assertIn(b"\r\nAccept-Encoding: gzip, deflate\r\n", rec.block)
            name = rec.get("WARC-Target-URI", "").rsplit("/", 1)[-1]
            if rec.type != "response" or name not in self.files:
                continue
            head, _ = rec.http_head_and_body()
            payload = warccheck.http_payload(rec)
            if warccheck.http_header(head, "Content-Encoding") == ["gzip"]:
                encoded += 1
                self.assertEqual(gzip.decompress(payload), self.files[name])
            else:
                self.assertEqual(payload, self.files[name])
        # Every page and the style sheet came encoded; the image did not.
        self.assertEqual(encoded, 4, r.log)

    def test_resumed_download_asks_for_no_encoding(self):
        whole = self.files["b.html"]
        with open(os.path.join(self.dir, "b.html"), "wb") as f:
            f.write(whole[:1000])
        r = self.kivo("--compressed", "-c", "-d", self.base + "b.html")
        self.assertEqual(r.rc, 0, r.log)
        self.assertIn("Range: bytes=1000-", r.log)
        self.assertNotIn("Accept-Encoding", r.log)
        with open(os.path.join(self.dir, "b.html"), "rb") as f:
            self.assertEqual(f.read(), whole)


class AgainstScriptedServer(ServerCase):
    DOC = b"".join(b"line %d of the document\n" % i for i in range(4000))

    def kivo(self, *args):
        return run_kivo(FAST + list(args), self.dir)

    def saved(self, name="f"):
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read()

    def test_each_coding_is_decoded(self):
        gz = gzip.compress(self.DOC)
        half = len(self.DOC) // 2
        cases = [
            ("gzip", "gzip", gz, None),
            ("x-gzip in capitals", "X-GZIP", gz, None),
            ("gzip chunked", "gzip", None, [gz[i:i + 700] for i in range(0, len(gz), 700)]),
            ("two gzip members", "gzip", gzip.compress(self.DOC[:half]) + gzip.compress(self.DOC[half:]), None),
            ("deflate with zlib header", "deflate", deflate(self.DOC, 15), None),
            ("raw deflate", "deflate", deflate(self.DOC, -15), None),
            ("identity", "identity", self.DOC, None),
        ]
        for name, coding, body, chunks in cases:
            with self.subTest(name):
                self.srv.add("/f", Reply(200, body=body or b"", chunks=chunks,
                                         headers=[("Content-Encoding", coding)]))
                r = self.kivo("--compressed", "-O", "f", self.srv.url("/f"))
                self.assertEqual(r.rc, 0, r.log)
                self.assertEqual(self.saved(), self.DOC)
                self.assertEqual(self.srv.requests[-1].headers.get("accept-encoding"), "gzip, deflate")

    def test_off_by_default_and_an_unknown_coding_is_saved_as_it_came(self):
        gz = gzip.compress(self.DOC)
        self.srv.add("/f", Reply(200, body=gz, headers=[("Content-Encoding", "gzip")]))
        self.srv.add("/br", Reply(200, body=b"\x8b\x00not really", headers=[("Content-Encoding", "br")]))
        for args, path, want in ((["--compressed", "--no-compressed"], "/f", gz),
                                 (["-e", "compressed=off"], "/f", gz),
                                 (["--compressed"], "/br", b"\x8b\x00not really")):
            with self.subTest(args=args, path=path):
                r = self.kivo(*args, "-O", "f", self.srv.url(path))
                self.assertEqual(r.rc, 0, r.log)
                self.assertEqual(self.saved(), want)
                if "--compressed" not in args:
                    self.assertNotIn("accept-encoding", self.srv.requests[-1].headers)

    def test_body_that_does_not_decode_is_a_read_error(self):
        gz = gzip.compress(self.DOC)
        bad_crc = bytearray(gz)
        bad_crc[-8] ^= 0xff
        cases = [
            ("garbage after the gzip header", gz[:10] + b"\xff" * 500, "corrupt gzip data"),
            ("stream cut short, framing complete", gz[:len(gz) // 2], "compressed data cut short"),
            ("wrong check value", bytes(bad_crc), "corrupt gzip data"),
            ("no gzip at all", self.DOC, "corrupt gzip data"),
        ]
        for name, body, why in cases:
            with self.subTest(name):
                self.srv.add("/f", Reply(200, body=body, headers=[("Content-Encoding", "gzip")]))
                r = self.kivo("--compressed", self.srv.url("/f"))
                self.assertEqual(r.rc, 4, r.log)
                self.assertRegex(r.log, r"Read error at byte \d+ \(%s\)\." % why)
                self.assertNotIn("saved", r.log)
                self.assertIn("Giving up.", r.log)

    def test_after_data_that_does_not_decode_the_next_try_starts_over(self):
        # The whole document decodes before the check value shows it bad:
        # those bytes are no prefix to resume from.
        gz = bytearray(gzip.compress(self.DOC))
        gz[-8] ^= 0xff
        self.srv.add("/f", Reply(200, body=bytes(gz), headers=[("Content-Encoding", "gzip")]),
                     Reply(200, body=gzip.compress(self.DOC), headers=[("Content-Encoding", "gzip")]))
        r = self.kivo("--compressed", "--tries=2", "--waitretry=0", self.srv.url("/f"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertEqual(self.saved(), self.DOC)
        again = self.srv.requests[1]
        self.assertNotIn("range", again.headers)
        self.assertEqual(again.headers.get("accept-encoding"), "gzip, deflate")

    def test_cut_stream_is_resumed_from_the_decoded_bytes_without_encoding(self):
        gz = gzip.compress(self.DOC)

        def reply(req):
            rng = req.headers.get("range")
            if rng:
                start = int(rng.split("=")[1].rstrip("-"))
                return Reply(206, body=self.DOC[start:], headers=[
                    ("Content-Range", "bytes %d-%d/%d" % (start, len(self.DOC) - 1, len(self.DOC)))])
            return Reply(200, body=gz[:len(gz) // 2], headers=[("Content-Encoding", "gzip")])

        # A server that sends gzip uninvited to the resumed request: the
        # bytes the file has are skipped in the decoded document.
        def uninvited(req):
            return Reply(200, body=gz, headers=[("Content-Encoding", "gzip")])

        # The first reply was not encoded: the encoded length of the second
        # is no sign of another version of the document.
        def plain_cut(req):
            return Reply(200, body=self.DOC, cut_after=len(self.DOC) // 3)

        for name, first, second in (("range honoured", reply, reply), ("gzip again", reply, uninvited),
                                    ("plain, then gzip", plain_cut, uninvited)):
            with self.subTest(name):
                del self.srv.requests[:]
                self.srv.add("/f", first, second)
                r = self.kivo("--compressed", "--tries=2", "--waitretry=0", self.srv.url("/f"))
                self.assertEqual(r.rc, 0, r.log)
                self.assertEqual(self.saved(), self.DOC)
                first, again = self.srv.requests
                self.assertEqual(first.headers.get("accept-encoding"), "gzip, deflate")
                self.assertNotIn("accept-encoding", again.headers)
                self.assertRegex(again.headers.get("range", ""), r"^bytes=[1-9]\d*-$")
                self.assertNotIn("another version", r.log)
                os.remove(os.path.join(self.dir, "f"))


if __name__ == "__main__":
    unittest.main()
