# test_reliability.py - a careful user's bad day, one table per family:
# section files that are the level itself, a level changed on disk while
# the tool waits, files that would block for ever, signals in the middle of
# a rewrite, system calls that fail where no outside test can make them
# fail, temp files left by killed runs, and names at the system's limit.
#
# After every case: the level's bytes (and whether it was replaced), that no
# temp file or other stray file is left, the message, the exit code, and
# that no success text appears for a failure.
#
# Relies on POSIX links, FIFOs, signals and rlimits (skipped elsewhere and
# behind KADROMIX_TOOL_PREFIX), and on the fault library KADROMIX_FAULT_LIB
# (tests/e2e/fault_inject.cpp) preloaded into the tool for the injected
# cases. Cases that drive a run prompt by prompt hold its input open with
# PipedSession and act between two keys.
from __future__ import annotations

import fcntl
import os
import resource
import signal
import stat
import subprocess
import time
import unittest
from dataclasses import dataclass, field
from typing import Callable, Optional

from kadromix_harness import (
    BANNER, LEVEL_SIZE, MENU, MENU_ESC, PAUSE, READING, REWRITTEN, SECTION_NAMES, SECTIONS,
    TEMP_PREFIX, PipedSession, ToolTestCase, echo, finished, level_image, tool_path,
    load_rows, pattern, rewrite_refused, save_rows, section_of, started,
    tool_is_sanitized, tool_prefix, with_section)

ESC = b"\x1b"
LEVEL = "GAME01.DAT"
IMAGE = level_image()
OTHER = level_image(family=3)
TAIL = pattern(4242, 5000)
CHANGED = "it was changed by another program since it was read"
OPEN_SKIP = "\nOperation skipped - file opening error.\n"
CREATE_SKIP = "\nOperation skipped - file creation error.\n"
AS_IS = b"2q"
EXPORT = b"11" + ESC + b"q"
IMPORT = b"12" + ESC + b"q"
TIMEOUT = 10  # seconds: anything slower than this has blocked


def setUpModule():
    if os.name != "posix":
        raise unittest.SkipTest("these cases need POSIX links, FIFOs and signals")
    if tool_prefix():
        raise unittest.SkipTest("KADROMIX_TOOL_PREFIX is set: these cases test the native build")


def fault_library():
    return os.environ.get("KADROMIX_FAULT_LIB")


def sections_of(image):
    return {name: section_of(image, row) for row, name in enumerate(SECTION_NAMES)}


def without(image, *rows):
    """`image` with the given rows taken from IMAGE: what an import of
    `image`'s sections gives when those rows are skipped."""
    for row in rows:
        image = with_section(image, row, section_of(IMAGE, row))
    return image


def no_core_dumps():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class ReliabilityTestCase(ToolTestCase):
    def lay_out(self, files):
        """Creates `files` (name -> bytes) in the test folder."""
        for name, data in files.items():
            self.write(name, data)

    def assertNoStrays(self, expected, folder=None):
        folder = folder or self.dir
        self.assertEqual(sorted(os.listdir(folder)), sorted(expected), "stray or missing files")

    def assertFailureSaysSo(self, code, text, says):
        self.assertIn(says, text)
        if code != 0:
            self.assertNotIn(REWRITTEN, text, "a failed run claimed the rewrite")


# ---- Section files that are the level itself ------------------------------------

SYMLINK, HARD_LINK, NAMED = "symbolic link", "hard link", "level named expr02.dat"
EXPORT_SAVED, EXPORT_LIMITED, EXPORT_TERMINATED, IMPORTED = (
    "export, rewrite succeeds", "export, rewrite stopped by a size limit",
    "export, SIGTERM at the menu", "import")


@dataclass(frozen=True)
class AliasCase:
    alias: str
    action: str

    @property
    def name(self):
        return "%s: %s" % (self.alias, self.action)


ALIAS_CASES = [AliasCase(alias, action)
               for alias in (SYMLINK, HARD_LINK, NAMED)
               for action in (EXPORT_SAVED, EXPORT_LIMITED, EXPORT_TERMINATED, IMPORTED)]


