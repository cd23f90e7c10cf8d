# test_windows_patches.py - the patch forms of the Windows build, run where
# that build runs (under wine on a Linux host): a patch made and applied
# once in each format, one that changes the file's size through the
# Windows whole-file rewrite with a backup, the patch written to standard
# output byte for byte (no newline translation), and a read-only level.
#
# Relies on the Python oracle (patch_oracle.py) as the second reader, and on
# the host's wine showing a file without write bits as read-only.
import unittest

import patch_oracle as oracle
from kadromix_harness import LEVEL_SIZE, ToolTestCase, level_image, pattern, tool_path

LEVEL = "GAME01.DAT"
ORIGINAL = level_image(0) + pattern(61, 1500)
# A few bytes, a run of newlines (which a text-mode stream would turn into
# CR LF) and a longer tail.
MODDED = (ORIGINAL[:100] + b"\n" * 40 + ORIGINAL[140:5000] + b"\r\n\x1a" + ORIGINAL[5003:LEVEL_SIZE]
          + pattern(62, 2500))


def setUpModule():
    if not tool_path().lower().endswith(".exe"):
        raise unittest.SkipTest("the tool under test is not the Windows build")


class WindowsPatchTest(ToolTestCase):
    def test_make_and_apply_a_bps_patch_that_changes_the_size_with_a_backup(self):
        self.write_level(ORIGINAL, "ORIGINAL.DAT")
        self.write_level(MODDED, "MODDED.DAT")
        made = self.run_here(["--make-patch", "ORIGINAL.DAT", "MODDED.DAT"])
        self.assertEqual(made.returncode, 0, made.stderr)
        patch = self.read("MODDED.bps")
        self.assertEqual(oracle.bps_apply(patch, ORIGINAL), MODDED)
        self.write_level(ORIGINAL, LEVEL)
        applied = self.run_here(["--apply-patch", "--backup", "MODDED.bps", LEVEL])
        self.assertEqual(applied.returncode, 0, applied.stderr)
        self.assertIn("tail: 1500 bytes past the level become 2500\n", applied.text().replace("\r\n", "\n"))
        self.assertEqual(self.read(LEVEL), MODDED)
        self.assertEqual(self.read(LEVEL + ".bak"), ORIGINAL)
        again = self.run_here(["--apply-patch", "MODDED.bps", LEVEL])
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn("already patched", again.text())
        self.assertNoTempFile()

    def test_make_and_apply_an_ips_patch(self):
        modded = MODDED[:len(ORIGINAL)]
        self.write_level(ORIGINAL, "ORIGINAL.DAT")
        self.write_level(modded, "MODDED.DAT")
        made = self.run_here(["--make-patch", "-o", "mod.ips", "ORIGINAL.DAT", "MODDED.DAT"])
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertEqual(oracle.ips_apply(self.read("mod.ips"), ORIGINAL), modded)
        self.write_level(ORIGINAL, LEVEL)
        applied = self.run_here(["--apply-patch", "mod.ips", LEVEL])
        self.assertEqual(applied.returncode, 0, applied.stderr)
        self.assertEqual(self.read(LEVEL), modded)
        self.assertNoTempFile()

    def test_patch_on_standard_output_is_byte_for_byte(self):
        self.write_level(ORIGINAL, "ORIGINAL.DAT")
        self.write_level(MODDED, "MODDED.DAT")
        run = self.run_here(["--make-patch", "-o", "-", "ORIGINAL.DAT", "MODDED.DAT"])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(oracle.bps_apply(run.stdout, ORIGINAL), MODDED)

    def test_read_only_level_is_left_as_it_was(self):
        # The Windows build refuses by the read-only attribute, which wine
        # derives from the missing write bits, for root as for anyone.
        self.write("p.bps", oracle.bps_make(ORIGINAL, MODDED))
        self.write_level(ORIGINAL, LEVEL, mode=0o444)
        before = self.snapshot(self.path(LEVEL))
        run = self.run_here(["--apply-patch", "p.bps", LEVEL])
        self.assertEqual(run.returncode, 1, run.stdout)
        self.assertIn(b"kadromix: GAME01.DAT: cannot rewrite: ", run.stderr)
        self.assertUntouched(self.path(LEVEL), before)
        self.assertNoTempFile()


if __name__ == "__main__":
    unittest.main()
