# test_edit.py - --edit driven by piped keys, one byte a key, as the
# dialogue is: a whole session's transcript (menus paged beyond nine
# entries, a value out of range asked again in the prompt's own words, the
# rewrite), each kind of field (vehicle names, a bit, f4 and u8 through the
# wide prompts, text), Esc and the end of input leaving a level untouched
# (same inode and mtime), --backup and -n.
#
# Relies on kadromix_harness for the tool, records_fixture for the layout
# and the level (values packed with struct, read back the same way), and on
# the words the value prompts print (printf's "%d", "%f").
import os
import unittest

from kadromix_harness import ToolTestCase
from records_fixture import (LAYOUT, LAYOUT_NAME, VEHICLE_NAMES, read_unit, records_level, unit_offset,
                             unit_values)

LEVEL = "GAME01.DAT"
ESC = b"\x1b"
BANNER = "\nSyndicate level fields editor\n-----------------------------\nReading level file...done.\n"
FLT_MAX = "340282346638528859811704183484516925440.000000"
UNCHANGED = "\n\nNo value changed; the level file was left as it was.\n"


def real_text(value):
    return ("%.9g" % value).rstrip("0").rstrip(".") if "." in "%.9g" % value else "%.9g" % value


def menu(title, entries, page=None, back="Back", prompt="Select a field:"):
    text = "\n\n%s\n" % title
    for n, entry in enumerate(entries, 1):
        text += "%d - %s\n" % (n, entry)
    if page:
        text += "0 - more (page %d of %d)\n" % page
    return text + "Esc - %s\n\n%s" % (back, prompt)


def top_menu(image):
    return menu("Fields of GAME01.DAT:", ["header = " + image[:8].hex(), "units[0..11]"], back="Exit")


def units_menu(page):
    first, last = (0, 9) if page == 1 else (9, 12)
    return menu("Fields of units:", ["units[%d] (7 fields)" % i for i in range(first, last)], page=(page, 2))


def unit_menu(i, values=None):
    v = values or unit_values(i)
    return menu("Fields of units[%d]:" % i, [
        "kind = %s (%d)" % (VEHICLE_NAMES[v["kind"]], v["kind"]),
        "armed = %s" % ("true" if v["armed"] else "false"),
        "team = %d" % v["team"], "hp = %d" % v["hp"], "name = %s" % v["name"],
        "speed = %s" % real_text(v["speed"]), "score = %d" % v["score"]])


