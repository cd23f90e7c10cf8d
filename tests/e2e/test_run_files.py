# test_run_files.py - the files one batch run touches, told apart before
# anything is written: operands that are one file, section files that are
# a level or another section file, section files laid out for the other
# form of import, a section asked for that is missing, section files an
# export would overwrite, and what a dry run says about a rewrite the real
# run would refuse.
#
# Each table lays out a folder (with symbolic and hard links where a case
# needs them), runs the tool once, and checks the exit code, the messages,
# and for every refused level that neither it nor any file in its section
# folder was written (same bytes, same inode, same mtime).
#
# Relies on POSIX links and flock (skipped elsewhere and behind
# KADROMIX_TOOL_PREFIX), and on OrdinaryUser from test_faults to run as
# nobody where permissions matter.
from __future__ import annotations

import fcntl
import os
import resource
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest
from dataclasses import dataclass, field
from typing import Callable, Optional

from kadromix_harness import (
    OLD_TIME_NS, SECTION_NAMES, SECTIONS, TEMP_PREFIX, PipedSession, ToolTestCase, level_image,
    pattern, run_tool, section_of, tool_command, tool_is_sanitized, tool_path, tool_prefix, with_section)
from records_fixture import LAYOUT, LAYOUT_NAME
from test_faults import OrdinaryUser

G1, G2 = "G1.DAT", "G2.DAT"
IMAGE = level_image()
OTHER = level_image(family=3)
EDIT = pattern(555, SECTIONS[1][2])  # new bytes for section 2
SAME_FILE = "it is the same file as "
REFUSED_EXPORT = ("not exported, as a section file is a level or another section file of this run; "
                  "nothing was written for it")
REFUSED_IMPORT = ("not rewritten, as a section file is a level or another section file of this run; "
                  "the file was left as it was")
CHANGED = "it was changed by another program since it was read"


def setUpModule():
    if os.name != "posix":
        raise unittest.SkipTest("these cases need POSIX links")
    if tool_prefix():
        raise unittest.SkipTest("KADROMIX_TOOL_PREFIX is set: these cases test the native build")


def old_times(path):
    os.utime(path, ns=(OLD_TIME_NS, OLD_TIME_NS), follow_symlinks=False)


class FilesTestCase(ToolTestCase):
    def put(self, relative, data):
        full = self.path(relative)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as out:
            out.write(data)
        old_times(full)
        return full

    def link(self, relative, target):
        full = self.path(relative)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        os.symlink(target, full)

    def hard_link(self, relative, existing):
        full = self.path(relative)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        os.link(self.path(existing), full)

    def tree(self, top=None):
        """Every file under `top` (the test folder): path -> (bytes, inode,
        mtime), links as their target text."""
        top = top or self.dir
        found = {}
        if not os.path.isdir(top):
            return found
        for folder, _, names in os.walk(top):
            for name in names:
                full = os.path.join(folder, name)
                relative = os.path.relpath(full, self.dir)
                if os.path.islink(full):
                    found[relative] = ("link", os.readlink(full))
                    continue
                info = os.stat(full)
                with open(full, "rb") as src:
                    found[relative] = (src.read(), info.st_ino, info.st_mtime_ns)
        return found

    def assertNoTemps(self):
        left = [os.path.join(folder, n) for folder, _, names in os.walk(self.dir)
                for n in names if TEMP_PREFIX in n]
        self.assertEqual(left, [], "temp files left")


# ---- Operands that are one file -----------------------------------------------------

@dataclass(frozen=True)
class OperandCase:
    name: str
    make: Callable          # (test) -> None: makes the second name
    second: Callable        # (test) -> the second operand as given


