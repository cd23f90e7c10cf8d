# test_pipe_transcripts.py - whole runs of the tool with its keys piped in:
# every byte of stdout, the exit code, the section files and the level file
# afterwards.
#
# Relies on kadromix_harness for the tool, the fixtures and the expected
# texts. Nothing here needs a terminal or POSIX permissions, so the module
# can also drive a Windows build through KADROMIX_TOOL_PREFIX; level paths
# are given relative to the test's own folder for the same reason.
import os
import unittest

from kadromix_harness import (
    BANNER, CANNOT_OPEN, LEVEL_SIZE, MENU, MENU_ESC, READING, SECTION_NAMES,
    SECTIONS, TOP_ESC, UNKNOWN, USAGE, ToolTestCase, echo, finished,
    is_folder, level_image, load_rows, pattern, save_rows, section_of,
    started, too_short, with_section)

ESC = b"\x1b"
LEVEL = "GAME01.DAT"


class CommandLineTest(ToolTestCase):
    def test_runs_that_never_read_a_level(self):
        cases = [
            ("no argument", [], BANNER + "Not enought parameters.\n" + USAGE, 1),
            # --help documents the batch forms too: test_batch.py checks it.
            # Its whole layout is in test_batch.py; the first line is the version.
            ("--version", ["--version"], "kadromix 1.0.0\nCopyright (C) 2026 the kadromix authors\n"
             "License MIT: <https://opensource.org/licenses/MIT>.\n"
             "This is free software: you are free to change and redistribute it.\n"
             "There is NO WARRANTY, to the extent permitted by law.\n", 0),
            ("missing level", ["NOSUCH.DAT"], BANNER + CANNOT_OPEN, 1),
        ]
        for name, args, expected, code in cases:
            with self.subTest(name):
                # Keys are offered so that a tool which went on to a prompt
                # would show it in the transcript instead of waiting.
                run = self.run_here(args, keys=b"1" + ESC)
                self.assertTranscript(run, expected, code)
                self.assertEqual(os.listdir(self.dir), [], "files created")


class RefusedLevelTest(ToolTestCase):
    def test_short_levels_are_refused_untouched(self):
        image = level_image()
        for length in (0, 1, 8, LEVEL_SIZE - 1):
            with self.subTest(length=length):
                level = self.write_level(image[:length])
                before = self.snapshot(level)
                run = self.run_here([LEVEL], keys=b"2x")
                self.assertTranscript(run, BANNER + READING + too_short(LEVEL, length), 1)
                self.assertUntouched(level, before)
                self.assertNoTempFile()

    def test_a_folder_is_refused(self):
        os.mkdir(self.path(LEVEL))
        run = self.run_here([LEVEL], keys=b"2x")
        self.assertTranscript(run, BANNER + READING + is_folder(LEVEL), 1)
        self.assertEqual(os.listdir(self.path(LEVEL)), [])
        self.assertNoTempFile()


class TopPromptTest(ToolTestCase):
    def setUp(self):
        super().setUp()
        self.image = level_image()
        self.level = self.write_level(self.image)
        self.before = self.snapshot(self.level)

    def test_leaving_without_saving(self):
        # End of input is sticky and means Esc, so the empty run is the same.
        for name, keys in [("Esc", ESC), ("Esc with keys after it", ESC + b"12"),
                           ("end of input", b"")]:
            with self.subTest(name):
                run = self.run_here([LEVEL], keys=keys)
                self.assertTranscript(run, started() + TOP_ESC, 0)
                self.assertUntouched(self.level, self.before)
                self.assertNoTempFile()

    def test_key_2_rewrites_the_same_bytes_and_pauses(self):
        # A key at the pause, or end of input there: both end the run.
        for name, keys in [("key at pause", b"2q"), ("end of input at pause", b"2")]:
            with self.subTest(name):
                run = self.run_here([LEVEL], keys=keys)
                self.assertTranscript(run, started() + echo(2) + finished(), 0)
                self.assertEqual(self.read(LEVEL), self.image)
                self.assertNoTempFile()
                self.assertNoSectionFiles()

    def test_ignored_keys(self):
        # 0xB1 and 0xB2 are "1" and "2" with the top bit set: a tool that
        # masked it off would take them for digits. Ctrl-Z (0x1A) is where a
        # text-mode standard input on Windows would end.
        cases = [
            ("zero", b"0"), ("three", b"3"), ("nine", b"9"), ("letters", b"aZq"),
            ("Enter", b"\r\n"), ("space and tab", b" \t"), ("NUL", b"\x00"),
            ("Ctrl-Z", b"\x1a"),
            ("slash and colon", b"/:"), ("high bytes", b"\x80\xb1\xb2\x9b\xff"),
        ]
        for name, ignored in cases:
            with self.subTest(name):
                run = self.run_here([LEVEL], keys=ignored + b"2q")
                self.assertTranscript(run, started() + echo(2) + finished(), 0)
                self.assertEqual(self.read(LEVEL), self.image)

    def test_piped_escape_bytes_are_keys_of_their_own(self):
        # Through a pipe nothing decodes "ESC [ 3 ~" as one key: the Esc
        # leaves the menu at once and "[" answers the pause, so "3" never
        # reaches the menu as a digit.
        run = self.run_here([LEVEL], keys=b"1" + ESC + b"[3~3" + ESC)
        self.assertTranscript(run, started() + echo(1) + MENU + MENU_ESC + finished(), 0)
        self.assertEqual(self.read(LEVEL), self.image)


