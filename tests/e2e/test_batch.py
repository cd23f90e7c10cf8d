# test_batch.py - the batch forms of the tool (--export, --import, --list,
# --diff, --map), the command line around them and the dialogue forms that
# share it, one table per family of cases.
#
# Every case gets a fresh folder of its own, which is the tool's current
# folder, with the files it names; every file starts with an old mtime, so
# that a write shows. After the run each case is checked the same way: the
# exit code; the report lines that matter (each a whole line of stdout) or
# all of stdout; the messages on stderr (and an empty stderr for a run that
# did what it was asked); the contents of every file it expects; the files
# that must not have been rewritten (bytes, inode and mtime) and those that
# must have been replaced by a new file; and that nothing else appeared or
# went away in the folder, temp files of the rewrite included.
#
# Relies on kadromix_harness for the tool and the fixtures. Paths are given
# relative to the case folder and nothing needs POSIX permissions, so the
# module also drives the Windows build through KADROMIX_TOOL_PREFIX=wine;
# the few cases that only mean something on one side say so. Reasons that
# come from the system (a missing file's) differ between systems and are
# not compared, only the part of the message that is the tool's own.
from __future__ import annotations

import os
import stat
import struct
import zlib
from dataclasses import dataclass, field
from typing import Callable, Optional, Union

from kadromix_harness import (
    BANNER, LEVEL_SIZE, MENU, MENU_ESC, OLD_TIME_NS, SECTION_NAMES, SECTIONS,
    TEMP_PREFIX, USAGE, ToolTestCase, echo, finished, level_image,
    load_rows, pattern, section_of, started, tool_prefix, with_section)

ESC = b"\x1b"
LEVEL = "GAME01.DAT"
IMAGE = level_image()
OTHER = level_image(family=3)
THIRD = level_image(family=5)
TAIL = pattern(4242, 3001)
HINT = "Try 'kadromix --help' for more information.\n"

FOLDER = "folder"    # files: make a folder there; after: a folder must be there
ABSENT = "absent"    # after: nothing may be there

ANY, POSIX_ONLY, PREFIX_ONLY = "any", "posix only", "prefix only"
UNDER_PREFIX = bool(tool_prefix())


@dataclass(frozen=True)
class Starts:
    """A report line of which only the start is known (it ends in a path
    the system chooses, such as a backup's full name)."""
    text: str


@dataclass(frozen=True)
class Case:
    name: str
    args: Union[tuple, Callable]    # the command line, or at -> command line
    files: dict = field(default_factory=dict)  # path -> bytes or FOLDER, set up first
    modes: dict = field(default_factory=dict)  # path -> permission bits, set after the files
    keys: bytes = b""                # piped standard input
    code: int = 0
    out: tuple = ()                  # lines (str or Starts) that must be in stdout
    stdout: Optional[str] = None     # all of stdout
    err: tuple = ()                  # texts that must be in stderr; () means it is empty
    never: tuple = ()                # texts that must not be in stdout
    after: dict = field(default_factory=dict)  # path -> bytes, FOLDER, ABSENT or None (a file)
    untouched: tuple = ()            # files that must not have been written at all
    replaced: tuple = ()             # files that must be new files now (bytes in `after`)
    check: Optional[Callable] = None  # (test, at, before) -> None, for what the rest cannot say
    only: str = ANY


# ---- Expected report lines ------------------------------------------------------------

def join(folder, name):
    return folder + "/" + name if folder else name


def shown(path):
    """A path whose separators the tool put in, as its messages show it:
    with the separator of the system it was built for."""
    windows = os.environ.get("KADROMIX_TOOL", "").lower().endswith(".exe")
    return path.replace("/", "\\") if windows else path


def sections_of(image, folder="", rows=range(11)):
    """The section files of `image` as `after` or `files` entries."""
    return {join(folder, SECTIONS[row][0]): section_of(image, row) for row in rows}


def saved(folder="", rows=range(11)):
    return tuple("%s: saved, %d bytes" % (shown(join(folder, SECTIONS[row][0])), SECTIONS[row][2])
                 for row in rows)


def exported(level, count=11):
    return "%s: %d %s exported" % (level, count, "section" if count == 1 else "sections")


def changed_bytes(image, row, data):
    _, offset, size = SECTIONS[row]
    used = data[:size]
    return sum(a != b for a, b in zip(used, image[offset:offset + len(used)]))


def loaded(image, row, data, folder=""):
    """The report line for section `row` of `image` given the file `data`
    (None: missing)."""
    name, _, size = SECTIONS[row]
    path = shown(join(folder, name))
    if data is None:
        return "%s: missing, section %d kept" % (path, row + 1)
    changed = changed_bytes(image, row, data)
    if len(data) < size:
        return "%s: short file, replaced the first %d of %d bytes, %d changed" % (
            path, len(data), size, changed)
    if len(data) > size:
        extra = len(data) - size
        return "%s: too long, %d extra %s ignored, %d of %d bytes changed" % (
            path, extra, "byte" if extra == 1 else "bytes", changed, size)
    if changed == 0:
        return "%s: unchanged" % path
    return "%s: replaced, %d of %d bytes changed" % (path, changed, size)


def imported(image, files, folder=""):
    """(section lines, image afterwards, bytes changed, sections changed) for
    section files `files` (row -> bytes) imported into `image`."""
    lines, after, total, count = [], image, 0, 0
    for row in range(11):
        data = files.get(row)
        lines.append(loaded(image, row, data, folder))
        if data is not None:
            changed = changed_bytes(image, row, data)
            total += changed
            count += changed > 0
            after = with_section(after, row, data)
    return tuple(lines), after, total, count


def rewritten(level, total, count):
    return "%s: rewritten, %d %s changed in %d %s" % (
        level, total, "byte" if total == 1 else "bytes", count,
        "section" if count == 1 else "sections")


