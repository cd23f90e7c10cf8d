# test_reports.py - the batch forms' reports as scripts read them: --json
# lines parsed by Python's json and held against the human report and an
# independent computation (zlib.crc32, byte comparison) on one table of
# level names; -q; names with control characters and bytes that are not
# UTF-8 shown quoted; a full or closed standard output; --diff when a tail
# cannot be read or its level is replaced before the tail compare; the patch
# forms' reports; and the demo level maker's command line.
#
# Relies on kadromix_harness; on bash to take a quoted name back (eval) and
# on GNU ls (--quoting-style=shell-escape, C.UTF-8) for the quoting it
# prints; on the fault library of fault_inject.cpp (KADROMIX_FAULT_LIB) for
# the tail faults and on KADROMIX_DEMO_MAKER for make_demo_level (CTest sets
# both). POSIX only: the names below are not all Windows names.
import json
import os
import re
import shutil
import subprocess
import unittest
import zlib

from kadromix_harness import (LEVEL_SIZE, SECTIONS, ToolTestCase, level_image, pattern, section_of,
                              tool_command, tool_prefix)

TAIL = pattern(77, 4001)

# (case name, level file name, image family, bytes past the level). Each
# level gets its own image, so a line about the wrong level shows.
LEVELS = [
    ("plain", b"GAME01.DAT", 0, b""),
    ("newline", b"lev\nel.DAT", 1, b""),
    ("double quote", b'say "hi".DAT', 2, TAIL),
    ("single quote and newline", b"it's\n.DAT", 3, b""),
    ("backslash", b"back\\slash.DAT", 4, b""),
    ("not UTF-8", b"bad\xff\xfe.DAT", 5, b"t"),
    ("UTF-8", "Уровень.DAT".encode(), 6, b""),
    ("tab and space", b"a b\t.DAT", 7, b""),
]


def setUpModule():
    if os.name != "posix" or tool_prefix():
        raise unittest.SkipTest("names with any byte are a POSIX matter; the Windows build has its own name tests")


def name_bytes(value):
    """A JSON string back to the bytes it stands for."""
    return value.encode("utf-8", "surrogateescape")


def json_lines(test, stdout):
    """Every line of stdout as an object; anything else fails the test."""
    text = stdout.decode("utf-8")  # strict: JSON output is UTF-8
    test.assertTrue(text == "" or text.endswith("\n"), "last line not ended")
    objects = []
    for line in text.splitlines():
        value = json.loads(line)
        test.assertIsInstance(value, dict, line)
        objects.append(value)
    return objects


def unquoted(test, shown):
    """What bash makes of a shown name: the bytes of the one word it is."""
    run = subprocess.run(["bash", "-c", 'eval "set -- $1"; [ $# = 1 ] && printf %s "$1"', "bash", shown],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    test.assertEqual(run.returncode, 0, "bash could not take %r back: %r" % (shown, run.stderr))
    return run.stdout


def needs_quoting(name):
    try:
        text = name.decode("utf-8")
    except UnicodeDecodeError:
        return True
    return any(ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F for c in text)


def image_of(family, tail):
    return level_image(family) + tail


def differing(a, b):
    """Per section: the section-relative offsets where two images differ."""
    return [[i for i in range(size) if a[offset + i] != b[offset + i]] for _, offset, size in SECTIONS]


def flip(image, *positions):
    out = bytearray(image)
    for position in positions:
        out[position] ^= 0xA5
    return bytes(out)


class ReportTestCase(ToolTestCase):
    def setUp(self):
        super().setUp()
        self.levels = {}
        for _, name, family, tail in LEVELS:
            self.levels[name] = image_of(family, tail)
            self.write_level(self.levels[name], name=os.fsdecode(name))

    def run_bytes(self, args, **kwargs):
        return self.run_here([a if isinstance(a, bytes) else a.encode() for a in args], **kwargs)

    def assertShows(self, shown, name):
        """`shown` is how a message must print `name`: as it is when plain,
        else quoted so that bash gives back its bytes, as ls quotes it."""
        shown_bytes = shown if isinstance(shown, bytes) else shown.encode("utf-8", "surrogateescape")
        if not needs_quoting(name):
            self.assertEqual(shown_bytes, name)
            return
        self.assertNotEqual(shown_bytes, name, "a name with control bytes reached the terminal raw")
        self.assertEqual(unquoted(self, shown_bytes.decode("latin-1")), name)
        self.assertFalse(re.search(rb"[\x00-\x1f\x7f]", shown_bytes), "control byte in %r" % shown_bytes)
        # ls quotes a name with a single quote in it differently (a quirk
        # of its double-quote retry); bash takes both forms alike.
        if b"'" not in name and b"/" not in name and shutil.which("ls"):
            folder = self.path("ls")
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(os.fsencode(folder), name), "wb"):
                pass
            ls = subprocess.run(["ls", "--quoting-style=shell-escape", "-1", "--", name], cwd=folder,
                                stdout=subprocess.PIPE, env=dict(os.environ, LC_ALL="C.UTF-8"), timeout=60)
            self.assertEqual(shown_bytes, ls.stdout.rstrip(b"\n"), "not as ls shows it")


