# test_terminal.py - the tool on a pseudo-terminal: keys without echo and
# without Enter, escape sequences as one ignored key, the Esc wait, the
# pause, and the terminal settings around key reads, signals and Ctrl-Z;
# the field editor's keys and the value prompts' typed, echoed words.
#
# Relies on pexpect and POSIX terminals (skipped elsewhere and when the tool
# runs behind KADROMIX_TOOL_PREFIX, whose terminal handling is another
# program's), on tcgetattr on the master side reporting the settings of the
# terminal, and on job_control_shell.py for stop/continue.
import io
import os
import signal
import sys
import termios
import time
import unittest

from kadromix_harness import (
    MENU, MENU_ESC, PAUSE, REWRITTEN, TOP_ESC, UNKNOWN, ToolTestCase, echo,
    level_image, started, tool_path, tool_prefix)
from records_fixture import LAYOUT, LAYOUT_NAME, read_unit, records_level
from test_edit import BANNER, UNCHANGED, top_menu, unit_menu, units_menu

try:
    import pexpect
except ImportError:  # reported by setUpModule
    pexpect = None

ESC = b"\x1b"
LEVEL = "GAME01.DAT"
JOB_SHELL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "job_control_shell.py")
WAIT = 10        # seconds for anything that should simply happen
QUIET = 0.6      # seconds of silence that show a key was ignored
PROMPT_ESC = 0.6  # a lone Esc waits ~100 ms for a follower; the rest is slack for a busy machine
SPLIT_GAP = 0.02  # seconds between the bytes of one escape sequence that arrives in pieces
FOLLOWER_WAIT = 0.1  # seconds the tool waits after an Esc for the rest of a sequence
SPLIT_TRIES = 3

# Read before the tool starts: the shell's read builtin does not touch the
# terminal, so the settings seen meanwhile are the untouched ones.
GATE = ["/bin/sh", "-c", 'IFS= read -r go; exec "$0" "$@"']

FUNCTION_KEYS = [
    ("up arrow", b"\x1b[A"),
    ("F1 as SS3", b"\x1bOP"),
    ("F5", b"\x1b[15~"),
    ("Insert", b"\x1b[2~"),  # its "2" would be a digit at both prompts
    ("shift+up", b"\x1b[1;2A"),
    ("Linux console F1", b"\x1b[[A"),
]


def setUpModule():
    if os.name != "posix":
        raise unittest.SkipTest("pseudo-terminals need POSIX")
    if tool_prefix():
        raise unittest.SkipTest(
            "KADROMIX_TOOL_PREFIX is set: the terminal belongs to the prefix command")
    if pexpect is None:
        raise unittest.SkipTest("pexpect is not installed")


def crlf(text):
    # The terminal's output processing turns each "\n" into "\r\n".
    return text.replace("\n", "\r\n").encode("latin-1")


class Terminal:
    """One run of the tool on its own pseudo-terminal, every byte it shows
    kept in order."""

    def __init__(self, test, launcher, cwd=None):
        self.test = test
        self.shown = io.BytesIO()
        self.child = pexpect.spawn(launcher[0], launcher[1:], cwd=cwd or test.dir,
                                   timeout=WAIT, logfile=None)
        self.child.logfile_read = self.shown
        test.addCleanup(self.close)
        self.before = termios.tcgetattr(self.child.child_fd)
        self.child.send(b"\n")  # lets the launcher start the tool

    def close(self):
        if self.child.isalive():
            self.child.kill(signal.SIGKILL)
        self.child.close(force=True)

    def hang_up(self):
        """Closes our side of the terminal, as closing a terminal window
        does; the terminal is gone afterwards, settings and all."""
        self.child.ptyproc.fileobj.close()

    def attrs(self):
        return termios.tcgetattr(self.child.child_fd)

    def expect(self, text, timeout=WAIT):
        self.child.expect_exact(crlf(text), timeout=timeout)

    def send(self, keys):
        self.child.send(keys)

    def wait_for_key_read(self):
        """Waits until the tool has the terminal in key mode, and checks that
        only canonical mode and echo were switched off for it."""
        deadline = time.monotonic() + WAIT
        while self.attrs()[3] & termios.ICANON:
            if time.monotonic() > deadline:
                self.test.fail("the tool never switched the terminal to key mode")
            time.sleep(0.01)
        now, then = self.attrs(), self.before
        self.test.assertEqual(now[:3], then[:3], "iflag/oflag/cflag changed")
        self.test.assertEqual(now[3], then[3] & ~(termios.ICANON | termios.ECHO))
        self.test.assertEqual(now[4:6], then[4:6], "speeds changed")
        skip = {termios.VMIN, termios.VTIME}
        self.test.assertEqual([c for i, c in enumerate(now[6]) if i not in skip],
                              [c for i, c in enumerate(then[6]) if i not in skip])

    def assertQuiet(self):
        """Nothing shown for a while and the tool still waiting."""
        self.child.expect(pexpect.TIMEOUT, timeout=QUIET)
        self.test.assertEqual(self.child.before, b"", "output for an ignored key")
        self.test.assertTrue(self.child.isalive(), "the tool ended")

    def finish(self):
        self.child.expect(pexpect.EOF)
        self.child.wait()
        return self.attrs()

    def shown_text(self):
        """What the tool showed, with the terminal's line endings undone and
        without the echo of the launcher's Enter."""
        shown = self.shown.getvalue()
        self.test.assertTrue(shown.startswith(b"\r\n"), shown)
        return shown[2:].replace(b"\r\n", b"\n").decode("latin-1")

    def assertShown(self, text):
        # The first line is the terminal echoing the launcher's Enter.
        self.test.assertEqual(self.shown.getvalue(), b"\r\n" + crlf(text))


