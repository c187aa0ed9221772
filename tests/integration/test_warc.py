"""WARC output: every archive a run writes passes the strict checker
(warccheck.py) and is read by warcio.js without a complaint; the CDX index
points at the response records; deduplication writes revisit records; no
password reaches the archive or the index."""

import glob
import gzip
import os
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivotest  # noqa: E402
import warccheck  # noqa: E402
from httpserver import Reply, ScriptedServer  # noqa: E402
from squid import Squid  # noqa: E402

FAST = kivotest.FAST
def cdx_lines(path):
    with open(path) as f:
        return [line.rstrip("\n") for line in f]


class WarcCase(kivotest.KivoTestCase):
    def archives(self, r, pattern="out*.warc*"):
        return sorted(glob.glob(os.path.join(r.cwd, pattern)))

    def check(self, r, pattern="out*.warc*", known_ids=(), passwords=()):
        """The run's archives through both readers; the records."""
        paths = self.archives(r, pattern)
        self.assertTrue(paths, "no archive written: %r" % r)
        records = warccheck.check_files(paths, known_ids=known_ids, passwords=passwords)
        index = warccheck.warcio_cdx(paths)
        # warcio finds the same records at the same places.
        self.assertEqual([(os.path.basename(x.path), x.offset) for x in records],
                         [(e["filename"], int(e["offset"])) for e in index])
        return records

    def exchanges(self, records):
        return [(x.type, x.get("WARC-Target-URI")) for x in records if x.type in ("request", "response", "revisit")]

    def test_plain_download_404_post_and_the_index(self):
        with ScriptedServer() as srv:
            srv.add("/f.txt", Reply(200, body=b"file body\n", headers=[("Content-Type", "text/plain")]))
            srv.add("/form", Reply(200, body=b"posted", headers=[("Content-Type", "text/html; charset=utf-8")]))
            r = self.kivo("--warc-file=out", "--warc-cdx", "--warc-header=operator: tests", "--progress=bar:force",
                          *FAST, srv.url("/f.txt"), srv.url("/missing"))
            self.assertEqual(r.status, 8, r)
            r2 = self.kivo("--warc-file=post", "--post-data=a=1&b=2", *FAST, srv.url("/form"))
            self.assertEqual(r2.status, 0, r2)
        recs = self.check(r)
        self.assertEqual(self.exchanges(recs), [
            ("request", srv.url("/f.txt")), ("response", srv.url("/f.txt")),
            ("request", srv.url("/missing")), ("response", srv.url("/missing"))])
        self.assertEqual([x.type for x in recs[-3:]], ["resource"] * 3)
        info = recs[0].block.decode()
        self.assertIn("operator: tests\r\n", info)
        self.assertIn('kivo-arguments: "--warc-file=out" "--warc-cdx"', info)
        self.assertTrue(recs[2].block.endswith(b"file body\n"))
        self.assertEqual(recs[2].get("WARC-IP-Address"), "127.0.0.1")
        self.assertTrue(recs[4].block.startswith(b"HTTP/1.1 404"))
        self.assertTrue(recs[4].block.endswith(b"\r\n\r\nnot found\n"))
        log = [x for x in recs if x.get("WARC-Target-URI", "").endswith("/kivo.log")][0]
        self.assertIn(b"ERROR 404", log.block)
        # The log copy takes the progress as dots, whatever was asked for: a
        # bar redrawn in place makes no sense in a file.
        self.assertRegex(log.block, rb"\n +0K .*100%")
        self.assertEqual(r.read("f.txt"), b"file body\n")

        # Each index line opens the archive at its response record's member.
        lines = cdx_lines(r.path("out.cdx"))
        self.assertEqual(lines[0], " CDX a b a m s k r M V g u")
        self.assertEqual(len(lines), 3)
        data = r.read("out.warc.gz")
        for line, resp in zip(lines[1:], [recs[2], recs[4]]):
            f = line.split(" ")
            self.assertEqual(len(f), 11)
            self.assertEqual(f[0], resp.get("WARC-Target-URI"))
            self.assertEqual(f[5], resp.get("WARC-Payload-Digest")[5:])
            self.assertEqual(f[10], resp.id)
            self.assertEqual(f[9], "out.warc.gz")
            member = zlib.decompressobj(31).decompress(data[int(f[8]):])
            self.assertTrue(member.startswith(b"WARC/1.0\r\nWARC-Type: response\r\nWARC-Record-ID: " + resp.id.encode()))
        self.assertEqual(lines[1].split(" ")[3:5], ["text/plain", "200"])
        self.assertEqual(lines[2].split(" ")[4], "404")

        post = self.check(r2, "post.warc.gz")
        req = [x for x in post if x.type == "request"][0]
        self.assertTrue(req.block.endswith(b"\r\n\r\na=1&b=2"))
        self.assertIsNotNone(req.get("WARC-Payload-Digest"))

    def test_chunked_response_is_recorded_as_sent(self):
        with ScriptedServer() as srv:
            srv.add("/c", Reply(200, chunks=[b"hello ", b"chunked ", b"world"]))
            srv.add("/cut", Reply(200, raw=b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                              b"5\r\nhello\r\n10\r\nabc"))
            r = self.kivo("--warc-file=out", "--warc-cdx", "-t", "1", srv.url("/c"), srv.url("/cut"))
            self.assertEqual(r.status, 4, r)
        recs = self.check(r)
        resp, cut = [x for x in recs if x.type == "response"]
        self.assertTrue(resp.block.endswith(b"\r\n\r\n6\r\nhello \r\n8\r\nchunked \r\n5\r\nworld\r\n0\r\n\r\n"))
        self.assertEqual(resp.get("WARC-Payload-Digest"), warccheck.sha1_b32(b"hello chunked world"))
        self.assertEqual(r.read("c"), b"hello chunked world")
        # A reply broken off inside a chunk is kept as far as it came,
        # marked, and not indexed.
        self.assertEqual(cut.get("WARC-Truncated"), "disconnect")
        self.assertTrue(cut.block.endswith(b"\r\n\r\n5\r\nhello\r\n10\r\nabc"))
        self.assertEqual(cut.get("WARC-Payload-Digest"), warccheck.sha1_b32(b"helloabc"))
        self.assertEqual(len(cdx_lines(r.path("out.cdx"))), 2)

    def test_a_body_that_does_not_decode_is_archived_as_sent(self):
        bad = gzip.compress(b"a document " * 500)[:-8] + b"NOTCRC32"
        with ScriptedServer() as srv:
            srv.add("/g", Reply(200, body=bad, headers=[("Content-Encoding", "gzip")]))
            r = self.kivo("--warc-file=out", "--warc-cdx", "--compressed", "-t", "1", srv.url("/g"))
            self.assertEqual(r.status, 4, r)
        resp = [x for x in self.check(r) if x.type == "response"][0]
        # Every announced byte came: the record is whole, and indexed.
        self.assertTrue(resp.block.endswith(b"\r\n\r\n" + bad))
        self.assertIsNone(resp.get("WARC-Truncated"))
        self.assertEqual(resp.get("WARC-Payload-Digest"), warccheck.sha1_b32(bad))
        self.assertEqual(len(cdx_lines(r.path("out.cdx"))), 2)

    def test_large_records_compressed_in_pieces_keep_true_digests(self):
        text = b"".join(b"line %d of a long document\r\n" % i for i in range(120000))
        with ScriptedServer() as srv:
            srv.add("/big", Reply(200, body=text))
            srv.add("/bigc", Reply(200, chunks=[text[i:i + 65536] for i in range(0, len(text), 65536)]))
            self.write_cwd("post.bin", text)
            r = self.kivo("--warc-file=out", "--post-file=post.bin", *FAST, srv.url("/big"), srv.url("/bigc"))
            self.assertEqual(r.status, 0, r)
        self.assertGreater(len(text), 3 << 20)
        recs = self.check(r)
        resp = [x for x in recs if x.type == "response"]
        self.assertEqual([len(x.block) > len(text) for x in resp], [True, True])
        self.assertEqual(r.read("bigc"), text)

    def test_redirect_chain_and_a_401_pass_are_all_archived(self):
        with ScriptedServer() as srv:
            srv.add("/a", Reply(301, body=b"moved", headers=[("Location", srv.url("/b"))]))
            srv.add("/b", Reply(302, body=b"", headers=[("Location", "/c")]))
            srv.add("/c", Reply(401, body=b"who are you", headers=[("WWW-Authenticate", 'Basic realm="x"')]),
                    Reply(200, body=b"final"))
            r = self.kivo("--warc-file=out", "--warc-cdx", "--user=u", "--password=sekrit9", *FAST, srv.url("/a"))
            self.assertEqual(r.status, 0, r)
        recs = self.check(r, passwords=["sekrit9"])
        self.assertEqual(self.exchanges(recs), [
            ("request", srv.url("/a")), ("response", srv.url("/a")),
            ("request", srv.url("/b")), ("response", srv.url("/b")),
            ("request", srv.url("/c")), ("response", srv.url("/c")),
            ("request", srv.url("/c")), ("response", srv.url("/c"))])
        self.assertIn(b"Authorization: Basic *****\r\n", recs[7].block)
        lines = cdx_lines(r.path("out.cdx"))
        self.assertEqual([line.split(" ")[6] for line in lines[1:3]], [srv.url("/b"), "/c"])

    def test_a_recursive_run_archives_every_exchange_of_the_traversal(self):
        with ScriptedServer() as srv:
            srv.add("/", Reply(200, body=b'<a href="a.html">a</a><link rel=stylesheet href="s.css">',
                               headers=[("Content-Type", "text/html")]))
            srv.add("/a.html", Reply(200, body=b"<p>leaf</p>", headers=[("Content-Type", "text/html")]))
            srv.add("/s.css", Reply(200, body=b"p{}", headers=[("Content-Type", "text/css")]))
            r = self.kivo("--warc-file=out", "--warc-cdx", "-r", "-l", "2", *FAST, srv.url("/"))
            self.assertEqual(r.status, 0, r)
        recs = self.check(r)
        got = sorted(set(u for t, u in self.exchanges(recs)))
        self.assertEqual(got, sorted(srv.url(p) for p in ("/", "/a.html", "/s.css", "/robots.txt")))
        self.assertEqual(len(cdx_lines(r.path("out.cdx"))), 5)

    def test_resumed_download(self):
        body = bytes(range(256)) * 400
        with ScriptedServer() as srv:
            srv.add("/r", Reply(200, body=body, cut_after=40000),
                    lambda req: Reply(206, body=body[40000:], headers=[
                        ("Content-Range", "bytes 40000-%d/%d" % (len(body) - 1, len(body)))]))
            r = self.kivo("--warc-file=out", "--warc-cdx", *FAST, srv.url("/r"))
            self.assertEqual(r.status, 0, r)
            self.assertEqual(len(cdx_lines(r.path("out.cdx"))), 2)
            self.assertEqual(srv.requests[1].headers.get("range"), "bytes=40000-")
            # -c has no effect: the archive needs the whole exchange.
            self.write_cwd("r2", body[:1000])
            srv.add("/r2", Reply(200, body=body))
            r2 = self.kivo("--warc-file=out2", "-c", *FAST, srv.url("/r2"))
            self.assertEqual(r2.status, 0, r2)
        self.assertEqual(r.read("r"), body)
        recs = self.check(r, "out.warc.gz")
        # The reply cut short is kept as received, marked, and not indexed.
        self.assertEqual([x.type for x in recs[1:5]], ["request", "response", "request", "response"])
        self.assertEqual(recs[2].get("WARC-Truncated"), "disconnect")
        self.assertTrue(recs[2].block.endswith(body[:40000]))
        self.assertIsNone(recs[4].get("WARC-Truncated"))
        self.assertIn(b"HTTP/1.1 206", recs[4].block)
        self.assertIn("--continue will be disabled", r2.err)
        self.assertEqual(r2.read("r2.1"), body)
        recs2 = self.check(r2, "out2.warc.gz")
        self.assertTrue([x for x in recs2 if x.type == "response"][0].block.endswith(body))

    def test_rotation_numbers_files_and_keeps_the_metadata_together(self):
        with ScriptedServer() as srv:
            for n in range(3):
                srv.add("/%d" % n, Reply(200, body=os.urandom(5000)))
            r = self.kivo("--warc-file=out", "--warc-max-size=4k", "--warc-cdx", *FAST,
                          *[srv.url("/%d" % n) for n in range(3)])
            self.assertEqual(r.status, 0, r)
        names = [os.path.basename(p) for p in self.archives(r)]
        self.assertEqual(names[-1], "out-meta.warc.gz")
        self.assertGreater(len(names), 3)
        self.assertTrue(all(n.startswith("out-0") for n in names[:-1]))
        recs = self.check(r)
        meta = [x for x in recs if x.path.endswith("meta.warc.gz")]
        self.assertEqual([x.type for x in meta], ["warcinfo", "resource", "resource", "resource"])
        manifest = meta[1].block.decode().split()
        self.assertEqual(manifest, [x.id for x in recs if x.type == "warcinfo"])
        for line in cdx_lines(r.path("out.cdx"))[1:]:
            f = line.split(" ")
            member = zlib.decompressobj(31).decompress(r.read(f[9])[int(f[8]):])
            self.assertIn(b"WARC-Record-ID: " + f[10].encode(), member[:200])

    def test_a_rotation_that_cannot_open_its_file_fails_the_run_loudly(self):
        with ScriptedServer() as srv:
            srv.add("/1", Reply(200, body=os.urandom(5000)))
            srv.add("/2", Reply(200, body=os.urandom(5000)))
            self.write_cwd("out-00001.warc.gz", "an older run")
            r = self.kivo("--warc-file=out", "--warc-max-size=4k", *FAST, srv.url("/1"), srv.url("/2"))
        self.assertEqual(r.status, 1, r)
        self.assertIn("Error opening WARC file `out-00001.warc.gz'.\nout-00001.warc.gz: File exists\n", r.err)
        self.assertIn("Cannot write to WARC file..", r.err)
        self.assertEqual(r.read("out-00001.warc.gz"), b"an older run")
        recs = warccheck.check_files([r.path("out-00000.warc.gz")])
        self.assertEqual(len(warccheck.warcio_cdx([r.path("out-00000.warc.gz")])), len(recs))
        self.assertEqual(self.exchanges(recs), [("request", srv.url("/1")), ("response", srv.url("/1"))])

    def test_metadata_that_cannot_be_written_at_the_end_fails_the_run(self):
        with ScriptedServer() as srv:
            def plant_meta_file(req):
                self.write_cwd("out-meta.warc.gz", "somebody else's")
                return Reply(200, body=b"data")
            srv.add("/p", plant_meta_file)
            r = self.kivo("--warc-file=out", "--warc-max-size=1M", *FAST, srv.url("/p"))
        self.assertEqual(r.status, 1, r)
        self.assertIn("Error opening WARC file `out-meta.warc.gz'.\nout-meta.warc.gz: File exists\n"
                      "Cannot write to WARC file..\n", r.err)
        self.assertEqual(r.read("out-meta.warc.gz"), b"somebody else's")
        self.assertEqual([x.type for x in self.check(r, "out-0*.warc.gz")], ["warcinfo", "request", "response"])

    def test_dedup_revisits_every_url_of_an_unchanged_payload_and_the_index_grows(self):
        with ScriptedServer() as srv:
            srv.add("/x", Reply(200, body=b"same bytes"))
            srv.add("/y", Reply(200, body=b"same bytes"))
            srv.add("/z", Reply(200, body=b"first"), Reply(200, body=b"second"))
            urls = [srv.url(p) for p in ("/x", "/y", "/z")]
            r1 = self.kivo("--warc-file=out", "--warc-cdx", *FAST, *urls)
            self.assertEqual(r1.status, 0, r1)
            first = self.check(r1)
            os.rename(r1.path("out.warc.gz"), r1.path("first.warc.gz"))
            r2 = self.kivo("--warc-file=out", "--warc-cdx", "--warc-dedup=out.cdx", "-nc", *FAST, *urls)
            self.assertEqual(r2.status, 0, r2)
            # Without digests nothing can match.
            r3 = self.kivo("--warc-file=nod", "--warc-cdx", "--warc-dedup=out.cdx", "--no-warc-digests", *FAST,
                           *urls)
            self.assertEqual(r3.status, 0, r3)
            self.assertIn("Digests are disabled; WARC deduplication will not find duplicate records.", r3.err)
            self.assertEqual([x.type for x in self.check(r3, "nod.warc.gz") if x.type in ("response", "revisit")],
                             ["response"] * 3)
            self.assertEqual([line.split(" ")[5] for line in cdx_lines(r3.path("nod.cdx"))[1:]], ["-"] * 3)
        self.assertIn("Loaded 3 records from CDX.", r2.err)
        firsts = {x.get("WARC-Target-URI"): x for x in first if x.type == "response"}
        second = self.check(r2, "out.warc.gz", known_ids=set(x.id for x in first))
        got = {x.get("WARC-Target-URI"): x for x in second if x.type in ("response", "revisit")}
        for url in urls[:2]:
            self.assertEqual(got[url].type, "revisit")
            self.assertEqual(got[url].get("WARC-Refers-To"), firsts[url].id)
            self.assertEqual(got[url].get("WARC-Payload-Digest"), firsts[url].get("WARC-Payload-Digest"))
        self.assertEqual(got[urls[2]].type, "response")
        lines = cdx_lines(r1.path("out.cdx"))
        # The first run's lines, then the second run's header and its one
        # response: revisits are not indexed.
        self.assertEqual(len(lines), 6)
        self.assertEqual(lines[4], " CDX a b a m s k r M V g u")
        self.assertEqual(lines[5].split(" ")[10], got[urls[2]].id)

    def test_uncompressed_without_digests(self):
        with ScriptedServer() as srv:
            srv.add("/p", Reply(200, body=b"plain"))
            r = self.kivo("--warc-file=out", "--no-warc-compression", "--no-warc-digests", "--no-warc-keep-log",
                          *FAST, srv.url("/p"))
            self.assertEqual(r.status, 0, r)
        self.assertEqual([os.path.basename(p) for p in self.archives(r)], ["out.warc"])
        recs = self.check(r)
        self.assertFalse([x for x in recs if x.get("WARC-Block-Digest") or x.get("WARC-Payload-Digest")])
        self.assertFalse([x for x in recs if x.get("WARC-Target-URI", "").endswith("kivo.log")])

    def test_an_existing_archive_stops_the_run_before_any_request(self):
        with ScriptedServer() as srv:
            srv.add("/p", Reply(200, body=b"plain"))
            self.write_cwd("out.warc.gz", "precious")
            r = self.kivo("--warc-file=out", *FAST, srv.url("/p"))
            self.assertEqual(r.status, 1, r)
            self.assertIn("Could not open WARC file.", r.err)
            self.assertEqual(r.read("out.warc.gz"), b"precious")
            # With rotation, the -meta file the run would end with counts too.
            self.write_cwd("m-meta.warc.gz", "precious")
            r2 = self.kivo("--warc-file=m", "--warc-max-size=1M", *FAST, srv.url("/p"))
            self.assertEqual(r2.status, 1, r2)
            self.assertFalse(r2.exists("m-00000.warc.gz"))
            r3 = self.kivo("--warc-file=d", "--warc-dedup=missing.cdx", *FAST, srv.url("/p"))
            self.assertEqual(r3.status, 1, r3)
            self.assertIn("Could not read CDX file `missing.cdx' for deduplication.", r3.err)
            self.assertFalse(r3.exists("d.warc.gz"))
            # An index that cannot be written to (a full disk).
            self.write_cwd("c.cdx", "")
            r4 = self.kivo("--warc-file=c", "--warc-cdx", *FAST, srv.url("/p"),
                           wrapper=kivotest.private_mounts_wrapper([("/dev/full", r3.path("c.cdx"))]))
            self.assertEqual(r4.status, 1, r4)
            self.assertIn("c.cdx: No space left on device\nCould not open CDX file for output.\n", r4.err)
            self.assertFalse(r4.exists("c.warc.gz"))
            self.assertEqual(srv.requests, [])

    def test_no_password_from_any_source_reaches_archive_index_or_metadata(self):
        challenge = Reply(401, body=b"", headers=[("WWW-Authenticate", 'Basic realm="x"')])
        with ScriptedServer() as srv:
            def auth_then_ok(req):
                return Reply(200, body=b"ok") if "authorization" in req.headers else challenge
            srv.add("/s", auth_then_ok)
            host = "127.0.0.1:%d" % srv.port
            cases = [
                ("url", "pwUrl1", [], "http://user:pwUrl1@%s/s" % host),
                ("option", "pwOpt2", ["--http-user=u", "--http-passwd", "pwOpt2"], None),
                ("abbreviated", "pwAbb3", ["--user=u", "--passw=pwAbb3"], None),
                ("execute", "pwExe4", ["-e", "user=u", "-e", "password=pwExe4"], None),
                ("netrc", "pwNet5", [], None),
                ("startup file", "pwRc6", [], None),
            ]
            for name, pw, args, url in cases:
                with self.subTest(source=name):
                    if name == "netrc":
                        os.chmod(self.write_home(".netrc", "machine 127.0.0.1 login u password %s\n" % pw), 0o600)
                    elif name == "startup file":
                        os.remove(os.path.join(self.home, ".netrc"))
                        self.write_home(".kivorc", "http_user = u\nhttp_password = %s\n" % pw)
                    base = "a" + str(cases.index((name, pw, args, url)))
                    r = self.kivo("--warc-file=" + base, "--warc-cdx", "-d", *args, *FAST, url or srv.url("/s"))
                    self.assertEqual(r.status, 0, r)
                    recs = self.check(r, base + ".warc.gz", passwords=[pw])
                    self.assertIn(b"Authorization: Basic *****", [x for x in recs if x.type == "request"][-1].block)
                    everything = b"".join(x.block for x in recs) + r.read(base + ".cdx")
                    self.assertNotIn(pw.encode(), everything)
                    # One fixed mask, which does not give the length away.
                    args_line = recs[0].block.split(b"kivo-arguments: ")[1].split(b"\r\n")[0]
                    self.assertEqual(b"*password*" in args_line, name not in ("netrc", "startup file"), args_line)
                    self.assertNotIn(b"*" * len(pw), args_line)

    def test_through_squid_with_proxy_credentials(self):
        proxy = Squid(users={"pxuser": "pxSecret7"})
        proxy.start()
        self.addCleanup(proxy.stop)
        with ScriptedServer() as srv:
            srv.add("/p", Reply(200, body=b"via proxy", headers=[("Content-Type", "text/plain")]))
            r = self.kivo("--warc-file=out", "--warc-cdx", "-e", "http_proxy=http://pxuser:pxSecret7@127.0.0.1:%d/"
                          % proxy.port, *FAST, srv.url("/p"))
            self.assertEqual(r.status, 0, r)
        recs = self.check(r, passwords=["pxSecret7"])
        req, resp = [x for x in recs if x.type in ("request", "response")]
        self.assertEqual(req.get("WARC-Target-URI"), srv.url("/p"))
        self.assertIsNone(req.get("WARC-IP-Address"))
        self.assertTrue(req.block.startswith(b"GET " + srv.url("/p").encode() + b" HTTP/1.1\r\n"))
        self.assertIn(b"Proxy-Authorization: Basic *****\r\n", req.block)
        self.assertTrue(resp.block.endswith(b"via proxy"))
        self.assertNotIn(b"pxSecret7", r.read("out.cdx"))


if __name__ == "__main__":
    kivotest.main()
