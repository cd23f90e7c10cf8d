# test_windows_reports.py - the batch reports of the Windows build as a
# script reads them: --json lines of a level with a name outside the ANSI
# code page parse with Python's json and give the name's characters and
# zlib's CRC-32s, -q says nothing, and a full standard output fails.
#
# Relies on kadromix_harness (the tool under wine through
# KADROMIX_TOOL_PREFIX, as .ci/windows.sh runs it), on wine passing UTF-8
# command-line words on as UTF-16 under LC_ALL=C.UTF-8 and on a host
# /dev/full handed to the tool as its standard output.
import json
import os
import subprocess
import unittest
import zlib

from kadromix_harness import SECTIONS, ToolTestCase, level_image, tool_command, tool_path

UTF8 = {"LC_ALL": "C.UTF-8"}
NAME = "Уровень 関卡.DAT"


def setUpModule():
    if not tool_path().lower().endswith(".exe"):
        raise unittest.SkipTest("the tool under test is not the Windows build")


class WindowsReportTest(ToolTestCase):
    def test_json_list_of_a_level_named_outside_the_code_page(self):
        image = level_image(family=3)
        self.write_level(image, name=NAME)
        run = self.run_here(["--list", "--json", NAME], env=UTF8)
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        lines = [json.loads(line) for line in run.stdout.decode("utf-8").split("\n")[:-1]]
        self.assertEqual(len(lines), 12)
        for row, (file, offset, size) in enumerate(SECTIONS):
            self.assertEqual(lines[row], {"level": NAME, "section": row + 1, "file": file, "offset": offset,
                                          "size": size,
                                          "crc32": "%08x" % (zlib.crc32(image[offset:offset + size]) & 0xFFFFFFFF)})
        self.assertEqual(lines[11], {"level": NAME, "status": "listed", "tail": 0})
        quiet = self.run_here(["--list", "-q", NAME], env=UTF8)
        self.assertEqual((quiet.stdout, quiet.stderr, quiet.returncode), (b"", b"", 0))

    def test_a_full_standard_output_fails(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full on this host")
        self.write_level(level_image(), name="GAME01.DAT")
        for case, args in (("version", ["--version"]), ("help", ["/?"]), ("list", ["--list", "GAME01.DAT"])):
            with self.subTest(case):
                with open("/dev/full", "wb") as full:
                    run = subprocess.run(tool_command() + args, stdout=full, stderr=subprocess.PIPE,
                                         stdin=subprocess.DEVNULL, cwd=self.dir, timeout=60)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertIn(b"kadromix: standard output: ", run.stderr)


if __name__ == "__main__":
    unittest.main()