class AliasTest(ReliabilityTestCase):
    """expr02.dat leads to the level file: it must never be written through
    (which would leave the level as 32,768 bytes of section 2) nor read."""

    def arrange(self, case):
        away = self.path("away")
        os.mkdir(away)
        if case.alias == NAMED:
            level_arg, level_path = "expr02.dat", self.path("expr02.dat")
            self.write_level(IMAGE, name="expr02.dat")
        else:
            level_path = self.write_level(IMAGE, folder=away)
            level_arg = level_path
            if case.alias == SYMLINK:
                os.symlink(os.path.relpath(level_path, self.dir), self.path("expr02.dat"))
            else:
                os.link(level_path, self.path("expr02.dat"))
        if case.action == IMPORTED:
            self.lay_out({n: d for n, d in sections_of(OTHER).items() if n != "expr02.dat"})
        return level_arg, level_path

    def test_every_alias_case(self):
        for case in ALIAS_CASES:
            with self.subTest(case.name):
                self.setUp()
                self.check(case)

    def check(self, case):
        level_arg, level_path = self.arrange(case)
        before = self.snapshot(level_path)
        refused = {"expr02.dat": "create"}
        if case.action == EXPORT_SAVED:
            run = self.run_here([level_arg], EXPORT)
            code, text = run.returncode, run.text()
            expected = (started() + echo(1) + MENU + echo(1) + save_rows(refused) + MENU
                        + MENU_ESC + finished())
            self.assertEqual((code, text), (0, expected))
            self.assertEqual(self.read(level_path), IMAGE)
        elif case.action == EXPORT_LIMITED:
            # 32 bytes: section 1 (8 bytes) is saved, every larger one stops,
            # and so does the rewrite; section 2 is refused before all that.
            limit = 32
            outcomes = {name: "write" for name, _, size in SECTIONS if size > limit}
            outcomes.update(refused)
            run = self.run_here([level_arg], EXPORT, preexec_fn=lambda: resource.setrlimit(
                resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY)))
            code, text = run.returncode, run.text()
            self.assertEqual(text, started() + echo(1) + MENU + echo(1) + save_rows(outcomes)
                             + MENU + MENU_ESC
                             + rewrite_refused(level_arg, "write failed: File too large"))
            self.assertEqual(code, 1)
            self.assertUntouched(level_path, before)
        elif case.action == EXPORT_TERMINATED:
            session = PipedSession([level_arg], cwd=self.dir)
            session.send(b"11")
            self.assertTrue(session.wait_for(save_rows(refused) + MENU), session.shown())
            session.process.send_signal(signal.SIGTERM)
            code, text = session.finish()
            self.assertEqual(code, -signal.SIGTERM)
            self.assertUntouched(level_path, before)
        else:
            run = self.run_here([level_arg], IMPORT)
            code, text = run.returncode, run.text()
            self.assertEqual(text, started() + echo(1) + MENU + echo(2)
                             + load_rows(skipped=("expr02.dat",)) + MENU + MENU_ESC + finished())
            self.assertEqual(self.read(level_path), without(OTHER, 1))
        # The alias itself is still what it was, and leads to the level.
        alias = self.path("expr02.dat")
        if case.alias == SYMLINK:
            self.assertTrue(os.path.islink(alias))
            self.assertEqual(os.path.realpath(alias), os.path.realpath(level_path))
        self.assertEqual(len(self.read("expr02.dat")), LEVEL_SIZE, "expr02.dat was written")
        self.assertNoTempFile()
        if case.alias != NAMED:
            self.assertNoTempFile(os.path.dirname(level_path))


class SectionLinkTest(ReliabilityTestCase):
    def test_export_writes_through_links_and_keeps_them(self):
        # Section files linked elsewhere (a shared mod folder, say) get the
        # new bytes in the file they lead to; the links stay links, also
        # one whose file does not exist yet.
        away = self.path("away")
        os.mkdir(away)
        self.write_level(IMAGE)
        self.write("x05.dat", OTHER[:100], folder=away)
        os.chmod(os.path.join(away, "x05.dat"), 0o640)
        os.symlink(os.path.join(away, "x05.dat"), self.path("expr05.dat"))
        os.symlink(os.path.join("away", "new06.dat"), self.path("expr06.dat"))
        run = self.run_here([LEVEL], EXPORT)
        self.assertEqual((run.returncode, run.text()),
                         (0, started() + echo(1) + MENU + echo(1) + save_rows() + MENU
                          + MENU_ESC + finished()))
        for name, row, target in (("expr05.dat", 4, "x05.dat"), ("expr06.dat", 5, "new06.dat")):
            self.assertTrue(os.path.islink(self.path(name)), name)
            self.assertEqual(self.read("away", target), section_of(IMAGE, row))
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(away, "x05.dat")).st_mode), 0o640)
        self.assertNoStrays(["x05.dat", "new06.dat"], folder=away)
        self.assertNoTempFile()


