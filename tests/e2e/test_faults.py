# test_faults.py - the level tool against a hostile world, as one table:
# levels it may not read or write, folders and locked files in the way, a
# file-size limit that stops a write at several points, symbolic links,
# input that runs out at every prompt or in the middle of an escape sequence,
# and what a rewrite must keep (permission bits, owner, the link).
#
# Every case gets two fresh folders of its own (the tool's current folder
# and one "away" from it) and is checked the same way afterwards: the level
# holds what it should (untouched, or rewritten as a new file), its mode
# bits and owner are kept, each section file is as expected, no
# ".<name>.kadromix-*" temp file or any other stray file is left, the
# message naming the problem was printed, and a failed run exits non-zero
# without claiming success.
#
# Relies on POSIX permissions, rlimits and links (the module is skipped
# elsewhere and behind KADROMIX_TOOL_PREFIX). Permission cases run the tool
# as an ordinary user: as "nobody" when the tests run as root, as the
# current user otherwise. Terminal cases use the pexpect machinery of
# test_terminal.py and are skipped without pexpect.
from __future__ import annotations

import os
import pwd
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest
from dataclasses import dataclass, field
from typing import Callable, Optional, Union

from kadromix_harness import (
    BANNER, CANNOT_OPEN, LEVEL_SIZE, MENU, MENU_ESC, READING, REWRITTEN,
    SECTION_NAMES, TOP_ESC, ToolTestCase, echo,
    finished, is_folder, level_image, load_rows, pattern, rewrite_refused,
    save_rows, section_of, started, too_short, tool_path, tool_prefix,
    with_section)
from test_terminal import GATE, JOB_SHELL, WAIT, Terminal, pexpect

ESC = b"\x1b"
LEVEL = "GAME01.DAT"
TARGET = "REAL.DAT"  # what a linked level points at, in the away folder

IMAGE = level_image()
OTHER = level_image(family=2)  # section files of another level, so an import shows
TAIL = pattern(777, 3001)      # bytes past the image in a longer level file

DENIED = "Permission denied"
TOO_LARGE = "write failed: File too large"
WRITE_SKIP = "Operation skipped - file write error."
CREATE_SKIP = "Operation skipped - file creation error."
OPEN_SKIP = "Operation skipped - file opening error."

AS_IS = b"2q"                     # rewrite the level as it is; "q" answers the pause
EXPORT = b"11" + ESC + b"q"       # menu, save, leave the menu, answer the pause
IMPORT = b"12" + ESC + b"q"       # menu, load, leave the menu, answer the pause

# Level kinds: what the path on the command line is.
FILE, FOLDER, LINK, DANGLING_LINK, DEVICE_LINK = (
    "file", "folder", "link", "dangling link", "device link")

UNTOUCHED = "untouched"  # level_after: not written at all
ABSENT = "absent"        # a section file that must not exist afterwards

# How a terminal case ends once its keys are in.
SIGHUP_SENT, TERMINAL_CLOSED = "SIGHUP sent", "terminal closed"
QUIET = None  # a key burst the tool must answer with nothing at all


def setUpModule():
    if os.name != "posix":
        raise unittest.SkipTest("these faults need POSIX permissions and rlimits")
    if tool_prefix():
        raise unittest.SkipTest(
            "KADROMIX_TOOL_PREFIX is set: faults are tested on the native build")


@dataclass(frozen=True)
class Locked:
    """A section file with these bytes and permission bits."""
    data: bytes
    mode: int


def sections_of(image):
    return {name: section_of(image, row) for row, name in enumerate(SECTION_NAMES)}


def exported(image=IMAGE, stopped=(), refused=()):
    """The section files after an export of `image`: every row saved but the
    `stopped` ones (gone: no partial file) and the `refused` ones (as they
    were before)."""
    after = {n: data for n, data in sections_of(image).items() if n not in refused}
    after.update({n: ABSENT for n in stopped})
    return after


def save_pass(stopped=(), refused=()):
    """The dialogue from the menu's first prompt to its farewell, for one
    export whose `stopped` rows hit a write error and `refused` rows could
    not be created."""
    outcomes = {n: "write" for n in stopped}
    outcomes.update({n: "create" for n in refused})
    return echo(1) + MENU + echo(1) + save_rows(outcomes) + MENU + MENU_ESC


