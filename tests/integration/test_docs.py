"""The generated manual page, bash completion and sample startup file say
what the binary does: the manual lists exactly the options of --help, by
section; the completion offers every long option the option table has, and
the values the settings table knows; the sample's defaults are the built-in
ones."""

import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivotest  # noqa: E402

BUILD_DIR = os.path.abspath(os.environ.get("KIVO_BUILD_DIR") or os.path.dirname(kivotest.KIVO))
MAN_PAGE = os.path.join(BUILD_DIR, "doc", "kivo.1")
COMPLETION = os.path.join(BUILD_DIR, "doc", "kivo.bash")
SAMPLE = os.path.join(BUILD_DIR, "doc", "kivorc.sample")
MAIN_CPP = os.path.join(kivotest.SOURCE_DIR, "src", "main.cpp")


def need(tool, package):
    if not shutil.which(tool):
        raise AssertionError("%s is missing: apt-get install %s" % (tool, package))


def help_sections(help_text):
    """[(heading, [(short, long name, argument)])] of the --help text."""
    sections = []
    for line in help_text.splitlines():
        m = re.match(r"^(?:  (-\w+),\s+|\s{7})--([\w-]+)(?:=(\S+))?", line)
        if m and sections:
            sections[-1][1].append((m.group(1) or "", m.group(2), m.group(3) or ""))
        elif re.match(r"^\S.*:$", line) and not line.startswith(("Usage", "Kivo")):
            sections.append((line[:-1], []))
    return sections


def man_sections(page):
    """The same from the OPTIONS part of the manual page, and the options of
    its "Other spellings" subsection apart."""
    sections, other = [], []
    part = page.split("\n.SH OPTIONS\n", 1)[1].split("\n.SH ", 1)[0]
    current = None
    lines = part.splitlines()
    for i, line in enumerate(lines):
        if line.startswith(".SS "):
            heading = line[4:].strip('"')
            current = other if heading == "Other spellings" else []
            if heading != "Other spellings":
                sections.append((heading, current))
        elif line == ".TP" and current is not None:
            tag = lines[i + 1].replace("\\-", "-").replace("\\%", "")
            m = re.match(r"^(?:\\fB(-\w+)\\fR, )?\\fB--([\w-]+)\\fR(?:=\\fI(\S+?)\\fR)?", tag)
            if not m:
                raise AssertionError("unreadable option tag: %r" % lines[i + 1])
            current.append((m.group(1) or "", m.group(2), m.group(3) or ""))
    return sections, other


def option_table():
    """(long name, kind) of every row of the option table, read from the source."""
    with open(MAIN_CPP) as f:
        text = f.read()
    table = text[text.index("option_data[] = {"):]
    table = table[:table.index("\n};")]
    return re.findall(r'\{"([\w-]+)", (?:\'.\'|0), (OPTION_\w+),', table)


def completion_replies(words, cwd=None):
    """What the completion offers for the words (the last is the one being completed)."""
    script = ('source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(( $# - 1 )); '
              '_kivo 2>/dev/null; printf "%s\\n" "${COMPREPLY[@]}"')
    p = subprocess.run(["bash", "-c", script, "bash", COMPLETION] + words, capture_output=True,
                       text=True, cwd=cwd, timeout=30)
    if p.returncode != 0:
        raise AssertionError(p.stderr)
    return [w for w in p.stdout.splitlines() if w]


class ManPage(kivotest.KivoTestCase):
    def setUp(self):
        super().setUp()
        with open(MAN_PAGE) as f:
            self.page = f.read()

    def test_options_by_section_equal_the_help(self):
        help_text = self.kivo("--help").out
        sections, _ = man_sections(self.page)
        self.assertEqual(sections, help_sections(help_text))
        self.assertGreater(sum(len(opts) for _, opts in sections), 100)

    def test_every_option_of_the_table_is_in_the_page(self):
        sections, other = man_sections(self.page)
        listed = {name for _, opts in sections for _, name, _ in opts}
        spellings = {name for _, name, _ in other}
        self.assertFalse(listed & spellings, "listed twice")
        for name, kind in option_table():
            with self.subTest(option=name):
                self.assertTrue(name in listed or "no-" + name in listed or name in spellings)
        # Only what --help leaves out is under "Other spellings".
        for name in spellings:
            self.assertNotIn(name, listed)

    def test_sections_and_generated_parts(self):
        for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", '"STARTUP FILES"', '"EXIT STATUS"',
                        "ENVIRONMENT", "FILES", "EXAMPLES"):
            self.assertIn("\n.SH %s\n" % heading, self.page)
        exit_part = self.page.split('.SH "EXIT STATUS"', 1)[1].split("\n.SH ", 1)[0]
        self.assertEqual(re.findall(r"^\.B (\d+)$", exit_part, re.M), [str(n) for n in range(9)])
        for name in ("http_proxy", "https_proxy", "no_proxy", "KIVORC", "SYSTEM_KIVORC"):
            self.assertIn(name, self.page)
        version = self.kivo("--version").out
        system_rc = re.search(r"^    (\S+) \(system\)$", version, re.M).group(1)
        self.assertIn(system_rc.replace("-", "\\-"), self.page)
        # Commands that no option reaches are listed with their defaults.
        self.assertRegex(self.page, r"\\fBrobots\\fR = .*\nDefault: \\fBon\\fR\.")
        self.assertRegex(self.page, r"\\fBnumtries\\fR = .*\nAnother name for \\fBtries\\fR\.\nDefault: \\fB20\\fR")
        self.assertNotIn("@", self.page.replace("\\(at", ""), "a placeholder was left")

    def test_groff_renders_without_warnings(self):
        need("groff", "groff-base")
        p = subprocess.run(["groff", "-ww", "-z", "-man", MAN_PAGE], capture_output=True, text=True)
        self.assertEqual((p.returncode, p.stderr), (0, ""))
        need("man", "man-db")
        p = subprocess.run(["man", "-l", MAN_PAGE], capture_output=True, text=True,
                           env={"PATH": "/usr/bin:/bin", "MANWIDTH": "80", "LC_ALL": "C", "MAN_KEEP_STDERR": "1"})
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("--output-document=FILE", p.stdout)
        self.assertIn("EXIT STATUS", p.stdout)


