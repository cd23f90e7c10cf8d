# test_backups.py - backups with history and the way back: every kind of
# --backup=CONTROL (and VERSION_CONTROL) over a run of imports, then
# --restore and its undo, with the level's bytes and every backup's bytes
# checked after each step; backups of a level given through a link; the
# restore's refusals.
#
# Relies on kadromix_harness for the tool and the patterned levels; on the
# names GNU cp gives backups ("LEVEL.~N~", here "LEVEL.bak" for simple);
# on POSIX links for the link cases (skipped elsewhere). Each step imports
# one new section 2, so the level's successive contents are V0, V1, ...
from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
from dataclasses import dataclass, field
from typing import Optional

from kadromix_harness import (LEVEL_SIZE, TEMP_PREFIX, ToolTestCase, level_image, pattern,
                              section_of, with_section, tool_prefix)

LEVEL = "GAME01.DAT"
TAIL = pattern(777, 3000)
V = [with_section(level_image(), 1, pattern(500 + n, 32768)) + TAIL for n in range(6)]
V[0] = level_image() + TAIL
UNDER_PREFIX = bool(tool_prefix())


def shown(path):
    """A full path as the tool prints it: resolved, and under wine in the
    form Windows gives it."""
    path = os.path.realpath(path)
    return "Z:" + path.replace("/", "\\") if UNDER_PREFIX else path


def version(data):
    """Which V the bytes are, for readable failures."""
    return V.index(data) if data in V else "other (%d bytes)" % len(data)


# ---- A run of imports, then restores ----------------------------------------------------

@dataclass(frozen=True)
class HistoryCase:
    name: str
    backup: tuple           # the --backup words of every import
    imports: int            # imports V1..Vn, one after the other
    files: dict             # name -> version index after the imports
    env: dict = field(default_factory=dict)
    before: dict = field(default_factory=dict)  # backups there before the first import
    kept_as: tuple = ()     # the backup each import names in its report


HISTORY_CASES = [
    HistoryCase("numbered keeps every version", ("--backup=numbered",), 3,
                {LEVEL: 3, LEVEL + ".~1~": 0, LEVEL + ".~2~": 1, LEVEL + ".~3~": 2},
                kept_as=(".~1~", ".~2~", ".~3~")),
    HistoryCase("t is numbered", ("--backup=t",), 2, {LEVEL: 2, LEVEL + ".~1~": 0, LEVEL + ".~2~": 1}),
    HistoryCase("numbered goes on from the highest number there is", ("--backup=numbered",), 1,
                {LEVEL: 1, LEVEL + ".~7~": 5, LEVEL + ".~8~": 0, LEVEL + ".~2~": 5},
                before={LEVEL + ".~7~": 5, LEVEL + ".~2~": 5}, kept_as=(".~8~",)),
    HistoryCase("simple keeps only the last version", ("--backup=simple",), 2, {LEVEL: 2, LEVEL + ".bak": 1},
                kept_as=(".bak", ".bak")),
    HistoryCase("never is simple", ("--backup=never",), 1, {LEVEL: 1, LEVEL + ".bak": 0}),
    HistoryCase("existing without numbered backups is simple", ("--backup=existing",), 2,
                {LEVEL: 2, LEVEL + ".bak": 1}),
    HistoryCase("existing with a numbered backup goes on numbering", ("--backup=nil",), 2,
                {LEVEL: 2, LEVEL + ".~1~": 5, LEVEL + ".~2~": 0, LEVEL + ".~3~": 1},
                before={LEVEL + ".~1~": 5}),
    HistoryCase("a plain --backup follows VERSION_CONTROL", ("--backup",), 2,
                {LEVEL: 2, LEVEL + ".~1~": 0, LEVEL + ".~2~": 1}, env={"VERSION_CONTROL": "numbered"}),
    HistoryCase("-b follows VERSION_CONTROL", ("-b",), 1, {LEVEL: 1, LEVEL + ".bak": 0},
                env={"VERSION_CONTROL": "simple"}),
    HistoryCase("a CONTROL word wins over VERSION_CONTROL", ("--backup=numbered",), 1,
                {LEVEL: 1, LEVEL + ".~1~": 0}, env={"VERSION_CONTROL": "simple"}),
    HistoryCase("a plain --backup without VERSION_CONTROL is existing", ("--backup",), 1,
                {LEVEL: 1, LEVEL + ".bak": 0}),
    HistoryCase("none makes no backup", ("--backup=none",), 2, {LEVEL: 2}),
    HistoryCase("off makes no backup", ("--backup=off",), 1, {LEVEL: 1}),
]


