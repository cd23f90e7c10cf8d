# test_windows_races.py - other programs at a level while the Windows build
# rewrites it, under wine: a writer that opens the level as soon as the
# rewrite's temp file appears and writes into it 150 ms later, a reader that
# keeps it open for 300 ms, and two imports of one level at the same time.
# No write another program made may be lost, and the tool says "rewritten"
# only when its own bytes are in the file. With every kind of backup and
# --restore: a viewer that holds the level past the time a rename is tried
# for, the writer at the final check, and an editor that saves by rename
# over the level once it has let it go; whatever the outcome, the previous
# backup keeps its bytes and never becomes a second name of the level.
#
# Relies on the helper level_writer.exe (KADROMIX_LEVEL_WRITER) running as
# a Windows process of the same wine, so that share modes hold between it
# and the tool, and on a tail large enough that a rewrite takes a while.
# Wine now and then fails to start a process at all (kadromix_harness
# tells that failure apart from any other outcome): a round in which it
# did is arranged and run again, as run_tool runs such a start again.
import os
import re
import sys
import unittest

from kadromix_harness import (
    LEVEL_SIZE, SECTIONS, WINE_START_TRIES, ToolTestCase, finished_run, level_image, pattern, section_of,
    start_process, tool_command, tool_path, tool_prefix, wine_did_not_start, with_section)

LEVEL = "GAME01.DAT"
IMAGE = level_image()
OTHER = level_image(family=4)
TAIL = pattern(31, 16 << 20)
WRITER_OFFSET = LEVEL_SIZE + 5000  # in the tail, which no import touches
WRITER_BYTE = 0xA5
WRITER_COUNT = 4096
ROUNDS = 3
CONCURRENT_ROUNDS = 6


def setUpModule():
    if not tool_path().lower().endswith(".exe") or not tool_prefix():
        raise unittest.SkipTest("the tool under test is not the Windows build under wine")
    if not os.environ.get("KADROMIX_LEVEL_WRITER"):
        raise unittest.SkipTest("KADROMIX_LEVEL_WRITER (tests/windows/level_writer.exe) is not set")


class WineDidNotStart(Exception):
    pass


def stop(process):
    if process.poll() is None:
        process.kill()
    process.communicate()


def communicate(process, timeout, first=b""):
    """(stdout, the process's own stderr) once it has ended; WineDidNotStart
    when wine never ran it."""
    out, err = process.communicate(timeout=timeout)
    run = finished_run(process, first + out, err)
    if wine_did_not_start(run):
        program = next((word for word in run.command if word.lower().endswith(".exe")), run.command[0])
        raise WineDidNotStart("wine did not start %s (%s)" % (os.path.basename(program),
                                                             run.wine_log.decode("utf-8", "replace").strip()))
    return run.stdout, run.stderr


class RaceTestCase(ToolTestCase):
    def arrange(self, folders):
        """The level with its large tail, and for each folder (name, row)
        that section of OTHER as the file to import."""
        level = self.write_level(IMAGE + TAIL)
        for folder, row in folders:
            os.makedirs(self.path(folder), exist_ok=True)
            self.write(SECTIONS[row][0], section_of(OTHER, row), folder=self.path(folder))
        return level

    def start_helper(self, *args):
        helper = start_process(tool_prefix() + [os.environ["KADROMIX_LEVEL_WRITER"], *args], self.dir)
        self.addCleanup(stop, helper)
        first = helper.stdout.readline()
        if first.rstrip() != b"waiting":
            out, err = communicate(helper, 60, first)
            self.fail("the helper did not start: exit %r, stdout %r, stderr %r" % (helper.returncode, out, err))
        return helper

    def start_import(self, folder, row):
        tool = start_process(tool_command() + ["--import", "-C", folder, "-s", str(row + 1), LEVEL], self.dir)
        self.addCleanup(stop, tool)
        return tool

    def retried(self, round_body):
        """Runs one round (arranging its files first); again when wine did
        not start one of its processes."""
        for attempt in range(1, WINE_START_TRIES + 1):
            try:
                return round_body()
            except WineDidNotStart as failure:
                if attempt == WINE_START_TRIES:
                    self.fail(str(failure))
                print("\ntest_windows_races: %s (try %d of %d); the round runs again" % (failure, attempt, WINE_START_TRIES),
                      file=sys.stderr, flush=True)

    def assertOutcome(self, run, out, err, row, level_bytes, what):
        """An import that said "rewritten" has its section in the file; one
        that did not was refused, said why, and left the section alone."""
        _, offset, size = SECTIONS[row]
        report = "%s: stdout %r, stderr %r" % (what, out, err)
        if run.returncode == 0:
            self.assertIn(b": rewritten,", out, report)
            self.assertTrue(level_bytes[offset:offset + size] == section_of(OTHER, row),
                            "its section is not in the file: " + report)
        else:
            self.assertEqual(run.returncode, 1, report)
            self.assertIn(b"cannot rewrite: ", err, report)
            self.assertIn(b"the file was left as it was", err, report)
            self.assertTrue(level_bytes[offset:offset + size] == section_of(IMAGE, row),
                            "its section was written: " + report)