class TerminalTestCase(ToolTestCase):
    def setUp(self):
        super().setUp()
        self.image = level_image()
        self.level = self.write_level(self.image)
        self.untouched = self.snapshot(self.level)

    def start(self):
        term = Terminal(self, GATE + [tool_path(), LEVEL])
        term.expect(started())
        term.wait_for_key_read()
        return term

    def to_menu(self, term):
        term.send(b"1")
        term.expect(echo(1) + MENU)
        term.wait_for_key_read()

    def assertEndedWell(self, term, shown):
        after = term.finish()
        self.assertEqual(after, term.before, "terminal settings not restored")
        self.assertEqual((term.child.exitstatus, term.child.signalstatus), (0, None))
        term.assertShown(shown)
        self.assertNoTempFile()


class KeyReadingTest(TerminalTestCase):
    def test_a_whole_session_without_echo_or_enter(self):
        term = self.start()
        term.send(b"3")
        term.assertQuiet()
        term.send(b"1")
        term.expect(echo(1) + MENU)
        term.wait_for_key_read()
        term.send(b"9")
        term.expect(echo(9) + UNKNOWN + MENU)
        term.wait_for_key_read()
        term.send(ESC)
        term.expect(MENU_ESC + REWRITTEN + PAUSE)
        term.wait_for_key_read()
        term.assertQuiet()  # the pause really waits for its key
        term.send(b"x")
        self.assertEndedWell(
            term, started() + echo(1) + MENU + echo(9) + UNKNOWN + MENU + MENU_ESC
            + REWRITTEN + PAUSE + "\n")
        self.assertEqual(self.read(LEVEL), self.image)

    def test_function_keys_are_one_ignored_key(self):
        # At the top the key comes alone; at the menu a digit follows in the
        # same burst and must still count as a key of its own.
        for name, sequence in FUNCTION_KEYS:
            with self.subTest(name):
                term = self.start()
                term.send(sequence)
                term.assertQuiet()
                self.to_menu(term)
                term.send(sequence)
                term.assertQuiet()
                term.send(sequence + b"5")
                term.expect(echo(5) + UNKNOWN + MENU)
                term.wait_for_key_read()
                term.send(ESC)
                term.expect(MENU_ESC + REWRITTEN + PAUSE)
                term.wait_for_key_read()
                term.send(b"q")
                self.assertEndedWell(
                    term, started() + echo(1) + MENU + echo(5) + UNKNOWN + MENU
                    + MENU_ESC + REWRITTEN + PAUSE + "\n")

    def test_lone_esc_is_answered_promptly(self):
        with self.subTest("top prompt"):
            term = self.start()
            term.send(ESC)
            term.expect(TOP_ESC, timeout=PROMPT_ESC)
            self.assertEndedWell(term, started() + TOP_ESC)
            self.assertUntouched(self.level, self.untouched)
        with self.subTest("section menu"):
            term = self.start()
            self.to_menu(term)
            term.send(ESC)
            term.expect(MENU_ESC, timeout=PROMPT_ESC)
            term.expect(REWRITTEN + PAUSE)
            term.send(b"q")
            self.assertEndedWell(
                term, started() + echo(1) + MENU + MENU_ESC + REWRITTEN + PAUSE + "\n")

    def test_escape_sequence_arriving_in_pieces_is_one_key(self):
        # A slow link (ssh, a serial line) may hand over an arrow key's bytes
        # a few milliseconds apart: still one ignored key, never an Esc.
        for name, sequence in [("up arrow", b"\x1b[A"), ("F5", b"\x1b[15~")]:
            with self.subTest(name):
                for attempt in range(1, SPLIT_TRIES + 1):
                    term = self.start()
                    gaps = []
                    for byte in sequence:
                        sent = time.monotonic()
                        term.send(bytes([byte]))
                        time.sleep(SPLIT_GAP)
                        gaps.append(time.monotonic() - sent)
                    # A machine busy enough to stretch a 20 ms pause past the
                    # tool's wait for a follower sent a lone Esc instead: that
                    # round tests nothing, and only that is run again.
                    if max(gaps[:-1]) < FOLLOWER_WAIT * 0.8 or attempt == SPLIT_TRIES:
                        break
                    print("\ntest_terminal: the pieces went %.0f ms apart, not %.0f (try %d of %d); again"
                          % (max(gaps[:-1]) * 1000, SPLIT_GAP * 1000, attempt, SPLIT_TRIES), file=sys.stderr)
                    term.close()
                term.assertQuiet()
                term.send(ESC)
                term.expect(TOP_ESC, timeout=PROMPT_ESC)
                self.assertEndedWell(term, started() + TOP_ESC)

    def test_esc_then_a_quick_key(self):
        # Esc leaves the menu and the key that came with it answers the
        # pause: the run ends without another key.
        for name, follower in [("digit", b"2"), ("letter", b"x"), ("Esc", ESC)]:
            with self.subTest(name):
                term = self.start()
                self.to_menu(term)
                term.send(ESC + follower)
                self.assertEndedWell(
                    term, started() + echo(1) + MENU + MENU_ESC + REWRITTEN + PAUSE + "\n")
                self.assertEqual(self.read(LEVEL), self.image)


