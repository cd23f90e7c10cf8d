# test_patches.py - --make-patch and --apply-patch end to end: round trips on
# a table of edit kinds for BPS and IPS (levels and patches large enough to
# be mapped among them), each patch also applied by the
# Python oracle (patch_oracle.py) and the oracle's own patches applied by the
# tool; the report; the refusals (wrong source, already patched, bad
# patches, a result shorter than a level, a read-only level, a level changed
# between read and rewrite, memory that runs out), each leaving the level's
# bytes as they were and no temp file behind; and the progress line of long
# work, shown on a terminal only.
#
# Relies on: the harness's patterned levels; the oracle being written from
# the formats' description, not from the tool; the fault library
# (KADROMIX_FAULT_LIB, set by CTest on Linux) stopping the tool with SIGSTOP
# at its first fsync, which comes after the level was read and before the
# rewrite's last check; "nobody" to run as when the tests run as root;
# RLIMIT_AS limiting what the tool may allocate (not under AddressSanitizer,
# which reserves far more); pexpect for a pseudo-terminal.
import json
import os
import pwd
import random
import re
import resource
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest
import zlib
from dataclasses import dataclass
from typing import Callable

import patch_oracle as oracle
from kadromix_harness import (
    LEVEL_SIZE, SECTIONS, PipedSession, ToolTestCase, level_image, pattern, tool_command, tool_is_sanitized,
    tool_path, tool_prefix)

try:
    import pexpect
except ImportError:  # the progress test says so
    pexpect = None

ORIGINAL = level_image(0)
LEVEL = "GAME01.DAT"
MODDED = "MODDED.DAT"
ON_WINDOWS = bool(tool_prefix())


def start(row):
    return SECTIONS[row][1]


def replaced(image, at, data):
    return image[:at] + data + image[at + len(data):]


# ---- Edit kinds ---------------------------------------------------------------

def few_bytes(a):
    b = bytearray(a)
    b[2] ^= 0xFF
    b[start(5) + 77] ^= 0x10
    b[start(10) + 3] ^= 1
    return bytes(b)


def section_rewritten(a):
    return replaced(a, start(5), pattern(4242, SECTIONS[5][2]))


def run_moved(a):
    at = start(1) + 500
    run, shift = 1500, 4000
    return replaced(a, at, a[at + run:at + run + shift] + a[at:at + run])


def run_repeated(a):
    at = start(4) + 100
    return replaced(a, at + 200, a[at:at + 200] * 8)


def moved_across_sections(a):
    return replaced(a, start(5) + 1000, a[start(1) + 3000:start(1) + 6000])


def unrelated(_a):
    return level_image(9)


def identical(a):
    return a


def with_tails(a):
    return few_bytes(a) + pattern(55, 3000)


def other_tail(a):
    return a + pattern(56, 2000)


def tail_cut_by_one(a):
    return a + pattern(54, 1999)


# Files of 1 MiB or more are mapped, not read, when a patch is applied:
# patches and levels of both ways in one row.
MAPPED_TAILS = random.Random(26)
MAPPED_SOURCE_TAIL = MAPPED_TAILS.randbytes(2 << 20)
MAPPED_TARGET_TAIL = MAPPED_TAILS.randbytes(2 << 20)


def other_large_tail(a):
    return few_bytes(a) + MAPPED_TARGET_TAIL


@dataclass
class EditKind:
    name: str
    edit: Callable
    actions: tuple = ()      # BPS commands the tool's patch must use
    source_tail: bytes = b""  # bytes past the level in the original


