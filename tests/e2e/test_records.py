# test_records.py - the records forms as users run them: --fields in each
# style (JSON read back by Python's json, CSV by its csv module), -s, the
# guard against spreadsheet formulas; --set and --import-fields through the
# safe rewrite (backups, -n, -q, --json, refusals that leave a level as it
# was while the others go on, FILE:LINE: for rows); --diff -L; and a table
# of bad layouts refused by every form before any level is read.
#
# Relies on kadromix_harness for the tool and its runs, on records_fixture
# for a layout and a level whose every value the test packs itself with
# struct, and on test_faults.OrdinaryUser to run as someone other than root
# where permissions matter.
import csv
import io
import json
import os
import shutil
import struct
import unittest

from kadromix_harness import LEVEL_SIZE, ToolTestCase, tool_prefix
from records_fixture import (FIELDS_PER_UNIT, LAYOUT, LAYOUT_NAME, UNITS, read_unit, records_level, unit_offset,
                             unit_values)
from test_faults import OrdinaryUser

LEVEL = "GAME01.DAT"
UNDER_PREFIX = bool(tool_prefix())


def json_lines(run):
    return [json.loads(line) for line in run.stdout.decode("utf-8").splitlines() if line]


def text_lines(run):
    return run.stdout.decode("utf-8").replace("\r\n", "\n").splitlines()


class RecordsTestCase(ToolTestCase):
    def setUp(self):
        super().setUp()
        self.write(LAYOUT_NAME, LAYOUT.encode())
        self.image = records_level()
        self.level = self.write_level(self.image)

    def fields(self, *args, level=LEVEL):
        return self.run_here(["--fields", "-L", LAYOUT_NAME, *args, level])

    def assertRefused(self, run, stderr, code=1):
        self.assertEqual((run.returncode, run.stderr.decode("utf-8").replace("\r\n", "\n")), (code, stderr))


# ---- --fields ----------------------------------------------------------------------------