def load_pass(skipped=()):
    return echo(1) + MENU + echo(2) + load_rows(skipped) + MENU + MENU_ESC


@dataclass(frozen=True)
class Where:
    """The paths of one case, for messages that name them."""
    cwd: str
    away: str
    level_arg: str  # the level path as given on the command line

    @property
    def level_folder(self):
        return os.path.dirname(os.path.realpath(os.path.join(self.cwd, self.level_arg)))


@dataclass(frozen=True)
class Case:
    name: str
    # ---- setup ----
    keys: Union[bytes, tuple] = AS_IS  # piped bytes, or for a terminal (burst, answer) pairs
    level: bytes = IMAGE
    kind: str = FILE
    mode: int = 0o644
    level_away: bool = False      # the level lies in the away folder, not the current one
    folder_mode: int = 0o755      # of the tool's current folder, set last
    sections: dict = field(default_factory=dict)  # name -> bytes, Locked or FOLDER
    limit: Optional[int] = None   # RLIMIT_FSIZE of the tool
    sigxfsz_ignored: bool = False  # started with SIGXFSZ ignored (a shell leaves it default)
    perms: bool = False           # only means something when the tool is not root
    as_root: bool = False         # must run as root (rewriting another user's file)
    terminal: Optional[str] = None  # on a pseudo-terminal, ending this way
    hangup_ignored: bool = False  # started with SIGHUP ignored, as nohup or trap '' HUP do
    # ---- outcome ----
    code: int = 0                 # exit code; minus a signal number for a kill
    says: str = ""                # the message that must appear
    shows: Union[str, Callable[[Where], str], None] = None  # all of stdout
    level_after: Union[bytes, str] = UNTOUCHED
    sections_after: dict = field(default_factory=dict)  # name -> bytes, FOLDER or ABSENT