class ListTest(ReportTestCase):
    def test_json_and_text_agree_with_zlib(self):
        names = [name for _, name, _, _ in LEVELS]
        run = self.run_bytes(["--list", "--json"] + names)
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        objects = json_lines(self, run.stdout)
        self.assertEqual(len(objects), len(names) * 12)
        text = self.run_bytes(["--list"] + names)
        self.assertEqual(text.returncode, 0)
        blocks = text.stdout.split(b"\n\n")
        self.assertEqual(len(blocks), len(names))
        for index, (case, name, family, tail) in enumerate(LEVELS):
            with self.subTest(case):
                image = self.levels[name]
                lines = objects[index * 12:(index + 1) * 12]
                human = blocks[index].rstrip(b"\n").split(b"\n")
                self.assertTrue(human[0].endswith(b":"))
                self.assertShows(human[0][:-1], name)
                for row, (file, offset, size) in enumerate(SECTIONS):
                    crc = "%08x" % (zlib.crc32(image[offset:offset + size]) & 0xFFFFFFFF)
                    line = lines[row]
                    self.assertEqual(name_bytes(line.pop("level")), name)
                    self.assertEqual(line, {"section": row + 1, "file": file, "offset": offset,
                                            "size": size, "crc32": crc})
                    self.assertEqual(human[2 + row].split(), [str(row + 1).encode(), file.encode(),
                                                              b"0x%05x" % offset, str(size).encode(),
                                                              crc.encode()])
                summary = lines[11]
                self.assertEqual(name_bytes(summary.pop("level")), name)
                self.assertEqual(summary, {"status": "listed", "tail": len(tail)})
                self.assertEqual(len(human), 14 if tail else 13)
                if tail:
                    self.assertEqual(human[13], b"   tail  %d bytes past the level" % len(tail))

    def test_a_level_that_cannot_be_read_has_its_line(self):
        run = self.run_bytes(["--list", "--json", b"GAME01.DAT", b"NO\nSUCH.DAT"])
        self.assertEqual(run.returncode, 1)
        objects = json_lines(self, run.stdout)
        self.assertEqual(objects[-1], {"level": "NO\nSUCH.DAT", "status": "failed"})
        self.assertEqual(len(objects), 13)
        # The error names the level quoted, on standard error only.
        self.assertEqual(run.stderr.decode(), "kadromix: 'NO'$'\\n''SUCH.DAT': cannot open: No such file or directory\n")


class ControlCharacterNameTest(ReportTestCase):
    def test_every_c0_control_in_a_name_is_escaped_in_json(self):
        # U+0001 to U+001F (and DEL, which JSON takes as it is) in names:
        # Python's json, strict as it is by default, refuses a raw control
        # character inside a string, so each must come out escaped, and
        # come back as the very bytes of the name.
        names = [b"c%02x-%c.DAT" % (code, code) for code in list(range(1, 0x20)) + [0x7F]]
        for name in names:
            self.write_level(self.levels[b"GAME01.DAT"], name=os.fsdecode(name))
        run = self.run_bytes(["--list", "--json"] + names)
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        self.assertFalse(re.search(rb"[\x00-\x1f]", run.stdout.replace(b"\n", b"")), "a raw control byte")
        objects = json_lines(self, run.stdout)
        self.assertEqual(len(objects), 12 * len(names))
        self.assertEqual([name_bytes(line["level"]) for line in objects[11::12]], names)