class FieldsTest(RecordsTestCase):
    def test_json_csv_and_text_say_the_same(self):
        records = json_lines(self.fields("--json"))
        self.assertEqual(len(records), 1 + UNITS * FIELDS_PER_UNIT)
        unit3 = {r["path"].split(".")[1]: r for r in records if r["path"].startswith("units[3].")}
        expected = unit_values(3)
        self.assertEqual(unit3["kind"], {"level": LEVEL, "path": "units[3].kind", "section": 2,
                                         "offset": unit_offset(3), "offset_in_section": unit_offset(3) - 8, "size": 1,
                                         "type": "u1", "enum": "vehicle", "value": "on_signal_fire_car", "raw": 17})
        self.assertEqual(unit3["team"]["bit"], 1)
        self.assertEqual(unit3["team"]["size"], 7)
        for key in ("armed", "team", "hp", "name", "speed", "score"):
            self.assertEqual(unit3[key]["value"], expected[key], key)
        self.assertEqual(unit3["hp"]["valid"], "..1000")
        self.assertEqual(unit3["name"]["encoding"], "ASCII")

        rows = list(csv.DictReader(io.StringIO(self.fields("--csv").stdout.decode("utf-8"), newline="")))
        self.assertEqual(list(rows[0].keys()), ["level", "path", "section", "offset", "offset_in_section", "size",
                                                "bit", "type", "encoding", "enum", "value", "raw", "valid", "flagged"])
        self.assertEqual(len(rows), len(records))
        for row, record in zip(rows, records):
            for key, cell in row.items():
                value = record.get(key)
                want = "" if value is None else str(value).lower() if isinstance(value, bool) else str(value)
                if record["path"] == "units[5].name" and key == "value":
                    want = "\\x3d1+2"  # a formula in a spreadsheet, read back as the same byte
                self.assertEqual(cell, want, "%s %s" % (record["path"], key))

        text = text_lines(self.fields())
        self.assertEqual(len(text), len(records))
        self.assertIn("GAME01.DAT: units[3].hp = 103 (u2le, 2 bytes at 76, section 2 at 68; valid ..1000)", text)
        self.assertIn("GAME01.DAT: units[3].team = 4 (b7, 7 bits at 75 bit 1, section 2 at 67)", text)
        self.assertIn("GAME01.DAT: units[3].kind = on_signal_fire_car (u1, vehicle 17, 1 byte at 74, section 2 at 66)",
                      text)

    def test_sections_keep_the_fields_that_lie_in_them(self):
        for sections, paths in (("1", ["header"]), ("2", None), ("3-11", []), ("1,2", None)):
            with self.subTest(sections=sections):
                run = self.fields("--json", "-s", sections)
                self.assertEqual(run.returncode, 0, run.stderr)
                got = [r["path"] for r in json_lines(run)]
                if paths is None:
                    count = UNITS * FIELDS_PER_UNIT + (1 if "1" in sections.split(",") else 0)
                    self.assertEqual(len(got), count)
                    self.assertIn("units[11].score", got)
                else:
                    self.assertEqual(got, paths)

    def test_a_level_named_like_a_formula_is_guarded_in_csv_and_reads_back(self):
        name = "=1+1.DAT"
        self.write_level(self.image, name)
        csv_text = self.fields("--csv", level=name).stdout.decode("utf-8")
        rows = list(csv.reader(io.StringIO(csv_text, newline="")))
        self.assertEqual({row[0] for row in rows[1:]}, {"'=1+1.DAT"})
        self.assertEqual({r["level"] for r in json_lines(self.fields("--json", level=name))}, {name})
        self.write("rows.csv", csv_text.encode())
        before = self.snapshot(self.path(name))
        run = self.run_here(["--import-fields", "-L", LAYOUT_NAME, "rows.csv", name])
        self.assertEqual((run.returncode, text_lines(run)), (0, [name + ": unchanged, not rewritten"]), run.stderr)
        self.assertUntouched(self.path(name), before)

    def test_several_levels_and_one_that_cannot_be_read(self):
        self.write_level(records_level(1), "GAME02.DAT")
        run = self.run_here(["--fields", "--json", "-L", LAYOUT_NAME, LEVEL, "MISSING.DAT", "GAME02.DAT"])
        self.assertEqual(run.returncode, 1)
        self.assertIn(b"kadromix: MISSING.DAT: cannot open: ", run.stderr)
        levels = [r["level"] for r in json_lines(run)]
        self.assertEqual(levels.count(LEVEL), levels.count("GAME02.DAT"))
        self.assertEqual(len(levels), 2 * (1 + UNITS * FIELDS_PER_UNIT))


# ---- Bad layouts: every form refuses them first -----------------------------------------

BAD_LAYOUTS = [
    ("not YAML", "meta: [1", "bad.ksy:2:1: not YAML: did not find expected ',' or ']' while parsing a flow sequence"),
    ("not a map", "x", "bad.ksy:1:1: not a map: a layout is a map of meta, seq, types, enums and instances"),
    ("unknown type", "meta:\n  id: t\nseq:\n  - id: a\n    type: u3\n", "bad.ksy:5:11: unknown type u3"),
    ("size from a field", "meta:\n  id: t\n  endian: le\nseq:\n  - id: n\n    type: u1\n  - id: a\n    size: n\n",
     "bad.ksy:8:11: not supported here: a size that is not a constant (n)"),
    ("duplicate id", "meta:\n  id: t\nseq:\n  - id: a\n    type: u1\n  - id: a\n    type: u1\n",
     "bad.ksy:6:9: a duplicate id: a (first at line 4)"),
    ("if", "meta:\n  id: t\nseq:\n  - id: a\n    type: u1\n    if: true\n", "bad.ksy:6:5: not supported here: if"),
    ("unknown enum", "meta:\n  id: t\nseq:\n  - id: a\n    type: u1\n    enum: nope\n", "bad.ksy:6:11: unknown enum nope"),
    ("missing import", "meta:\n  id: t\n  imports: [gone]\nseq:\n  - id: a\n    type: u1\n", None),
]