class BackupTestCase(ToolTestCase):
    def run_tool_here(self, args, env=None, keys=b"", **kwargs):
        # VERSION_CONTROL of the machine running the tests must not choose.
        full_env = {"VERSION_CONTROL": ""}
        full_env.update(env or {})
        return self.run_here(args, keys, env=full_env, **kwargs)

    def import_version(self, n, backup, env=None, level=LEVEL):
        self.write("expr02.dat", section_of(V[n], 1))
        run = self.run_tool_here(["--import", "-s", "2", *backup, level], env)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run

    def assertFiles(self, expected):
        """Exactly these files beside the section file, each with the bytes of
        the version named."""
        names = sorted(n for n in os.listdir(self.dir) if n != "expr02.dat")
        self.assertEqual(names, sorted(expected))
        for name, n in expected.items():
            self.assertEqual(version(self.read(name)), n, name)
        left = [n for n in os.listdir(self.dir) if TEMP_PREFIX in n]
        self.assertEqual(left, [], "temp file left")


class HistoryTest(BackupTestCase):
    def test_every_kind_of_backup(self):
        for case in HISTORY_CASES:
            with self.subTest(case.name):
                self.setUp()
                self.write_level(V[0])
                for name, n in case.before.items():
                    self.write(name, V[n])
                for step in range(1, case.imports + 1):
                    run = self.import_version(step, case.backup, case.env)
                    if case.kept_as:
                        self.assertTrue(run.text().rstrip("\n").endswith(
                            "; previous contents kept as " + shown(self.path(LEVEL + case.kept_as[step - 1]))),
                            run.text())
                    if not any(n != LEVEL for n in case.files):
                        self.assertNotIn("previous contents kept", run.text())
                self.assertFiles(case.files)


# ---- Restore and its undo -------------------------------------------------------------------

@dataclass(frozen=True)
class RestoreCase:
    name: str
    backup: str
    imports: int
    first: dict    # files after one --restore
    second: dict   # files after a second --restore: the first undone


RESTORE_CASES = [
    RestoreCase("numbered: the highest number comes back, what it replaces is the next",
                "--backup=numbered", 2,
                {LEVEL: 1, LEVEL + ".~1~": 0, LEVEL + ".~2~": 1, LEVEL + ".~3~": 2},
                {LEVEL: 2, LEVEL + ".~1~": 0, LEVEL + ".~2~": 1, LEVEL + ".~3~": 2, LEVEL + ".~4~": 1}),
    RestoreCase("simple: the level and its backup change places",
                "--backup=simple", 2,
                {LEVEL: 1, LEVEL + ".bak": 2},
                {LEVEL: 2, LEVEL + ".bak": 1}),
]


