# test_windows_console.py - the Windows build's console path, driven under
# wine: key presses put into a real console (no pipe), the screen read back,
# the level's bytes, the section files and the exit code checked. One table
# of key scripts.
#
# Relies on KADROMIX_CONSOLE_DRIVER naming the cross-built console driver
# (tests/windows/console_driver.cpp, which says what a script can do) and
# on script(1): wine gives a process a console only on a terminal, so each
# case runs as `script -qec "wine driver.exe ..." /dev/null`. The driver
# shares the console with the tool, so most cases are runs from an existing
# console, where no ending may pause on its own; in the "own console" ones
# the driver leaves the console, and every ending must pause once. Without
# the driver, or for another build than the Windows one, the module skips
# itself.
import os
import shlex
import shutil
import subprocess
import sys
import unittest
from dataclasses import dataclass, field
from typing import Optional

from kadromix_harness import (
    LEVEL_SIZE, MENU, MENU_ESC, OLD_TIME_NS, PAUSE, SECTION_NAMES, TOP_ESC,
    CANNOT_OPEN, BANNER, WINE_START_FAILURE, WINE_START_TRIES, ToolTestCase, echo, finished,
    level_image, load_rows, rewrite_refused, save_rows, section_of, started, tool_path)

LEVEL = "GAME01.DAT"
IMAGE = level_image()
OTHER = level_image(family=4)
CTRL_C_EXIT = 0xC000013A

# One key press as the driver takes it: virtual key, scan code, character,
# control key state.
ENHANCED = 0x100
LEFT_ALT = 0x2
LEFT_CTRL = 0x8


def key(vk, scan, char, state=0):
    return "%d,%d,%d,%d" % (vk, scan, char, state)


def digit(d):
    return key(0x30 + d, 1 + d if d else 11, 0x30 + d)


ESC = key(0x1B, 0x01, 27)
ENTER = key(0x0D, 0x1C, 13)
LETTER_Q = key(0x51, 0x10, ord("q"))
UP = key(0x26, 0x48, 0, ENHANCED)
DOWN = key(0x28, 0x50, 0, ENHANCED)
LEFT = key(0x25, 0x4B, 0, ENHANCED)
RIGHT = key(0x27, 0x4D, 0, ENHANCED)
HOME = key(0x24, 0x47, 0, ENHANCED)
END = key(0x23, 0x4F, 0, ENHANCED)
F1 = key(0x70, 0x3B, 0)
ALT_UP = key(0x26, 0x48, 0, ENHANCED | LEFT_ALT)
ALT_RIGHT = key(0x27, 0x4D, 0, ENHANCED | LEFT_ALT)
SHIFT = key(0x10, 0x2A, 0, 0x10)
CTRL_C_KEY = key(0x43, 0x2E, 3, LEFT_CTRL)
# Characters whose code in the console's code page (437/850) was read as
# end of input (0xFF: the no-break space) or as the lead of a two-code key
# (0xE0: alpha in 437); and U+00FF and U+00E0 themselves.
NBSP = key(0, 0, 0xA0)
Y_DIAERESIS = key(0, 0, 0xFF)
A_GRAVE = key(0, 0, 0xE0)
ALPHA = key(0, 0, 0x3B1)

# Ignored at both prompts; the digits 3 to 9 are ignored at the top only.
IGNORED_KEYS = [UP, DOWN, LEFT, RIGHT, ALT_UP, ALT_RIGHT, HOME, END, F1, SHIFT,
                ENTER, LETTER_Q, digit(0), NBSP, Y_DIAERESIS, A_GRAVE, ALPHA]

UNTOUCHED, SAME_BYTES, IMPORTED = "untouched", "rewritten with the same bytes", "imported"


def wait(text, times=1):
    return "wait %d %s" % (times, text.replace("\n", "\\n"))


def keys(*presses):
    return "keys " + " ".join(presses)


def alive(ms=300):
    return "alive %d" % ms