EDIT_KINDS = [
    EditKind("a few bytes", few_bytes),
    EditKind("one section rewritten", section_rewritten),
    EditKind("a run moved within a section", run_moved, actions=(2,)),
    EditKind("a run repeated", run_repeated, actions=(3,)),
    EditKind("bytes moved across sections", moved_across_sections, actions=(2,)),
    EditKind("two unrelated levels", unrelated),
    EditKind("identical levels", identical),
    EditKind("tails past the level differ and grow", with_tails, source_tail=pattern(54, 2000)),
    # The levels alike, the files not: a patch all the same.
    EditKind("only the tails differ", other_tail, source_tail=pattern(54, 2000)),
    EditKind("only the tails' lengths differ", tail_cut_by_one, source_tail=pattern(54, 2000)),
    EditKind("unrelated 2 MiB tails", other_large_tail, source_tail=MAPPED_SOURCE_TAIL),
]


def report_lines(before, after):
    """The tool's per-section lines for a change from `before` to `after`."""
    lines = []
    for row, (name, offset, size) in enumerate(SECTIONS):
        count = sum(x != y for x, y in zip(before[offset:offset + size], after[offset:offset + size]))
        if count:
            lines.append("section %d (%s): %d of %d bytes changed\n" % (row + 1, name, count, size))
    tail_a, tail_b = before[LEVEL_SIZE:], after[LEVEL_SIZE:]
    if len(tail_a) != len(tail_b):
        lines.append("tail: %d bytes past the level become %d\n" % (len(tail_a), len(tail_b)))
    elif tail_a != tail_b:
        lines.append("tail: %d of %d bytes past the level changed\n"
                     % (sum(x != y for x, y in zip(tail_a, tail_b)), len(tail_a)))
    return "".join(lines)


class RoundTripTest(ToolTestCase):
    def test_every_edit_kind_in_both_formats_through_the_tool_and_the_oracle(self):
        for kind in EDIT_KINDS:
            for fmt in ("bps", "ips"):
                with self.subTest(kind.name, format=fmt):
                    self.setUp()
                    self.check(kind, fmt)

    def check(self, kind, fmt):
        original = ORIGINAL + kind.source_tail
        modded = kind.edit(ORIGINAL)
        self.write_level(original, LEVEL)
        self.write_level(modded, MODDED)
        patch_name = "MOD." + fmt
        made = self.run_here(["--make-patch", "-o", patch_name, LEVEL, MODDED])
        if original == modded:
            self.assertEqual(made.text(), "%s and %s are identical: no patch written\n" % (LEVEL, MODDED))
            self.assertEqual(made.returncode, 0)
            self.assertFalse(os.path.exists(self.path(patch_name)))
            return
        if fmt == "ips" and len(original) != len(modded):
            self.assertEqual(made.returncode, 1)
            self.assertIn(b"cannot make an IPS patch", made.stderr)
            self.assertFalse(os.path.exists(self.path(patch_name)))
            return
        self.assertEqual(made.returncode, 0, made.stderr)
        patch = self.read(patch_name)
        sections = report_lines(original, modded)
        self.assertTrue(made.text().startswith(sections), made.text())
        self.assertTrue(made.text()[len(sections):].startswith(
            "%s: %s patch of %d bytes, " % (patch_name, fmt.upper(), len(patch))), made.text())
        # The oracle reads what the tool wrote.
        applier = oracle.bps_apply if fmt == "bps" else oracle.ips_apply
        self.assertEqual(applier(patch, original), modded)
        if fmt == "bps":
            for command in kind.actions:
                self.assertIn(command, oracle.bps_actions(patch))
        # And the tool applies it.
        self.write_level(original, LEVEL)
        applied = self.run_here(["--apply-patch", patch_name, LEVEL])
        self.assertEqual(applied.returncode, 0, applied.stderr)
        self.assertEqual(self.read(LEVEL), modded)
        self.assertIn("%s: patched, " % LEVEL, applied.text())
        self.assertNoTempFile()