class BadLayoutTest(RecordsTestCase):
    FORMS = [
        ("--fields", ["--fields", "--json", "-L", "bad.ksy", LEVEL]),
        ("--set", ["--set", "a=1", "-L", "bad.ksy", LEVEL]),
        ("--import-fields", ["--import-fields", "-L", "bad.ksy", "rows.csv", LEVEL]),
        ("--diff -L", ["--diff", "-L", "bad.ksy", LEVEL, "B.DAT"]),
        ("--edit", ["--edit", "-L", "bad.ksy", LEVEL]),
    ]

    def test_every_form_refuses_a_bad_layout_before_reading_a_level(self):
        self.write("rows.csv", b"path,value\na,1\n")
        self.write_level(self.image, "B.DAT")
        before = self.snapshot(self.level)
        for name, text, message in BAD_LAYOUTS:
            self.write("bad.ksy", text.encode())
            for form, args in self.FORMS:
                with self.subTest(layout=name, form=form):
                    run = self.run_here(args, keys=b"1\x1b")
                    self.assertEqual((run.returncode, run.stdout), (2, b""))
                    stderr = run.stderr.decode("utf-8").replace("\r\n", "\n")
                    if message is None:
                        self.assertRegex(stderr, r"^kadromix: bad\.ksy:3:13: .*gone")
                    else:
                        self.assertEqual(stderr, "kadromix: " + message + "\n")
                    self.assertUntouched(self.level, before)

    def test_a_layout_longer_than_the_level_refuses_that_level(self):
        self.write("long.ksy", b"meta:\n  id: t\nseq:\n  - id: a\n    size: 116011\n")
        self.write_level(self.image + b"\x01", "LONGER.DAT")
        run = self.run_here(["--fields", "--json", "-L", "long.ksy", LEVEL, "LONGER.DAT"])
        self.assertRefused(run, "kadromix: GAME01.DAT: the layout reads 116011 bytes, the level file has 116010\n")
        self.assertEqual([r["level"] for r in json_lines(run)], ["LONGER.DAT"])


# ---- --set ------------------------------------------------------------------------------

