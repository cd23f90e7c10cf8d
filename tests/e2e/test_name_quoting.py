# test_name_quoting.py - every form that prints names, each with a name
# holding a line break, one holding an escape sequence and one that is not
# UTF-8: in text each name is printed as GNU ls --quoting-style=shell-escape
# prints it (real ls is the oracle), and nothing raw reaches the terminal;
# in JSON each name is a string that gives back the name's very bytes.
#
# Relies on kadromix_harness; on GNU ls in a UTF-8 locale (C.UTF-8), which
# quotes an operand whole, folders included; and on Python's json with
# "surrogateescape" for the bytes that are not UTF-8 (as the manual says).
# POSIX only: these are not Windows names.
import json
import os
import re
import shutil
import subprocess
import unittest

from kadromix_harness import ToolTestCase, level_image, tool_prefix

NAMES = [
    ("newline", b"lev\nel"),
    ("escape sequence", b"esc\x1b[31mred"),
    ("not UTF-8", b"bad\xff\xfe"),
]


def setUpModule():
    if os.name != "posix" or tool_prefix():
        raise unittest.SkipTest("names with any byte are a POSIX matter; the Windows build has its own name tests")
    if shutil.which("ls") is None or b"shell-escape" not in subprocess.run(
            ["ls", "--help"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout:
        raise unittest.SkipTest("GNU ls, the oracle of the quoting, is not here")


def changed(image, *positions):
    out = bytearray(image)
    for position in positions:
        out[position] ^= 0x5A
    return bytes(out)


class NameQuotingTest(ToolTestCase):
    def as_ls_shows(self, path):
        """The file at `path` (relative to the test's folder, or absolute)
        as GNU ls prints it with --quoting-style=shell-escape."""
        run = subprocess.run(["ls", "-d", "--quoting-style=shell-escape", "--", path], cwd=os.fsencode(self.dir),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=dict(os.environ, LC_ALL="C.UTF-8"),
                             timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run.stdout.rstrip(b"\n")

    def level(self, name, image):
        self.write_level(image, name=os.fsdecode(name))
        return name

    # ---- The forms, each set up in the test's folder for one name ----
    # Each returns (args, the names its text must show, {JSON key: name}
    # for every JSON line that has the key, or None for a form without
    # --json, the exit code).

    def form_list(self, name):
        level = self.level(name + b".DAT", level_image(1))
        return ["--list", level], [level], {"level": level}, 0

    def form_export(self, name):
        level = self.level(name + b".DAT", level_image(1))
        folder = b"out-" + name
        os.mkdir(os.path.join(os.fsencode(self.dir), folder))
        return (["--export", "-C", folder, "-s", "3", level], [folder + b"/expr03.dat", level],
                {"level": level, "path": folder + b"/expr03.dat"}, 0)

    def form_import(self, name):
        image = level_image(1)
        level = self.level(name + b".DAT", image)
        folder = b"in-" + name
        os.mkdir(os.path.join(os.fsencode(self.dir), folder))
        self.write("expr03.dat", changed(image[32776:32776 + 23552], 5), folder=self.path(os.fsdecode(folder)))
        backup = os.path.join(os.fsencode(os.path.realpath(self.dir)), level + b".bak")
        return (["--import", "--backup=simple", "-C", folder, "-s", "3", level],
                [folder + b"/expr03.dat", level, backup], {"level": level, "path": folder + b"/expr03.dat",
                                                            "backup": backup}, 0)

    def form_diff(self, name):
        level = self.level(name + b".DAT", level_image(1))
        other = self.level(b"other-" + name + b".DAT", changed(level_image(1), 100) + b"tail")
        return ["--diff", level, other], [level, other], {"level": level, "other": other}, 1

    def form_map(self, name):
        level = self.level(name + b".DAT", level_image(1))
        other = self.level(b"other-" + name + b".DAT", changed(level_image(1), 100) + b"tail")
        out = name + b".bmp"
        return ["--map", "-o", out, level, other], [out, level, other], None, 0

    def form_make_patch(self, name):
        level = self.level(name + b".DAT", level_image(1))
        other = self.level(b"other-" + name + b".DAT", changed(level_image(1), 100))
        patch = name + b".bps"
        return (["--make-patch", "-o", patch, level, other], [patch],
                {"level": level, "other": other, "patch": patch}, 0)

    def form_make_patch_identical(self, name):
        level = self.level(name + b".DAT", level_image(1))
        other = self.level(b"same-" + name + b".DAT", level_image(1))
        return (["--make-patch", level, other], [level, other], {"level": level, "other": other}, 0)

    def form_apply_patch(self, name):
        # IPS, so that its note names the patch too.
        level = self.level(name + b".DAT", level_image(1))
        self.level(b"modded.DAT", changed(level_image(1), 100, 70000))
        patch = name + b".ips"
        made = self.run_here([b"--make-patch", b"-o", patch, level, b"modded.DAT"])
        self.assertEqual(made.returncode, 0, made.stderr)
        backup = os.path.join(os.fsencode(os.path.realpath(self.dir)), level + b".bak")
        return (["--apply-patch", "--backup=simple", patch, level], [patch, level, backup],
                {"level": level, "patch": patch, "backup": backup}, 0)

    def form_restore(self, name):
        level = self.level(name + b".DAT", level_image(1))
        self.write_level(level_image(2), name=os.fsdecode(level + b".bak"))
        real = os.fsencode(os.path.realpath(self.dir))
        backup = os.path.join(real, level + b".bak")
        return ["--restore", level], [level, backup], None, 0

    FORMS = ["list", "export", "import", "diff", "map", "make_patch", "make_patch_identical", "apply_patch", "restore"]

    # ---- The checks ----

    def assertNothingRaw(self, stream, name):
        self.assertNotIn(name, stream, "the name reached the output unquoted")
        stream.decode("utf-8")  # strict: every name is shown in UTF-8
        self.assertFalse(re.search(rb"[\x00-\x09\x0b-\x1f\x7f]", stream), "a control byte reached the output")

    def test_every_form_quotes_every_name_as_ls_does(self):
        for form in self.FORMS:
            for case, name in NAMES:
                with self.subTest(form=form, name=case):
                    shutil.rmtree(self.dir)
                    os.mkdir(self.dir)
                    args, shown, keys, code = getattr(self, "form_" + form)(name)
                    args = [a if isinstance(a, bytes) else a.encode() for a in args]
                    text = self.run_here(args)
                    self.assertEqual(text.returncode, code, text.stderr)
                    for path in shown:
                        self.assertIn(self.as_ls_shows(path), text.stdout, "%r not as ls shows it" % path)
                    self.assertNothingRaw(text.stdout, name)
                    self.assertNothingRaw(text.stderr, name)
                    if keys is None:
                        continue
                    # The same run again, as JSON, on the same files as they
                    # were before the text run.
                    shutil.rmtree(self.dir)
                    os.mkdir(self.dir)
                    getattr(self, "form_" + form)(name)
                    run = self.run_here([args[0], b"--json"] + args[1:])
                    self.assertEqual(run.returncode, code, run.stderr)
                    self.assertNothingRaw(run.stdout, name)
                    lines = [json.loads(line) for line in run.stdout.decode("utf-8").splitlines()]
                    self.assertTrue(lines)
                    for key, expected in keys.items():
                        found = [line[key].encode("utf-8", "surrogateescape") for line in lines if key in line]
                        self.assertTrue(found, "no JSON line has %r" % key)
                        self.assertEqual(set(found), {expected}, key)


if __name__ == "__main__":
    unittest.main()