def bind_mount(test):
    """The test folder bound to a second place: the same files under other
    paths, on another mount. Skipped where this user may not mount."""
    place = tempfile.mkdtemp(prefix="kadromix-bound-")
    mounted = subprocess.run(["mount", "--bind", test.dir, place], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
    if mounted.returncode != 0:
        os.rmdir(place)
        test.skipTest("cannot bind-mount here: %s" % mounted.stdout.decode(errors="replace").strip())
    test.addCleanup(os.rmdir, place)
    test.addCleanup(subprocess.run, ["umount", place], check=True)
    test.bound = place


# An IPS patch (any level of the size takes it): three bytes at 0x20.
IPS_PATCH = b"PATCH" + bytes((0, 0, 0x20, 0, 3)) + b"\x01\x02\x03" + b"EOF"

OPERAND_CASES = [
    OperandCase("the same path twice", lambda t: None, lambda t: G1),
    OperandCase("another spelling", lambda t: None, lambda t: "./" + G1),
    OperandCase("a path through another folder", lambda t: os.mkdir(t.path("sub")),
                lambda t: "sub/../" + G1),
    OperandCase("the absolute path", lambda t: None, lambda t: t.path(G1)),
    OperandCase("a symbolic link", lambda t: t.link("L1.DAT", G1), lambda t: "L1.DAT"),
    OperandCase("an absolute symbolic link", lambda t: t.link("L1.DAT", t.path(G1)),
                lambda t: "L1.DAT"),
    OperandCase("a hard link", lambda t: t.hard_link("L1.DAT", G1), lambda t: "L1.DAT"),
    OperandCase("a bind mount of its folder", bind_mount, lambda t: os.path.join(t.bound, G1)),
]

# Every form that takes several levels; each finds what it needs (section
# files in both layouts, backups, a patch), so nothing but the second name
# can stop it. With --json every level named gets its failed line.
OPERAND_FORMS = [
    ("export", ("--export",)),
    ("export --json", ("--export", "--json")),
    ("import with --backup", ("--import", "--backup")),
    ("import --json", ("--import", "--json")),
    ("dry-run import", ("--import", "-n")),
    ("restore", ("--restore",)),
    ("dry-run restore", ("--restore", "-n")),
    ("apply-patch with --backup", ("--apply-patch", "--backup", "P.ips")),
    ("dry-run apply-patch", ("--apply-patch", "-n", "P.ips")),
    ("apply-patch --json", ("--apply-patch", "--json", "P.ips")),
    ("set --json", ("--set", "units[0].hp=5", "-L", LAYOUT_NAME, "--json")),
    ("dry-run set", ("--set", "units[0].hp=5", "-L", LAYOUT_NAME, "-n")),
    ("import-fields --json", ("--import-fields", "-L", LAYOUT_NAME, "--json", "rows.csv")),
]


class OperandAliasTest(FilesTestCase):
    def test_every_second_name(self):
        for case in OPERAND_CASES:
            for form, options in OPERAND_FORMS:
                with self.subTest("%s, %s" % (case.name, form)):
                    self.setUp()
                    self.check(case, options)

    def check(self, case, options):
        self.put(G1, IMAGE)
        self.put(G2, OTHER)
        # Files an import would use, both layouts, the backups a restore
        # would put back and a patch, so nothing but the alias can stop it.
        for folder in ("G1", "L1", "sub", ""):
            if folder != "sub":
                self.put(os.path.join(folder, "expr02.dat"), EDIT)
        self.put(G1 + ".bak", OTHER)
        self.put(G2 + ".bak", IMAGE)
        self.put("P.ips", IPS_PATCH)
        self.put(LAYOUT_NAME, LAYOUT.encode())
        self.put("rows.csv", b"level,path,value\n%s,units[0].hp,5\n" % G1.encode())
        case.make(self)
        second = case.second(self)
        before = self.tree()
        run = self.run_here(list(options) + [G1, G2, second])
        self.assertEqual(run.returncode, 1, run.stderr)
        failed = "".join('{"level":"%s","status":"failed"}\n' % name for name in (G1, G2, second))
        self.assertEqual(run.stdout.decode(), failed if "--json" in options else "")
        self.assertEqual(run.stderr.decode(),
                         "kadromix: %s: %s%s; nothing was done\n" % (second, SAME_FILE, G1))
        self.assertEqual(self.tree(), before, "something was written")


# ---- Section files that are a level or another section file --------------------------

@dataclass(frozen=True)
class SectionAliasCase:
    name: str
    make: Callable                 # (test) -> None, after both levels and w/ exist
    refused: tuple                 # the levels refused
    says: tuple                    # (file, reason) complaints
    sections: str = "2,3"


SECTION_ALIAS_CASES = [
    SectionAliasCase("a symbolic link to another level of the run",
                     lambda t: t.link("w/G1/expr02.dat", "../../" + G2), (G1,),
                     (("w/G1/expr02.dat", "it is the same file as the level " + G2),)),
    SectionAliasCase("an absolute symbolic link to another level",
                     lambda t: t.link("w/G1/expr02.dat", t.path(G2)), (G1,),
                     (("w/G1/expr02.dat", "it is the same file as the level " + G2),)),
    SectionAliasCase("a hard link to another level",
                     lambda t: t.hard_link("w/G1/expr03.dat", G2), (G1,),
                     (("w/G1/expr03.dat", "it is the same file as the level " + G2),)),
    SectionAliasCase("a symbolic link to its own level",
                     lambda t: t.link("w/G2/expr03.dat", "../../" + G2), (G2,),
                     (("w/G2/expr03.dat", "it is the level file itself"),)),
    SectionAliasCase("a link to a sibling section file",
                     lambda t: (t.put("w/G1/expr02.dat", section_of(IMAGE, 1)),
                                t.link("w/G1/expr03.dat", "expr02.dat")), (G1,),
                     (("w/G1/expr02.dat", SAME_FILE + "w/G1/expr03.dat"),
                      ("w/G1/expr03.dat", SAME_FILE + "w/G1/expr02.dat"))),
    SectionAliasCase("a link to a sibling section file not there yet",
                     lambda t: t.link("w/G1/expr03.dat", "expr02.dat"), (G1,),
                     (("w/G1/expr02.dat", SAME_FILE + "w/G1/expr03.dat"),
                      ("w/G1/expr03.dat", SAME_FILE + "w/G1/expr02.dat"))),
    SectionAliasCase("a link to another level's section file",
                     lambda t: (t.put("w/G2/expr02.dat", section_of(OTHER, 1)),
                                t.link("w/G1/expr02.dat", "../G2/expr02.dat")), (G1, G2),
                     (("w/G1/expr02.dat", SAME_FILE + "w/G2/expr02.dat"),
                      ("w/G2/expr02.dat", SAME_FILE + "w/G1/expr02.dat"))),
    SectionAliasCase("a hard link to another level's section file",
                     lambda t: (t.put("w/G2/expr03.dat", section_of(OTHER, 2)),
                                t.hard_link("w/G1/expr03.dat", "w/G2/expr03.dat")), (G1, G2),
                     (("w/G1/expr03.dat", SAME_FILE + "w/G2/expr03.dat"),
                      ("w/G2/expr03.dat", SAME_FILE + "w/G1/expr03.dat"))),
]


class SectionAliasTest(FilesTestCase):
    def test_every_alias_on_export(self):
        for case in SECTION_ALIAS_CASES:
            with self.subTest(case.name):
                self.setUp()
                self.check(case, "--export")

    def test_every_alias_on_import(self):
        # An import holds its levels' files open from the checks on where it
        # has room for them; past that room, it tells them apart by their
        # folders' listings (or their names) as an export does. The two
        # levels here have 2 files each.
        for holds, limit in (("files held", None), ("G1's files held, G2's listed", TOO_FEW_FILES + 2),
                             ("none held", TOO_FEW_FILES)):
            for case in SECTION_ALIAS_CASES:
                with self.subTest("%s, %s" % (case.name, holds)):
                    self.setUp()
                    self.check(case, "--import", preexec=None if limit is None else lambda: open_files_up_to(limit))

    def check(self, case, form, preexec=None):
        self.put(G1, IMAGE)
        self.put(G2, OTHER)
        os.makedirs(self.path("w", "G1"))
        os.makedirs(self.path("w", "G2"))
        case.make(self)
        if form == "--import":
            # Something to import for whichever level is not refused.
            for level in ("G1", "G2"):
                for row, data in ((1, EDIT), (2, section_of(OTHER, 2))):
                    name = os.path.join("w", level, SECTIONS[row][0])
                    if not os.path.lexists(self.path(name)):
                        self.put(name, data)
        before = {level: self.tree(self.path("w", os.path.splitext(level)[0])) for level in (G1, G2)}
        levels_before = {level: self.tree()[level] for level in (G1, G2)}
        run = self.run_here([form, "-C", "w", "-s", case.sections, G1, G2], preexec_fn=preexec)
        err = run.stderr.decode()
        self.assertEqual(run.returncode, 1, err)
        for file, reason in case.says:
            self.assertIn("kadromix: %s: %s\n" % (file, reason), err)
        for level in case.refused:
            self.assertIn("kadromix: %s: %s\n" % (level, REFUSED_EXPORT if form == "--export"
                                                   else REFUSED_IMPORT), err)
            self.assertEqual(self.tree()[level], levels_before[level], "%s written" % level)
            self.assertEqual(self.tree(self.path("w", os.path.splitext(level)[0])), before[level],
                             "a section file of %s was written" % level)
        for level in (G1, G2):
            if level in case.refused:
                continue
            if form == "--export":
                self.assertIn("%s: 2 sections exported\n" % level, run.stdout.decode())
                folder = os.path.splitext(level)[0]
                image = IMAGE if level == G1 else OTHER
                for row in (1, 2):
                    with open(self.path("w", folder, SECTIONS[row][0]), "rb") as src:
                        self.assertEqual(src.read(), section_of(image, row))
            else:
                self.assertIn("%s: rewritten, " % level, run.stdout.decode())
        self.assertNoTemps()


# The file systems (as `stat -f` names them) whose folder listings the tool
# takes inodes from, on Linux and not in the portable build.
LISTED_SYSTEMS = ("ext2/ext3", "xfs", "btrfs", "tmpfs")


def lists_inodes(folder):
    if not sys.platform.startswith("linux") or os.environ.get("KADROMIX_PORTABLE_POSIX") == "1":
        return False
    kind = subprocess.run(["stat", "-f", "-c", "%T", folder], capture_output=True, text=True)
    return kind.returncode == 0 and kind.stdout.strip() in LISTED_SYSTEMS


NOT_CHECKED = "it is not the file that was there when the files of the run were checked"
# Below the margin the tool keeps free of the files it holds open: an
# import can then hold none, and tells its levels' files apart by their
# folders' listings, as an export does.
TOO_FEW_FILES = 64


def open_files_up_to(limit):
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))


