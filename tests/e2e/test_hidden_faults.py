# test_hidden_faults.py - behaviours that no ordinary run shows when they
# break, each made visible through the fault library or a fixture: a
# section temp file whose close fails, a level image that cannot be
# allocated, the tail copy's fallback and a level cut short during it, the
# folder flushed after the rename, the rewrite's temp file kept from another
# run's cleanup, the change check's corner cases, and a level whose name's
# stem is "..".
#
# Relies on POSIX and on the fault library KADROMIX_FAULT_LIB
# (tests/e2e/fault_inject.cpp) preloaded into the tool; the cases that need
# it are skipped without it.
from __future__ import annotations

import hashlib
import os
import pwd
import random
import stat
import subprocess
import time
import unittest
from dataclasses import dataclass, field

from kadromix_harness import (
    LEVEL_SIZE, PAUSE, REWRITTEN, SECTION_NAMES, SECTIONS, TEMP_PREFIX, PipedSession, ToolTestCase,
    level_image, pattern, rewrite_refused, save_rows, section_of, started, tool_command,
    tool_prefix, with_section)

LEVEL = "GAME01.DAT"
IMAGE = level_image()
OTHER = level_image(family=3)
TAIL = pattern(4242, 300000)  # long enough to be copied in pieces
CHANGED = "it was changed by another program since it was read"
IMPORT = b"12\x1bq"
EXPORT = b"11\x1bq"


def setUpModule():
    if os.name != "posix":
        raise unittest.SkipTest("these cases need POSIX")
    if tool_prefix():
        raise unittest.SkipTest("KADROMIX_TOOL_PREFIX is set: these cases test the native build")


def faulty(extra):
    library = os.environ.get("KADROMIX_FAULT_LIB")
    if not library:
        raise unittest.SkipTest("KADROMIX_FAULT_LIB is not set (run through CTest)")
    env = dict(extra)
    env["LD_PRELOAD"] = library
    # A sanitizer runtime wants to be loaded first; here it cannot be.
    env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    return env


class HiddenTestCase(ToolTestCase):
    def lay_out_sections(self, image, folder=None):
        for row, name in enumerate(SECTION_NAMES):
            self.write(name, section_of(image, row), folder=folder)

    def assertNoTemps(self, folder=None):
        folder = folder or self.dir
        self.assertEqual([n for n in os.listdir(folder) if TEMP_PREFIX in n], [])


# ---- The tail copy ------------------------------------------------------------------------

