# test_safe_writes.py - files the tool writes besides the level, and the
# moments around them: the map written whole (to a full disk, to a FIFO, a
# socket or a device, to standard output), signals while standard output
# is blocked, temp files of every kind left by SIGKILL and removed by the
# next run.
#
# Relies on POSIX pipes, FIFOs, sockets, signals and rlimits, on Linux's
# /proc/PID/status (SigBlk) and F_SETPIPE_SZ for the blocked-output cases,
# on a tmpfs mount for the full disk (root only, skipped otherwise), and on
# the fault library KADROMIX_FAULT_LIB (tests/e2e/fault_inject.cpp) for the
# kills at a chosen step. The BMP's layout is checked elsewhere; here only
# that both forms of the map are the same bytes.
from __future__ import annotations

import fcntl
import os
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import time
import unittest
from dataclasses import dataclass, field

from kadromix_harness import (SECTION_NAMES, TEMP_PREFIX, ToolTestCase, level_image, pattern,
                              section_of, tool_command, tool_prefix)

LEVEL = "GAME01.DAT"
IMAGE = level_image()
OTHER = level_image(family=3)
LIVENESS = 10  # seconds: a run still going after this has been kept waiting for ever


def setUpModule():
    if os.name != "posix":
        raise unittest.SkipTest("these cases need POSIX pipes, FIFOs and signals")
    if tool_prefix():
        raise unittest.SkipTest("KADROMIX_TOOL_PREFIX is set: these cases test the native build")


def fault_env(**faults):
    library = os.environ.get("KADROMIX_FAULT_LIB")
    if not library:
        raise unittest.SkipTest("KADROMIX_FAULT_LIB is not set (run through CTest)")
    env = {"LD_PRELOAD": library,
           # A sanitizer runtime wants to be loaded first; here it cannot be.
           "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"}
    env.update({"KADROMIX_FAULT_" + name: value for name, value in faults.items()})
    return env


def temps_in(folder):
    return sorted(n for n in os.listdir(folder) if TEMP_PREFIX in n)


def no_core_dumps():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


# ---- What a rewrite keeps besides the bytes ----------------------------------------------------

def posix_acl(entries):
    """A POSIX access ACL as Linux keeps it in system.posix_acl_access:
    version 2, then (tag, permissions, id) entries in the kernel's order."""
    import struct
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tag, perm, ident) for tag, perm, ident in entries)


USER_OBJ, USER, GROUP_OBJ, MASK, OTHER_ENTRY = 0x01, 0x02, 0x04, 0x10, 0x20
ACL = posix_acl([(USER_OBJ, 6, 0xFFFFFFFF), (USER, 4, 12345), (GROUP_OBJ, 4, 0xFFFFFFFF),
                 (MASK, 4, 0xFFFFFFFF), (OTHER_ENTRY, 4, 0xFFFFFFFF)])

# (form, the files beside the level, the run's arguments)
REWRITES = [
    ("--import", {"expr02.dat": section_of(OTHER, 1)}, ["--import", "-s", "2", LEVEL]),
    ("--apply-patch", {}, ["--apply-patch", "p.bps", LEVEL]),
    ("--restore", {LEVEL + ".bak": OTHER}, ["--restore", LEVEL]),
    ("the dialogue", {"expr03.dat": section_of(OTHER, 2)}, [LEVEL]),
]


