# test_docs.py - the man page and the bash completion against the tool they
# describe: every option --help names is in both, the man page renders
# without a warning, and the completion offers what each position takes.
#
# Relies on kadromix_harness for the tool; the man page is read from doc/
# of the source tree this file sits in, the completion is the one the build
# made from the table of forms (KADROMIX_COMPLETION, set by CTest). The
# completion is driven in a plain bash (no bash-completion package needed)
# by setting COMP_WORDS and COMP_CWORD as bash does before it calls the
# function.
from __future__ import annotations

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from kadromix_harness import ToolTestCase, run_tool

DOC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "doc")
MAN_PAGE = os.path.join(DOC, "kadromix.1")
# The completion the build made from the table of forms (CTest names it).
COMPLETION = os.environ.get("KADROMIX_COMPLETION", "")


def completion_or_skip(test):
    if not COMPLETION or not os.path.isfile(COMPLETION):
        test.skipTest("KADROMIX_COMPLETION names no completion the build made (run through CTest)")


def help_options():
    """The options of --help's option lines: ("-e", "--export"), ("", "--")."""
    run = run_tool(["--help"])
    options = []
    for line in run.text().splitlines():
        # A long option without a short one is indented to line up with
        # the others ("      --restore", "      --json"); "  --" stands alone.
        found = re.match(r"^  (?:(-[A-Za-z]), |    )?(--[a-z-]*)", line)
        if found:
            options.append((found.group(1) or "", found.group(2)))
    return options


class HelpNamesTest(ToolTestCase):
    def test_help_names_the_options_this_test_knows(self):
        # Guards the parsing below: a help text it reads nothing from would
        # let the other tests pass on an empty list.
        longs = [long for _, long in help_options()]
        for option in ("--export", "--import", "--list", "--diff", "--map", "--make-patch", "--apply-patch",
                       "--restore", "--directory", "--sections", "--dry-run", "--backup", "--width", "--output",
                       "--json", "--quiet", "--"):
            self.assertIn(option, longs)

    def test_every_option_is_in_the_man_page_and_the_completion(self):
        completion_or_skip(self)
        with open(MAN_PAGE, encoding="utf-8") as page:
            # groff spells a dash that must stay one as \-.
            man = page.read().replace("\\-", "-")
        with open(COMPLETION, encoding="utf-8") as script:
            words = re.search(r"compgen -W '([^']*)' -- \"\$cur\"\)\)\n\s*# An option", script.read(), re.S)
        self.assertIsNotNone(words, "the completion's option list was not found")
        offered = set(words.group(1).replace("=", "").split())
        for short, long in help_options():
            with self.subTest(option=long):
                # Asserted as a search, so that a failure names the option,
                # not the whole page.
                self.assertTrue(re.search(r"^\.(?:B|BR)\b[^\n]*" + re.escape(long) + r"(?![a-z-])", man, re.M),
                                f"{long} is not set in bold in the man page")
                self.assertIn(long, offered)
                if short:
                    self.assertTrue(re.search(r"^\.BR " + re.escape(short) + r' ", " ' + re.escape(long), man, re.M),
                                    f"the man page has no entry '{short}, {long}'")
                    self.assertIn(short, offered)


class ManPageTest(unittest.TestCase):
    def test_renders_without_warnings(self):
        if shutil.which("groff") is None:
            self.skipTest("groff is not installed; the man page was not rendered")
        run = subprocess.run(["groff", "-man", "-ww", "-z", MAN_PAGE],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.stderr.decode(), "")


