# test_kill_points.py - every rewrite with a backup killed at each of its
# renames, links and unlinks (SIGKILL just before the call), then the names
# looked at: every version of the level that existed before the run is
# under a real name - the level's, a backup's, or the holding name a simple
# backup waits under - never only under a temp name; and the next run that
# writes in the folder removes the temp files and nothing else.
#
# Relies on the fault library (KADROMIX_FAULT_LIB, tests/e2e/fault_inject.cpp):
# KADROMIX_FAULT_NAMES_LOG lists the name-changing calls of a run that is
# not killed, KADROMIX_FAULT_NAMES=signal:9:N kills the run before the Nth.
# The build without Linux's renameat2 (the portable preset) takes the
# other order a restore from a simple backup has there, so the table runs
# on both. Skipped under a prefix (wine) and without the library.
from __future__ import annotations

import os
import signal
import unittest
from dataclasses import dataclass, field

from kadromix_harness import (LEVEL_SIZE, TEMP_PREFIX, ToolTestCase, level_image, pattern, section_of,
                              tool_prefix, with_section)

LEVEL = "GAME01.DAT"
TAIL = pattern(901, 5000)
X = level_image() + TAIL                          # the level before the run
P = level_image(3) + pattern(902, 100)           # its previous backup
B = level_image(5) + pattern(903, 7000)          # a backup to restore
SECTION = section_of(level_image(7), 1)
IMPORTED = with_section(level_image(), 1, SECTION) + TAIL
PATCHED = with_section(level_image(), 4, section_of(level_image(8), 4)) + TAIL


def setUpModule():
    if tool_prefix():
        raise unittest.SkipTest("KADROMIX_TOOL_PREFIX is set: these cases test the native build")
    if not os.environ.get("KADROMIX_FAULT_LIB"):
        raise unittest.SkipTest("KADROMIX_FAULT_LIB (tests/e2e/fault_inject.cpp) is not set")


@dataclass(frozen=True)
class Form:
    name: str
    files: dict            # name -> bytes before the run
    args: tuple
    after: bytes           # the level once the run is done
    previous: str          # the name of the backup there before
    kept_as: str           # where the level's old bytes go
    numbered: bool = False  # the previous backup must keep its own bytes, whatever happens
    faults: dict = field(default_factory=dict)


def forms():
    table = [
        Form("--restore from a simple backup", {LEVEL: X, LEVEL + ".bak": B}, ("--restore", LEVEL),
             B, LEVEL + ".bak", LEVEL + ".bak"),
        Form("--restore from a numbered backup", {LEVEL: X, LEVEL + ".~1~": B}, ("--restore", LEVEL),
             B, LEVEL + ".~1~", LEVEL + ".~2~", numbered=True),
        Form("--import --backup=simple", {LEVEL: X, LEVEL + ".bak": P, "expr02.dat": SECTION},
             ("--import", "-s", "2", "--backup=simple", LEVEL), IMPORTED, LEVEL + ".bak", LEVEL + ".bak"),
        Form("--import --backup=numbered", {LEVEL: X, LEVEL + ".~1~": P, "expr02.dat": SECTION},
             ("--import", "-s", "2", "--backup=numbered", LEVEL), IMPORTED, LEVEL + ".~1~", LEVEL + ".~2~",
             numbered=True),
        Form("--apply-patch --backup", {LEVEL: X, LEVEL + ".bak": P, "p.bps": None},
             ("--apply-patch", "--backup", "p.bps", LEVEL), PATCHED, LEVEL + ".bak", LEVEL + ".bak"),
    ]
    # Where there are no hard links the previous contents are a copy, made
    # and renamed beside the backup.
    table += [Form(form.name + ", no hard links", form.files, form.args, form.after, form.previous,
                   form.kept_as, form.numbered, {"KADROMIX_FAULT_LINK": "eperm"})
              for form in table if "--restore" not in form.name or "simple" in form.name]
    return table


def temp_names(names):
    return sorted(n for n in names if TEMP_PREFIX in n)


class KillPointTest(ToolTestCase):
    def lay_out(self, form):
        for name, data in form.files.items():
            if data is None:
                continue
            self.write_level(data, name) if name == LEVEL else self.write(name, data)
        if "p.bps" in form.files:
            self.write("patched.dat", PATCHED)
            made = self.run_here(["--make-patch", "-q", "-o", "p.bps", LEVEL, "patched.dat"])
            self.assertEqual(made.returncode, 0, made.stderr)
            os.remove(self.path("patched.dat"))

    def run_form(self, form, extra):
        env = {"LD_PRELOAD": os.environ["KADROMIX_FAULT_LIB"],
               "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"}
        env.update(form.faults)
        env.update(extra)
        return self.run_here(list(form.args), env=env)

    def name_calls(self, form):
        """The name-changing calls of a run that is left alone."""
        self.setUp()
        self.lay_out(form)
        log = self.path("names.log")
        run = self.run_form(form, {"KADROMIX_FAULT_NAMES_LOG": log})
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.read(LEVEL), form.after)
        self.assertEqual(self.read(form.kept_as), X)
        with open(log) as lines:
            return [line.split() for line in lines]

    def real_names(self):
        return {n: self.read(n) for n in os.listdir(self.dir) if TEMP_PREFIX not in n and os.path.isfile(self.path(n))}

    def test_every_kill_point(self):
        for form in forms():
            calls = self.name_calls(form)
            self.assertGreaterEqual(len(calls), 2, calls)
            for number, call in enumerate(calls, start=1):
                with self.subTest(form.name, killed_before=" ".join(call)):
                    self.setUp()
                    self.lay_out(form)
                    killed = self.run_form(form, {"KADROMIX_FAULT_NAMES": "signal:%d:%d" % (signal.SIGKILL, number)})
                    self.assertEqual(killed.returncode, -signal.SIGKILL, killed.stderr)
                    names = self.real_names()
                    versions = list(names.values())
                    level = names[LEVEL]
                    if level == X:
                        self.assertTrue(form.files[form.previous] in versions,
                                        "the previous backup has no name of its own: %s" % sorted(names))
                    else:
                        self.assertTrue(level == form.after, "the level is neither its old nor its new self")
                        self.assertTrue(X in versions, "the level's old bytes have no name of their own: %s"
                                        % sorted(names))
                    if form.numbered:
                        self.assertTrue(names[form.previous] == form.files[form.previous], "an older backup changed")
                    # The next run that writes here removes what the killed
                    # run left as temp files, and no other name.
                    later = self.run_here(["--export", "-s", "1", LEVEL])
                    self.assertEqual(later.returncode, 0, later.stderr)
                    self.assertEqual(temp_names(os.listdir(self.dir)), [])
                    after = self.real_names()
                    after.pop("expr01.dat", None)
                    names.pop("expr01.dat", None)
                    self.assertEqual(sorted(after), sorted(names))
                    self.assertTrue(all(after[n] == names[n] for n in names), "the next run changed a file")


if __name__ == "__main__":
    unittest.main()