CASES = [
    # ---- The level file itself ----
    Case("read-only level, rewritten as it is",
         mode=0o444, perms=True, code=1, says=DENIED,
         shows=started() + echo(2) + rewrite_refused(LEVEL, DENIED)),
    Case("read-only level after an export",
         mode=0o444, perms=True, sections=sections_of(OTHER), keys=EXPORT, code=1,
         says=DENIED, shows=started() + save_pass() + rewrite_refused(LEVEL, DENIED),
         sections_after=exported()),
    Case("read-only level after an import",
         mode=0o444, perms=True, sections=sections_of(OTHER), keys=IMPORT, code=1,
         says=DENIED, shows=started() + load_pass() + rewrite_refused(LEVEL, DENIED)),
    Case("unreadable level",
         mode=0o200, perms=True, code=1, says=CANNOT_OPEN, shows=BANNER + CANNOT_OPEN),
    Case("level that is a folder",
         kind=FOLDER, code=1, says="it is a folder",
         shows=BANNER + READING + is_folder(LEVEL)),
    Case("level that is a device",
         kind=DEVICE_LINK, code=1, says="it is not a regular file",
         shows=BANNER + READING
         + '\nCannot read level file "%s" - it is not a regular file.\n' % LEVEL),
    Case("empty level",
         level=b"", code=1, says="0 bytes, expected 116010",
         shows=BANNER + READING + too_short(LEVEL, 0)),
    Case("level one byte short",
         level=IMAGE[:-1], code=1, says="116009 bytes, expected 116010",
         shows=BANNER + READING + too_short(LEVEL, LEVEL_SIZE - 1)),
    Case("dangling symbolic link as level",
         kind=DANGLING_LINK, code=1, says=CANNOT_OPEN, shows=BANNER + CANNOT_OPEN),
    Case("level in a folder the user may not write",
         folder_mode=0o555, perms=True, code=1, says=DENIED,
         shows=lambda at: started() + echo(2) + rewrite_refused(
             LEVEL, "cannot create a temporary file in %s: %s" % (at.level_folder, DENIED))),

    # ---- Section files in the way ----
    Case("export into a folder the user may not write",
         level_away=True, folder_mode=0o555, perms=True, keys=EXPORT,
         says=CREATE_SKIP,
         shows=started() + save_pass(refused=SECTION_NAMES) + finished(),
         level_after=IMAGE),
    Case("export onto a folder named like a section file",
         sections={"expr04.dat": FOLDER}, keys=EXPORT, says=CREATE_SKIP,
         shows=started() + save_pass(refused=("expr04.dat",)) + finished(),
         level_after=IMAGE, sections_after=exported(refused=("expr04.dat",))),
    Case("import from a folder named like a section file",
         sections={**sections_of(OTHER), "expr04.dat": FOLDER}, keys=IMPORT,
         says=OPEN_SKIP,
         shows=started() + load_pass(skipped=("expr04.dat",)) + finished(),
         level_after=with_section(OTHER, 3, section_of(IMAGE, 3))),
    Case("export over a read-only section file",
         sections={**sections_of(OTHER), "expr04.dat": Locked(section_of(OTHER, 3), 0o444)},
         perms=True, keys=EXPORT, says=CREATE_SKIP,
         shows=started() + save_pass(refused=("expr04.dat",)) + finished(),
         level_after=IMAGE, sections_after=exported(refused=("expr04.dat",))),
    # A longer file must replace exactly its section: what it holds past
    # the section must not spill into the next one, which here has no file
    # of its own (missing) or a short one to cover a spill.
    Case("import: a long section file before a missing one",
         sections={**{n: d for n, d in sections_of(OTHER).items() if n != "expr03.dat"},
                   "expr02.dat": section_of(OTHER, 1) + pattern(31, 9000)},
         keys=IMPORT, says=OPEN_SKIP,
         shows=started() + load_pass(skipped=("expr03.dat",)) + finished(),
         level_after=with_section(OTHER, 2, section_of(IMAGE, 2))),
    Case("import: a long section file before a short one",
         sections={**sections_of(OTHER), "expr07.dat": section_of(OTHER, 6) + pattern(32, 500),
                   "expr08.dat": section_of(OTHER, 7)[:100]},
         keys=IMPORT, says=REWRITTEN,
         shows=started() + load_pass() + finished(),
         level_after=with_section(with_section(OTHER, 7, section_of(IMAGE, 7)), 7,
                                  section_of(OTHER, 7)[:100])),
    Case("import from an unreadable section file",
         sections={**sections_of(OTHER), "expr04.dat": Locked(section_of(OTHER, 3), 0o200)},
         perms=True, keys=IMPORT, says=OPEN_SKIP,
         shows=started() + load_pass(skipped=("expr04.dat",)) + finished(),
         level_after=with_section(OTHER, 3, section_of(IMAGE, 3))),

    # ---- A file-size limit stopping the level rewrite ----
    Case("limit 0 stops the rewrite at its first byte",
         limit=0, code=1, says=TOO_LARGE,
         shows=started() + echo(2) + rewrite_refused(LEVEL, TOO_LARGE)),
    Case("limit 4 KiB stops the rewrite early",
         limit=4096, code=1, says=TOO_LARGE,
         shows=started() + echo(2) + rewrite_refused(LEVEL, TOO_LARGE)),
    Case("limit 4 KiB with SIGXFSZ ignored from the start",
         limit=4096, sigxfsz_ignored=True, code=1, says=TOO_LARGE,
         shows=started() + echo(2) + rewrite_refused(LEVEL, TOO_LARGE)),
    Case("limit one byte short of the level",
         limit=LEVEL_SIZE - 1, code=1, says=TOO_LARGE,
         shows=started() + echo(2) + rewrite_refused(LEVEL, TOO_LARGE)),
    Case("limit exactly the level's size lets the rewrite through",
         limit=LEVEL_SIZE, says=REWRITTEN,
         shows=started() + echo(2) + finished(), level_after=IMAGE),
    Case("limit cutting into the tail of a longer level",
         level=IMAGE + TAIL, limit=LEVEL_SIZE + 1000, code=1, says=TOO_LARGE,
         shows=started() + echo(2) + rewrite_refused(LEVEL, TOO_LARGE)),

    # ---- A file-size limit stopping the export (and then the rewrite) ----
    # Section sizes: 8, 32768, 23552, 2688, 12000, 26100, 12, 16384, 437, 126, 1935.
    Case("limit 16 KiB: expr01 through, expr02 stopped half-way, expr08 exactly fits",
         limit=16384, keys=EXPORT, code=1, says=WRITE_SKIP,
         shows=started() + save_pass(stopped=("expr02.dat", "expr03.dat", "expr06.dat"))
         + rewrite_refused(LEVEL, TOO_LARGE),
         sections_after=exported(stopped=("expr02.dat", "expr03.dat", "expr06.dat"))),
    Case("limit 16 KiB with SIGXFSZ ignored from the start",
         limit=16384, sigxfsz_ignored=True, keys=EXPORT, code=1, says=WRITE_SKIP,
         shows=started() + save_pass(stopped=("expr02.dat", "expr03.dat", "expr06.dat"))
         + rewrite_refused(LEVEL, TOO_LARGE),
         sections_after=exported(stopped=("expr02.dat", "expr03.dat", "expr06.dat"))),
    Case("limit 26000: expr06 stopped 100 bytes before its end",
         limit=26000, keys=EXPORT, code=1, says=WRITE_SKIP,
         shows=started() + save_pass(stopped=("expr02.dat", "expr06.dat"))
         + rewrite_refused(LEVEL, TOO_LARGE),
         sections_after=exported(stopped=("expr02.dat", "expr06.dat"))),
    Case("limit 16 KiB keeps the user's previous section files whole",
         limit=16384, sections=sections_of(OTHER), keys=EXPORT, code=1, says=WRITE_SKIP,
         shows=started() + save_pass(stopped=("expr02.dat", "expr03.dat", "expr06.dat"))
         + rewrite_refused(LEVEL, TOO_LARGE),
         sections_after={n: data for n, data in sections_of(IMAGE).items()
                         if n not in ("expr02.dat", "expr03.dat", "expr06.dat")}),
    Case("limit one byte short of expr02",
         limit=32767, keys=EXPORT, code=1, says=WRITE_SKIP,
         shows=started() + save_pass(stopped=("expr02.dat",)) + rewrite_refused(LEVEL, TOO_LARGE),
         sections_after=exported(stopped=("expr02.dat",))),
    Case("limit exactly expr02's size: every section saved, the rewrite stopped",
         limit=32768, keys=EXPORT, code=1, says=TOO_LARGE,
         shows=started() + save_pass() + rewrite_refused(LEVEL, TOO_LARGE),
         sections_after=exported()),

    # ---- Piped input that runs out ----
    Case("end of input at the top prompt",
         keys=b"", says=TOP_ESC, shows=started() + TOP_ESC),
    Case("end of input at the section menu",
         keys=b"1", says=REWRITTEN, shows=started() + echo(1) + MENU + MENU_ESC + finished(),
         level_after=IMAGE),
    Case("end of input at the menu after an export",
         keys=b"11", says=REWRITTEN, shows=started() + save_pass() + finished(),
         level_after=IMAGE, sections_after=exported()),
    Case("end of input at the menu after an import",
         sections=sections_of(OTHER), keys=b"12", says=REWRITTEN,
         shows=started() + load_pass() + finished(), level_after=OTHER),
    Case("end of input at the pause",
         keys=b"2", says=REWRITTEN, shows=started() + echo(2) + finished(), level_after=IMAGE),
    # Piped bytes are keys: the Esc of a cut-off sequence is an Esc, and
    # its "[" answers the pause.
    Case("piped escape sequence cut off at the top prompt",
         keys=ESC + b"[", says=TOP_ESC, shows=started() + TOP_ESC),
    Case("piped escape sequence cut off at the section menu",
         keys=b"1" + ESC + b"[", says=REWRITTEN,
         shows=started() + echo(1) + MENU + MENU_ESC + finished(), level_after=IMAGE),

    # ---- Input that ends in the middle of an escape sequence on a terminal ----
    # A sequence cut off by a pause is one ignored key, never an Esc, so the
    # menu waits on; the end of the terminal must then not save anything.
    Case("terminal: escape sequence cut off, then SIGHUP",
         terminal=SIGHUP_SENT, keys=((b"1", echo(1) + MENU), (ESC + b"[", QUIET)),
         code=-signal.SIGHUP, says=MENU, shows=started() + echo(1) + MENU),
    Case("terminal: import, escape sequence cut off, then the terminal closes",
         terminal=TERMINAL_CLOSED, sections=sections_of(OTHER),
         keys=((b"1", echo(1) + MENU), (b"2", echo(2) + load_rows() + MENU), (ESC + b"[", QUIET)),
         code=-signal.SIGHUP, says=MENU,
         shows=started() + echo(1) + MENU + echo(2) + load_rows() + MENU),
    # Started with the hang-up signal ignored, the tool keeps it ignored, and
    # still never takes the lost terminal for Esc: it stops without saving.
    Case("terminal: import with hang-ups ignored, then the terminal closes",
         terminal=TERMINAL_CLOSED, hangup_ignored=True, sections=sections_of(OTHER),
         keys=((b"1", echo(1) + MENU), (b"2", echo(2) + load_rows() + MENU)),
         code=1, says=MENU,
         shows=started() + echo(1) + MENU + echo(2) + load_rows() + MENU),

    # ---- What a rewrite keeps ----
    *[Case("permission bits %o kept" % mode, mode=mode, says=REWRITTEN,
           shows=started() + echo(2) + finished(), level_after=IMAGE)
      for mode in (0o640, 0o600, 0o604, 0o666, 0o750, 0o4644, 0o2640, 0o1644)],
    Case("owner kept when root rewrites another user's level",
         as_root=True, mode=0o640, says=REWRITTEN,
         shows=started() + echo(2) + finished(), level_after=IMAGE),
    Case("symbolic link to a level elsewhere: target replaced, link kept",
         kind=LINK, mode=0o640, sections={"expr06.dat": section_of(OTHER, 5)}, keys=IMPORT,
         says=REWRITTEN,
         shows=started() + load_pass(skipped=tuple(n for n in SECTION_NAMES if n != "expr06.dat"))
         + finished(),
         level_after=with_section(IMAGE, 5, section_of(OTHER, 5))),
]