class SetTest(RecordsTestCase):
    def set(self, *args):
        assignments = [word for value in args if "=" in value and not value.startswith("-")
                       for word in ("--set", value)]
        options = [value for value in args if value.startswith("-")]
        levels = [value for value in args if "=" not in value and not value.startswith("-")] or [LEVEL]
        return self.run_here(assignments + ["-L", LAYOUT_NAME] + options + levels)

    def test_values_of_every_kind_are_written_exactly(self):
        run = self.set("units[0].kind=damaged_black_car", "units[0].armed=true", "units[0].team=0x7f",
                       "units[0].hp=1000", "units[0].name=a b\\x01", "units[0].speed=-2.5",
                       "units[0].score=18446744073709551615", "units[*].hp=7", "units[2].hp=8", "header=0011223344556677")
        self.assertEqual(run.returncode, 0, run.stderr)
        data = self.read(LEVEL)
        self.assertEqual(read_unit(data, 0), {"kind": 16, "armed": True, "team": 127, "hp": 7, "name": "a b\x01",
                                              "speed": -2.5, "score": 2**64 - 1})
        self.assertEqual([read_unit(data, i)["hp"] for i in range(UNITS)], [7, 7, 8] + [7] * 9)
        self.assertEqual(data[:8], bytes.fromhex("0011223344556677"))
        # Every byte outside those fields is as it was.
        for i in range(UNITS):
            self.assertEqual(read_unit(data, i)["name"], "a b\x01" if i == 0 else unit_values(i)["name"])
        self.assertEqual(data[unit_offset(UNITS):], self.image[unit_offset(UNITS):])
        lines = text_lines(run)
        self.assertIn("GAME01.DAT: units[0].kind: army_car -> damaged_black_car", lines)
        self.assertIn("GAME01.DAT: units[0].name: u00 -> a b\\x01", lines)
        self.assertEqual(lines[-1], "GAME01.DAT: rewritten, %d fields changed" % (len(lines) - 1))

    def test_json_lines_carry_typed_values_and_the_summary(self):
        run = self.set("units[1].hp=1000", "units[1].armed=false", "units[1].name=xy", "--json")
        lines = json_lines(run)
        self.assertEqual(lines[:3], [
            {"level": LEVEL, "path": "units[1].armed", "before": True, "after": False},
            {"level": LEVEL, "path": "units[1].hp", "before": 101, "after": 1000},
            {"level": LEVEL, "path": "units[1].name", "before": "u01", "after": "xy"},
        ])
        self.assertEqual(lines[3], {"level": LEVEL, "status": "rewritten", "fields_changed": 3, "dry_run": False})
        quiet = self.set("units[1].hp=999", "-q")
        self.assertEqual((quiet.returncode, quiet.stdout, quiet.stderr), (0, b"", b""))
        self.assertEqual(read_unit(self.read(LEVEL), 1)["hp"], 999)

    def test_a_refused_value_leaves_the_level_as_it_was(self):
        cases = [
            ("units[0].hp=1001", "units[0].hp: 1001 out of range (allowed: 0..1000)"),
            ("units[0].hp=0x3e9", "units[0].hp: 0x3e9 out of range (allowed: 0..1000)"),
            ("units[0].team=128", "units[0].team: 128 out of range (allowed: 0..127)"),
            ("units[0].name=toolong", "units[0].name: toolong is 7 bytes (allowed: text of at most 5 bytes in ASCII)"),
            ("units[0].armed=maybe", "units[0].armed: maybe is not true or false"),
            ("units[0].speed=1e39", "units[0].speed: 1e39 out of range (allowed: -3.4028235e+38..3.4028235e+38)"),
            ("units[0].score=-1", "units[0].score: -1 out of range (allowed: 0..18446744073709551615)"),
            ("units[0].kind=flying_car", "units[0].kind: flying_car is no number and no name of vehicle (allowed: "
             "0..255 or a name: invalid_0, invalid_1, army_car, burning_army_car, damaged_army_car, train_head_5, "
             "train_head_6, burning_train_head, damaged_train_head, train_section_9, train_section_10, "
             "burning_train_section, damaged_train_section, standard_black_car_13, standard_black_car_14, "
             "burning_black_car, damaged_black_car, on_signal_fire_car)"),
            ("header=00", "header: 00 is not 8 bytes in hex (allowed: 8 bytes as 16 hex digits)"),
            ("units[12].hp=1", "no field units[12].hp in the layout"),
            ("units=1", "units is a record, not a field: name a field inside it"),
        ]
        before = self.snapshot(self.level)
        for assignment, reason in cases:
            with self.subTest(assignment):
                # The first assignment is fine; the refusal of the second
                # keeps it from being written too.
                run = self.set("units[0].hp=5", assignment, "--backup=numbered")
                self.assertRefused(run, "kadromix: GAME01.DAT: " + reason + "; the file was left as it was\n")
                self.assertEqual(run.stdout, b"")
                self.assertUntouched(self.level, before)
        self.assertEqual(sorted(os.listdir(self.dir)), [LEVEL, LAYOUT_NAME])

    def test_a_level_that_fails_leaves_the_others_to_go_on(self):
        self.write_level(self.image[:1000], "SHORT.DAT")
        self.write_level(records_level(1), "GAME02.DAT")
        run = self.set("units[0].hp=5", "SHORT.DAT", "MISSING.DAT", LEVEL, "GAME02.DAT", "--json")
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr.decode().splitlines()[0], "kadromix: SHORT.DAT: too short - 1000 bytes, expected 116010")
        self.assertEqual([(r["level"], r["status"]) for r in json_lines(run) if "status" in r],
                         [("SHORT.DAT", "failed"), ("MISSING.DAT", "failed"), (LEVEL, "rewritten"),
                          ("GAME02.DAT", "rewritten")])
        self.assertEqual([read_unit(self.read(name), 0)["hp"] for name in (LEVEL, "GAME02.DAT")], [5, 5])

    def test_usage_errors_touch_nothing(self):
        before = self.snapshot(self.level)
        for args, error in (
                (["--set", "units[0].hp", "-L", LAYOUT_NAME, LEVEL],
                 "bad assignment 'units[0].hp': give PATH=VALUE, for example 'units[3].hp=100'"),
                (["--set", "Units=1", "-L", LAYOUT_NAME, LEVEL], "bad assignment 'Units=1': not a field path: Units"),
                (["--set", "units[0].hp=1", LEVEL], "--set needs --layout"),
                (["--set", "units[0].hp=1", "-L", LAYOUT_NAME], "--set needs at least one level file"),
                (["--set", "units[0].hp=1", "-L", LAYOUT_NAME, "--csv", LEVEL], "--csv only goes with --fields")):
            with self.subTest(error):
                run = self.run_here(args)
                self.assertRefused(run, "kadromix: %s\nTry 'kadromix --help' for more information.\n" % error, 2)
                self.assertUntouched(self.level, before)

    def test_backups_dry_runs_and_unchanged_levels(self):
        before = self.snapshot(self.level)
        dry = self.set("units[0].hp=1", "-n")
        self.assertEqual(text_lines(dry), ["GAME01.DAT: units[0].hp: 100 -> 1",
                                           "GAME01.DAT: would be rewritten, 1 field changed (dry run)"])
        self.assertUntouched(self.level, before)
        same = self.set("units[0].hp=100", "units[0].name=u00", "--backup=numbered")
        self.assertEqual(text_lines(same), ["GAME01.DAT: unchanged, not rewritten"])
        self.assertUntouched(self.level, before)
        self.assertFalse(os.path.exists(self.level + ".~1~"))
        for n in (1, 2):
            run = self.set("units[0].hp=%d" % n, "--backup=numbered")
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertRegex(text_lines(run)[-1], r"^GAME01\.DAT: rewritten, 1 field changed; previous contents kept "
                                                  r"as .*GAME01\.DAT\.~%d~$" % n)
        self.assertEqual(self.read(LEVEL + ".~1~"), self.image)
        self.assertEqual(read_unit(self.read(LEVEL + ".~2~"), 0)["hp"], 1)
        self.assertEqual(read_unit(self.read(LEVEL), 0)["hp"], 2)
        self.assertNoTempFile()

    def test_a_level_with_another_name_and_a_tail(self):
        tail = b"tail bytes" * 100
        self.write_level(self.image + tail)
        os.link(self.level, self.path("LINKED.DAT"))
        run = self.set("units[0].hp=3")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(text_lines(run)[-2:], ["GAME01.DAT: rewritten, 1 field changed",
                                                "GAME01.DAT has another name, which keeps the previous contents"])
        self.assertEqual(self.read(LEVEL)[LEVEL_SIZE:], tail)
        self.assertEqual(self.read("LINKED.DAT"), self.image + tail)

    def test_a_dry_run_refuses_what_the_run_would_refuse(self):
        if UNDER_PREFIX:
            self.skipTest("file permissions of the Windows build are tested in test_windows_files")
        user = OrdinaryUser()
        self.addCleanup(user.cleanup)
        if user.skip_reason:
            self.skipTest(user.skip_reason)
        os.chmod(self.dir, 0o755)  # nobody must reach the folder inside
        folder = self.path("locked")
        os.mkdir(folder)
        shutil.copy(self.path(LAYOUT_NAME), folder)
        level = self.write_level(self.image, folder=folder)
        user.give(level)
        os.chmod(folder, 0o555)
        before = self.snapshot(level)
        for dry in (True, False):
            with self.subTest(dry_run=dry):
                run = self.run_here(["--set", "units[0].hp=1", "-L", LAYOUT_NAME] + (["-n"] if dry else []) + [LEVEL],
                                    cwd=folder, tool=user.tool, preexec_fn=user.become)
                self.assertEqual(run.returncode, 1, run.stdout)
                self.assertRegex(run.stderr.decode(), r"^kadromix: GAME01\.DAT: (would be refused: .* \(dry run\)|"
                                                      r"cannot rewrite: .*; the file was left as it was)\n$")
                self.assertUntouched(level, before)