TOP = wait("Enter player number:")
AT_MENU = wait("Select what to edit:")
AT_PAUSE = wait(PAUSE.rstrip())


@dataclass(frozen=True)
class Case:
    name: str
    script: tuple
    screen: str          # the whole transcript the screen must show
    code: int
    level: str           # UNTOUCHED, SAME_BYTES or IMPORTED
    args: tuple = (LEVEL,)
    sections: Optional[bytes] = None  # the image the section files must hold afterwards
    files: dict = field(default_factory=dict)
    read_only: bool = False  # the level without write permission
    alone: bool = False      # the driver leaves the console: the tool is its only process


PAUSED = finished()

CASES = [
    Case("esc at the top prompt", (TOP, keys(ESC)), started() + TOP_ESC, 0, UNTOUCHED),
    Case("ignored keys, then 2: no echo, and the pause waits",
         (TOP, keys(*IGNORED_KEYS, digit(3), digit(9)), alive(), keys(digit(2)), AT_PAUSE, alive(), keys(LETTER_Q)),
         started() + echo(2) + PAUSED, 0, SAME_BYTES),
    Case("ignored keys at the section menu, then esc",
         (TOP, keys(digit(1)), AT_MENU, keys(*IGNORED_KEYS), alive(), keys(ESC), AT_PAUSE,
          keys(ESC)),
         started() + echo(1) + MENU + MENU_ESC + PAUSED, 0, SAME_BYTES),
    Case("char 0xFF typed alone is no end of input",
         (TOP, keys(Y_DIAERESIS), alive(), keys(ESC)), started() + TOP_ESC, 0, UNTOUCHED),
    Case("no-break space typed alone is no end of input",
         (TOP, keys(NBSP), alive(), keys(ESC)), started() + TOP_ESC, 0, UNTOUCHED),
    Case("char 0xE0 with 2 already waiting keeps the 2",
         (TOP, keys(A_GRAVE, digit(2)), AT_PAUSE, keys(digit(2))),
         started() + echo(2) + PAUSED, 0, SAME_BYTES),
    Case("alpha with 2 already waiting keeps the 2",
         (TOP, keys(ALPHA, digit(2)), AT_PAUSE, keys(digit(2))),
         started() + echo(2) + PAUSED, 0, SAME_BYTES),
    Case("arrow with esc already waiting keeps the esc",
         (TOP, keys(UP, ESC)), started() + TOP_ESC, 0, UNTOUCHED),
    Case("export through the menu",
         (TOP, keys(digit(1)), AT_MENU, keys(digit(1)), wait("Select what to edit:", 2), keys(ESC),
          AT_PAUSE, keys(ENTER)),
         started() + echo(1) + MENU + echo(1) + save_rows() + MENU + MENU_ESC + PAUSED, 0,
         SAME_BYTES, sections=IMAGE),
    Case("import through the menu",
         (TOP, keys(digit(1)), AT_MENU, keys(digit(2)), wait("Select what to edit:", 2), keys(ESC),
          AT_PAUSE, keys(ENTER)),
         started() + echo(1) + MENU + echo(2) + load_rows() + MENU + MENU_ESC + PAUSED, 0,
         IMPORTED, sections=OTHER,
         files={name: section_of(OTHER, row) for row, name in enumerate(SECTION_NAMES)}),
    Case("ctrl-c at the top prompt", (TOP, "ctrlc"), started(), CTRL_C_EXIT, UNTOUCHED),
    Case("ctrl-c typed as a key at the top prompt", (TOP, keys(CTRL_C_KEY)), started(),
         CTRL_C_EXIT, UNTOUCHED),
    Case("ctrl-c at the section menu", (TOP, keys(digit(1)), AT_MENU, "ctrlc"),
         started() + echo(1) + MENU, CTRL_C_EXIT, UNTOUCHED),
    Case("ctrl-c at the section menu after an import",
         (TOP, keys(digit(1)), AT_MENU, keys(digit(2)), wait("Select what to edit:", 2), "ctrlc"),
         started() + echo(1) + MENU + echo(2) + load_rows() + MENU, CTRL_C_EXIT, UNTOUCHED,
         files={name: section_of(OTHER, row) for row, name in enumerate(SECTION_NAMES)}),
    Case("ctrl-c at the pause, after the rewrite",
         (TOP, keys(digit(2)), AT_PAUSE, "ctrlc"),
         started() + echo(2) + PAUSED[:-1], CTRL_C_EXIT, SAME_BYTES),
    Case("missing level: no pause in a shared console", (wait("Cannot open"),),
         BANNER + CANNOT_OPEN, 1, UNTOUCHED, args=("MISSING.DAT",)),
    Case("no level given: no pause in a shared console", (wait("kadromix <levfile>"),),
         BANNER + "Not enought parameters.\nUsage:\n  kadromix <levfile>\n", 1, UNTOUCHED, args=()),
    Case("usage error of a batch form: no pause in a shared console", (wait("--help"),),
         "kadromix: --export needs at least one level file\nTry 'kadromix --help' for more information.\n",
         2, UNTOUCHED, args=("--export",)),
    # The driver leaves the console once the tool waits, as if the tool had
    # been started from Explorer with a console of its own.
    Case("own console: esc at the top pauses, and the pause waits",
         (TOP, "detach", keys(ESC), AT_PAUSE, alive(), keys(LETTER_Q)),
         started() + TOP_ESC + PAUSE, 0, UNTOUCHED, alone=True),
    Case("own console: a refused rewrite pauses",
         (TOP, "detach", keys(digit(2)), AT_PAUSE, alive(), keys(ENTER)),
         started() + echo(2) + rewrite_refused(LEVEL, "the file is read-only") + PAUSE, 1, UNTOUCHED,
         read_only=True, alone=True),
    Case("own console: the rewrite's own pause is the only one",
         (TOP, "detach", keys(digit(2)), AT_PAUSE, keys(ENTER)),
         started() + echo(2) + PAUSED, 0, SAME_BYTES, alone=True),
]