# ---- A level changed on disk while the tool waits ------------------------------------

def append(test):
    with open(test.path(LEVEL), "ab") as out:
        out.write(b"appended by another program")
    return IMAGE + b"appended by another program"


def write_in_place(test):
    with open(test.path(LEVEL), "r+b") as out:
        out.seek(1000)
        out.write(b"\0" * 16)
    return IMAGE[:1000] + b"\0" * 16 + IMAGE[1016:]


def replace_by_rename(test):
    test.write("new.tmp", OTHER)
    os.rename(test.path("new.tmp"), test.path(LEVEL))
    return OTHER


def second_run(test):
    run = test.run_here([LEVEL], b"12" + ESC + b"q")  # imports OTHER's sections
    test.assertEqual(run.returncode, 0, run.text())
    return OTHER


def retarget_link(test):
    os.symlink("GAME02.DAT", test.path("relinked"))
    os.replace(test.path("relinked"), test.path("CURRENT.DAT"))
    return IMAGE  # GAME01.DAT keeps what it had


@dataclass(frozen=True)
class ChangeCase:
    name: str
    change: Callable
    through_link: bool = False


CHANGE_CASES = [
    ChangeCase("bytes appended", append),
    ChangeCase("bytes written in place", write_in_place),
    ChangeCase("file replaced by a rename", replace_by_rename),
    ChangeCase("a second run rewrote it", second_run),
    ChangeCase("the link given was pointed at another level", retarget_link, through_link=True),
]


class ChangedOnDiskTest(ReliabilityTestCase):
    """Between reading the level and key 2 another program changes it: the
    tool must not write its old image over that."""

    def test_every_change(self):
        for case in CHANGE_CASES:
            with self.subTest(case.name):
                self.setUp()
                self.check(case)

    def check(self, case):
        self.write_level(IMAGE)
        if case.through_link:
            self.write_level(OTHER, name="GAME02.DAT")
            os.symlink(LEVEL, self.path("CURRENT.DAT"))
            level_arg = "CURRENT.DAT"
        else:
            level_arg = LEVEL
            self.lay_out(sections_of(OTHER))  # for the second run's import
        snapshots = {n: self.snapshot(self.path(n)) for n in ("GAME02.DAT",)
                     if os.path.exists(self.path(n))}
        session = PipedSession([level_arg], cwd=self.dir)
        self.assertTrue(session.wait_for(started()), session.shown())
        expected_level = case.change(self)
        after_change = self.snapshot(self.path(LEVEL))
        session.send(AS_IS)
        code, text = session.finish()
        self.assertEqual(text, started() + echo(2) + rewrite_refused(level_arg, CHANGED))
        self.assertEqual(code, 1)
        self.assertFailureSaysSo(code, text, CHANGED)
        self.assertEqual(self.read(LEVEL), expected_level)
        self.assertUntouched(self.path(LEVEL), after_change)
        for name, before in snapshots.items():
            self.assertUntouched(self.path(name), before)
        self.assertNoTempFile()


# ---- Files that would block for ever ---------------------------------------------------

@dataclass(frozen=True)
class BlockingCase:
    name: str
    level: str            # "fifo", "fifo link" or "file"
    fifo_section: Optional[str] = None
    keys: bytes = AS_IS
    shows: str = ""
    code: int = 0
    level_after: Optional[bytes] = None  # None: not rewritten


NOT_REGULAR = '\nCannot read level file "%s" - it is not a regular file.\n' % LEVEL

DEVICE_SECTIONS = {"expr03.dat": "/dev/zero", "expr09.dat": "/dev/null"}