# A tail of several pieces of the buffer the fallback copies through (1
# MiB), every 32 bytes unlike every other: a piece copied twice, or from
# the wrong offset, shows.
LONG_TAIL = b"".join(hashlib.sha256(n.to_bytes(4, "little")).digest() for n in range((3 << 20) // 32))
# Past 16 MiB the new file is set on its way to the disk before it is
# flushed, and the pages kept of the level it replaces are let go.
HUGE_TAIL = random.Random(17).randbytes((17 << 20) + 4321)


@dataclass(frozen=True)
class CopyCase:
    name: str
    fault: str
    rewritten: bool
    tail: bytes = TAIL


COPY_CASES = [
    CopyCase("copy_file_range refused with EXDEV: copied through a buffer", "exdev", True),
    CopyCase("copy_file_range refused with ENOSYS: copied through a buffer", "enosys", True),
    CopyCase("a 3 MiB tail, copy_file_range refused: copied through the buffer piece by piece", "exdev", True,
             LONG_TAIL),
    CopyCase("a 3 MiB tail, as the build at hand copies it", "", True, LONG_TAIL),
    CopyCase("a 17 MiB tail, as the build at hand copies it", "", True, HUGE_TAIL),
    CopyCase("the level cut short while its tail is cloned", "truncate", False),
    CopyCase("the level cut short while its tail is copied through a buffer", "truncate,exdev", False),
]


class TailCopyTest(HiddenTestCase):
    def test_every_copy_fault(self):
        for case in COPY_CASES:
            with self.subTest(case.name):
                if case.fault and os.environ.get("KADROMIX_PORTABLE_POSIX") == "1":
                    continue  # a build without the Linux-only paths never calls copy_file_range
                self.setUp()
                self.check(case)

    def check(self, case):
        level = self.write_level(IMAGE + case.tail)
        self.lay_out_sections(OTHER)
        inode = os.stat(level).st_ino
        run = self.run_here([LEVEL], IMPORT, env=faulty({"KADROMIX_FAULT_COPY": case.fault}))
        text = run.text()
        if case.rewritten:
            self.assertEqual(run.returncode, 0, text)
            self.assertIn(REWRITTEN, text)
            after = self.read(LEVEL)
            self.assertEqual(len(after), len(OTHER + case.tail))
            if after != OTHER + case.tail:
                self.fail("the level's bytes differ from byte %d on"
                          % next(i for i, (a, b) in enumerate(zip(after, OTHER + case.tail)) if a != b))
        else:
            # Someone else cut the file: that is a change on disk, not a
            # write error, and nothing is renamed over it.
            self.assertEqual(run.returncode, 1, text)
            self.assertIn(rewrite_refused(LEVEL, CHANGED), text)
            self.assertNotIn(REWRITTEN, text)
            self.assertEqual(os.stat(level).st_ino, inode, "the level was replaced")
            self.assertEqual(self.read(LEVEL), IMAGE)  # what the cut left
        self.assertNoTemps()


# ---- The folder flushed after the rename ---------------------------------------------------

class FolderSyncTest(HiddenTestCase):
    def test_the_folder_is_flushed_after_the_rename(self):
        level = self.write_level(IMAGE)
        self.lay_out_sections(OTHER)
        log = os.path.join(self.dir, "calls.log")
        for form, args, keys in (("dialogue", [LEVEL], IMPORT),
                                 ("batch import", ["--import", "--backup", LEVEL], b"")):
            with self.subTest(form):
                self.write_level(IMAGE)
                if os.path.exists(log):
                    os.remove(log)
                run = self.run_here(args, keys, env=faulty({"KADROMIX_FAULT_LOG": log}))
                self.assertEqual(run.returncode, 0, run.stderr)
                with open(log) as calls:
                    lines = calls.read().split("\n")
                folder = "fsync-folder %d" % os.stat(self.dir).st_ino
                renames = [i for i, line in enumerate(lines) if line.startswith("rename")]
                self.assertTrue(renames, lines)
                self.assertIn(folder, lines[renames[-1] + 1:],
                              "no fsync of the folder after the last rename: %r" % lines)
                self.assertEqual(self.read(LEVEL), OTHER)
        del level


# ---- Temp files: a failed close, and a cleanup by another run -------------------------------

class SectionCloseTest(HiddenTestCase):
    def test_a_section_file_whose_close_fails_is_not_saved(self):
        self.write_level(IMAGE)
        self.lay_out_sections(OTHER)
        env = faulty({"KADROMIX_FAULT_CLOSE": "expr04.dat" + TEMP_PREFIX})
        run = self.run_here([LEVEL], EXPORT, env=env)
        self.assertIn(save_rows({"expr04.dat": "write"}), run.text())
        self.assertEqual(self.read("expr04.dat"), section_of(OTHER, 3), "the old file was lost")
        self.assertEqual(self.read("expr05.dat"), section_of(IMAGE, 4))
        run = self.run_here(["--export", "-f", LEVEL], env=env)
        self.assertEqual(run.returncode, 1)
        self.assertIn("kadromix: expr04.dat: cannot save: close failed: Input/output error\n",
                      run.stderr.decode())
        self.assertNotIn("expr04.dat: saved", run.text())
        self.assertEqual(self.read("expr04.dat"), section_of(OTHER, 3))
        self.assertNoTemps()


class TempLockTest(HiddenTestCase):
    """Two levels whose names are too long for the long temp form share the
    short ".kadromix-XXXXXX" one, so each run's cleanup looks at the other's
    temp file: the one a run is still filling must survive it."""

    def test_a_temp_file_being_filled_survives_another_runs_cleanup(self):
        env = faulty({})
        long_a, long_b = "A" * 250, "B" * 250
        self.write_level(IMAGE, name=long_a)
        self.write_level(IMAGE, name=long_b)
        self.lay_out_sections(OTHER)
        slow = dict(env, KADROMIX_FAULT_FSYNC="sleep:1500")
        first = subprocess.Popen(tool_command() + ["--import", long_a], cwd=self.dir, env=dict(os.environ, **slow),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 10
            while not any(n.startswith(TEMP_PREFIX) for n in os.listdir(self.dir)):
                self.assertLess(time.monotonic(), deadline, "the first run made no temp file")
                time.sleep(0.01)
            second = self.run_here(["--import", long_b])
            self.assertEqual(second.returncode, 0, second.stderr)
            out, err = first.communicate(timeout=20)
        finally:
            if first.poll() is None:
                first.kill()
        self.assertEqual(first.returncode, 0, err)
        self.assertIn(b"rewritten", out)
        self.assertEqual(self.read(long_a), OTHER)
        self.assertEqual(self.read(long_b), OTHER)
        self.assertNoTemps()


# ---- A level image that cannot be allocated ------------------------------------------------

class AllocationTest(HiddenTestCase):
    def test_every_form_reports_it(self):
        env = faulty({"KADROMIX_FAULT_NEW_AT_LEAST": str(LEVEL_SIZE)})
        forms = [
            ("export", ["--export", LEVEL], b"", "kadromix: kadromix: not enough memory for a level\n"),
            ("import", ["--import", LEVEL], b"", "kadromix: kadromix: not enough memory for a level\n"),
            ("list", ["--list", LEVEL], b"", "kadromix: kadromix: not enough memory for a level\n"),
            ("dialogue", [LEVEL], IMPORT, None),
        ]
        for name, args, keys, err in forms:
            with self.subTest(name):
                self.setUp()
                level = self.write_level(IMAGE)
                self.lay_out_sections(OTHER, folder=None)
                before = self.snapshot(level)
                sections = {n: self.read(n) for n in SECTION_NAMES}
                run = self.run_here(args, keys, env=env)
                self.assertEqual(run.returncode, 1, run.stdout)
                if err is None:
                    self.assertIn('\nCannot read level file "%s" - not enough memory.\n' % LEVEL, run.text())
                else:
                    self.assertEqual(run.stderr.decode(), err)
                self.assertUntouched(level, before)
                self.assertEqual({n: self.read(n) for n in SECTION_NAMES}, sections)


# ---- The change check ------------------------------------------------------------------------

def grow_keeping_mtime(test):
    path = test.path(LEVEL)
    info = os.stat(path)
    with open(path, "ab") as out:
        out.write(b"!")
    os.utime(path, ns=(info.st_atime_ns, info.st_mtime_ns))
    return IMAGE + b"!"


def rewrite_within_the_second(test):
    path = test.path(LEVEL)
    info = os.stat(path)
    changed = OTHER
    with open(path, "r+b") as out:
        out.write(changed)
    # Same size, and a modification time in the same second as before.
    os.utime(path, ns=(info.st_atime_ns, info.st_mtime_ns + 500_000))
    return changed


def rewrite_with_its_times_put_back(test):
    # An edit in place that keeps the size and then sets the modification
    # time back exactly, as `touch -r` does: only the change time tells.
    path = test.path(LEVEL)
    info = os.stat(path)
    changed = OTHER
    with open(path, "r+b") as out:
        out.write(changed)
    os.utime(path, ns=(info.st_atime_ns, info.st_mtime_ns))
    return changed


class ChangeCheckTest(HiddenTestCase):
    def test_changes_a_coarse_check_would_miss(self):
        for name, change in (("a change that keeps the mtime but not the size", grow_keeping_mtime),
                             ("a change within the same second, same size", rewrite_within_the_second),
                             ("a change with its times put back, same size", rewrite_with_its_times_put_back)):
            with self.subTest(name):
                self.setUp()
                self.write_level(IMAGE)
                session = PipedSession([LEVEL], cwd=self.dir)
                self.assertTrue(session.wait_for(started()), session.shown())
                expected = change(self)
                session.send(b"2q")
                code, text = session.finish()
                self.assertEqual(code, 1, text)
                self.assertIn(rewrite_refused(LEVEL, CHANGED), text)
                self.assertNotIn(REWRITTEN, text)
                self.assertEqual(self.read(LEVEL), expected)
                self.assertNoTemps()

    def test_a_change_while_the_temp_file_is_filled(self):
        self.write_level(IMAGE + TAIL)
        self.lay_out_sections(OTHER)
        env = dict(os.environ, **faulty({"KADROMIX_FAULT_FSYNC": "sleep:800"}))
        process = subprocess.Popen(tool_command() + ["--import", LEVEL], cwd=self.dir, env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 10
            while not any(TEMP_PREFIX in n for n in os.listdir(self.dir)):
                self.assertLess(time.monotonic(), deadline, "the run made no temp file")
                time.sleep(0.01)
            time.sleep(0.1)
            with open(self.path(LEVEL), "r+b") as level:
                level.write(b"edited while the tool was at work")
            out, err = process.communicate(timeout=20)
        finally:
            if process.poll() is None:
                process.kill()
        self.assertEqual(process.returncode, 1, out)
        self.assertEqual(err.decode(), "kadromix: %s: cannot rewrite: %s; the file was left as it was\n"
                         % (LEVEL, CHANGED))
        self.assertTrue(self.read(LEVEL).startswith(b"edited while the tool was at work"))
        self.assertNoTemps()


# ---- Section files' mode and owner, and a full standard output ------------------------------

class SectionFileOwnerTest(HiddenTestCase):
    def test_new_section_files_take_the_umask(self):
        # One level's files beside it, and a run's in folders the run makes
        # (where they are not looked for before they are written); nothing
        # else is left in either.
        cases = [
            ("beside the level", ["--export", LEVEL], {"": IMAGE}),
            ("in folders of a run", ["--export", "-C", "out", LEVEL, "SECOND.DAT"],
             {"out/GAME01": IMAGE, "out/SECOND": OTHER}),
        ]
        for index, (case, args, images) in enumerate(cases):
            with self.subTest(case):
                work = self.path("case%d" % index)
                os.makedirs(os.path.join(work, "out"))
                self.write_level(IMAGE, folder=work)
                self.write_level(OTHER, name="SECOND.DAT", folder=work)
                run = self.run_here(args, cwd=work, preexec_fn=lambda: os.umask(0o027))
                self.assertEqual(run.returncode, 0, run.stderr)
                for folder, image in images.items():
                    place = os.path.join(work, folder)
                    others = {"GAME01.DAT", "SECOND.DAT", "out"} if not folder else set()
                    self.assertEqual(set(os.listdir(place)), set(SECTION_NAMES) | others)
                    if folder:
                        self.assertEqual(stat.S_IMODE(os.stat(place).st_mode), 0o750, folder)
                    for name in SECTION_NAMES:
                        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(place, name)).st_mode), 0o640,
                                         (folder, name))
                    written = b"".join(self.read("case%d" % index, folder, name) for name in SECTION_NAMES)
                    self.assertEqual(written, image, folder)

    def test_an_existing_section_file_keeps_its_owner_and_mode(self):
        if os.geteuid() != 0:
            self.skipTest("only root may give a file to another owner")
        try:
            nobody = pwd.getpwnam("nobody")
        except KeyError:
            self.skipTest("there is no user nobody")
        self.write_level(IMAGE)
        self.lay_out_sections(OTHER)
        path = self.path("expr06.dat")
        os.chown(path, nobody.pw_uid, nobody.pw_gid)
        os.chmod(path, 0o604)
        inode = os.stat(path).st_ino
        run = self.run_here(["--export", "--force", LEVEL], preexec_fn=lambda: os.umask(0o077))
        self.assertEqual(run.returncode, 0, run.stderr)
        info = os.stat(path)
        self.assertNotEqual(info.st_ino, inode, "not replaced by a new file")
        self.assertEqual(self.read("expr06.dat"), section_of(IMAGE, 5))
        self.assertEqual((info.st_uid, info.st_gid), (nobody.pw_uid, nobody.pw_gid))
        self.assertEqual(stat.S_IMODE(info.st_mode), 0o604)


class BackupNameTest(HiddenTestCase):
    def test_the_backup_is_named_after_the_real_file_behind_a_link(self):
        os.mkdir(self.path("real"))
        self.write_level(IMAGE, name=LEVEL, folder=self.path("real"))
        os.symlink(os.path.join("real", LEVEL), self.path("LINK.DAT"))
        self.write("expr02.dat", section_of(OTHER, 1))
        run = self.run_here(["--import", "--backup", "LINK.DAT"])
        self.assertEqual(run.returncode, 0, run.stderr)
        backup = os.path.realpath(self.path("real", LEVEL + ".bak"))
        self.assertIn("; previous contents kept as %s\n" % backup, run.text())
        self.assertEqual(self.read("real", LEVEL + ".bak"), IMAGE)
        self.assertFalse(os.path.lexists(self.path("LINK.DAT.bak")))
        self.assertTrue(os.path.islink(self.path("LINK.DAT")))


class FullOutputTest(HiddenTestCase):
    def test_every_batch_form_fails_on_a_full_standard_output(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full here")
        forms = [("export", ["--export", "-f", LEVEL]), ("import", ["--import", LEVEL]),
                 ("list", ["--list", LEVEL]), ("diff", ["--diff", LEVEL, "OTHER.DAT"]),
                 ("map", ["--map", LEVEL])]
        for name, args in forms:
            with self.subTest(name):
                self.setUp()
                self.write_level(IMAGE)
                self.write_level(OTHER, name="OTHER.DAT")
                self.write("expr02.dat", section_of(OTHER, 1))
                with open("/dev/full", "wb") as full:
                    run = subprocess.run(tool_command() + args, cwd=self.dir, stdout=full,
                                         stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=30)
                self.assertNotEqual(run.returncode, 0, run.stderr)
                self.assertIn(b"kadromix: standard output: No space left on device\n", run.stderr)


# ---- A level whose stem is ".." ------------------------------------------------------------

class DotDotStemTest(HiddenTestCase):
    def test_a_stem_of_dot_dot_never_names_the_parent_folder(self):
        os.mkdir(self.path("w"))
        self.write_level(IMAGE, name="...")
        self.write_level(OTHER, name="G2.DAT")
        for form, args in (("export", ["--export", "-C", "w", "...", "G2.DAT"]),
                           ("import", ["--import", "-C", "w", "...", "G2.DAT"])):
            with self.subTest(form):
                before = sorted(os.listdir(self.dir))
                run = self.run_here(args)
                self.assertEqual(run.returncode, 1, run.stdout)
                self.assertIn("kadromix: ...: its file name cannot name a folder\n", run.stderr.decode())
                self.assertEqual(sorted(os.listdir(self.dir)), before, "written beside w")
                self.assertEqual(self.read("..."), IMAGE)
        self.assertEqual(sorted(os.listdir(self.path("w"))), ["G2"])


if __name__ == "__main__":
    unittest.main()
