# kadromix_harness.py - shared pieces of the end-to-end tests: where the tool
# is, patterned level images, the exact texts the tool prints, a temp folder
# per test and a runner that feeds bytes through a pipe.
#
# Every run of the tool is remembered with its command, exit code and both
# streams, and a test or subtest that fails prints those of the runs it made,
# so a failure in a CI log explains itself.
#
# Relies on: KADROMIX_TOOL naming the built binary (CTest sets it), with an
# optional KADROMIX_TOOL_PREFIX (e.g. "wine") split like a shell would; the
# level layout of 116,010 bytes in eleven sections; the tool writing nothing
# but its transcript to stdout; wine writing each of its debug lines as
# "TID:CLASS:CHANNEL:..." to the tool's stderr (KADROMIX_WINE_TRACE, below).
import contextlib
import functools
import itertools
import os
import re
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from dataclasses import dataclass, field

LEVEL_SIZE = 116010

# A plain --backup makes the kind of backup VERSION_CONTROL names; the
# tests expect the kind it makes when the variable is unset.
os.environ.pop("VERSION_CONTROL", None)

# (file name, offset, size) in the order the menu walks them.
SECTIONS = (
    ("expr01.dat", 0, 8),
    ("expr02.dat", 8, 32768),
    ("expr03.dat", 32776, 23552),
    ("expr04.dat", 56328, 2688),
    ("expr05.dat", 59016, 12000),
    ("expr06.dat", 71016, 26100),
    ("expr07.dat", 97116, 12),
    ("expr08.dat", 97128, 16384),
    ("expr09.dat", 113512, 437),
    ("expr10.dat", 113949, 126),
    ("expr11.dat", 114075, 1935),
)

# A table that does not tile the level would make every slice check below
# meaningless, so refuse to run on one.
assert SECTIONS[-1][1] + SECTIONS[-1][2] == LEVEL_SIZE
assert all(a[1] + a[2] == b[1] for a, b in zip(SECTIONS, SECTIONS[1:]))

SECTION_NAMES = tuple(name for name, _, _ in SECTIONS)
TEMP_PREFIX = ".kadromix-"  # part of the name the rewrite gives its temp file


# ---- Patterned bytes --------------------------------------------------------

def pattern(seed, size):
    """Bytes from a small LCG: no short period, and every seed gives another
    run, so a section copied to the wrong place or shifted by a byte shows."""
    state = (seed * 2654435761 + 0x5EED) & 0xFFFFFFFF
    out = bytearray(size)
    for i in range(size):
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (state >> 16) & 0xFF
    return bytes(out)


_images = {}


def level_image(family=0):
    """A whole level whose eleven sections are each a different pattern;
    another family gives another set of eleven."""
    if family not in _images:
        _images[family] = b"".join(
            pattern(family * 100 + row + 1, size)
            for row, (_, _, size) in enumerate(SECTIONS))
    return _images[family]


def section_of(image, row):
    _, offset, size = SECTIONS[row]
    return image[offset:offset + size]


def with_section(image, row, data):
    """The image with section `row` starting with `data` (a short block
    leaves the rest of the section alone, a long one is cut to size)."""
    _, offset, size = SECTIONS[row]
    data = data[:size]
    return image[:offset] + data + image[offset + len(data):]


# ---- Exact texts --------------------------------------------------------------

BANNER = "\nBullfrog Syndicate level files decoder" "\n-------------------------------\n"
USAGE = "Usage:\n" "  kadromix <levfile>\n"
CANNOT_OPEN = "\nCannot open level file!\n"
READING = "Reading level file..."
TOP_PROMPT = "1. DO THING\n" "Esc - Exit\n" "\nEnter player number:"
TOP_ESC = "\n\nExiting without saving - have a nice play!\n"
MENU = ("\n\nSyndicate level file format decoder:\n" "1 - save\n" "2 - load\n"
        "Esc - Exit\n" "\nSelect what to edit:")
MENU_ESC = "\n\nExiting - have a nice play!\n"
UNKNOWN = "\nUnknown function. Select one of known functions!\n"
REWRITTEN = "\nSavegame file has been rewritten. Execution complete.\n"
PAUSE = "Press any key to continue . . . "


def started():
    """Everything up to and including the top prompt of a readable level."""
    return BANNER + READING + "done.\n" + TOP_PROMPT


def echo(digit):
    return "%d\n" % digit