class RefusedBeforeReadTest(ReportTestCase):
    # Every level named gets its failed line when the run is refused before
    # any level is read: (case, arguments, folders to make, exit code, the
    # JSON lines expected, each a dict). The patch forms have their own.
    CASES = [
        ("export into a -C folder that is missing", ["--export", "--json", "-C", "nope", "GAME01.DAT", "lev\nel.DAT"],
         (), 1, [{"level": "GAME01.DAT", "status": "failed"}, {"level": "lev\nel.DAT", "status": "failed"}]),
        ("import from a -C folder that is missing", ["--import", "--json", "-C", "nope", "GAME01.DAT"],
         (), 1, [{"level": "GAME01.DAT", "status": "failed"}]),
        ("import from a -C that is a file", ["--import", "--json", "-C", "back\\slash.DAT", "GAME01.DAT"],
         (), 1, [{"level": "GAME01.DAT", "status": "failed"}]),
        ("one level under two names", ["--import", "--json", "GAME01.DAT", "./GAME01.DAT"],
         (), 1, [{"level": "GAME01.DAT", "status": "failed"}, {"level": "./GAME01.DAT", "status": "failed"}]),
        ("export of one level under two names", ["--export", "--json", "-C", "out", "lev\nel.DAT", "GAME01.DAT",
                                                 "sub/../lev\nel.DAT"],
         ("out", "sub"), 1, [{"level": "lev\nel.DAT", "status": "failed"}, {"level": "GAME01.DAT", "status": "failed"},
                             {"level": "sub/../lev\nel.DAT", "status": "failed"}]),
        ("two levels that would share a folder", ["--export", "--json", "GAME01.DAT", "sub/GAME01.DAT"],
         ("sub",), 1, [{"level": "GAME01.DAT", "status": "failed"}, {"level": "sub/GAME01.DAT", "status": "failed"}]),
        ("diff with the second level missing", ["--diff", "--json", "GAME01.DAT", "nope"],
         (), 2, [{"level": "GAME01.DAT", "status": "failed", "other": "nope"}]),
        ("diff with the first level missing", ["--diff", "--json", "nope", "GAME01.DAT"],
         (), 2, [{"level": "nope", "status": "failed", "other": "GAME01.DAT"}]),
        ("diff with a folder", ["--diff", "--json", "GAME01.DAT", "sub"],
         ("sub",), 2, [{"level": "GAME01.DAT", "status": "failed", "other": "sub"}]),
    ]

    def test_every_level_named_has_its_failed_line(self):
        for case, args, folders, code, expected in self.CASES:
            with self.subTest(case):
                self.setUp()
                for folder in folders:
                    os.makedirs(self.path(folder), exist_ok=True)
                if "sub/GAME01.DAT" in args:
                    self.write_level(self.levels[b"GAME01.DAT"], name="sub/GAME01.DAT")
                run = self.run_bytes(args)
                self.assertEqual(run.returncode, code, run.stderr)
                self.assertNotEqual(run.stderr, b"", "the refusal was not told")
                self.assertEqual(json_lines(self, run.stdout), expected)
                text = self.run_bytes([arg for arg in args if arg != "--json"])
                self.assertEqual((text.returncode, text.stdout), (code, b""), "the text has no line for them")


class DiffTest(ReportTestCase):
    def pairs(self):
        """(case, level, other) with the other written beside it: bytes
        flipped at section edges and inside, and tails that differ."""
        for case, name, family, tail in LEVELS:
            image = self.levels[name]
            if family % 3 == 0:
                other = flip(image, 0, 8, 8 + 32767, 71016 + 13049, LEVEL_SIZE - 1)
            elif family % 3 == 1:
                other = image[:LEVEL_SIZE] + tail + b"more"
            else:
                other = image  # identical
            other_name = b"other-" + name
            self.write_level(other, name=os.fsdecode(other_name))
            yield case, name, other_name, image, other

    def test_json_and_text_agree_with_a_byte_comparison(self):
        for case, name, other_name, image, other in list(self.pairs()):
            with self.subTest(case):
                run = self.run_bytes(["--diff", "--json", name, other_name])
                text = self.run_bytes(["--diff", name, other_name])
                objects = json_lines(self, run.stdout)
                at = differing(image, other)
                tails_differ = image[LEVEL_SIZE:] != other[LEVEL_SIZE:]
                expected_code = 1 if any(at) or tails_differ else 0
                self.assertEqual((run.returncode, text.returncode), (expected_code, expected_code))
                self.assertEqual((run.stderr, text.stderr), (b"", b""))
                self.assertEqual(len(objects), 12)
                human = text.stdout.split(b"\n")[:-1] if text.stdout else []
                for line in human:
                    # Every line names both levels first.
                    prefix, _, _ = line.partition(b": section ") if b": section " in line else line.partition(b": tail: ")
                    if not needs_quoting(name):
                        self.assertEqual(prefix, name + b" " + other_name)
                        continue
                    words = subprocess.run(["bash", "-c", 'eval "set -- $1"; printf "%s\\0" "$@"', "bash", prefix],
                                           stdout=subprocess.PIPE, timeout=60).stdout
                    self.assertEqual(words.split(b"\0")[:-1], [name, other_name], line)
                section_lines = [line for line in human if b": section " in line]
                for row, (file, offset, size) in enumerate(SECTIONS):
                    line = objects[row]
                    self.assertEqual((name_bytes(line.pop("level")), name_bytes(line.pop("other"))),
                                     (name, other_name))
                    expected = {"section": row + 1, "file": file, "offset": offset, "size": size,
                                "status": "differ" if at[row] else "same", "bytes_differ": len(at[row])}
                    if at[row]:
                        expected.update(first=offset + at[row][0], last=offset + at[row][-1],
                                        first_in_section=at[row][0], last_in_section=at[row][-1])
                        shown = section_lines.pop(0)
                        numbers = re.search(rb"section (\d+) \(expr\d\d\.dat\): (\d+) bytes? differs?, first at "
                                            rb"0x([0-9a-f]{5}), last at 0x([0-9a-f]{5}) \(0x([0-9a-f]{4}) and "
                                            rb"0x([0-9a-f]{4}) in the section\)$", shown)
                        self.assertIsNotNone(numbers, shown)
                        self.assertEqual([int(numbers.group(1)), int(numbers.group(2))]
                                         + [int(g, 16) for g in numbers.groups()[2:]],
                                         [row + 1, len(at[row]), offset + at[row][0], offset + at[row][-1],
                                          at[row][0], at[row][-1]])
                    self.assertEqual(line, expected)
                self.assertEqual(section_lines, [])
                summary = objects[11]
                self.assertEqual((name_bytes(summary.pop("level")), name_bytes(summary.pop("other"))),
                                 (name, other_name))
                self.assertEqual(summary, {"status": "differ" if expected_code else "same",
                                           "bytes_differ": sum(map(len, at)),
                                           "tail": len(image) - LEVEL_SIZE, "other_tail": len(other) - LEVEL_SIZE,
                                           "tails": "differ" if tails_differ else "same"})
                self.assertEqual(any(b": tail: " in line for line in human), tails_differ)


