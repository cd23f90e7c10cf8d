# test_patch_merge.py - --apply-patch given several patches, and the lines
# every patched level gets: two mods made against one original (by the
# Python oracle, not by the tool) combine when they change different bytes,
# in BPS and IPS and mixed, tail included; overlapping ones refuse the level
# with each place named and nothing written; one patch reports as it did.
# Then the refusals of --apply-patch --json: a level not read, a damaged or
# missing patch, and a level refused after the patch was applied in memory
# (read-only, its folder not writable, -n finding it would be refused),
# each with its failed line, never "verified": true, and no section line
# saying what "changed" on standard output.
#
# Relies on patch_oracle.py for the patches, and on test_patches.py's way of
# dropping root to "nobody" for the permission cases (root writes anything).
import json
import os
import subprocess
import unittest

import patch_oracle as oracle
from kadromix_harness import LEVEL_SIZE, SECTIONS, ToolTestCase, level_image, pattern, tool_prefix
import test_patches

ORIGINAL = level_image(0)
LEVEL = "GAME01.DAT"
ON_WINDOWS = bool(tool_prefix())


def edited(image, offset, data):
    return image[:offset] + data + image[offset + len(data):]


def json_lines(stdout):
    return [json.loads(line) for line in stdout.decode("utf-8").splitlines()]


MOD_A = edited(ORIGINAL, 100, b"AAAA")                 # section 2
MOD_B = edited(ORIGINAL, 60000, b"BB")                 # section 5
MOD_C = edited(ORIGINAL, 102, b"CC")                   # overlaps A at 102..103
MOD_TAIL = ORIGINAL + pattern(5, 1200)                 # a tail added


class SeveralPatchesTest(ToolTestCase):
    def test_disjoint_mods_combine(self):
        cases = [
            ("two BPS", [("a.bps", MOD_A), ("b.bps", MOD_B)], edited(MOD_A, 60000, b"BB")),
            ("BPS and IPS", [("a.bps", MOD_A), ("b.ips", MOD_B)], edited(MOD_A, 60000, b"BB")),
            ("three, one adding a tail", [("a.bps", MOD_A), ("b.bps", MOD_B), ("t.bps", MOD_TAIL)],
             edited(MOD_A, 60000, b"BB") + MOD_TAIL[LEVEL_SIZE:]),
            ("the same mod twice", [("a.bps", MOD_A), ("a2.bps", MOD_A)], MOD_A),
        ]
        for name, mods, expected in cases:
            with self.subTest(name):
                args = []
                for patch, target in mods:
                    maker = oracle.ips_make if patch.endswith(".ips") else oracle.bps_make
                    self.write(patch, maker(ORIGINAL, target))
                    args += ["--apply-patch", patch]
                self.write_level(ORIGINAL, LEVEL)
                run = self.run_here(args + ["--backup=simple", LEVEL])
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(self.read(LEVEL), expected)
                self.assertEqual(self.read(LEVEL + ".bak"), ORIGINAL)
                changed = sum(1 for a, b in zip(ORIGINAL, expected) if a != b) + abs(len(expected) - LEVEL_SIZE)
                self.assertIn(("GAME01.DAT: patched with %d patches, %d bytes changed"
                               % (len(mods), changed)).encode(), run.stdout)
                # Applied again: a level no longer the source of the others is
                # refused; one every patch has made already is left alone.
                again = self.run_here(args + [LEVEL])
                self.assertEqual(again.returncode, 0 if expected == MOD_A else 1)
                self.assertEqual(self.read(LEVEL), expected)

    def test_overlapping_mods_are_refused_with_the_places_named(self):
        self.write("a.bps", oracle.bps_make(ORIGINAL, MOD_A))
        self.write("b.bps", oracle.bps_make(ORIGINAL, MOD_B))
        self.write("c.bps", oracle.bps_make(ORIGINAL, MOD_C))
        self.write_level(ORIGINAL, LEVEL)
        before = self.snapshot(self.path(LEVEL))
        run = self.run_here(["--apply-patch", "a.bps", "--apply-patch", "b.bps", "--apply-patch", "c.bps",
                             "--backup", LEVEL])
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout.decode(),
                         "section 2 (expr02.dat): conflict at 0x00066..0x00067 (0x005e..0x005f in the section): "
                         "2 bytes changed differently in a.bps and c.bps\n")
        self.assertEqual(run.stderr.decode(),
                         "kadromix: GAME01.DAT: not patched: the patches change 1 place differently (named above); "
                         "the file was left as it was\n")
        self.assertUntouched(self.path(LEVEL), before)
        self.assertFalse(os.path.exists(self.path(LEVEL + ".bak")))
        self.assertNoTempFile()
        run = self.run_here(["--apply-patch", "a.bps", "--apply-patch", "c.bps", "--json", LEVEL])
        lines = json_lines(run.stdout)
        self.assertEqual(lines[0]["status"], "conflict")
        self.assertEqual((lines[0]["first"], lines[0]["last"], lines[0]["side"], lines[0]["other_side"]),
                         (102, 103, "a.bps", "c.bps"))
        self.assertEqual(lines[-1], {"level": LEVEL, "status": "failed", "patch": "a.bps", "patches": 2,
                                     "verified": False, "dry_run": False})
        self.assertUntouched(self.path(LEVEL), before)

    def test_one_patch_reports_as_before(self):
        # The lines --apply-patch has always printed, byte for byte.
        self.write("a.bps", oracle.bps_make(ORIGINAL, MOD_A))
        self.write_level(ORIGINAL, LEVEL)
        run = self.run_here(["--apply-patch", "a.bps", LEVEL])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, b"section 2 (expr02.dat): 4 of 32768 bytes changed\n"
                                     b"GAME01.DAT: patched, 4 bytes changed in 1 section\n")
        self.write_level(ORIGINAL, LEVEL)
        run = self.run_here(["--apply-patch", "-n", "a.bps", "--json", LEVEL])
        lines = json_lines(run.stdout)
        self.assertEqual(lines[1], {"level": LEVEL, "section": 2, "file": "expr02.dat", "offset": 8, "size": 32768,
                                    "patch": "a.bps", "status": "changed", "bytes_changed": 4, "first": 100,
                                    "last": 103})
        self.assertEqual(lines[-1], {"level": LEVEL, "status": "would_patch", "patch": "a.bps", "format": "bps",
                                     "verified": True, "dry_run": True, "bytes_changed": 4, "sections_changed": 1,
                                     "tail": 0, "new_tail": 0, "tail_bytes_changed": 0})


