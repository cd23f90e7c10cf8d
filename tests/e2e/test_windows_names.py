# test_windows_names.py - level, folder and section file names that the
# Windows build must open, create, replace and print whatever the ANSI code
# page (under wine it is 1252, which has neither Cyrillic nor CJK): one
# table of names, each through the dialogue (piped keys) and the batch
# forms, checked by name and by bytes from the Linux side.
#
# Relies on wine passing UTF-8 command-line words on as UTF-16 under a
# UTF-8 locale (LC_ALL=C.UTF-8 is set for every run) and on its drive Z:
# being the host's root. Redirected output must be the names' UTF-8 bytes.
import json
import os
import re
import subprocess
import unittest

from kadromix_harness import (
    MENU, MENU_ESC, SECTION_NAMES, SECTIONS, TEMP_PREFIX, ToolTestCase, echo,
    finished, level_image, load_rows, rewrite_refused, save_rows, section_of,
    started, tool_path)

ESC = b"\x1b"
IMAGE = level_image()
OTHER = level_image(family=6)
THIRD = level_image(family=7)
UTF8 = {"LC_ALL": "C.UTF-8"}

# (case name, folder the level is in or "", level file name)
NAMES = [
    ("cyrillic", "", "Уровень.DAT"),
    ("cjk", "", "関卡.DAT"),
    ("accented with a space", "", "Niveau é.DAT"),
    ("spaces", "", "my level 01.DAT"),
    ("cyrillic folder", "Уровни", "GAME01.DAT"),
    # A name of 240 units leaves no room for the long temp name (255 at
    # most): the short one must be used.
    ("long name", "", "L" * 236 + ".DAT"),
    # Past MAX_PATH (260) as a full path; under wine nothing is limited to
    # it, so this shows only that such paths go through the same calls.
    ("long path", os.path.join("d" * 90, "é" * 90, "関" * 60), "Уровень.DAT"),
]


def setUpModule():
    if not tool_path().lower().endswith(".exe"):
        raise unittest.SkipTest("the tool under test is not the Windows build")


def section_files(image, folder):
    return {os.path.join(folder, name): section_of(image, row)
            for row, name in enumerate(SECTION_NAMES)}


def saved_lines(folder):
    prefix = folder + "\\" if folder else ""
    return "".join("%s%s: saved, %d bytes\n" % (prefix, name, size) for name, _, size in SECTIONS)


