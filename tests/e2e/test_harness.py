# test_harness.py - the harness's own decisions that a CI run depends on:
# which runs under wine are wine failing to start the process (and only
# those are run again), how wine's lines are told from the tool's stderr,
# and that a failed case reports its runs.
#
# Relies on: the native tool (KADROMIX_TOOL) to stand behind a stand-in
# "wine" script, which fails the way wine does when its start-up fails, as
# many times as a counter file says, and then runs the tool.
import io
import os
import unittest
from contextlib import redirect_stderr
from unittest import mock

import kadromix_harness as harness
from kadromix_harness import WINE_START_FAILURE, Run, ToolTestCase, tool_path

TOOL_ERROR = b"kadromix: missing.dat: cannot open: No such file or directory\n"


def run_of(code, stdout=b"", stderr=b"", wine_log=b""):
    return Run(stdout, stderr, code, ["wine", "kadromix.exe"], "/", wine_log)


class StartFailureSignatureTest(unittest.TestCase):
    def test_which_runs_are_wine_not_starting(self):
        cases = [
            ("wine's start-up failure", run_of(1, wine_log=WINE_START_FAILURE), True),
            ("the same with a thread id, as under tracing",
             run_of(1, wine_log=b"0024:" + WINE_START_FAILURE), True),
            ("the same among trace lines",
             run_of(1, wine_log=b"0024:trace:process:x\n" + WINE_START_FAILURE + b"0024:trace:seh:y\n"), True),
            ("no wine line: cannot be told from a tool that exited quietly", run_of(1), False),
            ("the tool printed something", run_of(1, stdout=b"\nBullfrog", wine_log=WINE_START_FAILURE), False),
            ("the tool's own error beside it", run_of(1, stderr=TOOL_ERROR, wine_log=WINE_START_FAILURE), False),
            ("another exit code", run_of(0, wine_log=WINE_START_FAILURE), False),
            ("killed", run_of(-9, wine_log=WINE_START_FAILURE), False),
            ("another wine error", run_of(1, wine_log=b"err:virtual:virtual_init failed\n"), False),
            ("a second wine error beside it",
             run_of(1, wine_log=WINE_START_FAILURE + b"err:module:x failed\n"), False),
        ]
        for name, run, expected in cases:
            with self.subTest(name):
                self.assertEqual(harness.wine_did_not_start(run), expected)

    def test_wine_lines_are_split_from_the_tools_own(self):
        stderr = (b"0024:trace:loaddll:build_module Loaded L\"kadromix.exe\"\n" + TOOL_ERROR
                  + WINE_START_FAILURE + b"0024:0028:err:seh:x y\n" + b"kadromix: err:virtual:not wine\n")
        own, wine = harness.split_wine_lines(stderr)
        self.assertEqual(own, TOOL_ERROR + b"kadromix: err:virtual:not wine\n")
        self.assertEqual(wine, b"0024:trace:loaddll:build_module Loaded L\"kadromix.exe\"\n"
                         + WINE_START_FAILURE + b"0024:0028:err:seh:x y\n")


# Fails as wine does when its start-up fails while the counter file holds a
# number above 0 (counting it down), then runs the rest of its command line.
# Every start is logged. Under a name starting with "wine", as the harness
# recognises wine by.
STAND_IN = """#!/bin/sh
echo start >>"$STAND_IN_DIR/starts"
left=$(cat "$STAND_IN_DIR/fail")
if [ "$left" -gt 0 ]; then
    echo $((left - 1)) >"$STAND_IN_DIR/fail"
    printf '%s' "$STAND_IN_LINE" >&2
    exit 1
fi
exec "$@"
"""


class RetryTest(ToolTestCase):
    def setUp(self):
        super().setUp()
        self.stand_in = self.write("wine-stand-in", STAND_IN.encode(), mode=0o755)

    def run_failing(self, failures, line=WINE_START_FAILURE, args=("--version",)):
        self.write("fail", b"%d\n" % failures)
        environment = {"KADROMIX_TOOL_PREFIX": self.stand_in, "STAND_IN_DIR": self.dir,
                       "STAND_IN_LINE": line.decode(), "KADROMIX_TOOL": tool_path()}
        said = io.StringIO()
        with mock.patch.dict(os.environ, environment), redirect_stderr(said):
            run = self.run_here(list(args))
        starts = self.read("starts").count(b"start\n")
        return run, starts, said.getvalue()

    def test_only_wine_start_failures_are_run_again(self):
        version = b"kadromix "
        cases = [
            # name, failures before a start succeeds, line wine prints, starts, exit code
            ("starts at once", 0, WINE_START_FAILURE, 1, 0),
            ("wine fails once", 1, WINE_START_FAILURE, 2, 0),
            ("wine fails twice", 2, WINE_START_FAILURE, 3, 0),
            ("wine fails every time: the last try goes to the test", 5, WINE_START_FAILURE, 3, 1),
            ("exit 1 with no wine line is not retried", 1, b"", 1, 1),
            ("exit 1 with another message is not retried", 1, b"kadromix: x: no\n", 1, 1),
        ]
        for name, failures, line, starts, code in cases:
            with self.subTest(name):
                if os.path.exists(self.path("starts")):
                    os.remove(self.path("starts"))
                run, started, said = self.run_failing(failures, line)
                self.assertEqual(started, starts)
                self.assertEqual(run.returncode, code)
                retried = said.count("kadromix_harness: wine did not start the tool")
                self.assertEqual(retried, starts - 1, said)
                if code == 0:
                    self.assertTrue(run.stdout.startswith(version), run.stdout)
                if code == 0 and starts > 1:
                    self.assertIn("wine said: " + WINE_START_FAILURE.decode().strip(), said)
                    self.assertIn(tool_path(), said)

    def test_a_failed_case_lists_its_runs(self):
        run, _, _ = self.run_failing(0, args=("--no-such-option",))
        error = AssertionError("for the look")
        harness._note_runs(error, [run])
        note = "\n".join(error.__notes__)
        for text in ("exit code: 2", "--no-such-option", "stdout (0 bytes): b''",
                     "unknown option", self.stand_in, "in: " + self.dir):
            self.assertIn(text, note)


if __name__ == "__main__":
    unittest.main()