BLOCKING_CASES = [
    BlockingCase("FIFO as the level", "fifo", shows=BANNER + READING + NOT_REGULAR, code=1),
    BlockingCase("FIFO behind a link as the level", "fifo link",
                 shows=BANNER + READING + NOT_REGULAR, code=1),
    BlockingCase("FIFO named like a section file, import", "file", fifo_section="expr03.dat",
                 keys=IMPORT, level_after=without(OTHER, 2),
                 shows=started() + echo(1) + MENU + echo(2) + load_rows(skipped=("expr03.dat",))
                 + MENU + MENU_ESC + finished()),
    BlockingCase("FIFO named like a section file, export", "file", fifo_section="expr03.dat",
                 keys=EXPORT, level_after=IMAGE,
                 shows=started() + echo(1) + MENU + echo(1) + save_rows({"expr03.dat": "create"})
                 + MENU + MENU_ESC + finished()),
    # Devices are no section files either: a terminal or a tape would block,
    # and /dev/zero would pass for a section of zeros. Both are refused.
    BlockingCase("devices linked as section files, import", "file", keys=IMPORT,
                 level_after=without(OTHER, 2, 8),
                 shows=started() + echo(1) + MENU + echo(2)
                 + load_rows(skipped=tuple(DEVICE_SECTIONS)) + MENU + MENU_ESC + finished()),
    BlockingCase("devices linked as section files, export", "file", keys=EXPORT,
                 level_after=IMAGE,
                 shows=started() + echo(1) + MENU + echo(1)
                 + save_rows({name: "create" for name in DEVICE_SECTIONS})
                 + MENU + MENU_ESC + finished()),
]


class BlockingTest(ReliabilityTestCase):
    def test_every_blocking_object(self):
        for case in BLOCKING_CASES:
            with self.subTest(case.name):
                self.setUp()
                self.check(case)

    def check(self, case):
        if case.level == "file":
            self.write_level(IMAGE)
            before = self.snapshot(self.path(LEVEL))
            devices = DEVICE_SECTIONS if "devices" in case.name else {}
            self.lay_out({n: d for n, d in sections_of(OTHER).items()
                          if n != case.fifo_section and n not in devices})
            for name, device in devices.items():
                os.symlink(device, self.path(name))
        elif case.level == "fifo":
            os.mkfifo(self.path(LEVEL))
        else:
            os.mkfifo(self.path("pipe"))
            os.symlink("pipe", self.path(LEVEL))
        if case.fifo_section:
            os.mkfifo(self.path(case.fifo_section))
        # A tool that blocks hits the timeout and the case fails there.
        run = self.run_here([LEVEL], case.keys, timeout=TIMEOUT)
        self.assertEqual(run.text(), case.shows)
        self.assertEqual(run.returncode, case.code)
        if case.level_after is not None:
            self.assertEqual(self.read(LEVEL), case.level_after)
        elif case.level == "file":
            self.assertUntouched(self.path(LEVEL), before)
        if case.fifo_section:
            self.assertTrue(stat.S_ISFIFO(os.lstat(self.path(case.fifo_section)).st_mode),
                            "the FIFO was replaced")
        self.assertNoTempFile()

    def test_non_blocking_input_waits_for_late_keys(self):
        # The parent leaves the pipe non-blocking: "no data yet" is no end of
        # input, so the tool waits for the keys instead of leaving the menus.
        self.write_level(IMAGE)
        self.lay_out(sections_of(OTHER))
        read_end, write_end = os.pipe()
        os.set_blocking(read_end, False)
        # CPU time of the children this test reaps: the run is kept waiting
        # for over a second, which a loop that spins on EAGAIN would spend
        # on the processor; one that waits in poll spends next to nothing.
        cpu_before = resource.getrusage(resource.RUSAGE_CHILDREN)
        session = PipedSession([LEVEL], cwd=self.dir, stdin=read_end)
        os.close(read_end)
        try:
            self.assertTrue(session.wait_for(started()), session.shown())
            for keys, answer in ((b"1", echo(1) + MENU), (b"2", load_rows() + MENU),
                                 (ESC, MENU_ESC + REWRITTEN + PAUSE), (b"q", None)):
                time.sleep(0.3)
                os.write(write_end, keys)
                if answer is not None:
                    self.assertTrue(session.wait_for(answer), session.shown())
        finally:
            os.close(write_end)
        code, text = session.finish()
        self.assertEqual(text, started() + echo(1) + MENU + echo(2) + load_rows() + MENU
                         + MENU_ESC + finished())
        self.assertEqual(code, 0)
        self.assertEqual(self.read(LEVEL), OTHER)
        cpu_after = resource.getrusage(resource.RUSAGE_CHILDREN)
        spent = (cpu_after.ru_utime - cpu_before.ru_utime) + (cpu_after.ru_stime - cpu_before.ru_stime)
        self.assertLess(spent, 0.6, "the tool spun while it waited for input: %.2f s of CPU" % spent)