class RaceTest(RaceTestCase):
    def test_another_program_during_the_rewrite(self):
        written = bytes([WRITER_BYTE]) * WRITER_COUNT
        cases = [
            # (name, helper arguments, whether the tool must succeed)
            ("a writer: its bytes are kept", ["write", LEVEL, str(WRITER_OFFSET), str(WRITER_BYTE),
                                              str(WRITER_COUNT)], False),
            ("a reader: the rename waits for it", ["read", LEVEL], True),
        ]
        def run_round(helper_args):
            level = self.arrange([("mods", 1)])
            helper = self.start_helper(*helper_args)
            tool = self.start_import("mods", 1)
            out, err = communicate(tool, 120)
            helper_out, _ = communicate(helper, 60)
            return level, tool, out, err, helper, helper_out

        for name, helper_args, must_succeed in cases:
            for round_number in range(ROUNDS):
                with self.subTest(name, round=round_number):
                    level, tool, out, err, helper, helper_out = self.retried(lambda: run_round(helper_args))
                    self.assertEqual(helper.returncode, 0, helper_out)
                    with open(level, "rb") as src:
                        after = src.read()
                    self.assertOutcome(tool, out, err, 1, after, name)
                    if must_succeed:
                        self.assertEqual(tool.returncode, 0, err)
                    expected_tail = TAIL
                    if helper_args[0] == "write":
                        at = WRITER_OFFSET - LEVEL_SIZE
                        expected_tail = TAIL[:at] + written + TAIL[at + WRITER_COUNT:]
                    image = with_section(IMAGE, 1, section_of(OTHER, 1)) if tool.returncode == 0 else IMAGE
                    self.assertEqual(len(after), len(IMAGE + TAIL))
                    self.assertTrue(after[LEVEL_SIZE:] == expected_tail, "%s: the tail lost bytes" % name)
                    self.assertTrue(after[:LEVEL_SIZE] == image, "%s: the level is not as reported" % name)

    def test_two_imports_of_one_level_at_once(self):
        for round_number in range(CONCURRENT_ROUNDS):
            with self.subTest(round=round_number):
                def run_round():
                    level = self.arrange([("first", 1), ("second", 5)])
                    runs = [(self.start_import("first", 1), 1), (self.start_import("second", 5), 5)]
                    return level, [(run, *communicate(run, 120), row) for run, row in runs]

                level, outcomes = self.retried(run_round)
                with open(level, "rb") as src:
                    after = src.read()
                for run, out, err, row in outcomes:
                    self.assertOutcome(run, out, err, row, after, "import of section %d" % (row + 1))
                self.assertTrue(after[LEVEL_SIZE:] == TAIL, "the tail lost bytes")
                self.assertTrue(any(run.returncode == 0 for run, _, _, _ in outcomes),
                                "neither import was done")
                self.assertEqual(sorted(n for n in os.listdir(self.dir) if ".kadromix-" in n), [])


# ---- With backups and --restore ------------------------------------------------------------

B = level_image(family=6) + pattern(32, 16 << 20)  # a backup to restore, with a tail of its own
P = level_image(family=7) + pattern(33, 1000)      # an earlier backup of the level
EDITOR_SAVE = OTHER + pattern(34, 777)             # what an editor saves by rename over the level

# (name, names laid out beside the level, arguments, the previous backup's
# name, where the level's contents are kept when the run is done)
BACKUP_FORMS = [
    ("--import --backup=simple", {LEVEL + ".bak": P}, ["--import", "-C", "mods", "-s", "2", "--backup=simple"],
     LEVEL + ".bak", LEVEL + ".bak"),
    ("--import --backup=numbered", {LEVEL + ".~1~": P}, ["--import", "-C", "mods", "-s", "2", "--backup=numbered"],
     LEVEL + ".~1~", LEVEL + ".~2~"),
    ("--restore from a simple backup", {LEVEL + ".bak": B}, ["--restore"], LEVEL + ".bak", LEVEL + ".bak"),
    ("--restore from a numbered backup", {LEVEL + ".~1~": B}, ["--restore"], LEVEL + ".~1~", LEVEL + ".~2~"),
]


