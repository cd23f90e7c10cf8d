# test_windows_files.py - the Windows build's own file handling, run where
# that build runs (under wine on a Linux host): the read-only attribute, a
# level reached through a link, writes that fail part-way and a level past
# 2 GiB, and the leftovers of killed runs. No transcript goes through
# these paths of the Windows build.
#
# Relies on the host's wine showing a file without write bits as read-only
# and passing unix links through to their targets, and on a file-size limit
# set before wine starts making the tool's writes fail (with SIGXFSZ ignored,
# so that the limit fails the write instead of killing wine), and on root
# being able to mount a small tmpfs for a nearly full disk. The system's
# text for a failure is the host's, so only the failed step is checked.
import os
import resource
import shutil
import signal
import subprocess
import tempfile
import unittest

from kadromix_harness import (
    LEVEL_SIZE, MENU, MENU_ESC, OLD_TIME_NS, SECTION_NAMES, SECTIONS,
    ToolTestCase, echo, finished, level_image, load_rows, pattern,
    rewrite_refused, save_rows, section_of, started, tool_command, tool_path, tool_prefix, with_section)

ESC = b"\x1b"
LEVEL = "GAME01.DAT"
REFUSED_TAIL = ". The file was left as it was.\n"


def setUpModule():
    if not tool_path().lower().endswith(".exe"):
        raise unittest.SkipTest("the tool under test is not the Windows build")
    if os.name != "posix":
        raise unittest.SkipTest("these cases use unix permissions, links and limits under wine")


def size_limited(limit):
    def setup():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
    return setup


class ReadOnlyLevelTest(ToolTestCase):
    def test_rewrite_is_refused_and_nothing_written(self):
        image = level_image()
        other = level_image(family=2)
        cases = [
            ("key 2", b"2q", echo(2)),
            ("after export", b"11" + ESC + b"q",
             echo(1) + MENU + echo(1) + save_rows() + MENU + MENU_ESC),
            ("after import", b"12" + ESC + b"q",
             echo(1) + MENU + echo(2) + load_rows() + MENU + MENU_ESC),
        ]
        for name, keys, middle in cases:
            with self.subTest(name):
                for row, section in enumerate(SECTION_NAMES):
                    self.write(section, section_of(other, row))
                level = self.write_level(image, mode=0o444)
                before = self.snapshot(level)
                run = self.run_here([LEVEL], keys)
                self.assertTranscript(
                    run, started() + middle + rewrite_refused(LEVEL, "the file is read-only"), 1)
                self.assertUntouched(level, before)
                self.assertEqual(before.mode, 0o444)
                self.assertNoTempFile()
                if name == "after export":
                    for row, section in enumerate(SECTION_NAMES):
                        self.assertEqual(self.read(section), section_of(image, row))


class LinkedLevelTest(ToolTestCase):
    def test_the_target_is_replaced_and_the_link_kept(self):
        # Link and target in different folders: the temp file belongs beside
        # the target, and a move beside the link would turn it into a file.
        image = level_image()
        target_dir = tempfile.mkdtemp(prefix="kadromix-e2e-target-")
        self.addCleanup(shutil.rmtree, target_dir, ignore_errors=True)
        target = self.write_level(image, name="REAL.DAT", folder=target_dir)
        os.symlink(target, self.path(LEVEL))
        replacement = section_of(level_image(family=3), 5)
        self.write("expr06.dat", replacement)
        skipped = tuple(n for n in SECTION_NAMES if n != "expr06.dat")
        run = self.run_here([LEVEL], b"12" + ESC + b"q")
        self.assertTranscript(
            run, started() + echo(1) + MENU + echo(2) + load_rows(skipped) + MENU
            + MENU_ESC + finished(), 0)
        self.assertTrue(os.path.islink(self.path(LEVEL)), "link replaced by a file")
        self.assertEqual(os.readlink(self.path(LEVEL)), target)
        with open(target, "rb") as src:
            self.assertEqual(src.read(), with_section(image, 5, replacement))
        self.assertEqual(sorted(os.listdir(target_dir)), ["REAL.DAT"])
        self.assertNoTempFile()