class EditTest(ToolTestCase):
    def setUp(self):
        super().setUp()
        self.write(LAYOUT_NAME, LAYOUT.encode())
        self.image = records_level()
        self.level = self.write_level(self.image)

    def edit(self, keys, *options):
        return self.run_here(["--edit", "-L", LAYOUT_NAME, *options, LEVEL], keys=keys)

    def test_a_whole_session_changes_one_field_and_rewrites_the_level(self):
        run = self.edit(b"2" b"0" b"1" b"4" b"2000\n" b"500\n" + ESC + ESC + ESC)
        changed = dict(unit_values(9), hp=500)
        expected = (BANNER + top_menu(self.image) + "2\n" + units_menu(1) + "0\n" + units_menu(2) + "1\n"
                    + unit_menu(9) + "4\n"
                    + "\nunits[9].hp = 109 (u2le, valid ..1000, 2 bytes at 208, section 2 at 200)\n"
                    + "Enter new value (0..1000):\nValue 2000 out of range, ignored.\n"
                    + "Enter new value (0..1000):\nValue 500 accepted.\n"
                    + unit_menu(9, changed) + units_menu(2) + top_menu(self.image)
                    + "\n\nLevel file \"GAME01.DAT\" has been rewritten, 1 field changed.\n")
        self.assertTranscript(run, expected, 0)
        self.assertEqual(run.stderr, b"")
        self.assertEqual(self.read(LEVEL), records_level(0, {(9, "hp"): 500}))
        self.assertNoTempFile()

    def test_leaving_without_a_change_leaves_the_level_untouched(self):
        before = self.snapshot(self.level)
        for name, keys in (("Esc at once", ESC), ("end of input at once", b""),
                           ("end of input in a prompt", b"214"), ("a word that is no number", b"214abc\n" + ESC * 3),
                           ("Esc in a text line", b"215\x1b\n" + ESC * 3),
                           ("the same value typed again", b"214100\n" + ESC * 3),
                           ("a value changed and set back", b"214200\n4100\n" + ESC * 3),
                           ("unused keys", b"x93\x7f" + ESC)):
            with self.subTest(name):
                run = self.edit(keys, "--backup=numbered")
                self.assertEqual((run.returncode, run.stderr), (0, b""))
                self.assertTrue(run.text().endswith(UNCHANGED), run.text()[-200:])
                self.assertUntouched(self.level, before)
        self.assertEqual(sorted(os.listdir(self.dir)), [LEVEL, LAYOUT_NAME])

    def test_each_kind_of_field(self):
        cases = [
            # A vehicle by its name: the names of the vehicle types, paged.
            ("kind", b"211" + b"0" + b"5", "Select a value:", {"kind": 13},
             ["1 - invalid (0)\n2 - invalid (1)\n3 - army car (2)\n", "9 - damaged train head (8)\n"
              "0 - more (page 1 of 3)\n", "1 - train section (9)\n", "5 - standard black car (13)\n",
              "9 - on signal fire car (17)\n0 - more (page 2 of 3)\n", "Value standard black car accepted.\n"]),
            ("a number for a vehicle", b"211001" b"77\n", None, {"kind": 77},
             ["1 - another number\n0 - more (page 3 of 3)\n", "Enter new value (0..255):\nValue 77 accepted.\n"]),
            ("bit", b"2121\n", None, {"armed": True}, ["Enter new value (0..1):\nValue 1 accepted.\n"]),
            ("bits", b"213128\n127\n", None, {"team": 127},
             ["Enter new value (0..127):\nValue 128 out of range, ignored.\nEnter new value (0..127):\n"
              "Value 127 accepted.\n"]),
            ("f4", b"216-2.5\n", None, {"speed": -2.5},
             ["Enter new value (-%s..%s):\nValue -2.500000 saved.\n" % (FLT_MAX, FLT_MAX)]),
            ("u8 past 32 bits", b"21718446744073709551615\n", None, {"score": 2**64 - 1},
             ["units[0].score = 1099511627776 (u8le, 8 bytes at 22, section 2 at 14)\n",
              "Enter new value (0..18446744073709551615):\nValue 18446744073709551615 accepted.\n"]),
            ("text", b"215toolong\nab c\n", None, {"name": "ab c"},
             ["Enter new value (text of at most 5 bytes in ASCII; Esc and Enter keep it):\n"
              "units[0].name: toolong is 7 bytes (allowed: text of at most 5 bytes in ASCII)\n",
              "Value \"ab c\" accepted.\n"]),
        ]
        for name, keys, _, changes, shown in cases:
            with self.subTest(name):
                self.write_level(self.image)
                run = self.edit(keys + ESC * 3)
                self.assertEqual((run.returncode, run.stderr), (0, b""))
                for text in shown:
                    self.assertIn(text, run.text())
                self.assertEqual(read_unit(self.read(LEVEL), 0), dict(read_unit(self.image, 0), **changes))
                self.assertEqual(self.read(LEVEL)[unit_offset(1):], self.image[unit_offset(1):])
                self.assertTrue(run.text().endswith("has been rewritten, 1 field changed.\n"))

    def test_backup_and_dry_run(self):
        before = self.snapshot(self.level)
        dry = self.edit(b"2143\n" + ESC * 3, "-n")
        self.assertEqual(dry.returncode, 0, dry.stderr)
        self.assertTrue(dry.text().endswith("\n\nLevel file \"GAME01.DAT\" would be rewritten, 1 field changed "
                                            "(dry run).\n"))
        self.assertUntouched(self.level, before)
        run = self.edit(b"2143\n" + ESC * 3, "--backup=simple")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertRegex(run.text(), r"has been rewritten, 1 field changed\.\nPrevious contents kept as "
                                     r"\".*GAME01\.DAT\.bak\"\.\n$")
        self.assertEqual(self.read(LEVEL + ".bak"), self.image)
        self.assertEqual(read_unit(self.read(LEVEL), 0)["hp"], 3)

    def test_a_level_that_cannot_be_read(self):
        run = self.run_here(["--edit", "-L", LAYOUT_NAME, "MISSING.DAT"], keys=ESC)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.text(), "\nSyndicate level fields editor\n-----------------------------\n"
                                     "Reading level file...")
        self.assertIn(b"kadromix: MISSING.DAT: cannot open: ", run.stderr)


if __name__ == "__main__":
    unittest.main()