def few_open_files():
    open_files_up_to(TOO_FEW_FILES)


@dataclass
class ReplacedCase:
    name: str
    form: list
    env: dict            # what KADROMIX_FAULT_READ=w/G1/expr02.dat comes with
    listed: bool         # the checks read the folders' listings (needs a system that lists inodes)
    code: int
    says: list           # lines on stderr
    level1: Optional[bytes]  # G1 afterwards; None: as it was
    other_goes_on: str   # on stdout
    preexec: Optional[Callable] = None


REPLACED_CASES = [
    # The files of an import are held open from the checks on, and read
    # from there: the file replaced after the checks (here when its level
    # is opened) is never read, the one checked is, and nothing else of
    # the run changes.
    ReplacedCase("--import, files held from the checks", ["--import"], {"KADROMIX_FAULT_REPLACE_ON": G1},
                 listed=False, code=0, says=[], level1=with_section(IMAGE, 1, EDIT),
                 other_goes_on="%s: rewritten, " % G2),
    # With no room to hold them, the checks list each level's folder and
    # the file opened later must be the one listed; here it is replaced
    # just before that open.
    ReplacedCase("--import, folders listed", ["--import"], {}, listed=True, code=1,
                 says=["kadromix: w/G1/expr02.dat: cannot load: %s\n" % NOT_CHECKED,
                       "kadromix: %s: not rewritten, as a section file could not be read; the file was left as "
                       "it was\n" % G1],
                 level1=None, other_goes_on="%s: rewritten, " % G2, preexec=few_open_files),
    ReplacedCase("--export --force", ["--export", "-f"], {}, listed=True, code=1,
                 says=["kadromix: w/G1/expr02.dat: %s; not overwritten\n" % NOT_CHECKED,
                       "kadromix: %s: not exported, as a section file is not the one the run's checks found; "
                       "nothing was written for it\n" % G1],
                 level1=None, other_goes_on="%s: 2 sections exported\n" % G2),
]


