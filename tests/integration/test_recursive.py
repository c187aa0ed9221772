"""Recursive retrieval against small scripted sites: depth limits and the
leaf-page rule, no-parent across ports and schemes, host spanning over
several names, robots exclusion, rejected pages, redirections, the quota,
-nc and -N within a recursion, and the spider report."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivotest  # noqa: E402
from ftpserver import ScriptedFtp  # noqa: E402
from httpserver import Reply, ScriptedServer  # noqa: E402

FAST = kivotest.FAST


def page(body, ctype="text/html"):
    return Reply(200, body=body, headers=[("Content-Type", ctype)])


class Site(ScriptedServer):
    """A scripted server holding pages by path; everything else is 404."""

    def pages(self, pages):
        for path, body in pages.items():
            if isinstance(body, Reply):
                self.add(path, body)
            else:
                ctype = "text/html"
                if path.endswith(".css"):
                    ctype = "text/css"
                elif path.endswith((".png", ".txt")):
                    ctype = "application/octet-stream"
                self.add(path, page(body, ctype))
        return self

    def paths(self, method=None):
        return [r.path for r in self.requests if method is None or r.method == method]


class RecursiveCase(kivotest.KivoTestCase):
    def site(self, pages, host="127.0.0.1"):
        s = Site(host).__enter__()
        self.addCleanup(s.stop)
        return s.pages(pages)

    def run_r(self, *args, **kw):
        return self.kivo(*FAST, "-nH", *args, **kw)


class DepthAndRequisites(RecursiveCase):
    PAGES = {
        "/": '<a href="a.html">a</a> <img src="top.png">',
        "/a.html": '<a href="b.html">b</a> <img src="a.png"> <iframe src="f.html"></iframe>',
        "/b.html": '<a href="c.html">c</a>',
        "/f.html": '<img src="f.png"> <a href="g.html">g</a>',
        "/top.png": "P", "/a.png": "P", "/f.png": "P", "/c.html": "c", "/g.html": "g",
    }

    def test_level_one_fetches_links_but_does_not_scan_them(self):
        s = self.site(self.PAGES)
        r = self.run_r("-r", "-l", "1", "-d", "-e", "robots=off", s.url("/"))
        self.assertEqual(r.status, 0, r)
        self.assertEqual(sorted(s.paths()), ["/", "/a.html", "/top.png"])
        self.assertIn("Not descending further; at depth 1, max. 1.", r.err)
        self.assertEqual(r.files(), ["a.html", "index.html", "top.png"])

    def test_leaf_pages_follow_only_their_requisites(self):
        # a.html sits at the last level: its image and frame come (depth 2),
        # the frame is scanned for its inline links only (f.png, depth 3),
        # and no page beyond the limit is fetched.
        s = self.site(self.PAGES)
        r = self.run_r("-r", "-l", "1", "-p", "-e", "robots=off", s.url("/"))
        self.assertEqual(r.status, 0, r)
        self.assertEqual(sorted(s.paths()), ["/", "/a.html", "/a.png", "/f.html", "/f.png", "/top.png"])

    def test_page_requisites_alone(self):
        s = self.site(self.PAGES)
        r = self.run_r("-p", "-e", "robots=off", s.url("/a.html"))
        self.assertEqual(r.status, 0, r)
        self.assertEqual(sorted(s.paths()), ["/a.html", "/a.png", "/f.html", "/f.png"])

    def test_unlimited_depth_and_a_page_linked_twice_is_fetched_once(self):
        s = self.site({
            "/": '<a href="x.html">1</a><a href="x.html#frag">2</a><a href="y.html">y</a>',
            "/x.html": '<a href="/">home</a><a href="y.html">y</a>',
            "/y.html": '<a href="x.html">x</a><a href="z/deep.html">deep</a>',
            "/z/deep.html": '<a href="../x.html">x</a>',
        })
        r = self.run_r("-r", "-l", "inf", "-e", "robots=off", s.url("/"))
        self.assertEqual(r.status, 0, r)
        self.assertEqual(sorted(s.paths()), ["/", "/x.html", "/y.html", "/z/deep.html"])

    def test_css_links_are_followed(self):
        s = self.site({
            "/": '<link rel="stylesheet" href="s.css"><div style="background: url(inline.png)"></div>',
            "/s.css": '@import "more.css"; body { background: url("bg.png") }',
            "/more.css": 'p { background: url(/img/p.png) }',
            "/bg.png": "P", "/inline.png": "P", "/img/p.png": "P",
        })
        r = self.run_r("-r", "-e", "robots=off", s.url("/"))
        self.assertEqual(r.status, 0, r)
        self.assertEqual(sorted(s.paths()), ["/", "/bg.png", "/img/p.png", "/inline.png", "/more.css", "/s.css"])


class SeveralStarts(RecursiveCase):
    def test_later_traversals_reuse_what_earlier_ones_fetched(self):
        # Two starting URLs from an input file: the page both link to is
        # fetched once but scanned by both traversals, and robots.txt is
        # asked once for the run.
        s = self.site({
            "/one.html": '<a href="shared.html">s</a>',
            "/two.html": '<a href="shared.html">s</a>',
            "/shared.html": '<a href="leaf.txt">l</a>',
            "/leaf.txt": "leaf",
        })
        self.write_cwd("list.txt", "%s\n%s\n" % (s.url("/one.html"), s.url("/two.html")))
        r = self.run_r("-r", "-d", "-i", "list.txt")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(sorted(s.paths()), ["/leaf.txt", "/one.html", "/robots.txt", "/shared.html", "/two.html"])
        self.assertIn('Already downloaded "%s", reusing it from "shared.html".' % s.url("/shared.html"), r.err)
        # Scanned again: its link is judged (and refused as known) in the second traversal too.
        self.assertEqual(r.err.count('Deciding whether to enqueue "%s".' % s.url("/leaf.txt")), 2)


class Rules(RecursiveCase):
    def test_no_parent_across_ports_and_schemes(self):
        other = self.site({"/a/c/y.html": "other port"})
        s = self.site({
            "/a/b/": ('<a href="/a/c/x.html">sibling</a> <a href="sub/in.html">in</a>'
                      '<a href="http://127.0.0.1:%d/a/c/y.html">other port</a>'
                      '<a href="https://127.0.0.1:%d/a/c/z.html">https</a>'
                      '<img src="/img/i.png">') % (other.port, other.port),
            "/a/b/sub/in.html": "in", "/a/c/x.html": "x", "/img/i.png": "P",
        })
        r = self.run_r("-r", "-np", "-p", "-d", "-e", "robots=off", s.url("/a/b/"))
        self.assertEqual(r.status, 0, r)
        self.assertEqual(sorted(s.paths()), ["/a/b/", "/a/b/sub/in.html", "/img/i.png"])
        self.assertEqual(other.paths(), ["/a/c/y.html"])
        # The sibling and the HTTPS link (any port) are refused.
        self.assertEqual(r.err.count('Going to "a/c" would escape "a/b" with no_parent on.'), 2, r.err)

    def test_span_hosts_and_domains_over_several_names(self):
        a = self.site({}, "127.0.0.2")
        b = self.site({"/b.html": '<a href="http://a.site.test:%d/back.html">back</a>' % a.port}, "127.0.0.3")
        c = self.site({"/c.html": "c"}, "127.0.0.4")
        a.pages({
            "/": ('<a href="http://b.site.test:%d/b.html">b</a> <a href="http://c.other.test:%d/c.html">c</a>'
                  % (b.port, c.port)),
            "/back.html": "back",
        })
        names = {"a.site.test": "127.0.0.2", "b.site.test": "127.0.0.3", "c.other.test": "127.0.0.4"}
        start = "http://a.site.test:%d/" % a.port
        cases = [
            ([], ["/"], [], []),
            (["-H"], ["/", "/back.html"], ["/b.html"], ["/c.html"]),
            (["-H", "-D", "site.test"], ["/", "/back.html"], ["/b.html"], []),
            (["-H", "--exclude-domains", "b.site.test"], ["/"], [], ["/c.html"]),
        ]
        for args, want_a, want_b, want_c in cases:
            with self.subTest(args=args):
                for s in (a, b, c):
                    s.requests.clear()
                r = self.kivo(*FAST, "-r", "-e", "robots=off", *args, start, hosts=names)
                self.assertEqual(r.status, 0, r)
                self.assertEqual(sorted(a.paths()), want_a)
                self.assertEqual(b.paths(), want_b)
                self.assertEqual(c.paths(), want_c)

    def test_rejected_page_is_scanned_then_removed(self):
        s = self.site({
            "/": '<a href="list.html">list</a> <a href="skip.gif">gif</a>',
            "/list.html": '<a href="data.txt">data</a>',
            "/data.txt": "data", "/skip.gif": "G",
        })
        r = self.run_r("-r", "-R", "list.html,*.gif", "-e", "robots=off", s.url("/"))
        self.assertEqual(r.status, 0, r)
        self.assertEqual(sorted(s.paths()), ["/", "/data.txt", "/list.html"])
        self.assertIn("Removing list.html since it should be rejected.\n", r.err)
        self.assertEqual(r.files(), ["data.txt", "index.html"])

    def test_accept_list_keeps_only_matching_files(self):
        s = self.site({
            "/": '<a href="a.png">a</a> <a href="b.txt">b</a> <a href="sub/">sub</a>',
            "/sub/": '<a href="c.png">c</a>',
            "/a.png": "P", "/b.txt": "T", "/sub/c.png": "P",
        })
        r = self.run_r("-r", "-A", "*.png", "-e", "robots=off", s.url("/"))
        self.assertEqual(r.status, 0, r)
        self.assertEqual(sorted(s.paths()), ["/", "/a.png", "/sub/", "/sub/c.png"])
        self.assertEqual(r.files(), ["a.png", "sub/c.png"])

    def test_include_and_exclude_directories(self):
        s = self.site({
            "/": '<a href="/keep/a.txt">a</a> <a href="/keep/no/b.txt">b</a> <a href="/other/c.txt">c</a>',
            "/keep/a.txt": "a", "/keep/no/b.txt": "b", "/other/c.txt": "c",
        })
        r = self.run_r("-r", "-I", "/keep", "-X", "/keep/no", "-e", "robots=off", s.url("/"))
        self.assertEqual(r.status, 0, r)
        self.assertEqual(sorted(s.paths()), ["/", "/keep/a.txt"])

    def test_relative_only_follows_relative_links(self):
        s = self.site({"/d/rel.txt": "r", "/d/abs.txt": "a", "/d/full.txt": "f"})
        s.pages({"/d/": '<a href="rel.txt">r</a> <a href="/d/abs.txt">a</a> <a href="%s">c</a>' % s.url("/d/full.txt")})
        r = self.run_r("-r", "-L", "-e", "robots=off", s.url("/d/"))
        self.assertEqual(sorted(s.paths()), ["/d/", "/d/rel.txt"], r)

    def test_redirection_is_judged_by_the_rules(self):
        # The redirection leaves the host: the target is fetched, since the
        # request was accepted, but its links are not followed.
        s = self.site({
            "/": '<a href="/away">away</a> <a href="/here">here</a>',
            "/here.html": '<a href="/from-here.txt">x</a>', "/from-here.txt": "x",
        })
        s.add("/here", Reply(301, headers=[("Location", "/here.html")]))
        s.add("/away", Reply(302, headers=[("Location", "http://localhost:%d/away.html" % s.port)]))
        s.add("/away.html", page('<a href="/from-away.txt">y</a>'))
        r = self.run_r("-r", "-d", "-e", "robots=off", s.url("/"))
        self.assertEqual(r.status, 0, r)
        self.assertEqual(sorted(s.paths()), ["/", "/away", "/away.html", "/from-here.txt", "/here", "/here.html"])
        self.assertIn('Redirection "http://localhost:%d/away.html" failed the test.' % s.port, r.err)

    def test_follow_tags_and_ignore_tags(self):
        s = self.site({"/": '<a href="a.txt">a</a> <img src="i.png">', "/a.txt": "a", "/i.png": "P"})
        r = self.run_r("-r", "--ignore-tags=img", "-e", "robots=off", s.url("/"))
        self.assertEqual(sorted(s.paths()), ["/", "/a.txt"], r)
        s.requests.clear()
        r = self.run_r("-r", "--follow-tags=img", "-e", "robots=off", s.url("/"))
        self.assertEqual(sorted(s.paths()), ["/", "/i.png"], r)

    def test_ftp_links_need_follow_ftp(self):
        with ScriptedFtp(files={"/pub/f.txt": b"over ftp\n"}) as ftp:
            s = self.site({"/": '<a href="ftp://127.0.0.1:%d/pub/f.txt">f</a> <a href="ftp://elsewhere.test/g">g</a>'
                                % ftp.port})
            r = self.run_r("-r", "-d", "-e", "robots=off", s.url("/"))
            self.assertIn("Not following non-HTTP schemes.", r.err)
            self.assertEqual(r.files(), ["index.html"])
            r = self.run_r("-r", "-d", "--follow-ftp", "-e", "robots=off", s.url("/"))
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.read("pub/f.txt"), b"over ftp\n")
        # The link on another host is held to -H like any other.
        self.assertIn("This is not the same hostname as the parent's (elsewhere.test and 127.0.0.1).", r.err)
        self.assertNotIn("Enqueuing `ftp://elsewhere.test/g'", r.err)

    def test_delete_after_leaves_nothing(self):
        s = self.site({"/": '<a href="a.html">a</a>', "/a.html": '<img src="i.png">', "/i.png": "P"})
        self.write_cwd("mine.txt", "the user's own")
        r = self.run_r("-r", "--delete-after", "-e", "robots=off", s.url("/"))
        self.assertEqual(r.status, 0, r)
        self.assertEqual(sorted(s.paths()), ["/", "/a.html", "/i.png"])
        self.assertEqual(r.files(), ["mine.txt"])

    def test_quota_stops_the_traversal(self):
        big = "x" * 5000
        s = self.site({"/": "".join('<a href="f%d.txt">f</a>' % i for i in range(10)),
                       **{"/f%d.txt" % i: big for i in range(10)}})
        r = self.run_r("-r", "-Q", "8k", "-e", "robots=off", s.url("/"))
        self.assertEqual(sorted(s.paths()), ["/", "/f0.txt", "/f1.txt"], r)
        self.assertIn("Download quota of 8.0K EXCEEDED!", r.err)

    def test_server_text_and_passwords_stay_out_of_the_log(self):
        s = self.site({"/": '<a href="a.html">a</a> <a href="x\x1b[2Jy.html">esc</a>', "/a.html": "a",
                       "/robots.txt": Reply(200, body="User-agent: *\nAllow: /\n")})
        start = "http://user:sekrit@127.0.0.1:%d/" % s.port
        r = self.run_r("-r", "-d", start)
        self.assertIn("Allowing path x\\033[2Jy.html because of rule", r.err)
        self.assertEqual(r.status, 8, r)  # the escape link is a 404
        self.assertNotIn("sekrit", r.err)
        self.assertNotIn("\x1b", r.err)
        a = [q for q in s.requests if q.path == "/a.html"][0]
        self.assertEqual(a.headers.get("referer"), "http://127.0.0.1:%d/" % s.port)


class Robots(RecursiveCase):
    def test_robots_file_is_asked_once_per_host_and_port(self):
        other = self.site({})
        s = self.site({})
        s.pages({
            "/robots.txt": Reply(200, body="User-agent: *\nDisallow: /private\n"),
            "/": ('<a href="a.html">a</a><a href="private/p.html">p</a>'
                  '<a href="http://127.0.0.1:%d/o.html">o</a>' % other.port),
            "/a.html": '<a href="private/p.html">p</a><a href="/">home</a><a href="http://127.0.0.1:%d/o2.html">o</a>'
                       % other.port,
            "/private/p.html": "secret",
        })
        other.pages({"/o.html": '<a href="o2.html">o2</a> <a href="http://127.0.0.1:%d/a.html">a</a>' % s.port,
                     "/o2.html": "o2"})
        r = self.run_r("-r", "-d", s.url("/"))
        self.assertEqual(r.status, 0, r)
        self.assertEqual(s.paths().count("/robots.txt"), 1)
        self.assertEqual(other.paths().count("/robots.txt"), 1)
        self.assertNotIn("/private/p.html", s.paths())
        self.assertEqual(r.err.count("because robots.txt forbids it"), 1)
        self.assertIn("Already on the black list.", r.err)
        self.assertEqual(sorted(other.paths()), ["/o.html", "/o2.html", "/robots.txt"])

    def test_robots_off_and_meta_nofollow(self):
        s = self.site({
            "/robots.txt": Reply(200, body="User-agent: *\nDisallow: /\n"),
            "/": '<a href="a.html">a</a>',
            "/a.html": '<meta name="robots" content="nofollow"><a href="b.html">b</a>',
            "/b.html": "b",
        })
        r = self.run_r("-r", s.url("/"))
        self.assertEqual(s.paths(), ["/", "/robots.txt"], r)
        s.requests.clear()
        r = self.run_r("-r", "-e", "robots=off", s.url("/"))
        self.assertEqual(s.paths(), ["/", "/a.html", "/b.html"], r)

    def test_meta_nofollow_is_obeyed_with_robots_on(self):
        s = self.site({
            "/": '<a href="a.html">a</a>',
            "/a.html": '<meta name="robots" content="nofollow"><a href="b.html">b</a>',
            "/b.html": "b",
        })
        r = self.run_r("-r", s.url("/"))
        self.assertEqual(sorted(s.paths()), ["/", "/a.html", "/robots.txt"], r)


class ExistingFiles(RecursiveCase):
    PAGES = {"/": '<a href="a.html">a</a>', "/a.html": '<a href="b.txt">b</a>', "/b.txt": "b"}

    def test_no_clobber_reads_links_of_files_already_there(self):
        s = self.site(self.PAGES)
        self.write_cwd("a.html", '<a href="c.txt">c</a>')
        r = self.run_r("-r", "-nc", "-e", "robots=off", s.url("/"))
        self.assertEqual(r.status, 8, r)  # c.txt does not exist on the server
        self.assertEqual(sorted(s.paths()), ["/", "/c.txt"])
        self.assertEqual(r.read("a.html"), b'<a href="c.txt">c</a>')

    def test_timestamping_scans_pages_that_did_not_change(self):
        s = Site().__enter__()
        self.addCleanup(s.stop)
        stamp = [("Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT")]
        for path, body in self.PAGES.items():
            s.add(path, Reply(200, body=body, headers=[("Content-Type", "text/html")] + stamp))
        r = self.run_r("-r", "-N", "-e", "robots=off", s.url("/"))
        self.assertEqual(r.status, 0, r)
        s.requests.clear()
        r = self.run_r("-r", "-N", "-e", "robots=off", s.url("/"))
        self.assertEqual(r.status, 0, r)
        # Nothing is fetched again, but every page is still asked about.
        self.assertEqual(sorted(s.paths("HEAD")), ["/", "/a.html", "/b.txt"])
        self.assertEqual(s.paths("GET"), [])


class Spider(RecursiveCase):
    def test_broken_link_report(self):
        s = self.site({
            "/": '<a href="ok.html">ok</a> <a href="gone1.html">1</a> <a href="img.png">i</a>',
            "/ok.html": '<a href="gone2.html">2</a> <a href="gone1.html">1 again</a>',
            "/img.png": "P",
        })
        r = self.run_r("--spider", "-r", s.url("/"))
        self.assertEqual(r.status, 8, r)
        report = ("Found 2 broken links.\n\n%s\n%s\n\n" % (s.url("/gone1.html"), s.url("/gone2.html")))
        self.assertIn(report, r.err)
        self.assertEqual(r.files(), [])
        self.assertNotIn("/img.png", s.paths("GET"))

    def test_no_broken_links_when_only_robots_is_missing(self):
        s = self.site({"/": '<a href="ok.html">ok</a>', "/ok.html": "ok"})
        r = self.run_r("--spider", "-r", s.url("/"))
        self.assertEqual(r.status, 0, r)
        self.assertIn("Found no broken links.\n\n", r.err)
        self.assertIn("/robots.txt", s.paths())

    def test_report_hides_passwords(self):
        s = self.site({"/": '<a href="gone.html">x</a>'})
        r = self.run_r("--spider", "-r", "http://u:sekrit@127.0.0.1:%d/" % s.port)
        self.assertIn("Found 1 broken link.\n\n", r.err)
        self.assertNotIn("sekrit", r.err)


if __name__ == "__main__":
    kivotest.main()