def save_rows(outcomes=None):
    """The save pass; `outcomes` maps a file name to "create" or "write" for
    rows that are skipped, every other row is saved."""
    outcomes = outcomes or {}
    text = "Saving files...\n"
    for name in SECTION_NAMES:
        text += '\nEnter destination file name, ie "%s":' % name
        outcome = outcomes.get(name, "saved")
        if outcome == "saved":
            text += '\nStructure saved as "%s".\n' % name
        elif outcome == "create":
            text += "\nOperation skipped - file creation error.\n"
        elif outcome == "write":
            text += "\nOperation skipped - file write error.\n"
        else:
            raise ValueError(outcome)
    return text


def load_rows(skipped=()):
    """The load pass; rows named in `skipped` cannot be opened or read."""
    text = "Loading files...\n"
    for name in SECTION_NAMES:
        text += '\nEnter source file name, ie "%s":' % name
        if name in skipped:
            text += "\nOperation skipped - file opening error.\n"
        else:
            text += '\nStructure loaded from "%s".\n' % name
    return text


def finished():
    """From the rewrite of a level that went well to the end of the pause."""
    return REWRITTEN + PAUSE + "\n"


def rewrite_refused(path, reason):
    return ('\nCannot rewrite level file "%s" - %s. The file was left as it was.\n'
            % (path, reason))


def too_short(path, length):
    return ('\nLevel file "%s" is too short - %d bytes, expected %d.\n'
            % (path, length, LEVEL_SIZE))


def is_folder(path):
    return '\nCannot read level file "%s" - it is a folder.\n' % path


# ---- Running the tool ----------------------------------------------------------

def tool_path():
    path = os.environ.get("KADROMIX_TOOL")
    if path:
        return path
    # Run by hand from tests/e2e without CTest: fall back to the dev build.
    here = os.path.dirname(os.path.abspath(__file__))
    guess = os.path.join(here, "..", "..", "build", "dev", "kadromix")
    if os.path.exists(guess):
        return os.path.abspath(guess)
    raise RuntimeError("set KADROMIX_TOOL to the kadromix binary to test")


def tool_prefix():
    return shlex.split(os.environ.get("KADROMIX_TOOL_PREFIX", ""))


_sanitized = {}


def tool_is_sanitized(tool=None):
    """Whether the tool was built with AddressSanitizer, whose runtime
    reserves terabytes of address space and must be loaded first."""
    path = tool or tool_path()
    if path not in _sanitized:
        with open(path, "rb") as binary:
            _sanitized[path] = b"__asan_init" in binary.read()
    return _sanitized[path]


def tool_command(tool=None):
    return tool_prefix() + [tool or tool_path()]


@dataclass
class Run:
    stdout: bytes
    stderr: bytes
    returncode: int
    command: list = field(default_factory=list)
    cwd: str = None
    wine_log: bytes = b""  # wine's own lines, split off the tool's stderr
    trace: str = None  # the file holding wine's debug log of this run
    session: object = None  # the PipedSession of a run that may still be going

    def text(self):
        return self.stdout.decode("utf-8", "replace")

    def describe(self):
        """Everything a CI log needs to tell what this run did."""
        if self.returncode is None and self.session is not None:
            self.stdout = self.session.shown().encode("latin-1")
        lines = ["command: %s" % shlex.join(str(word) for word in self.command),
                 "  in: %s" % self.cwd,
                 "  exit code: %s" % _describe_code(self.returncode),
                 "  stdout (%d bytes): %s" % (len(self.stdout), _shorten(self.stdout)),
                 "  stderr (%d bytes): %s" % (len(self.stderr), _shorten(self.stderr))]
        if self.wine_log:
            lines.append("  wine's own lines on stderr (%d bytes): %s" % (len(self.wine_log), _shorten(self.wine_log)))
        if self.trace:
            lines.append("  wine debug log: %s" % self.trace)
        return "\n".join(lines)


def _describe_code(code):
    if code is None:
        return "none (still running)"
    if code < 0:
        return "%d (killed by signal %d)" % (code, -code)
    return str(code)


def _shorten(data, limit=3000):
    """repr of the bytes, the middle left out when they are long."""
    if len(data) <= limit:
        return repr(data)
    half = limit // 2
    return "%r ... [%d bytes left out] ... %r" % (data[:half], len(data) - 2 * half, data[-half:])


# The runs of the test now running, in order; ToolTestCase empties it at the
# start of each test and prints the runs of a failed test or subtest.
_runs = []


def _remember(run):
    _runs.append(run)
    return run


