# test_merge.py - --merge's refusals, each a clear "kadromix: FILE: reason",
# exit 1 (2 for usage), and every file as it was: BASE, OURS or THEIRS not a
# level or missing, tails of different lengths changed on both sides, -o
# naming BASE or THEIRS, OURS changed by another program while the merge
# ran (stopped at its first fsync by the fault library, then written in
# place); and what a clean merge reports, with -n, -o and --json.
#
# Relies on the harness's patterned levels; on the fault library of
# fault_inject.cpp (KADROMIX_FAULT_LIB, set by CTest on Linux) for the level
# changed meanwhile. POSIX only (test_windows_git.py has the Windows build's).
import json
import os
import signal
import subprocess
import time
import unittest

from kadromix_harness import LEVEL_SIZE, ToolTestCase, level_image, pattern, tool_command, tool_prefix
from test_patches import fault_library, stopped

BASE = level_image(0)


def setUpModule():
    if os.name != "posix" or tool_prefix():
        raise unittest.SkipTest("test_windows_git.py runs --merge on the Windows build")


def edited(image, offset, data):
    return image[:offset] + data + image[offset + len(data):]


class MergeRefusalTest(ToolTestCase):
    def test_bad_input_is_refused_and_nothing_written(self):
        cases = [
            # name, base, ours, theirs, extra options, exit code, stderr, stdout line
            ("BASE not a level", BASE[:1000], BASE, edited(BASE, 5, b"x"), [], 1,
             "kadromix: BASE.DAT: not a level: too short - 1000 bytes, expected 116010; nothing was merged\n", None),
            ("THEIRS missing", BASE, BASE, None, [], 1, "kadromix: THEIRS.DAT: cannot open: ", None),
            ("both changed the tail to other lengths", BASE + b"t" * 10, BASE + b"o" * 20, BASE, [], 1,
             "kadromix: OURS.DAT: not merged: 1 conflict (--ours or --theirs would take a side); every file was left "
             "as it was\n",
             "tail: conflict at 0x1c52a..0x1c53d (0x0000..0x0013 past the level): both changed the bytes past the "
             "level, to 20 bytes in ours and 0 in theirs (10 in the base)\n"),
            ("-o naming BASE", BASE, edited(BASE, 5, b"x"), edited(BASE, 9, b"y"), ["-o", "BASE.DAT"], 1,
             "kadromix: BASE.DAT: cannot write the merge: it is BASE, which the merge reads; the file was left as it "
             "was\n", None),
            ("git's temporary names, told by --name", BASE, BASE[:7], BASE, ["--name", "levels/GAME01.DAT"], 1,
             "kadromix: levels/GAME01.DAT: ours: not a level: too short - 7 bytes, expected 116010; nothing was "
             "merged\n", None),
            ("--ours with --theirs", BASE, BASE, BASE, ["--ours", "--theirs"], 2,
             "kadromix: --ours and --theirs cannot be combined\n", None),
        ]
        for name, base, ours, theirs, options, code, error, line in cases:
            with self.subTest(name):
                for file, data in (("BASE.DAT", base), ("OURS.DAT", ours), ("THEIRS.DAT", theirs)):
                    if os.path.exists(self.path(file)):
                        os.remove(self.path(file))
                    if data is not None:
                        self.write_level(data, file)
                before = {f: self.snapshot(self.path(f)) for f in ("BASE.DAT", "OURS.DAT", "THEIRS.DAT")
                          if os.path.exists(self.path(f))}
                run = self.run_here(["--merge"] + options + ["BASE.DAT", "OURS.DAT", "THEIRS.DAT"])
                self.assertEqual(run.returncode, code, run.stdout)
                self.assertTrue(run.stderr.decode().startswith(error), run.stderr)
                if line is not None:
                    self.assertIn(line, run.stdout.decode())
                for file, snapshot in before.items():
                    self.assertUntouched(self.path(file), snapshot)
                self.assertNoTempFile()

    def test_ours_changed_while_the_merge_ran(self):
        if not fault_library():
            self.skipTest("needs the fault library (Linux, run through CTest)")
        self.write_level(BASE, "BASE.DAT")
        self.write_level(edited(BASE, 5, b"o"), "OURS.DAT")
        self.write_level(edited(BASE, 70000, b"t"), "THEIRS.DAT")
        env = dict(os.environ, LD_PRELOAD=fault_library(), KADROMIX_FAULT_FSYNC="signal:%d" % signal.SIGSTOP)
        env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
        tool = subprocess.Popen(tool_command() + ["--merge", "BASE.DAT", "OURS.DAT", "THEIRS.DAT"], cwd=self.dir,
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(tool.wait)
        self.addCleanup(tool.kill)
        deadline = time.monotonic() + 60
        while tool.poll() is None and not stopped(tool.pid) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertTrue(tool.poll() is None and stopped(tool.pid), "the tool never reached its fsync")
        changed = level_image(5)
        with open(self.path("OURS.DAT"), "r+b") as level:  # in place, as another editor might
            level.write(changed)
        os.kill(tool.pid, signal.SIGCONT)
        out, err = tool.communicate(timeout=30)
        self.assertEqual(tool.returncode, 1, err)
        self.assertIn(b"kadromix: OURS.DAT: cannot rewrite: it was changed by another program since it was read; "
                      b"the file was left as it was", err)
        self.assertEqual(self.read("OURS.DAT"), changed)
        self.assertNoTempFile()


class MergeReportTest(ToolTestCase):
    def test_dry_run_output_elsewhere_and_json(self):
        ours = edited(BASE, 5, b"o")
        theirs = edited(BASE, 70000, b"tt") + pattern(9, 300)
        merged = edited(ours, 70000, b"tt") + pattern(9, 300)
        self.write_level(BASE, "BASE.DAT")
        self.write_level(ours, "OURS.DAT")
        self.write_level(theirs, "THEIRS.DAT")
        before = self.snapshot(self.path("OURS.DAT"))
        run = self.run_here(["--merge", "-n", "BASE.DAT", "OURS.DAT", "THEIRS.DAT"])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout.decode(),
                         "section 1 (expr01.dat): 1 byte changed in ours, 0 in theirs\n"
                         "section 5 (expr05.dat): 0 bytes changed in ours, 2 in theirs\n"
                         "tail: 0 bytes changed in ours, 300 in theirs\n"
                         "OURS.DAT: would be merged, 302 bytes changed in 1 section and the tail (dry run)\n")
        self.assertUntouched(self.path("OURS.DAT"), before)
        run = self.run_here(["--merge", "-o", "OUT.DAT", "BASE.DAT", "OURS.DAT", "THEIRS.DAT"])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.read("OUT.DAT"), merged)
        self.assertUntouched(self.path("OURS.DAT"), before)
        run = self.run_here(["--merge", "--json", "--backup=simple", "BASE.DAT", "OURS.DAT", "THEIRS.DAT"])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.read("OURS.DAT"), merged)
        self.assertEqual(self.read("OURS.DAT.bak"), ours)
        summary = json.loads(run.stdout.decode().splitlines()[-1])
        self.assertEqual((summary["status"], summary["bytes_changed"], summary["new_tail"], summary["conflicts"]),
                         ("merged", 302, 300, 0))
        self.assertEqual(summary["backup"], self.path("OURS.DAT.bak"))
        # Merged again: theirs has nothing more to give.
        again = self.run_here(["--merge", "BASE.DAT", "OURS.DAT", "THEIRS.DAT"])
        self.assertEqual(again.returncode, 0)
        self.assertIn(b"OURS.DAT: merged, theirs adds nothing to it; not rewritten\n", again.stdout)


if __name__ == "__main__":
    unittest.main()