class Completion(kivotest.KivoTestCase):
    def test_every_long_option_is_offered(self):
        need("bash", "bash")
        expected = set()
        for name, kind in option_table():
            takes_value = kind in ("OPTION_VALUE", "OPTION_APPEND_OUTPUT", "OPTION_EXECUTE", "OPTION_NO_LETTERS")
            expected.add("--" + name + ("=" if takes_value else ""))
            if kind == "OPTION_BOOLEAN":
                expected.add("--no-" + name)
        offered = completion_replies(["kivo", "--"])
        self.assertEqual(len(offered), len(set(offered)), "offered twice")
        self.assertEqual(set(offered), expected)
        # Every one of them is an option the binary accepts.
        for word in offered:
            if word in ("--help", "--version"):
                continue
            arg = [word + "1"] if word.endswith("=") else [word]
            if word in ("--no=", "--execute=", "--config=", "--progress=", "--prefer-family=", "--secure-protocol=",
                        "--certificate-type=", "--private-key-type="):
                continue  # values of their own, checked below
            r = self.kivo(*arg)
            self.assertNotIn("Usage: kivo [OPTION]... [URL]...\n\nTry", r.out, word)

    def test_values_the_table_knows(self):
        cases = [
            (["kivo", "--progress", "=", ""], ["dot", "bar"]),
            (["kivo", "--progress", "=", "b"], ["bar"]),
            (["kivo", "--secure-protocol", "=", ""], ["auto", "sslv2", "sslv3", "tlsv1"]),
            (["kivo", "--prefer-family", "=", "IPv"], ["IPv4", "IPv6"]),
            (["kivo", "--restrict-file-names", "=", ""],
             ["unix", "windows", "lowercase", "uppercase", "nocontrol", "ascii"]),
            # A list: the words already given stay in front.
            (["kivo", "--restrict-file-names", "=", "windows,lo"], ["windows,lowercase"]),
            # Without "=" among the word breaks the option arrives whole.
            (["kivo", "--progress=d"], ["--progress=dot"]),
            (["kivo", "-e", "rob"], ["robots="]),
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                self.assertEqual(completion_replies(words), expected)

    def test_files_and_directories_for_file_options(self):
        self.write_cwd("list.txt", "x")
        os.mkdir(os.path.join(self.cwd, "lots"))
        for words, expected in [
            (["kivo", "-O", "l"], ["list.txt", "lots"]),
            (["kivo", "--output-document", "=", "l"], ["list.txt", "lots"]),
            (["kivo", "--input-file", "l"], ["list.txt", "lots"]),
            (["kivo", "--load-cookies", "=", "li"], ["list.txt"]),
            (["kivo", "-P", "l"], ["lots"]),
            (["kivo", "--directory-prefix", "=", "l"], ["lots"]),
        ]:
            with self.subTest(words=words):
                self.assertEqual(sorted(completion_replies(words, cwd=self.cwd)), expected)


class SampleStartupFile(kivotest.KivoTestCase):
    def test_every_command_with_a_value_that_is_accepted(self):
        with open(SAMPLE) as f:
            sample = f.read()
        lines = re.findall(r"^#(\w+) = (.+)$", sample, re.M)
        unset = re.findall(r"^#(\w+) =$", sample, re.M)
        self.assertIn(("tries", "20"), lines)
        self.assertIn(("readtimeout", "900"), lines)
        self.assertIn(("robots", "on"), lines)
        self.assertIn(("secureprotocol", "auto"), lines)
        self.assertIn("useragent", unset)
        # Every command of the settings table is there once: the -e names the
        # completion offers come from the same table.
        commands = [w[:-1] for w in completion_replies(["kivo", "-e", ""])]
        self.assertEqual(len(lines), len({n for n, _ in lines}), "a command listed twice")
        self.assertEqual(sorted([n for n, _ in lines] + unset), sorted(commands))
        # Uncommented, the commands with a value are all accepted.
        rc = self.write_home("all.rc", "".join("%s = %s\n" % kv for kv in lines))
        r = self.kivo("--config=" + rc, "--version")
        self.assertEqual((r.status, r.err), (0, ""))


if __name__ == "__main__":
    kivotest.main()