class FailedWriteTest(ToolTestCase):
    """A file-size limit stops a write part-way; whatever was already done,
    the level keeps its bytes and no partial file is left."""

    def setUp(self):
        super().setUp()
        self.image = level_image()

    def assertRewriteFailedAt(self, run, before_refusal, step):
        """The transcript up to a refused rewrite that failed at `step`, the
        system's own one-line reason after it, and exit code 1."""
        text = run.stdout.decode("latin-1")
        head = before_refusal + rewrite_refused(LEVEL, step + " failed: ")
        head = head[:-len(REFUSED_TAIL)]
        self.assertTrue(text.startswith(head), "stdout: %r" % text)
        self.assertTrue(text.endswith(REFUSED_TAIL), "stdout: %r" % text)
        self.assertNotIn("\n", text[len(head):-len(REFUSED_TAIL)], "reason is not one line")
        self.assertEqual(run.returncode, 1)

    def test_level_rewrite_stopped_half_way(self):
        level = self.write_level(self.image)
        before = self.snapshot(level)
        run = self.run_here([LEVEL], b"2q", preexec_fn=size_limited(50000))
        self.assertRewriteFailedAt(run, started() + echo(2), "write")
        self.assertUntouched(level, before)
        self.assertNoTempFile()

    def test_section_export_stopped_half_way(self):
        # Three sections are bigger than the limit, and so is the level, so
        # its rewrite fails afterwards as well.
        limit = 20000
        big = {name for name, _, size in SECTIONS if size > limit}
        self.assertEqual(big, {"expr02.dat", "expr03.dat", "expr06.dat"})
        level = self.write_level(self.image)
        before = self.snapshot(level)
        run = self.run_here([LEVEL], b"11" + ESC + b"q", preexec_fn=size_limited(limit))
        self.assertRewriteFailedAt(
            run, started() + echo(1) + MENU + echo(1)
            + save_rows({n: "write" for n in big}) + MENU + MENU_ESC, "write")
        for row, section in enumerate(SECTION_NAMES):
            if section in big:
                self.assertFalse(os.path.exists(self.path(section)), "partial %s left" % section)
            else:
                self.assertEqual(self.read(section), section_of(self.image, row))
        self.assertUntouched(level, before)
        self.assertNoTempFile()

    def test_level_past_2_gib_is_read_whole(self):
        # A size held in 32 bits turns negative past 2 GiB, and the rewrite
        # then keeps only the first LEVEL_SIZE bytes. The file is sparse and
        # the limit stops the rewrite, so no gigabytes are written: the whole
        # file must be read and the write must fail, not succeed cut short.
        size = 2**31 + LEVEL_SIZE
        # The tool holds the whole file in memory; a machine that cannot spare
        # that would fail the run for a reason that is not the tool's.
        available = memory_available()
        if available is not None and available < size + 2**30:
            self.skipTest("needs about 3 GiB of free memory, %d MiB available" % (available >> 20))
        tail = pattern(4242, 4096)
        level = self.write_level(self.image)
        with open(level, "r+b") as out:
            out.seek(size - len(tail))
            out.write(tail)
        os.utime(level, ns=(OLD_TIME_NS, OLD_TIME_NS))
        before = os.stat(level)
        run = self.run_here([LEVEL], b"2q", preexec_fn=size_limited(1 << 20))
        self.assertRewriteFailedAt(run, started() + echo(2), "write")
        after = os.stat(level)
        self.assertEqual(after.st_size, size)
        self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
        with open(level, "rb") as src:
            self.assertEqual(src.read(LEVEL_SIZE), self.image)
            src.seek(size - len(tail))
            self.assertEqual(src.read(), tail)
        self.assertNoTempFile()


class LeftoverTempTest(ToolTestCase):
    """Temp files that a killed run left in a folder: the next run that
    writes there (a rewrite, an export) removes every one nobody holds open,
    whatever file it stood in for, and leaves everything else alone."""

    CASES = [
        ("this level's long temp name", "." + LEVEL + ".kadromix-abc123", False),
        ("the short temp name", ".kadromix-XyZ789", False),
        ("another level's temp file", ".GAME02.DAT.kadromix-abc123", False),
        ("a section file's temp file", ".expr02.dat.kadromix-Qw3rty", False),
        ("a name that only looks alike", "." + LEVEL + ".kadromix", True),
        ("a near miss: five letters and a tilde", ".notes.kadromix-abcde~", True),
        ("a near miss: seven letters", ".notes.kadromix-abcdefg", True),
    ]

    def test_an_export_removes_them_too(self):
        for number, (name, leftover, kept) in enumerate(self.CASES):
            with self.subTest(name):
                self.write_level(level_image())
                out = "out%d" % number  # empty, so that every section is written
                os.makedirs(self.path(out))
                at = os.path.join(out, leftover)
                self.write(at, pattern(77, 5000))
                run = self.run_here(["--export", "-C", out, LEVEL])
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(os.path.exists(self.path(at)), kept, leftover)
                if kept:
                    os.remove(self.path(at))
                self.assertNoTempFile(self.path(out))

    def test_leftovers_of_killed_runs(self):
        for name, leftover, kept in self.CASES:
            with self.subTest(name):
                level = self.write_level(level_image())
                self.write(leftover, pattern(77, 5000))
                run = self.run_here([LEVEL], b"2q")
                self.assertTranscript(run, started() + echo(2) + finished(), 0)
                self.assertEqual(os.path.exists(self.path(leftover)), kept, leftover)
                with open(level, "rb") as src:
                    self.assertEqual(src.read(), level_image())
                if kept:
                    os.remove(self.path(leftover))
                self.assertNoTempFile()