def setUpModule():
    if not tool_path().lower().endswith(".exe"):
        raise unittest.SkipTest("the tool under test is not the Windows build")
    if not os.environ.get("KADROMIX_CONSOLE_DRIVER"):
        raise unittest.SkipTest("KADROMIX_CONSOLE_DRIVER does not name the console driver")
    if shutil.which("script") is None or shutil.which("wine") is None:
        raise unittest.SkipTest("needs script(1) and wine to give the tool a console")


def windows_name(path):
    """A host path as wine names it: drive Z: is the root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def screen_of(transcript):
    """What a transcript leaves on the screen: its lines without trailing
    blanks, as the driver reads them back."""
    return "\n".join(line.rstrip(" ") for line in transcript.split("\n")).rstrip("\n")


class ConsoleRun:
    def __init__(self, code, restored, screen, failure):
        self.code = code
        self.restored = restored
        self.screen = screen
        self.failure = failure


# Wine's failed start-up (see kadromix_harness.py) of the driver or of the
# tool it starts: with err+virtual on, wine prints its one line and the
# tool never ran (nothing on the console), so the case is run again;
# anything else is the case's result.
START_FAILURE_TEXT = WINE_START_FAILURE.decode("ascii").strip()


def drive_once(folder, script, args):
    script_path = os.path.join(folder, "..", "script.txt")
    report_path = os.path.join(folder, "..", "report.txt")
    with open(script_path, "w", encoding="utf-8") as out:
        out.write("\n".join(script) + "\n")
    if os.path.exists(report_path):
        os.remove(report_path)
    command = ["wine", os.environ["KADROMIX_CONSOLE_DRIVER"], windows_name(report_path),
               windows_name(script_path), windows_name(folder), windows_name(tool_path())] + list(args)
    env = dict(os.environ, LC_ALL="C.UTF-8", WINEDEBUG="-all,err+virtual")
    terminal = subprocess.run(["script", "-qec", shlex.join(command), "/dev/null"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60, env=env)
    shown = terminal.stdout.decode("utf-8", "replace").replace("\r", "").strip()
    if not os.path.exists(report_path):
        if shown == START_FAILURE_TEXT:
            return None
        raise AssertionError("the console driver wrote no report; the terminal showed: %r" % shown)
    with open(report_path, encoding="utf-8") as report:
        lines = report.read().split("\n")
    head, screen = lines[:lines.index("screen")], "\n".join(lines[lines.index("screen") + 1:])
    if head and head[0].startswith("failed "):
        run = ConsoleRun(None, None, screen.rstrip("\n"), head[0])
    else:
        code = int(head[0].split()[1])
        restored = {"yes": True, "no": False, "unknown": None}[head[1].split()[-1]]
        run = ConsoleRun(code, restored, screen.rstrip("\n"), None)
    # Wine writes its line to the tool's unix stderr, the terminal, which the
    # console may or may not show as well; the tool itself showed nothing.
    if run.code in (1, None) and run.screen.strip() in ("", START_FAILURE_TEXT) and START_FAILURE_TEXT in shown:
        return None
    return run


def drive(folder, script, args):
    """Runs the tool in `folder` on a console under wine, playing `script`."""
    for attempt in range(1, WINE_START_TRIES + 1):
        run = drive_once(folder, script, args)
        if run is not None:
            return run
        print("\ntest_windows_console: wine did not start the driver or the tool (try %d of %d, "
              "wine said: %s); running the case again" % (attempt, WINE_START_TRIES, START_FAILURE_TEXT),
              file=sys.stderr, flush=True)
    raise AssertionError("wine failed to start the driver or the tool %d times in a row: %s"
                         % (WINE_START_TRIES, START_FAILURE_TEXT))


class ConsoleKeysTest(ToolTestCase):
    def test_key_scripts(self):
        names = [case.name for case in CASES]
        self.assertEqual(len(names), len(set(names)), "case names must be unique")
        for number, case in enumerate(CASES, 1):
            with self.subTest(case.name):
                self.check(number, case)

    def check(self, number, case):
        folder = os.path.join(self.dir, "case%02d" % number, "run")
        os.makedirs(folder)
        level = os.path.join(folder, LEVEL)
        with open(level, "wb") as out:
            out.write(IMAGE)
        os.utime(level, ns=(OLD_TIME_NS, OLD_TIME_NS))
        if case.read_only:
            os.chmod(level, 0o444)
        for name, data in case.files.items():
            with open(os.path.join(folder, name), "wb") as out:
                out.write(data)
        before = os.stat(level)
        before_files = set(os.listdir(folder))

        run = drive(folder, case.script, case.args)
        self.assertIsNone(run.failure, "%s; screen:\n%s" % (run.failure, run.screen))
        self.assertEqual(run.screen, screen_of(case.screen))
        self.assertEqual(run.code, case.code)
        if not case.alone:
            self.assertTrue(run.restored, "the console's mode or code page was not put back")

        after = os.stat(level)
        with open(level, "rb") as src:
            data = src.read()
        if case.level == UNTOUCHED:
            self.assertEqual(data, IMAGE)
            self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
        else:
            self.assertEqual(data, OTHER if case.level == IMPORTED else IMAGE)
            self.assertNotEqual(after.st_mtime_ns, before.st_mtime_ns, "the level was not rewritten")
        expected_files = before_files | (set(SECTION_NAMES) if case.sections is not None else set())
        self.assertEqual(set(os.listdir(folder)), expected_files, "stray or missing files")
        if case.sections is not None:
            for row, name in enumerate(SECTION_NAMES):
                with open(os.path.join(folder, name), "rb") as src:
                    self.assertEqual(src.read(), section_of(case.sections, row), name)


if __name__ == "__main__":
    unittest.main()
