"""Documentation trees from Debian's packages served by nginx: real sites
nobody here wrote, for recursive copies and their checks. PydocSite is the
Python 3.11 documentation (python3.11-doc), PgdocSite the PostgreSQL 15
manual (postgresql-doc-15: DocBook pages, a stylesheet, SVG figures in
<object data>, and a broken `<link rev="made">` on every page).

    site = PydocSite(workdir)    # copies the tree into workdir/pydoc
    site.start()                 # nginx on a free loopback port
    site.url("index.html")       # http://127.0.0.1:PORT/index.html
    site.expected()              # {local name: source file} a copy must hold
    site.broken()                # {link path} linked from pages, not on disk
    site.stop()

`expected` and `broken` come from a crawler of our own over the files on
disk, starting at index.html and following what a browser needs and what a
reader can click: a/link href, img/script/iframe src, object data, CSS url()
and @import,
staying inside the tree. Local names are the paths relative to the tree,
with "?query" kept for links that carry one (the copy stores those under
that name). Fragments are dropped.
"""

import html.parser
import os
import re
import shutil
import subprocess
import urllib.parse

from nginx import Nginx


_CSS_URL = re.compile(r"""url\(\s*(['"]?)([^'")]+)\1\s*\)|@import\s+(['"])([^'"]+)\3""")


class _Links(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.links = []
        self.css = []
        self._in_style = False

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag in ("a", "link", "area") and a.get("href"):
            self.links.append(a["href"])
        if tag in ("img", "script", "iframe", "frame", "embed", "input") and a.get("src"):
            self.links.append(a["src"])
        if tag == "object" and a.get("data"):
            self.links.append(a["data"])
        if a.get("style"):
            self.css.append(a["style"])
        self._in_style = tag == "style"

    def handle_endtag(self, tag):
        self._in_style = False

    def handle_data(self, data):
        if self._in_style:
            self.css.append(data)


def _css_links(text):
    return [m.group(2) or m.group(4) for m in _CSS_URL.finditer(text)]


def crawl(root, start="index.html"):
    """(expected, broken): the local names reachable from start inside root
    (name -> source file) and the link paths that name no file."""
    expected, broken = {}, set()
    queue, seen = [start], {start}
    while queue:
        name = queue.pop(0)
        path_part = name.split("?", 1)[0]
        source = os.path.join(root, urllib.parse.unquote(path_part))
        if os.path.isdir(source):
            source = os.path.join(source, "index.html")
        if not os.path.isfile(source):
            broken.add(path_part)
            continue
        expected[urllib.parse.unquote(path_part) + name[len(path_part):]] = source
        with open(source, "rb") as f:
            text = f.read().decode("utf-8", "replace")
        if source.endswith(".html"):
            p = _Links()
            p.feed(text)
            links = p.links + [u for css in p.css for u in _css_links(css)]
        elif source.endswith(".css"):
            links = _css_links(text)
        else:
            continue
        base = "http://site/" + name
        for link in links:
            target = urllib.parse.urljoin(base, link.strip())
            parts = urllib.parse.urlsplit(target)
            if parts.scheme != "http" or parts.netloc != "site":
                continue
            rel = parts.path.lstrip("/")
            if parts.query:
                rel += "?" + parts.query
            if rel and rel not in seen:
                seen.add(rel)
                queue.append(rel)
    return expected, broken


class DocSite:
    SOURCE = None    # the installed tree
    PACKAGE = None   # the Debian package that installs it
    NAME = None      # its copy's directory under workdir

    def __init__(self, workdir):
        if not os.path.isfile(os.path.join(self.SOURCE, "index.html")):
            raise RuntimeError("%s is missing: apt-get install %s" % (self.SOURCE, self.PACKAGE))
        self.root = os.path.join(workdir, self.NAME)
        if not os.path.isdir(self.root):
            # -L: a tree may hold relative symlinks (jquery.js, underscore.js)
            # into another package; nginx serves the copies.
            subprocess.run(["cp", "-rL", self.SOURCE, self.root], check=True)
        os.chmod(workdir, 0o755)
        self.nginx = Nginx(workdir, """
        server {
            listen 127.0.0.1:{port};
            root %s;
            types { text/html html; text/css css; application/javascript js;
                    image/png png; image/svg+xml svg; text/plain txt py; }
        }""" % self.root)
        self._crawl = None

    def start(self):
        self.nginx.start()

    def stop(self):
        self.nginx.stop()

    @property
    def port(self):
        return self.nginx.port

    def url(self, path=""):
        return "http://127.0.0.1:%d/%s" % (self.nginx.port, path)

    def expected(self):
        if self._crawl is None:
            self._crawl = crawl(self.root)
        return self._crawl[0]

    def broken(self):
        if self._crawl is None:
            self._crawl = crawl(self.root)
        return self._crawl[1]

    def statuses(self):
        """(path, status) of every request nginx answered, in order."""
        out = []
        for line in self.nginx.access_log():
            m = re.search(r'"[A-Z]+ (\S+) HTTP/[0-9.]+" (\d+)', line)
            if m:
                out.append((m.group(1), int(m.group(2))))
        return out


class PydocSite(DocSite):
    SOURCE = "/usr/share/doc/python3.11/html"
    PACKAGE = "python3.11-doc"
    NAME = "pydoc"


class PgdocSite(DocSite):
    SOURCE = "/usr/share/doc/postgresql-doc-15/html"
    PACKAGE = "postgresql-doc-15"
    NAME = "pgdoc"


# What conversion may rewrite: attribute values that hold links, and the URL
# of a CSS url() or @import. Blanking them in both the original and the copy
# leaves texts that must be equal.
_LINK_VALUES = re.compile(rb"""\b(href|src|data|content|action)=("[^"]*"|'[^']*'|[^\s>]+)""", re.I)
_CSS_VALUES = re.compile(rb"""url\(\s*("[^"]*"|'[^']*'|[^)\s]*)\s*\)|(@import\s+)("[^"]*"|'[^']*')""", re.I)


def without_links(data):
    data = _LINK_VALUES.sub(rb"\1=", data)
    return _CSS_VALUES.sub(lambda m: b"url()" if m.group(1) is not None else m.group(2), data)


class _LinkValues(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.values = []

    def handle_starttag(self, tag, attrs):
        self.values.extend(v for k, v in attrs if k in ("href", "src", "data") and v is not None)


def link_values(data):
    p = _LinkValues()
    p.feed(data.decode("utf-8", "replace"))
    return p.values


def cleanup(workdir):
    shutil.rmtree(workdir, ignore_errors=True)
