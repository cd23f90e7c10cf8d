# test_faults.py - runs that meet a hostile file system: files and folders
# the user may not write, a file-size limit that stops writes half-way,
# symbolic links and permission bits the rewrite must keep.
#
# Relies on POSIX permissions, rlimits and links (the module is skipped
# elsewhere and behind KADROMIX_TOOL_PREFIX). Permission cases run the tool
# as an ordinary user: as "nobody" when the tests run as root, as the
# current user otherwise. After every run the level must hold the bytes it
# should and no ".<name>.kadromix-*" temp file may be left.
import os
import pwd
import resource
import shutil
import signal
import stat
import subprocess
import tempfile
import unittest

from kadromix_harness import (
    BANNER, CANNOT_OPEN, MENU, MENU_ESC, SECTION_NAMES, SECTIONS, ToolTestCase, echo, finished,
    level_image, load_rows, rewrite_refused, save_rows, section_of, started,
    tool_path, tool_prefix, with_section)

ESC = b"\x1b"
LEVEL = "GAME01.DAT"
TOO_LARGE = "write failed: File too large"


def setUpModule():
    if os.name != "posix":
        raise unittest.SkipTest("these faults need POSIX permissions and rlimits")
    if tool_prefix():
        raise unittest.SkipTest(
            "KADROMIX_TOOL_PREFIX is set: faults are tested on the native build")


