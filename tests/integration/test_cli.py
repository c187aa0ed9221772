"""The command line and the startup files, as a user meets them: messages,
exit statuses, --help and --version."""

import fcntl
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivotest  # noqa: E402
import warccheck  # noqa: E402

# A URL that never needs a name lookup and is refused at once, with the fast
# failure options, for runs that must get past the start-up checks.
URL = "http://127.0.0.1:1/"
FAST = ["-t", "1", "--waitretry=0", "--read-timeout=2"]

USAGE = "Usage: kivo [OPTION]... [URL]...\n"
TRY = "Try `kivo --help' for more options.\n"


class StartupTestCase(kivotest.KivoTestCase):
    def assertPassedChecks(self, r):
        """The start-up accepted the settings and went on to the retrieval."""
        self.assertNotIn(r.status, (0, 2), r)
        self.assertNotIn("Usage:", r.err, r)


class CommandLine(StartupTestCase):
    def test_no_url(self):
        r = self.kivo()
        self.assertEqual(r.status, 1)
        self.assertEqual(r.err, "kivo: missing URL\n" + USAGE + TRY)
        self.assertEqual(r.out, "\n")

    def test_messages_on_a_terminal(self):
        p = self.kivo_pty()
        self.assertTrue(p.read_until(TRY.strip()), p.text)
        self.assertEqual(p.wait(), 1)
        self.assertIn("kivo: missing URL", p.text)

    def test_unknown_options_exit_2_with_the_usage_on_stdout(self):
        for args in (["--bogus", URL], ["-Z", URL], ["--no-tries", URL], ["--tries", ]):
            with self.subTest(args=args):
                r = self.kivo(*args)
                self.assertEqual(r.status, 2, r)
                self.assertEqual(r.out, USAGE + "\n" + TRY)

    def test_invalid_values_name_the_option_and_exit_2(self):
        cases = [
            (["--tries=abc"], "kivo: --tries: Invalid number `abc'.\n"),
            (["-t", "abc"], "kivo: --tries: Invalid number `abc'.\n"),
            (["--quota=-1"], "kivo: --quota: Invalid byte value `-1'\n"),
            (["--wait=3x"], "kivo: --wait: Invalid time period `3x'\n"),
            (["--timeout=-5"], "kivo: --timeout: Invalid time period `-5'\n"),
            (["--cache=maybe"], "kivo: --cache: Invalid boolean `maybe'; use `on' or `off'.\n"),
            (["--prefer-family=ipx"], "kivo: --prefer-family: Invalid value `ipx'.\n"),
            (["--progress=spinner"], "kivo: --progress: Invalid progress type `spinner'.\n"),
            (["--header=NoColon"], "kivo: --header: Invalid header `NoColon'.\n"),
            (["--header=X-A: 1\r\nX-B: 2"], "kivo: --header: Invalid header `X-A: 1\\r\\nX-B: 2'.\n"),
            (["--user-agent=a\nb"], "kivo: --user-agent: Invalid value `a\\nb'.\n"),
            (["--referer=http://a/\rX"], "kivo: --referer: Invalid value `http://a/\\rX'.\n"),
            (["--warc-header=x"], "kivo: --warc-header: Invalid WARC header `x'.\n"),
            (["-e", "dotbytes=0"], "kivo: dotbytes: Invalid value `0'.\n"),
            (["--restrict-file-names=windows,bogus"],
             "kivo: --restrict-file-names: Invalid restriction `bogus',\n"
             "    use [unix|windows],[lowercase|uppercase],[nocontrol],[ascii].\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = self.kivo(*args, URL)
                self.assertEqual(r.status, 2, r)
                self.assertEqual(r.err, message)

    def test_execute_commands(self):
        for line in ("", "# tries = 3", "tries 3", "nosuch = 1"):
            with self.subTest(line=line):
                r = self.kivo("-e", line, URL)
                self.assertEqual(r.status, 2, r)
                self.assertEqual(r.err, "kivo: Invalid --execute command `%s'\n" % line)
        r = self.kivo("-d", "-e", "Tries = 7", "--execute=dir_prefix=out", *FAST[2:], URL)
        self.assertIn("Setting Tries (tries) to 7\n", r.err)
        self.assertIn("Setting dir_prefix (dirprefix) to out\n", r.err)
        self.assertPassedChecks(r)

    def test_no_letters(self):
        r = self.kivo("-nx", URL)
        self.assertEqual(r.status, 1)
        self.assertEqual(r.err, "kivo: illegal option -- `-nx'\n" + USAGE + "\n" + TRY)

        r = self.kivo("-d", "-nvcdHp", *FAST, URL)
        for line in ("Setting --no-verbose (verbose) to 0", "Setting --no-clobber (noclobber) to 1",
                     "Setting --no-directories (dirstruct) to 0",
                     "Setting --no-host-directories (addhostdir) to 0", "Setting --no-parent (noparent) to 1"):
            self.assertIn(line + "\n", r.err)
        self.assertPassedChecks(r)

    def test_switch_forms_pass_their_values(self):
        r = self.kivo("-d", "--no-verbose", "--verbose=off", "--no-no-clobber", "--clobber=off", "--clobber",
                      "--clobber=Yes", "--parent=no", "--no-dns-cache", "--backups=3", "-rN", "--level=inf",
                      "--tri=4", "--dont-remove-listing", *FAST[2:], URL)
        expected = [
            "Setting --no-verbose (verbose) to 0",
            "Setting --verbose (verbose) to off",
            "Setting --no-no-clobber (noclobber) to 0",
            "Setting --clobber (noclobber) to 1",
            "Setting --clobber (noclobber) to 0",
            "Setting --clobber (noclobber) to 0",
            "Setting --parent (noparent) to 1",
            "Setting --no-dns-cache (dnscache) to 0",
            "Setting --backups (backups) to 3",
            "Setting --recursive (recursive) to 1",
            "Setting --timestamping (timestamping) to 1",
            "Setting --level (reclevel) to inf",
            "Setting --tries (tries) to 4",
            "Setting --dont-remove-listing (removelisting) to 0",
        ]
        lines = [l for l in r.err.splitlines() if l.startswith("Setting ") and "(debug)" not in l]
        self.assertEqual(lines[:len(expected)], expected)

    def test_password_values_never_reach_debug_output(self):
        r = self.kivo("-d", "--password=s3cret1", "--http-passwd=s3cret2", "-e", "proxy_passwd=s3cret3",
                      "--ftp-password", "s3cret4", *FAST, URL)
        self.assertNotIn("s3cret", r.err)
        self.assertIn("Setting --http-passwd (httppassword) to ", r.err)

    def test_verbose_and_quiet(self):
        r = self.kivo("-q", "-v", URL)
        self.assertEqual(r.status, 1)
        self.assertEqual(r.err, "Can't be verbose and quiet at the same time.\n" + USAGE)
        self.assertPassedChecks(self.kivo("-q", "-nv", *FAST, URL))

    def test_fatal_combinations(self):
        cases = [
            (["-N", "-nc"], "Can't timestamp and not clobber old files at the same time.\n"),
            (["-4", "-6"], "Cannot specify both --inet4-only and --inet6-only.\n"),
            (["--ask-password", "--password=x"], "Cannot specify both --ask-password and --password.\n"),
        ]
        kO = ("Cannot specify both -k and -O if multiple URLs are given, or in combination\n"
              "with -p or -r. See the manual for details.\n\n")
        cases += [(["-k", "-O", "f", "-r"], kO), (["-k", "-O", "f", "-p"], kO),
                  (["-k", "-O", "f", "http://127.0.0.1:1/a"], kO)]
        for args, message in cases:
            with self.subTest(args=args):
                r = self.kivo(*args, URL)
                self.assertEqual(r.status, 1, r)
                self.assertEqual(r.err, message + USAGE)
        self.assertPassedChecks(self.kivo("-k", "-O", "f", *FAST, URL))

    def test_no_clobber_with_existing_output_document(self):
        self.write_cwd("existing", "keep me")
        r = self.kivo("-nc", "-O", "existing", URL)
        self.assertEqual(r.status, 1)
        self.assertEqual(r.err, "File `existing' already there; not retrieving.\n")
        self.assertEqual(r.read("existing"), b"keep me")
        self.assertEqual(r.files(), ["existing"])
        # The message is a verbose one; the refusal is not.
        r = self.kivo("-q", "-nc", "-O", "existing", URL)
        self.assertEqual((r.status, r.err), (1, ""))

    def test_warnings_about_output_document(self):
        r = self.kivo("-O", "f", "-N", *FAST, URL)
        self.assertIn("WARNING: timestamping does nothing in combination with -O.", r.err)
        self.assertPassedChecks(r)
        r = self.kivo("--warc-file=w1", "-nc", "-c", *FAST, URL)
        for m in ("WARC output does not work with --no-clobber, --no-clobber will be disabled.\n",
                  "WARC output does not work with --continue, --continue will be disabled.\n"):
            self.assertIn(m, r.err)
        r = self.kivo("--warc-file=w2", "-N", *FAST, URL)
        self.assertIn("WARC output does not work with timestamping, timestamping will be disabled.\n", r.err)
        # The runs went on, and their archives (the warcinfo and metadata
        # records around a refused connection) read well.
        archives = [r.path("w1.warc.gz"), r.path("w2.warc.gz")]
        self.assertEqual(len(warccheck.warcio_cdx(archives)), len(warccheck.check_files(archives)))
        r = self.kivo("--warc-file=w", "--spider", URL)
        self.assertEqual(r.status, 1)
        self.assertEqual(r.err, "WARC output does not work with --spider.\n")

    def test_noclobber_gives_way_to_convert_links(self):
        r = self.kivo("-nc", "-k", *FAST, URL)
        self.assertTrue(r.err.startswith("Both --no-clobber and --convert-links were specified,"
                                         "only --convert-links will be used.\n"), r)
        self.assertPassedChecks(r)


class PasswordsInTheProcessList(StartupTestCase):
    def test_passwords_are_wiped_from_argv_once_parsed(self):
        # Standard error is a pipe filled to the brim, so the program blocks at
        # its first message after start-up, while it can still be looked at.
        rfd, wfd = os.pipe()
        fcntl.fcntl(wfd, fcntl.F_SETFL, os.O_NONBLOCK)
        try:
            while True:
                os.write(wfd, b"x" * 4096)
        except BlockingIOError:
            pass
        fcntl.fcntl(wfd, fcntl.F_SETFL, 0)
        args = [kivotest.KIVO, "--password=s3cret1", "--http-passwd", "s3cret2", "-e", "proxy_password=s3cret3",
                "--ftp-pass=s3cret4", "--user=visible", *FAST, "http://joe:s3cret5@127.0.0.1:1/"]
        p = subprocess.Popen(args, cwd=self.cwd, env=kivotest.base_env(self.home), stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=wfd)
        os.close(wfd)
        try:
            deadline = time.monotonic() + 10
            cmdline = b""
            while time.monotonic() < deadline:
                with open("/proc/%d/cmdline" % p.pid, "rb") as f:
                    cmdline = f.read()
                # Empty while the new program is still being set up.
                if cmdline and b"s3cret" not in cmdline:
                    break
                time.sleep(0.01)
            self.assertNotIn(b"s3cret", cmdline)
            self.assertEqual(cmdline.split(b"\0")[1:5],
                             [b"--password=*******", b"--http-passwd", b"*******", b"-e"])
            self.assertIn(b"proxy_password=*******", cmdline)
            self.assertIn(b"--user=visible", cmdline)
            self.assertIn(b"http://joe:*******@127.0.0.1:1/", cmdline)
        finally:
            os.set_blocking(rfd, False)
            # Drain until the program ends (it may write more once unblocked).
            deadline = time.monotonic() + 20
            while p.poll() is None and time.monotonic() < deadline:
                try:
                    os.read(rfd, 65536)
                except BlockingIOError:
                    time.sleep(0.01)
            if p.poll() is None:
                p.kill()
            p.wait()
            os.close(rfd)


class StartupFiles(StartupTestCase):
    def test_bad_lines_are_reported_with_their_numbers(self):
        rc = self.write_home(".kivorc", "# settings\n\ntries = 3\ntries 5\nbogus-name = 1\nwait = soon\n")
        r = self.kivo(URL)
        self.assertEqual(r.status, 2, r)
        self.assertEqual(r.err,
                         "kivo: Syntax error in %s at line 4.\n"
                         "kivo: Unknown command `bogus-name' in %s at line 5.\n"
                         "kivo: wait: Invalid time period `soon'\n"
                         "kivo: Error in %s at line 6.\n" % (rc, rc, rc))

    def test_kivorc_names_the_user_file(self):
        rc = self.write_cwd("my.rc", "tries = x\n")
        self.write_home(".kivorc", "tries = 3\n")  # not read when KIVORC is set
        r = self.kivo(URL, env={"KIVORC": rc})
        self.assertEqual(r.status, 2)
        self.assertEqual(r.err, "kivo: tries: Invalid number `x'.\nkivo: Error in %s at line 1.\n" % rc)

    def test_kivorc_naming_a_missing_file(self):
        r = self.kivo(URL, env={"KIVORC": "/nonexistent/kivorc"})
        self.assertEqual(r.status, 1)
        self.assertEqual(r.err, "kivo: KIVORC points to /nonexistent/kivorc, which doesn't exist.\n")

    def test_system_file_from_the_environment(self):
        rc = self.write_cwd("system.rc", "frobnicate = yes\n")
        r = self.kivo(URL, env={"SYSTEM_KIVORC": rc})
        self.assertEqual(r.status, 2)
        self.assertTrue(r.err.endswith(
            "Parsing system kivorc file (env SYSTEM_KIVORC) failed.  Please check\n"
            "'%s',\nor specify a different file using --config.\n" % rc), r)
        # A missing one is passed over without a word.
        r = self.kivo("-q", *FAST, URL, env={"SYSTEM_KIVORC": "/nonexistent/kivorc"})
        self.assertNotIn("kivorc", r.err)
        self.assertPassedChecks(r)

    def test_config_file_replaces_the_other_startup_files(self):
        self.write_home(".kivorc", "this is not a setting\n")
        good = self.write_cwd("good.rc", "debug = on\ntries = 9\n")
        r = self.kivo("--tries=2", "--config=" + good, *FAST[2:], URL)
        self.assertIn("Setting tries (tries) to 9\n", r.err)
        self.assertNotIn("Syntax error", r.err)
        self.assertPassedChecks(r)

        bad = self.write_cwd("bad.rc", "tries = 9\nnonsense\n")
        r = self.kivo("--config", bad, URL)
        self.assertEqual(r.status, 2)
        self.assertEqual(r.out, "Exiting due to error in %s\n" % bad)
        self.assertEqual(r.err, "kivo: Syntax error in %s at line 2.\n" % bad)

    def test_config_file_that_cannot_be_read_stops_the_run(self):
        # A typo in --config must not run on defaults: the file was named on
        # purpose. A directory opens but cannot be read, and counts the same.
        for name, reason in (("/nonexistent/rc", "No such file or directory"), ("/", "Is a directory")):
            with self.subTest(name=name):
                r = self.kivo("--config=" + name, "-q", *FAST, URL)
                self.assertEqual(r.status, 1, r)
                self.assertEqual(r.err, "kivo: Cannot read %s (%s).\n" % (name, reason))

    def test_unreadable_user_file_is_only_mentioned(self):
        os.makedirs(os.path.join(self.home, ".kivorc"))
        r = self.kivo("-q", *FAST, URL)
        self.assertIn("kivo: Cannot read %s/.kivorc (Is a directory).\n" % self.home, r.err)
        self.assertPassedChecks(r)

    def test_endless_or_nul_lines_are_refused(self):
        # /dev/zero is one endless line: refused after a bounded read, not
        # grown until memory runs out.
        r = self.kivo(URL, env={"KIVORC": "/dev/zero"})
        self.assertEqual(r.status, 2, r)
        self.assertEqual(r.err, "kivo: Line 1 in /dev/zero is too long.\n")
        rc = self.write_home(".kivorc", "wait = 0\ntries = 3\0garbage\n")
        r = self.kivo(URL)
        self.assertEqual(r.status, 2, r)
        self.assertEqual(r.err, "kivo: Syntax error in %s at line 2.\n" % rc)

    def test_home_is_expanded_in_startup_files_only(self):
        self.write_home(".kivorc", "debug = on\ndir_prefix = ~/downloads\nlogfile = ~log\n")
        r = self.kivo("-P", "~/cmdline", "-e", "input=~/list", "-q", *FAST, URL)
        self.assertIn("Setting dir_prefix (dirprefix) to %s/downloads\n" % self.home, r.err)
        self.assertIn("Setting logfile (logfile) to ~log\n", r.err)
        self.assertIn("Setting --directory-prefix (dirprefix) to ~/cmdline\n", r.err)
        self.assertIn("Setting input (input) to ~/list\n", r.err)


def wrapped(prefix, text):
    """The lines of --version's wrapped form: the prefix and the words, each
    followed by a space; a word at least as long as the room left on a line of
    72 starts a new line of four spaces and 68 columns of room."""
    lines, line, room = [], prefix, 72
    for word in text.split():
        if len(word) >= room:
            lines.append(line)
            line, room = "    ", 68
        line += word + " "
        room -= len(word) + 1
    return lines + [line]


class HelpAndVersion(kivotest.KivoTestCase):
    HEADINGS = ["Startup:", "Logging and input file:", "Download:", "Directories:", "HTTP options:",
                "HTTPS (SSL/TLS) options:", "FTP options:", "WARC options:", "Recursive download:",
                "Recursive accept/reject:"]
    ON_BY_DEFAULT = ["--no-dns-cache", "--no-remove-listing", "--no-warc-compression", "--no-warc-digests",
                     "--no-warc-keep-log", "--no-cache", "--no-check-certificate", "--no-cookies", "--no-glob",
                     "--no-passive-ftp", "--no-http-keep-alive", "--no-proxy", "--no-iri",
                     "--no-use-server-timestamps", "--no-host-directories"]

    def test_help(self):
        r = self.kivo("--help")
        self.assertEqual(r.status, 0)
        lines = r.out.splitlines()
        self.assertEqual(lines[:2], ["Kivo 1.0.0, a non-interactive network retriever.", USAGE.strip()])
        self.assertIn("Mandatory arguments to long options are mandatory for short options too.", lines)
        self.assertEqual([l for l in lines if l.endswith(":") and not l.startswith(" ")], self.HEADINGS)
        self.assertIn("  -t,  --tries=NUMBER            set number of retries to NUMBER (0 unlimits).", lines)
        for option in self.ON_BY_DEFAULT:
            self.assertRegex(r.out, r"\s%s\s" % re.escape(option))
        self.assertEqual(self.kivo("-h").out, r.out)

    def test_every_option_in_help_is_accepted(self):
        help_text = self.kivo("--help").out
        options = sorted(set(re.findall(r"^\s+(?:-\w+,\s+)?(--[\w-]+)(=?)", help_text, re.M)))
        self.assertGreater(len(options), 100)
        for name, takes_value in options:
            if name in ("--help", "--version"):
                continue
            with self.subTest(option=name):
                # --config must name a readable file, else the run stops there.
                value = "=/dev/null" if name == "--config" else "=1"
                r = self.kivo(name + (value if takes_value else ""), "-e", "tries=x")
                self.assertEqual(r.status, 2, r)
                self.assertNotIn(TRY, r.out)  # what is printed for an unrecognised option

    def test_readme_names_only_real_options(self):
        readme = open(os.path.join(kivotest.SOURCE_DIR, "README.md")).read()
        help_text = self.kivo("--help").out
        for name in sorted(set(re.findall(r"(?<![\w-])(--[a-z][\w-]+)", readme))):
            with self.subTest(option=name):
                self.assertRegex(help_text, r"\s%s[=\s]" % re.escape(name))

    def test_version(self):
        self.write_home(".kivorc", "")
        env_rc = self.write_cwd("env.rc", "")
        r = self.kivo("--version", env={"KIVORC": env_rc})
        self.assertEqual(r.status, 0)
        lines = r.out.splitlines()
        self.assertEqual(lines[0], "Kivo 1.0.0 built on linux.")
        self.assertEqual(lines[1], "")
        self.assertEqual(lines[2].split(), ["+digest", "+https", "+ipv6", "+iri", "+large-file", "+nls",
                                            "+ntlm", "+opie", "+ssl/openssl"])
        at = lines.index("Kivorc: ")
        self.assertEqual(lines[at + 1:at + 4], ["    %s (env)" % env_rc, "    %s/.kivorc (user)" % self.home,
                                                "    /usr/local/etc/kivorc (system)"])
        compile_at = next(i for i, l in enumerate(lines) if l.startswith("Compile: "))
        link_at = next(i for i, l in enumerate(lines) if l.startswith("Link: "))
        self.assertEqual(lines[at + 4:compile_at], ["Locale: /usr/local/share/locale "])
        compile_lines = lines[compile_at:link_at]
        self.assertGreater(len(compile_lines), 1)  # the include paths make it wrap
        self.assertEqual(compile_lines, wrapped("Compile: ", " ".join(compile_lines)[len("Compile: "):]))
        self.assertIn("-std=c++20", " ".join(compile_lines))
        self.assertIn("-lssl", lines[link_at])

    def test_version_without_user_files(self):
        lines = self.kivo("-V").out.splitlines()
        at = lines.index("Kivorc: ")
        self.assertEqual(lines[at + 1], "    /usr/local/etc/kivorc (system)")

    def test_write_failure_exits_3(self):
        for option in ("--help", "--version"):
            with self.subTest(option=option), open("/dev/full", "w") as full:
                r = self.kivo(option, stdout=full)
                self.assertEqual(r.status, 3)


if __name__ == "__main__":
    kivotest.main()