# ---- --import-fields -------------------------------------------------------------------

class ImportFieldsTest(RecordsTestCase):
    def rows(self, style="--csv", level=LEVEL):
        return self.fields(style, level=level).stdout.decode("utf-8")

    def edited_csv(self, name="rows.csv", changes=None, level=LEVEL):
        rows = list(csv.DictReader(io.StringIO(self.rows(level=level), newline="")))
        for row in rows:
            for (path, key), value in (changes or {}).items():
                if row["path"] == path:
                    row[key] = value
        out = io.StringIO(newline="")
        writer = csv.DictWriter(out, fieldnames=list(rows[0].keys()))
        writer.writeheader()
        writer.writerows(rows)
        self.write(name, out.getvalue().encode("utf-8"))
        return [row["path"] for row in rows]

    def importing(self, *levels, file="rows.csv", options=()):
        return self.run_here(["--import-fields", "-L", LAYOUT_NAME, *options, file, *(levels or (LEVEL,))])

    def test_rows_edited_in_a_spreadsheet_are_written_and_only_they(self):
        paths = self.edited_csv(changes={("units[4].hp", "value"): "0x20", ("units[4].kind", "value"): "army_car",
                                         ("units[7].name", "value"): "\\x3dok", ("units[0].hp", "value"): "100"})
        run = self.importing()
        self.assertEqual(run.returncode, 0, run.stderr)
        kind_line = paths.index("units[4].kind") + 2
        self.assertEqual(text_lines(run), [
            "GAME01.DAT: units[4].kind: invalid_0 -> army_car (rows.csv:%d)" % kind_line,
            "GAME01.DAT: units[4].hp: 104 -> 32 (rows.csv:%d)" % (kind_line + 3),
            "GAME01.DAT: units[7].name: u07 -> =ok (rows.csv:%d)" % (paths.index("units[7].name") + 2),
            "GAME01.DAT: rewritten, 3 fields changed"])
        data = self.read(LEVEL)
        self.assertEqual((read_unit(data, 4)["kind"], read_unit(data, 4)["hp"], read_unit(data, 7)["name"]),
                         (2, 32, "=ok"))
        expected = bytearray(self.image)
        expected[unit_offset(4)] = 2
        expected[unit_offset(4) + 2:unit_offset(4) + 4] = struct.pack("<H", 32)
        expected[unit_offset(7) + 4:unit_offset(7) + 10] = b"=ok\0\0\0"
        self.assertEqual(data, bytes(expected))

    def test_a_file_imported_unedited_leaves_the_level_untouched(self):
        before = self.snapshot(self.level)
        for style, name in (("--csv", "same.csv"), ("--json", "same.jsonl")):
            with self.subTest(style):
                self.write(name, self.rows(style).encode("utf-8"))
                run = self.importing(file=name, options=("--backup=numbered",))
                self.assertEqual((run.returncode, text_lines(run)), (0, ["GAME01.DAT: unchanged, not rewritten"]))
                self.assertUntouched(self.level, before)
        self.assertEqual(sorted(os.listdir(self.dir)), sorted([LEVEL, LAYOUT_NAME, "same.csv", "same.jsonl"]))

    def test_a_row_names_its_level_by_the_file_it_is(self):
        self.edited_csv(changes={("units[1].hp", "value"): "1"})
        os.mkdir(self.path("sub"))
        for spelling in ("./GAME01.DAT", os.path.join("sub", "..", LEVEL), self.level):
            with self.subTest(spelling):
                self.write_level(self.image)
                run = self.importing(spelling)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(read_unit(self.read(LEVEL), 1)["hp"], 1)
        other = self.write_level(records_level(1), "GAME02.DAT")
        before = self.snapshot(other)
        run = self.importing("GAME02.DAT")
        self.assertRefused(run, "kadromix: rows.csv:2: the row is for the level GAME01.DAT, not GAME02.DAT; "
                                "GAME02.DAT was left as it was\n")
        self.assertUntouched(other, before)

    def test_rows_of_several_levels_go_each_to_its_own(self):
        self.write_level(records_level(1), "GAME02.DAT")
        both = self.run_here(["--fields", "--json", "-L", LAYOUT_NAME, LEVEL, "GAME02.DAT"]).stdout.decode()
        lines = [json.loads(line) for line in both.splitlines()]
        for line in lines:
            if line["path"] == "units[0].hp":
                line["value"] = 11 if line["level"] == LEVEL else 22
        self.write("both.jsonl", "\n".join(json.dumps(line) for line in lines).encode() + b"\n")
        run = self.importing(LEVEL, "GAME02.DAT", file="both.jsonl", options=("--json",))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual([(r["level"], r.get("after", r.get("status"))) for r in json_lines(run)],
                         [(LEVEL, 11), (LEVEL, "rewritten"), ("GAME02.DAT", 22), ("GAME02.DAT", "rewritten")])
        self.assertEqual(json_lines(run)[0]["line"], [n for n, r in enumerate(lines, 1)
                                                      if r["path"] == "units[0].hp"][0])
        # Into one of them alone, the other's rows name a level outside the run.
        self.write_level(self.image)
        before = self.snapshot(self.level)
        alone = self.importing(LEVEL, file="both.jsonl")
        self.assertEqual(alone.returncode, 1)
        self.assertRegex(alone.stderr.decode(), r"^kadromix: both\.jsonl:%d: the row is for the level GAME02\.DAT, "
                                                r"not GAME01\.DAT; GAME01\.DAT was left as it was\n$"
                         % (1 + 1 + UNITS * FIELDS_PER_UNIT))
        self.assertUntouched(self.level, before)

    def test_refusals_name_the_file_and_line(self):
        header = "level,path,section,offset,size,type,value\n"
        good = "GAME01.DAT,units[0].hp,2,10,2,u2le,100\n"
        cases = [
            ("unknown path", good + "GAME01.DAT,units[0].mana,2,10,2,u2le,1\n", "3: no field units[0].mana in the layout"),
            ("offset changed", "GAME01.DAT,units[0].hp,2,11,2,u2le,5\n",
             "2: units[0].hp is at offset 10 in this layout, not 11"),
            ("type changed", "GAME01.DAT,units[0].hp,2,10,2,s2le,5\n",
             "2: units[0].hp is of type u2le in this layout, not s2le"),
            ("size changed", "GAME01.DAT,units[0].hp,2,10,4,u2le,5\n",
             "2: units[0].hp has the size 2 in this layout, not 4"),
            ("bad value", good + "GAME01.DAT,units[1].hp,2,32,2,u2le,5000\n",
             "3: units[1].hp: 5000 out of range (allowed: 0..1000)"),
            ("path twice", good + good, "3: units[0].hp is given again (first at line 2)"),
            ("another level", "GAME09.DAT,units[0].hp,2,10,2,u2le,5\n",
             "2: the row is for the level GAME09.DAT, not GAME01.DAT"),
            ("broken quote", good + "GAME01.DAT,\"units[1].hp,2,32,2,u2le,5\n", "3: a quoted field is not closed"),
            ("cells missing", good + "GAME01.DAT,units[1].hp\n", "3: 2 fields, the header has 7"),
        ]
        before = self.snapshot(self.level)
        for name, rows, reason in cases:
            with self.subTest(name):
                self.write("rows.csv", (header + rows).encode())
                run = self.importing()
                suffix = "; no level was changed" if name in ("broken quote", "cells missing") \
                    else "; GAME01.DAT was left as it was"
                self.assertRefused(run, "kadromix: rows.csv:%s%s\n" % (reason, suffix))
                self.assertUntouched(self.level, before)

    def test_a_level_name_that_is_not_utf8_reads_back_from_json(self):
        if UNDER_PREFIX:
            self.skipTest("Windows file names are UTF-16")
        name = b"lev\xffel.DAT"
        with open(os.path.join(self.dir.encode(), name), "wb") as out:
            out.write(self.image)
        rows = self.run_here(["--fields", "--json", "-L", LAYOUT_NAME, name.decode("utf-8", "surrogateescape")])
        self.assertIn(b'"level":"lev\\udcffel.DAT"', rows.stdout)
        edited = rows.stdout.replace(b'"path":"units[0].hp","section":2,"offset":10,"offset_in_section":2,"size":2,'
                                     b'"type":"u2le","value":100',
                                     b'"path":"units[0].hp","section":2,"offset":10,"offset_in_section":2,"size":2,'
                                     b'"type":"u2le","value":9')
        self.assertNotEqual(edited, rows.stdout)
        self.write("rows.jsonl", edited)
        run = self.importing(name.decode("utf-8", "surrogateescape"), file="rows.jsonl")
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(os.path.join(self.dir.encode(), name), "rb") as back:
            self.assertEqual(read_unit(back.read(), 0)["hp"], 9)