class NearlyFullDiskTest(ToolTestCase):
    """Section files written into a small tmpfs that an earlier export
    filled: every write's byte count is checked, so a section either gets
    its new bytes whole or keeps its old ones, the run exits 1, and the
    report names exactly the sections saved."""

    SIZE = 400 * 1024
    FREE = 12 * 1024

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("mounting a tmpfs needs root")
        self.disk = self.path("disk")
        os.mkdir(self.disk)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % self.SIZE, "tmpfs", self.disk],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: %s" % mounted.stdout.decode(errors="replace").strip())
        self.addCleanup(subprocess.run, ["umount", "-l", self.disk])

    def test_export_into_a_full_folder_keeps_the_old_files_whole(self):
        image = level_image()
        other = level_image(family=8)
        self.write_level(image)
        self.write_level(other, name="NEW.DAT")
        run = self.run_here(["--export", "-C", "disk", LEVEL])
        self.assertEqual(run.returncode, 0, run.stderr)
        # Leave FREE bytes: enough for the small sections, not the big ones.
        statistics = os.statvfs(self.disk)
        left = statistics.f_bavail * statistics.f_frsize
        with open(os.path.join(self.disk, "filler"), "wb") as out:
            out.write(bytes(left - self.FREE))
        # --force: the old files hold other bytes, which export keeps otherwise.
        run = self.run_here(["--export", "--force", "-C", "disk", "NEW.DAT"])
        self.assertEqual(run.returncode, 1, run.stdout)
        saved = set()
        for row, (name, _, size) in enumerate(SECTIONS):
            with open(os.path.join(self.disk, name), "rb") as src:
                data = src.read()
            if data == section_of(other, row):
                saved.add(name)
            else:
                self.assertEqual(data, section_of(image, row), "%s is neither old nor new" % name)
        self.assertTrue(saved, "no section fit")
        self.assertTrue(len(saved) < len(SECTIONS), "every section fit")
        reported = {line.split("\\")[-1].split(":")[0] for line in run.stdout.decode().splitlines()
                    if ": saved, " in line}
        self.assertEqual(reported, saved)
        self.assertIn("not exported", run.stderr.decode())
        self.assertNoTempFile(self.disk)

    def test_a_map_that_does_not_fit_keeps_the_previous_one(self):
        self.write_level(level_image())
        self.write_level(level_image(family=8), name="NEW.DAT")
        out = os.path.join("disk", "L.bmp")
        run = self.run_here(["--map", "-o", out, LEVEL])
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(self.path(out), "rb") as src:
            previous = src.read()
        # Room for a few KiB, far less than the 128 KiB the map takes.
        statistics = os.statvfs(self.disk)
        with open(os.path.join(self.disk, "filler"), "wb") as filler:
            filler.write(bytes(statistics.f_bavail * statistics.f_frsize - self.FREE))
        run = self.run_here(["--map", "-o", out, "NEW.DAT"])
        self.assertEqual(run.returncode, 1, run.stdout)
        self.assertIn("L.bmp: cannot write: ", run.stderr.decode())
        with open(self.path(out), "rb") as src:
            self.assertEqual(src.read(), previous, "the previous map was not kept")
        self.assertNoTempFile(self.disk)


class ClosedOutputTest(ToolTestCase):
    def test_a_closed_pipe_is_named_as_one(self):
        self.write_level(level_image())
        reader, writer = os.pipe()
        os.close(reader)
        try:
            run = subprocess.run(tool_command() + ["--list", LEVEL], cwd=self.dir, stdout=writer,
                                 stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=60)
        finally:
            os.close(writer)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr, b"kadromix: standard output: the program reading it has closed the pipe\n")