class NamesTest(ToolTestCase):
    def setUp(self):
        super().setUp()
        self.case_number = 0

    def arrange(self, folder, name, sections=None):
        """A fresh case folder with the level at folder/name (and the
        section files of `sections` in the case folder); returns the case
        folder and the level's path inside it."""
        self.case_number += 1
        at = os.path.join(self.dir, "case%03d" % self.case_number)
        os.makedirs(os.path.join(at, folder) if folder else at)
        level = os.path.join(folder, name) if folder else name
        with open(os.path.join(at, level), "wb") as out:
            out.write(IMAGE)
        if sections is not None:
            for path, data in section_files(sections, "").items():
                with open(os.path.join(at, path), "wb") as out:
                    out.write(data)
        return at, level

    def assertFiles(self, at, expected):
        """The case folder holds exactly these files (relative paths), with
        these bytes, and no temp file."""
        found = {}
        for root, _, files in os.walk(at):
            for name in files:
                path = os.path.join(root, name)
                self.assertNotIn(TEMP_PREFIX, name, "temp file left")
                with open(path, "rb") as src:
                    found[os.path.relpath(path, at)] = src.read()
        self.assertEqual(sorted(found), sorted(expected))
        for path, data in expected.items():
            self.assertEqual(found[path], data, path)

    def run_case(self, at, args, keys=b""):
        return self.run_here(list(args), keys, cwd=at, env=UTF8)

    def test_names(self):
        for case, folder, name in NAMES:
            with self.subTest(case, form="dialogue export"):
                at, level = self.arrange(folder, name)
                run = self.run_case(at, [level], b"11" + ESC + b"q")
                self.assertEqual(run.stdout.decode("utf-8"),
                                 started() + echo(1) + MENU + echo(1) + save_rows() + MENU
                                 + MENU_ESC + finished())
                self.assertEqual(run.returncode, 0)
                self.assertFiles(at, {level: IMAGE, **section_files(IMAGE, "")})

            with self.subTest(case, form="dialogue import"):
                at, level = self.arrange(folder, name, sections=OTHER)
                run = self.run_case(at, [level], b"12" + ESC + b"q")
                self.assertEqual(run.stdout.decode("utf-8"),
                                 started() + echo(1) + MENU + echo(2) + load_rows() + MENU
                                 + MENU_ESC + finished())
                self.assertEqual(run.returncode, 0)
                self.assertFiles(at, {level: OTHER, **section_files(OTHER, "")})

            with self.subTest(case, form="dialogue prints the name"):
                at, level = self.arrange(folder, name)
                os.chmod(os.path.join(at, level), 0o444)
                run = self.run_case(at, [level], b"2")
                self.assertEqual(run.stdout.decode("utf-8"),
                                 started() + echo(2) + rewrite_refused(level, "the file is read-only"))
                self.assertEqual(run.returncode, 1)
                self.assertFiles(at, {level: IMAGE})

            with self.subTest(case, form="--export -C into a folder named like the level"):
                at, level = self.arrange(folder, name)
                out = "Вывод " + os.path.splitext(name)[0][:40]
                os.mkdir(os.path.join(at, out))
                run = self.run_case(at, ["--export", "-C", out, level])
                self.assertEqual(run.returncode, 0, run.stderr.decode("utf-8", "replace"))
                self.assertTrue(run.stdout.decode("utf-8").startswith(saved_lines(out)),
                                run.stdout.decode("utf-8", "replace"))
                self.assertIn(level, run.stdout.decode("utf-8"))
                self.assertFiles(at, {level: IMAGE, **section_files(IMAGE, out)})

            with self.subTest(case, form="--import -C from that folder, with a backup"):
                at, level = self.arrange(folder, name)
                out = "Вывод " + os.path.splitext(name)[0][:40]
                os.mkdir(os.path.join(at, out))
                for path, data in section_files(OTHER, out).items():
                    with open(os.path.join(at, path), "wb") as dst:
                        dst.write(data)
                run = self.run_case(at, ["--import", "--backup", "-C", out, level])
                self.assertEqual(run.returncode, 0, run.stderr.decode("utf-8", "replace"))
                self.assertIn(level, run.stdout.decode("utf-8"))
                self.assertFiles(at, {level: OTHER, level + ".bak": IMAGE, **section_files(OTHER, out)})

            with self.subTest(case, form="--list prints the name"):
                at, level = self.arrange(folder, name)
                run = self.run_case(at, ["--list", level])
                self.assertEqual(run.returncode, 0, run.stderr.decode("utf-8", "replace"))
                self.assertEqual(run.stdout.decode("utf-8").split("\n")[0], level + ":")
                self.assertFiles(at, {level: IMAGE})

            with self.subTest(case, form="a missing level is named on stderr"):
                at, level = self.arrange(folder, name)
                missing = os.path.join(folder, "нет " + name) if folder else "нет " + name
                run = self.run_case(at, ["--list", missing])
                self.assertEqual(run.returncode, 1)
                self.assertTrue(run.stderr.decode("utf-8").startswith("kadromix: %s: " % missing),
                                "stderr %r, stdout %r" % (run.stderr, run.stdout))


def windows_path(path):
    """A host path as wine names it: drive Z: is the root, with '\\'."""
    return "Z:" + path.replace("/", "\\")


# Two levels whose folders Windows takes for one: refused before anything
# is written, in export and import alike. (case name, level a, level b)
CLASHING_PAIRS = [
    ("trailing dot", "A..DAT", "A.DAT"),
    ("trailing space", "A .DAT", "a.dat"),
    ("trailing dots and spaces", "lv/GAME01. ..DAT", "GAME01.DAT"),
    ("accented letter in other case", "a/\u00c9.DAT", "b/\u00e9.DAT"),
    ("cyrillic in other case", "\u0423\u0440\u043e\u0432\u0435\u043d\u044c.DAT",
     "\u0423\u0420\u041e\u0412\u0415\u041d\u042c.DAT"),
    ("greek in other case", "x/\u039b\u03a3.DAT", "y/\u03bb\u03c3.DAT"),
]