class ReplacedAfterTheChecksTest(FilesTestCase):
    """A section file replaced by a second name of the other level (a link
    the checks never saw) after the checks of a run of several levels:
    its level never takes the other level's bytes, and the other goes on."""

    def test_every_form(self):
        library = os.environ.get("KADROMIX_FAULT_LIB")
        if not library:
            self.skipTest("KADROMIX_FAULT_LIB is not set (run through CTest)")
        for case in REPLACED_CASES:
            with self.subTest(case.name):
                if case.listed and not lists_inodes(self.dir):
                    self.skipTest("the tool looks at each name here: not Linux's own build, or %s is on a file "
                                  "system whose listing it does not take inodes from" % self.dir)
                self.setUp()
                self.put(G1, IMAGE)
                self.put(G2, OTHER)
                for level, image in (("G1", IMAGE), ("G2", OTHER)):
                    for row, data in ((1, EDIT), (2, section_of(image, 2))):
                        self.put(os.path.join("w", level, SECTIONS[row][0]), data)
                self.hard_link("G2.link", G2)
                levels_before = {level: self.tree()[level] for level in (G1, G2)}
                env = dict(os.environ, LD_PRELOAD=library, KADROMIX_FAULT_READ="w/G1/expr02.dat",
                           KADROMIX_FAULT_REPLACE=self.path("G2.link"),
                           ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0",
                           **case.env)
                run = self.run_here(case.form + ["-C", "w", "-s", "2,3", G1, G2], env=env,
                                    preexec_fn=case.preexec)
                err = run.stderr.decode()
                self.assertEqual(run.returncode, case.code, err)
                for line in case.says:
                    self.assertIn(line, err)
                self.assertNotIn(SAME_FILE, err)
                if case.level1 is None:
                    self.assertEqual(self.tree()[G1], levels_before[G1], "G1 written")
                else:
                    with open(self.path(G1), "rb") as level:
                        self.assertEqual(level.read(), case.level1)
                # The replacement did happen: the file is the other level as it was.
                self.assertEqual(os.stat(self.path("w", "G1", "expr02.dat")).st_ino, levels_before[G2][1])
                with open(self.path("w", "G1", "expr02.dat"), "rb") as replaced:
                    self.assertEqual(replaced.read(), OTHER)
                self.assertIn(case.other_goes_on, run.stdout.decode())
                self.assertNoTemps()


class HeldFilesClosedTest(FilesTestCase):
    """An import holds its levels' section files open from the checks on:
    every one of them is closed by the end of the run, whatever became of
    its level. Valgrind's own count of the descriptors open at exit is the
    oracle: any the run opened (one not inherited) is one it left open."""

    def test_every_outcome_of_a_level(self):
        valgrind = shutil.which("valgrind")
        if not valgrind or not sys.platform.startswith("linux") or tool_prefix() or tool_is_sanitized():
            self.skipTest("needs valgrind, Linux and a tool built without a sanitizer, run directly")
        levels = {
            "G1": [EDIT, section_of(IMAGE, 2)],  # rewritten
            "G2": [section_of(IMAGE, 1), section_of(IMAGE, 2)],  # unchanged
            "G3": [EDIT, None],  # refused: its file of section 3 is the level G4
            "G4": [EDIT, None],  # refused: its two files are one
            "G5": [EDIT],  # failed: section 3 is asked for and missing
            "G6": ["folder", section_of(IMAGE, 2)],  # failed: a folder cannot be read
        }
        for level, files in levels.items():
            self.put(level + ".DAT", IMAGE)
            for row, data in enumerate(files, start=1):
                name = os.path.join("w", level, SECTIONS[row][0])
                if data == "folder":
                    os.makedirs(self.path(name))
                elif data is not None:
                    self.put(name, data)
        self.hard_link(os.path.join("w", "G3", SECTIONS[2][0]), "G4.DAT")
        self.hard_link(os.path.join("w", "G4", SECTIONS[2][0]), os.path.join("w", "G4", SECTIONS[1][0]))
        log = self.path("valgrind.log")
        run = subprocess.run([valgrind, "-q", "--track-fds=yes", "--log-file=" + log, tool_path(), "--import",
                              "-C", "w", "-s", "2,3"] + ["%s.DAT" % level for level in levels],
                             cwd=self.dir, stdin=subprocess.DEVNULL, capture_output=True, timeout=240)
        self.assertEqual(run.returncode, 1, run.stderr)
        out = run.stdout.decode()
        self.assertIn("G1.DAT: rewritten, ", out)
        self.assertIn("G2.DAT: unchanged", out)
        err = run.stderr.decode()
        for level in ("G3", "G4", "G5", "G6"):
            self.assertIn("kadromix: %s.DAT: not rewritten, " % level, err)
        with open(log) as report:
            text = report.read()
        self.assertIn("FILE DESCRIPTORS:", text)
        blocks = text.split("Open file descriptor ")[1:]
        left = [block.splitlines()[0] for block in blocks if "<inherited from parent>" not in block]
        self.assertEqual(left, [], text)


