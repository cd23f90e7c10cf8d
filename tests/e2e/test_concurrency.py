# test_concurrency.py - many kadromix runs rewriting one level at the same
# time, batch imports and dialogues mixed, with and without --backup, one of
# them killed in some rounds.
#
# Every run imports a section of its own into the level. Whatever the order
# the runs meet in, the level must end as the start with exactly the
# sections of the runs that said they rewrote it (plus, in a kill round,
# perhaps that of the killed run), every other run must have said that the
# level was changed by another program, and no temp file may be left.
#
# Relies on POSIX processes and signals, and on the fault library
# (KADROMIX_FAULT_LIB, tests/e2e/fault_inject.cpp) to make every rename wait
# a little: that widens the window between a run's "still as read" check and
# its rename from microseconds to tens of milliseconds, so that runs whose
# check and rename were not ordered would lose an edit in nearly every
# round rather than in one round of ten. Without the library the same
# assertions run with the natural, narrow window.
from __future__ import annotations

import os
import random
import signal
import subprocess
import time
import unittest
from dataclasses import dataclass

from kadromix_harness import (
    REWRITTEN, SECTIONS, TEMP_PREFIX, ToolTestCase, level_image, pattern, rewrite_refused,
    section_of, tool_command, tool_prefix, with_section)

LEVEL = "GAME01.DAT"
START = level_image() + pattern(77, 3000)  # with a tail, which must be kept
CHANGED = "it was changed by another program since it was read"
BATCH_CHANGED = ("kadromix: %s: cannot rewrite: %s; the file was left as it was\n"
                 % (LEVEL, CHANGED))
RENAME_DELAY_MS = 25
ROUNDS = 6
TIMEOUT = 30


def setUpModule():
    if os.name != "posix":
        raise unittest.SkipTest("these cases need POSIX processes and signals")
    if tool_prefix():
        raise unittest.SkipTest("KADROMIX_TOOL_PREFIX is set: these cases test the native build")


@dataclass(frozen=True)
class Scenario:
    runs: int
    backup: bool = False
    dialogues: bool = False  # every other run is the dialogue instead of --import
    kill: bool = False       # one run gets SIGKILL while the others are at work

    @property
    def name(self):
        return "%d runs%s%s%s" % (self.runs, ", --backup" if self.backup else "",
                                   ", dialogue and batch" if self.dialogues else ", batch",
                                   ", one killed" if self.kill else "")


SCENARIOS = [
    Scenario(2),
    Scenario(2, backup=True),
    Scenario(2, dialogues=True),
    Scenario(8),
    Scenario(8, backup=True),
    Scenario(8, dialogues=True),
    Scenario(8, backup=True, dialogues=True),
    Scenario(8, dialogues=True, kill=True),
    Scenario(8, backup=True, kill=True),
]


def section_data(round_number, row):
    _, _, size = SECTIONS[row]
    return pattern(1000 + round_number * 16 + row, size)