class OraclePatchTest(ToolTestCase):
    """Patches of a second writer: plain SourceRead/TargetRead BPS (also with
    metadata, which a reader must skip), plain and run-length IPS."""

    def test_the_tool_applies_patches_the_oracle_made(self):
        modded = replaced(few_bytes(ORIGINAL), start(2) + 10, b"\x00" * 300)
        makers = [
            ("plain BPS", "p.bps", lambda: oracle.bps_make(ORIGINAL, modded)),
            ("BPS with metadata", "m.bps", lambda: oracle.bps_make(ORIGINAL, modded, b"<patch>x</patch>")),
            ("BPS of a longer file", "l.bps", lambda: oracle.bps_make(ORIGINAL, modded + b"tail")),
            ("plain IPS", "p.ips", lambda: oracle.ips_make(ORIGINAL, modded)),
            ("run-length IPS", "r.ips", lambda: oracle.ips_make(ORIGINAL, modded, runs=True)),
        ]
        for name, patch_name, make in makers:
            with self.subTest(name):
                self.setUp()
                patch = make()
                expected = oracle.bps_apply(patch, ORIGINAL) if patch_name.endswith("bps") \
                    else oracle.ips_apply(patch, ORIGINAL)
                self.write(patch_name, patch)
                self.write_level(ORIGINAL, LEVEL)
                run = self.run_here(["--apply-patch", patch_name, LEVEL])
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(self.read(LEVEL), expected)
        self.assertLess(len(oracle.ips_make(ORIGINAL, modded, runs=True)),
                        len(oracle.ips_make(ORIGINAL, modded)) - 250, "the run-length IPS has no run record")


class ReportTest(ToolTestCase):
    def test_make_apply_dry_run_and_undo_with_the_backup(self):
        modded = few_bytes(ORIGINAL)
        self.write_level(ORIGINAL, LEVEL)
        self.write_level(modded, MODDED)
        made = self.run_here(["--make-patch", LEVEL, MODDED])
        size = len(self.read("MODDED.bps"))
        sections = ("section 1 (expr01.dat): 1 of 8 bytes changed\n"
                    "section 6 (expr06.dat): 1 of 26100 bytes changed\n"
                    "section 11 (expr11.dat): 1 of 1935 bytes changed\n")
        self.assertTranscript(made, sections + "MODDED.bps: BPS patch of %d bytes, 3 bytes changed in 3 sections\n"
                              % size, 0)
        before = self.snapshot(self.path(LEVEL))
        dry = self.run_here(["--apply-patch", "-n", "MODDED.bps", LEVEL])
        self.assertTranscript(dry, sections + "GAME01.DAT: would be patched, 3 bytes changed in 3 sections "
                              "(dry run)\n", 0)
        self.assertUntouched(self.path(LEVEL), before)
        applied = self.run_here(["--apply-patch", "--backup", "MODDED.bps", LEVEL])
        backup = os.path.realpath(self.path(LEVEL)) + ".bak"
        self.assertTranscript(applied, sections + "GAME01.DAT: patched, 3 bytes changed in 3 sections; previous "
                              "contents kept as %s\n" % backup, 0)
        self.assertEqual(self.read(LEVEL), modded)
        again = self.run_here(["--apply-patch", "MODDED.bps", LEVEL])
        self.assertTranscript(again, "GAME01.DAT: already patched, left as it was\n", 0)
        # Undo: the backup is the original, byte for byte.
        with open(backup, "rb") as kept:
            self.assertEqual(kept.read(), ORIGINAL)
        self.assertNoTempFile()

    def test_a_patch_that_changes_the_size_keeps_the_whole_old_file_as_backup(self):
        original = ORIGINAL + pattern(54, 2000)
        modded = with_tails(ORIGINAL)
        self.write("p.bps", oracle.bps_make(original, modded))
        self.write_level(original, LEVEL)
        run = self.run_here(["--apply-patch", "-b", "p.bps", LEVEL])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("tail: 2000 bytes past the level become 3000\n", run.text())
        self.assertEqual(self.read(LEVEL), modded)
        self.assertEqual(self.read(LEVEL + ".bak"), original)
        self.assertNoTempFile()

    def test_patch_on_standard_output_and_report_on_standard_error(self):
        modded = run_moved(ORIGINAL)
        self.write_level(ORIGINAL, LEVEL)
        self.write_level(modded, MODDED)
        run = self.run_here(["--make-patch", "-o", "-", LEVEL, MODDED])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(oracle.bps_apply(run.stdout, ORIGINAL), modded)
        self.assertIn(b"standard output: BPS patch of %d bytes" % len(run.stdout), run.stderr)
        self.assertEqual(sorted(os.listdir(self.dir)), [LEVEL, MODDED])

    def test_the_patch_may_not_be_written_over_either_level(self):
        modded = few_bytes(ORIGINAL)
        for name in (LEVEL, MODDED):
            with self.subTest(name):
                self.write_level(ORIGINAL, LEVEL)
                self.write_level(modded, MODDED)
                before = {n: self.snapshot(self.path(n)) for n in (LEVEL, MODDED)}
                run = self.run_here(["--make-patch", "-o", name, LEVEL, MODDED])
                self.assertEqual(run.returncode, 1, run.stdout)
                self.assertTrue(run.stderr.decode().startswith("kadromix: %s: cannot write the patch: " % name),
                                run.stderr)
                for n, snapshot in before.items():
                    self.assertUntouched(self.path(n), snapshot)
                self.assertNoTempFile()

    def test_several_levels_one_of_which_is_not_the_source(self):
        modded = few_bytes(ORIGINAL)
        other = level_image(3)
        self.write("p.bps", oracle.bps_make(ORIGINAL, modded))
        self.write_level(ORIGINAL, "A.DAT")
        self.write_level(other, "B.DAT")
        self.write_level(ORIGINAL, "C.DAT")
        before = self.snapshot(self.path("B.DAT"))
        run = self.run_here(["--apply-patch", "p.bps", "A.DAT", "B.DAT", "C.DAT"])
        self.assertEqual(run.returncode, 1)
        self.assertEqual(self.read("A.DAT"), modded)
        self.assertEqual(self.read("C.DAT"), modded)
        self.assertUntouched(self.path("B.DAT"), before)
        self.assertEqual(run.stderr.decode().count("kadromix: B.DAT: not patched"), 1, run.stderr)