# Names the system reads in a form of its own, for a level exported and
# imported back on its own (sections in the -C folder). Each row: case
# name, the level's file on the host, the level as the tool gets it, the
# section folder on the host, the -C folder as the tool gets it (at -> str),
# and a sibling file that must stay as it is.
LONG = os.path.join("d" * 100, "e" * 100, "f" * 60)
FORMS = [
    ("\\\\?\\ name with a trailing dot", "GAME01.DAT.",
     lambda at: "\\\\?\\" + windows_path(os.path.join(at, "GAME01.DAT.")),
     "out", lambda at: "out", "GAME01.DAT"),
    ("\\\\?\\ name with a trailing space", "GAME02.DAT ",
     lambda at: "\\\\?\\" + windows_path(os.path.join(at, "GAME02.DAT ")),
     "out", lambda at: "out", "GAME02.DAT"),
    ("\\\\?\\ name of a device", "AUX.DAT",
     lambda at: "\\\\?\\" + windows_path(os.path.join(at, "AUX.DAT")),
     "out", lambda at: "out", None),
    ("-C in the \\\\?\\ form without a trailing backslash", "GAME01.DAT", lambda at: "GAME01.DAT",
     "sub", lambda at: "\\\\?\\" + windows_path(os.path.join(at, "sub")), None),
    ("long \\\\.\\ paths", os.path.join(LONG, "GAME01.DAT"),
     lambda at: "\\\\.\\" + windows_path(os.path.join(at, LONG, "GAME01.DAT")),
     os.path.join(LONG, "out"), lambda at: "\\\\.\\" + windows_path(os.path.join(at, LONG, "out")), None),
]