class MenuAliasTest(FilesTestCase):
    """The dialogue's menu on section files that are one file: those rows
    are skipped with their usual message, the others are moved."""

    def test_save_then_load_through_a_sibling_link(self):
        self.put(G1, IMAGE)
        self.put("expr02.dat", EDIT)
        self.link("expr03.dat", "expr02.dat")
        run = self.run_here([G1], b"11" + b"2" + b"\x1bq")
        text = run.stdout.decode("latin-1")
        self.assertEqual(run.returncode, 0, text)
        for name in ("expr02.dat", "expr03.dat"):
            self.assertIn('\nEnter destination file name, ie "%s":'
                          "\nOperation skipped - file creation error.\n" % name, text)
            self.assertIn('\nEnter source file name, ie "%s":'
                          "\nOperation skipped - file opening error.\n" % name, text)
        self.assertIn('\nStructure saved as "expr04.dat".\n', text)
        # Neither section went into the shared file, and the level came back
        # as it was: export then import changes nothing.
        with open(self.path("expr02.dat"), "rb") as src:
            self.assertEqual(src.read(), EDIT)
        with open(self.path(G1), "rb") as src:
            self.assertEqual(src.read(), IMAGE)


# ---- One layout, strict import ---------------------------------------------------------

@dataclass(frozen=True)
class LayoutCase:
    name: str
    files: dict              # path -> bytes
    args: tuple
    err: str
    levels: tuple = ("A.DAT",)


LAYOUT_CASES = [
    LayoutCase("one level, -C work, the files in work/A",
               {"work/A/expr06.dat": section_of(OTHER, 5)},
               ("--import", "-C", "work", "-s", "6", "A.DAT"),
               "kadromix: A.DAT: no section file in work, but work/A has them: use -C work/A; "
               "the file was left as it was\n"),
    LayoutCase("one level, no -s, the files in A/ of the current folder",
               {"A/expr02.dat": EDIT, "A/expr07.dat": section_of(OTHER, 6)},
               ("--import", "A.DAT"),
               "kadromix: A.DAT: no section file in ., but A has them: use -C A; "
               "the file was left as it was\n"),
    LayoutCase("several levels, the files in work itself",
               {"work/expr02.dat": EDIT, "work/B/expr02.dat": EDIT},
               ("--import", "-C", "work", "A.DAT", "B.DAT"),
               "kadromix: A.DAT: no section file in work/A, but work has them: import A.DAT alone; "
               "the file was left as it was\n"),
    # With -s only the sections asked for count: files of other sections
    # where this form looks are not the ones it was asked to import.
    LayoutCase("one level, -s 6, work has another section, work/A the one asked for",
               {"work/expr02.dat": EDIT, "work/A/expr06.dat": section_of(OTHER, 5)},
               ("--import", "-C", "work", "-s", "6", "A.DAT"),
               "kadromix: A.DAT: no section file in work, but work/A has them: use -C work/A; "
               "the file was left as it was\n"),
    LayoutCase("several levels, -s 6, work/A has another section, work the one asked for",
               {"work/A/expr02.dat": EDIT, "work/expr06.dat": section_of(OTHER, 5),
                "work/B/expr06.dat": section_of(OTHER, 5)},
               ("--import", "-C", "work", "-s", "6", "A.DAT", "B.DAT"),
               "kadromix: A.DAT: no section file in work/A, but work has them: import A.DAT alone; "
               "the file was left as it was\n"),
    LayoutCase("a section asked for with -s is missing",
               {"work/expr02.dat": EDIT},
               ("--import", "-C", "work", "-s", "2,6", "A.DAT"),
               "kadromix: work/expr06.dat: missing, and section 6 was asked for\n"
               "kadromix: A.DAT: not rewritten, as a section asked for is missing; "
               "the file was left as it was\n"),
    LayoutCase("no section file anywhere",
               {}, ("--import", "-C", "work", "A.DAT"),
               "kadromix: A.DAT: no section file found in work; the file was left as it was\n"),
]


class LayoutTest(FilesTestCase):
    def test_every_layout(self):
        for case in LAYOUT_CASES:
            for dry in (False, True):
                with self.subTest("%s%s" % (case.name, ", dry run" if dry else "")):
                    self.setUp()
                    self.check(case, dry)

    def check(self, case, dry):
        self.put("A.DAT", IMAGE)
        self.put("B.DAT", OTHER)
        os.makedirs(self.path("work"))
        for name, data in case.files.items():
            self.put(name, data)
        before = self.tree()
        args = list(case.args)
        if dry:
            args.insert(1, "-n")
        run = self.run_here(args)
        self.assertEqual(run.returncode, 1, run.stdout)
        self.assertIn(case.err, run.stderr.decode())
        after = self.tree()
        self.assertEqual(after["A.DAT"], before["A.DAT"], "the level was written")
        self.assertNotIn("A.DAT: rewritten", run.stdout.decode())
        self.assertNotIn("A.DAT: would be rewritten", run.stdout.decode())

    def test_missing_files_without_s_are_still_skipped(self):
        self.put("A.DAT", IMAGE)
        self.put("expr02.dat", EDIT)
        run = self.run_here(["--import", "A.DAT"])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("expr06.dat: missing, section 6 kept\n", run.stdout.decode())
        with open(self.path("A.DAT"), "rb") as src:
            self.assertEqual(src.read(), with_section(IMAGE, 1, EDIT))


# ---- Export keeps edits --------------------------------------------------------------

