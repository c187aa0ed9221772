"""HTTP downloads through build/kivo against a scripted local server."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpserver import Reply, ScriptedServer, ServerCase, run_kivo  # noqa: E402
from kivotest import free_port  # noqa: E402

FAST = ["-e", "tries=2", "-e", "waitretry=0", "-e", "readtimeout=2"]


class HttpCase(ServerCase):
    def kivo(self, *args, **kw):
        return run_kivo(FAST + list(args), self.dir, **kw)

    def path(self, name):
        return os.path.join(self.dir, name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)


class PlainDownloads(HttpCase):
    def test_download_saves_under_url_name_with_log_lines(self):
        body = os.urandom(20000)
        self.srv.add("/dir/file.bin", Reply(200, body=body, headers=[("Content-Type", "application/x-thing")]))
        r = self.kivo(self.srv.url("/dir/file.bin"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertEqual(self.read("file.bin"), body)
        self.assertIn("Saving to: `file.bin'", r.log)
        self.assertIn("`file.bin' saved [20000/20000]", r.log)
        self.assertIn("Length: 20000 (20K) [application/x-thing]", r.log)
        req = self.srv.requests[0]
        self.assertEqual(req.request_line, "GET /dir/file.bin HTTP/1.1")
        self.assertEqual([n for n, _ in req.header_list if n], ["User-Agent", "Accept", "Host", "Connection"])
        self.assertEqual(req.headers["host"], "127.0.0.1:%d" % self.srv.port)
        self.assertEqual(req.headers["connection"], "Keep-Alive")
        self.assertTrue(req.headers["user-agent"].startswith("Kivo/"))

    def test_local_name_options(self):
        host = "127.0.0.1:%d" % self.srv.port
        cases = [
            ([], "c.txt"),
            (["-x"], host + "/a/b/c.txt"),
            (["-x", "-nH"], "a/b/c.txt"),
            (["-x", "-nH", "--cut-dirs=1"], "b/c.txt"),
            (["-x", "--protocol-directories"], "http/" + host + "/a/b/c.txt"),
            (["-P", "pre"], "pre/c.txt"),
        ]
        self.srv.add("/a/b/c.txt", Reply(200, body=b"c"))
        for args, name in cases:
            with self.subTest(args=args):
                sub = tempfile.mkdtemp(dir=self.dir)
                r = run_kivo(FAST + args + [self.srv.url("/a/b/c.txt")], sub)
                self.assertEqual(r.rc, 0, r.log)
                with open(os.path.join(sub, name), "rb") as f:
                    self.assertEqual(f.read(), b"c")
                self.assertIn("Saving to: `%s'" % name, r.log)
        self.srv.add("/dir/", Reply(200, body=b"index"))
        r = self.kivo("--default-page=home.htm", self.srv.url("/dir/"))
        self.assertEqual(self.read("home.htm"), b"index")

    def test_delete_after_unlink_and_server_time(self):
        lm = "Sun, 06 Nov 1994 08:49:37 GMT"
        self.srv.add("/t", Reply(200, body=b"t", headers=[("Last-Modified", lm)]))
        r = self.kivo("--delete-after", self.srv.url("/t"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertIn("Removing t.", r.log)
        self.assertFalse(os.path.exists(self.path("t")))
        r = self.kivo("--no-use-server-timestamps", self.srv.url("/t"))
        self.assertGreater(os.stat(self.path("t")).st_mtime, 784111777 + 86400)
        # --unlink removes the old file first: a hard link to it keeps the old bytes.
        os.link(self.path("t"), self.path("link"))
        self.srv.add("/t", Reply(200, body=b"new", headers=[("Last-Modified", lm)]))
        r = self.kivo("--unlink", "-x", "-nH", self.srv.url("/t"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertEqual(self.read("t"), b"new")
        self.assertEqual(self.read("link"), b"t")

    def test_existing_file_gets_a_numbered_name(self):
        self.write("f.txt", b"old")
        self.write("f.txt.1", b"older")
        self.srv.add("/f.txt", Reply(200, body=b"new"))
        r = self.kivo(self.srv.url("/f.txt"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertEqual(self.read("f.txt"), b"old")
        self.assertEqual(self.read("f.txt.2"), b"new")

    def test_no_clobber_makes_no_request(self):
        self.write("f.txt", b"old")
        r = self.kivo("-e", "noclobber=on", self.srv.url("/f.txt"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertIn("File `f.txt' already there; not retrieving.", r.log)
        self.assertEqual(self.srv.requests, [])
        self.assertEqual(self.read("f.txt"), b"old")

    def test_chunked_reply_is_decoded(self):
        self.srv.add("/c", Reply(200, chunks=[b"hello ", b"chunked ", b"world"]))
        r = self.kivo(self.srv.url("/c"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertEqual(self.read("c"), b"hello chunked world")
        self.assertIn("saved [19]", r.log)

    def test_output_document_to_stdout(self):
        self.srv.add("/o", Reply(200, body=b"to stdout"))
        r = self.kivo("-e", "outputdocument=-", self.srv.url("/o"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertEqual(r.out, b"to stdout")
        self.assertIn("written to stdout", r.log)
        self.assertEqual(os.listdir(self.dir), [])

    def test_output_document_file_collects_every_url(self):
        self.srv.add("/a", Reply(200, body=b"A"))
        self.srv.add("/b", Reply(200, body=b"B"))
        r = self.kivo("-e", "outputdocument=all.txt", self.srv.url("/a"), self.srv.url("/b"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertEqual(self.read("all.txt"), b"AB")
        self.assertIn("FINISHED --", r.log)
        self.assertIn("Downloaded: 2 files", r.log)

    def test_keep_alive_reuses_one_connection(self):
        for p in ("/1", "/2", "/3"):
            self.srv.add(p, Reply(200, body=p.encode() * 100))
        r = self.kivo(*[self.srv.url(p) for p in ("/1", "/2", "/3")])
        self.assertEqual(r.rc, 0, r.log)
        self.assertEqual(self.srv.connections, 1)
        self.assertEqual(len(self.srv.requests), 3)
        self.assertIn("Reusing existing connection to 127.0.0.1:%d." % self.srv.port, r.log)

    def test_names_of_one_address_share_the_connection(self):
        self.srv.add("/x", Reply(200, body=b"x"))
        urls = ["http://%s:%d/x" % (name, self.srv.port) for name in ("a.test", "b.test")]
        r = self.kivo("-O", "/dev/null", *urls, hosts={"a.test": "127.0.0.1", "b.test": "127.0.0.1"})
        self.assertEqual(r.rc, 0, r.log)
        self.assertEqual(self.srv.connections, 1)
        self.assertEqual([q.headers["host"] for q in self.srv.requests],
                         ["a.test:%d" % self.srv.port, "b.test:%d" % self.srv.port])

    def test_connection_not_reused_after_unknown_length_or_http10(self):
        self.srv.add("/u", Reply(200, body=b"x", length=False, close=True))
        self.srv.add("/v", Reply(200, body=b"y", version="HTTP/1.0"))
        self.srv.add("/w", Reply(200, body=b"z"))
        r = self.kivo(self.srv.url("/u"), self.srv.url("/v"), self.srv.url("/w"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertEqual(self.srv.connections, 3)
        self.assertEqual(self.read("u") + self.read("v") + self.read("w"), b"xyz")

    def test_server_response_is_printed_with_escapes(self):
        self.srv.add("/s", Reply(200, body=b"ok", headers=[("X-Evil", "a\x1b[31mred")]))
        r = self.kivo("-e", "serverresponse=on", self.srv.url("/s"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertIn("  HTTP/1.1 200 OK", r.log)
        self.assertIn("  X-Evil: a", r.log)
        self.assertNotIn("\x1b", r.log)
        r = self.kivo("-d", "-O", "/dev/null", self.srv.url("/s"))
        self.assertIn("---response begin---", r.log)
        self.assertNotIn("\x1b", r.log)

    def test_save_headers_puts_head_before_body(self):
        self.srv.add("/h", Reply(200, body=b"BODY"))
        r = self.kivo("-e", "saveheaders=on", self.srv.url("/h"))
        self.assertEqual(r.rc, 0, r.log)
        data = self.read("h")
        self.assertTrue(data.startswith(b"HTTP/1.1 200 OK\r\n"))
        self.assertTrue(data.endswith(b"\r\n\r\nBODY"))

    def test_hundred_continue_is_skipped(self):
        self.srv.add("/c", Reply(raw=b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"))
        r = self.kivo(self.srv.url("/c"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertEqual(self.read("c"), b"ok")


class Failures(HttpCase):
    def test_not_found_is_exit_8_and_unresolvable_host_wins_with_4(self):
        r = self.kivo(self.srv.url("/missing"))
        self.assertEqual(r.rc, 8, r.log)
        self.assertIn("ERROR 404: Not Found.", r.log)
        self.assertFalse(os.path.exists(self.path("missing")))
        r = self.kivo(self.srv.url("/missing"), "http://nosuchhost.invalid/x", hosts={})
        self.assertEqual(r.rc, 4, r.log)

    def test_refused_connection_is_retried_only_when_asked(self):
        port = free_port()  # nothing listens there now
        url = "http://127.0.0.1:%d/x" % port
        r = self.kivo("--tries=3", url)
        self.assertEqual(r.rc, 4, r.log)
        self.assertEqual(r.log.count("Connecting to"), 1, r.log)
        r = self.kivo("--tries=2", "--retry-connrefused", url)
        self.assertEqual(r.rc, 4, r.log)
        self.assertEqual(r.log.count("Connecting to"), 2, r.log)
        self.assertIn("Giving up.", r.log)

    def test_unparsable_url_is_reported_and_run_goes_on(self):
        self.srv.add("/ok", Reply(200, body=b"fine"))
        r = self.kivo("http://[::1", self.srv.url("/ok"))
        self.assertEqual(r.rc, 1, r.log)
        self.assertRegex(r.log, r"http://\[::1: [^\n]+\.\n")
        self.assertEqual(self.read("ok"), b"fine")

    def test_utf8_form_falls_back_to_raw_bytes_only_when_they_differ(self):
        url = self.srv.url("/caf").encode() + b"\xc3\xa9"
        run = lambda *a: run_kivo(FAST + list(a), self.dir)
        r = run("--local-encoding=iso-8859-1", url)
        self.assertEqual(r.rc, 8, r.log)
        self.assertEqual([q.target for q in self.srv.requests], ["/caf%C3%83%C2%A9", "/caf%C3%A9"])
        self.srv.requests.clear()
        r = run("--local-encoding=utf-8", url)
        self.assertEqual(r.rc, 8, r.log)
        self.assertEqual([q.target for q in self.srv.requests], ["/caf%C3%A9"])

    def test_failure_after_a_redirection_falls_back_at_most_once(self):
        # The redirection re-arms the UTF-8 form; falling back again each
        # time would replay the chain until the redirection limit.
        self.srv.add("/r", Reply(302, headers=[("Location", "/caf\u00e9")]))
        for args, requested in (([], ["/r", "/caf%E9"]),
                                (["--local-encoding=iso-8859-1"], ["/r", "/caf%C3%A9"])):
            with self.subTest(args=args):
                self.srv.requests.clear()
                r = self.kivo(*args, self.srv.url("/r"))
                self.assertEqual(r.rc, 8, r.log)
                self.assertEqual([q.target for q in self.srv.requests], requested)
                self.assertIn("ERROR 404: Not Found.", r.log)
                self.assertNotIn("redirections exceeded", r.log)

    def test_cut_body_is_resumed_with_range(self):
        body = bytes(range(256)) * 40
        self.srv.add("/f", Reply(200, body=body, cut_after=5000),
                     lambda req: Reply(206, body=body[5000:],
                                       headers=[("Content-Range", "bytes 5000-%d/%d" % (len(body) - 1, len(body)))]))
        r = self.kivo(self.srv.url("/f"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertEqual(self.read("f"), body)
        self.assertIn("Connection closed at byte 5000.", r.log)
        self.assertIn("Retrying.", r.log)
        self.assertEqual(self.srv.requests[1].headers["range"], "bytes=5000-")
        self.assertIn("saved [10240/10240]", r.log)

    def test_resume_point_survives_a_try_without_data(self):
        body = b"0123456789" * 1000
        self.srv.add("/f", Reply(200, body=body, cut_after=4000), Reply(raw=b""),
                     Reply(206, body=body[4000:], headers=[("Content-Range", "bytes 4000-9999/10000")]))
        r = self.kivo("--tries=3", self.srv.url("/f"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertIn("No data received.", r.log)
        self.assertEqual(self.srv.requests[2].headers.get("range"), "bytes=4000-")
        self.assertEqual(self.read("f"), body)

    def test_unlimited_tries_keep_going(self):
        self.srv.add("/f", Reply(raw=b""), Reply(raw=b""), Reply(raw=b""), Reply(raw=b""), Reply(200, body=b"at last"))
        r = self.kivo("--tries=inf", self.srv.url("/f"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertEqual(len(self.srv.requests), 5)
        self.assertIn("(try: 5)", r.log)
        self.assertEqual(self.read("f"), b"at last")

    def test_body_always_cut_fails_and_keeps_partial_file(self):
        self.srv.add("/f", Reply(200, body=b"x" * 1000, cut_after=300))
        r = self.kivo(self.srv.url("/f"))
        self.assertEqual(r.rc, 4, r.log)
        self.assertIn("Giving up.", r.log)
        self.assertNotIn("saved", r.log)
        self.assertEqual(len(self.read("f")), 300)

    def test_garbage_and_oversized_heads_fail_cleanly(self):
        cases = [
            ("/garbage", Reply(raw=b"HTTPnonsense here\r\n\r\n"), "Malformed status line"),
            ("/longline", Reply(raw=b"HTTP/1.1 200 OK\r\nX: " + b"a" * 100000 + b"\r\n\r\n"), "Read error"),
            ("/longhead", Reply(raw=b"HTTP/1.1 200 OK\r\n" + b"X: y\r\n" * 20000 + b"\r\n"), "Read error"),
            ("/empty", Reply(raw=b""), "No data received."),
        ]
        for path, reply, text in cases:
            with self.subTest(path=path):
                self.srv.add(path, reply)
                r = self.kivo(self.srv.url(path))
                self.assertEqual(r.rc, 4, r.log)
                self.assertIn(text, r.log)
                self.assertFalse(os.path.exists(self.path(path[1:])))

    def test_bad_lengths_and_chunk_sizes(self):
        cases = [
            # A negative or non-numeric length counts as unknown: read to the end.
            ("/neg", Reply(200, body=b"abc", length="-5", close=True), 0, b"abc"),
            ("/word", Reply(200, body=b"abc", length="12abc", close=True), 0, b"abc"),
            # A length larger than what comes is a short read, never complete.
            ("/long", Reply(200, body=b"abc", length=10, close=True), 4, b"abc"),
            ("/huge", Reply(200, body=b"abc", length="99999999999999999999999", close=True), 0, b"abc"),
            # Chunk sizes that overflow or are not hexadecimal are read errors.
            ("/chunkbig", Reply(raw=b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                    b"fffffffffffffffffffff\r\nabc\r\n0\r\n\r\n"), 4, None),
            ("/chunkbad", Reply(raw=b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n"), 4, None),
            ("/chunkcut", Reply(raw=b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"), 4, None),
        ]
        for path, reply, rc, data in cases:
            with self.subTest(path=path):
                self.srv.add(path, reply)
                r = self.kivo(self.srv.url(path))
                self.assertEqual(r.rc, rc, r.log)
                if rc:
                    self.assertNotIn("saved", r.log)
                if data is not None:
                    self.assertEqual(self.read(path[1:]), data)

    def test_line_break_in_url_never_splits_the_request(self):
        self.srv.add("/a%0D%0AX-Injected:%20yes", Reply(200, body=b"x"))
        r = self.kivo(self.srv.url("/a\r\nX-Injected: yes"))
        for req in self.srv.requests:
            self.assertNotIn("x-injected", req.headers)
            self.assertEqual(req.raw.count(b"\r\n\r\n"), 1)


class RequestOptions(HttpCase):
    def test_options_shape_the_request_head(self):
        self.write("form.txt", b"from a file")
        cases = [
            (["--referer=http://ref.example/"], "referer", "http://ref.example/"),
            (["--header=X-One: 1", "--header=Accept: text/html"], "accept", "text/html"),
            (["--header=Host: other.example"], "host", "other.example"),
            (["--user-agent=Robot/2"], "user-agent", "Robot/2"),
            (["--user-agent="], "user-agent", None),
            (["--no-cache"], "pragma", "no-cache"),
            (["--no-http-keep-alive"], "connection", "Close"),
            (["--post-file=form.txt"], "content-length", "11"),
        ]
        for args, header, value in cases:
            with self.subTest(args=args):
                self.srv.requests.clear()
                self.srv.add("/r", Reply(200, body=b"x"))
                r = self.kivo("-O", "/dev/null", *(args + [self.srv.url("/r")]))
                self.assertEqual(r.rc, 0, r.log)
                self.assertEqual(self.srv.requests[0].headers.get(header), value)
        self.assertEqual(self.srv.requests[0].body, b"from a file")
        self.assertEqual(self.srv.requests[0].method, "POST")

    def test_header_order_with_range_and_no_cache(self):
        self.write("f", b"x" * 1000)
        self.srv.add("/f", Reply(206, body=b"y", headers=[("Content-Range", "bytes 1000-1000/1001")]))
        r = self.kivo("-c", "--no-cache", "--referer=http://r/", self.srv.url("/f"))
        self.assertEqual(r.rc, 0, r.log)
        names = [n for n, _ in self.srv.requests[0].header_list if n]
        self.assertEqual(names, ["Referer", "Cache-Control", "Pragma", "Range", "User-Agent", "Accept", "Host",
                                 "Connection"])

    def test_adjust_extension(self):
        self.srv.add("/index.php", Reply(200, body=b"<p>", headers=[("Content-Type", "text/html; charset=utf-8")]))
        self.srv.add("/style", Reply(200, body=b"p{}", headers=[("Content-Type", "TEXT/CSS")]))
        self.srv.add("/page.HTM", Reply(200, body=b"<p>", headers=[("Content-Type", "text/html")]))
        self.write("index.php.html", b"old")
        r = self.kivo("-E", self.srv.url("/index.php"), self.srv.url("/style"), self.srv.url("/page.HTM"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertEqual(self.read("index.php.1.html"), b"<p>")
        self.assertEqual(self.read("style.css"), b"p{}")
        self.assertEqual(self.read("page.HTM"), b"<p>")

    def test_no_clobber_keeps_the_file_an_added_extension_names(self):
        # The name is checked before the reply says HTML; the .html name
        # that -E makes then must not overwrite what -nc promised to keep.
        self.srv.add("/page.php", Reply(200, body=b"<p>new", headers=[("Content-Type", "text/html")]))
        self.write("page.php.html", b"kept")
        r = self.kivo("-E", "-nc", self.srv.url("/page.php"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertIn("File `page.php.html' already there; not retrieving.", r.log)
        self.assertEqual(self.read("page.php.html"), b"kept")
        self.assertEqual(sorted(os.listdir(self.dir)), ["page.php.html"])
        # A body cut short still resumes into the file -E named on the first try.
        body = b"<p>" + b"x" * 3000
        self.srv.add("/cut.php", Reply(200, body=body, headers=[("Content-Type", "text/html")], cut_after=1000),
                     Reply(206, body=body[1000:], headers=[("Content-Type", "text/html"),
                                                          ("Content-Range", "bytes 1000-3002/3003")]))
        r = self.kivo("-E", "-nc", self.srv.url("/cut.php"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertEqual(self.read("cut.php.html"), body)

    def test_content_on_error_and_ignore_length(self):
        self.srv.add("/e", Reply(404, body=b"error page"))
        r = self.kivo("--content-on-error", self.srv.url("/e"))
        self.assertEqual(r.rc, 8, r.log)
        self.assertEqual(self.read("e"), b"error page")
        self.srv.add("/l", Reply(200, body=b"all of it", length=3, close=True))
        r = self.kivo("--ignore-length", self.srv.url("/l"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertIn("Length: ignored", r.log)
        self.assertEqual(self.read("l"), b"all of it")

    def test_http09_only_on_a_fresh_connection(self):
        self.srv.add("/old", Reply(raw=b"just bytes, no head"))
        r = self.kivo(self.srv.url("/old"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertEqual(self.read("old"), b"just bytes, no head")
        # On a kept connection, stray bytes never pass for a document.
        self.srv.add("/a", Reply(200, body=b"a"))
        self.srv.add("/b", Reply(raw=b"garbage after keep-alive", keep=True))
        r = self.kivo("--tries=1", self.srv.url("/a"), self.srv.url("/b"))
        self.assertEqual(r.rc, 4, r.log)
        self.assertFalse(os.path.exists(self.path("b")))

    def test_no_body_replies_keep_the_connection(self):
        self.srv.add("/n", Reply(204, body=b"", length=False))
        self.srv.add("/m", Reply(200, body=b"m"))
        self.srv.add("/both", Reply(raw=b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n"
                                        b"3\r\nabc\r\n0\r\n\r\n", keep=True))
        r = self.kivo(self.srv.url("/n"), self.srv.url("/m"), self.srv.url("/both"), self.srv.url("/m"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertEqual(self.read("both"), b"abc")
        self.assertEqual([q.connection for q in self.srv.requests], [1, 1, 1, 2])
        # The 204 is an empty document: the file its "saved" line names is there.
        self.assertIn("`n' saved [0/0]", r.log)
        self.assertEqual(self.read("n"), b"")

    def test_quota_stops_the_input_file(self):
        for p in ("/q1", "/q2", "/q3"):
            self.srv.add(p, Reply(200, body=b"z" * 3000))
        self.write("list", ("\n".join(self.srv.url(p) for p in ("/q1", "/q2", "/q3")) + "\n").encode())
        r = self.kivo("--quota=4000", "-i", "list")
        self.assertEqual([q.path for q in self.srv.requests], ["/q1", "/q2"])
        self.assertIn("Download quota of 3.9K EXCEEDED!", r.log)


class Redirections(HttpCase):
    def test_chain_is_followed_and_named_after_requested_url(self):
        self.srv.add("/start", Reply(301, headers=[("Location", "/middle")]))
        self.srv.add("/middle", Reply(302, headers=[("Location", self.srv.url("/end.txt"))]))
        self.srv.add("/end.txt", Reply(200, body=b"the end"))
        r = self.kivo(self.srv.url("/start"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertEqual(self.read("start"), b"the end")
        self.assertIn("Location: /middle [following]", r.log)
        self.assertEqual([q.path for q in self.srv.requests], ["/start", "/middle", "/end.txt"])

    def test_trust_server_names_uses_final_name_but_never_a_dot_name(self):
        self.srv.add("/a", Reply(302, headers=[("Location", "/final.txt")]))
        self.srv.add("/final.txt", Reply(200, body=b"F"))
        self.srv.add("/b", Reply(302, headers=[("Location", "/.hidden")]))
        self.srv.add("/.hidden", Reply(200, body=b"H"))
        r = self.kivo("-e", "trustservernames=on", self.srv.url("/a"), self.srv.url("/b"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertEqual(self.read("final.txt"), b"F")
        self.assertEqual(self.read("b"), b"H")
        self.assertFalse(os.path.exists(self.path(".hidden")))

    def test_loop_stops_past_max_redirect(self):
        self.srv.add("/loop", Reply(302, headers=[("Location", "/loop")]))
        r = self.kivo("-e", "maxredirect=3", self.srv.url("/loop"))
        self.assertEqual(r.rc, 8, r.log)
        self.assertIn("3 redirections exceeded.", r.log)
        self.assertEqual(len(self.srv.requests), 4)
        r = self.kivo("-e", "maxredirect=0", self.srv.url("/loop"))
        self.assertEqual(r.rc, 8, r.log)
        self.assertIn("0 redirections exceeded.", r.log)
        # Under -nv the URL that failed is named with the reason.
        r = self.kivo("-nv", "-e", "maxredirect=0", self.srv.url("/loop"))
        self.assertIn(" URL:%s failed: 0 redirections exceeded [1]\n" % self.srv.url("/loop"), r.log)

    def test_redirect_without_location(self):
        self.srv.add("/r", Reply(302))
        r = self.kivo(self.srv.url("/r"))
        self.assertEqual(r.rc, 8, r.log)
        self.assertIn("Location: unspecified", r.log)
        self.assertIn("ERROR: Redirection (302) without location.", r.log)

    def test_post_becomes_get_after_302_and_stays_post_after_307(self):
        for status in (302, 303, 307, 308):
            with self.subTest(status=status):
                self.srv.requests.clear()
                self.srv.add("/form", Reply(status, headers=[("Location", "/done")]))
                self.srv.add("/done", Reply(200, body=b"ok"))
                r = self.kivo("-e", "postdata=a=1&b=2", "-e", "outputdocument=out", self.srv.url("/form"))
                self.assertEqual(r.rc, 0, r.log)
                first, second = self.srv.requests
                self.assertEqual(first.method, "POST")
                self.assertEqual(first.body, b"a=1&b=2")
                if status in (307, 308):
                    self.assertEqual(second.method, "POST")
                    self.assertEqual(second.body, b"a=1&b=2")
                else:
                    self.assertEqual(second.method, "GET")
                    self.assertNotIn("content-length", second.headers)


class Resume(HttpCase):
    BODY = bytes(range(256)) * 8  # 2048 bytes

    def test_every_range_outcome(self):
        b = self.BODY
        def partial(given, body=b[1000:]):
            return Reply(206, body=body, headers=[("Content-Range", given)] if given else [])
        cases = [
            ("partial", partial("bytes 1000-2047/2048"), 0, b),
            ("whole", Reply(200, body=b), 0, b),
            ("unsatisfiable", Reply(416, body=b"", headers=[("Content-Range", "bytes */1000")]), 0, b[:1000]),
            # A 416 naming a longer file than the local one: the copy is not complete.
            ("notcomplete", Reply(416, body=b"", headers=[("Content-Range", "bytes */2048")]), 4, b[:1000]),
            ("wrongstart", partial("bytes 500-2047/2048", b[500:]), 4, b[:1000]),
            ("outside", partial("bytes 1000-2047/1500"), 4, b[:1000]),
            ("backwards", partial("bytes 1000-999/2048", b""), 4, b[:1000]),
            ("norange", partial(None), 4, b[:1000]),
            ("garbled", partial("bytes 1000-\x01/2048"), 4, b[:1000]),
        ]
        for name, reply, rc, result in cases:
            with self.subTest(name=name):
                self.write(name, b[:1000])
                self.srv.add("/" + name, reply)
                self.srv.requests.clear()
                r = self.kivo("-e", "continue=on", self.srv.url("/" + name))
                self.assertEqual(r.rc, rc, r.log)
                self.assertEqual(self.read(name), result)
                self.assertEqual(self.srv.requests[-1].headers["range"], "bytes=1000-")
                if name == "unsatisfiable":
                    self.assertIn("The file is already fully retrieved; nothing to do.", r.log)
                if rc:
                    # Every try says what did not fit, before its retry.
                    given = reply.headers[0][1].replace("\x01", "\\001") if reply.headers else "none"
                    said = "The range given (%s) is not the range asked for (bytes 1000-). " % given
                    self.assertEqual(len(self.srv.requests), 2)
                    self.assertIn(said + "Retrying.\n", r.log)
                    self.assertIn(said + "Giving up.\n", r.log)

    def test_a_version_change_between_tries_fetches_the_file_from_the_start(self):
        old, new = b"o" * 3000, bytes(range(250)) * 20
        a, b = ("Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"), ("Last-Modified", "Tue, 02 Jan 2024 00:00:00 GMT")
        cut = Reply(200, body=old, headers=[a], cut_after=1000)
        whole = Reply(200, body=new, headers=[b])
        longer = "The total length changed from 3000 to 5000 bytes: the bytes already here belong to another version"
        touched = ("Last-Modified changed from %s to %s: the bytes already here belong to another version"
                   % (a[1], b[1]))
        same_length = new[:3000]
        cases = [
            # name, replies after the cut one, what the file ends as, the reason given
            ("range of a longer file", [Reply(206, body=new[1000:], headers=[("Content-Range", "bytes 1000-4999/5000")]),
                                        whole], new, longer),
            ("whole longer file", [whole], new, longer),
            ("range of a newer file", [Reply(206, body=same_length[1000:], headers=[
                ("Content-Range", "bytes 1000-2999/3000"), b]), Reply(200, body=same_length, headers=[b])],
             same_length, touched),
            ("shorter file said unsatisfiable", [Reply(416, headers=[("Content-Range", "bytes */800")]),
                                                 Reply(200, body=new[:800])], new[:800],
             "The total length changed from 3000 to 800 bytes"),
            ("same version", [Reply(206, body=old[1000:], headers=[("Content-Range", "bytes 1000-2999/3000"), a])],
             old, None),
        ]
        for n, (name, later, result, reason) in enumerate(cases):
            with self.subTest(name):
                path = "/v%d" % n
                self.srv.requests.clear()
                self.srv.add(path, cut, *later)
                r = self.kivo(self.srv.url(path))
                self.assertEqual(r.rc, 0, r.log)
                self.assertEqual(self.read(path[1:]), result)
                self.assertIn("saved [%d/%d]" % (len(result), len(result)), r.log)
                self.assertEqual(self.srv.requests[1].headers.get("range"), "bytes=1000-")
                if reason:
                    self.assertIn(reason, r.log)
                    self.assertIn("; fetching the file from the start.\n", r.log)
                    # A whole body is written from the start at once; after
                    # a range the whole file is asked for, within the try.
                    self.assertEqual(len(self.srv.requests), 1 + len(later))
                    self.assertNotIn("range", self.srv.requests[-1].headers if len(later) > 1 else {})
                    self.assertNotIn("(try: 3)", r.log)
                else:
                    self.assertNotIn("another version", r.log)
        # A server whose every range is wrong: the whole file is asked for
        # once in the try that found the other version, not again and again.
        self.srv.add("/wrong", cut, Reply(206, body=b"abcde", headers=[("Content-Range", "bytes 5-9/10")]))
        self.srv.requests.clear()
        r = self.kivo(self.srv.url("/wrong"), timeout=20)
        self.assertEqual(r.rc, 4, r.log)
        self.assertEqual(len(self.srv.requests), 3)
        self.assertIn("The range given (bytes 5-9/10) is not the range asked for (the whole file). Giving up.", r.log)

    def test_a_version_change_drops_only_its_own_bytes_of_the_output_document(self):
        old, new = b"o" * 3000, b"n" * 5000
        self.srv.add("/a", Reply(200, body=b"first"))
        self.srv.add("/b", Reply(200, body=old, cut_after=1000), Reply(200, body=new))
        r = self.kivo("-O", "out", self.srv.url("/a"), self.srv.url("/b"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertEqual(self.read("out"), b"first" + new)
        # Written to a pipe, the bytes cannot be taken back: the try fails.
        self.srv.add("/c", Reply(200, body=old, cut_after=1000), Reply(200, body=new))
        r = self.kivo("-O", "-", self.srv.url("/c"))
        self.assertEqual(r.rc, 4, r.log)
        self.assertIn("another version, and the output stream cannot take them back. Giving up.", r.log)

    def test_range_that_stops_short_of_the_total_is_not_complete(self):
        b = self.BODY
        self.srv.add("/part", Reply(206, body=b[:1000], headers=[("Content-Range", "bytes 0-999/2048")]),
                     Reply(206, body=b[1000:], headers=[("Content-Range", "bytes 1000-2047/2048")]))
        r = self.kivo("-t", "1", self.srv.url("/part"))
        self.assertEqual(r.rc, 4, r.log)
        self.assertNotIn("saved", r.log)
        self.assertEqual(self.read("part"), b[:1000])
        r = self.kivo("-c", self.srv.url("/part"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertEqual(self.srv.requests[-1].headers["range"], "bytes=1000-")
        self.assertIn("saved [2048/2048]", r.log)
        self.assertEqual(self.read("part"), b)

    def test_output_document_is_resumed_and_appended(self):
        b = self.BODY
        self.write("out", b[:1000])
        self.srv.add("/o", Reply(206, body=b[1000:], headers=[("Content-Range", "bytes 1000-2047/2048")]))
        r = self.kivo("-c", "-O", "out", self.srv.url("/o"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertEqual(self.srv.requests[0].headers["range"], "bytes=1000-")
        self.assertEqual(self.read("out"), b)

    def test_complete_file_answered_with_200(self):
        self.write("done", self.BODY)
        self.srv.add("/done", Reply(200, body=self.BODY))
        r = self.kivo("-e", "continue=on", self.srv.url("/done"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertIn("The file is already fully retrieved; nothing to do.", r.log)
        self.assertEqual(self.read("done"), self.BODY)

    def test_backups_rotate_only_when_written_from_start(self):
        # With the host directory the existing file is overwritten in place,
        # not given a numbered name, so the backups apply.
        d = "127.0.0.1:%d" % self.srv.port
        os.mkdir(self.path(d))
        f = os.path.join(d, "f")
        self.write(f, b"v1")
        self.srv.add("/f", Reply(200, body=b"v2"))
        r = self.kivo("-e", "backups=2", "-e", "dirstruct=on", self.srv.url("/f"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertEqual(self.read(f), b"v2")
        self.assertEqual(self.read(f + ".1"), b"v1")
        self.srv.add("/f", Reply(206, body=b"3", headers=[("Content-Range", "bytes 2-2/3")]))
        r = self.kivo("-e", "backups=2", "-e", "dirstruct=on", "-e", "continue=on", self.srv.url("/f"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertEqual(self.read(f), b"v23")
        self.assertEqual(self.read(f + ".1"), b"v1")
        self.assertFalse(os.path.exists(self.path(f + ".2")))
        self.srv.add("/f", Reply(200, body=b"v4"))
        r = self.kivo("-e", "backups=2", "-e", "dirstruct=on", self.srv.url("/f"))
        self.assertEqual((self.read(f), self.read(f + ".1"), self.read(f + ".2")), (b"v4", b"v23", b"v1"))

    def test_backups_rotate_in_a_flat_download(self):
        # Without backups the new file would take the numbered name f.1,
        # the very name of the first backup; with them f is rotated.
        self.write("f", b"v1")
        self.srv.add("/f", Reply(200, body=b"v2"), Reply(200, body=b"v3"))
        for _ in range(2):
            r = self.kivo("--backups=1", self.srv.url("/f"))
            self.assertEqual(r.rc, 0, r.log)
        self.assertEqual(sorted(os.listdir(self.dir)), ["f", "f.1"])
        self.assertEqual((self.read("f"), self.read("f.1")), (b"v3", b"v2"))


class TimeStamping(HttpCase):
    LM = "Sun, 06 Nov 1994 08:49:37 GMT"
    LM_EPOCH = 784111777

    def test_second_run_sends_head_and_skips_unchanged_file(self):
        self.srv.add("/t.txt", Reply(200, body=b"stamped", headers=[("Last-Modified", self.LM)]))
        r = self.kivo("-e", "timestamping=on", self.srv.url("/t.txt"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertEqual(int(os.stat(self.path("t.txt")).st_mtime), self.LM_EPOCH)
        self.srv.requests.clear()
        r = self.kivo("-e", "timestamping=on", self.srv.url("/t.txt"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertEqual([q.method for q in self.srv.requests], ["HEAD"])
        self.assertIn("Server file no newer than local file `t.txt' -- not retrieving.", r.log)

    def test_newer_remote_file_is_fetched_whole(self):
        self.write("t.txt", b"old")
        os.utime(self.path("t.txt"), (self.LM_EPOCH - 100, self.LM_EPOCH - 100))
        self.srv.add("/t.txt", Reply(200, body=b"brand new", headers=[("Last-Modified", self.LM)]))
        r = self.kivo("-e", "timestamping=on", self.srv.url("/t.txt"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertEqual([q.method for q in self.srv.requests], ["HEAD", "GET"])
        self.assertIn("Remote file is newer, retrieving.", r.log)
        self.assertEqual(self.read("t.txt"), b"brand new")

    def test_head_refused_falls_back_to_get(self):
        for status in (405, 501):
            with self.subTest(status=status):
                self.srv.requests.clear()
                self.write("h%d" % status, b"old")
                self.srv.add("/h%d" % status, lambda req: Reply(status) if req.method == "HEAD"
                             else Reply(200, body=b"fresh"))
                r = self.kivo("-e", "timestamping=on", self.srv.url("/h%d" % status))
                self.assertEqual(r.rc, 0, r.log)
                self.assertEqual([q.method for q in self.srv.requests], ["HEAD", "GET"])
                self.assertEqual(self.read("h%d" % status), b"fresh")


class ContentDisposition(HttpCase):
    def test_hostile_names_stay_in_the_directory(self):
        cases = [
            ('attachment; filename="../../etc/x"', "x"),
            ('attachment; filename="/abs"', "abs"),
            ('attachment; filename="a/b"', "b"),
            ('attachment; filename=".."', "d3"),
            ('attachment; filename=".profile"', "d4"),
            ("attachment; filename=\"plain.txt\"; filename*=UTF-8''n%C3%A9.txt", "n\u00e9.txt"),
        ]
        for i, (value, expect) in enumerate(cases):
            with self.subTest(value=value):
                sub = os.path.join(self.dir, "w%d" % i)
                os.mkdir(sub)
                self.srv.add("/d%d" % i, Reply(200, body=b"payload", headers=[("Content-Disposition", value)]))
                r = run_kivo(FAST + ["-e", "contentdisposition=on", self.srv.url("/d%d" % i)], sub)
                self.assertEqual(r.rc, 0, r.log)
                self.assertEqual(os.listdir(sub), [expect])
        self.assertEqual(sorted(os.listdir(self.dir)), ["w%d" % i for i in range(len(cases))])


class Authentication(HttpCase):
    def test_basic_challenge_is_answered_once(self):
        self.srv.add("/secret", Reply(401, headers=[("WWW-Authenticate", 'Basic realm="x"')]),
                     Reply(200, body=b"secret data"))
        r = self.kivo("-e", "user=alice", "-e", "password=s3cr3t", "-e", "serverresponse=on",
                      self.srv.url("/secret"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertEqual(self.read("secret"), b"secret data")
        first, second = self.srv.requests
        self.assertNotIn("authorization", first.headers)
        self.assertEqual(second.headers["authorization"], "Basic YWxpY2U6czNjcjN0")
        self.assertNotIn("s3cr3t", r.log)

    def test_refused_credentials_fail_with_6(self):
        self.srv.add("/secret", Reply(401, headers=[("WWW-Authenticate", 'Basic realm="x"')]))
        r = self.kivo("-e", "user=alice", "-e", "password=wrong", self.srv.url("/secret"))
        self.assertEqual(r.rc, 6, r.log)
        self.assertIn("Authorization failed.", r.log)
        self.assertEqual(len(self.srv.requests), 2)
        r = self.kivo(self.srv.url("/secret"))
        self.assertEqual(r.rc, 6, r.log)

    def test_unknown_scheme(self):
        self.srv.add("/n", Reply(401, headers=[("WWW-Authenticate", "Negotiate")]))
        r = self.kivo("-e", "user=a", "-e", "password=b", self.srv.url("/n"))
        self.assertEqual(r.rc, 6, r.log)
        self.assertIn("Unknown authentication scheme.", r.log)

    def test_url_password_is_hidden_in_every_log_line(self):
        self.srv.add("/p", Reply(401, headers=[("WWW-Authenticate", 'Basic realm="x"')]), Reply(200, body=b"ok"))
        r = self.kivo("-e", "verbose=off", self.srv.url("/p").replace("http://", "http://bob:hunter2@"))
        self.assertEqual(r.rc, 0, r.log)
        r2 = self.kivo(self.srv.url("/p").replace("http://", "http://bob:hunter2@"))
        for log in (r.log, r2.log):
            self.assertNotIn("hunter2", log)
        self.assertEqual(self.srv.requests[1].headers["authorization"], "Basic Ym9iOmh1bnRlcjI=")

    def test_debug_output_masks_credentials_cookies_and_post_bodies(self):
        self.srv.add("/d", Reply(401, headers=[("WWW-Authenticate", 'Basic realm="x"')]),
                     Reply(200, body=b"ok", headers=[("Set-Cookie", "session=topsecretcookie")]))
        self.srv.add("/e", Reply(200, body=b"ok"))
        r = self.kivo("-d", "-S", "--user=alice", "--password=s3cr3t", "--post-data=card=4111111111111111",
                      self.srv.url("/d"), self.srv.url("/e"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertEqual(self.srv.requests[-1].headers.get("cookie"), "session=topsecretcookie")
        self.assertIn("---request begin---", r.log)
        self.assertIn("[POST data: 21 bytes]", r.log)
        for secret in ("s3cr3t", "YWxpY2U6czNjcjN0", "topsecretcookie", "4111111111111111"):
            self.assertNotIn(secret, r.log)

    def test_asked_password_is_used(self):
        self.srv.add("/a", Reply(401, headers=[("WWW-Authenticate", 'Basic realm="x"')]), Reply(200, body=b"ok"))
        r = self.kivo("--user=dave", "--ask-password", self.srv.url("/a"), stdin=b"pa55\n")
        self.assertEqual(r.rc, 0, r.log)
        self.assertIn("Password for user `dave': ", r.log)
        self.assertEqual(self.srv.requests[1].headers["authorization"], "Basic ZGF2ZTpwYTU1")
        r = self.kivo("--ask-password", self.srv.url("/a"), stdin=b"\n")
        self.assertEqual(r.rc, 1, r.log)

    def test_passwords_in_redirect_and_proxy_texts_are_hidden(self):
        self.srv.add("/r", Reply(302, headers=[("Location", "http://eve:leaked@127.0.0.1:1/x")]))
        r = self.kivo("--tries=1", self.srv.url("/r"))
        self.assertNotIn("leaked", r.log)
        self.assertRegex(r.log, r"Location: http://eve:?[^ ]*@127\.0\.0\.1:1/x \[following\]")
        r = self.kivo("-e", "httpproxy=ftp://u:proxysecret@127.0.0.1:1/", "http://far.example/")
        self.assertEqual(r.rc, 8, r.log)
        self.assertIn("Must be HTTP.", r.log)
        self.assertNotIn("proxysecret", r.log)

    def test_credentials_do_not_follow_a_redirect_to_another_origin(self):
        other = ScriptedServer().__enter__()
        try:
            other.add("/x", Reply(401, headers=[("WWW-Authenticate", 'Basic realm="x"')]), Reply(200, body=b"x"))
            self.srv.add("/go", Reply(302, headers=[("Location", other.url("/x"))]))
            r = self.kivo("-e", "user=alice", "-e", "password=pw", "-e", "authnochallenge=on",
                          self.srv.url("/go"))
            self.assertEqual(r.rc, 6, r.log)
            self.assertEqual(self.srv.requests[0].headers.get("authorization"), "Basic YWxpY2U6cHc=")
            for req in other.requests:
                self.assertNotIn("authorization", req.headers)
        finally:
            other.stop()

    def test_credential_and_cookie_headers_of_the_user_stay_with_the_origins_named(self):
        # The same server under another host name (same port) is another
        # origin: the user's Authorization, Proxy-Authorization and Cookie
        # headers stop there, while their other headers keep going.
        self.srv.add("/go", Reply(302, headers=[("Location", self.srv.url("/x").replace("127.0.0.1", "localhost"))]))
        self.srv.add("/x", Reply(200, body=b"x"))
        sent = {"authorization": "Basic YWxpY2U6cHc=", "proxy-authorization": "Basic cHJveHk6cHc=",
                "cookie": "s=1", "x-trace": "kept"}
        r = self.kivo(*["--header=%s: %s" % item for item in sent.items()], self.srv.url("/go"))
        self.assertEqual(r.rc, 0, r.log)
        first, second = self.srv.requests
        self.assertEqual({k: first.headers.get(k) for k in sent}, sent)
        self.assertEqual({k: second.headers.get(k) for k in sent},
                         {"authorization": None, "proxy-authorization": None, "cookie": None, "x-trace": "kept"})

    def test_netrc_supplies_credentials_and_warns_when_readable(self):
        with open(self.path(".netrc"), "w") as f:
            f.write("machine 127.0.0.1 login carol password \"two words\"\n")
        os.chmod(self.path(".netrc"), 0o644)
        self.srv.add("/n", Reply(401, headers=[("WWW-Authenticate", 'Basic realm="x"')]), Reply(200, body=b"ok"))
        r = self.kivo(self.srv.url("/n"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertEqual(self.srv.requests[1].headers["authorization"], "Basic Y2Fyb2w6dHdvIHdvcmRz")
        self.assertIn(".netrc", r.log)
        self.assertIn("other users", r.log)
        # Only read permission for others counts.
        for mode, warned in ((0o604, True), (0o600, False), (0o620, False), (0o602, False)):
            os.chmod(self.path(".netrc"), mode)
            r = self.kivo(self.srv.url("/n"))
            self.assertEqual("other users" in r.log, warned, "mode %o: %s" % (mode, r.log))


class Cookies(HttpCase):
    def test_set_cookie_goes_to_the_jar_and_back(self):
        self.srv.add("/a", Reply(200, body=b"a", headers=[("Set-Cookie", "sid=abc123; Path=/")]))
        self.srv.add("/b", Reply(200, body=b"b"))
        r = self.kivo(self.srv.url("/a"), self.srv.url("/b"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertNotIn("cookie", self.srv.requests[0].headers)
        self.assertEqual(self.srv.requests[1].headers.get("cookie"), "sid=abc123")
        r = self.kivo("-e", "cookies=off", self.srv.url("/a"), self.srv.url("/b"))
        self.assertNotIn("cookie", self.srv.requests[-1].headers)


class Proxies(HttpCase):
    def test_proxy_gets_absolute_uri_and_proxy_credentials(self):
        self.srv.add("/p.txt", Reply(200, body=b"via proxy"))
        r = self.kivo("-e", "httpproxy=" + self.srv.url("/"), "-e", "proxyuser=pu", "-e", "proxypassword=pp",
                      "http://origin.example:8123/p.txt")
        self.assertEqual(r.rc, 0, r.log)
        req = self.srv.requests[0]
        self.assertEqual(req.request_line, "GET http://origin.example:8123/p.txt HTTP/1.1")
        self.assertEqual(req.headers["host"], "origin.example:8123")
        self.assertEqual(req.headers["proxy-authorization"], "Basic cHU6cHA=")
        self.assertEqual(req.headers["proxy-connection"], "Keep-Alive")
        self.assertIn("Proxy request sent", r.log)
        self.assertEqual(self.read("p.txt"), b"via proxy")

    def test_ftp_url_through_an_http_proxy_is_an_http_request(self):
        self.srv.add("ftp://files.example/pub/f.txt", Reply(200, body=b"ftp via proxy"))
        r = self.kivo("-e", "ftpproxy=" + self.srv.url("/"), "ftp://files.example/pub/f.txt")
        self.assertEqual(r.rc, 0, r.log)
        self.assertEqual(self.srv.requests[0].request_line, "GET ftp://files.example/pub/f.txt HTTP/1.1")
        self.assertIn("Proxy request sent", r.log)
        self.assertEqual(self.read("f.txt"), b"ftp via proxy")

    def test_environment_proxy_no_proxy_and_https_proxy(self):
        self.srv.add("/e", Reply(200, body=b"e"))
        env = {"http_proxy": self.srv.url("/")}
        r = run_kivo(FAST + ["http://far.example/e"], self.dir, env=env)
        self.assertEqual(r.rc, 0, r.log)
        self.assertEqual(self.srv.requests[0].target, "http://far.example/e")
        # no_proxy matches on label boundaries: far.example is not bar.far.example's sibling.
        r = run_kivo(FAST + ["-e", "noproxy=example", "http://far.example/e"], self.dir, env=env, hosts={})
        self.assertEqual(r.rc, 4, r.log)
        r = run_kivo(FAST + ["-e", "noproxy=ar.example", "http://far.example/e"], self.dir, env=env)
        self.assertEqual(r.rc, 0, r.log)
        r = run_kivo(FAST + ["-e", "httpproxy=https://127.0.0.1:1/", "http://far.example/e"], self.dir)
        self.assertEqual(r.rc, 8, r.log)
        self.assertIn("Must be HTTP.", r.log)


class SpiderAndInput(HttpCase):
    def test_spider_checks_with_head(self):
        self.srv.add("/here.html", Reply(200, body=b"<html>", headers=[("Content-Type", "text/html")]))
        r = self.kivo("-e", "spider=on", self.srv.url("/here.html"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertEqual([q.method for q in self.srv.requests], ["HEAD"])
        self.assertIn("Remote file exists and could contain further links", r.log)
        self.assertEqual(os.listdir(self.dir), [])
        r = self.kivo("-e", "spider=on", self.srv.url("/gone"))
        self.assertEqual(r.rc, 8, r.log)
        self.assertIn("Remote file does not exist -- broken link!!!", r.log)

    def test_spider_asks_with_get_when_head_is_refused_but_saves_nothing(self):
        for status in (405, 501):
            with self.subTest(status=status):
                self.srv.requests.clear()
                self.srv.add("/p", lambda req: Reply(status) if req.method == "HEAD"
                             else Reply(200, body=b"page body", headers=[("Content-Type", "text/plain")]))
                self.srv.add("/q", lambda req: Reply(status) if req.method == "HEAD" else Reply(404))
                r = self.kivo("--spider", self.srv.url("/p"))
                self.assertEqual(r.rc, 0, r.log)
                self.assertEqual([q.method for q in self.srv.requests], ["HEAD", "GET"])
                self.assertIn("Remote file exists.", r.log)
                self.assertNotIn("Saving to", r.log)
                r = self.kivo("--spider", self.srv.url("/q"))
                self.assertEqual(r.rc, 8, r.log)
                self.assertIn("Remote file does not exist -- broken link!!!", r.log)
                self.assertEqual(os.listdir(self.dir), [])

    def test_input_file_with_base_and_delete_after(self):
        self.srv.add("/one", Reply(200, body=b"1"))
        self.srv.add("/two", Reply(200, body=b"2"))
        self.write("list.txt", b"one\n\n  two  \n")
        self.write("two", b"kept")
        r = self.kivo("-e", "input=list.txt", "-e", "base=" + self.srv.url("/"), "-e", "noclobber=on",
                      "-e", "deleteafter=on")
        self.assertEqual(r.rc, 0, r.log)
        self.assertEqual([q.path for q in self.srv.requests], ["/one"])
        self.assertFalse(os.path.exists(self.path("one")))
        self.assertEqual(self.read("two"), b"kept")
        self.assertIn("Removing one.", r.log)

    def test_html_input_file_and_standard_input(self):
        self.srv.add("/x", Reply(200, body=b"X"))
        self.srv.add("/y", Reply(200, body=b"Y"))
        self.write("links.html", b'<a href="x">x</a> <img src="/y">')
        r = self.kivo("-F", "-i", "links.html", "--base=" + self.srv.url("/"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertEqual(sorted(q.path for q in self.srv.requests), ["/x", "/y"])
        r = self.kivo("-i", "-", "-O", "-", stdin=(self.srv.url("/x") + "\n").encode())
        self.assertEqual(r.rc, 0, r.log)
        self.assertEqual(r.out, b"X")

    def test_input_file_from_a_url_that_is_html(self):
        self.srv.add("/list.html", Reply(200, body=b'<a href="x">x</a>', headers=[("Content-Type", "text/html")]))
        self.srv.add("/x", Reply(200, body=b"X"))
        r = self.kivo("-i", self.srv.url("/list.html"))
        self.assertEqual(r.rc, 0, r.log)
        self.assertEqual([q.path for q in self.srv.requests], ["/list.html", "/x"])

    def test_missing_input_file_fails(self):
        r = self.kivo("-i", "nothere.txt")
        self.assertEqual(r.rc, 1, r.log)
        self.assertIn("nothere.txt: No such file or directory", r.log)
        os.mkdir(self.path("adir"))
        r = self.kivo("-i", "adir")
        self.assertEqual(r.rc, 1, r.log)
        self.assertIn("adir: Is a directory", r.log)

    def test_empty_input_file(self):
        self.write("empty.txt", b"\n")
        r = self.kivo("-e", "input=empty.txt")
        self.assertEqual(r.rc, 0, r.log)
        self.assertIn("No URLs found in empty.txt.", r.log)


if __name__ == "__main__":
    unittest.main()