class BackupNameTest(ToolTestCase):
    """Backups as Windows compares names: in another case they are the
    level's backups all the same."""

    def test_numbered_backups_in_another_case(self):
        image, older, old = level_image(), level_image(family=2), level_image(family=3)
        cases = [
            # (name, arguments, the new name, what the level holds after)
            ("--import --backup=numbered goes on from them", ["--import", "-s", "2", "--backup=numbered"],
             LEVEL + ".~3~", None),
            ("a plain --backup is numbered beside them", ["--import", "-s", "2", "--backup"], LEVEL + ".~3~", None),
            ("--restore takes the newest of them", ["--restore"], LEVEL + ".~3~", old),
        ]
        for name, args, made, after in cases:
            with self.subTest(name):
                self.setUp()
                self.write_level(image)
                self.write("game01.dat.~1~", older)
                self.write("game01.dat.~2~", old)
                self.write("expr02.dat", section_of(level_image(family=4), 1))
                run = self.run_here(args + [LEVEL], env={"VERSION_CONTROL": ""})
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertTrue(run.text().rstrip("\n").endswith("\\" + made), run.text())
                self.assertEqual(sorted(os.listdir(self.dir)),
                                 sorted([LEVEL, "expr02.dat", "game01.dat.~1~", "game01.dat.~2~", made]))
                self.assertEqual(self.read("game01.dat.~1~"), older)
                self.assertEqual(self.read("game01.dat.~2~"), old)
                self.assertEqual(self.read(made), image)
                if after is not None:
                    self.assertEqual(self.read(LEVEL), after)


class ShortNameFolderTest(ToolTestCase):
    def test_a_new_folder_and_its_short_name_are_one_folder(self):
        # Two levels whose section folders are a new folder and the short
        # name that folder gets: the second is refused, and the first
        # level's sections stay.
        helper = os.environ.get("KADROMIX_LEVEL_WRITER")
        if not helper:
            self.skipTest("KADROMIX_LEVEL_WRITER (tests/windows/level_writer.exe) is not set")
        os.makedirs(self.path("probe", "Longfoldername1"))
        asked = subprocess.run(tool_prefix() + [helper, "shortname", os.path.join("probe", "Longfoldername1")],
                               cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        short = asked.stdout.decode().strip()
        if asked.returncode != 0 or short.lower() == "longfoldername1":
            self.skipTest("no short names here: %r %r" % (asked.stdout, asked.stderr))
        first, second = level_image(), level_image(family=5)
        self.write_level(first, name="Longfoldername1.DAT")
        self.write_level(second, name=short + ".DAT")
        os.mkdir(self.path("out"))
        run = self.run_here(["--export", "-f", "-C", "out", "Longfoldername1.DAT", short + ".DAT"])
        self.assertEqual(run.returncode, 1, run.stdout)
        self.assertIn("Longfoldername1.DAT: 11 sections exported", run.text())
        self.assertNotIn("%s.DAT: 11 sections exported" % short, run.text())
        self.assertIn("it is the short name of the folder Longfoldername1", run.stderr.decode())
        self.assertEqual(os.listdir(self.path("out")), ["Longfoldername1"])
        for row, section in enumerate(SECTION_NAMES):
            with open(self.path("out", "Longfoldername1", section), "rb") as src:
                self.assertEqual(src.read(), section_of(first, row), section)


class DryRunTest(ToolTestCase):
    """-n refuses exactly where the real run refuses, in its words."""

    def test_dry_runs_against_real_runs(self):
        long_level = "L" * 248 + ".DAT"  # 252 units: its ".bak" would be 256
        causes = [
            # (cause, level, lay out, refused)
            ("nothing in the way", LEVEL, lambda t: None, None),
            ("a read-only level", LEVEL, lambda t: os.chmod(t.path(LEVEL), 0o444), "the file is read-only"),
            ("its .bak is a folder", LEVEL, lambda t: os.mkdir(t.path(LEVEL + ".bak")), "keep the backup failed: "),
            ("a name too long for its backup", long_level, lambda t: None, "keep the backup failed: "),
        ]
        for cause, level, lay_out, refused in causes:
            with self.subTest(cause):
                self.setUp()
                self.write_level(level_image(), name=level)
                self.write("expr02.dat", section_of(level_image(family=4), 1))
                lay_out(self)
                dry = self.run_here(["--import", "-n", "-s", "2", "--backup=simple", level])
                real = self.run_here(["--import", "-s", "2", "--backup=simple", level])
                if refused is None:
                    self.assertEqual((dry.returncode, real.returncode), (0, 0), (dry.stderr, real.stderr))
                    continue
                self.assertEqual((dry.returncode, real.returncode), (1, 1), (dry.stdout, real.stdout))
                dry_reason = dry.stderr.decode().split(": would be refused: ", 1)[1]
                real_reason = real.stderr.decode().split(": cannot rewrite: ", 1)[1]
                self.assertTrue(dry_reason.startswith(refused), dry_reason)
                self.assertEqual(dry_reason.rsplit(" (dry run)", 1)[0],
                                 real_reason.rsplit("; the file was left as it was", 1)[0])
                os.chmod(self.path(level), 0o644)


def memory_available():
    """Bytes of memory the system can still give, or None where it does not say."""
    try:
        with open("/proc/meminfo") as info:
            for line in info:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


if __name__ == "__main__":
    unittest.main()
