"""FTP against a scripted server of our own, for what real servers will not
do on purpose: passive replies naming another host, intruders on an active
data port, transfers aborted half-way, REST refused, local files longer
than the remote one, replies that never end, control bytes in replies, and
every way of giving a login."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivotest  # noqa: E402
from kivotest import FAST  # noqa: E402
from ftpserver import ScriptedFtp  # noqa: E402

DATA = os.urandom(300000)
FILES = {"/pub/a.bin": DATA}


def url(srv, path="/pub/a.bin", auth=""):
    return "ftp://%s127.0.0.1:%d%s" % (auth, srv.port, path)


def sent(srv, verb):
    return [c for c in srv.commands if c.split(" ", 1)[0] == verb]


class DataConnection(kivotest.KivoTestCase):
    def test_passive_reply_naming_another_host_still_goes_to_the_server(self):
        # Nothing listens on 127.0.0.2: following the reply would fail.
        with ScriptedFtp(files=FILES, pasv_host="127.0.0.2") as srv:
            r = self.kivo(*FAST, "-d", url(srv))
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.read("a.bin"), DATA)
        self.assertEqual(srv.data_peers, ["127.0.0.1"])
        self.assertIn("trying to connect to 127.0.0.1 port", r.err)

    def test_active_mode_takes_only_the_servers_data_connection(self):
        with ScriptedFtp(files=FILES, port_intruder="127.0.0.2") as srv:
            r = self.kivo(*FAST, "--no-passive-ftp", url(srv))
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.read("a.bin"), DATA)
        self.assertEqual(len(sent(srv, "PORT")), 1)
        self.assertEqual(sent(srv, "PASV"), [])

    def test_ipv6_uses_epsv_and_eprt(self):
        for epsv, mode in ((True, []), (False, []), (True, ["--no-passive-ftp"])):
            with self.subTest(epsv=epsv, mode=mode):
                with ScriptedFtp(files=FILES, host="::1", epsv=epsv) as srv:
                    r = self.kivo(*FAST, *mode, "-O", "out", "ftp://[::1]:%d/pub/a.bin" % srv.port)
                self.assertEqual(r.status, 0, r.err)
                self.assertEqual(r.read("out"), DATA)
                used_eprt = not epsv or mode
                self.assertEqual(len(sent(srv, "EPRT")), 1 if used_eprt else 0)
                self.assertEqual(sent(srv, "EPSV"), [] if mode else ["EPSV 2"])
                if not epsv and not mode:
                    self.assertEqual(sent(srv, "LPSV"), ["LPSV"])

    def test_refused_pasv_falls_back_to_port(self):
        with ScriptedFtp(files=FILES, pasv_reply="502 PASV not here") as srv:
            r = self.kivo(*FAST, url(srv))
        self.assertEqual(r.status, 0, r.err)
        self.assertIn("Cannot initiate PASV transfer.", r.err)
        self.assertEqual(r.read("a.bin"), DATA)
        self.assertEqual(len(sent(srv, "PORT")), 1)


class Directories(kivotest.KivoTestCase):
    def test_directory_steps_follow_the_server_type_and_login_directory(self):
        cases = [
            ("500 no SYST", "550 no PWD", "/pub/x/a.bin", ["CWD /pub/x"]),
            ("215 UNIX Type: L8", '257 "/home/ftp/"', "/pub/x/a.bin", ["CWD /home/ftp/pub/x"]),
            ("215 VMS V5.5", '257 "DISK$A:[USER]"', "/pub/x/a.bin", ["CWD DISK$A:[USER]", "CWD pub/x", "CWD []"]),
            ("215 VMS V5.5", '257 "DISK$A:[USER]"', "/pub/a.bin", ["CWD DISK$A:[USER]", "CWD pub"]),
            ("215 Windows_NT", '257 "/"', "/C:/x/a.bin", ["CWD C:/x"]),
            ("215 Windows_NT", '257 "/home"', "/%2Fabs/a.bin", ["CWD /abs"]),
        ]
        for syst, pwd, path, cwds in cases:
            with self.subTest(syst=syst, pwd=pwd, path=path):
                with ScriptedFtp(files={"/a.bin": DATA}, syst=syst, pwd_reply=pwd, any_cwd=True) as srv:
                    r = self.kivo(*FAST, "-O", "out", url(srv, path))
                self.assertEqual(r.status, 0, r.err)
                self.assertEqual(sent(srv, "CWD"), cwds)
                self.assertEqual(r.read("out"), DATA)


class Restart(kivotest.KivoTestCase):
    def test_aborted_transfer_is_retried_from_where_it_stopped(self):
        with ScriptedFtp(files=FILES, abort_after=100000) as srv:
            r = self.kivo(*FAST, url(srv))
        self.assertEqual(r.status, 0, r.err)
        self.assertIn("Data transfer aborted.", r.err)
        self.assertEqual(r.read("a.bin"), DATA)
        self.assertEqual(sent(srv, "REST"), ["REST 100000"])

    def test_refused_rest_appends_only_the_missing_part(self):
        with ScriptedFtp(files=FILES, abort_after=100000, rest_reply="502 REST not here") as srv:
            r = self.kivo(*FAST, url(srv))
        self.assertEqual(r.status, 0, r.err)
        self.assertIn("REST failed, starting from scratch.", r.err)
        self.assertEqual(r.read("a.bin"), DATA)

    def test_a_short_transfer_that_claims_success_is_retried(self):
        # The server closes the data connection early but says 226.
        with ScriptedFtp(files=FILES, size_reply="213 400000") as srv:
            r = self.kivo("-t", "2", "--waitretry=0", "--read-timeout=2", url(srv))
        self.assertNotEqual(r.status, 0)
        self.assertIn("Transfer ended at byte 300000 of 400000", r.err)
        self.assertIn("Giving up.", r.err)

    def test_continue_of_a_complete_file_fetches_nothing(self):
        self.write_cwd("a.bin", DATA)
        with ScriptedFtp(files=FILES) as srv:
            r = self.kivo(*FAST, "-c", url(srv))
        self.assertEqual(r.status, 0, r.err)
        self.assertIn("File has already been retrieved.", r.err)
        self.assertEqual(sent(srv, "RETR"), [])

    def test_continue_of_a_longer_local_file_never_sends_rest_past_the_end(self):
        longer = DATA + b"local tail"
        self.write_cwd("a.bin", longer)
        with ScriptedFtp(files=FILES) as srv:
            r = self.kivo(*FAST, "-c", url(srv))
        self.assertNotEqual(r.status, 0)
        self.assertIn("is longer than the remote one", r.err)
        self.assertEqual(sent(srv, "REST"), [])
        self.assertEqual(sent(srv, "RETR"), [])
        self.assertEqual(r.read("a.bin"), longer)


class BrokenReplies(kivotest.KivoTestCase):
    def test_replies_that_never_end_fail_cleanly(self):
        for greeting in (b"x" * 4096, b"220-still greeting you\r\n"):
            with self.subTest(greeting=greeting[:12]):
                with ScriptedFtp(greeting=greeting, greeting_repeat=True) as srv:
                    r = self.kivo(*FAST, url(srv))
                self.assertEqual(r.status, 4, r.err)
                self.assertIn("Error in server response, closing control connection.", r.err)
                self.assertFalse(r.exists("a.bin"))

    def test_control_bytes_in_replies_are_escaped_in_the_log(self):
        with ScriptedFtp(greeting=b"220 \x1b[31mred\x1b[0m \x07ready\r\n530 \x1b]0;title\x07 no\r\n") as srv:
            r = self.kivo(*FAST, "-S", url(srv))
        self.assertNotIn(b"\x1b", r.err_bytes)
        self.assertNotIn(b"\x07", r.err_bytes)
        self.assertIn("\\033[31mred", r.err)


class Login(kivotest.KivoTestCase):
    def logins(self, srv):
        return [(u, p) for u, p in zip(sent(srv, "USER"), sent(srv, "PASS"))]

    def test_credentials_come_from_the_url_options_netrc_or_the_anonymous_default(self):
        cases = [
            ([], None, None, "USER anonymous", "PASS -kivo@"),
            ([], "alice:s3cret", None, "USER alice", "PASS s3cret"),
            (["--ftp-user=bob", "--ftp-password=pw2"], None, None, "USER bob", "PASS pw2"),
            (["--user=carol", "--password=pw3"], None, None, "USER carol", "PASS pw3"),
            ([], None, "machine 127.0.0.1 login dave password pw4\n", "USER dave", "PASS pw4"),
            ([], None, "default login erin password pw5\n", "USER erin", "PASS pw5"),
            ([], "frank", "machine 127.0.0.1 login frank password pw6\n", "USER frank", "PASS pw6"),
        ]
        for options, auth, netrc, user, password in cases:
            with self.subTest(options=options, auth=auth, netrc=netrc):
                path = os.path.join(self.home, ".netrc")
                if netrc:
                    self.write_home(".netrc", netrc)
                    os.chmod(path, 0o600)
                elif os.path.exists(path):
                    os.unlink(path)
                with ScriptedFtp(files=FILES) as srv:
                    r = self.kivo(*FAST, "-O", "out", *options, url(srv, auth=(auth + "@") if auth else ""))
                self.assertEqual(r.status, 0, r.err)
                self.assertEqual(sent(srv, "USER"), [user])
                self.assertEqual(sent(srv, "PASS"), [password])

    def test_an_ftp_proxy_is_asked_for_the_site_in_the_user_name(self):
        with ScriptedFtp(files=FILES) as proxy:
            r = self.kivo(*FAST, "-O", "out", "ftp://alice:pw@ftp.test/pub/a.bin", hosts={},
                          env={"ftp_proxy": "ftp://127.0.0.1:%d/" % proxy.port})
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.read("out"), DATA)
        self.assertEqual(sent(proxy, "USER"), ["USER alice@ftp.test"])
        self.assertIn("Logging in as alice ...", r.err)

    def test_wrong_password_is_a_login_failure_without_retries(self):
        with ScriptedFtp(files=FILES, password="right") as srv:
            r = self.kivo(*FAST, url(srv, auth="alice:wrong@"))
        self.assertEqual(r.status, 6, r.err)
        self.assertIn("Login incorrect.", r.err)
        self.assertEqual(len(sent(srv, "PASS")), 1)

    def test_failures_under_nv_name_the_url_and_the_reason(self):
        cases = [
            ({"password": "right"}, "alice:wrong@", "Login incorrect", 1),
            ({"size_reply": "213 400000"}, "", "Transfer ended at byte 300000 of 400000", 2),
        ]
        for options, auth, reason, tries in cases:
            with self.subTest(reason):
                with ScriptedFtp(files=FILES, **options) as srv:
                    r = self.kivo(*FAST, "-nv", url(srv, auth=auth))
                self.assertNotEqual(r.status, 0, r.err)
                shown = url(srv, auth="alice:*password*@" if auth else "")
                self.assertRegex(r.err, r"(?m)^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d URL:%s failed: %s \[%d\]$"
                                 % (re.escape(shown), reason, tries))

    def test_password_never_reaches_the_log(self):
        secret = "Qx7hunter2Zk"
        with ScriptedFtp(files=FILES, password=secret) as srv:
            r = self.kivo(*FAST, "-d", "-S", "-o", "run.log", url(srv, auth="alice:%s@" % secret))
            r2 = self.kivo(*FAST, "-nv", url(srv, auth="alice:%s@" % secret))
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(sent(srv, "PASS"), ["PASS " + secret] * 2)
        log = r.read("run.log").decode("latin-1")
        self.assertIn("--> PASS Turtle Power!", log)
        for text in (log, r.err, r.out, r2.err, r2.out):
            self.assertNotIn(secret, text)

    def test_one_time_challenges_are_answered_with_the_rfc_2289_words(self):
        # RFC 2289's MD5 test vectors; the seed is hashed in lower case.
        cases = [
            ("331 s/key 99 TeSt", "This is a test.", "BAIL TUFT BITS GANG CHEF THY"),
            ("331 Response to otp-md5 1 TeSt ext required", "This is a test.", "EASE OIL FUM CURE AWRY AVIS"),
            ("331 opiekey 0 alpha1", "AbCdEfGhIjK", "FULL PEW DOWN ONCE MORT ARC"),
            # The challenge in an earlier line of a multi-line reply, with and without its code.
            ("331-otp-md5 1 TeSt ext\r\n331 Password required.", "This is a test.", "EASE OIL FUM CURE AWRY AVIS"),
            ("331-Hello\r\n s/key 99 TeSt\r\n331 Password required.", "This is a test.",
             "BAIL TUFT BITS GANG CHEF THY"),
        ]
        for challenge, phrase, words in cases:
            with self.subTest(challenge=challenge):
                with ScriptedFtp(files=FILES, user_reply=challenge, password=words) as srv:
                    r = self.kivo(*FAST, "-O", "out", url(srv, auth="alice:%s@" % phrase.replace(" ", "%20")))
                self.assertEqual(r.status, 0, r.err)
                self.assertEqual(sent(srv, "PASS"), ["PASS " + words])
                self.assertEqual(r.read("out"), DATA)

    def test_unanswerable_one_time_challenge_keeps_the_pass_phrase(self):
        for challenge in ("331 otp-sha1 95 ke1234 ext", "331-otp-sha1 95 ke1234 ext\r\n331 Password required."):
            with self.subTest(challenge=challenge):
                with ScriptedFtp(files=FILES, user_reply=challenge) as srv:
                    r = self.kivo(*FAST, url(srv, auth="alice:phrase@"))
                self.assertNotEqual(r.status, 0)
                self.assertIn("The server refuses login.", r.err)
                self.assertEqual(sent(srv, "PASS"), [])


class Archive(kivotest.KivoTestCase):
    def test_resource_record_holds_the_whole_file_after_retries_without_the_password(self):
        import warccheck
        for rest_reply in (None, "502 REST not here"):
            with self.subTest(rest_reply=rest_reply):
                with ScriptedFtp(files=FILES, abort_after=100000, rest_reply=rest_reply) as srv:
                    r = self.kivo(*FAST, "-O", "out", "--warc-file=arc" + str(bool(rest_reply)),
                                  url(srv, auth="alice:Qx7secret@"))
                self.assertEqual(r.status, 0, r.err)
                self.assertEqual(r.read("out"), DATA)
                archive = r.path("arc%s.warc.gz" % bool(rest_reply))
                records = warccheck.check_files([archive], passwords=["Qx7secret"])
                self.assertEqual(len(warccheck.warcio_cdx([archive])), len(records))
                resources = [x for x in records if x.type == "resource"
                             and x.get("WARC-Target-URI", "").startswith("ftp:")]
                self.assertEqual(len(resources), 1)
                self.assertEqual(resources[0].block, DATA)
                self.assertEqual(resources[0].get("WARC-Target-URI"), url(srv))
                self.assertEqual(resources[0].get("WARC-IP-Address"), "127.0.0.1")


class LinksFromPages(kivotest.KivoTestCase):
    def test_ftp_links_from_an_http_page_keep_to_its_host_without_span_hosts(self):
        from httpserver import Reply, ScriptedServer
        with ScriptedServer() as web, ScriptedFtp(files=FILES) as near, \
                ScriptedFtp(files=FILES, host="127.0.0.2") as far:
            page = ('<a href="ftp://www.test:%d/pub/a.bin">near</a> <a href="ftp://ftp.test:%d/pub/a.bin">far</a>'
                    % (near.port, far.port))
            web.add("/", Reply(200, body=page.encode(), headers=[("Content-Type", "text/html")]))
            hosts = {"www.test": "127.0.0.1", "ftp.test": "127.0.0.2"}
            start = "http://www.test:%d/" % web.port
            r = self.kivo(*FAST, "-r", "-l", "1", "--follow-ftp", start, hosts=hosts)
            self.assertEqual(r.status, 0, r.err)
            self.assertEqual(r.read("www.test:%d/pub/a.bin" % near.port), DATA)
            self.assertEqual(far.commands, [])
            spanned = self.kivo(*FAST, "-r", "-l", "1", "-H", "--follow-ftp", "-P", "all", start, hosts=hosts)
        self.assertEqual(spanned.status, 0, spanned.err)
        self.assertEqual(spanned.read("all/ftp.test:%d/pub/a.bin" % far.port), DATA)


WALK_LISTING = """\
-rwx------ 1 0 0 6 Mar 04  2020 run.sh
-rw-r--r-- 1 0 0 4 Mar 04  2020 data.txt
lrwxrwxrwx 1 0 0 8 Mar 04  2020 latest -> data.txt
-rw-r--r-- 1 0 0 4 Mar 04  2020 odd
"""
WALK_FILES = {"/w/run.sh": b"echo\n\n", "/w/data.txt": b"data", "/w/latest": b"data", "/w/odd": b"odd!"}


class ListingWalk(kivotest.KivoTestCase):
    def serve(self, listing=WALK_LISTING):
        return ScriptedFtp(files=WALK_FILES, listings={"/w": listing})

    def test_links_permissions_and_the_listing_file(self):
        with self.serve() as srv:
            r = self.kivo(*FAST, "-r", "-nH", "--preserve-permissions", "--no-remove-listing", url(srv, "/w/"))
            listing_kept = r.exists("w/.listing")
            again = self.kivo(*FAST, "-r", "-nH", url(srv, "/w/"))
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(os.readlink(r.path("w/latest")), "data.txt")
        self.assertEqual(os.stat(r.path("w/run.sh")).st_mode & 0o777, 0o700)
        self.assertTrue(listing_kept)
        self.assertFalse(again.exists("w/.listing"))
        self.assertIn("Creating symlink", r.err)
        self.assertIn("Already have correct symlink", again.err)
        self.assertEqual(os.path.getmtime(r.path("w/data.txt")), 1583280000.0)

    def test_retr_symlinks_fetches_what_the_link_points_to(self):
        with self.serve() as srv:
            r = self.kivo(*FAST, "-r", "-nH", "--retr-symlinks", url(srv, "/w/"))
        self.assertEqual(r.status, 0, r.err)
        self.assertFalse(os.path.islink(r.path("w/latest")))
        self.assertEqual(r.read("w/latest"), b"data")

    def test_listing_echo_spider_and_no_clobber(self):
        with self.serve() as srv:
            echoed = self.kivo(*FAST, "-S", "-O", "idx", url(srv, "/w/"))
            found = self.kivo(*FAST, "--spider", url(srv, "/w/data.txt"))
            missing = self.kivo(*FAST, "--spider", url(srv, "/w/gone.txt"))
            before = len(srv.commands)
            self.write_cwd("data.txt", b"mine")
            kept = self.kivo(*FAST, "-nc", url(srv, "/w/data.txt"))
            after = len(srv.commands)
        self.assertIn("lrwxrwxrwx 1 0 0 8 Mar 04  2020 latest -> data.txt", echoed.err)
        self.assertEqual(found.status, 0, found.err)
        self.assertIn("File `data.txt' exists.", found.err)
        self.assertEqual(missing.status, 8, missing.err)
        self.assertIn("No such file `gone.txt'.", missing.err)
        self.assertFalse(found.exists("data.txt.1"))
        self.assertEqual(kept.status, 0, kept.err)
        self.assertEqual(after, before)
        self.assertEqual(kept.read("data.txt"), b"mine")


DANGEROUS_LISTING = """\
total 9
drwxr-xr-x 1 0 0 0 Jan 02  2020 .
drwxr-xr-x 1 0 0 0 Jan 02  2020 ..
-rw-r--r-- 1 0 0 5 Jan 02  2020 /etc/passwd
-rw-r--r-- 1 0 0 5 Jan 02  2020 a/../../x
-rw-r--r-- 1 0 0 5 Jan 02  2020 ..\\..\\y
lrwxrwxrwx 1 0 0 5 Jan 02  2020 evil -> ../../../etc
lrwxrwxrwx 1 0 0 5 Jan 02  2020 abs -> /etc/passwd
lrwxrwxrwx 1 0 0 5 Jan 02  2020 good -> ok.txt
lrwxrwxrwx 1 0 0 5 Jan 02  2020 link -> sub
drwxr-xr-x 1 0 0 0 Jan 02  2020 sub
-rw-r--r-- 1 0 0 5 Jan 02  2020 ok.txt
"""


class HostileListings(kivotest.KivoTestCase):
    def serve(self):
        files = {"/pub/ok.txt": b"fine\n", "/pub/sub/in.txt": b"inner", "/pub/link/in.txt": b"other",
                 "/etc/passwd": b"root", "/x": b"x", "/pub/a/../../x": b"x"}
        return ScriptedFtp(files=files, listings={"/pub": DANGEROUS_LISTING})

    def test_names_and_links_from_a_listing_never_reach_outside_the_tree(self):
        with self.serve() as srv:
            r = self.kivo(*FAST, "-r", "-nH", url(srv, "/pub/"))
        self.assertEqual(r.status, 0, r.err)
        # os.walk lists the link to a directory as a directory.
        self.assertEqual(r.files(), ["pub/good", "pub/ok.txt", "pub/sub/in.txt"])
        self.assertEqual(os.readlink(r.path("pub/good")), "ok.txt")
        self.assertEqual(os.readlink(r.path("pub/link")), "sub")
        for name in ("pub/evil", "pub/abs"):
            self.assertFalse(r.exists(name), name)
        self.assertIn("points outside the download tree", r.err)
        self.assertFalse(os.path.lexists(os.path.join(self.sandbox.root, "x")))
        retrieved = [c for c in sent(srv, "RETR")]
        self.assertEqual(sorted(retrieved), ["RETR in.txt", "RETR ok.txt"])

    def test_nothing_is_written_through_a_link_that_came_from_a_listing(self):
        with self.serve() as srv:
            self.kivo(*FAST, "-r", "-nH", url(srv, "/pub/"))
            r = self.kivo(*FAST, "-nH", "-x", url(srv, "/pub/link/in.txt"))
        self.assertNotEqual(r.status, 0)
        self.assertIn("a directory on the way is a symbolic link", r.err)
        self.assertEqual(r.read("pub/sub/in.txt"), b"inner")


if __name__ == "__main__":
    kivotest.main()