class ExportKeepsEditsTest(FilesTestCase):
    def exported_once(self, folder=""):
        self.put(G1, IMAGE)
        run = self.run_here(["--export"] + (["-C", folder] if folder else []) + [G1])
        self.assertEqual(run.returncode, 0, run.stderr)
        for name in SECTION_NAMES:
            old_times(self.path(folder, name))

    def test_clobber_refused_then_forced(self):
        cases = [("an edit of the same length", EDIT),
                 ("a shorter file", EDIT[:100]),
                 ("a longer file", EDIT + b"x"),
                 # The section's own bytes and more are not the section.
                 ("a longer file that starts with the section's bytes", section_of(IMAGE, 1) + b"x"),
                 ("a shorter file that is the section's start", section_of(IMAGE, 1)[:-1])]
        for name, edit in cases:
            with self.subTest(name):
                self.setUp()
                self.exported_once()
                self.put("expr02.dat", edit)
                before = self.tree()
                run = self.run_here(["--export", G1])
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.stdout, b"")
                self.assertEqual(
                    run.stderr.decode(),
                    "kadromix: expr02.dat: it holds other bytes than section 2 of G1.DAT; "
                    "not overwritten\n"
                    "kadromix: G1.DAT: not exported, as 1 section file holds other bytes; "
                    "nothing was written for it (--force overwrites them)\n")
                self.assertEqual(self.tree(), before, "the refused export wrote something")
                run = self.run_here(["--export", "-f", G1])
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertIn("expr02.dat: saved, 32768 bytes\n", run.stdout.decode())
                with open(self.path("expr02.dat"), "rb") as src:
                    self.assertEqual(src.read(), section_of(IMAGE, 1))

    def test_identical_files_are_not_rewritten(self):
        self.exported_once()
        os.remove(self.path("expr05.dat"))
        before = self.tree()
        run = self.run_here(["--export", G1])
        self.assertEqual(run.returncode, 0, run.stderr)
        out = run.stdout.decode()
        self.assertIn("expr02.dat: unchanged, 32768 bytes\n", out)
        self.assertIn("expr05.dat: saved, 12000 bytes\n", out)
        self.assertIn("G1.DAT: 11 sections exported\n", out)
        after = self.tree()
        for name in SECTION_NAMES:
            if name != "expr05.dat":
                self.assertEqual(after[name], before[name], "%s was rewritten" % name)
        self.assertEqual(after["expr05.dat"][0], section_of(IMAGE, 4))

    def test_the_other_levels_of_the_run_go_on(self):
        self.put(G1, IMAGE)
        self.put(G2, OTHER)
        self.put("w/G1/expr07.dat", b"edited")
        os.makedirs(self.path("w", "G2"))
        run = self.run_here(["--export", "-C", "w", G1, G2])
        self.assertEqual(run.returncode, 1)
        self.assertIn("kadromix: w/G1/expr07.dat: it holds other bytes", run.stderr.decode())
        self.assertIn("G2.DAT: 11 sections exported\n", run.stdout.decode())
        self.assertEqual(sorted(os.listdir(self.path("w", "G1"))), ["expr07.dat"])


class AsOrdinaryUserCase(FilesTestCase):
    """Runs the tool as an ordinary user (nobody, when the tests run as
    root), in a folder that user owns: permissions mean nothing to root."""

    def setUp(self):
        super().setUp()
        self.user = OrdinaryUser()
        self.addCleanup(self.user.cleanup)
        if self.user.skip_reason:
            self.skipTest(self.user.skip_reason)
        self.user.give(self.dir)

    def run_as_user(self, args):
        return run_tool(args, cwd=self.dir, tool=self.user.tool, preexec_fn=self.user.become)


class UnreadableSectionFileTest(AsOrdinaryUserCase):
    """A section file the user may not read is neither a new file nor one
    that holds the section's bytes: export refuses its level unless
    --force, import leaves the level as it was. Run as an ordinary user
    (nobody, when the tests run as root)."""

    def lay_out(self, sections):
        """The level (the user's) and its section files, expr02.dat one
        the user may write but not read (it holds the section's very
        bytes)."""
        self.user.give(self.put(G1, IMAGE))
        for row, data in sections:
            self.user.give(self.put(SECTIONS[row][0], data))
        hidden = self.put("expr02.dat", section_of(IMAGE, 1))
        self.user.give(hidden)
        os.chmod(hidden, 0o200)
        self.addCleanup(lambda: os.path.exists(hidden) and os.chmod(hidden, 0o600))
        return hidden

    def look(self, path):
        info = os.stat(path)
        return info.st_ino, info.st_mtime_ns, stat.S_IMODE(info.st_mode)

    def test_export_refuses_its_level_unless_forced(self):
        hidden = self.lay_out([])
        before = self.look(hidden)
        run = self.run_as_user(["--export", G1])
        self.assertEqual(run.returncode, 1, run.stdout)
        self.assertEqual(run.stdout, b"")
        self.assertEqual(run.stderr.decode(),
                         "kadromix: expr02.dat: cannot read it to compare: Permission denied; not overwritten\n"
                         "kadromix: G1.DAT: not exported, as 1 section file holds other bytes; "
                         "nothing was written for it (--force overwrites them)\n")
        self.assertEqual(self.look(hidden), before, "the unreadable file was replaced")
        self.assertEqual(sorted(os.listdir(self.dir)), sorted([G1, "expr02.dat"]), "other files were written")
        forced = self.run_as_user(["--export", "-f", G1])
        self.assertEqual(forced.returncode, 0, forced.stderr)
        self.assertIn("expr02.dat: saved, 32768 bytes\n", forced.stdout.decode())
        self.assertNotEqual(self.look(hidden)[0], before[0], "not replaced with --force")
        os.chmod(hidden, 0o600)
        with open(hidden, "rb") as src:
            self.assertEqual(src.read(), section_of(IMAGE, 1))

    def test_import_leaves_the_level_as_it_was(self):
        hidden = self.lay_out([(2, section_of(OTHER, 2)), (5, section_of(OTHER, 5))])
        level = self.look(self.path(G1))
        for args in (["--import", G1], ["--import", "-n", G1], ["--import", "-s", "2,3", G1]):
            with self.subTest(" ".join(args)):
                run = self.run_as_user(args)
                self.assertEqual(run.returncode, 1, run.stdout)
                err = run.stderr.decode()
                self.assertIn("kadromix: expr02.dat: cannot load: Permission denied\n", err)
                self.assertIn("kadromix: G1.DAT: not rewritten, as a section file could not be read; "
                              "the file was left as it was\n", err)
                self.assertNotIn("expr02.dat: missing", run.stdout.decode())
                self.assertEqual(self.look(self.path(G1)), level, "the level was rewritten")
                self.assertEqual(self.look(hidden)[2], 0o200)
        self.assertNoTemps()