# ---- Section files read while another run writes them ------------------------------------

class ConcurrentExportTest(ReliabilityTestCase):
    def test_an_import_never_sees_half_a_section_file(self):
        # One run after another exports two different levels into the same
        # folder while imports run beside them: every section an import
        # takes must be whole, from one level or the other.
        levels = {"A.DAT": IMAGE, "B.DAT": OTHER}
        for name, data in levels.items():
            self.write_level(data, name=name)
        deadline = time.monotonic() + 3
        writer = subprocess.Popen(
            ["/bin/sh", "-c", 'while :; do for l in A.DAT B.DAT; do '
             'printf "11\\033q" | "$0" "$l" >/dev/null || exit 1; done; done', tool_path()],
            cwd=self.dir, start_new_session=True)

        def stop_writer():
            # The whole group: a tool the shell started must not go on
            # writing into a folder that is being removed.
            try:
                os.killpg(writer.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            writer.wait()
        self.addCleanup(stop_writer)
        imports = 0
        try:
            while time.monotonic() < deadline:
                self.write_level(IMAGE, name="READER.DAT")
                run = self.run_here(["READER.DAT"], IMPORT)
                self.assertEqual(run.returncode, 0, run.text())
                imported = self.read("READER.DAT")
                for row, (name, offset, size) in enumerate(SECTIONS):
                    part = imported[offset:offset + size]
                    self.assertIn(part, (section_of(IMAGE, row), section_of(OTHER, row)),
                                  "%s read half-written" % name)
                imports += 1
        finally:
            stop_writer()
        self.assertGreater(imports, 3)


# ---- Prompt by prompt ---------------------------------------------------------------------

class PromptByPromptTest(ReliabilityTestCase):
    def test_every_prompt_is_shown_before_its_key_is_read(self):
        # A script that answers what it sees: it hangs unless each prompt
        # reaches the pipe before the tool waits for its key.
        self.write_level(IMAGE)
        session = PipedSession([LEVEL], cwd=self.dir)
        for shown, key in ((started(), b"1"), (echo(1) + MENU, b"1"),
                           (save_rows() + MENU, ESC), (MENU_ESC + REWRITTEN + PAUSE, b"q")):
            self.assertTrue(session.wait_for(shown, timeout=TIMEOUT),
                            "waited for %r, got %r" % (shown, session.shown()))
            session.send(key)
        code, text = session.finish()
        self.assertEqual((code, text), (0, started() + echo(1) + MENU + echo(1) + save_rows()
                                        + MENU + MENU_ESC + finished()))


# ---- Signals and failures in the middle of a rewrite -----------------------------------------

@dataclass(frozen=True)
class InjectedCase:
    name: str
    env: dict
    keys: bytes = AS_IS
    code: int = 0
    says: str = ""
    rewritten: bool = False     # the level holds the new bytes (a new file)
    level_after: Optional[bytes] = None
    paused: bool = False


def held(signal_number):
    """The rewrite is under way (its temp file is being flushed) when the
    signal comes: the level is replaced, the user is told, and only then
    does the signal end the run, without a pause."""
    return InjectedCase("%s during the rewrite" % signal.Signals(signal_number).name,
                        {"KADROMIX_FAULT_FSYNC": "signal:%d" % signal_number},
                        keys=IMPORT, code=-signal_number, says=REWRITTEN, rewritten=True,
                        level_after=OTHER + TAIL)


INJECTED_CASES = [
    *[held(number) for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP,
                                  signal.SIGQUIT, signal.SIGUSR1, signal.SIGALRM)],
    InjectedCase("flushing the temp file fails", {"KADROMIX_FAULT_FSYNC": "eio"}, keys=IMPORT,
                 code=1, says=rewrite_refused(LEVEL, "sync failed: Input/output error")),
    InjectedCase("reading the level fails", {"KADROMIX_FAULT_READ": LEVEL}, code=1,
                 says=BANNER + READING
                 + '\nCannot read level file "%s" - Input/output error.\n' % LEVEL),
    InjectedCase("reading a section file fails", {"KADROMIX_FAULT_READ": "expr05.dat"},
                 keys=IMPORT, rewritten=True, level_after=without(OTHER, 4) + TAIL,
                 says=load_rows(skipped=("expr05.dat",)), paused=True),
]