class OrdinaryUser:
    """Who runs the tool when permissions matter. Root may write anything,
    so as root the tool runs as "nobody" on files given to nobody."""

    def __init__(self):
        self.drop = os.geteuid() == 0
        self.skip_reason = None
        self.tool = tool_path()
        self.tool_dir = None
        if not self.drop:
            return
        try:
            entry = pwd.getpwnam("nobody")
        except KeyError:
            self.skip_reason = "running as root and there is no user nobody to drop to"
            return
        self.uid, self.gid = entry.pw_uid, entry.pw_gid
        # The build tree may sit under folders nobody cannot enter.
        self.tool_dir = tempfile.mkdtemp(prefix="kadromix-e2e-tool-")
        os.chmod(self.tool_dir, 0o755)
        self.tool = os.path.join(self.tool_dir, "kadromix")
        shutil.copy2(tool_path(), self.tool)
        os.chmod(self.tool, 0o755)
        probe = subprocess.run([self.tool, "--version"], preexec_fn=self.become,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if probe.returncode != 0:
            self.skip_reason = "cannot run the tool as nobody: %r" % probe.stderr

    def become(self):
        if self.drop:
            os.setgroups([])
            os.setgid(self.gid)
            os.setuid(self.uid)

    def give(self, path):
        """Makes the ordinary user the owner of `path` (not of a link's target)."""
        if self.drop:
            os.chown(path, self.uid, self.gid, follow_symlinks=False)

    def cleanup(self):
        if self.tool_dir:
            shutil.rmtree(self.tool_dir, ignore_errors=True)


@dataclass(frozen=True)
class Look:
    """What is at a path: the link (if it is one) and what it leads to."""
    link: Optional[str]
    kind: Optional[str]  # FILE, FOLDER, "device" or None when nothing is there
    content: object      # bytes of a file, sorted names of a folder
    inode: int = 0
    mtime_ns: int = 0
    mode: int = 0
    owner: tuple = ()


def look(path):
    link = os.readlink(path) if os.path.islink(path) else None
    try:
        info = os.stat(path)
    except FileNotFoundError:
        return Look(link, None, None)
    if stat.S_ISDIR(info.st_mode):
        kind, content = FOLDER, tuple(sorted(os.listdir(path)))
    elif stat.S_ISREG(info.st_mode):
        kind, content = FILE, read_even_if_locked(path, info)
    else:
        kind, content = "device", None
    return Look(link, kind, content, info.st_ino, info.st_mtime_ns,
                stat.S_IMODE(info.st_mode), (info.st_uid, info.st_gid))


def read_even_if_locked(path, info):
    # A file locked against the tool is locked against us too when we are
    # not root; unlock it just for the look (the mtime stays).
    mode = stat.S_IMODE(info.st_mode)
    if os.access(path, os.R_OK):
        with open(path, "rb") as src:
            return src.read()
    os.chmod(path, mode | stat.S_IRUSR)
    try:
        with open(path, "rb") as src:
            return src.read()
    finally:
        os.chmod(path, mode)


def limited_start(case, become):
    """What the tool's process does between fork and exec."""
    def setup():
        # No group or other bits by default, so a rewrite that leaned on the
        # umask instead of copying the mode would show.
        os.umask(0o077)
        if case.limit is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (case.limit, resource.RLIM_INFINITY))
        if case.sigxfsz_ignored:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        become()
    return setup