class NameFormsTest(ToolTestCase):
    def setUp(self):
        super().setUp()
        self.case_number = 0

    def case_folder(self):
        self.case_number += 1
        at = os.path.join(self.dir, "case%03d" % self.case_number)
        os.makedirs(at)
        return at

    def put(self, at, path, data):
        full = os.path.join(at, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as out:
            out.write(data)

    def tree(self, at):
        found = {}
        for root, _, files in os.walk(at):
            for name in files:
                self.assertNotIn(TEMP_PREFIX, name, "temp file left")
                with open(os.path.join(root, name), "rb") as src:
                    found[os.path.relpath(os.path.join(root, name), at)] = src.read()
        return found

    def run_case(self, at, args):
        return self.run_here(list(args), cwd=at, env=UTF8)

    def test_folders_windows_takes_for_one_are_refused(self):
        for case, first, second in CLASHING_PAIRS:
            for mode in ("--export", "--import"):
                with self.subTest(case, mode=mode):
                    at = self.case_folder()
                    self.put(at, first, IMAGE)
                    self.put(at, second, OTHER)
                    if mode == "--import":
                        for name in (first, second):
                            stem = os.path.splitext(os.path.basename(name))[0]
                            for path, data in section_files(THIRD, os.path.join("out", stem)).items():
                                self.put(at, path, data)
                    os.makedirs(os.path.join(at, "out"), exist_ok=True)
                    before = self.tree(at)
                    run = self.run_case(at, [mode, "-C", "out", first, second])
                    self.assertEqual(run.returncode, 1, run.stdout.decode("utf-8", "replace"))
                    self.assertEqual(run.stdout, b"")
                    self.assertIn("its section files would share the folder", run.stderr.decode("utf-8"))
                    self.assertEqual(self.tree(at), before, "something was written")

    def test_one_level_under_two_spellings_is_refused(self):
        # Win32 drops the trailing dot and folds the case, and a \\?\ name
        # is the file itself, so each pair is one file: the second would
        # undo the first. Every form that takes several levels refuses it
        # before anything is written, each finding what it needs (section
        # files, a backup, a patch) so that nothing else could stop it.
        pairs = (("L.DAT", lambda at: "L.DAT."), ("GAME03.DAT", lambda at: "game03.dat."),
                 ("L.DAT", lambda at: "\\\\?\\" + windows_path(os.path.join(at, "L.DAT"))))
        forms = (("--export", "-C", "out"), ("--import", "-C", "out"), ("--import", "--json", "-C", "out"),
                 ("--restore",), ("--apply-patch", "P.ips"))
        for first, second_of in pairs:
            for form in forms:
                with self.subTest(first=first, second=second_of("."), form=" ".join(form)):
                    at = self.case_folder()
                    second = second_of(at)
                    self.put(at, first, IMAGE)
                    self.put(at, first + ".bak", OTHER)
                    self.put(at, "P.ips", IPS_PATCH)
                    for name in (first, second):
                        stem = os.path.splitext(name.rstrip(".").split("\\")[-1])[0]
                        for path, data in section_files(THIRD, os.path.join("out", stem)).items():
                            self.put(at, path, data)
                    before = self.tree(at)
                    run = self.run_case(at, list(form) + [first, second])
                    self.assertEqual(run.returncode, 1, run.stdout.decode("utf-8", "replace"))
                    self.assertEqual(run.stderr.decode("utf-8"),
                                     "kadromix: %s: it is the same file as %s; nothing was done\n" % (second, first))
                    failed = "".join('{"level":%s,"status":"failed"}\n' % json.dumps(name) for name in (first, second))
                    self.assertEqual(run.stdout.decode("utf-8"), failed if "--json" in form else "")
                    self.assertEqual(self.tree(at), before, "something was written")

    def test_forms_the_system_reads_its_own_way(self):
        for case, level, level_arg, folder, folder_arg, sibling in FORMS:
            with self.subTest(case):
                at = self.case_folder()
                self.put(at, level, IMAGE)
                if sibling is not None:
                    self.put(at, sibling, THIRD)
                os.makedirs(os.path.join(at, folder), exist_ok=True)
                siblings = {sibling: THIRD} if sibling is not None else {}

                run = self.run_case(at, ["--list", level_arg(at)])
                self.assertEqual(run.returncode, 0, run.stderr.decode("utf-8", "replace"))

                run = self.run_case(at, ["--export", "-C", folder_arg(at), level_arg(at)])
                self.assertEqual(run.returncode, 0, run.stderr.decode("utf-8", "replace"))
                self.assertEqual(self.tree(at), {level: IMAGE, **siblings, **section_files(IMAGE, folder)})

                for path, data in section_files(OTHER, folder).items():
                    self.put(at, path, data)
                run = self.run_case(at, ["--import", "--backup", "-C", folder_arg(at), level_arg(at)])
                self.assertEqual(run.returncode, 0, run.stderr.decode("utf-8", "replace"))
                self.assertIn(": rewritten, ", run.stdout.decode("utf-8"))
                self.assertEqual(self.tree(at), {level: OTHER, level + ".bak": IMAGE, **siblings,
                                                 **section_files(OTHER, folder)})

    def test_drive_relative_folder_on_another_drive(self):
        # "Y:" alone is the current folder of drive Y:, its root here: a
        # tmpfs mounted in the case folder, so that it is another device
        # for the host too; the level is on Z:. The temp files must be made
        # on Y:, or every rename into place fails.
        prefix = os.environ.get("WINEPREFIX")
        if not prefix or not os.path.isdir(os.path.join(prefix, "dosdevices")):
            self.skipTest("needs WINEPREFIX with its dosdevices folder to map a drive")
        if os.geteuid() != 0:
            self.skipTest("mounting a tmpfs as drive Y: needs root")
        drive = os.path.join(prefix, "dosdevices", "y:")
        if os.path.lexists(drive):
            self.skipTest("drive Y: is mapped already")
        at = self.case_folder()
        os.makedirs(os.path.join(at, "ydrive"))
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", os.path.join(at, "ydrive")],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: %s" % mounted.stdout.decode(errors="replace").strip())
        self.addCleanup(subprocess.run, ["umount", "-l", os.path.join(at, "ydrive")])
        os.symlink(os.path.join(at, "ydrive"), drive)
        self.addCleanup(os.remove, drive)
        self.put(at, "GAME01.DAT", IMAGE)
        run = self.run_case(at, ["--export", "-C", "Y:", "GAME01.DAT"])
        self.assertEqual(run.returncode, 0, run.stderr.decode("utf-8", "replace"))
        self.assertIn("Y:expr01.dat: saved, ", run.stdout.decode("utf-8"))
        self.assertEqual(self.tree(at), {"GAME01.DAT": IMAGE, **section_files(IMAGE, "ydrive")})
        for path, data in section_files(OTHER, "ydrive").items():
            self.put(at, path, data)
        run = self.run_case(at, ["--import", "-C", "Y:", "GAME01.DAT"])
        self.assertEqual(run.returncode, 0, run.stderr.decode("utf-8", "replace"))
        self.assertEqual(self.tree(at), {"GAME01.DAT": OTHER, **section_files(OTHER, "ydrive")})

    def test_devices_and_folder_names_refused_with_one_reason(self):
        # Each refused before anything is written, with one line that names
        # the device or the folder Windows would take instead; the files of
        # the case folder stay as they were.
        for case, args, errors in DEVICE_CASES:
            with self.subTest(case):
                at = self.case_folder()
                # Files that Windows reaches only by their \\\\?\\ names, and
                # levels whose own folders would end in a space.
                for name in ("GAME01.DAT", "AUX.DAT", "NUL.DAT", "A .DAT", "B .DAT"):
                    self.put(at, name, IMAGE)
                self.put(at, "G2.DAT", OTHER)
                os.makedirs(os.path.join(at, "out"))
                before = self.tree(at)
                # "{NAME}": that file of the case folder, by its full path.
                args = [re.sub(r"\{([^}]*)\}", lambda found: windows_path(os.path.join(at, found.group(1))), arg)
                        for arg in args]
                run = self.run_case(at, args)
                self.assertEqual(run.returncode, 1, run.stdout.decode("utf-8", "replace"))
                self.assertEqual(run.stdout, b"")
                self.assertEqual(run.stderr.decode("utf-8"), "".join(
                    "kadromix: %s\n" % (line(at) if callable(line) else line) for line in errors))
                self.assertEqual(self.tree(at), before, "something was written")