# ---- Refusals -----------------------------------------------------------------

def sealed(body):
    return body + struct.pack("<I", zlib.crc32(body))


def bps_raw(source_size, target_size, actions, target_crc=0x12345678, source=ORIGINAL):
    body = b"BPS1" + oracle.encode_varint(source_size) + oracle.encode_varint(target_size) + \
        oracle.encode_varint(0) + actions + struct.pack("<II", zlib.crc32(source), target_crc)
    return sealed(body)


def act(command, length, offset=None):
    out = oracle.encode_varint(((length - 1) << 2) | command)
    if offset is not None:
        out += oracle.encode_varint((abs(offset) << 1) | (1 if offset < 0 else 0))
    return out


GOOD = oracle.bps_make(ORIGINAL, few_bytes(ORIGINAL))


@dataclass
class Refusal:
    name: str
    patch: bytes
    says: str          # part of stderr
    level: bytes = ORIGINAL
    code: int = 1
    names_patch: bool = True  # the message is "kadromix: PATCH: ..."


REFUSALS = [
    Refusal("wrong source", GOOD, "not patched: it is not the patch's source: it has 116010 bytes and CRC-32 "
            "%08x, the patch is for 116010 bytes with CRC-32 %08x" % (zlib.crc32(level_image(4)),
                                                                      zlib.crc32(ORIGINAL)),
            level=level_image(4), names_patch=False),
    Refusal("truncated", GOOD[:-5], "it is damaged or cut short"),
    Refusal("corrupted", GOOD[:20] + bytes([GOOD[20] ^ 4]) + GOOD[21:], "it is damaged or cut short"),
    Refusal("varint that overflows", sealed(b"BPS1" + b"\x7f" * 12 + b"\x80\x80\x80" + bytes(8)), "too large"),
    Refusal("gigabytes claimed", bps_raw(LEVEL_SIZE, 3 << 30, act(1, 1) + b"x"), "claims a target of 3221225472"),
    Refusal("metadata longer than the patch", sealed(b"BPS1\x80\x80" + oracle.encode_varint(5000) + bytes(8)),
            "metadata"),
    Refusal("SourceCopy outside the source", bps_raw(LEVEL_SIZE, LEVEL_SIZE, act(2, LEVEL_SIZE, 10)),
            "SourceCopy reaches past the end of the source"),
    Refusal("TargetCopy before anything is written", bps_raw(LEVEL_SIZE, LEVEL_SIZE, act(3, 10, 0)),
            "a TargetCopy comes before anything is written"),
    Refusal("action past the target", bps_raw(LEVEL_SIZE, 10, act(0, 11)), "past the end of the target"),
    Refusal("result shorter than a level", oracle.bps_make(ORIGINAL, ORIGINAL[:1000]),
            "not patched: the result would be 1000 bytes, shorter than a level (116010)", names_patch=False),
    Refusal("IPS record past the end", b"PATCH" + (LEVEL_SIZE - 1).to_bytes(3, "big") + b"\x00\x02ab" + b"EOF",
            "reaches past the end of the file"),
    Refusal("IPS truncation", b"PATCH" + b"EOF" + (1000).to_bytes(3, "big"), "truncation to 1000 bytes"),
    Refusal("IPS bytes after EOF", b"PATCH" + b"EOF" + b"junk!", "5 bytes follow its EOF"),
    Refusal("IPS cut short", b"PATCH" + b"\x00\x00\x10\x00\x20abc", "cut short"),
    Refusal("IPS of its magic alone", b"PATCH", "it is cut short: its records end without EOF"),
    # A second SourceCopy moving on from where the first ended, 4 bytes
    # before the source's end, by 5: past the end, though 5 alone is not.
    Refusal("SourceCopy moving forward from a later offset past the end",
            bps_raw(LEVEL_SIZE, LEVEL_SIZE, act(2, 2, LEVEL_SIZE - 6) + act(2, 10, 5)),
            "a SourceCopy starts past the end of the source"),
    # Its stated target is the level as it is, but its actions could never
    # have made it: a bad patch, not a level already patched.
    Refusal("malformed patch whose target is the level as it is",
            bps_raw(LEVEL_SIZE, LEVEL_SIZE, act(3, 10, 0), target_crc=zlib.crc32(ORIGINAL), source=level_image(4)),
            "a TargetCopy comes before anything is written"),
    Refusal("not a patch", b"PK\x03\x04 something else", "not a patch"),
    Refusal("already patched", GOOD, "", level=few_bytes(ORIGINAL), code=0),
]