PROMPTS = ["top", "menu", "pause"]


class SignalTest(TerminalTestCase):
    def go_to(self, term, prompt):
        if prompt == "menu":
            self.to_menu(term)
        elif prompt == "pause":
            term.send(b"2")
            term.expect(echo(2) + REWRITTEN + PAUSE)
            term.wait_for_key_read()

    def test_terminating_signals_restore_the_terminal(self):
        ways = [
            ("Ctrl-C", signal.SIGINT, lambda term: term.child.sendintr()),
            ("SIGTERM", signal.SIGTERM, lambda term: term.child.kill(signal.SIGTERM)),
            ("SIGHUP", signal.SIGHUP, lambda term: term.child.kill(signal.SIGHUP)),
        ]
        for name, number, deliver in ways:
            for prompt in PROMPTS:
                with self.subTest(name, prompt=prompt):
                    self.write_level(self.image)
                    before = self.snapshot(self.level)
                    term = self.start()
                    self.go_to(term, prompt)
                    deliver(term)
                    after = term.finish()
                    self.assertEqual(term.child.signalstatus, number)
                    self.assertEqual(after, term.before, "terminal settings not restored")
                    if prompt == "pause":
                        self.assertEqual(self.read(LEVEL), self.image)
                    else:
                        self.assertUntouched(self.level, before)
                    self.assertNoTempFile()
                    self.assertNoSectionFiles()