# ---- Wine's own messages, and the start-up that fails --------------------------
# Under wine the tool's runs get WINEDEBUG=-all,err+virtual (the "-all" first
# also keeps the wine script's wine32 hint off stderr), so that wine says so
# when it cannot set up the process; with KADROMIX_WINE_TRACE naming a
# folder they get -all,+process,+seh,+loaddll,err+all instead (or
# KADROMIX_WINE_DEBUG), which shows which processes started, which modules
# they loaded and what exceptions they met, kept in a file per run in that
# folder. Wine writes these lines to the tool's stderr; they are split off,
# so a test sees the tool's own stderr, and a failure report shows both.
#
# Debian's wine 8 has no wine64-preloader, so nothing reserves the fixed
# addresses of a Windows process before the non-PIE /usr/lib/wine/wine64
# (linked at 0x7d000000) starts, and Linux places its brk heap anywhere in
# the 1 GiB above it. About once in several thousand starts the heap covers
# 0x7ffe0000, where the shared user data page must go, and wine gives up
# before the first instruction of the .exe: exit code 1, nothing on stdout,
# and on stderr only the line below (nothing at all under WINEDEBUG=-all).
# The tool never ran, so that run alone is started again; any other
# outcome, however odd, goes to the test as it is.

_WINE_DEBUG_LINE = re.compile(rb"^(?:[0-9a-f]{4}(?::[0-9a-f]{4})?:)?(?:trace|warn|err|fixme):[A-Za-z0-9_]+:")
WINE_START_FAILURE = (b"err:virtual:virtual_alloc_first_teb wine: failed to map the shared user data: "
                      b"c0000018\n")
WINE_START_TRIES = 3
_trace_numbers = itertools.count(1)
_current_test = "no-test"


def _under_wine():
    return any(os.path.basename(word).startswith("wine") for word in tool_prefix())


def _trace_folder():
    folder = os.environ.get("KADROMIX_WINE_TRACE")
    return folder if folder and _under_wine() else None


def _wine_environment(extra):
    extra = dict(extra or {})
    channels = "-all,+process,+seh,+loaddll,err+all" if _trace_folder() else "-all,err+virtual"
    extra.setdefault("WINEDEBUG", os.environ.get("KADROMIX_WINE_DEBUG", channels))
    return extra


def split_wine_lines(stderr):
    """(the tool's own stderr, wine's debug lines)."""
    own, debug = [], []
    for line in stderr.splitlines(keepends=True):
        (debug if _WINE_DEBUG_LINE.match(line) else own).append(line)
    return b"".join(own), b"".join(debug)


def wine_did_not_start(run):
    """Whether this run is wine failing to set up the process, as described
    above, and nothing else."""
    if run.returncode != 1 or run.stdout or run.stderr:
        return False
    lines = [line for line in run.wine_log.splitlines(keepends=True)
             if b":trace:" not in line]  # with tracing on, the trace lines around it
    return len(lines) == 1 and re.sub(rb"^[0-9a-f]{4}(?::[0-9a-f]{4})?:", b"", lines[0]) == WINE_START_FAILURE


def _keep_trace(folder, run):
    name = "%04d-%s.log" % (next(_trace_numbers), re.sub(r"[^A-Za-z0-9_.-]+", "_", _current_test)[-120:])
    path = os.path.join(folder, name)
    with open(path, "wb") as out:
        out.write(("command: %s\nin: %s\nexit code: %s\nstdout: %d bytes\nstderr: %d bytes\n\n"
                   % (shlex.join(str(word) for word in run.command), run.cwd,
                      _describe_code(run.returncode), len(run.stdout), len(run.stderr))).encode())
        out.write(run.wine_log)
    run.trace = path


def _take_wine_lines(run):
    run.stderr, run.wine_log = split_wine_lines(run.stderr)
    folder = _trace_folder()
    if folder:
        _keep_trace(folder, run)


def tool_environment(extra=None):
    """The tool's environment: ours, with `extra` added (None, or a dict)."""
    if not extra:
        return None
    env = dict(os.environ)
    env.update(extra)
    return env