class ExportImportTest(ReportTestCase):
    def test_export_json_lines_name_the_files_written(self):
        names = [name for _, name, _, _ in LEVELS]
        os.mkdir(self.path("out"))
        run = self.run_bytes(["--export", "--json", "-C", "out"] + names + [b"MISSING.DAT"])
        self.assertEqual(run.returncode, 1)
        self.assertIn(b"kadromix: MISSING.DAT: cannot open", run.stderr)
        objects = json_lines(self, run.stdout)
        self.assertEqual(objects[-1], {"level": "MISSING.DAT", "status": "failed"})
        for index, (case, name, _, _) in enumerate(LEVELS):
            with self.subTest(case):
                image = self.levels[name]
                lines = objects[index * 12:(index + 1) * 12]
                for row, (file, offset, size) in enumerate(SECTIONS):
                    line = lines[row]
                    self.assertEqual(name_bytes(line.pop("level")), name)
                    path = name_bytes(line.pop("path"))
                    with open(os.path.join(os.fsencode(self.dir), path), "rb") as src:
                        self.assertEqual(src.read(), image[offset:offset + size], path)
                    self.assertEqual(os.path.basename(path), file.encode())
                    self.assertEqual(line, {"section": row + 1, "file": file, "offset": offset, "size": size,
                                            "status": "saved"})
                self.assertEqual(name_bytes(lines[11].pop("level")), name)
                self.assertEqual(lines[11], {"status": "exported", "sections": 11, "failed": 0})

    def test_export_text_shows_names_quoted(self):
        for case, name, _, _ in LEVELS:
            with self.subTest(case):
                folder = os.path.join(os.fsencode(self.dir), b"one-" + name)
                os.mkdir(folder)
                run = self.run_bytes(["--export", "-C", folder, "-s", "3", name])
                self.assertEqual((run.returncode, run.stderr), (0, b""))
                saved, exported, end = run.stdout.split(b"\n")
                self.assertEqual(end, b"")
                self.assertTrue(saved.endswith(b": saved, 23552 bytes"), saved)
                self.assertShows(saved[:-len(b": saved, 23552 bytes")], os.path.join(folder, b"expr03.dat"))
                self.assertTrue(exported.endswith(b": 1 section exported"), exported)
                self.assertShows(exported[:-len(b": 1 section exported")], name)

    def test_import_json_statuses_and_counts(self):
        for case, name, family, tail in LEVELS:
            with self.subTest(case):
                image = self.levels[name]
                folder = os.path.join(os.fsencode(self.dir), b"in-" + name)
                os.mkdir(folder)
                files = {}
                # replaced, unchanged, short, too long, missing, then as they are
                files[0] = bytes(b ^ 0xFF for b in section_of(image, 0))
                files[1] = section_of(image, 1)
                files[2] = flip(section_of(image, 2)[:100], 0, 99)
                files[3] = flip(section_of(image, 3), 5) + b"extra"
                for row in range(5, 11):
                    files[row] = section_of(image, row) if row != 9 else flip(section_of(image, 9), 0, 1, 2)
                for row, data in files.items():
                    with open(os.path.join(folder, SECTIONS[row][0].encode()), "wb") as out:
                        out.write(data)
                expected_after = bytearray(image)
                statuses = {}
                changed = {}
                for row, data in files.items():
                    _, offset, size = SECTIONS[row]
                    used = data[:size]
                    changed[row] = sum(a != b for a, b in zip(used, image[offset:offset + len(used)]))
                    expected_after[offset:offset + len(used)] = used
                    statuses[row] = ("short" if len(data) < size else "too_long" if len(data) > size
                                     else "replaced" if changed[row] else "unchanged")
                statuses[4] = "missing"
                total = sum(changed.values())
                sections_changed = sum(1 for count in changed.values() if count)

                dry = self.run_bytes(["--import", "-n", "--json", "-C", folder, name])
                self.assertEqual((dry.returncode, dry.stderr), (0, b""))
                self.assertEqual(self.read(os.fsdecode(name)), image, "a dry run changed the level")
                for run, status in ((dry, "would_rewrite"),
                                    (self.run_bytes(["--import", "--backup", "--json", "-C", folder, name]),
                                     "rewritten")):
                    self.assertEqual((run.returncode, run.stderr), (0, b""))
                    objects = json_lines(self, run.stdout)
                    self.assertEqual(len(objects), 12)
                    for row, (file, offset, size) in enumerate(SECTIONS):
                        line = objects[row]
                        self.assertEqual(name_bytes(line.pop("level")), name)
                        self.assertEqual(name_bytes(line.pop("path")), os.path.join(folder, file.encode()))
                        expected = {"section": row + 1, "file": file, "offset": offset, "size": size,
                                    "status": statuses[row]}
                        if row in files:
                            expected.update(file_size=len(files[row]), bytes_used=min(len(files[row]), size),
                                            bytes_changed=changed[row])
                        self.assertEqual(line, expected)
                    summary = objects[11]
                    self.assertEqual(name_bytes(summary.pop("level")), name)
                    backup = summary.pop("backup", None)
                    self.assertEqual(summary, {"status": status, "bytes_changed": total,
                                               "sections_changed": sections_changed,
                                               "dry_run": status == "would_rewrite"})
                    self.assertEqual(backup is None, status == "would_rewrite")
                with open(name_bytes(backup), "rb") as src:
                    self.assertEqual(src.read(), image)
                self.assertEqual(self.read(os.fsdecode(name)), bytes(expected_after))
                # Nothing changes a second time: its summary says so.
                again = self.run_bytes(["--import", "--json", "-C", folder, name])
                self.assertEqual(json_lines(self, again.stdout)[-1]["status"], "unchanged")

    def test_import_text_summary_agrees(self):
        name = b"lev\nel.DAT"
        folder = self.path("sections")
        os.mkdir(folder)
        with open(os.path.join(folder, "expr02.dat"), "wb") as out:
            out.write(flip(section_of(self.levels[name], 1), 0, 7, 32767))
        run = self.run_bytes(["--import", "-n", "-C", "sections", "-s", "2", name])
        self.assertEqual(run.stdout, b"sections/expr02.dat: replaced, 3 of 32768 bytes changed\n"
                                     b"'lev'$'\\n''el.DAT': would be rewritten, 3 bytes changed in 1 section (dry run)\n")