class RestoreTest(BackupTestCase):
    def restore(self, *args, code=0):
        run = self.run_tool_here(["--restore", *args])
        self.assertEqual(run.returncode, code, (run.stdout, run.stderr))
        return run

    def test_restore_and_undo(self):
        for case in RESTORE_CASES:
            with self.subTest(case.name):
                self.setUp()
                self.write_level(V[0])
                for step in range(1, case.imports + 1):
                    self.import_version(step, (case.backup,))
                inode = os.stat(self.path(LEVEL)).st_ino
                run = self.restore(LEVEL)
                self.assertRegex(run.text(), r"^%s: restored from .*; previous contents kept as .*\n$" % LEVEL)
                self.assertFiles(case.first)
                self.assertNotEqual(os.stat(self.path(LEVEL)).st_ino, inode, "not replaced in one step")
                self.restore(LEVEL)
                self.assertFiles(case.second)

    def test_restore_puts_back_the_backup_tail_and_length(self):
        # The backup is longer than the level and has a tail of its own:
        # all of it comes back, and the level's own tail is the new backup's.
        self.write_level(level_image(2))
        longer = V[3] + pattern(9, 70000)
        self.write(LEVEL + ".~1~", longer)
        run = self.restore(LEVEL)
        self.assertIn("previous contents kept as %s" % shown(self.path(LEVEL + ".~2~")), run.text())
        self.assertEqual(self.read(LEVEL), longer)
        self.assertEqual(self.read(LEVEL + ".~2~"), level_image(2))

    def test_dry_run_and_refusals(self):
        # Texts name the backups by their full paths: "{d}/" is the folder.
        cases = [
            # (name, files, args, code, stdout, stderr, level after)
            ("dry run", {LEVEL + ".bak": V[1]}, ["-n", LEVEL], 0,
             "%s: would be restored from {d}/%s.bak; its contents would be kept as {d}/%s.bak (dry run)\n"
             % (LEVEL, LEVEL, LEVEL), "", V[0]),
            ("no backup", {}, [LEVEL], 1, "",
             "kadromix: %s: no backup to restore: there is no {d}/%s.bak nor any {d}/%s.~N~\n"
             % (LEVEL, LEVEL, LEVEL), V[0]),
            ("a backup too short to be a level", {LEVEL + ".~1~": V[1][:1000]}, [LEVEL], 1, "",
             "kadromix: {d}/%s.~1~: too short - 1000 bytes, expected %d\n"
             "kadromix: %s: not restored, as its backup {d}/%s.~1~ could not be read; the file was left as it was\n"
             % (LEVEL, LEVEL_SIZE, LEVEL, LEVEL), V[0]),
            ("a backup with the level's own bytes", {LEVEL + ".bak": V[0]}, [LEVEL], 0,
             "%s: already holds the contents of {d}/%s.bak, not rewritten\n" % (LEVEL, LEVEL), "", V[0]),
        ]
        for name, files, args, code, out, err, after in cases:
            with self.subTest(name):
                self.setUp()
                level = self.write_level(V[0])
                for file, data in files.items():
                    self.write(file, data)
                before = self.snapshot(level)
                run = self.restore(*args, code=code)
                folder = shown(self.dir) + ("\\" if UNDER_PREFIX else "/")
                self.assertEqual(run.text(), out.replace("{d}/", folder))
                # In, not equal: wine may say things of its own first.
                self.assertIn(err.replace("{d}/", folder), run.stderr.decode())
                self.assertUntouched(level, before)
                self.assertEqual(self.read(LEVEL), after)
                self.assertEqual(sorted(os.listdir(self.dir)), sorted([LEVEL, *files]))

    def test_several_levels_go_on_after_one_fails(self):
        self.write_level(V[0], name="A.DAT")
        self.write_level(V[0], name="B.DAT")
        self.write("B.DAT.bak", V[2])
        run = self.restore("A.DAT", "B.DAT", code=1)
        self.assertIn("kadromix: A.DAT: no backup to restore", run.stderr.decode())
        self.assertEqual(self.read("B.DAT"), V[2])
        self.assertEqual(self.read("B.DAT.bak"), V[0])


# ---- Names as GNU cp gives them -----------------------------------------------------------------
# GNU cp is the oracle: in a copy of the same folder it makes its backup of
# the same name, and the new name it made must be the one kadromix made (a
# simple backup is "NAME~" for cp and "NAME.bak" here).

NUMBERED_NAME_CASES = [
    # (name, names there before)
    ("none yet", []),
    ("one past the highest", [".~2~", ".~7~"]),
    ("a leading zero is no number", [".~01~"]),
    ("no digits, a zero or letters are no number", [".~~", ".~0~", ".~1a~", ".~a~"]),
    ("ten digits go on counting", [".~9999999999~", ".~3~"]),
    ("twenty nines carry over", [".~99999999999999999999~"]),
    ("a backup of a backup is none of the level's", [".bak.~5~", ".~4~.~9~"]),
]

# (name, --backup words, VERSION_CONTROL, names there before)
CONTROL_CASES = [
    ("--backup= takes VERSION_CONTROL", ["--backup="], "numbered", []),
    ("--backup= without VERSION_CONTROL is existing, here numbered", ["--backup="], "", [".~1~"]),
    ("--backup= without VERSION_CONTROL is existing, here simple", ["--backup="], "", []),
    ("a plain --backup takes VERSION_CONTROL", ["--backup"], "never", [".~3~"]),
    ("a word wins over VERSION_CONTROL", ["--backup=t"], "simple", []),
]


def has_gnu_cp():
    try:
        return b"GNU coreutils" in subprocess.run(["cp", "--version"], stdout=subprocess.PIPE,
                                                   stderr=subprocess.DEVNULL).stdout
    except OSError:
        return False


