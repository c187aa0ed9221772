"""--save-origin records where each saved file came from in the freedesktop
extended attributes user.xdg.origin.url and user.xdg.referrer.url, without
credentials; a file system without extended attributes gets one warning and
the downloads go on. Each run is on a file system of its own (tmpfs, or
ramfs which has no extended attributes), mounted in a private mount
namespace."""

import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivotest  # noqa: E402
from ftpserver import ScriptedFtp  # noqa: E402
from httpserver import Reply, ScriptedServer  # noqa: E402

# Runs inside the namespace: mounts the file system, runs kivo on it, and
# reports every file's attributes.
HELPER = r"""
import json, os, subprocess, sys
fstype, mountpoint, kivo = sys.argv[1:4]
subprocess.run(["mount", "-t", fstype, "kivotest", mountpoint], check=True)
p = subprocess.run([kivo] + sys.argv[4:], cwd=mountpoint, capture_output=True, timeout=60)
files = {}
for dirpath, _, names in os.walk(mountpoint):
    for n in names:
        path = os.path.join(dirpath, n)
        try:
            attrs = {a: os.getxattr(path, a).decode() for a in os.listxattr(path) if a.startswith("user.")}
        except OSError:
            attrs = None
        files[os.path.relpath(path, mountpoint)] = attrs
print(json.dumps({"status": p.returncode, "err": p.stderr.decode("utf-8", "replace"), "files": files}))
"""

ORIGIN = "user.xdg.origin.url"
REFERRER = "user.xdg.referrer.url"


class SaveOrigin(kivotest.KivoTestCase):
    def run_on(self, fstype, *args):
        mountpoint = os.path.join(self.sandbox.root, "fs")
        os.makedirs(mountpoint, exist_ok=True)
        unshare = ["unshare", "-m"] if os.getuid() == 0 else ["unshare", "-rm"]
        p = subprocess.run(unshare + ["/usr/bin/python3", "-c", HELPER, fstype, mountpoint, kivotest.KIVO]
                           + kivotest.FAST + list(args), capture_output=True, text=True,
                           env=kivotest.base_env(self.home), timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        return json.loads(p.stdout)

    def test_saved_files_name_their_origin_without_credentials(self):
        with ScriptedServer() as srv:
            base = srv.url("/")[:-1]
            srv.add("/a.txt", Reply(200, body=b"a"))
            srv.add("/dir/page.html", Reply(200, body=b'<a href="file.bin">f</a>',
                                            headers=[("Content-Type", "text/html")]))
            srv.add("/dir/file.bin", Reply(200, body=b"bin"))
            srv.add("/old", Reply(301, headers=[("Location", base + "/new")]))
            srv.add("/new", Reply(200, body=b"new"))
            authority = base.split("//", 1)[1]

            r = self.run_on("tmpfs", "--save-origin", "--referer=http://me:pw@ref.test/from?x=1",
                            "http://user:secret@%s/a.txt" % authority, base + "/old")
            self.assertEqual(r["status"], 0, r["err"])
            self.assertEqual(r["files"]["a.txt"], {ORIGIN: base + "/a.txt", REFERRER: "http://ref.test/from?x=1"})
            # A redirected download names where its bytes came from.
            self.assertEqual(r["files"]["old"][ORIGIN], base + "/new")
            self.assertNotIn("secret", json.dumps(r["files"]))
            self.assertNotIn("pw", json.dumps(r["files"]))

            # In a recursive run a linked file names the page that linked it.
            r = self.run_on("tmpfs", "--save-origin", "-r", "-l", "1", "-nH", base + "/dir/page.html")
            self.assertEqual(r["status"], 0, r["err"])
            self.assertEqual(r["files"]["dir/page.html"], {ORIGIN: base + "/dir/page.html"})
            self.assertEqual(r["files"]["dir/file.bin"], {ORIGIN: base + "/dir/file.bin",
                                                          REFERRER: base + "/dir/page.html"})

            # -O: the one output file names the last URL saved into it.
            r = self.run_on("tmpfs", "--save-origin", "-O", "all", base + "/a.txt", base + "/new")
            self.assertEqual(r["files"]["all"], {ORIGIN: base + "/new"})

            # Off by default.
            r = self.run_on("tmpfs", base + "/a.txt", "-e", "referer=http://ref.test/")
            self.assertEqual((r["status"], r["files"]), (0, {"a.txt": {}}))

    def test_ftp_files_too(self):
        files = {"/pub/a.bin": b"a" * 100, "/pub/b.bin": b"b" * 50, "/pub/c.txt": b"c"}
        with ScriptedFtp(files=files) as srv:
            base = "ftp://127.0.0.1:%d/pub/" % srv.port
            r = self.run_on("tmpfs", "--save-origin", "ftp://anon:secret@127.0.0.1:%d/pub/c.txt" % srv.port,
                            base + "*.bin")
        self.assertEqual(r["status"], 0, r["err"])
        self.assertEqual(r["files"]["c.txt"], {ORIGIN: base + "c.txt"})
        self.assertEqual(r["files"]["a.bin"], {ORIGIN: base + "a.bin"})
        self.assertEqual(r["files"]["b.bin"], {ORIGIN: base + "b.bin"})

    def test_a_file_system_without_attributes_gives_one_warning(self):
        with ScriptedServer() as srv:
            srv.add("/one", Reply(200, body=b"1"))
            srv.add("/two", Reply(200, body=b"2"))
            r = self.run_on("ramfs", "--save-origin", srv.url("/one"), srv.url("/two"))
        self.assertEqual(r["status"], 0, r["err"])
        self.assertEqual(sorted(r["files"]), ["one", "two"])
        self.assertEqual(r["err"].count("no extended attributes"), 1, r["err"])
        self.assertNotIn("Cannot record", r["err"])


if __name__ == "__main__":
    kivotest.main()