class QuietTest(ReportTestCase):
    def test_silent_on_success_same_exit_codes(self):
        os.mkdir(self.path("out"))
        level = b"GAME01.DAT"
        self.write_level(flip(self.levels[level], 500), name="B.DAT")
        forms = [
            ("list", ["--list", level]),
            ("export", ["--export", "-C", "out", level]),
            ("import dry run", ["--import", "-n", "-C", "out", level]),
            ("import", ["--import", "-C", "out", level]),
            ("diff of different levels", ["--diff", level, "B.DAT"]),
        ]
        for case, args in forms:
            with self.subTest(case):
                loud = self.run_bytes(args)
                self.assertNotEqual(loud.stdout, b"", "the check needs a form that reports")
                self.assertEqual(loud.stderr, b"")
                for quiet in ("-q", "--quiet"):
                    run = self.run_bytes([args[0], quiet] + args[1:])
                    self.assertEqual((run.stdout, run.stderr, run.returncode), (b"", b"", loud.returncode))

    def test_errors_still_told(self):
        for case, args, code in (("list", ["--list", "-q", "GAME01.DAT", "NOPE.DAT"], 1),
                                 ("export", ["--export", "-q", "-C", "nofolder", "GAME01.DAT"], 1),
                                 ("import", ["--import", "-q", "NOPE.DAT"], 1),
                                 ("diff", ["--diff", "-q", "GAME01.DAT", "NOPE.DAT"], 2)):
            with self.subTest(case):
                run = self.run_bytes(args)
                self.assertEqual(run.stdout, b"")
                self.assertEqual(run.returncode, code)
                self.assertRegex(run.stderr.decode(), r"^kadromix: (NOPE\.DAT|nofolder): ")