class RefusalTest(ToolTestCase):
    def test_every_refusal_leaves_the_level_as_it_was(self):
        for case in REFUSALS:
            with self.subTest(case.name):
                self.setUp()
                self.write("bad.bps", case.patch)
                self.write_level(case.level, LEVEL)
                before = self.snapshot(self.path(LEVEL))
                run = self.run_here(["--apply-patch", "bad.bps", LEVEL])
                self.assertEqual(run.returncode, case.code, run.stderr)
                stderr = run.stderr.decode()
                if case.code == 0:
                    self.assertEqual(run.text(), "GAME01.DAT: already patched, left as it was\n")
                    self.assertEqual(stderr, "")
                else:
                    prefix = "kadromix: bad.bps: " if case.names_patch else "kadromix: GAME01.DAT: "
                    self.assertTrue(stderr.startswith(prefix), stderr)
                    self.assertIn(case.says, stderr)
                    self.assertNotIn("patched,", run.text())
                self.assertUntouched(self.path(LEVEL), before)
                self.assertNoTempFile()
                self.assertFalse(os.path.exists(self.path(LEVEL + ".bak")))


class IpsTwiceTest(ToolTestCase):
    def test_an_ips_patch_applied_again_leaves_the_level_and_its_backups_alone(self):
        modded = few_bytes(ORIGINAL)
        self.write("mod.ips", oracle.ips_make(ORIGINAL, modded))
        self.write_level(ORIGINAL, LEVEL)
        first = self.run_here(["--apply-patch", "--backup=numbered", "mod.ips", LEVEL])
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertEqual(self.read(LEVEL), modded)
        names = sorted(os.listdir(self.dir))
        self.assertEqual(names, [LEVEL, LEVEL + ".~1~", "mod.ips"])
        before = {name: self.snapshot(self.path(name)) for name in (LEVEL, LEVEL + ".~1~")}
        note = "mod.ips: IPS carries no checksum, so the levels cannot be verified as its source\n"
        for options in (["--backup=numbered"], ["--backup=simple"], ["--json", "-b"]):
            with self.subTest(options=options):
                again = self.run_here(["--apply-patch", *options, "mod.ips", LEVEL])
                self.assertEqual(again.returncode, 0, again.stderr)
                self.assertEqual(again.stderr, b"")
                if "--json" in options:
                    record = json.loads(again.text())
                    self.assertEqual(record["status"], "already_patched")
                    self.assertNotIn("backup", record)
                else:
                    self.assertEqual(again.text(), note + "GAME01.DAT: already patched, left as it was\n")
                for name, snapshot in before.items():
                    self.assertUntouched(self.path(name), snapshot)
                self.assertEqual(sorted(os.listdir(self.dir)), names)