class GnuNamesTest(BackupTestCase):
    def setUp(self):
        super().setUp()
        if UNDER_PREFIX or not has_gnu_cp():
            self.skipTest("needs GNU cp and the native build")

    def cp_makes(self, before, words, version_control):
        """The name GNU cp's backup of LEVEL gets among `before`."""
        folder = tempfile.mkdtemp(prefix="kadromix-cp-", dir=self.dir)
        for name in before + [LEVEL]:
            with open(os.path.join(folder, name), "wb") as out:
                out.write(b"x")
        with open(os.path.join(folder, "new"), "wb") as out:
            out.write(b"y")
        env = dict(os.environ, VERSION_CONTROL=version_control)
        subprocess.run(["cp", *words, "new", LEVEL], cwd=folder, env=env, check=True)
        made = sorted(set(os.listdir(folder)) - set(before) - {LEVEL, "new"})
        shutil.rmtree(folder)
        return [name[:-1] + ".bak" if name == LEVEL + "~" else name for name in made]

    def kadromix_makes(self, before, words, version_control):
        self.setUp()
        self.write_level(V[0])
        for name in before:
            self.write(name, V[5])
        self.write("expr02.dat", section_of(V[1], 1))
        run = self.run_tool_here(["--import", "-s", "2", *words, LEVEL], {"VERSION_CONTROL": version_control})
        self.assertEqual(run.returncode, 0, run.stderr)
        return sorted(set(os.listdir(self.dir)) - set(before) - {LEVEL, "expr02.dat"})

    def test_numbered_names(self):
        for name, suffixes in NUMBERED_NAME_CASES:
            with self.subTest(name):
                before = [LEVEL + suffix for suffix in suffixes]
                expected = self.cp_makes(before, ["--backup=numbered"], "")
                self.assertEqual(len(expected), 1, expected)
                self.assertEqual(self.kadromix_makes(before, ["--backup=numbered"], ""), expected)

    def test_control_words(self):
        for name, words, version_control, suffixes in CONTROL_CASES:
            with self.subTest(name):
                before = [LEVEL + suffix for suffix in suffixes]
                expected = self.cp_makes(before, words, version_control)
                self.assertEqual(self.kadromix_makes(before, words, version_control), expected)

    def test_restore_passes_over_what_is_no_numbered_backup(self):
        # "~01~" is nobody's numbered backup: the simple one comes back.
        self.write_level(V[0])
        self.write(LEVEL + ".~01~", V[4])
        self.write(LEVEL + ".bak", V[2])
        run = self.run_tool_here(["--restore", LEVEL])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(version(self.read(LEVEL)), 2)
        self.assertEqual(version(self.read(LEVEL + ".bak")), 0)
        self.assertEqual(version(self.read(LEVEL + ".~01~")), 4)


# ---- The dialogue ------------------------------------------------------------------------------

class DialogueBackupTest(BackupTestCase):
    def test_the_dialogue_keeps_numbered_backups(self):
        self.write_level(V[0])
        for n in (1, 2):
            self.write("expr02.dat", section_of(V[n], 1))
            run = self.run_tool_here(["--backup=numbered", LEVEL], keys=b"12\x1bq")
            self.assertEqual(run.returncode, 0, run.text())
            self.assertIn("\nSavegame file has been rewritten. Execution complete.\n", run.text())
        self.assertFiles({LEVEL: 2, LEVEL + ".~1~": 0, LEVEL + ".~2~": 1})


# ---- Levels given through links --------------------------------------------------------------

class LinkedLevelTest(BackupTestCase):
    def setUp(self):
        super().setUp()
        if os.name != "posix" or UNDER_PREFIX:
            self.skipTest("needs POSIX links and the native build")

    def test_backup_is_named_after_the_real_file(self):
        for backup, name in (("--backup=numbered", "G.DAT.~1~"), ("--backup=simple", "G.DAT.bak")):
            with self.subTest(backup):
                self.setUp()
                os.mkdir(self.path("real"))
                self.write_level(V[0], name="real/G.DAT")
                os.symlink("real/G.DAT", self.path("link.DAT"))
                run = self.import_version(1, (backup,), level="link.DAT")
                self.assertIn("previous contents kept as " + os.path.realpath(self.path("real", name)),
                              run.text())
                self.assertEqual(sorted(os.listdir(self.path("real"))), ["G.DAT", name])
                self.assertEqual(self.read("real", name), V[0])
                self.assertEqual(self.read("real", "G.DAT"), V[1])
                self.assertTrue(os.path.islink(self.path("link.DAT")), "the link was replaced")
                # The way back goes through the link as well.
                run = self.run_tool_here(["--restore", "link.DAT"])
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(self.read("real", "G.DAT"), V[0])
                self.assertTrue(os.path.islink(self.path("link.DAT")))
                self.assertFalse([n for n in os.listdir(self.dir) if n.startswith("link.DAT.")],
                                 "a backup was made beside the link")

    def test_a_backup_that_is_a_hard_link_to_the_level_leaves_no_temp_file(self):
        level = self.write_level(V[0])
        os.link(level, self.path(LEVEL + ".bak"))
        self.import_version(1, ("-b",))
        self.assertFiles({LEVEL: 1, LEVEL + ".bak": 0})


if __name__ == "__main__":
    import unittest
    unittest.main()