class WriteErrorTest(ReportTestCase):
    """A report that did not reach standard output is a failure: GNU's
    manners, and a script must not take a lost report for an empty one."""

    def run_to(self, args, where):
        kwargs = {"stderr": subprocess.PIPE, "timeout": 60, "cwd": self.dir, "stdin": subprocess.DEVNULL}
        if where == "/dev/full":
            with open("/dev/full", "wb") as full:
                return subprocess.run(tool_command() + args, stdout=full, **kwargs)
        return subprocess.run(tool_command() + args, preexec_fn=lambda: os.close(1), **kwargs)

    def test_full_or_closed_standard_output_fails(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full here")
        self.write_level(flip(self.levels[b"GAME01.DAT"], 9), name="B.DAT")
        os.mkdir(self.path("out"))
        forms = [
            ("help", ["--help"], 1),
            ("version", ["--version"], 1),
            ("list", ["--list", "GAME01.DAT"], 1),
            ("list as JSON", ["--list", "--json", "GAME01.DAT"], 1),
            ("export", ["--export", "-C", "out", "GAME01.DAT"], 1),
            ("import dry run", ["--import", "-n", "-C", "out", "GAME01.DAT"], 1),
            ("import as JSON", ["--import", "--json", "-C", "out", "GAME01.DAT"], 1),
            # Different levels answer 1; a lost report makes it trouble.
            ("diff", ["--diff", "GAME01.DAT", "B.DAT"], 2),
            ("diff as JSON", ["--diff", "--json", "GAME01.DAT", "GAME01.DAT"], 2),
        ]
        for case, args, code in forms:
            for where, reason in (("/dev/full", "No space left on device"), ("closed", "Bad file descriptor")):
                with self.subTest(case, stdout=where):
                    run = self.run_to(args, where)
                    self.assertEqual(run.returncode, code, run.stderr)
                    self.assertIn(b"kadromix: standard output: " + reason.encode() + b"\n", run.stderr)


class DiffTailFaultTest(ReportTestCase):
    def run_with_fault(self, args, env):
        library = os.environ.get("KADROMIX_FAULT_LIB")
        if not library:
            self.skipTest("KADROMIX_FAULT_LIB is not set (run through CTest)")
        env = dict(env, LD_PRELOAD=library,
                   ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
        return self.run_bytes(args, env=env)

    def test_a_tail_that_cannot_be_compared_is_trouble(self):
        level = self.levels[b'say "hi".DAT']
        self.write_level(level, name="B.DAT")
        self.write_level(level[:LEVEL_SIZE] + flip(level[LEVEL_SIZE:], 0), name="NEW.DAT")
        cases = [
            # The level read whole is the first open of B.DAT, its tail the second.
            ("the tail cannot be read", {"KADROMIX_FAULT_READ": "B.DAT", "KADROMIX_FAULT_READ_SKIP": "1"},
             "kadromix: B.DAT: cannot read its tail: Input/output error\n"),
            ("the level is replaced before its tail is read",
             {"KADROMIX_FAULT_READ": "B.DAT", "KADROMIX_FAULT_READ_SKIP": "1", "KADROMIX_FAULT_REPLACE": "NEW.DAT"},
             "kadromix: B.DAT: it was changed by another program while it was read\n"),
        ]
        for case, env, message in cases:
            for style in ([], ["--json"]):
                with self.subTest(case, style=style):
                    if not os.path.exists(self.path("NEW.DAT")):
                        self.write_level(level[:LEVEL_SIZE] + flip(level[LEVEL_SIZE:], 0), name="NEW.DAT")
                    run = self.run_with_fault(["--diff"] + style + ['say "hi".DAT', "B.DAT"], env)
                    self.assertEqual(run.returncode, 2)
                    self.assertEqual(run.stderr.decode(), message)
                    if style:
                        summary = json_lines(self, run.stdout)[-1]
                        self.assertEqual(summary["status"], "failed")
                        self.assertNotIn("tails", summary)
                    else:
                        # Neither "same" nor "differ" is said of the tails.
                        self.assertEqual(run.stdout, b"")


class PatchReportTest(ReportTestCase):
    """--make-patch and --apply-patch in JSON, held against a byte
    comparison and their own text report, and -q."""

    def section_lines(self, lines, before, after, **about):
        at = differing(before, after)
        for row, (file, offset, size) in enumerate(SECTIONS):
            line = dict(lines[row])
            for key, name in about.items():
                self.assertEqual(name_bytes(line.pop(key)), name)
            expected = {"section": row + 1, "file": file, "offset": offset, "size": size,
                        "status": "changed" if at[row] else "same", "bytes_changed": len(at[row])}
            if at[row]:
                expected.update(first=offset + at[row][0], last=offset + at[row][-1])
            self.assertEqual(line, expected)
        return at

    def test_make_and_apply_in_json(self):
        for case, name, family, tail in LEVELS:
            with self.subTest(case):
                image = self.levels[name]
                modded = flip(image, 3, 40000, 40001, LEVEL_SIZE - 1) + b"new tail"
                modded_name = b"mod-" + name
                patch_name = b"p-" + name + b".bps"
                self.write_level(modded, name=os.fsdecode(modded_name))
                made = self.run_bytes(["--make-patch", "--json", "-o", patch_name, name, modded_name])
                self.assertEqual((made.returncode, made.stderr), (0, b""))
                lines = json_lines(self, made.stdout)
                self.assertEqual(len(lines), 12)
                at = self.section_lines(lines, image, modded, level=name, other=modded_name)
                old_tail, new_tail = image[LEVEL_SIZE:], modded[LEVEL_SIZE:]
                tail_changed = (sum(a != b for a, b in zip(old_tail, new_tail)) + abs(len(old_tail) - len(new_tail)))
                summary = lines[11]
                for key, expected in (("level", name), ("other", modded_name), ("patch", patch_name)):
                    self.assertEqual(name_bytes(summary.pop(key)), expected)
                self.assertEqual(summary, {
                    "status": "written", "format": "bps", "patch_size": os.path.getsize(self.path(os.fsdecode(patch_name))),
                    "bytes_changed": sum(map(len, at)) + tail_changed, "sections_changed": sum(1 for a in at if a),
                    "tail": len(old_tail), "new_tail": len(new_tail), "tail_bytes_changed": tail_changed})
                # The text report counts the same bytes.
                text = self.run_bytes(["--make-patch", "-o", b"again.bps", name, modded_name])
                self.assertEqual([int(n) for n in re.findall(rb"^section \d+ \(expr\d\d\.dat\): (\d+) of", text.stdout, re.M)],
                                 [len(a) for a in at if a])

                dry = self.run_bytes(["--apply-patch", "-n", "--json", patch_name, name])
                real = self.run_bytes(["--apply-patch", "--backup", "--json", patch_name, name])
                again = self.run_bytes(["--apply-patch", "--json", patch_name, name])
                for run, status in ((dry, "would_patch"), (real, "patched")):
                    self.assertEqual((run.returncode, run.stderr), (0, b""))
                    lines = json_lines(self, run.stdout)
                    self.assertEqual(len(lines), 12)
                    self.section_lines(lines, image, modded, level=name, patch=patch_name)
                    summary = dict(lines[11])
                    backup = summary.pop("backup", None)
                    for key, expected in (("level", name), ("patch", patch_name)):
                        self.assertEqual(name_bytes(summary.pop(key)), expected)
                    self.assertEqual(summary["status"], status)
                    self.assertEqual((summary["format"], summary["verified"], summary["dry_run"]),
                                     ("bps", True, status == "would_patch"))
                    self.assertEqual(summary["bytes_changed"], sum(map(len, at)) + tail_changed)
                    self.assertEqual(backup is None, status == "would_patch")
                with open(name_bytes(backup), "rb") as src:
                    self.assertEqual(src.read(), image)
                self.assertEqual(self.read(os.fsdecode(name)), modded)
                self.assertEqual(again.returncode, 0)
                self.assertEqual([line["status"] for line in json_lines(self, again.stdout)], ["already_patched"])

    def test_failures_identical_levels_and_ips(self):
        image = self.levels[b"GAME01.DAT"]
        modded = flip(image, 100)
        self.write_level(modded, name="MOD.DAT")
        identical = self.run_bytes(["--make-patch", "--json", "-o", "same.bps", "GAME01.DAT", "GAME01.DAT"])
        self.assertEqual(identical.returncode, 0)
        self.assertEqual(json_lines(self, identical.stdout)[-1]["status"], "identical")
        self.assertFalse(os.path.exists(self.path("same.bps")))
        self.assertEqual(self.run_bytes(["--make-patch", "-o", "m.ips", "GAME01.DAT", "MOD.DAT"]).returncode, 0)
        self.assertEqual(self.run_bytes(["--make-patch", "-o", "m.bps", "GAME01.DAT", "MOD.DAT"]).returncode, 0)
        ips = self.run_bytes(["--apply-patch", "-n", "--json", "m.ips", "GAME01.DAT"])
        self.assertEqual(ips.returncode, 0)
        summary = json_lines(self, ips.stdout)[-1]  # every line parses: no note in text among them
        self.assertEqual((summary["status"], summary["format"], summary["verified"]), ("would_patch", "ips", False))
        # A level the BPS patch was not made for: refused, and its line says
        # so (a failed level is not verified).
        wrong = self.run_bytes(["--apply-patch", "--json", "m.bps", "back\\slash.DAT"])
        self.assertEqual(wrong.returncode, 1)
        self.assertIn(b"kadromix: back\\slash.DAT: not patched: ", wrong.stderr)
        self.assertEqual(json_lines(self, wrong.stdout),
                         [{"level": "back\\slash.DAT", "status": "failed", "patch": "m.bps", "format": "bps",
                           "verified": False, "dry_run": False}])
        usage = self.run_bytes(["--make-patch", "--json", "-o", "-", "GAME01.DAT", "MOD.DAT"])
        self.assertEqual(usage.returncode, 2)
        self.assertIn(b"--json and -o - cannot be combined", usage.stderr)

    def test_quiet_and_names_in_text(self):
        name = b"lev\nel.DAT"
        image = self.levels[name]
        self.write_level(flip(image, 7), name="MOD.DAT")
        made = self.run_bytes(["--make-patch", "-q", "-o", "q.bps", name, "MOD.DAT"])
        self.assertEqual((made.stdout, made.stderr, made.returncode), (b"", b"", 0))
        to_stdout = self.run_bytes(["--make-patch", "-q", "-o", "-", name, "MOD.DAT"])
        self.assertEqual((to_stdout.stderr, to_stdout.returncode), (b"", 0))
        self.assertEqual(to_stdout.stdout, self.read("q.bps"), "-q changed the patch on standard output")
        dry = self.run_bytes(["--apply-patch", "-n", "q.bps", name])
        self.assertEqual(dry.returncode, 0)
        last = dry.stdout.split(b"\n")[-2]
        self.assertTrue(last.endswith(b": would be patched, 1 byte changed in 1 section (dry run)"), last)
        self.assertShows(last[:-len(b": would be patched, 1 byte changed in 1 section (dry run)")], name)
        quiet = self.run_bytes(["--apply-patch", "-q", "q.bps", name])
        self.assertEqual((quiet.stdout, quiet.stderr, quiet.returncode), (b"", b"", 0))
        self.assertEqual(self.read(os.fsdecode(name)), flip(image, 7))
        refused = self.run_bytes(["--apply-patch", "-q", "q.bps", "GAME01.DAT"])
        self.assertEqual((refused.stdout, refused.returncode), (b"", 1))
        self.assertIn(b"kadromix: GAME01.DAT: not patched: ", refused.stderr)


class DemoLevelMakerTest(ToolTestCase):
    def setUp(self):
        super().setUp()
        self.maker = os.environ.get("KADROMIX_DEMO_MAKER")
        if not self.maker:
            self.skipTest("KADROMIX_DEMO_MAKER is not set (run through CTest)")

    def make(self, *args):
        return subprocess.run([self.maker, *args], cwd=self.dir, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=60)

    def test_usage_and_refusals(self):
        for case, args in (("no file", ()), ("two files", ("a", "b")), ("an option", ("-x",)),
                           ("--help", ("--help",)), ("a lone dash", ("-",)), ("empty", ("",))):
            with self.subTest(case):
                run = self.make(*args)
                self.assertEqual(run.returncode, 2)
                self.assertTrue(run.stderr.startswith(b"Usage: make_demo_level FILE\n"), run.stderr)
                self.assertEqual(os.listdir(self.dir), [], "a file was made")

    def test_makes_a_level_kadromix_reads(self):
        run = self.make("./-x")
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        self.assertEqual(os.path.getsize(self.path("-x")), LEVEL_SIZE)
        listed = self.run_here(["--list", "--json", "--", "-x"])
        self.assertEqual(listed.returncode, 0)
        self.assertEqual(len(json_lines(self, listed.stdout)), 12)


if __name__ == "__main__":
    unittest.main()