class InjectedFaultTest(ReliabilityTestCase):
    def test_every_injected_fault(self):
        if not fault_library():
            self.skipTest("KADROMIX_FAULT_LIB is not set (run through CTest)")
        for case in INJECTED_CASES:
            with self.subTest(case.name):
                self.setUp()
                self.check(case)

    def check(self, case):
        level = self.write_level(IMAGE + TAIL)
        self.lay_out(sections_of(OTHER))
        before = self.snapshot(level)
        env = dict(case.env)
        env["LD_PRELOAD"] = fault_library()
        # A sanitizer runtime wants to be loaded first; here it cannot be.
        env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
        run = self.run_here([LEVEL], case.keys, env=env, preexec_fn=no_core_dumps)
        text = run.text()
        self.assertIn(case.says, text)
        self.assertEqual(run.returncode, case.code, text)
        self.assertEqual(PAUSE in text, case.paused, "pause shown or missing")
        if case.code > 0:
            self.assertNotIn(REWRITTEN, text)
        if case.rewritten:
            after = self.snapshot(level)
            self.assertEqual(after.data, case.level_after)
            self.assertNotEqual(after.inode, before.inode, "not replaced by a new file")
        else:
            self.assertUntouched(level, before)
        self.assertNoTempFile()
        self.assertNoStrays([LEVEL] + list(SECTION_NAMES))


class SignalRaceTest(ReliabilityTestCase):
    """Real signals at a real moment: once the temp file of a long rewrite
    shows up. Whenever the signal lands, the level is the old one or the new
    one, never a mix, and no temp file is left."""

    def test_signals_while_a_long_tail_is_copied(self):
        tail = os.urandom(64 << 20)
        for signal_number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP,
                              signal.SIGQUIT, signal.SIGUSR1, signal.SIGALRM):
            with self.subTest(signal.Signals(signal_number).name):
                self.setUp()
                level = self.write_level(IMAGE + tail)
                self.lay_out(sections_of(OTHER))
                session = PipedSession([LEVEL], cwd=self.dir, preexec_fn=no_core_dumps)
                session.send(IMPORT)
                deadline = time.monotonic() + TIMEOUT
                while (time.monotonic() < deadline and session.process.poll() is None
                       and not any(TEMP_PREFIX in n for n in os.listdir(self.dir))):
                    time.sleep(0.0005)
                session.process.send_signal(signal_number)
                code, text = session.finish()
                data = self.read(LEVEL)
                if REWRITTEN in text:
                    self.assertEqual(data, OTHER + tail)
                else:
                    self.assertEqual(data, IMAGE + tail)
                self.assertIn(code, (-signal_number, 0))
                self.assertNoTempFile()
                del data


# ---- Temp files of killed runs --------------------------------------------------------------

@dataclass(frozen=True)
class LeftoverCase:
    name: str
    temp_name: str
    held: bool          # a running run holds it (its flock)
    removed: bool
    crowd: int = 0      # other files beside it, long-named, so the folder is read in several parts


LEFTOVER_CASES = [
    LeftoverCase("a killed run's temp file", "." + LEVEL + TEMP_PREFIX + "Zq81xY", False, True),
    LeftoverCase("a killed run's temp file among 600 other files", "." + LEVEL + TEMP_PREFIX + "Zq81xY",
                 False, True, crowd=600),
    LeftoverCase("a killed run's short temp file", TEMP_PREFIX + "Zq81xY", False, True),
    LeftoverCase("a running run's temp file", "." + LEVEL + TEMP_PREFIX + "Zq81xY", True, False),
    # Whatever file a temp file stood in for, the next run that writes in
    # its folder removes it once nobody holds it.
    LeftoverCase("another file's temp file", ".GAME02.DAT" + TEMP_PREFIX + "Zq81xY", False, True),
    LeftoverCase("another file's temp file that a running run holds", ".GAME02.DAT" + TEMP_PREFIX + "Zq81xY",
                 True, False),
    LeftoverCase("a name like ours but not our temp file", ".GAME02.DAT" + TEMP_PREFIX + "Zq81xY.old",
                 False, False),
]