# ---- --diff -L -----------------------------------------------------------------------------

class DiffFieldsTest(RecordsTestCase):
    def test_fields_that_differ_then_the_bytes_outside_them(self):
        other = bytearray(records_level(0, {(3, "hp"): 48, (10, "armed"): True}))
        other[1000] ^= 1
        other[116009] ^= 4
        self.write_level(bytes(other), "B.DAT")
        run = self.run_here(["--diff", "-L", LAYOUT_NAME, LEVEL, "B.DAT"])
        self.assertEqual((run.returncode, run.stderr), (1, b""))
        self.assertEqual(text_lines(run), [
            "GAME01.DAT B.DAT: units[3].hp: 103 -> 48",
            "GAME01.DAT B.DAT: units[10].armed: false -> true",
            "GAME01.DAT B.DAT: section 2 (expr02.dat) outside the fields: 1 byte differs, first at 0x003e8, "
            "last at 0x003e8 (0x03e0 and 0x03e0 in the section)",
            "GAME01.DAT B.DAT: section 11 (expr11.dat) outside the fields: 1 byte differs, first at 0x1c529, "
            "last at 0x1c529 (0x078e and 0x078e in the section)"])
        lines = json_lines(self.run_here(["--diff", "-L", LAYOUT_NAME, "--json", LEVEL, "B.DAT"]))
        self.assertEqual(lines[0], {"level": LEVEL, "other": "B.DAT", "path": "units[3].hp", "offset": 76,
                                    "value": 103, "other_value": 48})
        self.assertEqual(lines[-1]["fields_differ"], 2)
        self.assertEqual(lines[-1]["bytes_outside_fields"], 2)
        self.assertEqual(lines[-1]["bytes_differ"], 4)
        self.assertTrue(all(line.get("outside_fields") for line in lines[2:-1]))
        # Without the layout, --diff is what it always was.
        plain = self.run_here(["--diff", LEVEL, "B.DAT"])
        self.assertEqual(plain.returncode, 1)
        self.assertEqual(text_lines(plain)[0], "GAME01.DAT B.DAT: section 2 (expr02.dat): 3 bytes differ, first at "
                                               "0x0004c, last at 0x003e8 (0x0044 and 0x03e0 in the section)")

    def test_identical_levels_say_nothing(self):
        self.write_level(self.image, "B.DAT")
        run = self.run_here(["--diff", "-L", LAYOUT_NAME, LEVEL, "B.DAT"])
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, b"", b""))


if __name__ == "__main__":
    unittest.main()