# ---- Dry runs and the lock ---------------------------------------------------------------

class DryRunTest(AsOrdinaryUserCase):
    """-n says what the real run would refuse, as the user the real run
    would run as."""

    def lay_out(self, level_mode, folder_mode):
        level = self.put(G1, IMAGE)
        self.put("expr02.dat", EDIT)
        for name in (G1, "expr02.dat"):
            self.user.give(self.path(name))
        os.chmod(level, level_mode)
        os.chmod(self.dir, folder_mode)
        self.addCleanup(os.chmod, self.dir, 0o700)

    def test_what_the_real_run_refuses(self):
        cases = [("a read-only level", 0o444, 0o755, "Permission denied"),
                 ("a folder that may not be written", 0o644, 0o555,
                  "cannot create a temporary file in {dir}: Permission denied")]
        # (form, what its real run says when refused, what its dry run must not say)
        forms = [("--import", "cannot rewrite", "would be rewritten"),
                 ("--restore", "cannot restore", "would be restored")]
        for name, level_mode, folder_mode, reason in cases:
            for form, refused, promise in forms:
                with self.subTest(name, form=form):
                    self.setUp()
                    if form == "--restore":
                        self.user.give(self.put(G1 + ".bak", OTHER))
                    self.lay_out(level_mode, folder_mode)
                    reason_here = reason.format(dir=os.path.realpath(self.dir))
                    before = self.tree()
                    dry = self.run_as_user([form, "-n", G1])
                    self.assertEqual(dry.returncode, 1, dry.stdout)
                    self.assertEqual(dry.stderr.decode(),
                                     "kadromix: G1.DAT: would be refused: %s (dry run)\n" % reason_here)
                    self.assertNotIn(promise, dry.stdout.decode())
                    real = self.run_as_user([form, G1])
                    self.assertEqual(real.returncode, 1, real.stdout)
                    self.assertIn("kadromix: G1.DAT: %s: %s;" % (refused, reason_here), real.stderr.decode())
                    self.assertEqual(self.tree(), before)

    def test_a_writable_level_would_be_rewritten(self):
        self.lay_out(0o644, 0o755)
        dry = self.run_as_user(["--import", "-n", G1])
        self.assertEqual(dry.returncode, 0, dry.stderr)
        self.assertIn("G1.DAT: would be rewritten,", dry.stdout.decode())


class BackupRefusalDryRunTest(FilesTestCase):
    """-n makes the backup's checks too: where the previous contents could
    not be kept, it says the real run would be refused, in the real run's
    words, and the real run is refused so."""

    LONG = "L" * 248 + ".DAT"  # 252 bytes: its ".bak" and ".~1~" would be 256

    def lay_out(self, level, extra):
        self.put(level, IMAGE)
        self.put("expr02.dat", EDIT)
        self.put("patched.dat", with_section(IMAGE, 1, EDIT))
        made = self.run_here(["--make-patch", "-q", "-o", "p.bps", level, "patched.dat"])
        self.assertEqual(made.returncode, 0, made.stderr)
        os.remove(self.path("patched.dat"))
        extra(self)

    def test_what_the_real_run_refuses(self):
        folder_bak = lambda t: os.mkdir(t.path(G1 + ".bak"))
        causes = [
            # (cause, level, what is laid out beside it, reason)
            ("its .bak is a folder", G1, folder_bak, "keep the backup failed: Is a directory"),
            ("a name too long for its backup", self.LONG, lambda t: None, "keep the backup failed: File name too long"),
        ]
        forms = [("--import --backup=simple", ["--import", "-s", "2", "--backup=simple"]),
                 ("--import --backup=numbered", ["--import", "-s", "2", "--backup=numbered"]),
                 ("--apply-patch --backup", ["--apply-patch", "--backup", "p.bps"])]
        for cause, level, extra, reason in causes:
            for form, args in forms:
                if "folder" in cause and "numbered" in form:
                    continue  # a numbered backup takes a new name, never that one
                with self.subTest(cause, form=form):
                    self.setUp()
                    self.lay_out(level, extra)
                    before = self.tree()
                    dry = self.run_here(args[:1] + ["-n"] + args[1:] + [level])
                    self.assertEqual(dry.returncode, 1, dry.stdout)
                    self.assertIn("kadromix: %s: would be refused: %s (dry run)\n" % (level, reason),
                                  dry.stderr.decode())
                    self.assertNotIn("would be", dry.stdout.decode().replace("would be refused", ""))
                    self.assertEqual(self.tree(), before)
                    real = self.run_here(args + [level])
                    self.assertEqual(real.returncode, 1, real.stdout)
                    self.assertIn("kadromix: %s: cannot rewrite: %s; the file was left as it was\n"
                                  % (level, reason), real.stderr.decode())
                    self.assertEqual(self.tree(), before)