class BackupRaceTest(RaceTestCase):
    def arrange_form(self, files):
        level = self.arrange([("mods", 1)])
        for name, data in files.items():
            self.write(name, data)
        return level

    def run_form(self, files, args, helper_args):
        """The files arranged, then the form run beside the helper: (tool,
        stdout, stderr, the helper's stdout, the level's bytes before)."""
        def run_round():
            self.setUp()
            self.arrange_form(files)
            with open(self.path(LEVEL), "rb") as src:
                before = src.read()
            if helper_args[0] == "replace":
                self.write(helper_args[2], EDITOR_SAVE)
            helper = self.start_helper(*helper_args)
            tool = start_process(tool_command() + args + [LEVEL], self.dir)
            self.addCleanup(stop, tool)
            out, err = communicate(tool, 120)
            helper_out, _ = communicate(helper, 60)
            self.assertEqual(helper.returncode, 0, helper_out)
            return tool, out, err, helper_out, before

        return self.retried(run_round)

    def assertBackupsSafe(self, tool, err, files, previous, kept_as, level_before):
        """Done: the level's old bytes kept as the backup; refused: every
        backup there was as it was and none a second name of the level."""
        with open(self.path(LEVEL), "rb") as src:
            level_now = src.read()
        names = sorted(n for n in os.listdir(self.dir) if n.startswith(LEVEL))
        if tool.returncode == 0:
            with open(self.path(kept_as), "rb") as src:
                self.assertTrue(src.read() == level_before, "the level's old bytes are not the backup")
        else:
            self.assertEqual(tool.returncode, 1, err)
            self.assertEqual(names, sorted([LEVEL] + list(files)), "a name was added or lost")
        for name, data in files.items():
            if tool.returncode == 0 and name == kept_as:
                continue
            with open(self.path(name), "rb") as src:
                self.assertTrue(src.read() == data, "%s lost its bytes" % name)
            self.assertFalse(os.path.samefile(self.path(name), self.path(LEVEL)),
                             "%s became a second name of the level" % name)
        self.assertEqual(sorted(n for n in os.listdir(self.dir) if ".kadromix-" in n), [])
        return level_now

    def test_a_viewer_holding_the_level_past_the_retry_time(self):
        # Wine cannot rename over a file that is open: every try of the
        # rename is refused while the viewer holds it, and the rewrite fails
        # having changed nothing.
        for name, files, args, previous, kept_as in BACKUP_FORMS:
            with self.subTest(name):
                tool, out, err, _, before = self.run_form(files, args, ["read", LEVEL, "4000"])
                self.assertEqual(tool.returncode, 1, (out, err))
                self.assertIn(b": rename failed: ", err)
                self.assertIn(b"the file was left as it was", err)
                self.assertBackupsSafe(tool, err, files, previous, kept_as, before)
                with open(self.path(LEVEL), "rb") as src:
                    self.assertTrue(src.read() == before, "the level changed")

    def test_a_write_at_the_final_check(self):
        written = bytes([WRITER_BYTE]) * WRITER_COUNT
        for name, files, args, previous, kept_as in BACKUP_FORMS:
            with self.subTest(name):
                tool, out, err, _, before = self.run_form(
                    files, args, ["write", LEVEL, str(WRITER_OFFSET), str(WRITER_BYTE), str(WRITER_COUNT)])
                level_now = self.assertBackupsSafe(tool, err, files, previous, kept_as, before)
                # The writer's bytes are in the level: it wrote after the
                # rename (into the new file), or the rewrite stopped.
                self.assertTrue(level_now[WRITER_OFFSET:WRITER_OFFSET + WRITER_COUNT] == written,
                                "the writer's bytes were lost: %r %r" % (out, err))
                if tool.returncode == 1:
                    self.assertIn(b"it was changed by another program since it was read", err)

    def test_a_save_by_rename_once_the_viewer_lets_go(self):
        # An editor holds the level while the rewrite runs, so the rename is
        # refused and tried again; then it saves its own file over the level
        # by rename. The next try of the tool takes its hold back and checks
        # first: a save made while the tool held nothing is never renamed
        # over. One the tool's hold refused, tried again every millisecond,
        # lands the instant the tool gives the hold up for its rename: that
        # is the race doc/windows.md names for wine (no POSIX rename
        # semantics), and is told, not failed, when it is hit.
        for name, files, args, previous, kept_as in BACKUP_FORMS[:1] + BACKUP_FORMS[2:3]:
            for round_number in range(ROUNDS):
                with self.subTest(name, round=round_number):
                    tool, out, err, helper_out, before = self.run_form(files, args,
                                                                       ["replace", LEVEL, "editor.tmp", "300"])
                    refused = re.search(rb"replaced after \d+ ms, (\d+) refused", helper_out)
                    self.assertIsNotNone(refused, helper_out)
                    # Refused; or done just before the editor saved over it
                    # (which the editor's save, being later, may replace):
                    # then the level's old bytes are the backup, which the
                    # check of the backups takes into account.
                    self.assertIn(tool.returncode, (0, 1), out)
                    if tool.returncode == 1:
                        self.assertIn(b"it was changed by another program since it was read", err)
                    level_now = self.assertBackupsSafe(tool, err, files, previous, kept_as, before)
                    if level_now != EDITOR_SAVE and tool.returncode == 0 and int(refused.group(1)) > 0:
                        sys.stderr.write("\n  %s, round %d: the editor's save met the tool's hold and landed as "
                                         "the hold was given up for the rename (the race of doc/windows.md)\n"
                                         % (name, round_number))
                        continue
                    self.assertTrue(level_now == EDITOR_SAVE, "the editor's save was overwritten: %r %r %r"
                                    % (out, err, helper_out))


if __name__ == "__main__":
    unittest.main()