class KeptTest(ToolTestCase):
    def lay_out(self, files):
        self.write_level(IMAGE + pattern(5, 2000))
        for name, data in files.items():
            self.write(name, data)
        self.write("patched.dat", IMAGE[:500] + b"x" + IMAGE[501:] + pattern(5, 2000))
        made = self.run_here(["--make-patch", "-q", "-o", "p.bps", LEVEL, "patched.dat"])
        self.assertEqual(made.returncode, 0, made.stderr)
        os.remove(self.path("patched.dat"))

    def rewrite(self, args, env=None):
        run = self.run_here(args, b"12\x1bq" if args == [LEVEL] else b"", env=env)
        self.assertEqual(run.returncode, 0, (run.stdout, run.stderr))
        return run

    def test_extended_attributes_and_acls_are_kept(self):
        probe = self.write("probe", b"")
        try:
            os.setxattr(probe, "user.note", b"x")
            os.setxattr(probe, "system.posix_acl_access", ACL)
        except OSError as error:
            self.skipTest("this file system takes no user attributes or ACLs here (%s)" % error)
        for form, files, args in REWRITES:
            with self.subTest(form):
                self.setUp()
                self.lay_out(files)
                level = self.path(LEVEL)
                os.setxattr(level, "user.note", b"modded by hand")
                os.setxattr(level, "system.posix_acl_access", ACL)
                before = os.stat(level)
                self.rewrite(args)
                after = os.stat(level)
                self.assertNotEqual(after.st_ino, before.st_ino, "not rewritten through a new file")
                self.assertEqual(os.getxattr(level, "user.note"), b"modded by hand")
                self.assertEqual(os.getxattr(level, "system.posix_acl_access"), ACL)
                self.assertEqual(after.st_mode, before.st_mode)

    def test_an_attribute_that_cannot_be_kept_is_said(self):
        probe = self.write("probe", b"")
        try:
            os.setxattr(probe, "user.note", b"x")
        except OSError as error:
            self.skipTest("this file system takes no user attributes here (%s)" % error)
        self.lay_out(REWRITES[0][1])
        os.setxattr(self.path(LEVEL), "user.note", b"modded by hand")
        run = self.rewrite(REWRITES[0][2], env=fault_env(SETXATTR="enotsup"))
        self.assertIn("rewritten", run.text())
        self.assertEqual(run.stderr.decode(), "kadromix: %s: its extended attribute user.note was not kept: "
                                              "Operation not supported\n" % LEVEL)

    def test_another_name_of_the_level_is_said(self):
        for form, files, args in REWRITES:
            for report in ([], ["--json"]):
                if (form == "the dialogue" or form == "--restore") and report:
                    continue
                with self.subTest(form, report=report):
                    self.setUp()
                    self.lay_out(files)
                    os.link(self.path(LEVEL), self.path("OTHER.DAT"))
                    kept = self.read(LEVEL)
                    run = self.rewrite(args[:1] + report + args[1:])
                    self.assertEqual(self.read("OTHER.DAT"), kept, "the other name lost the previous contents")
                    self.assertNotEqual(self.read(LEVEL), kept)
                    line = "%s has another name, which keeps the previous contents" % LEVEL
                    if form == "the dialogue":
                        self.assertNotIn("another name", run.text())  # the dialogue says what it always said
                    elif report:
                        import json
                        summary = [json.loads(l) for l in run.text().splitlines()
                                   if json.loads(l).get("level") == LEVEL and "section" not in json.loads(l)]
                        self.assertEqual(len(summary), 1, run.text())
                        self.assertIs(summary[0].get("other_names"), True, summary[0])
                    else:
                        self.assertIn("\n" + line + "\n", "\n" + run.text())
                    # Without another name, nothing is said.
                    self.setUp()
                    self.lay_out(files)
                    run = self.rewrite(args[:1] + report + args[1:])
                    self.assertNotIn("another name", run.text())
                    self.assertNotIn("other_names", run.text())


# ---- The map --------------------------------------------------------------------------------