def limited_memory(mib):
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (mib << 20, resource.RLIM_INFINITY))


def zeros_after_the_level(count):
    """A sound BPS patch that adds `count` zero bytes to ORIGINAL: a few
    bytes of patch for a result as large as one likes."""
    actions = act(0, LEVEL_SIZE) + act(1, 1) + b"\0" + act(3, count - 1, LEVEL_SIZE)
    return bps_raw(LEVEL_SIZE, LEVEL_SIZE + count, actions,
                   target_crc=zlib.crc32(bytes(count), zlib.crc32(ORIGINAL)))


class MemoryLimitTest(ToolTestCase):
    """Memory that runs out is a refusal with its reason, never an abort
    from an allocation that threw."""

    def setUp(self):
        super().setUp()
        if os.name != "posix" or tool_prefix():
            self.skipTest("RLIMIT_AS is a POSIX limit on the tool's own process")
        if tool_is_sanitized():
            self.skipTest("built with AddressSanitizer, which reserves more address space than any limit here")

    def test_making_a_patch(self):
        tails = random.Random(48)
        original = ORIGINAL + tails.randbytes(48 << 20)
        self.write_level(original, LEVEL)
        self.write_level(ORIGINAL + tails.randbytes(48 << 20), MODDED)
        # 140 MiB hold both files, not the encoder's tables and patch beside
        # them; 80 MiB not even the second file.
        for limit, says in ((140, "kadromix: MOD.bps: cannot make a BPS patch: it needs "),
                            (80, "kadromix: MODDED.DAT: cannot read: there is not enough memory to hold it whole")):
            with self.subTest(limit=limit):
                run = self.run_here(["--make-patch", "-o", "MOD.bps", LEVEL, MODDED],
                                    preexec_fn=limited_memory(limit))
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertIn(says, run.stderr.decode())
                self.assertNotIn(b"bad_alloc", run.stderr)
                self.assertFalse(os.path.exists(self.path("MOD.bps")))
                self.assertNoTempFile()

    def test_applying_a_patch_whose_result_does_not_fit(self):
        self.write("zeros.bps", zeros_after_the_level(60 << 20))
        self.write_level(ORIGINAL, LEVEL)
        before = self.snapshot(self.path(LEVEL))
        run = self.run_here(["--apply-patch", "zeros.bps", LEVEL], preexec_fn=limited_memory(48))
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(run.stderr.decode(), "kadromix: GAME01.DAT: not patched: there is not enough memory for the "
                         "%d-byte result; the file was left as it was\n" % (LEVEL_SIZE + (60 << 20)))
        self.assertUntouched(self.path(LEVEL), before)
        self.assertNoTempFile()


