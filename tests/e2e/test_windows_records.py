# test_windows_records.py - the records forms of the Windows build, where it
# runs (under wine on a Linux host): layouts read with the libyaml it is
# built with, --fields as JSON and CSV for a level named outside the ANSI
# code page, --set with a backup, --import-fields of rows that name the
# level in another case and with backslashes, and --edit driven by piped
# keys. The whole records suite (test_records, test_edit) passes under wine
# too; this module is the part CI runs there, as wine starts the tool slowly.
#
# Relies on kadromix_harness (KADROMIX_TOOL_PREFIX=wine, as .ci/windows.sh
# runs it), records_fixture, wine passing UTF-8 command-line words on as
# UTF-16 under LC_ALL=C.UTF-8, and on Windows taking names in any case and
# with either slash as one file.
import csv
import io
import json
import unittest

from kadromix_harness import ToolTestCase, tool_path
from records_fixture import FIELDS_PER_UNIT, LAYOUT, LAYOUT_NAME, UNITS, read_unit, records_level
from test_edit import UNCHANGED

UTF8 = {"LC_ALL": "C.UTF-8"}
NAME = "Уровень 関卡.DAT"
LEVEL = "GAME01.DAT"


def setUpModule():
    if not tool_path().lower().endswith(".exe"):
        raise unittest.SkipTest("the tool under test is not the Windows build")


def lines(run):
    return run.stdout.decode("utf-8").replace("\r\n", "\n").splitlines()


class WindowsRecordsTest(ToolTestCase):
    def setUp(self):
        super().setUp()
        self.write(LAYOUT_NAME, LAYOUT.encode())
        self.image = records_level()
        self.level = self.write_level(self.image)

    def test_fields_of_a_level_named_outside_the_code_page(self):
        self.write_level(self.image, NAME)
        run = self.run_here(["--fields", "--json", "-L", LAYOUT_NAME, NAME], env=UTF8)
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        records = [json.loads(line) for line in lines(run)]
        self.assertEqual(len(records), 1 + UNITS * FIELDS_PER_UNIT)
        self.assertEqual({r["level"] for r in records}, {NAME})
        self.assertEqual([r["value"] for r in records if r["path"].endswith(".hp")], [100 + i for i in range(UNITS)])
        table = self.run_here(["--fields", "--csv", "-L", LAYOUT_NAME, NAME], env=UTF8)
        rows = list(csv.DictReader(io.StringIO(table.stdout.decode("utf-8"), newline="")))
        self.assertEqual([row["value"] for row in rows], [str(r["value"]).lower() if isinstance(r["value"], bool)
                                                          else "\\x3d1+2" if r["value"] == "=1+2" else str(r["value"])
                                                          for r in records])

    def test_set_with_a_backup_and_a_refusal(self):
        run = self.run_here(["--set", "units[*].hp=7", "--set", "units[2].name=abc", "-L", LAYOUT_NAME,
                             "--backup=simple", LEVEL])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(lines(run)[-1][:42], "GAME01.DAT: rewritten, 13 fields changed; ")
        self.assertEqual([read_unit(self.read(LEVEL), i)["hp"] for i in range(UNITS)], [7] * UNITS)
        self.assertEqual(read_unit(self.read(LEVEL), 2)["name"], "abc")
        self.assertEqual(self.read(LEVEL + ".bak"), self.image)
        before = self.snapshot(self.level)
        refused = self.run_here(["--set", "units[0].hp=1001", "-L", LAYOUT_NAME, LEVEL])
        self.assertEqual((refused.returncode, refused.stderr.replace(b"\r\n", b"\n")),
                         (1, b"kadromix: GAME01.DAT: units[0].hp: 1001 out of range (allowed: 0..1000); "
                             b"the file was left as it was\n"))
        self.assertUntouched(self.level, before)
        self.assertNoTempFile()

    def test_rows_name_their_level_in_any_case_and_with_backslashes(self):
        table = self.run_here(["--fields", "--csv", "-L", LAYOUT_NAME, LEVEL]).stdout
        self.write("same.csv", table)
        before = self.snapshot(self.level)
        same = self.run_here(["--import-fields", "-L", LAYOUT_NAME, "same.csv", ".\\game01.dat"])
        self.assertEqual((same.returncode, lines(same)), (0, [".\\game01.dat: unchanged, not rewritten"]), same.stderr)
        self.assertUntouched(self.level, before)
        self.write("edited.csv", table.replace(b"GAME01.DAT,units[4].hp,2,98,90,2,,u2le,,,104,",
                                               b"GAME01.DAT,units[4].hp,2,98,90,2,,u2le,,,999,"))
        run = self.run_here(["--import-fields", "-L", LAYOUT_NAME, "edited.csv", ".\\game01.dat"])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(lines(run)[0], ".\\game01.dat: units[4].hp: 104 -> 999 (edited.csv:34)")
        self.assertEqual(self.read(LEVEL), records_level(0, {(4, "hp"): 999}))

    def test_edit_with_piped_keys(self):
        before = self.snapshot(self.level)
        untouched = self.run_here(["--edit", "-L", LAYOUT_NAME, LEVEL], keys=b"21\x1b\x1b\x1b")
        self.assertEqual(untouched.returncode, 0, untouched.stderr)
        self.assertTrue(untouched.stdout.decode().replace("\r\n", "\n").endswith(UNCHANGED))
        self.assertUntouched(self.level, before)
        run = self.run_here(["--edit", "-L", LAYOUT_NAME, LEVEL], keys=b"2142000\n500\n\x1b\x1b\x1b")
        self.assertEqual(run.returncode, 0, run.stderr)
        text = run.stdout.decode().replace("\r\n", "\n")
        self.assertIn("Enter new value (0..1000):\nValue 2000 out of range, ignored.\n"
                      "Enter new value (0..1000):\nValue 500 accepted.\n", text)
        self.assertTrue(text.endswith('\n\nLevel file "GAME01.DAT" has been rewritten, 1 field changed.\n'))
        self.assertEqual(self.read(LEVEL), records_level(0, {(0, "hp"): 500}))

    def test_a_bad_layout(self):
        self.write("bad.ksy", b"meta:\n  id: t\nseq:\n  - id: a\n    type: u3\n")
        run = self.run_here(["--fields", "-L", "bad.ksy", LEVEL])
        self.assertEqual((run.returncode, run.stdout, run.stderr.replace(b"\r\n", b"\n")),
                         (2, b"", b"kadromix: bad.ksy:5:11: unknown type u3\n"))


if __name__ == "__main__":
    unittest.main()