def run_tool(args, keys=b"", cwd=None, timeout=60, preexec_fn=None, tool=None, env=None):
    """Runs the tool with `keys` as the whole of its piped standard input;
    `env` adds variables to its environment. Under wine, a start-up that
    wine itself failed (see above) is tried again, and said so on stderr."""
    command = tool_command(tool) + list(args)
    wine = _under_wine()
    if wine:
        env = _wine_environment(env)
    for attempt in range(1, WINE_START_TRIES + 1):
        started_at = time.monotonic()
        try:
            completed = subprocess.run(
                command, input=keys, cwd=cwd,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                timeout=timeout, preexec_fn=preexec_fn, env=tool_environment(env))
        except subprocess.TimeoutExpired as timed_out:
            _remember(Run(timed_out.stdout or b"", timed_out.stderr or b"", None, command, cwd))
            raise
        run = Run(completed.stdout, completed.stderr, completed.returncode, command, cwd)
        if not wine:
            break
        _take_wine_lines(run)
        if not wine_did_not_start(run) or attempt == WINE_START_TRIES:
            break
        print("\nkadromix_harness: wine did not start the tool (try %d of %d, exit 1 after %.3f s, "
              "no output, wine said: %s); running it again: %s"
              % (attempt, WINE_START_TRIES, time.monotonic() - started_at,
                 run.wine_log.decode("utf-8", "replace").strip(), shlex.join(command)),
              file=sys.stderr, flush=True)
    return _remember(run)


def start_process(command, cwd, env=None):
    """Starts `command` with standard input closed and its output piped;
    under wine with the debug channel that shows wine's own start-up
    failure, so that finished_run can tell it."""
    if _under_wine():
        env = _wine_environment(env)
    return subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=tool_environment(env))


def finished_run(process, stdout, stderr):
    """The Run of a process started by start_process that has ended, wine's
    lines split off its stderr: wine_did_not_start(run) says whether it
    never ran."""
    run = Run(stdout, stderr, process.returncode, list(process.args), None)
    if _under_wine():
        _take_wine_lines(run)
    return run