class StopContinueTest(TerminalTestCase):
    def wait_for_log(self, log, line):
        deadline = time.monotonic() + WAIT
        while True:
            if os.path.exists(log):
                with open(log) as src:
                    lines = src.read().splitlines()
                if line in lines:
                    return lines
            if time.monotonic() > deadline:
                self.fail("job log never said %r" % line)
            time.sleep(0.02)

    def test_ctrl_z_then_fg(self):
        ways = [
            ("Ctrl-Z typed", lambda term, pid: term.send(b"\x1a")),
            ("SIGTSTP sent", lambda term, pid: os.kill(pid, signal.SIGTSTP)),
        ]
        for name, stop in ways:
            for prompt in ["top", "menu"]:
                with self.subTest(name, prompt=prompt):
                    log = self.path("job-%s-%s.log" % (prompt, name[0:2]))
                    term = Terminal(self, [sys.executable, JOB_SHELL, log, tool_path(), LEVEL])
                    term.expect(started())
                    term.wait_for_key_read()
                    pid = self.tool_pid(log)
                    shown = started()
                    if prompt == "menu":
                        self.to_menu(term)
                        shown += echo(1) + MENU
                    stop(term, pid)
                    self.wait_for_log(log, "stopped")
                    self.assertEqual(term.attrs(), term.before,
                                     "terminal left in key mode while stopped")
                    os.kill(pid, signal.SIGCONT)
                    self.wait_for_log(log, "continued")
                    term.wait_for_key_read()
                    term.send(b"2" if prompt == "top" else b"9")
                    if prompt == "top":
                        term.expect(echo(2) + REWRITTEN + PAUSE)
                        shown += echo(2) + REWRITTEN + PAUSE
                    else:
                        term.expect(echo(9) + UNKNOWN + MENU)
                        term.wait_for_key_read()
                        term.send(ESC)
                        term.expect(MENU_ESC + REWRITTEN + PAUSE)
                        shown += echo(9) + UNKNOWN + MENU + MENU_ESC + REWRITTEN + PAUSE
                    term.wait_for_key_read()
                    term.send(b"q")
                    after = term.finish()
                    self.wait_for_log(log, "exit 0")
                    self.assertEqual(after, term.before, "terminal settings not restored")
                    term.assertShown(shown + "\n")
                    self.assertEqual(self.read(LEVEL), self.image)
                    self.assertNoTempFile()

    def tool_pid(self, log):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if os.path.exists(log):
                with open(log) as src:
                    for line in src.read().splitlines():
                        if line.startswith("pid "):
                            return int(line[4:])
            time.sleep(0.02)
        self.fail("job log never gave the tool's pid")


class FieldEditorTerminalTest(TerminalTestCase):
    """--edit on a terminal: menus answered by single keys, a value typed
    as a line the terminal echoes, an out-of-range one asked again."""

    def setUp(self):
        super().setUp()
        self.write(LAYOUT_NAME, LAYOUT.encode())
        self.image = records_level()
        self.level = self.write_level(self.image)
        self.untouched = self.snapshot(self.level)

    def start_editor(self):
        term = Terminal(self, GATE + [tool_path(), "--edit", "-L", LAYOUT_NAME, LEVEL])
        term.expect(BANNER + top_menu(self.image))
        term.wait_for_key_read()
        return term

    def test_a_field_changed_with_a_value_asked_again(self):
        term = self.start_editor()
        term.send(b"2")
        term.expect("2\n" + units_menu(1))
        term.wait_for_key_read()
        term.send(b"1")
        term.expect("1\n" + unit_menu(0))
        term.wait_for_key_read()
        term.send(b"4")
        term.expect("4\n\nunits[0].hp = 100 (u2le, valid ..1000, 2 bytes at 10, section 2 at 2)\n"
                    "Enter new value (0..1000):")
        term.send(b"2000\r")
        # The terminal echoes the line typed; the prompt asks again in its words.
        term.expect("2000\n\nValue 2000 out of range, ignored.\nEnter new value (0..1000):")
        term.send(b"500\r")
        term.expect("500\n\nValue 500 accepted.\n" + unit_menu(0, dict(read_unit(self.image, 0), hp=500)))
        for shown in (units_menu(1), top_menu(self.image)):
            term.wait_for_key_read()
            term.send(ESC)
            term.expect(shown)
        term.wait_for_key_read()
        term.send(ESC)
        term.expect('\n\nLevel file "GAME01.DAT" has been rewritten, 1 field changed.\n')
        after = term.finish()
        self.assertEqual(after, term.before, "terminal settings not restored")
        self.assertEqual((term.child.exitstatus, term.child.signalstatus), (0, None))
        self.assertEqual(read_unit(self.read(LEVEL), 0)["hp"], 500)
        self.assertEqual(self.read(LEVEL), records_level(0, {(0, "hp"): 500}))
        self.assertNoTempFile()

    def test_esc_without_a_change_leaves_the_level_untouched(self):
        term = self.start_editor()
        term.send(b"2")
        term.expect("2\n" + units_menu(1))
        term.wait_for_key_read()
        term.send(ESC)
        term.expect(top_menu(self.image))
        term.wait_for_key_read()
        term.send(ESC)
        term.expect(UNCHANGED)
        after = term.finish()
        self.assertEqual(after, term.before, "terminal settings not restored")
        self.assertEqual((term.child.exitstatus, term.child.signalstatus), (0, None))
        self.assertUntouched(self.level, self.untouched)


if __name__ == "__main__":
    unittest.main()