def crc_table(level, image):
    """The --list block of one level, from Python's own zlib."""
    text = "%s:\n%7s  %-10s  %-7s  %6s  %s\n" % (level, "section", "file", "offset", "size", "crc32")
    for row, (name, offset, size) in enumerate(SECTIONS):
        crc = zlib.crc32(image[offset:offset + size]) & 0xFFFFFFFF
        text += "%7d  %-10s  0x%05x  %6d  %08x\n" % (row + 1, name, offset, size, crc)
    return text


PAIR = "A.DAT B.DAT: "  # every --diff line of the table's pair starts so


def differences(a, b, pair=PAIR):
    """The --diff lines for the sections of two images, worked out here:
    offsets in the level file, then in the section."""
    lines = ""
    for row, (name, offset, size) in enumerate(SECTIONS):
        at = [i for i in range(size) if a[offset + i] != b[offset + i]]
        if at:
            lines += "%ssection %d (%s): %d %s, first at 0x%05x, last at 0x%05x (0x%04x and 0x%04x in the section)\n" % (
                pair, row + 1, name, len(at), "byte differs" if len(at) == 1 else "bytes differ",
                offset + at[0], offset + at[-1], at[0], at[-1])
    return lines


def flipped(image, *positions):
    out = bytearray(image)
    for position in positions:
        out[position] ^= 0x5A
    return bytes(out)