class PipedSession:
    """A run of the tool whose standard input stays open, so that a test can
    wait for each prompt before it answers, and act in between (change the
    level, send a signal). Output is collected as it comes."""

    def __init__(self, args, cwd, stdin=subprocess.PIPE, env=None, preexec_fn=None, tool=None):
        self.command = tool_command(tool) + list(args)
        self.wine = _under_wine()
        if self.wine:
            env = _wine_environment(env)
        self.process = subprocess.Popen(
            self.command, cwd=cwd, stdin=stdin,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=tool_environment(env), preexec_fn=preexec_fn)
        # Remembered now, so that a test that fails while the session still
        # runs shows it too; finish() fills in the rest.
        self.run = _remember(Run(b"", b"", None, self.command, cwd, session=self))
        self._out = bytearray()
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._collect, daemon=True)
        self._reader.start()

    def _collect(self):
        while True:
            chunk = self.process.stdout.read1(65536)
            if not chunk:
                return
            with self._lock:
                self._out += chunk

    def shown(self):
        with self._lock:
            return self._out.decode("latin-1")

    def wait_for(self, text, timeout=10):
        """Waits until stdout holds `text` (from its start) and returns
        whether it came in time."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.shown():
                return True
            if self.process.poll() is not None and not self._reader.is_alive():
                return text in self.shown()
            time.sleep(0.005)
        return False

    def send(self, keys):
        self.process.stdin.write(keys)
        self.process.stdin.flush()

    def finish(self, timeout=30):
        """Closes the input and waits for the end; returns (exit code, stdout)."""
        if self.process.stdin is not None and not self.process.stdin.closed:
            try:
                self.process.stdin.close()
            except BrokenPipeError:
                pass
        try:
            code = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise
        self._reader.join(timeout)
        self.stderr = self.process.stderr.read()
        self.process.stderr.close()
        self.process.stdout.close()
        self.run.returncode = code
        with self._lock:
            self.run.stdout = bytes(self._out)
        self.run.stderr = self.stderr
        if self.wine:
            _take_wine_lines(self.run)
            self.stderr = self.run.stderr
        return code, self.shown()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.finish()


# ---- Per-test folder --------------------------------------------------------------

def _remove_tree(top):
    """Removes a test's folder, also where the test locked folders inside
    it on purpose. Only what lies inside `top` is ever unlocked: a failure
    on `top` itself must not open up (or lock) the folder it sits in."""
    top = os.path.abspath(top)

    def force(function, path, _exc_info):
        for target in (os.path.dirname(path), path):
            if os.path.abspath(target).startswith(top):
                try:
                    os.chmod(target, 0o700)
                except OSError:
                    pass
        function(path)
    shutil.rmtree(top, onerror=force)


@dataclass(frozen=True)
class Snapshot:
    data: bytes
    inode: int
    mtime_ns: int
    mode: int


OLD_TIME_NS = 1_000_000_000 * 10**9  # 2001: any rewrite gives a newer mtime


# unittest's own "no message" marker, so that a subtest named by its
# parameters alone is shown as unittest shows it.
_NO_MESSAGE = getattr(unittest.case, "_subtest_msg_sentinel", None)


def _note_runs(error, runs):
    """Adds the runs to the failure's report (3.11's exception notes are
    printed with the traceback, after the message)."""
    if not runs or not hasattr(error, "add_note"):
        return
    shown = runs[-5:]
    head = "the tool's runs in this %s" % ("case" if len(shown) == len(runs) else
                                           "case, the last %d of %d" % (len(shown), len(runs)))
    error.add_note(head + ":\n" + "\n".join(run.describe() for run in shown))


def _reporting_runs(method):
    @functools.wraps(method)
    def test(self, *args, **kwargs):
        try:
            return method(self, *args, **kwargs)
        except BaseException as error:
            if not isinstance(error, unittest.SkipTest):
                _note_runs(error, _runs[self._runs_reported:])
            raise
    return test


class ToolTestCase(unittest.TestCase):
    """A test with its own empty folder that is the tool's current folder.
    A failed test or subtest lists the runs of the tool it made."""

    maxDiff = None

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        for name, value in list(vars(cls).items()):
            if name.startswith("test") and callable(value):
                setattr(cls, name, _reporting_runs(value))

    def setUp(self):
        global _current_test
        _current_test = self.id()
        _runs.clear()
        self._runs_reported = 0
        self.dir = tempfile.mkdtemp(prefix="kadromix-e2e-")
        self.addCleanup(_remove_tree, self.dir)

    @contextlib.contextmanager
    def subTest(self, msg=_NO_MESSAGE, **params):
        with super().subTest(msg, **params):
            first = len(_runs)
            try:
                yield
            except BaseException as error:
                if not isinstance(error, unittest.SkipTest):
                    _note_runs(error, _runs[first:])
                    self._runs_reported = len(_runs)
                raise

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write(self, name, data, mode=None, folder=None):
        full = os.path.join(folder or self.dir, name)
        if os.path.isfile(full) and not os.path.islink(full):
            os.remove(full)  # an earlier case may have made it read-only
        with open(full, "wb") as out:
            out.write(data)
        if mode is not None:
            os.chmod(full, mode)
        return full

    def write_level(self, data, name="GAME01.DAT", mode=None, folder=None):
        full = self.write(name, data, mode, folder)
        # An old mtime makes a rewrite visible even on coarse clocks.
        os.utime(full, ns=(OLD_TIME_NS, OLD_TIME_NS))
        return full

    def read(self, *parts):
        with open(self.path(*parts), "rb") as src:
            return src.read()

    def snapshot(self, full):
        info = os.stat(full)
        mode = stat.S_IMODE(info.st_mode)
        if not os.access(full, os.R_OK):
            # A file locked against the tool is locked against us too when
            # we are not root; unlock it just for the look (mtime stays).
            os.chmod(full, mode | stat.S_IRUSR)
            try:
                with open(full, "rb") as src:
                    data = src.read()
            finally:
                os.chmod(full, mode)
        else:
            with open(full, "rb") as src:
                data = src.read()
        return Snapshot(data, info.st_ino, info.st_mtime_ns, mode)

    def run_here(self, args, keys=b"", **kwargs):
        kwargs.setdefault("cwd", self.dir)
        return run_tool(args, keys, **kwargs)

    # ---- Assertions shared by the test modules ----

    def assertTranscript(self, run, expected, code):
        """The whole of stdout byte for byte, then the exit code."""
        self.assertEqual(run.stdout.decode("latin-1"), expected,
                         "stderr: %r" % run.stderr)
        self.assertEqual(run.returncode, code, "stdout: %r" % run.stdout)

    def assertUntouched(self, full, before):
        """Not rewritten at all: same bytes, same file, same mtime."""
        after = self.snapshot(full)
        self.assertEqual(after.data, before.data, "level bytes changed")
        self.assertEqual(after.inode, before.inode, "level file was replaced")
        self.assertEqual(after.mtime_ns, before.mtime_ns, "level file was written")

    def assertNoTempFile(self, folder=None):
        folder = folder or self.dir
        left = [n for n in os.listdir(folder) if n.startswith(".") and TEMP_PREFIX in n]
        self.assertEqual(left, [], "temp file left in %s" % folder)

    def assertNoSectionFiles(self, folder=None):
        folder = folder or self.dir
        self.assertEqual(sorted(n for n in os.listdir(folder) if n in SECTION_NAMES), [])