# Levels of more than 16 MiB, the least that shows a progress line (for
# --make-patch both levels together, for --apply-patch the level and the
# patch): the same random tail, a few bytes of it changed.
BIG_TAIL = random.Random(9).randbytes(17 << 20)
BIG_ORIGINAL = ORIGINAL + BIG_TAIL
BIG_MODDED = ORIGINAL + bytes(b ^ 0x5A if i % (1 << 18) == 7 else b for i, b in enumerate(BIG_TAIL))


class ProgressLineTest(ToolTestCase):
    def setUp(self):
        super().setUp()
        if os.name != "posix" or tool_prefix():
            self.skipTest("pseudo-terminals need POSIX and the tool's own process")
        if pexpect is None:
            self.skipTest("pexpect is not installed")

    def on_terminal(self, args):
        """The run's standard output and error as a terminal shows them."""
        child = pexpect.spawn(tool_path(), args, cwd=self.dir, timeout=120)
        child.expect(pexpect.EOF)
        child.close()
        return child.before.replace(b"\r\n", b"\n"), child.exitstatus

    def test_on_a_terminal_only_and_not_with_q(self):
        forms = [
            ("make", ["--make-patch", "-o", "MOD.bps", LEVEL, MODDED], b"MOD.bps: making the patch, "),
            ("apply", ["--apply-patch", "MOD.bps", LEVEL], b"GAME01.DAT: patching, "),
        ]
        for name, args, label in forms:
            with self.subTest(name):
                self.write_level(BIG_ORIGINAL, LEVEL)
                self.write_level(BIG_MODDED, MODDED)
                piped = self.run_here(args)
                self.assertEqual(piped.returncode, 0, piped.stderr)
                self.assertEqual(piped.stderr, b"")
                self.write_level(BIG_ORIGINAL, LEVEL)
                shown, code = self.on_terminal(args)
                self.assertEqual(code, 0, shown)
                # Rewritten in place up to 100%, then erased, then the report
                # as a pipe gets it.
                line = re.escape(label) + rb"(\d+)%"
                percents = [int(n) for n in re.findall(rb"\r" + line, shown)]
                self.assertGreater(len(percents), 1, shown)
                self.assertEqual(percents, sorted(percents))
                self.assertEqual(percents[-1], 100)
                last = shown.rindex(label + b"100%") + len(label + b"100%")
                self.assertEqual(shown[last:], b"\r" + b" " * (last - shown.rindex(b"\r" + label) - 1) + b"\r"
                                 + piped.stdout)
                self.write_level(BIG_ORIGINAL, LEVEL)
                quiet, code = self.on_terminal(["-q", *args])
                self.assertEqual((quiet, code), (b"", 0))
        self.assertEqual(self.read(LEVEL), BIG_MODDED)

    def test_none_for_small_levels(self):
        self.write_level(ORIGINAL, LEVEL)
        self.write_level(few_bytes(ORIGINAL), MODDED)
        shown, code = self.on_terminal(["--make-patch", "-o", "MOD.bps", LEVEL, MODDED])
        self.assertEqual(code, 0, shown)
        self.assertNotIn(b"%", shown)
        self.assertNotIn(b"\r", shown)


def fault_library():
    return os.environ.get("KADROMIX_FAULT_LIB")


def stopped(pid):
    with open("/proc/%d/stat" % pid) as stat_file:
        return stat_file.read().rsplit(")", 1)[1].split()[0] == "T"