class RefusedLevelLinesTest(ToolTestCase):
    """Each refusal cause: every level named has one summary line, failed and
    not verified, and nothing on standard output says what changed in it.
    Each case failed on the code before (no line at all, or "verified": true
    and "changed" section lines beside a failed summary)."""

    def test_refused_before_the_level_is_read(self):
        self.write("good.bps", oracle.bps_make(ORIGINAL, MOD_A))
        damaged = bytearray(oracle.bps_make(ORIGINAL, MOD_A))
        damaged[6] ^= 1  # its own CRC-32 no longer fits
        self.write("bad.bps", bytes(damaged))
        self.write_level(ORIGINAL, "J1.DAT")
        self.write_level(ORIGINAL, "J2.DAT")
        cases = [
            ("a damaged patch", ["bad.bps", "J1.DAT", "J2.DAT"], ["J1.DAT", "J2.DAT"], "bad.bps"),
            ("a missing patch", ["nope.bps", "J1.DAT"], ["J1.DAT"], "nope.bps"),
            ("a missing level", ["good.bps", "nope.DAT"], ["nope.DAT"], "good.bps"),
        ]
        for name, operands, levels, patch in cases:
            with self.subTest(name):
                run = self.run_here(["--apply-patch", "--json"] + operands)
                self.assertEqual(run.returncode, 1)
                self.assertTrue(run.stderr.startswith(b"kadromix: "), run.stderr)
                summaries = [line for line in json_lines(run.stdout) if "section" not in line]
                self.assertEqual([line["level"] for line in summaries], levels)
                for line in summaries:
                    self.assertEqual((line["status"], line["patch"], line["verified"]), ("failed", patch, False))
                self.assertEqual(self.read("J1.DAT"), ORIGINAL)

    def test_refused_after_the_patch_was_applied_in_memory(self):
        if ON_WINDOWS:
            self.skipTest("permissions are POSIX ones here")
        tool, become, cleanup = test_patches.RewriteRefusalTest.ordinary_user(self)
        self.addCleanup(cleanup)
        self.write("p.bps", oracle.bps_make(ORIGINAL, MOD_A))
        locked = self.path("locked")
        os.mkdir(locked)
        self.write_level(ORIGINAL, LEVEL, folder=locked)
        self.write_level(ORIGINAL, "RO.DAT", mode=0o444)
        if os.geteuid() == 0:
            import pwd
            entry = pwd.getpwnam("nobody")
            os.chown(self.dir, entry.pw_uid, entry.pw_gid)
            os.chown(self.path("RO.DAT"), entry.pw_uid, entry.pw_gid)
        os.chmod(locked, 0o555)  # its level may be written, the folder not
        cases = [
            ("read-only level", [], "RO.DAT", "cannot rewrite: "),
            ("read-only level, dry run", ["-n"], "RO.DAT", "would be refused: "),
            ("folder not writable", [], "locked/GAME01.DAT", "cannot rewrite: "),
            ("folder not writable, dry run", ["-n"], "locked/GAME01.DAT", "would be refused: "),
        ]
        for name, options, level, reason in cases:
            for style in ([], ["--json"]):
                with self.subTest(name, style=style):
                    run = subprocess.run([tool, "--apply-patch", *options, *style, "p.bps", level], cwd=self.dir,
                                         preexec_fn=become, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    self.assertEqual(run.returncode, 1, run.stderr)
                    self.assertIn(("kadromix: %s: %s" % (level, reason)).encode(), run.stderr)
                    if not style:
                        self.assertEqual(run.stdout, b"")
                        continue
                    lines = json_lines(run.stdout)
                    self.assertEqual([line.get("status") for line in lines], ["failed"])
                    self.assertEqual(lines[0]["level"], level)
                    self.assertFalse(lines[0]["verified"])
        self.assertEqual(self.read("RO.DAT"), ORIGINAL)
        self.assertEqual(self.read("locked", LEVEL), ORIGINAL)


if __name__ == "__main__":
    unittest.main()
