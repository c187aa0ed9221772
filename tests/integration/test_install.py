"""`make install` into a DESTDIR puts the program, its manual page, its
completion, its message catalogue, the sample startup file and the system
startup file where the binary looks for them; the installed binary runs;
`make uninstall` takes everything away again, except a system startup file
the administrator changed."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivotest  # noqa: E402

BUILD_DIR = os.path.abspath(os.environ.get("KIVO_BUILD_DIR") or os.path.dirname(kivotest.KIVO))


SYSTEM_DIRS = {"/", "/etc", "/usr", "/usr/share", "/usr/bin", "/bin", "/usr/lib", "/lib"}


def cache_value(name):
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            if key.split(":")[0] == name:
                return value
    raise AssertionError("%s is not in the build's CMakeCache.txt" % name)


def built_in_paths():
    """The catalogue directory and system startup file the binary was built with."""
    out = subprocess.run([kivotest.KIVO, "--version"], capture_output=True, text=True,
                         env={"PATH": "/usr/bin:/bin", "LC_ALL": "C", "HOME": "/nonexistent"}).stdout
    lines = out.splitlines()
    system_rc = [l.split()[0] for l in lines if l.endswith("(system)")][0]
    locale_dir = [l.split()[1] for l in lines if l.startswith("Locale: ")][0]
    return locale_dir, system_rc


class Install(kivotest.KivoTestCase):
    def setUp(self):
        super().setUp()
        self.destdir = os.path.join(self.sandbox.root, "stage")
        prefix = cache_value("CMAKE_INSTALL_PREFIX")
        self.locale_dir, self.system_rc = built_in_paths()
        # The GNU directory names; an empty one has its usual default.
        self.bindir = os.path.join(prefix, cache_value("CMAKE_INSTALL_BINDIR") or "bin")
        datadir = os.path.join(prefix, cache_value("CMAKE_INSTALL_DATAROOTDIR") or "share")
        self.docdir = os.path.join(prefix, cache_value("CMAKE_INSTALL_DOCDIR") or os.path.join(datadir, "doc", "kivo"))
        mandir = os.path.join(prefix, cache_value("CMAKE_INSTALL_MANDIR") or os.path.join(datadir, "man"))
        self.expected = {
            os.path.join(self.bindir, "kivo"),
            os.path.join(mandir, "man1", "kivo.1"),
            os.path.join(datadir, "bash-completion", "completions", "kivo"),
            os.path.join(self.docdir, "kivorc.sample"),
            os.path.join(self.locale_dir, "en@quot", "LC_MESSAGES", "kivo.mo"),
            self.system_rc,
        }

    def make(self, target):
        env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
        p = subprocess.run(["make", "-C", kivotest.SOURCE_DIR, target, "BUILD=" + BUILD_DIR,
                            "DESTDIR=" + self.destdir], capture_output=True, text=True, env=env, timeout=280)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        return p.stdout

    def staged(self, path):
        return self.destdir + path

    def installed_files(self):
        found = set()
        for dirpath, dirs, names in os.walk(self.destdir):
            for n in names + [d for d in dirs if os.path.islink(os.path.join(dirpath, d))]:
                found.add(os.path.join(dirpath, n)[len(self.destdir):])
        return found

    def installed_tree_binds(self):
        """Bind mounts that make the staged catalogue and system startup
        file stand where the binary looks for them. A directory that the
        system itself needs (/etc, /usr) is never covered: with such a prefix
        the startup file is not among them."""
        binds = []
        for d in (self.locale_dir, os.path.dirname(self.system_rc)):
            point = kivotest.bind_point(d)
            if point not in SYSTEM_DIRS:
                binds.append((self.staged(point), point))
        return binds

    def in_installed_tree(self, args, env):
        """Runs the installed binary in a mount namespace where the staged
        tree stands where it was built to be."""
        cmd = kivotest.private_mounts_wrapper(self.installed_tree_binds()) + [
            self.staged(os.path.join(self.bindir, "kivo"))] + args
        e = kivotest.base_env(self.home)
        e.update(env)
        return subprocess.run(cmd, capture_output=True, env=e, cwd=self.cwd, timeout=60)

    def system_rc_visible(self):
        return any(self.system_rc.startswith(target + "/") for _, target in self.installed_tree_binds())

    def test_install_run_uninstall(self):
        self.make("install")
        self.assertEqual(self.installed_files(), self.expected)
        kivo = self.staged(os.path.join(self.bindir, "kivo"))
        self.assertTrue(os.access(kivo, os.X_OK))
        with open(self.staged(self.system_rc)) as a, open(self.staged(os.path.join(self.docdir, "kivorc.sample"))) as b:
            self.assertEqual(a.read(), b.read())

        # The installed binary, run from the staged tree.
        version = subprocess.run([kivo, "--version"], capture_output=True, text=True, env=kivotest.base_env(self.home))
        self.assertEqual(version.returncode, 0)
        self.assertTrue(version.stdout.startswith("Kivo "), version.stdout)
        self.assertIn("    %s (system)\n" % self.system_rc, version.stdout)
        own_help = self.kivo("--help").out
        installed_help = subprocess.run([kivo, "--help"], capture_output=True, text=True,
                                        env=kivotest.base_env(self.home))
        self.assertEqual((installed_help.returncode, installed_help.stdout), (0, own_help))

        # Where it was built to be, it finds its catalogue and its system
        # startup file (all comments: accepted, and nothing changes).
        r = self.in_installed_tree(["--bogus"], {"LC_ALL": "C.UTF-8", "LANGUAGE": "en@quot"})
        self.assertEqual(r.returncode, 2, r)
        self.assertIn("Try \u2018kivo --help\u2019 for more options.", r.stdout.decode())
        r = self.in_installed_tree(["-d", "--version"], {})
        self.assertEqual((r.returncode, r.stderr), (0, b""))

        self.make("uninstall")
        self.assertEqual(self.installed_files(), set())
        # Only the standard directories (and those above them) are left.
        standard = {os.path.dirname(p) for p in self.expected} - {os.path.join(self.docdir)}
        for dirpath, dirs, _ in os.walk(self.destdir):
            for d in dirs:
                path = os.path.join(dirpath, d)[len(self.destdir):]
                self.assertTrue(any(s == path or s.startswith(path + "/") for s in standard)
                                and "kivo" not in path and "en@quot" not in path, path)

    def test_a_changed_system_startup_file_is_kept(self):
        self.make("install")
        rc = self.staged(self.system_rc)
        with open(rc, "a") as f:
            f.write("tries = 3\nnosuchcommand = 1\n")
        with open(rc) as f:
            changed = f.read()
        self.assertIn("Keeping", self.make("install"))
        with open(rc) as f:
            self.assertEqual(f.read(), changed)
        # The binary reads it from where it is installed.
        if self.system_rc_visible():
            r = self.in_installed_tree(["--version"], {})
            self.assertEqual(r.returncode, 2, r)
            self.assertIn(b"Unknown command `nosuchcommand' in " + self.system_rc.encode(), r.stderr)

        self.make("uninstall")
        self.assertEqual(self.installed_files(), {self.system_rc})


if __name__ == "__main__":
    kivotest.main()