class CompletionTest(unittest.TestCase):
    # (name, words of the command line with the last one being completed,
    #  what must be offered, what must not be)
    CASES = [
        ("long option", ["kadromix", "--ex"], {"--export"}, {"--import"}),
        ("short options", ["kadromix", "-"], {"-C", "-s", "--map", "--"}, {"GAME01.DAT"}),
        ("level files", ["kadromix", "--export", "G"], {"GAME01.DAT", "GAME02.DAT"}, {"sections"}),
        ("folder after -C", ["kadromix", "--export", "-C", ""], {"sections"}, {"GAME01.DAT"}),
        ("folder after --directory=", ["kadromix", "--import", "--directory", "=", ""],
         {"sections"}, {"GAME01.DAT"}),
        # The cursor right behind the '=', which bash makes a word of its own.
        ("folder right after --directory=", ["kadromix", "--import", "--directory", "="],
         {"sections"}, {"GAME01.DAT", "--directory=", "--export"}),
        ("sections right after --sections=", ["kadromix", "--export", "--sections", "="],
         {"1", "11", "1-11"}, {"--sections=", "--export", "GAME01.DAT"}),
        ("section numbers after --sections=", ["kadromix", "--export", "--sections", "=", "1"],
         {"1", "10", "1-11"}, {"2", "--sections="}),
        # Where '=' is no word break (COMP_WORDBREAKS without it) the option
        # and its value are one word, and so is every answer.
        ("--directory= as one word", ["kadromix", "--import", "--directory="],
         {"--directory=sections/"}, {"--directory=", "GAME01.DAT", "sections"}),
        ("--sections= as one word", ["kadromix", "--export", "--sections=1"],
         {"--sections=1", "--sections=10", "--sections=1-11"}, {"--sections=", "--sections=2", "1"}),
        ("section numbers", ["kadromix", "-s", "1"], {"1", "10", "11", "1-11"}, {"2"}),
        ("map output", ["kadromix", "--map", "-o", ""], {"old.bmp", "sections"}, {"GAME01.DAT"}),
        ("map output after -m", ["kadromix", "-m", "-o", ""], {"old.bmp", "sections"}, {"mod.bps", "GAME01.DAT"}),
        ("after --", ["kadromix", "--list", "--", "--"], {"--export.DAT"}, {"--export", "--list"}),
        ("backup kinds after --backup=", ["kadromix", "--import", "--backup", "=", "nu"],
         {"numbered"}, {"none", "GAME01.DAT"}),
        ("a level after a plain --backup", ["kadromix", "--backup", "G"], {"GAME01.DAT"}, {"numbered"}),
        ("restore", ["kadromix", "--res"], {"--restore"}, {"--import"}),
        ("patch modes", ["kadromix", "--ma"], {"--make-patch", "--map"}, {"--apply-patch"}),
        ("patch output", ["kadromix", "--make-patch", "-o", ""], {"mod.bps", "mod.ips", "sections"},
         {"old.bmp", "GAME01.DAT"}),
        # Long options abbreviated as getopt_long takes them.
        ("backup kinds after an abbreviated --backup=", ["kadromix", "--import", "--back", "=", "nu"],
         {"numbered"}, {"none", "GAME01.DAT"}),
        ("an abbreviated --backup= as one word", ["kadromix", "--import", "--back=nu"],
         {"--back=numbered"}, {"numbered", "GAME01.DAT"}),
        ("a level after an abbreviated plain --backup", ["kadromix", "--back", "G"], {"GAME01.DAT"}, {"numbered"}),
        ("folder after an abbreviated --directory=", ["kadromix", "--export", "--dir", "=", ""],
         {"sections"}, {"GAME01.DAT"}),
        ("an abbreviated --directory= as one word", ["kadromix", "--export", "--dir="],
         {"--dir=sections/"}, {"--dir=", "GAME01.DAT", "sections"}),
        ("folder after an abbreviated --directory and a blank", ["kadromix", "--export", "--direc", ""],
         {"sections"}, {"GAME01.DAT"}),
        ("sections after an abbreviated --sections", ["kadromix", "--export", "--sec", "1"],
         {"1", "10", "1-11"}, {"2", "GAME01.DAT"}),
        ("patch output after an abbreviated --make-patch", ["kadromix", "--make", "-o", ""],
         {"mod.bps", "mod.ips", "sections"}, {"old.bmp", "GAME01.DAT"}),
        # Short options clustered, the last one's argument in the word or the next.
        ("a folder begun in -C's word", ["kadromix", "--export", "-Cs"], {"-Csections/"},
         {"sections", "GAME01.DAT"}),
        ("a folder after a cluster that ends in -C", ["kadromix", "--import", "-nC", ""], {"sections"},
         {"GAME01.DAT"}),
        ("a folder begun in a cluster's word", ["kadromix", "--export", "-fCs"], {"-fCsections/"},
         {"sections", "GAME01.DAT"}),
        ("a level after -C and its folder in one word", ["kadromix", "--export", "-Csections", "G"],
         {"GAME01.DAT"}, {"sections"}),
        ("map output after -m in a cluster", ["kadromix", "-mw8", "-o", ""], {"old.bmp", "sections"},
         {"mod.bps", "GAME01.DAT"}),
        # A section list: the item being typed is completed, those before it kept.
        ("the next item of a section list", ["kadromix", "--export", "-s", "2,"], {"2,1", "2,11", "2,1-11"},
         {"1", "2", "2,"}),
        ("an item begun in a section list", ["kadromix", "--import", "-s", "2,5-7,1"],
         {"2,5-7,1", "2,5-7,10", "2,5-7,1-11"}, {"2,5-7,2", "1", "10"}),
        ("a section list after --sections=", ["kadromix", "--export", "--sections", "=", "3,"], {"3,4"},
         {"4", "--sections=3,4"}),
        ("a section list in --sections='s word", ["kadromix", "--export", "--sections=3,"], {"--sections=3,4"},
         {"3,4", "4"}),
        ("a section list in -s's word", ["kadromix", "--export", "-s3,1"], {"-s3,1", "-s3,11"}, {"3,1", "1"}),
    ]

    def setUp(self):
        if shutil.which("bash") is None:
            self.skipTest("bash is not installed")
        completion_or_skip(self)
        self.folder = tempfile.mkdtemp(prefix="kadromix-completion-")
        self.addCleanup(shutil.rmtree, self.folder)
        for name in ("GAME01.DAT", "GAME02.DAT", "--export.DAT", "old.bmp", "mod.bps", "mod.ips"):
            with open(os.path.join(self.folder, name), "wb") as file:
                file.write(b"x")
        os.mkdir(os.path.join(self.folder, "sections"))

    def complete(self, words):
        script = ('source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); '
                  '_kadromix; printf "%s\\n" "${COMPREPLY[@]}"')
        run = subprocess.run(["bash", "--norc", "--noprofile", "-c", script, "bash", COMPLETION] + words,
                             cwd=self.folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(run.stderr.decode(), "")
        self.assertEqual(run.returncode, 0)
        return set(run.stdout.decode().split())

    def test_offers_what_each_position_takes(self):
        for name, words, offered, not_offered in self.CASES:
            with self.subTest(name):
                got = self.complete(words)
                self.assertLessEqual(offered, got)
                self.assertFalse(got & not_offered, f"offered {sorted(got & not_offered)}")

    def test_registers_itself_for_kadromix(self):
        completion_or_skip(self)
        run = subprocess.run(["bash", "--norc", "--noprofile", "-c", 'source "$1"; complete -p kadromix',
                              "bash", COMPLETION], stdout=subprocess.PIPE, timeout=60)
        self.assertIn(b"-F _kadromix kadromix", run.stdout)


if __name__ == "__main__":
    unittest.main()