class ConcurrentRunsTest(ToolTestCase):
    def test_every_scenario(self):
        rng = random.Random(16)  # the same rounds every time
        for scenario in SCENARIOS:
            with self.subTest(scenario.name):
                for round_number in range(ROUNDS):
                    self.setUp()
                    self.check_round(scenario, round_number, rng)

    def environment(self):
        env = dict(os.environ)
        library = env.get("KADROMIX_FAULT_LIB")
        if library:
            env["LD_PRELOAD"] = library
            env["KADROMIX_FAULT_RENAME_DELAY"] = str(RENAME_DELAY_MS)
            # A sanitizer runtime wants to be loaded first; here it cannot be.
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
        return env

    def start_run(self, index, scenario, round_number, env):
        """Run `index` imports section `index` from a folder of its own."""
        folder = self.path("d%d" % index)
        os.mkdir(folder)
        name = SECTIONS[index][0]
        with open(os.path.join(folder, name), "wb") as out:
            out.write(section_data(round_number, index))
        backup = ["--backup"] if scenario.backup else []
        dialogue = scenario.dialogues and index % 2 == 1
        if dialogue:
            # The dialogue imports all eleven files of its folder; only its
            # own is there, the ten others are skipped.
            args, cwd, keys = backup + [os.path.join("..", LEVEL)], folder, b"12\x1bq"
        else:
            args, cwd, keys = (["--import", "-C", "d%d" % index, "-s", str(index + 1)] + backup
                               + [LEVEL], self.dir, b"")
        process = subprocess.Popen(tool_command() + args, cwd=cwd, env=env,
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        return process, dialogue, keys

    def check_round(self, scenario, round_number, rng):
        self.write_level(START)
        env = self.environment()
        started = [self.start_run(i, scenario, round_number, env) for i in range(scenario.runs)]
        victim = rng.randrange(scenario.runs) if scenario.kill else None
        if victim is not None:
            time.sleep(rng.uniform(0.0, 0.06))
            started[victim][0].kill()
        won, refused, killed = [], [], []
        for index, (process, dialogue, keys) in enumerate(started):
            try:
                out, err = process.communicate(keys, timeout=TIMEOUT)
            except BrokenPipeError:
                out, err = process.communicate(timeout=TIMEOUT)
            text, errors = out.decode("latin-1"), err.decode("latin-1")
            where = "round %d, run %d (%s): %r %r" % (round_number, index,
                                                      "dialogue" if dialogue else "batch",
                                                      text, errors)
            if index == victim and process.returncode == -signal.SIGKILL:
                killed.append(index)
                continue
            if process.returncode == 0:
                self.assertIn(REWRITTEN if dialogue else "%s: rewritten, " % LEVEL, text, where)
                won.append(index)
            else:
                self.assertEqual(process.returncode, 1, where)
                if dialogue:
                    self.assertIn(rewrite_refused(os.path.join("..", LEVEL), CHANGED), text, where)
                    self.assertNotIn(REWRITTEN, text, where)
                else:
                    self.assertEqual(errors, BATCH_CHANGED, where)
                refused.append(index)
        with open(self.path(LEVEL), "rb") as level:
            final = level.read()
        # The first run to take the lock finds the level as everyone read it,
        # so someone rewrote it: a run that said so, or the killed one just
        # before it died.
        self.assertTrue(won or (killed and final == with_section(
            START, killed[0], section_data(round_number, killed[0]))),
            "no run rewrote the level in round %d" % round_number)
        expected = START
        for index in won:
            expected = with_section(expected, index, section_data(round_number, index))
        if killed and final != expected:
            # It may have renamed its file before it died.
            expected = with_section(expected, killed[0], section_data(round_number, killed[0]))
        self.assertEqual(final, expected,
                         "round %d: level is not the start plus the sections of %s"
                         % (round_number, won))

        if scenario.backup:
            # Each winner kept what it replaced: the newest backup is the
            # final level with one winner's section as it was before. A run
            # killed after its level's rename and before its previous
            # contents took the backup's place leaves them under their
            # holding name, the only other name there may be.
            candidates = [with_section(final, index, section_of(START, index))
                          for index in won + killed]
            holding = sorted(n for n in os.listdir(self.dir) if n.startswith(LEVEL + ".bak."))
            if not killed:
                self.assertEqual(holding, [], "round %d: a holding name was left" % round_number)
            kept = []
            for name in [LEVEL + ".bak"] + holding:
                if killed and not os.path.exists(self.path(name)):
                    continue  # the killed run was the first, and died before its backup had its place
                with open(self.path(name), "rb") as backup:
                    kept.append(backup.read())
            self.assertTrue(any(data in candidates for data in kept), "round %d: backup" % round_number)

        left = sorted(n for n in os.listdir(self.dir) if TEMP_PREFIX in n)
        if not killed:
            self.assertEqual(left, [], "round %d: temp files left" % round_number)
        else:
            # The killed run's temp file is no one's now: the next rewrite
            # of the level takes it away.
            cleanup = subprocess.run(tool_command() + [LEVEL], input=b"2q", cwd=self.dir,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     timeout=TIMEOUT)
            self.assertEqual(cleanup.returncode, 0, cleanup.stdout)
            left = [n for n in os.listdir(self.dir)
                    if n.startswith("." + LEVEL + TEMP_PREFIX)]
            self.assertEqual(left, [], "round %d: the killed run's temp file stayed" % round_number)
            with open(self.path(LEVEL), "rb") as level:
                self.assertEqual(level.read(), final)


if __name__ == "__main__":
    unittest.main()