class LeftoverTest(FilesTestCase):
    """Which names beside a level the next rewrite takes for a killed run's
    temp file, and a temp file whose run is still at work."""

    NEAR_MISSES = [".notes.kadromix-abcde~", ".notes.kadromix-abcdefg", "notes.kadromix-abcdef",
                   ".notes.kadromix-abc-ef", ".notes.kadromix-abcde", "G1.DAT.kadromix-abcdef",
                   ".notes.kadromix-"]
    LEFTOVERS = [".notes.kadromix-abcdef", ".G1.DAT.kadromix-Zz0123", ".kadromix-AbCdEf"]

    def test_only_what_is_named_as_a_temp_file_goes(self):
        self.put(G1, IMAGE)
        self.put("expr02.dat", EDIT)
        for name in self.NEAR_MISSES + self.LEFTOVERS:
            self.put(name, b"someone's file")
        run = self.run_here(["--import", "-s", "2", G1])
        self.assertEqual(run.returncode, 0, run.stderr)
        left = set(os.listdir(self.dir))
        for name in self.NEAR_MISSES:
            self.assertIn(name, left, "a name that only looks like a temp file was removed")
        for name in self.LEFTOVERS:
            self.assertNotIn(name, left, "a dead run's temp file stayed")

    def test_a_temp_file_closed_and_waiting_for_its_rename_is_kept(self):
        # One run writes its section files slowly: each is complete, closed
        # and held, and waits half a second before its rename. Other runs
        # that write in the folder meanwhile look for leftovers again and
        # again; none may take those files. (They replace section files of
        # other bytes: a new file goes by a temp file only where the system
        # makes no file without a name.)
        library = os.environ.get("KADROMIX_FAULT_LIB")
        if not library:
            self.skipTest("KADROMIX_FAULT_LIB is not set (run through CTest)")
        self.put(G1, IMAGE)
        for row, name in enumerate(SECTION_NAMES):
            self.put(name, section_of(OTHER, row))
        env = dict(os.environ, LD_PRELOAD=library, KADROMIX_FAULT_RENAME_DELAY="150",
                   ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
        slow = subprocess.Popen(tool_command() + ["--export", "--force", G1], cwd=self.dir, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: slow.poll() is None and slow.kill())
        scans = 0
        while slow.poll() is None:
            if any(n.startswith(".expr") and TEMP_PREFIX in n for n in os.listdir(self.dir)):
                other = self.run_here(["--map", "-o", "m%d.bmp" % scans, G1])
                self.assertEqual(other.returncode, 0, other.stderr)
                scans += 1
            time.sleep(0.01)
        out, err = slow.communicate(timeout=10)
        self.assertEqual(slow.returncode, 0, err)
        self.assertGreater(scans, 3, "no other run looked for leftovers while the export waited")
        self.assertIn("G1.DAT: 11 sections exported\n", out.decode())
        for row, name in enumerate(SECTION_NAMES):
            with open(self.path(name), "rb") as src:
                self.assertEqual(src.read(), section_of(IMAGE, row), name)
        self.assertNoTemps()


class LockTest(FilesTestCase):
    """The lock another run holds while it replaces the level: a dry run
    says the real run would be refused, and a real run waits for it and then
    looks at the level as it is now."""

    def hold_lock(self):
        held = open(self.path(G1), "rb")
        self.addCleanup(held.close)
        fcntl.flock(held, fcntl.LOCK_EX)
        return held

    def test_a_dry_run_names_the_run_that_holds_the_lock(self):
        self.put(G1, IMAGE)
        self.put("expr02.dat", EDIT)
        self.hold_lock()
        run = self.run_here(["--import", "-n", G1], timeout=10)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr.decode(), "kadromix: G1.DAT: would be refused: another kadromix run "
                                              "is rewriting it (dry run)\n")

    def start_import(self):
        process = subprocess.Popen(tool_command() + ["--import", G1], cwd=self.dir,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        return process

    def wait_until_it_waits(self, process):
        """Until the run sits in flock: its temp file is there and it is
        still running."""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if any(TEMP_PREFIX in n for n in os.listdir(self.dir)):
                time.sleep(0.2)
                self.assertIsNone(process.poll(), "the run did not wait for the lock")
                return
            time.sleep(0.01)
        self.fail("the run never got to its rename")

    def test_a_run_waits_for_the_lock_then_sees_the_level_another_run_put_there(self):
        self.put(G1, IMAGE)
        self.put("expr02.dat", EDIT)
        held = self.hold_lock()
        process = self.start_import()
        self.wait_until_it_waits(process)
        # What another run does under the lock: a new file renamed over the
        # level.
        self.put("new", OTHER)
        os.replace(self.path("new"), self.path(G1))
        held.close()
        out, err = process.communicate(timeout=10)
        self.assertEqual(process.returncode, 1, out)
        self.assertEqual(err.decode(), "kadromix: G1.DAT: cannot rewrite: %s; the file was left as it "
                                       "was\n" % CHANGED)
        with open(self.path(G1), "rb") as src:
            self.assertEqual(src.read(), OTHER)
        self.assertNoTemps()

    def test_a_run_that_waited_for_nothing_goes_on(self):
        self.put(G1, IMAGE)
        self.put("expr02.dat", EDIT)
        held = self.hold_lock()
        process = self.start_import()
        self.wait_until_it_waits(process)
        held.close()
        out, err = process.communicate(timeout=10)
        self.assertEqual(process.returncode, 0, err)
        with open(self.path(G1), "rb") as src:
            self.assertEqual(src.read(), with_section(IMAGE, 1, EDIT))
        self.assertNoTemps()


if __name__ == "__main__":
    unittest.main()