OLD_TIME_NS = 1_000_000_000 * 10**9  # 2001: any rewrite gives a newer mtime


class FaultTableTest(ToolTestCase):
    @classmethod
    def setUpClass(cls):
        cls.user = OrdinaryUser()

    @classmethod
    def tearDownClass(cls):
        cls.user.cleanup()

    def setUp(self):
        super().setUp()
        os.chmod(self.dir, 0o755)  # nobody must reach the case folders inside

    def test_every_fault_case(self):
        names = [case.name for case in CASES]
        self.assertEqual(len(names), len(set(names)), "case names must be unique")
        for number, case in enumerate(CASES, 1):
            with self.subTest(case.name):
                self.check_case(number, case)

    # ---- One case ----

    def check_case(self, number, case):
        if case.perms and self.user.skip_reason:
            self.skipTest(self.user.skip_reason)
        if case.as_root and os.geteuid() != 0:
            self.skipTest("only root can rewrite a file another user owns")
        if case.terminal and pexpect is None:
            self.skipTest("pexpect is not installed")
        at = self.arrange(number, case)
        level_path = os.path.join(at.cwd, at.level_arg)
        level_before = look(level_path)
        sections_before = {n: look(os.path.join(at.cwd, n)) for n in SECTION_NAMES}

        if case.terminal:
            code, text = self.run_on_terminal(case, at)
        else:
            code, text = self.run_piped(case, at)

        # The message, the exit code, and no success claimed for a failure.
        self.assertIn(case.says, text, "the message naming the problem is missing")
        self.assertEqual(code, case.code, "exit code; stdout: %r" % text)
        if case.code != 0:
            self.assertNotIn(REWRITTEN, text, "a failed run claimed the rewrite")
        if case.shows is not None:
            shows = case.shows(at) if callable(case.shows) else case.shows
            self.assertEqual(text, shows)

        self.check_level(case, level_path, level_before)
        self.check_sections(case, at, sections_before, text)
        for folder in (at.cwd, at.away):
            self.assertNoTempFile(folder)
        self.check_no_strays(case, at)

    def arrange(self, number, case):
        cwd = os.path.join(self.dir, "case%02d" % number)
        away = cwd + "-away"
        for folder in (cwd, away):
            os.mkdir(folder)
            os.chmod(folder, 0o755)
            self.user.give(folder)
        level_arg = os.path.join(away, LEVEL) if case.level_away else LEVEL
        level_path = os.path.join(cwd, level_arg)
        if case.kind == FILE:
            self.place_file(level_path, case.level, case.mode)
            os.utime(level_path, ns=(OLD_TIME_NS, OLD_TIME_NS))
        elif case.kind == FOLDER:
            os.mkdir(level_path)
            self.user.give(level_path)
        elif case.kind == LINK:
            target = os.path.join(away, TARGET)
            self.place_file(target, case.level, case.mode)
            os.utime(target, ns=(OLD_TIME_NS, OLD_TIME_NS))
            os.symlink(target, level_path)
            self.user.give(level_path)
        elif case.kind == DANGLING_LINK:
            os.symlink(os.path.join("missing", TARGET), level_path)
            self.user.give(level_path)
        elif case.kind == DEVICE_LINK:
            os.symlink(os.devnull, level_path)
            self.user.give(level_path)
        else:
            raise ValueError(case.kind)
        for name, setup in case.sections.items():
            path = os.path.join(cwd, name)
            if setup == FOLDER:
                os.mkdir(path)
                self.user.give(path)
            elif isinstance(setup, Locked):
                self.place_file(path, setup.data, setup.mode)
            else:
                self.place_file(path, setup, 0o644)
        os.chmod(cwd, case.folder_mode)
        return Where(cwd, away, level_arg)

    def place_file(self, path, data, mode):
        with open(path, "wb") as out:
            out.write(data)
        os.chmod(path, mode)
        self.user.give(path)

    # ---- Running ----

    def runner(self, case):
        """The tool binary and the switch of user for this case."""
        if case.as_root:
            return tool_path(), lambda: None
        if self.user.skip_reason:
            return tool_path(), lambda: None  # only cases that do not need it get here
        return self.user.tool, self.user.become

    def run_piped(self, case, at):
        tool, become = self.runner(case)
        run = self.run_here([at.level_arg], case.keys, cwd=at.cwd, tool=tool,
                            preexec_fn=limited_start(case, become))
        return run.returncode, run.stdout.decode("latin-1")

    def run_on_terminal(self, case, at):
        tool = tool_path()  # the terminal belongs to the invoking user
        if case.terminal == SIGHUP_SENT:
            term = Terminal(self, GATE + [tool, at.level_arg], cwd=at.cwd)
        else:
            # A shell that outlives the hang-up and passes nothing on: the
            # tool is not the session leader, so the kernel's SIGHUP goes to
            # the shell and the tool sees only its reads ending.
            log = at.cwd + "-job.log"
            command = [tool, at.level_arg]
            if case.hangup_ignored:
                command = ["/bin/sh", "-c", 'trap "" HUP; exec "$0" "$@"'] + command
            term = Terminal(self, [sys.executable, JOB_SHELL, "--outlive-hangup", log] + command,
                            cwd=at.cwd)
        term.expect(started())
        term.wait_for_key_read()
        for burst, answer in case.keys:
            term.send(burst)
            if answer is QUIET:
                term.assertQuiet()
            else:
                term.expect(answer)
                term.wait_for_key_read()
        if case.terminal == SIGHUP_SENT:
            term.child.kill(signal.SIGHUP)
            after = term.finish()
            self.assertEqual(after, term.before, "terminal settings not restored")
            status = term.child.exitstatus
            code = -term.child.signalstatus if status is None else status
        else:
            text = term.shown_text()
            term.hang_up()
            code = self.job_end(log)
            return code, text
        return code, term.shown_text()

    def job_end(self, log):
        """The tool's end as the job shell logged it: an exit code, or minus
        the signal that ended it."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if os.path.exists(log):
                with open(log) as src:
                    for line in src.read().splitlines():
                        if line.startswith("exit "):
                            return int(line[5:])
                        if line.startswith("signal "):
                            return -int(line[7:])
            time.sleep(0.02)
        self.fail("the tool did not end after its terminal closed")

    # ---- Checks ----

    def check_level(self, case, level_path, before):
        after = look(level_path)
        self.assertEqual(after.link, before.link, "the link was replaced or changed")
        self.assertEqual(after.kind, before.kind)
        self.assertEqual(after.mode, before.mode, "permission bits changed")
        self.assertEqual(after.owner, before.owner, "owner changed")
        if case.level_after == UNTOUCHED:
            self.assertEqual(after.content, before.content, "level bytes changed")
            self.assertEqual(after.inode, before.inode, "level file was replaced")
            if after.kind == FILE:
                self.assertEqual(after.mtime_ns, before.mtime_ns, "level file was written")
        else:
            self.assertEqual(after.content, case.level_after, "level bytes")
            self.assertNotEqual(after.inode, before.inode, "not replaced by a new file")

    def check_sections(self, case, at, before, text):
        for name in SECTION_NAMES:
            after = look(os.path.join(at.cwd, name))
            expected = case.sections_after.get(name)
            if expected is None:
                self.assertEqual((after.kind, after.content, after.mode),
                                 (before[name].kind, before[name].content, before[name].mode),
                                 "%s changed" % name)
            elif expected == ABSENT:
                self.assertIsNone(after.kind, "partial %s left" % name)
                self.assertNotIn('Structure saved as "%s"' % name, text)
            elif expected == FOLDER:
                self.assertEqual((after.kind, after.content), (FOLDER, ()), name)
            else:
                self.assertEqual(after.kind, FILE, name)
                self.assertEqual(after.content, expected, "%s bytes" % name)

    def check_no_strays(self, case, at):
        """Nothing but the level and section files in either folder."""
        here = {name for name in SECTION_NAMES if look(os.path.join(at.cwd, name)).kind}
        away = set()
        if case.level_away:
            away.add(LEVEL)
        else:
            here.add(LEVEL)
        if case.kind == LINK:
            away.add(TARGET)
        self.assertEqual(set(os.listdir(at.cwd)), here, "stray files in the current folder")
        self.assertEqual(set(os.listdir(at.away)), away, "stray files in the away folder")


if __name__ == "__main__":
    unittest.main()