class SectionMenuTest(ToolTestCase):
    def setUp(self):
        super().setUp()
        self.image = level_image()
        self.level = self.write_level(self.image)

    def assertSectionFiles(self, image, skipped=()):
        for row, name in enumerate(SECTION_NAMES):
            if name in skipped:
                continue
            with self.subTest(file=name):
                self.assertEqual(self.read(name), section_of(image, row))

    def test_leaving_the_menu_rewrites_the_same_bytes(self):
        for name, keys in [("Esc", b"1" + ESC + b"q"), ("end of input", b"1")]:
            with self.subTest(name):
                run = self.run_here([LEVEL], keys=keys)
                self.assertTranscript(
                    run, started() + echo(1) + MENU + MENU_ESC + finished(), 0)
                self.assertEqual(self.read(LEVEL), self.image)
                self.assertNoSectionFiles()
                self.assertNoTempFile()

    def test_unknown_digits_and_ignored_keys(self):
        # Ignored keys print nothing; 3..9 are accepted and refused aloud.
        keys = b"1" + b"3" + b"0ab\r\n\x80\xb1:/" + b"5" + b"9" + ESC + b"q"
        expected = (started() + echo(1) + MENU
                    + echo(3) + UNKNOWN + MENU
                    + echo(5) + UNKNOWN + MENU
                    + echo(9) + UNKNOWN + MENU
                    + MENU_ESC + finished())
        run = self.run_here([LEVEL], keys=keys)
        self.assertTranscript(run, expected, 0)
        self.assertEqual(self.read(LEVEL), self.image)
        self.assertNoSectionFiles()

    def test_export_writes_each_section_exactly(self):
        run = self.run_here([LEVEL], keys=b"11" + ESC + b"q")
        self.assertTranscript(
            run, started() + echo(1) + MENU + echo(1) + save_rows() + MENU
            + MENU_ESC + finished(), 0)
        self.assertSectionFiles(self.image)
        for name, _, size in SECTIONS:
            self.assertEqual(os.path.getsize(self.path(name)), size, name)
        self.assertEqual(b"".join(self.read(n) for n in SECTION_NAMES), self.image)
        self.assertEqual(self.read(LEVEL), self.image)
        self.assertNoTempFile()

    def test_export_replaces_existing_files(self):
        # Longer old files must be cut to size, shorter ones filled out.
        for row, (name, _, size) in enumerate(SECTIONS):
            old_size = size + 1000 if row % 2 else max(size // 2, 1)
            self.write(name, pattern(500 + row, old_size))
        run = self.run_here([LEVEL], keys=b"11" + ESC + b"q")
        self.assertTranscript(
            run, started() + echo(1) + MENU + echo(1) + save_rows() + MENU
            + MENU_ESC + finished(), 0)
        self.assertSectionFiles(self.image)

    def test_export_skips_a_folder_in_the_way(self):
        os.mkdir(self.path("expr04.dat"))
        run = self.run_here([LEVEL], keys=b"11" + ESC + b"q")
        self.assertTranscript(
            run, started() + echo(1) + MENU + echo(1)
            + save_rows({"expr04.dat": "create"}) + MENU + MENU_ESC + finished(), 0)
        self.assertTrue(os.path.isdir(self.path("expr04.dat")))
        self.assertEqual(os.listdir(self.path("expr04.dat")), [])
        self.assertSectionFiles(self.image, skipped=("expr04.dat",))

    def import_fixture(self):
        """Section files of another family, each row a different kind of
        case; returns (names that cannot be loaded, expected image)."""
        other = level_image(family=1)
        expected = self.image
        skipped = ("expr03.dat", "expr07.dat", "expr09.dat")
        for row, (name, _, size) in enumerate(SECTIONS):
            if name in ("expr03.dat", "expr07.dat"):
                continue  # missing
            if name == "expr09.dat":
                os.mkdir(self.path(name))
                continue
            if name == "expr01.dat":
                data = b""  # empty: loaded, changes nothing
            elif name == "expr02.dat":
                data = section_of(other, row)[:100]  # short
            elif name == "expr11.dat":
                data = section_of(other, row)[:size - 1]  # one byte short
            elif name == "expr05.dat":
                data = section_of(other, row) + pattern(900, 500)  # longer
            elif name == "expr10.dat":
                data = section_of(other, row) + b"\x00"  # one byte longer
            else:
                data = section_of(other, row)
            self.write(name, data)
            expected = with_section(expected, row, data)
        return skipped, expected

    def test_import_mixed_files(self):
        skipped, expected = self.import_fixture()
        self.assertNotEqual(expected, self.image)
        run = self.run_here([LEVEL], keys=b"12" + ESC + b"q")
        self.assertTranscript(
            run, started() + echo(1) + MENU + echo(2) + load_rows(skipped) + MENU
            + MENU_ESC + finished(), 0)
        level = self.read(LEVEL)
        self.assertEqual(len(level), LEVEL_SIZE)
        for row, name in enumerate(SECTION_NAMES):
            with self.subTest(section=name):
                self.assertEqual(section_of(level, row), section_of(expected, row))
        self.assertNoTempFile()

    def test_import_then_export_in_one_session(self):
        # The second pass must see what the first one put into the image.
        skipped, expected = self.import_fixture()
        os.rmdir(self.path("expr09.dat"))  # so that every row can be saved
        run = self.run_here([LEVEL], keys=b"121" + ESC + b"q")
        self.assertTranscript(
            run, started() + echo(1) + MENU + echo(2) + load_rows(skipped) + MENU
            + echo(1) + save_rows() + MENU + MENU_ESC + finished(), 0)
        self.assertSectionFiles(expected)
        self.assertEqual(self.read(LEVEL), expected)


class LongerLevelTest(ToolTestCase):
    """Bytes past the level image belong to the file and must survive."""

    def setUp(self):
        super().setUp()
        self.image = level_image()
        self.tail = pattern(777, 3001)
        self.level = self.write_level(self.image + self.tail)

    def test_rewrite_keeps_the_tail(self):
        run = self.run_here([LEVEL], keys=b"2q")
        self.assertTranscript(run, started() + echo(2) + finished(), 0)
        self.assertEqual(self.read(LEVEL), self.image + self.tail)

    def test_export_leaves_the_tail_out(self):
        run = self.run_here([LEVEL], keys=b"11" + ESC + b"q")
        self.assertTranscript(
            run, started() + echo(1) + MENU + echo(1) + save_rows() + MENU
            + MENU_ESC + finished(), 0)
        self.assertEqual(b"".join(self.read(n) for n in SECTION_NAMES), self.image)
        self.assertEqual(self.read(LEVEL), self.image + self.tail)

    def test_import_of_a_long_last_section_stops_at_the_image(self):
        # A longer expr11.dat fills its section and must not spill into
        # the tail.
        data = pattern(42, 1935 + 200)
        self.write("expr11.dat", data)
        skipped = tuple(n for n in SECTION_NAMES if n != "expr11.dat")
        run = self.run_here([LEVEL], keys=b"12" + ESC + b"q")
        self.assertTranscript(
            run, started() + echo(1) + MENU + echo(2) + load_rows(skipped) + MENU
            + MENU_ESC + finished(), 0)
        self.assertEqual(self.read(LEVEL),
                         with_section(self.image, 10, data) + self.tail)


if __name__ == "__main__":
    unittest.main()