class MapTest(ToolTestCase):
    def test_standard_output_gets_the_same_bytes_as_the_file(self):
        for name, args in (("one level", ["-w", "256", LEVEL]),
                           ("two levels, a width that needs padding", ["-w", "3", LEVEL, "B.DAT"])):
            with self.subTest(name):
                self.setUp()
                self.write_level(IMAGE)
                self.write_level(OTHER, name="B.DAT")
                to_file = self.run_here(["--map", "-o", "m.bmp", *args])
                self.assertEqual(to_file.returncode, 0, to_file.stderr)
                to_stdout = self.run_here(["--map", "-o", "-", *args])
                self.assertEqual(to_stdout.returncode, 0, to_stdout.stderr)
                self.assertEqual(to_stdout.stdout, self.read("m.bmp"))
                # What is said about the map goes to standard error, in the
                # words the file form uses on standard output.
                report = to_file.text().replace("m.bmp: ", "standard output: ", 1)
                self.assertEqual(to_stdout.stderr.decode(), report)
                self.assertEqual(sorted(os.listdir(self.dir)), sorted([LEVEL, "B.DAT", "m.bmp"]))

    def test_bmp_to_a_full_standard_output_fails(self):
        self.write_level(IMAGE)
        with open("/dev/full", "wb") as full:
            run = subprocess.run(tool_command() + ["--map", "-o", "-", LEVEL], cwd=self.dir, stdout=full,
                                 stderr=subprocess.PIPE, timeout=LIVENESS)
        self.assertEqual(run.returncode, 1)
        self.assertIn(b"kadromix: standard output: No space left on device\n", run.stderr)

    def test_outputs_that_are_not_regular_files_are_refused_at_once(self):
        def fifo(path):
            os.mkfifo(path)

        def unix_socket(path):
            bound = socket.socket(socket.AF_UNIX)
            bound.bind(path)
            self.addCleanup(bound.close)

        for name, make, out in (("a FIFO", fifo, "m.bmp"), ("a socket", unix_socket, "m.bmp"),
                                ("a device", None, "/dev/null")):
            with self.subTest(name):
                self.setUp()
                self.write_level(IMAGE)
                if make:
                    make(self.path(out))
                run = self.run_here(["--map", "-o", out, LEVEL], timeout=LIVENESS)
                self.assertEqual((run.returncode, run.text()), (1, ""))
                self.assertEqual(run.stderr.decode(), "kadromix: %s: cannot create: it is not a regular file\n" % out)
                self.assertEqual(temps_in(self.dir), [])

    def check_failed_write(self, folder, preexec_fn, reason):
        out = os.path.join(folder, "m.bmp")
        previous = pattern(5, 5000)
        with open(out, "wb") as old:
            old.write(previous)
        inode = os.stat(out).st_ino
        run = self.run_here(["--map", "-o", out, LEVEL], preexec_fn=preexec_fn)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr.decode(), "kadromix: %s: cannot write: write failed: %s\n" % (out, reason))
        self.assertNotIn("map of", run.text())
        with open(out, "rb") as kept:
            self.assertEqual(kept.read(), previous, "the previous image was lost")
        self.assertEqual(os.stat(out).st_ino, inode)
        self.assertEqual(temps_in(folder), [])

    def test_a_size_limit_keeps_the_previous_image(self):
        self.write_level(IMAGE)
        self.check_failed_write(self.dir, lambda: resource.setrlimit(
            resource.RLIMIT_FSIZE, (60000, resource.RLIM_INFINITY)), "File too large")

    def test_a_full_disk_keeps_the_previous_image(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small file system needs root")
        self.write_level(IMAGE)
        disk = self.path("disk")
        os.mkdir(disk)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", disk],
                                 stderr=subprocess.PIPE)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: %s" % mounted.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", disk])
        # Room left for the previous image only.
        filler = os.open(os.path.join(disk, "filler"), os.O_WRONLY | os.O_CREAT)
        try:
            while os.write(filler, b"\0" * 4096) > 0:
                pass
        except OSError:
            pass
        finally:
            os.close(filler)
        os.truncate(os.path.join(disk, "filler"), os.path.getsize(os.path.join(disk, "filler")) - 8192)
        self.check_failed_write(disk, None, "No space left on device")

    def test_bytes_past_the_level_are_compared(self):
        cases = [
            ("only B has a tail", IMAGE, IMAGE + b"12345",
             "tail: %s has 0 bytes past the level, B.DAT has 5\n" % LEVEL),
            ("tails of one length that differ", IMAGE + b"12345", IMAGE + b"12346",
             "tail: 5 bytes past the level in both, and they differ\n"),
            ("the same tails", IMAGE + b"12345", IMAGE + b"12345", ""),
        ]
        for name, a, b, tail_line in cases:
            with self.subTest(name):
                self.setUp()
                self.write_level(a)
                self.write_level(b, name="B.DAT")
                run = self.run_here(["--map", "-o", "m.bmp", LEVEL, "B.DAT"])
                self.assertEqual(run.returncode, 0, run.stderr)
                lines = run.text().splitlines(keepends=True)
                self.assertTrue(lines[0].endswith(", 0 bytes differ from B.DAT\n"), lines)
                self.assertEqual("".join(lines[1:]), tail_line)


# ---- Signals while standard output is blocked -----------------------------------------------

HELD_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
LEVEL_COUNT = 30