def map_height(width):
    return sum(1 + (size + width - 1) // width for _, _, size in SECTIONS)


def windows_path(at, *parts):
    """The case folder as wine names it: drive Z: is the root, with '\\'."""
    return "Z:" + os.path.join(at, *parts).replace("/", "\\")


# ---- Export ------------------------------------------------------------------------------

EXPORT_CASES = [
    Case("one level into the current folder",
         ("--export", LEVEL), files={LEVEL: IMAGE},
         out=saved() + (exported(LEVEL),), after=sections_of(IMAGE), untouched=(LEVEL,)),
    Case("one level into the -C folder",
         ("--export", "-C", "out", LEVEL), files={LEVEL: IMAGE, "out": FOLDER},
         out=saved("out") + (exported(LEVEL),), after=sections_of(IMAGE, "out"),
         untouched=(LEVEL,)),
    Case("-C folder given with a trailing slash",
         ("--export", "--directory=out/", LEVEL), files={LEVEL: IMAGE, "out": FOLDER},
         out=tuple("out/" + n + ": saved, %d bytes" % s for n, _, s in SECTIONS),
         after=sections_of(IMAGE, "out")),
    Case("several levels, each into a folder of its own that is created",
         ("--export", "-C", "out", "a/GAME01.DAT", "b/GAME02.LEV"),
         files={"a/GAME01.DAT": IMAGE, "b/GAME02.LEV": OTHER, "out": FOLDER},
         out=saved("out/GAME01") + saved("out/GAME02")
         + (exported("a/GAME01.DAT"), exported("b/GAME02.LEV")),
         after={"out/GAME01": FOLDER, "out/GAME02": FOLDER,
                **sections_of(IMAGE, "out/GAME01"), **sections_of(OTHER, "out/GAME02")},
         untouched=("a/GAME01.DAT", "b/GAME02.LEV")),
    Case("several levels into the current folder; an existing folder is used as it is, "
         "--force overwrites a file that holds other bytes",
         ("--export", "--force", "GAME01.DAT", "GAME02.DAT"),
         files={"GAME01.DAT": IMAGE, "GAME02.DAT": OTHER, "GAME02": FOLDER,
                "GAME02/expr05.dat": pattern(9, 20000)},
         out=saved("GAME01") + saved("GAME02"),
         after={"GAME01": FOLDER, **sections_of(IMAGE, "GAME01"), **sections_of(OTHER, "GAME02")}),
    Case("only the last extension goes, and a leading dot is no extension",
         ("--export", "lv/LEVEL.ONE.DAT", "lv/NOEXT", "lv/.hidden"),
         files={"lv/LEVEL.ONE.DAT": IMAGE, "lv/NOEXT": OTHER, "lv/.hidden": THIRD},
         out=(exported("lv/LEVEL.ONE.DAT"), exported("lv/NOEXT"), exported("lv/.hidden")),
         after={"LEVEL.ONE": FOLDER, "NOEXT": FOLDER, ".hidden": FOLDER,
                **sections_of(IMAGE, "LEVEL.ONE"), **sections_of(OTHER, "NOEXT"),
                **sections_of(THIRD, ".hidden")}),
    Case("sections selected by a list",
         ("--export", "-s", "2,5-7", LEVEL), files={LEVEL: IMAGE},
         stdout="\n".join(saved(rows=(1, 4, 5, 6)) + (exported(LEVEL, 4),)) + "\n",
         after=sections_of(IMAGE, rows=(1, 4, 5, 6))),
    Case("-s given twice adds the sections up",
         ("--export", "-s", "11", "--sections=1", LEVEL), files={LEVEL: IMAGE},
         stdout="\n".join(saved(rows=(0, 10)) + (exported(LEVEL, 2),)) + "\n",
         after=sections_of(IMAGE, rows=(0, 10))),
    Case("two levels that would share a folder are refused before anything is written",
         ("--export", "a/GAME01.DAT", "b/GAME02.DAT", "c/GAME01.DAT"),
         files={"a/GAME01.DAT": IMAGE, "b/GAME02.DAT": OTHER, "c/GAME01.DAT": THIRD},
         code=1, stdout="",
         err=("kadromix: c/GAME01.DAT: its section files would share the folder GAME01 "
              "with those of a/GAME01.DAT; nothing was done\n",),
         untouched=("a/GAME01.DAT", "b/GAME02.DAT", "c/GAME01.DAT")),
    Case("levels that differ only in their extension share a folder",
         ("--export", "-C", "out", "GAME01.DAT", "GAME01.BAK"),
         files={"GAME01.DAT": IMAGE, "GAME01.BAK": OTHER, "out": FOLDER},
         code=1, stdout="", err=("would share the folder " + shown("out/GAME01"),)),
    Case("a read-only level exports fine and is only read",
         ("--export", LEVEL), files={LEVEL: IMAGE}, modes={LEVEL: 0o444},
         out=(exported(LEVEL),), after=sections_of(IMAGE), untouched=(LEVEL,),
         check=lambda test, at, before: test.assertEqual(
             stat.S_IMODE(os.stat(os.path.join(at, LEVEL)).st_mode) & 0o222, 0)),
    Case("a missing level among several: the others are exported",
         ("--export", "GAME01.DAT", "NOSUCH.DAT", "GAME02.DAT"),
         files={"GAME01.DAT": IMAGE, "GAME02.DAT": OTHER},
         code=1, out=(exported("GAME01.DAT"), exported("GAME02.DAT")),
         err=("kadromix: NOSUCH.DAT: cannot open: ",), never=("NOSUCH.DAT:", "NOSUCH/"),
         after={"GAME01": FOLDER, "GAME02": FOLDER,
                **sections_of(IMAGE, "GAME01"), **sections_of(OTHER, "GAME02")}),
    Case("a folder in the way of one section file: the others are saved",
         ("--export", LEVEL), files={LEVEL: IMAGE, "expr04.dat": FOLDER},
         code=1, out=saved(rows=(0, 1, 2, 4, 5, 6, 7, 8, 9, 10)),
         err=("kadromix: expr04.dat: cannot save: it is a folder\n",
              "kadromix: GAME01.DAT: 1 of 11 sections not exported\n"),
         never=("expr04.dat: saved", "exported"),
         after={**sections_of(IMAGE, rows=(0, 1, 2, 4, 5, 6, 7, 8, 9, 10)), "expr04.dat": FOLDER}),
    Case("a level named like a section file is never overwritten by it: the level is refused whole",
         ("--export", "expr03.dat"), files={"expr03.dat": IMAGE},
         code=1, stdout="",
         err=("kadromix: expr03.dat: it is the level file itself\n",
              "kadromix: expr03.dat: not exported, as a section file is a level or another section "
              "file of this run; nothing was written for it\n"),
         after={name: ABSENT for name in SECTION_NAMES if name != "expr03.dat"},
         untouched=("expr03.dat",)),
    Case("a -C folder that does not exist",
         ("--export", "-C", "nowhere", LEVEL), files={LEVEL: IMAGE},
         code=1, stdout="", err=("kadromix: nowhere: ",)),
    Case("a -C folder that is a file",
         ("--export", "-C", LEVEL, LEVEL), files={LEVEL: IMAGE},
         code=1, stdout="", err=("kadromix: GAME01.DAT: it is not a folder\n",)),
    Case("a level too short to be one",
         ("--export", LEVEL), files={LEVEL: IMAGE[:100]},
         code=1, stdout="", err=("kadromix: GAME01.DAT: too short - 100 bytes, expected 116010\n",)),
    Case("a level that is a folder",
         ("--export", LEVEL), files={LEVEL: FOLDER},
         code=1, stdout="", err=("kadromix: GAME01.DAT: cannot read: it is a folder\n",)),
    Case("a backslash is part of a file name on POSIX",
         ("--export", "a\\GAME01.DAT", "GAME02.DAT"),
         files={"a\\GAME01.DAT": IMAGE, "GAME02.DAT": OTHER}, only=POSIX_ONLY,
         after={"a\\GAME01": FOLDER, "GAME02": FOLDER,
                **sections_of(IMAGE, "a\\GAME01"), **sections_of(OTHER, "GAME02")}),
    Case("Windows: levels given with backslashes, -C with a drive letter",
         lambda at: ("--export", "-C", windows_path(at, "out"), "a\\GAME01.DAT", "b\\GAME02.DAT"),
         files={"a/GAME01.DAT": IMAGE, "b/GAME02.DAT": OTHER, "out": FOLDER}, only=PREFIX_ONLY,
         out=(exported("a\\GAME01.DAT"), exported("b\\GAME02.DAT")),
         after={"out/GAME01": FOLDER, "out/GAME02": FOLDER,
                **sections_of(IMAGE, "out/GAME01"), **sections_of(OTHER, "out/GAME02")}),
    Case("Windows: names that differ only in case share a folder",
         ("--export", "a/GAME01.DAT", "b/game01.dat"),
         files={"a/GAME01.DAT": IMAGE, "b/game01.dat": OTHER}, only=PREFIX_ONLY,
         code=1, stdout="", err=("its section files would share the folder game01",)),
]


# ---- Import ------------------------------------------------------------------------------

# One section file of every kind, for a level holding IMAGE: row -> bytes.
MIXED = {
    0: section_of(IMAGE, 0),                              # the same bytes
    1: section_of(OTHER, 1),                              # replaced whole
    # row 2 missing
    3: section_of(OTHER, 3)[:100],                        # short
    4: section_of(OTHER, 4) + pattern(77, 500),           # too long
    5: flipped(section_of(IMAGE, 5), 26099),              # one byte changed, the last
    6: b"",                                               # empty: short, nothing replaced
    7: section_of(OTHER, 7),
    8: section_of(IMAGE, 8)[:10],                         # short, the same bytes
    9: section_of(IMAGE, 9) + b"\x00",                    # too long, the same bytes
    # row 10 missing
}
MIXED_LINES, MIXED_AFTER, MIXED_TOTAL, MIXED_COUNT = imported(IMAGE, MIXED)
MIXED_FILES = {SECTIONS[row][0]: data for row, data in MIXED.items()}
MIXED_REPORT = MIXED_LINES + (rewritten(LEVEL, MIXED_TOTAL, MIXED_COUNT),)

ONE_CHANGE = {1: section_of(OTHER, 1)}
ONE_LINES, ONE_AFTER, ONE_TOTAL, _ = imported(IMAGE, ONE_CHANGE)
ONE_FILES = {"expr02.dat": section_of(OTHER, 1)}
UNCHANGED_LINE = LEVEL + ": unchanged, not rewritten"


def backup_is_the_old_level(test, at, before):
    """The backup took the old level's place in one step: it is the very file
    the level was (a second name, renamed over the earlier backup), not a
    copy written into the old backup."""
    bak = os.stat(os.path.join(at, LEVEL + ".bak"))
    test.assertEqual(bak.st_ino, before[LEVEL].st_ino, "the backup is not the old level file")
    test.assertNotEqual(bak.st_ino, before[LEVEL + ".bak"].st_ino, "the old backup was written in place")


IMPORT_CASES = [
    Case("every kind of section file at once",
         ("--import", LEVEL), files={LEVEL: IMAGE, **MIXED_FILES},
         stdout="\n".join(MIXED_REPORT) + "\n",
         out=("expr01.dat: unchanged",
              "expr03.dat: missing, section 3 kept",
              "expr04.dat: short file, replaced the first 100 of 2688 bytes, %d changed"
              % changed_bytes(IMAGE, 3, MIXED[3]),
              "expr05.dat: too long, 500 extra bytes ignored, %d of 12000 bytes changed"
              % changed_bytes(IMAGE, 4, MIXED[4]),
              "expr06.dat: replaced, 1 of 26100 bytes changed",
              "expr07.dat: short file, replaced the first 0 of 12 bytes, 0 changed",
              "expr09.dat: short file, replaced the first 10 of 437 bytes, 0 changed",
              "expr10.dat: too long, 1 extra byte ignored, 0 of 126 bytes changed",
              "expr11.dat: missing, section 11 kept"),
         after={LEVEL: MIXED_AFTER}, replaced=(LEVEL,)),
    Case("dry run: the same report, nothing changed",
         ("--import", "-n", LEVEL), files={LEVEL: IMAGE, **MIXED_FILES},
         stdout="\n".join(MIXED_LINES) + "\n%s: would be rewritten, %d bytes changed in %d sections (dry run)\n"
         % (LEVEL, MIXED_TOTAL, MIXED_COUNT),
         never=(": rewritten,",), untouched=(LEVEL,)),
    Case("section files with the level's own bytes: the level is not rewritten",
         ("--import", LEVEL), files={LEVEL: IMAGE, **sections_of(IMAGE)},
         stdout="".join("%s: unchanged\n" % n for n in SECTION_NAMES) + UNCHANGED_LINE + "\n",
         untouched=(LEVEL,)),
    Case("no section files at all: a failure, the level not rewritten",
         ("--import", LEVEL), files={LEVEL: IMAGE},
         code=1, stdout="",
         err=("kadromix: GAME01.DAT: no section file found in .; the file was left as it was\n",),
         untouched=(LEVEL,)),
    Case("--backup keeps the previous contents beside the level",
         ("--import", "--backup", LEVEL), files={LEVEL: IMAGE, **ONE_FILES},
         out=ONE_LINES + (Starts(rewritten(LEVEL, ONE_TOTAL, 1) + "; previous contents kept as "),),
         after={LEVEL: ONE_AFTER, LEVEL + ".bak": IMAGE}, replaced=(LEVEL,)),
    Case("--backup replaces an earlier backup in one step",
         ("--import", "-b", LEVEL), files={LEVEL: IMAGE, LEVEL + ".bak": THIRD, **ONE_FILES},
         out=(Starts(rewritten(LEVEL, ONE_TOTAL, 1) + "; previous contents kept as "),),
         after={LEVEL: ONE_AFTER, LEVEL + ".bak": IMAGE}, replaced=(LEVEL, LEVEL + ".bak"),
         check=None if UNDER_PREFIX else backup_is_the_old_level),
    Case("--backup when nothing changes: no backup is made",
         ("--import", "--backup", LEVEL), files={LEVEL: IMAGE, **sections_of(IMAGE)},
         out=(UNCHANGED_LINE,), never=(".bak",), untouched=(LEVEL,)),
    Case("--backup with a dry run: no backup is made",
         ("--import", "--backup", "--dry-run", LEVEL), files={LEVEL: IMAGE, **ONE_FILES},
         out=ONE_LINES + ("%s: would be rewritten, %d bytes changed in 1 section (dry run)" % (LEVEL, ONE_TOTAL),),
         never=(".bak",), untouched=(LEVEL,)),
    Case("several levels, each from its own folder",
         ("--import", "-C", "mods", "a/GAME01.DAT", "b/GAME02.DAT"),
         files={"a/GAME01.DAT": IMAGE, "b/GAME02.DAT": OTHER, "mods/GAME01/expr02.dat": section_of(OTHER, 1),
                "mods/GAME02/expr11.dat": section_of(OTHER, 10)},
         out=(shown("mods/GAME01/expr02.dat") + ": replaced, %d of 32768 bytes changed" % ONE_TOTAL,
              shown("mods/GAME01/expr01.dat") + ": missing, section 1 kept",
              rewritten("a/GAME01.DAT", ONE_TOTAL, 1),
              shown("mods/GAME02/expr11.dat") + ": unchanged",
              shown("mods/GAME02/expr02.dat") + ": missing, section 2 kept",
              "b/GAME02.DAT: unchanged, not rewritten"),
         after={"a/GAME01.DAT": ONE_AFTER}, replaced=("a/GAME01.DAT",), untouched=("b/GAME02.DAT",)),
    Case("sections selected: the other files are not looked at",
         ("--import", "-s", "3", LEVEL), files={LEVEL: IMAGE, **sections_of(OTHER)},
         stdout="expr03.dat: replaced, %d of 23552 bytes changed\n%s\n"
         % (changed_bytes(IMAGE, 2, section_of(OTHER, 2)),
            rewritten(LEVEL, changed_bytes(IMAGE, 2, section_of(OTHER, 2)), 1)),
         after={LEVEL: with_section(IMAGE, 2, section_of(OTHER, 2))}, replaced=(LEVEL,)),
    Case("a section file that cannot be read leaves the level as it was",
         ("--import", LEVEL), files={LEVEL: IMAGE, **ONE_FILES, "expr04.dat": FOLDER},
         code=1, out=(ONE_LINES[1],),
         err=("kadromix: expr04.dat: cannot load: it is a folder\n",
              "kadromix: GAME01.DAT: not rewritten, as a section file could not be read; "
              "the file was left as it was\n"),
         never=(": rewritten,", "would be"), untouched=(LEVEL,)),
    Case("a level that fails does not stop the next one",
         ("--import", "GAME01.DAT", "GAME02.DAT"),
         files={"GAME01.DAT": IMAGE[:LEVEL_SIZE - 1], "GAME02.DAT": IMAGE,
                "GAME01/expr02.dat": section_of(OTHER, 1), "GAME02/expr02.dat": section_of(OTHER, 1)},
         code=1, out=(rewritten("GAME02.DAT", ONE_TOTAL, 1),), never=(shown("GAME01/"),),
         err=("kadromix: GAME01.DAT: too short - 116009 bytes, expected 116010\n",),
         after={"GAME02.DAT": ONE_AFTER}, untouched=("GAME01.DAT",), replaced=("GAME02.DAT",)),
    Case("a level is never imported into itself",
         ("--import", "expr02.dat"), files={"expr02.dat": IMAGE, "expr05.dat": section_of(OTHER, 4)},
         code=1, err=("kadromix: expr02.dat: it is the level file itself\n",
                      "kadromix: expr02.dat: not rewritten"),
         untouched=("expr02.dat",)),
    Case("a level with a tail: the tail is kept",
         ("--import", LEVEL), files={LEVEL: IMAGE + TAIL, **ONE_FILES},
         out=(rewritten(LEVEL, ONE_TOTAL, 1),), after={LEVEL: ONE_AFTER + TAIL}, replaced=(LEVEL,)),
]


# ---- List ------------------------------------------------------------------------------------

LIST_CASES = [
    Case("one level: every section's CRC-32",
         ("--list", LEVEL), files={LEVEL: IMAGE},
         stdout=crc_table(LEVEL, IMAGE), untouched=(LEVEL,)),
    Case("several levels, a tail told apart, a blank line between",
         ("--list", "GAME01.DAT", "lv/GAME02.DAT"), files={"GAME01.DAT": IMAGE + TAIL, "lv/GAME02.DAT": OTHER},
         stdout=crc_table("GAME01.DAT", IMAGE) + "   tail  3001 bytes past the level\n\n"
         + crc_table("lv/GAME02.DAT", OTHER),
         untouched=("GAME01.DAT", "lv/GAME02.DAT")),
    Case("a missing level among several: the others are listed",
         ("--list", "NOSUCH.DAT", LEVEL), files={LEVEL: OTHER},
         code=1, stdout=crc_table(LEVEL, OTHER), err=("kadromix: NOSUCH.DAT: cannot open: ",)),
    Case("a level that is a folder",
         ("--list", LEVEL), files={LEVEL: FOLDER},
         code=1, stdout="", err=("kadromix: GAME01.DAT: cannot read: it is a folder\n",)),
]


# ---- Diff ------------------------------------------------------------------------------------

# The first and the last byte of section 2, one in the middle of 11.
EDITED = flipped(IMAGE, 8, 8 + 32767, 114075 + 1000)
BIG_TAIL = pattern(99, 200000)  # longer than one chunk of the comparison


def diff_case(name, a, b, code, stdout, **kwargs):
    return Case(name, ("--diff", "A.DAT", "B.DAT"), files={"A.DAT": a, "B.DAT": b},
                code=code, stdout=stdout, untouched=("A.DAT", "B.DAT"), **kwargs)


DIFF_CASES = [
    diff_case("identical levels", IMAGE, IMAGE, 0, ""),
    diff_case("one byte in one section", IMAGE, flipped(IMAGE, 97116 + 5), 1,
              PAIR + "section 7 (expr07.dat): 1 byte differs, first at 0x17b61, last at 0x17b61"
              " (0x0005 and 0x0005 in the section)\n"),
    diff_case("a section's first and last byte, and one in another section", IMAGE, EDITED, 1,
              PAIR + "section 2 (expr02.dat): 2 bytes differ, first at 0x00008, last at 0x08007"
              " (0x0000 and 0x7fff in the section)\n"
              + PAIR + "section 11 (expr11.dat): 1 byte differs, first at 0x1c183, last at 0x1c183"
              " (0x03e8 and 0x03e8 in the section)\n"),
    diff_case("two different levels", IMAGE, OTHER, 1, differences(IMAGE, OTHER)),
    diff_case("a tail on one side only", IMAGE + TAIL, IMAGE, 1,
              PAIR + "tail: A.DAT has 3001 bytes past the level, B.DAT has 0\n"),
    diff_case("tails of different lengths", IMAGE + TAIL, EDITED + TAIL[:-1], 1,
              differences(IMAGE, EDITED) + PAIR + "tail: A.DAT has 3001 bytes past the level, B.DAT has 3000\n"),
    diff_case("the same tails", IMAGE + TAIL, IMAGE + TAIL, 0, ""),
    diff_case("tails of one length that differ in their last byte", IMAGE + TAIL,
              IMAGE + flipped(TAIL, len(TAIL) - 1), 1,
              PAIR + "tail: 3001 bytes past the level in both, and they differ\n"),
    diff_case("long tails that differ only past the first chunk", IMAGE + BIG_TAIL,
              IMAGE + flipped(BIG_TAIL, 150000), 1,
              PAIR + "tail: 200000 bytes past the level in both, and they differ\n"),
    Case("the same file twice",
         ("--diff", LEVEL, LEVEL), files={LEVEL: IMAGE + TAIL}, stdout="", untouched=(LEVEL,)),
    Case("a missing level is trouble",
         ("--diff", LEVEL, "NOSUCH.DAT"), files={LEVEL: IMAGE},
         code=2, stdout="", err=("kadromix: NOSUCH.DAT: cannot open: ",)),
    Case("a short level is trouble",
         ("--diff", "A.DAT", "B.DAT"), files={"A.DAT": IMAGE[:8], "B.DAT": IMAGE},
         code=2, stdout="", err=("kadromix: A.DAT: too short - 8 bytes, expected 116010\n",)),
]


# ---- Map (its pixels are checked by the unit tests) ------------------------------------------------

def bmp_is(path, width, height):
    def check(test, at, before):
        with open(os.path.join(at, path), "rb") as src:
            data = src.read()
        test.assertEqual(data[:2], b"BM")
        size, = struct.unpack_from("<I", data, 2)
        w, h = struct.unpack_from("<ii", data, 18)
        bits, = struct.unpack_from("<H", data, 28)
        stride = (width + 3) // 4 * 4
        test.assertEqual((w, h, bits), (width, height, 8))
        test.assertEqual((size, len(data)), (1078 + stride * height,) * 2)
    return check


MAP_CASES = [
    Case("the default image is named after the level, in the current folder",
         ("--map", "lv/GAME01.DAT"), files={"lv/GAME01.DAT": IMAGE},
         stdout="GAME01.map.bmp: 256 x %d map of lv/GAME01.DAT\n" % map_height(256),
         after={"GAME01.map.bmp": None}, check=bmp_is("GAME01.map.bmp", 256, map_height(256)),
         untouched=("lv/GAME01.DAT",)),
    Case("a width and a name of one's own, against another level",
         ("--map", "-w", "100", "-o", "m.bmp", "A.DAT", "B.DAT"), files={"A.DAT": IMAGE, "B.DAT": EDITED},
         stdout="m.bmp: 100 x %d map of A.DAT, 3 bytes differ from B.DAT\n" % map_height(100),
         after={"m.bmp": None}, check=bmp_is("m.bmp", 100, map_height(100))),
    Case("an existing image is replaced",
         ("--map", "--width=1", "--output=m.bmp", LEVEL), files={LEVEL: IMAGE, "m.bmp": pattern(1, 5000)},
         out=("m.bmp: 1 x %d map of %s" % (map_height(1), LEVEL),),
         after={"m.bmp": None}, check=bmp_is("m.bmp", 1, map_height(1))),
    Case("the image may not be the level itself",
         ("--map", "-o", LEVEL, LEVEL), files={LEVEL: IMAGE},
         code=1, stdout="", err=("kadromix: GAME01.DAT: cannot create: it is a level file being read\n",),
         untouched=(LEVEL,)),
    Case("nor the other level",
         ("--map", "-o", "B.DAT", "A.DAT", "B.DAT"), files={"A.DAT": IMAGE, "B.DAT": OTHER},
         code=1, stdout="", err=("kadromix: B.DAT: cannot create: it is a level file being read\n",),
         untouched=("A.DAT", "B.DAT")),
    Case("an image in a folder that does not exist",
         ("--map", "-o", "nowhere/m.bmp", LEVEL), files={LEVEL: IMAGE},
         code=1, stdout="", err=("kadromix: nowhere/m.bmp: cannot create: ",)),
    Case("an image that is a folder",
         ("--map", "-o", "m.bmp", LEVEL), files={LEVEL: IMAGE, "m.bmp": FOLDER},
         code=1, stdout="", err=("kadromix: m.bmp: cannot create: it is a folder\n",)),
    Case("a missing other level: no image",
         ("--map", LEVEL, "NOSUCH.DAT"), files={LEVEL: IMAGE},
         code=1, stdout="", err=("kadromix: NOSUCH.DAT: cannot open: ",)),
]


# ---- Usage errors ------------------------------------------------------------------------------

def usage_case(name, args, message):
    return Case(name, args, files={LEVEL: IMAGE}, code=2, stdout="",
                err=("kadromix: %s\n%s" % (message, HINT),), untouched=(LEVEL,))


USAGE_CASES = [
    usage_case("unknown short option", ("-x", LEVEL), "unknown option '-x'"),
    usage_case("unknown option in a cluster", ("--import", "-nx", LEVEL), "unknown option '-x'"),
    usage_case("unknown long option", ("--export", "--bogus", LEVEL), "unknown option '--bogus'"),
    usage_case("ambiguous long option", ("--d", LEVEL), "option '--d' is ambiguous"),
    usage_case("argument to an option that takes none", ("--export=3", LEVEL),
               "option '--export' takes no argument"),
    usage_case("option without its argument", ("--export", LEVEL, "-s"), "option '-s' needs an argument"),
    usage_case("long option without its argument", ("--map", LEVEL, "--width"),
               "option '--width' needs an argument"),
    usage_case("section 0", ("--export", "-s", "0", LEVEL), "bad section list '0': sections are numbered 1 to 11"),
    usage_case("section 12", ("--export", "-s", "12", LEVEL),
               "bad section list '12': sections are numbered 1 to 11"),
    usage_case("open range", ("--export", "-s", "3-", LEVEL),
               "bad section list '3-': a range needs a first and a last section"),
    usage_case("junk list", ("--import", "-s", "junk", LEVEL),
               "bad section list 'junk': 'junk' is not a section number or range"),
    usage_case("empty list", ("--export", "-s", "", LEVEL), "bad section list '': the list is empty"),
    usage_case("empty item", ("--export", "-s", "2,,3", LEVEL), "bad section list '2,,3': an item is empty"),
    usage_case("backwards range", ("--export", "-s", "7-5", LEVEL),
               "bad section list '7-5': the range '7-5' runs backwards"),
    usage_case("two modes", ("--export", "--list", LEVEL), "--export and --list cannot be combined"),
    usage_case("two modes, short", ("-i", "-d", LEVEL, LEVEL), "--import and --diff cannot be combined"),
    usage_case("export without a level", ("--export",), "--export needs at least one level file"),
    # The dialogue works on one level: a second is a mistake, never a level left alone.
    usage_case("the dialogue with two levels", (LEVEL, "G2.DAT"),
               "extra operand 'G2.DAT'; the dialogue takes one level file"),
    usage_case("the dialogue with a backup and two levels", ("--backup", LEVEL, LEVEL),
               "extra operand '%s'; the dialogue takes one level file" % LEVEL),
    usage_case("list without a level", ("-l",), "--list needs at least one level file"),
    usage_case("diff with one level", ("--diff", LEVEL), "--diff needs two level files"),
    usage_case("diff with three levels", ("--diff", LEVEL, LEVEL, "C.DAT"),
               "extra operand 'C.DAT'; --diff takes two level files"),
    usage_case("map with three levels", ("--map", LEVEL, LEVEL, "C.DAT"),
               "extra operand 'C.DAT'; --map takes a level file and at most one other to compare it with"),
    usage_case("dry run without --import", ("--export", "-n", LEVEL), "--dry-run only goes with --import, --apply-patch, --restore, --set, --import-fields, --edit or --merge"),
    usage_case("dry run with the dialogue", ("-n", LEVEL), "--dry-run only goes with --import, --apply-patch, --restore, --set, --import-fields, --edit or --merge"),
    usage_case("backup with --list", ("--list", "--backup", LEVEL),
               "--backup only goes with --import, --apply-patch, --set, --import-fields, --edit, --merge or the dialogue"),
    usage_case("-C with --diff", ("--diff", "-C", ".", LEVEL, LEVEL),
               "--directory only goes with --export or --import"),
    usage_case("-s with the dialogue", ("-s", "2", LEVEL), "--sections only goes with --export, --import or --fields"),
    usage_case("width without --map", ("--export", "-w", "16", LEVEL), "--width only goes with --map"),
    usage_case("output without --map", ("--list", "-o", "x.bmp", LEVEL), "--output only goes with --map, --make-patch or --merge"),
    usage_case("width 0", ("--map", "-w", "0", LEVEL), "bad width '0': give a number of bytes from 1 to 65536"),
    usage_case("width past the largest", ("--map", "-w", "65537", LEVEL),
               "bad width '65537': give a number of bytes from 1 to 65536"),
    usage_case("width that is no number", ("--map", "-w", "16k", LEVEL),
               "bad width '16k': give a number of bytes from 1 to 65536"),
]


# ---- The other forms: the dialogue, help and version ------------------------------------------

VERSION = ("kadromix 1.0.0\n"
           "Copyright (C) 2026 the kadromix authors\n"
           "License MIT: <https://opensource.org/licenses/MIT>.\n"
           "This is free software: you are free to change and redistribute it.\n"
           "There is NO WARRANTY, to the extent permitted by law.\n")

HELP_LINES = (
    "Usage: kadromix [--backup[=CONTROL]] LEVEL",
    "  or:  kadromix --export [-C DIR] [-s LIST] [-f] [--json | -q] LEVEL...",
    "  or:  kadromix --import [-C DIR] [-s LIST] [-n] [--backup[=CONTROL]] [--json | -q] LEVEL...",
    "  or:  kadromix --restore [-n] LEVEL...",
    "  or:  kadromix --list [--json | -q] LEVEL...",
    "  or:  kadromix --diff [-L LAYOUT] [--json | -q] LEVEL_A LEVEL_B",
    "  or:  kadromix --map [-w WIDTH] [-o OUT.bmp] LEVEL [OTHER]",
    "  or:  kadromix --fields -L LAYOUT [-s LIST] [--json | --csv] LEVEL...",
    "  or:  kadromix --set PATH=VALUE [--set PATH=VALUE]... -L LAYOUT [-n] [--backup[=CONTROL]] [--json | -q] LEVEL...",
    "  or:  kadromix --import-fields -L LAYOUT [-n] [--backup[=CONTROL]] [--json | -q] FILE LEVEL...",
    "  or:  kadromix --edit -L LAYOUT [-n] [--backup[=CONTROL]] LEVEL",
    "  or:  kadromix --help | --version",
    "Exit status:",
)
HELP_OPTIONS = ("-e, --export", "-i, --import", "-l, --list", "-d, --diff", "-m, --map",
                "-h, --help", "-V, --version", "-C, --directory=DIR", "-s, --sections=LIST",
                "-n, --dry-run", "-b, --backup[=CONTROL]", "-w, --width=WIDTH", "-o, --output=OUT.bmp",
                "    --json", "-q, --quiet", "    --fields", "    --set=PATH=VALUE", "    --import-fields",
                "    --edit", "-L, --layout=LAYOUT", "    --csv")


def help_is_complete(test, at, before):
    run = test.run_here(["--help"], cwd=at)
    for option in HELP_OPTIONS:
        test.assertIn("\n  " + option + " ", run.text(), "option missing from --help")
    short = test.run_here(["-h"], cwd=at)
    test.assertEqual((short.stdout, short.returncode), (run.stdout, 0), "-h is not --help")


IMPORT_KEYS = b"12" + ESC + b"q"
DIALOGUE_IMPORT = started() + echo(1) + MENU + echo(2) + load_rows() + MENU + MENU_ESC + finished()

FORM_CASES = [
    Case("'--' lets a level be named --export",
         ("--", "--export"), files={"--export": IMAGE}, keys=b"2q",
         stdout=started() + echo(2) + finished(), after={"--export": IMAGE}, replaced=("--export",)),
    Case("a batch form on a level named like an option",
         ("--list", "--", "-x"), files={"-x": IMAGE}, stdout=crc_table("-x", IMAGE)),
    Case("--backup with the dialogue keeps the previous contents",
         ("--backup", LEVEL), files={LEVEL: IMAGE, **sections_of(OTHER)}, keys=IMPORT_KEYS,
         stdout=DIALOGUE_IMPORT, after={LEVEL: OTHER, LEVEL + ".bak": IMAGE}, replaced=(LEVEL,)),
    Case("--backup after the level counts too",
         (LEVEL, "-b"), files={LEVEL: IMAGE, **sections_of(OTHER)}, keys=IMPORT_KEYS,
         stdout=DIALOGUE_IMPORT, after={LEVEL: OTHER, LEVEL + ".bak": IMAGE}, replaced=(LEVEL,)),
    Case("--backup with the dialogue and nothing changed: no backup",
         ("--backup", LEVEL), files={LEVEL: IMAGE}, keys=b"2q",
         stdout=started() + echo(2) + finished(), after={LEVEL: IMAGE}),
    Case("--backup without a level: the dialogue's own usage",
         ("--backup",), keys=b"2q", code=1, stdout=BANNER + "Not enought parameters.\n" + USAGE),
    Case("a mode after the level counts",
         (LEVEL, "--list"), files={LEVEL: IMAGE}, stdout=crc_table(LEVEL, IMAGE)),
    Case("--help documents every form",
         ("--help",), out=HELP_LINES, never=("Bullfrog",), check=help_is_complete),
    Case("--help takes effect where it stands",
         ("--export", "--help", "--bogus"), out=HELP_LINES[:1]),
    Case("--version",
         ("--version", "--bogus"), stdout=VERSION),
]


# ---- Running a table -------------------------------------------------------------------------

def tree(folder):
    """Every file and folder under `folder`, as relative paths."""
    found = set()
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            found.add(os.path.relpath(os.path.join(root, name), folder))
    return found


def parents(path):
    out = set()
    while True:
        path = os.path.dirname(path)
        if not path:
            return out
        out.add(path)


class BatchTableTest(ToolTestCase):
    def run_table(self, cases):
        names = [case.name for case in cases]
        self.assertEqual(len(names), len(set(names)), "case names must be unique")
        for number, case in enumerate(cases, 1):
            with self.subTest(case.name):
                if case.only == POSIX_ONLY and (UNDER_PREFIX or os.name != "posix"):
                    self.skipTest("only means something on POSIX")
                if case.only == PREFIX_ONLY and not UNDER_PREFIX:
                    self.skipTest("only runs under KADROMIX_TOOL_PREFIX (the Windows build under wine)")
                self.check_case(number, case)

    def check_case(self, number, case):
        at = os.path.join(self.dir, "case%02d" % number)
        os.mkdir(at)
        self.arrange(at, case)
        before_tree = tree(at)
        before = {path: os.stat(os.path.join(at, path)) for path in before_tree}
        args = case.args(at) if callable(case.args) else case.args
        run = self.run_here(list(args), keys=case.keys, cwd=at)
        out = run.stdout.decode("latin-1")
        err = run.stderr.decode("latin-1")

        self.assertEqual(run.returncode, case.code, "exit code; stdout %r, stderr %r" % (out, err))
        if case.stdout is not None:
            self.assertEqual(out, case.stdout, "stderr: %r" % err)
        lines = out.split("\n")
        for line in case.out:
            if isinstance(line, Starts):
                self.assertTrue(any(x.startswith(line.text) for x in lines), "no line %r in %r" % (line, out))
            else:
                self.assertIn(line, lines, "stdout: %r" % out)
        for text in case.never:
            self.assertNotIn(text, out)
        if case.err:
            for text in case.err:
                self.assertIn(text, err)
        else:
            self.assertEqual(err, "", "a run that did its work complained")
        self.check_files(at, case, before_tree, before)
        if case.check is not None:
            case.check(self, at, before)

    def arrange(self, at, case):
        for path, content in case.files.items():
            full = os.path.join(at, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            if content == FOLDER:
                os.mkdir(full)
                continue
            with open(full, "wb") as out:
                out.write(content)
            os.utime(full, ns=(OLD_TIME_NS, OLD_TIME_NS))
        for path, mode in case.modes.items():
            os.chmod(os.path.join(at, path), mode)

    def check_files(self, at, case, before_tree, before):
        for path, expected in case.after.items():
            full = os.path.join(at, path)
            if expected == ABSENT:
                self.assertFalse(os.path.lexists(full), "%s is there" % path)
            elif expected == FOLDER:
                self.assertTrue(os.path.isdir(full), "%s is not a folder" % path)
            else:
                self.assertTrue(os.path.isfile(full), "%s is missing" % path)
                if expected is None:
                    continue  # a file whose bytes the case's own check looks at
                with open(full, "rb") as src:
                    self.assertEqual(src.read(), expected, "bytes of %s" % path)
        for path in case.untouched:
            info = os.stat(os.path.join(at, path))
            with open(os.path.join(at, path), "rb") as src:
                self.assertEqual(src.read(), case.files[path], "%s changed" % path)
            self.assertEqual((info.st_ino, info.st_mtime_ns), (before[path].st_ino, before[path].st_mtime_ns),
                             "%s was written" % path)
        for path in case.replaced:
            info = os.stat(os.path.join(at, path))
            self.assertNotEqual(info.st_ino, before[path].st_ino, "%s was not replaced by a new file" % path)
        # Nothing but what the case expects appeared, and nothing went away.
        expected_tree = set(before_tree)
        for path, expected in case.after.items():
            if expected == ABSENT:
                expected_tree.discard(path)
            else:
                expected_tree |= {path} | parents(path)
        found = tree(at)
        self.assertEqual(found, expected_tree, "files appeared or went away")
        self.assertEqual([p for p in found if TEMP_PREFIX in os.path.basename(p)], [], "temp file left")

    def test_export(self):
        self.run_table(EXPORT_CASES)

    def test_import(self):
        self.run_table(IMPORT_CASES)

    def test_list(self):
        self.run_table(LIST_CASES)

    def test_diff(self):
        self.run_table(DIFF_CASES)

    def test_map(self):
        self.run_table(MAP_CASES)

    def test_usage_errors(self):
        self.run_table(USAGE_CASES)

    def test_other_forms(self):
        self.run_table(FORM_CASES)


if __name__ == "__main__":
    import unittest
    unittest.main()