class OrdinaryUser:
    """Who runs the tool when permissions matter. Root may write anything,
    so as root the tool runs as "nobody" on files given to nobody."""

    def __init__(self):
        self.drop = os.geteuid() == 0
        self.skip_reason = None
        self.tool = tool_path()
        self.tool_dir = None
        if not self.drop:
            return
        try:
            entry = pwd.getpwnam("nobody")
        except KeyError:
            self.skip_reason = "running as root and there is no user nobody to drop to"
            return
        self.uid, self.gid = entry.pw_uid, entry.pw_gid
        # The build tree may sit under folders nobody cannot enter.
        self.tool_dir = tempfile.mkdtemp(prefix="kadromix-e2e-tool-")
        os.chmod(self.tool_dir, 0o755)
        self.tool = os.path.join(self.tool_dir, "kadromix")
        shutil.copy2(tool_path(), self.tool)
        os.chmod(self.tool, 0o755)
        probe = subprocess.run([self.tool, "--version"], preexec_fn=self.become,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if probe.returncode != 0:
            self.skip_reason = "cannot run the tool as nobody: %r" % probe.stderr

    def become(self):
        if self.drop:
            os.setgroups([])
            os.setgid(self.gid)
            os.setuid(self.uid)

    def give(self, path):
        """Makes the ordinary user the owner of `path`."""
        if self.drop:
            os.chown(path, self.uid, self.gid)

    def cleanup(self):
        if self.tool_dir:
            shutil.rmtree(self.tool_dir, ignore_errors=True)


class PermissionTestCase(ToolTestCase):
    @classmethod
    def setUpClass(cls):
        cls.user = OrdinaryUser()
        if cls.user.skip_reason:
            cls.user.cleanup()
            raise unittest.SkipTest(cls.user.skip_reason)

    @classmethod
    def tearDownClass(cls):
        cls.user.cleanup()

    def setUp(self):
        super().setUp()
        os.chmod(self.dir, 0o755)
        self.user.give(self.dir)
        self.image = level_image()

    def run_as_user(self, args, keys, cwd=None):
        return self.run_here(args, keys, cwd=cwd or self.dir,
                             preexec_fn=self.user.become, tool=self.user.tool)


class ReadOnlyLevelTest(PermissionTestCase):
    def test_rewrite_is_refused_and_nothing_written(self):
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
                    self.user.give(self.path(section))
                level = self.write_level(self.image)
                self.user.give(level)
                os.chmod(level, 0o444)
                before = self.snapshot(level)
                run = self.run_as_user([LEVEL], keys)
                self.assertTranscript(
                    run, started() + middle + rewrite_refused(LEVEL, "Permission denied"), 1)
                self.assertUntouched(level, before)
                self.assertEqual(before.mode, 0o444)
                self.assertNoTempFile()
                if name == "after export":
                    for row, section in enumerate(SECTION_NAMES):
                        self.assertEqual(self.read(section), section_of(self.image, row))

    def test_unreadable_level_cannot_be_opened(self):
        level = self.write_level(self.image)
        self.user.give(level)
        os.chmod(level, 0o200)
        before = self.snapshot(level)
        run = self.run_as_user([LEVEL], b"2q")
        self.assertTranscript(run, BANNER + CANNOT_OPEN, 1)
        self.assertUntouched(level, before)


class SectionFilePermissionTest(PermissionTestCase):
    """A section file the user may not touch costs that one row only."""

    def test_locked_section_files(self):
        other = level_image(family=4)
        locked_row, locked = 3, "expr04.dat"
        cases = [
            # (name, menu digit, mode of the locked file, transcript of the pass)
            ("export over a read-only file", 1, 0o444, save_rows({locked: "create"})),
            ("import from an unreadable file", 2, 0o200, load_rows((locked,))),
        ]
        for name, digit, mode, rows in cases:
            with self.subTest(name):
                for row, section in enumerate(SECTION_NAMES):
                    self.write(section, section_of(other, row))
                    self.user.give(self.path(section))
                os.chmod(self.path(locked), mode)
                level = self.write_level(self.image)
                self.user.give(level)
                run = self.run_as_user([LEVEL], b"1%d" % digit + ESC + b"q")
                self.assertTranscript(
                    run, started() + echo(1) + MENU + echo(digit) + rows + MENU
                    + MENU_ESC + finished(), 0)
                os.chmod(self.path(locked), 0o644)
                self.assertEqual(self.read(locked), section_of(other, locked_row),
                                 "locked file changed")
                if digit == 1:
                    exported = [self.read(n) for n in SECTION_NAMES]
                    expected = [section_of(self.image, r) for r in range(len(SECTIONS))]
                    expected[locked_row] = section_of(other, locked_row)
                    self.assertEqual(exported, expected)
                    self.assertEqual(self.read(LEVEL), self.image)
                else:
                    # Every other row came from `other`; the locked one kept
                    # the level's own bytes.
                    self.assertEqual(self.read(LEVEL), with_section(
                        other, locked_row, section_of(self.image, locked_row)))
                self.assertNoTempFile()

    def test_dangling_link_as_level(self):
        os.symlink("missing/REAL.DAT", self.path(LEVEL))
        run = self.run_as_user([LEVEL], b"2q")
        self.assertTranscript(run, BANNER + CANNOT_OPEN, 1)
        self.assertEqual(os.listdir(self.dir), [LEVEL])
        self.assertTrue(os.path.islink(self.path(LEVEL)))


class ReadOnlyFolderTest(PermissionTestCase):
    def test_export_into_a_folder_that_may_not_be_written(self):
        # The level lives elsewhere, so only the section files are refused.
        home = tempfile.mkdtemp(prefix="kadromix-e2e-level-")
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        os.chmod(home, 0o755)
        self.user.give(home)
        level = self.write_level(self.image, folder=home)
        self.user.give(level)
        os.chmod(self.dir, 0o555)
        run = self.run_as_user([level], b"11" + ESC + b"q")
        self.assertTranscript(
            run, started() + echo(1) + MENU + echo(1)
            + save_rows({n: "create" for n in SECTION_NAMES}) + MENU + MENU_ESC
            + finished(), 0)
        self.assertEqual(os.listdir(self.dir), [])
        with open(level, "rb") as src:
            self.assertEqual(src.read(), self.image)
        self.assertNoTempFile(home)

    def test_level_in_a_folder_that_may_not_be_written(self):
        # A writable level alone is not enough: the new copy is made beside
        # it first, and when that is impossible the old one must stay.
        level = self.write_level(self.image)
        self.user.give(level)
        os.chmod(self.dir, 0o555)
        before = self.snapshot(level)
        run = self.run_as_user([LEVEL], b"2q")
        text = run.text()
        head = started() + echo(2) + '\nCannot rewrite level file "%s" - ' % LEVEL
        self.assertTrue(text.startswith(head), text)
        self.assertTrue(text.endswith(". The file was left as it was.\n"), text)
        self.assertIn("Permission denied", text[len(head):])
        self.assertEqual(run.returncode, 1)
        self.assertUntouched(level, before)
        self.assertNoTempFile()


def size_limited(limit, ignore_sigxfsz):
    def setup():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
        if ignore_sigxfsz:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    return setup


class FileSizeLimitTest(ToolTestCase):
    """A limit stops a write part-way; the tool must report it, not die of
    SIGXFSZ, whether or not it was started with that signal ignored."""

    DISPOSITIONS = [("SIGXFSZ default", False), ("SIGXFSZ ignored", True)]

    def setUp(self):
        super().setUp()
        self.image = level_image()

    def test_level_rewrite_stopped_half_way(self):
        for name, ignored in self.DISPOSITIONS:
            with self.subTest(name):
                level = self.write_level(self.image)
                before = self.snapshot(level)
                run = self.run_here([LEVEL], b"2q", preexec_fn=size_limited(50000, ignored))
                self.assertTranscript(
                    run, started() + echo(2) + rewrite_refused(LEVEL, TOO_LARGE), 1)
                self.assertUntouched(level, before)
                self.assertNoTempFile()

    def test_section_export_stopped_half_way(self):
        # Only three sections are bigger than the limit; the level itself is
        # too, so its rewrite fails afterwards as well.
        limit = 20000
        big = {name for name, _, size in SECTIONS if size > limit}
        self.assertEqual(big, {"expr02.dat", "expr03.dat", "expr06.dat"})
        for name, ignored in self.DISPOSITIONS:
            with self.subTest(name):
                for section in SECTION_NAMES:
                    if os.path.exists(self.path(section)):
                        os.remove(self.path(section))
                level = self.write_level(self.image)
                before = self.snapshot(level)
                run = self.run_here([LEVEL], b"11" + ESC + b"q",
                                    preexec_fn=size_limited(limit, ignored))
                self.assertTranscript(
                    run, started() + echo(1) + MENU + echo(1)
                    + save_rows({n: "write" for n in big}) + MENU + MENU_ESC
                    + rewrite_refused(LEVEL, TOO_LARGE), 1)
                for row, section in enumerate(SECTION_NAMES):
                    if section in big:
                        self.assertFalse(os.path.exists(self.path(section)),
                                         "partial %s left" % section)
                    else:
                        self.assertEqual(self.read(section), section_of(self.image, row))
                self.assertUntouched(level, before)
                self.assertNoTempFile()


class RewriteKeepsTheFileTest(ToolTestCase):
    def setUp(self):
        super().setUp()
        self.image = level_image()

    def test_permission_bits_are_kept(self):
        old_umask = os.umask(0o022)
        self.addCleanup(os.umask, old_umask)
        for mode in (0o640, 0o600, 0o604, 0o666, 0o750):
            with self.subTest(mode=oct(mode)):
                level = self.write_level(self.image, mode=mode)
                before = self.snapshot(level)
                run = self.run_here([LEVEL], b"2q")
                self.assertTranscript(run, started() + echo(2) + finished(), 0)
                after = self.snapshot(level)
                self.assertNotEqual(after.inode, before.inode, "not replaced by a new file")
                self.assertEqual(after.mode, mode)
                self.assertEqual(after.data, self.image)
                self.assertNoTempFile()

    @unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0,
                         "only root can rewrite a file another user owns")
    def test_owner_is_kept(self):
        nobody = pwd.getpwnam("nobody")
        level = self.write_level(self.image, mode=0o640)
        os.chown(level, nobody.pw_uid, nobody.pw_gid)
        run = self.run_here([LEVEL], b"2q")
        self.assertTranscript(run, started() + echo(2) + finished(), 0)
        info = os.stat(level)
        self.assertEqual((info.st_uid, info.st_gid), (nobody.pw_uid, nobody.pw_gid))
        self.assertEqual(stat.S_IMODE(info.st_mode), 0o640)

    def test_symlinked_level_replaces_the_target(self):
        # Link and target in different folders: the temp file belongs
        # beside the target, and neither folder may keep one.
        target_dir = tempfile.mkdtemp(prefix="kadromix-e2e-target-")
        self.addCleanup(shutil.rmtree, target_dir, ignore_errors=True)
        target = self.write_level(self.image, name="REAL.DAT", mode=0o640, folder=target_dir)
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
            self.assertEqual(src.read(), with_section(self.image, 5, replacement))
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o640)
        self.assertEqual(sorted(os.listdir(target_dir)), ["REAL.DAT"])
        self.assertNoTempFile()


if __name__ == "__main__":
    unittest.main()