def signal_mask(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("SigBlk:"):
                return int(line.split()[1], 16)
    raise AssertionError("no SigBlk in /proc/%d/status" % pid)


def waiting_in_a_pipe_write(pid):
    """Whether the process sleeps in a pipe write (/proc/PID/wchan says
    "pipe_write", "anon_pipe_write" on newer kernels, and "0" while it
    runs), or None where /proc/PID/wchan cannot be read."""
    try:
        with open("/proc/%d/wchan" % pid) as wchan:
            where = wchan.read().strip()
    except OSError:
        return None
    return where.endswith("pipe_write")


def level_name(n):
    return "L%02d.DAT" % n


@dataclass(frozen=True)
class BlockedCase:
    name: str
    args: tuple
    arrange: str  # "export", "import" or "dangling": what the folders hold before the run
    keys: bytes = b""  # for the dialogue: what it reads, then its input ends


BLOCKED_CASES = [
    BlockedCase("export", ("--export", "-C", "w"), "export"),
    BlockedCase("import", ("--import", "-C", "w"), "import"),
    BlockedCase("export whose section temp files cannot be created", ("--export", "-C", "w"), "dangling"),
    # Save after save: each pass prints the menu and eleven outcomes.
    BlockedCase("the dialogue's save", (), "dialogue", keys=b"1" + b"1" * 40 + b"\x1b\x1b"),
]


class BlockedOutputTest(ToolTestCase):
    def setUp(self):
        super().setUp()
        if not sys.platform.startswith("linux"):
            self.skipTest("needs /proc/PID/status and F_SETPIPE_SZ")

    def arrange(self, how):
        if how == "dialogue":
            self.write_level(IMAGE)
            return
        os.mkdir(self.path("w"))
        for n in range(LEVEL_COUNT):
            self.write_level(level_image(n), name=level_name(n))
            folder = self.path("w", level_name(n)[:-4])
            os.mkdir(folder)
            if how == "import":
                for row, section in enumerate(SECTION_NAMES):
                    self.write(section, section_of(level_image(n + 50), row), folder=folder)
            elif how == "dangling":
                os.symlink("../nowhere/expr01.dat", os.path.join(folder, "expr01.dat"))

    def check_whole(self, how):
        """Every level and section file is old or new, never a mix, and no
        temp file is left anywhere."""
        if how == "dialogue":
            self.assertEqual(self.read(LEVEL), IMAGE)
            for row, section in enumerate(SECTION_NAMES):
                if os.path.exists(self.path(section)):
                    self.assertEqual(self.read(section), section_of(IMAGE, row), section)
            self.assertEqual(temps_in(self.dir), [])
            return
        for n in range(LEVEL_COUNT):
            level = self.read(level_name(n))
            self.assertIn(level, (level_image(n), level_image(n + 50) if how == "import" else None))
            folder = self.path("w", level_name(n)[:-4])
            self.assertEqual(temps_in(folder), [])
            for row, section in enumerate(SECTION_NAMES):
                path = os.path.join(folder, section)
                if how == "dangling" and row == 0:
                    self.assertTrue(os.path.islink(path) and not os.path.exists(path))
                elif how != "import" and os.path.exists(path):
                    with open(path, "rb") as saved:
                        self.assertEqual(saved.read(), section_of(level_image(n), row), path)
        self.assertEqual(temps_in(self.dir), [])

    def test_signals_end_a_run_whose_output_is_blocked(self):
        for case in BLOCKED_CASES:
            for number in HELD_SIGNALS:
                with self.subTest(case.name, signal=signal.Signals(number).name):
                    self.setUp()
                    self.arrange(case.arrange)
                    self.check_blocked(case, number)

    def check_blocked(self, case, number):
        reader, writer = os.pipe()
        fcntl.fcntl(writer, fcntl.F_SETPIPE_SZ, 4096)
        size = fcntl.fcntl(writer, fcntl.F_GETPIPE_SZ)
        levels = [LEVEL] if case.arrange == "dialogue" else [level_name(n) for n in range(LEVEL_COUNT)]
        with tempfile.TemporaryFile() as errors, tempfile.TemporaryFile() as keys:
            keys.write(case.keys)
            keys.seek(0)
            process = subprocess.Popen(
                tool_command() + list(case.args) + levels,
                cwd=self.dir, stdin=keys, stdout=writer, stderr=errors, preexec_fn=no_core_dumps)
            os.close(writer)
            try:
                # Blocked: the pipe holds output, nothing more comes, and
                # (where the kernel says) the run sleeps in its write. Output
                # standing still alone is not enough: on a loaded machine a
                # file step, with its signals rightly held, can take as long.
                deadline = time.monotonic() + LIVENESS
                waiting = bytearray(4)
                seen, steady = -1, 0
                while time.monotonic() < deadline and process.poll() is None and (
                        steady < 5 or waiting_in_a_pipe_write(process.pid) is False):
                    fcntl.ioctl(reader, termios.FIONREAD, waiting)
                    now = int.from_bytes(waiting, sys.byteorder)
                    steady = steady + 1 if now == seen and now > size // 2 else 0
                    seen = now
                    time.sleep(0.02)
                self.assertIsNone(process.poll(), "the run ended before its output filled the pipe")
                self.assertEqual(signal_mask(process.pid) & (1 << (number - 1)), 0,
                                 "the signal is held while standard output is written")
                process.send_signal(number)
                try:
                    code = process.wait(timeout=LIVENESS)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
                    self.fail("the signal did not end the run while its output was blocked")
                self.assertEqual(code, -number)
            finally:
                os.close(reader)
                if process.poll() is None:
                    process.kill()
                    process.wait()
        self.check_whole(case.arrange)


# ---- Signals held around a batch rewrite ----------------------------------------------------

class HeldOutcomeTest(ToolTestCase):
    """A signal that comes while a batch form rewrites a level (here from
    inside the flush of its temp file) waits until the outcome is told, and
    then ends the run: released, and not before."""

    def test_every_batch_rewrite(self):
        cases = [
            ("import, SIGTERM", signal.SIGTERM, ["--import", "-s", "2", LEVEL], "%s: rewritten, " % LEVEL),
            ("import, SIGINT", signal.SIGINT, ["--import", "-s", "2", LEVEL], "%s: rewritten, " % LEVEL),
            ("restore, SIGHUP", signal.SIGHUP, ["--restore", LEVEL], "%s: restored from " % LEVEL),
        ]
        for name, number, args, told in cases:
            with self.subTest(name):
                self.setUp()
                self.write_level(IMAGE)
                self.write("expr02.dat", section_of(OTHER, 1))
                self.write(LEVEL + ".bak", OTHER)
                run = self.run_here(args, env=fault_env(FSYNC="signal:%d" % number), preexec_fn=no_core_dumps)
                self.assertEqual(run.returncode, -number, (run.stdout, run.stderr))
                self.assertIn("\n" + told, "\n" + run.text())
                self.assertNotEqual(self.read(LEVEL), IMAGE, "the level was not rewritten")
                self.assertEqual(temps_in(self.dir), [])


    def test_export_holds_signals_for_a_level_s_section_files(self):
        # Raised as the first section file is put in place: the run ends once the
        # level's section files are all in place (and before its report and
        # the next level), each whole, with no temp file left.
        cases = [
            ("one level, SIGTERM", signal.SIGTERM, [LEVEL], ["."]),
            ("two levels, SIGINT", signal.SIGINT, [LEVEL, "GAME02.DAT"], ["GAME01", "GAME02"]),
        ]
        for name, number, levels, folders in cases:
            with self.subTest(name):
                self.setUp()
                self.write_level(IMAGE)
                self.write_level(OTHER, name="GAME02.DAT")
                run = self.run_here(["--export"] + levels, env=fault_env(RENAME="signal:%d" % number),
                                    preexec_fn=no_core_dumps)
                self.assertEqual(run.returncode, -number, (run.stdout, run.stderr))
                self.assertNotIn("saved", run.text())
                for row, section in enumerate(SECTION_NAMES):
                    self.assertEqual(self.read(folders[0], section), section_of(IMAGE, row), section)
                if len(folders) > 1:
                    self.assertFalse(os.path.exists(self.path(folders[1], SECTION_NAMES[0])))
                for folder in folders:
                    if os.path.isdir(self.path(folder)):
                        self.assertEqual(temps_in(self.path(folder)), [])


# ---- Temp files left by SIGKILL -------------------------------------------------------------

# A file new to its folder is written with no name at all where the
# system can (Linux), and named once complete: a run killed before that
# leaves nothing. Elsewhere it goes by a temp file, as a replaced one does.
NO_NAME_FIRST = sys.platform.startswith("linux") and os.environ.get("KADROMIX_PORTABLE_POSIX") != "1"


@dataclass(frozen=True)
class KilledCase:
    name: str
    files: dict          # what is there before the killed run
    killed: tuple        # the run killed as its first file is put in place
    faults: dict = field(default_factory=dict)
    left: int = 1        # temp files it leaves
    next_run: tuple = ("--export", "-s", "1", LEVEL)  # a later run that writes in the folder
    keys: bytes = b""
    absent: tuple = ()   # names the killed run must not have made


KILLED_CASES = [
    KilledCase("a section file's, over an edited one", {LEVEL: IMAGE, "expr03.dat": section_of(OTHER, 2)},
               ("--export", "--force", "-s", "3", LEVEL), next_run=("--map", "-o", "m.bmp", LEVEL)),
    KilledCase("a new section file's", {LEVEL: IMAGE}, ("--export", "-s", "3", LEVEL),
               left=0 if NO_NAME_FIRST else 1, absent=("expr03.dat",), next_run=("--map", "-o", "m.bmp", LEVEL)),
    KilledCase("the map's, over an older one", {LEVEL: IMAGE, "m.bmp": b"an older map"},
               ("--map", "-o", "m.bmp", LEVEL)),
    KilledCase("a new map's", {LEVEL: IMAGE}, ("--map", "-o", "m.bmp", LEVEL), left=0 if NO_NAME_FIRST else 1,
               absent=("m.bmp",)),
    # The previous contents wait under a real name of their own (a link, or
    # a copy renamed there), so only the level's temp file is left.
    KilledCase("the level's, with a backup's link", {LEVEL: IMAGE, LEVEL + ".bak": OTHER,
                                                     "expr02.dat": section_of(OTHER, 1)},
               ("--import", "--backup=simple", "-s", "2", LEVEL)),
    # Where no rename refuses to replace (the build without Linux's
    # renameat2), the copy is renamed by rename() too, and the kill comes
    # before it: its temp file is left as well.
    KilledCase("the level's, with a backup's copy (no hard links)",
               {LEVEL: IMAGE, "expr02.dat": section_of(OTHER, 1)},
               ("--import", "--backup=simple", "-s", "2", LEVEL), faults={"LINK": "eperm"},
               left=2 if os.environ.get("KADROMIX_PORTABLE_POSIX") == "1" else 1,
               next_run=(LEVEL,), keys=b"2q"),
    KilledCase("the level's on a restore", {LEVEL: IMAGE, LEVEL + ".~1~": OTHER}, ("--restore", LEVEL),
               left=1, next_run=("--export", "-s", "9", LEVEL)),
]


class KilledRunTest(ToolTestCase):
    def test_every_temp_file_is_removed_by_the_next_run(self):
        for case in KILLED_CASES:
            with self.subTest(case.name):
                self.setUp()
                for name, data in case.files.items():
                    self.write(name, data)
                before = {name: self.read(name) for name in case.files}
                killed = self.run_here(list(case.killed), preexec_fn=no_core_dumps,
                                       env=fault_env(RENAME="signal:%d" % signal.SIGKILL, **case.faults))
                self.assertEqual(killed.returncode, -signal.SIGKILL, killed.stderr)
                self.assertEqual(len(temps_in(self.dir)), case.left, temps_in(self.dir))
                for name in case.absent:
                    self.assertFalse(os.path.lexists(self.path(name)), "%s made by the killed run" % name)
                for name, data in before.items():
                    self.assertEqual(self.read(name), data, "%s changed by the killed run" % name)
                later = self.run_here(list(case.next_run), case.keys)
                self.assertEqual(later.returncode, 0, (later.stdout, later.stderr))
                self.assertEqual(temps_in(self.dir), [], "left by the killed run, and still there")
                for name, data in before.items():
                    if name != LEVEL:
                        self.assertEqual(self.read(name), data, "%s removed with the temp files" % name)


if __name__ == "__main__":
    unittest.main()