class RewriteRefusalTest(ToolTestCase):
    def test_level_changed_between_read_and_rewrite(self):
        if ON_WINDOWS or not fault_library():
            self.skipTest("needs the fault library (Linux, run through CTest)")
        self.write("p.bps", GOOD)
        self.write_level(ORIGINAL, LEVEL)
        env = dict(os.environ, LD_PRELOAD=fault_library(), KADROMIX_FAULT_FSYNC="signal:%d" % signal.SIGSTOP)
        # A sanitizer runtime wants to be loaded first; here it cannot be.
        env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
        tool = subprocess.Popen(tool_command() + ["--apply-patch", "p.bps", LEVEL], cwd=self.dir, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(tool.wait)
        self.addCleanup(tool.kill)
        deadline = time.monotonic() + 60
        while tool.poll() is None and not stopped(tool.pid) and time.monotonic() < deadline:
            time.sleep(0.01)
        if tool.poll() is not None:
            self.fail("the tool ended before its fsync: %r" % (tool.communicate(),))
        self.assertTrue(stopped(tool.pid), "the tool never reached its fsync")
        changed = level_image(6)
        with open(self.path(LEVEL), "r+b") as level:  # in place, as another editor might
            level.write(changed)
        after_change = self.snapshot(self.path(LEVEL))
        os.kill(tool.pid, signal.SIGCONT)
        out, err = tool.communicate(timeout=30)
        self.assertEqual(tool.returncode, 1, err)
        self.assertIn(b"kadromix: GAME01.DAT: cannot rewrite: it was changed by another program since it was "
                      b"read; the file was left as it was", err)
        self.assertEqual(self.read(LEVEL), changed)
        self.assertUntouched(self.path(LEVEL), after_change)
        self.assertNoTempFile()

    def test_read_only_level(self):
        if ON_WINDOWS:
            self.skipTest("permissions are POSIX ones here")
        tool, become, cleanup = self.ordinary_user()
        self.addCleanup(cleanup)
        self.write("p.bps", GOOD)
        self.write_level(ORIGINAL, LEVEL, mode=0o444)
        if os.geteuid() == 0:
            entry = pwd.getpwnam("nobody")
            os.chown(self.dir, entry.pw_uid, entry.pw_gid)
            os.chown(self.path(LEVEL), entry.pw_uid, entry.pw_gid)
        before = self.snapshot(self.path(LEVEL))
        # The dry run must refuse what the real run refuses, not promise it.
        for options, message in ((["-n"], b"kadromix: GAME01.DAT: would be refused: "),
                                 ([], b"kadromix: GAME01.DAT: cannot rewrite: ")):
            with self.subTest(options=options):
                run = subprocess.run([tool, "--apply-patch", *options, "p.bps", LEVEL], cwd=self.dir,
                                     preexec_fn=become, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertIn(message, run.stderr)
                self.assertNotIn(b"would be patched", run.stdout)
                self.assertUntouched(self.path(LEVEL), before)
                self.assertNoTempFile()
        self.assertIn(b"the file was left as it was", run.stderr)

    def ordinary_user(self):
        """The tool and a preexec that drops root to nobody (root may write a
        read-only file, which would prove nothing)."""
        if os.geteuid() != 0:
            return tool_path(), None, lambda: None
        try:
            entry = pwd.getpwnam("nobody")
        except KeyError:
            self.skipTest("running as root and there is no user nobody to drop to")
        folder = tempfile.mkdtemp(prefix="kadromix-e2e-tool-")
        os.chmod(folder, 0o755)
        tool = os.path.join(folder, "kadromix")
        shutil.copy2(tool_path(), tool)
        os.chmod(tool, 0o755)
        os.chmod(self.dir, 0o755)

        def become():
            os.setgroups([])
            os.setgid(entry.pw_gid)
            os.setuid(entry.pw_uid)
        return tool, become, lambda: shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
