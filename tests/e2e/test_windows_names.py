# test_windows_names.py - level, folder and section file names that the
# Windows build must open, create, replace and print whatever the ANSI code
# page (under wine it is 1252, which has neither Cyrillic nor CJK): one
# table of names, each through the dialogue (piped keys) and the batch
# forms, checked by name and by bytes from the Linux side.
#
# Relies on wine passing UTF-8 command-line words on as UTF-16 under a
# UTF-8 locale (LC_ALL=C.UTF-8 is set for every run) and on its drive Z:
# being the host's root. Redirected output must be the names' UTF-8 bytes.
import os
import unittest

from kadromix_harness import (
    MENU, MENU_ESC, SECTION_NAMES, SECTIONS, TEMP_PREFIX, ToolTestCase, echo,
    finished, level_image, load_rows, rewrite_refused, save_rows, section_of,
    started, tool_path)

ESC = b"\x1b"
IMAGE = level_image()
OTHER = level_image(family=6)
UTF8 = {"LC_ALL": "C.UTF-8"}

# (case name, folder the level is in or "", level file name)
NAMES = [
    ("cyrillic", "", "Уровень.DAT"),
    ("cjk", "", "関卡.DAT"),
    ("accented with a space", "", "Niveau é.DAT"),
    ("spaces", "", "my level 01.DAT"),
    ("cyrillic folder", "Уровни", "GAME01.DAT"),
    # A name of 240 units leaves no room for the long temp name (255 at
    # most): the short one must be used.
    ("long name", "", "L" * 236 + ".DAT"),
    # Past MAX_PATH (260) as a full path; under wine nothing is limited to
    # it, so this shows only that such paths go through the same calls.
    ("long path", os.path.join("d" * 90, "é" * 90, "関" * 60), "Уровень.DAT"),
]


def setUpModule():
    if not tool_path().lower().endswith(".exe"):
        raise unittest.SkipTest("the tool under test is not the Windows build")


def section_files(image, folder):
    return {os.path.join(folder, name): section_of(image, row)
            for row, name in enumerate(SECTION_NAMES)}


def saved_lines(folder):
    prefix = folder + "\\" if folder else ""
    return "".join("%s%s: saved, %d bytes\n" % (prefix, name, size) for name, _, size in SECTIONS)


class NamesTest(ToolTestCase):
    def setUp(self):
        super().setUp()
        self.case_number = 0

    def arrange(self, folder, name, sections=None):
        """A fresh case folder with the level at folder/name (and the
        section files of `sections` in the case folder); returns the case
        folder and the level's path inside it."""
        self.case_number += 1
        at = os.path.join(self.dir, "case%03d" % self.case_number)
        os.makedirs(os.path.join(at, folder) if folder else at)
        level = os.path.join(folder, name) if folder else name
        with open(os.path.join(at, level), "wb") as out:
            out.write(IMAGE)
        if sections is not None:
            for path, data in section_files(sections, "").items():
                with open(os.path.join(at, path), "wb") as out:
                    out.write(data)
        return at, level

    def assertFiles(self, at, expected):
        """The case folder holds exactly these files (relative paths), with
        these bytes, and no temp file."""
        found = {}
        for root, _, files in os.walk(at):
            for name in files:
                path = os.path.join(root, name)
                self.assertNotIn(TEMP_PREFIX, name, "temp file left")
                with open(path, "rb") as src:
                    found[os.path.relpath(path, at)] = src.read()
        self.assertEqual(sorted(found), sorted(expected))
        for path, data in expected.items():
            self.assertEqual(found[path], data, path)

    def run_case(self, at, args, keys=b""):
        return self.run_here(list(args), keys, cwd=at, env=UTF8)

    def test_names(self):
        for case, folder, name in NAMES:
            with self.subTest(case, form="dialogue export"):
                at, level = self.arrange(folder, name)
                run = self.run_case(at, [level], b"11" + ESC + b"q")
                self.assertEqual(run.stdout.decode("utf-8"),
                                 started() + echo(1) + MENU + echo(1) + save_rows() + MENU
                                 + MENU_ESC + finished())
                self.assertEqual(run.returncode, 0)
                self.assertFiles(at, {level: IMAGE, **section_files(IMAGE, "")})

            with self.subTest(case, form="dialogue import"):
                at, level = self.arrange(folder, name, sections=OTHER)
                run = self.run_case(at, [level], b"12" + ESC + b"q")
                self.assertEqual(run.stdout.decode("utf-8"),
                                 started() + echo(1) + MENU + echo(2) + load_rows() + MENU
                                 + MENU_ESC + finished())
                self.assertEqual(run.returncode, 0)
                self.assertFiles(at, {level: OTHER, **section_files(OTHER, "")})

            with self.subTest(case, form="dialogue prints the name"):
                at, level = self.arrange(folder, name)
                os.chmod(os.path.join(at, level), 0o444)
                run = self.run_case(at, [level], b"2")
                self.assertEqual(run.stdout.decode("utf-8"),
                                 started() + echo(2) + rewrite_refused(level, "the file is read-only"))
                self.assertEqual(run.returncode, 1)
                self.assertFiles(at, {level: IMAGE})

            with self.subTest(case, form="--export -C into a folder named like the level"):
                at, level = self.arrange(folder, name)
                out = "Вывод " + os.path.splitext(name)[0][:40]
                os.mkdir(os.path.join(at, out))
                run = self.run_case(at, ["--export", "-C", out, level])
                self.assertEqual(run.returncode, 0, run.stderr.decode("utf-8", "replace"))
                self.assertTrue(run.stdout.decode("utf-8").startswith(saved_lines(out)),
                                run.stdout.decode("utf-8", "replace"))
                self.assertIn(level, run.stdout.decode("utf-8"))
                self.assertFiles(at, {level: IMAGE, **section_files(IMAGE, out)})

            with self.subTest(case, form="--import -C from that folder, with a backup"):
                at, level = self.arrange(folder, name)
                out = "Вывод " + os.path.splitext(name)[0][:40]
                os.mkdir(os.path.join(at, out))
                for path, data in section_files(OTHER, out).items():
                    with open(os.path.join(at, path), "wb") as dst:
                        dst.write(data)
                run = self.run_case(at, ["--import", "--backup", "-C", out, level])
                self.assertEqual(run.returncode, 0, run.stderr.decode("utf-8", "replace"))
                self.assertIn(level, run.stdout.decode("utf-8"))
                self.assertFiles(at, {level: OTHER, level + ".bak": IMAGE, **section_files(OTHER, out)})

            with self.subTest(case, form="--list prints the name"):
                at, level = self.arrange(folder, name)
                run = self.run_case(at, ["--list", level])
                self.assertEqual(run.returncode, 0, run.stderr.decode("utf-8", "replace"))
                self.assertEqual(run.stdout.decode("utf-8").split("\n")[0], level + ":")
                self.assertFiles(at, {level: IMAGE})

            with self.subTest(case, form="a missing level is named on stderr"):
                at, level = self.arrange(folder, name)
                missing = os.path.join(folder, "нет " + name) if folder else "нет " + name
                run = self.run_case(at, ["--list", missing])
                self.assertEqual(run.returncode, 1)
                self.assertTrue(run.stderr.decode("utf-8").startswith("kadromix: %s: " % missing),
                                "stderr %r, stdout %r" % (run.stderr, run.stdout))


if __name__ == "__main__":
    unittest.main()