class LeftoverTest(ReliabilityTestCase):
    def test_every_leftover(self):
        for case in LEFTOVER_CASES:
            with self.subTest(case.name):
                self.setUp()
                self.write_level(IMAGE)
                temp = self.write(case.temp_name, IMAGE[:5000])
                crowd = ["%04d-%s.dat" % (n, "o" * 200) for n in range(case.crowd)]
                for name in crowd:
                    self.write(name, b"x")
                holder = None
                if case.held:
                    holder = open(temp, "rb")
                    fcntl.flock(holder, fcntl.LOCK_EX)
                    self.addCleanup(holder.close)
                run = self.run_here([LEVEL], AS_IS)
                self.assertEqual((run.returncode, run.text()), (0, started() + echo(2) + finished()))
                self.assertEqual(os.path.exists(temp), not case.removed)
                self.assertEqual(self.read(LEVEL), IMAGE)
                expected = [LEVEL] + crowd + ([] if case.removed else [case.temp_name])
                self.assertNoStrays(expected)

    def test_the_temp_file_of_a_run_killed_for_real_is_removed_next_time(self):
        if not fault_library():
            self.skipTest("KADROMIX_FAULT_LIB is not set (run through CTest)")
        level = self.write_level(IMAGE + TAIL)
        before = self.snapshot(level)
        env = {"LD_PRELOAD": fault_library(), "KADROMIX_FAULT_FSYNC": "signal:%d" % signal.SIGKILL,
               "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"}
        killed = self.run_here([LEVEL], AS_IS, env=env)
        self.assertEqual(killed.returncode, -signal.SIGKILL)
        self.assertUntouched(level, before)
        left = [n for n in os.listdir(self.dir) if TEMP_PREFIX in n]
        self.assertEqual(len(left), 1, "SIGKILL cannot be held: its temp file stays")
        run = self.run_here([LEVEL], AS_IS)
        self.assertEqual((run.returncode, run.text()), (0, started() + echo(2) + finished()))
        self.assertNoStrays([LEVEL])
        self.assertEqual(self.read(LEVEL), IMAGE + TAIL)


# ---- Names at the system's limit and tails larger than memory ----------------------------------

class LimitTest(ReliabilityTestCase):
    def test_longest_names_can_be_saved(self):
        name_max = os.pathconf(self.dir, "PC_NAME_MAX")
        for length in (200, 238, 239, 250, name_max):
            with self.subTest(length=length):
                self.setUp()
                name = ("L" * (length - 4)) + ".DAT"
                self.write_level(IMAGE, name=name)
                run = self.run_here([name], AS_IS)
                self.assertEqual((run.returncode, run.text()),
                                 (0, started() + echo(2) + finished()))
                self.assertEqual(self.read(name), IMAGE)
                self.assertNoStrays([name])

    def test_a_tail_larger_than_the_memory_allowed_is_kept(self):
        # The tail is copied file to file, never held in memory: the tool
        # runs with less address space than the level has bytes.
        if tool_is_sanitized():
            self.skipTest("built with AddressSanitizer, which reserves more address space than the limit")
        tail_size = 256 << 20
        level = self.write_level(IMAGE)
        with open(level, "r+b") as out:
            out.truncate(LEVEL_SIZE + tail_size)
            out.seek(LEVEL_SIZE + tail_size - 4)
            out.write(b"END!")
        os.utime(level, ns=(10**18, 10**18))

        def limited():
            resource.setrlimit(resource.RLIMIT_AS, (128 << 20, resource.RLIM_INFINITY))
        run = self.run_here([LEVEL], AS_IS, preexec_fn=limited, timeout=120)
        self.assertEqual((run.returncode, run.text()), (0, started() + echo(2) + finished()))
        self.assertEqual(os.path.getsize(level), LEVEL_SIZE + tail_size)
        with open(level, "rb") as src:
            self.assertEqual(src.read(LEVEL_SIZE), IMAGE)
            src.seek(LEVEL_SIZE + tail_size - 4)
            self.assertEqual(src.read(), b"END!")
        self.assertNoStrays([LEVEL])


if __name__ == "__main__":
    unittest.main()
