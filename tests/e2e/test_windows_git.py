# test_windows_git.py - the git forms of the Windows build, run where that
# build runs (under wine on a Linux host; git for Windows is not here, so
# git itself does not drive them): --textconv gives the very text the
# golden file pins for the native build, byte for byte (no line ends
# translated); --merge merges, refuses a conflict leaving every file as it
# was, lets a side win it, writes -o elsewhere and names files under git's
# temporary names by --name; with -L the fields' lines are the pinned ones
# too, and a bad layout is refused at its line and column; --git-setup,
# with no git to run, is refused clearly.
#
# Relies on test_git.py's golden reader and patterned levels; the Windows
# build reads layouts with the libyaml it makes from Debian's source
# (cmake/libyaml-mingw.cmake).
import hashlib
import os
import unittest

from kadromix_harness import LEVEL_SIZE, ToolTestCase, level_image, pattern, tool_path
from test_git import golden_cases, read_golden

BASE = level_image(0)


def setUpModule():
    if not tool_path().lower().endswith(".exe"):
        raise unittest.SkipTest("the tool under test is not the Windows build")


def edited(image, offset, data):
    return image[:offset] + data + image[offset + len(data):]


class WindowsTextconvTest(ToolTestCase):
    def test_the_text_is_the_one_pinned_for_every_system(self):
        expected = read_golden()
        for name, args in golden_cases(self):
            with self.subTest(name):
                run = self.run_here(["--textconv"] + args)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(hashlib.sha256(run.stdout).hexdigest(), expected[name][0])

    def test_a_bad_layout_is_refused_at_its_line_and_column(self):
        self.write_level(BASE, "GAME01.DAT")
        self.write("t.ksy", b"meta:\n  id: t\nseq:\n  - id: a\n    type: u3\n")
        run = self.run_here(["--textconv", "-L", "t.ksy", "GAME01.DAT"])
        self.assertEqual(run.returncode, 2, run.stdout)
        self.assertEqual(run.stderr.replace(b"\r\n", b"\n"), b"kadromix: t.ksy:5:11: unknown type u3\n")
        self.assertEqual(run.stdout, b"")


class WindowsMergeTest(ToolTestCase):
    def three(self, ours, theirs, base=BASE):
        self.write_level(base, "BASE.DAT")
        self.write_level(ours, "OURS.DAT")
        self.write_level(theirs, "THEIRS.DAT")

    def test_clean_conflict_winner_and_output(self):
        ours = edited(BASE, 100, b"AA")
        theirs = edited(BASE, 60000, b"BB") + pattern(3, 700)
        self.three(ours, theirs)
        run = self.run_here(["--merge", "BASE.DAT", "OURS.DAT", "THEIRS.DAT"])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.read("OURS.DAT"), edited(ours, 60000, b"BB") + pattern(3, 700))
        self.assertNoTempFile()

        conflicting = edited(BASE, 100, b"CC")
        self.three(ours, conflicting)
        before = self.snapshot(self.path("OURS.DAT"))
        run = self.run_here(["--merge", "BASE.DAT", "OURS.DAT", "THEIRS.DAT"])
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn(b"section 2 (expr02.dat): conflict at 0x00064..0x00065", run.stdout)
        self.assertIn(b"kadromix: OURS.DAT: not merged: 1 conflict", run.stderr)
        self.assertUntouched(self.path("OURS.DAT"), before)

        run = self.run_here(["--merge", "--theirs", "-o", "OUT.DAT", "BASE.DAT", "OURS.DAT", "THEIRS.DAT"])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.read("OUT.DAT"), conflicting)
        self.assertUntouched(self.path("OURS.DAT"), before)
        self.assertNoTempFile()

    def test_git_temp_names_are_told_by_the_level_name(self):
        self.write_level(BASE[:5000], ".merge_file_a01234")
        self.write_level(BASE, ".merge_file_b01234")
        self.write_level(BASE, ".merge_file_c01234")
        run = self.run_here(["--merge", "--name", "GAME01.DAT", ".merge_file_a01234", ".merge_file_b01234",
                             ".merge_file_c01234"])
        self.assertEqual(run.returncode, 1)
        self.assertIn(b"kadromix: GAME01.DAT: base: not a level: too short - 5000 bytes, expected 116010; "
                      b"nothing was merged", run.stderr)
        self.assertEqual(self.read(".merge_file_b01234"), BASE)


class WindowsGitSetupTest(ToolTestCase):
    def test_without_git_it_is_refused(self):
        run = self.run_here(["--git-setup"])
        self.assertEqual(run.returncode, 1, run.stdout)
        self.assertIn(b"kadromix: git: cannot run it: it is not installed or not on PATH", run.stderr)
        self.assertFalse(os.path.exists(self.path(".gitattributes")))


if __name__ == "__main__":
    unittest.main()
