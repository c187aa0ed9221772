"""Messages go through the catalogue: the template the build extracts holds
the marked messages with their printf flags (so msgfmt -c checks every
translation's directives), and a catalogue for a test language, put where
the binary looks for catalogues, is what the program prints, plural forms
chosen by the catalogue's own rule."""

import ast
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivotest  # noqa: E402
from httpserver import Reply, ScriptedServer  # noqa: E402

BUILD_DIR = os.path.abspath(os.environ.get("KIVO_BUILD_DIR") or os.path.dirname(kivotest.KIVO))
TEMPLATE = os.path.join(BUILD_DIR, "po", "kivo.pot")

SAVING = "Saving to: %s\n"
TRY = "Try `%s --help' for more options.\n"
FINISHED = "FINISHED --%s--\nTotal wall clock time: %s\nDownloaded: %d files, %s in %s (%s)\n"


def template_entries():
    """{msgid: (msgid_plural or None, flags)} of the template."""
    with open(TEMPLATE, encoding="utf-8") as f:
        text = f.read()
    entries = {}
    for block in text.split("\n\n"):
        flags = set()
        fields = {}
        key = None
        for line in block.splitlines():
            if line.startswith("#,"):
                flags.update(f.strip() for f in line[2:].split(","))
            elif re.match(r"^(msgid|msgid_plural|msgstr(\[\d\])?) ", line):
                key, _, rest = line.partition(" ")
                fields[key] = ast.literal_eval(rest)
            elif line.startswith('"') and key:
                fields[key] += ast.literal_eval(line)
        if fields.get("msgid"):
            entries[fields["msgid"]] = (fields.get("msgid_plural"), flags)
    return entries


def po_string(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def catalogue(entries, plural_forms="nplurals=3; plural=(n==1 ? 0 : n==2 ? 1 : 2);"):
    """A .po text: entries are (msgid, msgstr) or (msgid, msgid_plural, [msgstr...])."""
    out = ['msgid ""', 'msgstr ""',
           '"Content-Type: text/plain; charset=UTF-8\\n"',
           '"Plural-Forms: %s\\n"' % plural_forms, ""]
    for e in entries:
        out.append("#, c-format")
        out.append("msgid " + po_string(e[0]))
        if len(e) == 2:
            out.append("msgstr " + po_string(e[1]))
        else:
            out.append("msgid_plural " + po_string(e[1]))
            for i, s in enumerate(e[2]):
                out.append("msgstr[%d] %s" % (i, po_string(s)))
        out.append("")
    return "\n".join(out)


def need(tool):
    if not shutil.which(tool):
        raise AssertionError("%s is missing: apt-get install gettext" % tool)


class Translation(kivotest.KivoTestCase):
    def msgfmt(self, po_text, name):
        need("msgfmt")
        po = os.path.join(self.sandbox.root, name + ".po")
        with open(po, "w", encoding="utf-8") as f:
            f.write(po_text)
        mo = os.path.join(self.sandbox.root, name + ".mo")
        return subprocess.run(["msgfmt", "-c", "-o", mo, po], capture_output=True, text=True), mo

    def test_template_marks_messages_with_their_format_flags(self):
        entries = template_entries()
        self.assertGreater(len(entries), 200)
        self.assertIn("c-format", entries[SAVING][1])
        self.assertIn("c-format", entries[TRY][1])
        self.assertEqual(entries[FINISHED][0], FINISHED)  # a plural entry
        self.assertIn("c-format", entries[FINISHED][1])
        # Help lines are N_() texts and no formats.
        help_line = [m for m in entries if m.startswith("  -t,  --tries=NUMBER")]
        self.assertEqual(len(help_line), 1)
        self.assertNotIn("c-format", entries[help_line[0]][1])
        # Every message with a directive is checked as a format.
        for msgid, (_, flags) in entries.items():
            if re.search(r"%[-+ #0]*\d*(\.\d+)?(l|ll|z|j)?[sdiufgxXcp]", msgid):
                self.assertTrue(flags & {"c-format", "no-c-format"}, msgid)

    def test_msgfmt_rejects_a_translation_whose_directives_differ(self):
        bad, _ = self.msgfmt(catalogue([(SAVING, "Sauvegarde en : %d\n")]), "bad")
        self.assertNotEqual(bad.returncode, 0)
        self.assertIn("format", bad.stderr)
        good, _ = self.msgfmt(catalogue([(SAVING, "Sauvegarde en : %s\n")]), "good")
        self.assertEqual(good.returncode, 0, good.stderr)

    def test_the_catalogue_is_printed_and_chooses_plural_forms(self):
        result, mo = self.msgfmt(catalogue([
            (TRY, "Essayez \u00ab %s --help \u00bb.\n"),
            (SAVING, "XX-Enregistrement : %s\n"),
            (FINISHED, FINISHED, [
                "FINI --%s--\nTemps : %s\nUN : %d fichier, %s en %s (%s)\n",
                "FINI --%s--\nTemps : %s\nDEUX : %d fichiers, %s en %s (%s)\n",
                "FINI --%s--\nTemps : %s\nPLUSIEURS : %d fichiers, %s en %s (%s)\n"]),
        ]), "xx")
        self.assertEqual(result.returncode, 0, result.stderr)
        version = self.kivo("--version").out
        locale_dir = re.search(r"^Locale: (\S+)", version, re.M).group(1)
        # The catalogue where the binary looks, seen only by the runs below.
        point = kivotest.bind_point(locale_dir)
        tree = os.path.join(self.sandbox.root, "locale-tree")
        messages = os.path.join(tree + locale_dir[len(point):], "xx", "LC_MESSAGES")
        os.makedirs(messages)
        shutil.copy(mo, os.path.join(messages, "kivo.mo"))
        wrapper = kivotest.private_mounts_wrapper([(tree, point)])
        lang = {"LC_ALL": "C.UTF-8", "LANGUAGE": "xx"}

        r = self.kivo("--bogus", wrapper=wrapper, env=lang)
        self.assertEqual(r.status, 2, r)
        self.assertIn("Essayez \u00ab kivo --help \u00bb.", r.out)
        # Without the language the same run is in English.
        self.assertIn("Try `kivo --help' for more options.", self.kivo("--bogus", wrapper=wrapper).out)

        with ScriptedServer() as srv:
            for name in ("a", "b", "c"):
                srv.add("/" + name, Reply(200, body=name.encode()))
            two = self.kivo(srv.url("/a"), srv.url("/b"), wrapper=wrapper, env=lang)
            three = self.kivo(srv.url("/a"), srv.url("/b"), srv.url("/c"), "-O", "all", wrapper=wrapper, env=lang)
        self.assertEqual(two.status, 0, two)
        self.assertIn("XX-Enregistrement : ", two.err)
        self.assertIn("DEUX : 2 fichiers", two.err)
        self.assertEqual(three.status, 0, three)
        self.assertIn("PLUSIEURS : 3 fichiers", three.err)


if __name__ == "__main__":
    kivotest.main()