# An IPS patch (any level of the size takes it): three bytes at 0x20.
IPS_PATCH = b"PATCH" + bytes((0, 0, 0x20, 0, 3)) + b"\x01\x02\x03" + b"EOF"

# Device names as levels, folders and outputs, and folder names whose end
# Windows drops alone but not before a file's name: (case, arguments, the
# lines of standard error after "kadromix: ", each a text or at -> text).
DROPPED = ", dropping the spaces and dots at its end, but not in the names of the files in it"
DEVICE_CASES = [
    ("a device as the level", ("--export", "NUL"), ("NUL: cannot read: it is the device NUL",)),
    ("a device with an extension as the level", ("--import", "aux.DAT"),
     ("aux.DAT: cannot read: it is the device AUX",)),
    ("a port as the level", ("--list", "com1.txt"), ("com1.txt: cannot read: it is the device COM1",)),
    ("the console's input as the level", ("--export", "CONIN$"),
     ("CONIN$: cannot read: it is the device CONIN$",)),
    # Devices have no identity to tell them apart: two are two refusals, not
    # "the same file".
    ("two devices as the levels", ("--export", "NUL", "aux.txt"),
     ("NUL: cannot read: it is the device NUL", "aux.txt: cannot read: it is the device AUX")),
    ("a device as the -C folder", ("--export", "-C", "NUL", "GAME01.DAT"),
     ("NUL: it is the device NUL, not a folder",)),
    ("a device with a backslash as the -C folder", ("--import", "-C", "AUX\\", "GAME01.DAT"),
     ("AUX\\: it is the device AUX, not a folder",)),
    ("a port in a folder as the -C folder", ("--export", "-C", "out\\COM2", "GAME01.DAT"),
     ("out\\COM2: it is the device COM2, not a folder",)),
    ("a device as the map", ("--map", "-o", "nul.bmp", "GAME01.DAT"),
     ("nul.bmp: cannot create: it is the device NUL",)),
    ("a port as the map", ("--map", "-o", "COM3.bmp", "GAME01.DAT"),
     ("COM3.bmp: cannot create: it is the device COM3",)),
    ("a printer in a folder as the map", ("--map", "-o", "out\\lpt1.map.bmp", "GAME01.DAT"),
     ("out\\lpt1.map.bmp: cannot create: it is the device LPT1",)),
    ("a device as the patch", ("--make-patch", "-o", "AUX.bps", "GAME01.DAT", "G2.DAT"),
     ("AUX.bps: cannot write the patch: it is the device AUX",)),
    ("-C with a trailing space", ("--export", "-C", "out ", "GAME01.DAT"),
     (lambda at: "out : Windows takes it for %s%s" % (windows_path(os.path.join(at, "out")), DROPPED),)),
    ("-C with two trailing dots", ("--import", "-C", "out..", "GAME01.DAT"),
     (lambda at: "out..: Windows takes it for %s%s" % (windows_path(os.path.join(at, "out")), DROPPED),)),
]
# With several levels each gets a folder named after it, which must be a
# folder too.
LITERAL = "\\\\?\\%s"
DEVICE_CASES += [
    ("levels whose folders would be devices",
     ("--export", "-C", "out", LITERAL % "{AUX.DAT}", LITERAL % "{NUL.DAT}"),
     tuple((lambda at, name=name: "%s: its file name cannot name a folder: out\\%s: it is the device %s, not a folder"
            % (LITERAL % windows_path(os.path.join(at, name + ".DAT")), name, name)) for name in ("AUX", "NUL"))),
    ("levels whose folders would end in a space", ("--import", "-C", "out", "A .DAT", "B .DAT"),
     tuple((lambda at, name=name: "%s .DAT: its file name cannot name a folder: out\\%s : Windows takes it for %s%s"
            % (name, name, windows_path(os.path.join(at, "out", name)), DROPPED)) for name in ("A", "B"))),
]

if __name__ == "__main__":
    unittest.main()
