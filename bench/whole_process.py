#!/usr/bin/env python3
"""whole_process.py - whole-process benchmark of kadromix against a C floor.

    python3 bench/whole_process.py TOOL [--old OLD] [--runs N] [--tail-gib X] [--levels N]
                                        [--work DIR] [--cases LIST] [--strace] [--csv FILE] [--keep]

Times whole runs of the tool, started as a user starts it, beside floor.c
(the least a program can do for the same job, see its opening comment) on
the same files in one run, alternating between them, and reports medians of
the wall time and of the child's peak RSS (ru_maxrss from wait4, KiB), the
ratios tool/floor and the run count. With --old, a second build of the tool
(the build before the lock came in, say) runs beside them in every case it
can, and the ratios tool/old are reported too. Cases:

  export  piped keys 1 1 Esc q: the 11 section files, then the level rewrite
  import  piped keys 1 2 Esc q: the 11 section files read, then the rewrite
  tail    export of a level with a long tail (--tail-gib, default 1 GiB);
          also `cp LEVEL COPY && sync COPY` of the same file
  batch   --levels levels (default 100): `TOOL --export -C OUT L001.DAT ...`
          into an emptied OUT (only when TOOL --help mentions --export), the
          floor's batch export, and the tool run once per level in the piped
          form, each in its own folder
  unchanged  the same levels imported back with `TOOL --import -C OUT ...`
          from section files that hold their bytes: every level is read and
          compared, none is rewritten; beside the floor's batch import

Nothing here is a timed assertion: the exit status is 1 only when a run fails
(nonzero exit, or wrong files: every section file, level, tail and copy is
compared with what it must hold after each run, and a left-over file in a
working folder counts as wrong), and 2 for a usage or build problem.

Facts relied on: the helpers are built here with `cc -O2` (CC overrides),
the floor as a plain dynamically linked program; children are started by
launch.c, not by Python, because a child forked by Python reports Python's
own peak RSS in ru_maxrss (see launch.c). Working files go to a fresh folder
under --work (default: the temp folder), so rename and copy_file_range stay
within one file system. Before every run the state is put back (section
files removed, the level restored where the job changed it) and os.sync()
is called, so that no run pays for the previous one's dirty pages; the
rewrite replaces the level by rename, so every run finds it as a freshly
written, cached file. One warm-up round is run and not counted; the order of
the programs rotates from round to round.
"""

import argparse
import dataclasses
import itertools
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

LEVEL_SIZE = 116010
SECTION_SIZES = (8, 32768, 23552, 2688, 12000, 26100, 12, 16384, 437, 126, 1935)
SECTION_NAMES = tuple(f"expr{n:02d}.dat" for n in range(1, len(SECTION_SIZES) + 1))
EXPORT_KEYS = "11\x1bq"
IMPORT_KEYS = "12\x1bq"
BATCH_LEVELS = 100
TAIL_BLOCK = 1 << 20
DONE_TEXT = b"Savegame file has been rewritten. Execution complete."
BENCH_DIR = Path(__file__).resolve().parent

assert sum(SECTION_SIZES) == LEVEL_SIZE


class RunFailed(Exception):
    """A run ended badly or left wrong files: the benchmark fails."""


# ---- Level contents -----------------------------------------------------------


def make_image(seed):
    return random.Random(seed).randbytes(LEVEL_SIZE)


def slices(image):
    pieces = []
    offset = 0
    for size in SECTION_SIZES:
        pieces.append(image[offset:offset + size])
        offset += size
    return pieces


class TailPattern:
    """The tail's bytes: 1 MiB blocks of random bytes, each starting with its
    index, so that a block lost, repeated or moved is seen. Checking reuses
    one block buffer, so a GiB is compared without building a GiB."""

    def __init__(self, length, seed=7):
        self.length = length
        self.block = bytearray(random.Random(seed).randbytes(TAIL_BLOCK))

    def blocks(self):
        done = 0
        index = 0
        while done < self.length:
            struct.pack_into("<Q", self.block, 0, index)
            size = min(TAIL_BLOCK, self.length - done)
            yield self.block if size == TAIL_BLOCK else self.block[:size]
            done += size
            index += 1


def write_file(path, chunks):
    """Writes a fresh file (a new inode) and makes it durable, so that every
    run starts from a file in the same state. `chunks` is consumed one at a
    time: the tail's blocks share one buffer."""
    path = Path(path)
    if path.exists():
        path.unlink()
    with open(path, "wb") as f:
        for chunk in chunks:
            f.write(chunk)
        f.flush()
        os.fsync(f.fileno())


def check_level_file(path, image, tail):
    """None when `path` holds `image` followed by the tail, else what is wrong."""
    expected_size = LEVEL_SIZE + (tail.length if tail else 0)
    try:
        size = os.stat(path).st_size
        if size != expected_size:
            return f"{path} has {size} bytes, expected {expected_size}"
        with open(path, "rb") as f:
            if f.read(LEVEL_SIZE) != image:
                return f"{path}: the level image is not the expected one"
            if tail:
                for number, block in enumerate(tail.blocks()):
                    if f.read(len(block)) != block:
                        return f"{path}: tail block {number} (of {TAIL_BLOCK} bytes) differs"
    except OSError as error:
        return f"{path}: {error}"
    return None


def check_sections(folder, image):
    for name, piece in zip(SECTION_NAMES, slices(image)):
        path = Path(folder) / name
        try:
            data = path.read_bytes()
        except OSError as error:
            return f"{path}: {error}"
        if data != piece:
            return f"{path}: {len(data)} bytes, not the level's {len(piece)}-byte section"
    return None


def check_entries(folder, expected):
    present = set(os.listdir(folder))
    if present != set(expected):
        extra = sorted(present - set(expected))
        missing = sorted(set(expected) - present)
        return f"{folder}: unexpected entries {extra}, missing {missing}"
    return None


def check_transcript(path, action):
    """The piped dialogue ended with a rewrite and all 11 sections done."""
    text = Path(path).read_bytes()
    done = text.count(b"Structure saved as" if action == "export" else b"Structure loaded from")
    if done != len(SECTION_NAMES) or b"Operation skipped" in text or DONE_TEXT not in text:
        tail = text[-300:].decode("latin-1")
        return f"{path}: {done} sections reported done, transcript ends:\n{tail}"
    return None


def remove_sections(folder):
    for name in SECTION_NAMES:
        path = Path(folder) / name
        if path.exists():
            path.unlink()


def first_error(*checks):
    for check in checks:
        error = check()
        if error:
            return error
    return None


# ---- Running a child ------------------------------------------------------------


@dataclasses.dataclass
class Program:
    name: str
    argv: list
    cwd: Path
    setup: object              # () -> None, puts the files back before a run
    verify: object             # () -> None or a description of what is wrong
    keys: str = None           # piped into stdin, then end of input
    dirs: list = None          # run once in each folder ("{dir}" substituted)
    transcript: str = None     # stdout file, may hold "{dir}"


@dataclasses.dataclass
class Run:
    wall_ns: int
    maxrss_kib: int


class Bench:
    def __init__(self, tool, work, launcher, csv_file=None, old=None, levels=BATCH_LEVELS):
        self.tool = tool
        self.old = old
        self.levels = levels
        self.work = work
        self.launcher = launcher
        self.logs = work / "logs"
        self.logs.mkdir()
        self.csv_file = csv_file
        self.case_name = ""

    def run(self, program, wrap=()):
        """Sets the files up, runs the program once (or once per folder) and
        checks what it left; returns a Run, raises RunFailed."""
        program.setup()
        os.sync()
        transcript = program.transcript or str(self.logs / f"{program.name}.out")
        stderr_path = str(self.logs / (f"{program.name}-{{dir}}.err" if program.dirs else f"{program.name}.err"))
        argv = [str(self.launcher)]
        if program.keys is not None:
            argv += ["-k", program.keys]
        argv += ["-o", transcript, "-e", stderr_path]
        for folder in program.dirs or ():
            argv += ["-d", str(folder)]
        argv += ["--", *wrap, *program.argv]
        done = subprocess.run(argv, cwd=program.cwd, capture_output=True, text=True)
        fields = dict(item.split("=", 1) for item in done.stdout.split())
        if done.returncode != 0 or fields.get("status") != "ok":
            failed_dir = fields.get("dir", ".")
            name = Path(failed_dir).name if program.dirs else ""
            err_file = Path(stderr_path.replace("{dir}", name))
            out_file = Path(transcript.replace("{dir}", name))
            stderr_text = err_file.read_text(errors="replace")[-2000:] if err_file.exists() else ""
            out_text = out_file.read_text(errors="replace")[-1000:] if out_file.exists() else ""
            raise RunFailed(
                f"{program.name}: {fields.get('status', 'launch failed')} in {failed_dir}\n"
                f"launch: {done.stdout.strip()} {done.stderr.strip()}\n"
                f"stderr: {stderr_text}\nstdout ends: {out_text}")
        error = program.verify()
        if error:
            raise RunFailed(f"{program.name}: {error}")
        return Run(int(fields["wall_ns"]), int(fields["maxrss_kib"]))

    def measure(self, programs, runs, warmup):
        results = {program.name: [] for program in programs}
        for round_number in range(warmup + runs):
            shift = round_number % len(programs)
            for program in programs[shift:] + programs[:shift]:
                result = self.run(program)
                if round_number >= warmup:
                    results[program.name].append(result)
                if self.csv_file:
                    counted = "run" if round_number >= warmup else "warm-up"
                    self.csv_file.write(f"{self.case_name},{program.name},{round_number},{counted},"
                                        f"{result.wall_ns},{result.maxrss_kib}\n")
                    self.csv_file.flush()
        return results


# ---- Cases ------------------------------------------------------------------------


@dataclasses.dataclass
class Case:
    name: str
    title: str
    programs: list
    ratios: list               # (numerator, denominator) program names
    note: str = ""
    traced: tuple = None       # the two programs --strace looks into, if any


def with_old(bench, ratios, *old_ratios):
    """The ratios, and those that name the old build when it is measured."""
    return ratios + list(old_ratios) if bench.old else ratios


def interactive_pair(bench, floor, folder, keys, verify_for):
    """The tool and the floor on the same level, in the same folder."""
    level = folder / "L.DAT"
    state = {}

    def setup():
        if keys == EXPORT_KEYS:
            remove_sections(folder)  # so that every section file is this run's
        state["inode"] = os.stat(level).st_ino

    def replaced():
        return None if os.stat(level).st_ino != state["inode"] else f"{level} was not replaced"

    programs = []
    for name, binary in (("tool", bench.tool), ("floor", floor)) + ((("old", bench.old),) if bench.old else ()):
        transcript = str(bench.logs / f"{folder.name}-{name}.out")
        programs.append(Program(
            name=name, argv=[str(binary), "L.DAT"], cwd=folder, keys=keys, setup=setup,
            transcript=transcript,
            verify=verify_for(transcript, replaced)))
    return programs, setup


def export_case(bench, floor):
    folder = bench.work / "export"
    folder.mkdir()
    image = make_image(1)
    write_file(folder / "L.DAT", [image])
    expected = ["L.DAT", *SECTION_NAMES]

    def verify_for(transcript, replaced):
        return lambda: first_error(
            replaced,
            lambda: check_sections(folder, image),
            lambda: check_level_file(folder / "L.DAT", image, None),
            lambda: check_entries(folder, expected),
            lambda: check_transcript(transcript, "export"))

    programs, _ = interactive_pair(bench, floor, folder, EXPORT_KEYS, verify_for)
    return Case("export", "piped export (keys 1 1 Esc q) of a 116,010-byte level, then its rewrite",
                programs, with_old(bench, [("tool", "floor")], ("tool", "old")), traced=("tool", "floor"))


def import_case(bench, floor):
    folder = bench.work / "import"
    folder.mkdir()
    original = make_image(2)
    imported = make_image(3)
    for name, piece in zip(SECTION_NAMES, slices(imported)):
        write_file(folder / name, [piece])
    expected = ["L.DAT", *SECTION_NAMES]

    def verify_for(transcript, replaced):
        return lambda: first_error(
            replaced,
            lambda: check_level_file(folder / "L.DAT", imported, None),
            lambda: check_sections(folder, imported),
            lambda: check_entries(folder, expected),
            lambda: check_transcript(transcript, "import"))

    programs, inode_setup = interactive_pair(bench, floor, folder, IMPORT_KEYS, verify_for)

    def setup():
        # The import changed the level: every run starts from the original.
        write_file(folder / "L.DAT", [original])
        inode_setup()

    for program in programs:
        program.setup = setup
    return Case("import", "piped import (keys 1 2 Esc q) of 11 section files, then the rewrite",
                programs, with_old(bench, [("tool", "floor")], ("tool", "old")), traced=("tool", "floor"))


def tail_case(bench, floor, tail_bytes):
    folder = bench.work / "tail"
    folder.mkdir()
    image = make_image(4)
    tail = TailPattern(tail_bytes)
    write_file(folder / "L.DAT", itertools.chain([image], tail.blocks()))
    copy = folder / "COPY.DAT"
    expected = ["L.DAT", *SECTION_NAMES]

    def verify_for(transcript, replaced):
        return lambda: first_error(
            replaced,
            lambda: check_sections(folder, image),
            lambda: check_level_file(folder / "L.DAT", image, tail),
            lambda: check_entries(folder, expected),
            lambda: check_transcript(transcript, "export"))

    programs, inode_setup = interactive_pair(bench, floor, folder, EXPORT_KEYS, verify_for)

    def setup():
        if copy.exists():
            copy.unlink()
        inode_setup()

    for program in programs:
        program.setup = setup

    def copy_setup():
        if copy.exists():
            copy.unlink()
        remove_sections(folder)

    def copy_verify():
        error = first_error(lambda: check_level_file(copy, image, tail),
                            lambda: check_entries(folder, ["L.DAT", "COPY.DAT"]))
        copy.unlink()  # a GiB of disk back before the next run
        return error

    cp, sync = shutil.which("cp"), shutil.which("sync")
    programs.append(Program(
        name="cp+sync", cwd=folder, setup=copy_setup, verify=copy_verify,
        argv=["/bin/sh", "-c", f"{cp} L.DAT COPY.DAT && {sync} COPY.DAT"]))
    size = f"{tail_bytes / (1 << 30):.3g} GiB ({tail_bytes} bytes)"
    return Case("tail", f"piped export of a level with a {size} tail, then its rewrite",
                programs, with_old(bench, [("tool", "floor"), ("cp+sync", "floor"), ("tool", "cp+sync")],
                                   ("old", "cp+sync"), ("tool", "old")),
                traced=("tool", "floor"),
                note="cp+sync runs as /bin/sh -c 'cp L.DAT COPY.DAT && sync COPY.DAT'; "
                     "its peak RSS is the largest of sh, cp and sync. It replaces no file, so "
                     "unlike the tool and the floor it does not pay for freeing the old level's "
                     "blocks (done by the rename, or by the last close of the replaced file)")


def tool_mentions_export(tool):
    """Whether the tool has the batch form, and why we think so: its --help
    names --export, or `--export --help` succeeds and names it. (The piped
    form takes any other first argument for a level file name and fails.)"""
    for probe in (["--help"], ["--export", "--help"]):
        shown = " ".join([Path(tool).name, *probe])
        try:
            done = subprocess.run([str(tool), *probe], stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=30)
        except (OSError, subprocess.TimeoutExpired) as error:
            return False, f"`{shown}` could not be run: {error}"
        text = (done.stdout + done.stderr).decode("latin-1")
        if "--export" in text and (probe == ["--help"] or done.returncode == 0):
            return True, f"`{shown}` mentions --export"
    return False, f"neither `{Path(tool).name} --help` nor `--export --help` mentions --export"


def batch_levels(bench, folder):
    """The levels of the batch cases in `folder`/levels: names, images."""
    levels = folder / "levels"
    levels.mkdir(parents=True)
    names = [f"L{n:03d}" for n in range(1, bench.levels + 1)]
    images = {name: make_image(100 + n) for n, name in enumerate(names)}
    for name in names:
        write_file(levels / f"{name}.DAT", [images[name]])
    return levels, names, images


def levels_intact(levels, names, images, inodes=None):
    """None when every level holds its image (and, given `inodes`, is still
    the very file it was: not rewritten)."""
    for name in names:
        path = levels / f"{name}.DAT"
        error = check_level_file(path, images[name], None)
        if not error and inodes is not None and os.stat(path).st_ino != inodes[name]:
            error = f"{path} was rewritten"
        if error:
            return error
    return check_entries(levels, [f"{name}.DAT" for name in names])


def batch_case(bench, floor, has_batch):
    folder = bench.work / "batch"
    out = folder / "out"
    runs = folder / "runs"
    levels, names, images = batch_levels(bench, folder)
    runs.mkdir()
    for name in names:
        (runs / name).mkdir()
        write_file(runs / name / f"{name}.DAT", [images[name]])
    level_args = [f"{name}.DAT" for name in names]
    count = len(names)

    def batch_setup():
        shutil.rmtree(out, ignore_errors=True)
        out.mkdir()

    def batch_verify():
        def outputs():
            error = check_entries(out, names)
            for name in names if not error else ():
                error = first_error(lambda: check_entries(out / name, SECTION_NAMES),
                                    lambda: check_sections(out / name, images[name]))
                if error:
                    break
            return error

        return first_error(outputs, lambda: levels_intact(levels, names, images))

    inodes = {}

    def loop_setup():
        for name in names:
            remove_sections(runs / name)
            inodes[name] = os.stat(runs / name / f"{name}.DAT").st_ino

    def loop_verify():
        for name in names:
            here = runs / name
            level = here / f"{name}.DAT"
            error = first_error(
                lambda: None if os.stat(level).st_ino != inodes[name] else f"{level} was not replaced",
                lambda: check_sections(here, images[name]),
                lambda: check_level_file(level, images[name], None),
                lambda: check_entries(here, [f"{name}.DAT", *SECTION_NAMES]),
                lambda: check_transcript(str(bench.logs / f"loop-{name}.out"), "export"))
            if error:
                return error
        return None

    loop = f"tool x{count}"
    programs = []
    ratios = []
    if has_batch:
        programs.append(Program(name="tool --export", cwd=levels, setup=batch_setup,
                                verify=batch_verify,
                                argv=[str(bench.tool), "--export", "-C", str(out), *level_args]))
        ratios.append(("tool --export", "floor --export"))
    programs.append(Program(name="floor --export", cwd=levels, setup=batch_setup,
                            verify=batch_verify,
                            argv=[str(floor), "--export", "-C", str(out), *level_args]))
    if bench.old:
        programs.append(Program(name="old --export", cwd=levels, setup=batch_setup,
                                verify=batch_verify,
                                argv=[str(bench.old), "--export", "-C", str(out), *level_args]))
        if has_batch:
            ratios.append(("tool --export", "old --export"))
    programs.append(Program(name=loop, cwd=runs, setup=loop_setup, verify=loop_verify,
                            keys=EXPORT_KEYS, dirs=[runs / name for name in names],
                            transcript=str(bench.logs / "loop-{dir}.out"),
                            argv=[str(bench.tool), "{dir}.DAT"]))
    ratios.append((loop, "floor --export"))
    if has_batch:
        ratios.append((loop, "tool --export"))
    # The piped runs are the export case's run once per level: traced there.
    traced = ("tool --export", "floor --export") if has_batch else None
    return Case("batch", f"export of {count} levels of 116,010 bytes, each into its own folder",
                programs, ratios, traced=traced,
                note=f"{loop}: the piped export run once per level in the level's folder "
                     "(each run also rewrites its level, with two fsyncs); time is the sum of "
                     f"the {count} runs, peak RSS the largest")


def unchanged_case(bench, floor, has_batch):
    """Every level imported back from section files that hold its bytes:
    each is read and compared, none rewritten."""
    folder = bench.work / "unchanged"
    out = folder / "out"
    levels, names, images = batch_levels(bench, folder)
    level_args = [f"{name}.DAT" for name in names]
    for name in names:
        (out / name).mkdir(parents=True)
        for section, piece in zip(SECTION_NAMES, slices(images[name])):
            write_file(out / name / section, [piece])
    inodes = {name: os.stat(levels / f"{name}.DAT").st_ino for name in names}

    def verify():
        def sections():
            error = check_entries(out, names)
            for name in names if not error else ():
                error = first_error(lambda: check_entries(out / name, SECTION_NAMES),
                                    lambda: check_sections(out / name, images[name]))
                if error:
                    break
            return error

        return first_error(sections, lambda: levels_intact(levels, names, images, inodes))

    def setup():
        pass

    programs = []
    ratios = []
    if has_batch:
        programs.append(Program(name="tool --import", cwd=levels, setup=setup, verify=verify,
                                argv=[str(bench.tool), "--import", "-C", str(out), *level_args]))
        ratios.append(("tool --import", "floor --import"))
    programs.append(Program(name="floor --import", cwd=levels, setup=setup, verify=verify,
                            argv=[str(floor), "--import", "-C", str(out), *level_args]))
    if bench.old:
        programs.append(Program(name="old --import", cwd=levels, setup=setup, verify=verify,
                                argv=[str(bench.old), "--import", "-C", str(out), *level_args]))
        if has_batch:
            ratios.append(("tool --import", "old --import"))
    traced = ("tool --import", "old --import" if bench.old else "floor --import") if has_batch else None
    return Case("unchanged", f"import of {len(names)} levels from section files that hold their bytes "
                             "(each level read and compared, none rewritten)",
                programs, ratios, traced=traced)


# ---- Reporting ------------------------------------------------------------------------


def median(values):
    return statistics.median(values)


def report_case(case, results, runs, warmup):
    print(f"\n== {case.name}: {case.title}")
    print(f"   {runs} runs each, alternating, after {warmup} warm-up round(s) not counted")
    if case.note:
        print(f"   {case.note}")
    print(f"   {'program':<16}{'median ms':>11}{'min ms':>10}{'max ms':>10}{'median peak RSS KiB':>21}")
    for name, values in results.items():
        times = [value.wall_ns / 1e6 for value in values]
        rss = [value.maxrss_kib for value in values]
        print(f"   {name:<16}{median(times):>11.3f}{min(times):>10.3f}{max(times):>10.3f}{median(rss):>21.0f}")
    rows = []
    for top, bottom in case.ratios:
        time_ratio = median([v.wall_ns for v in results[top]]) / median([v.wall_ns for v in results[bottom]])
        rss_ratio = median([v.maxrss_kib for v in results[top]]) / median([v.maxrss_kib for v in results[bottom]])
        print(f"   {top} / {bottom}: time {time_ratio:.2f}x, peak RSS {rss_ratio:.2f}x "
              f"(medians of {len(results[top])} runs)")
        rows.append((case.name, f"{top} / {bottom}", time_ratio, rss_ratio, len(results[top])))
    return rows


def parse_strace_summary(path):
    """{syscall: (calls, errors)} from an `strace -c` table."""
    counts = {}
    for line in Path(path).read_text().splitlines():
        fields = line.split()
        if len(fields) in (5, 6) and fields[0][0].isdigit() and fields[-1] != "total":
            try:
                calls = int(fields[3])
                errors = int(fields[4]) if len(fields) == 6 else 0
            except ValueError:
                continue
            counts[fields[-1]] = (calls, errors)
    return counts


def show_calls(counts):
    calls, errors = counts
    return f"{calls} ({errors})" if errors else f"{calls}"


def strace_case(bench, case, strace, top, bottom):
    print(f"\n-- strace -c -f, {case.name}: one run of '{top}' and one of '{bottom}'")
    tables = {}
    for name in (top, bottom):
        program = next(p for p in case.programs if p.name == name)
        summary = bench.logs / f"strace-{case.name}-{name.replace(' ', '_')}.txt"
        bench.run(program, wrap=[strace, "-f", "-c", "-o", str(summary), "--"])
        print(f"   [{name}]")
        for line in summary.read_text().splitlines():
            print(f"   {line}")
        tables[name] = parse_strace_summary(summary)
    upper, lower = tables[top], tables[bottom]
    total_top = sum(calls for calls, _ in upper.values())
    total_bottom = sum(calls for calls, _ in lower.values())
    print(f"   system calls: {top} {total_top}, {bottom} {total_bottom}")
    print(f"   {'syscall':<20}{top:>16}{bottom:>16}   (calls, failed in brackets; only where they differ)")
    for syscall in sorted(set(upper) | set(lower),
                          key=lambda s: (-(upper.get(s, (0, 0))[0] - lower.get(s, (0, 0))[0]), s)):
        a, b = upper.get(syscall, (0, 0)), lower.get(syscall, (0, 0))
        if a != b:
            print(f"   {syscall:<20}{show_calls(a):>16}{show_calls(b):>16}")


def perf_events(perf):
    """The perf events that count here, and a note on what is missing."""
    if perf is None:
        return None, "perf is not installed"
    hardware = "instructions,cycles,task-clock,page-faults,context-switches"
    software = "task-clock,page-faults,context-switches,cpu-migrations"
    probe = subprocess.run([perf, "stat", "-x,", "-e", "instructions", "true"],
                           capture_output=True, text=True)
    if probe.returncode == 0 and "<not supported>" not in probe.stderr and "<not counted>" not in probe.stderr:
        return hardware, ""
    probe = subprocess.run([perf, "stat", "-x,", "-e", software, "true"], capture_output=True, text=True)
    if probe.returncode == 0 and "<not supported>" not in probe.stderr:
        return software, ("hardware counters do not count here (`perf stat -e instructions true` "
                          "gives <not supported>): software events only")
    return None, f"perf stat does not work here: {probe.stderr.strip()[:200]}"


def perf_case(bench, case, perf, events, top, bottom):
    print(f"\n-- perf stat, {case.name}: one run of '{top}' and one of '{bottom}'")
    values = {}
    for name in (top, bottom):
        program = next(p for p in case.programs if p.name == name)
        output = bench.logs / f"perf-{case.name}-{name.replace(' ', '_')}.csv"
        bench.run(program, wrap=[perf, "stat", "-x,", "-o", str(output), "-e", events, "--"])
        for line in output.read_text().splitlines():
            fields = line.split(",")
            if len(fields) >= 3 and line and not line.startswith("#"):
                values.setdefault(fields[2], {})[name] = (fields[0], fields[1])
    print(f"   {'event':<20}{top:>18}{bottom:>18}{'ratio':>8}")
    for event, by_name in values.items():
        a = by_name.get(top, ("?", ""))
        b = by_name.get(bottom, ("?", ""))
        try:
            ratio = f"{float(a[0]) / float(b[0]):.2f}"
        except (ValueError, ZeroDivisionError):
            ratio = "-"
        print(f"   {event:<20}{a[0] + ' ' + a[1]:>18}{b[0] + ' ' + b[1]:>18}{ratio:>8}")


# ---- Main -------------------------------------------------------------------------------


def build_helpers(folder, floor_static):
    cc = os.environ.get("CC", "cc")
    flags = ["-O2", "-Wall", "-Wextra"]
    floor = folder / "floor"
    launcher = folder / "launch"
    subprocess.run([cc, *flags, *(["-static"] if floor_static else []), "-o", str(floor),
                    str(BENCH_DIR / "floor.c")], check=True)
    # Static keeps the launcher's own pages, which a fork copies, smallest.
    built = subprocess.run([cc, *flags, "-static", "-o", str(launcher), str(BENCH_DIR / "launch.c")],
                           capture_output=True, text=True)
    note = "static"
    if built.returncode != 0:
        subprocess.run([cc, *flags, "-o", str(launcher), str(BENCH_DIR / "launch.c")], check=True)
        note = "dynamic (no static C library here)"
    return floor, launcher, note


def describe_binary(path):
    try:
        head = Path(path).read_bytes()[:1 << 20]
    except OSError:
        return "unreadable"
    if not head.startswith(b"\x7fELF"):
        return "not ELF"
    return "dynamically linked" if b"ld-linux" in head or b"/ld-" in head else "statically linked"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("tool", help="the kadromix binary to measure")
    parser.add_argument("--runs", type=int, default=31, help="counted runs per program (default 31)")
    parser.add_argument("--warmup", type=int, default=1, help="rounds run first and not counted (default 1)")
    parser.add_argument("--tail-gib", type=float, default=1.0,
                        help="tail length of the tail case in GiB (default 1; 0 leaves the case out)")
    parser.add_argument("--work", help="folder to make the working folder in (default: the temp folder)")
    parser.add_argument("--cases", default="export,import,tail,batch,unchanged",
                        help="comma-separated subset of export,import,tail,batch,unchanged")
    parser.add_argument("--old", help="a second build of the tool to measure beside it "
                                      "(the build before the lock, say)")
    parser.add_argument("--levels", type=int, default=BATCH_LEVELS,
                        help=f"levels of the batch and unchanged cases (default {BATCH_LEVELS})")
    parser.add_argument("--strace", action="store_true",
                        help="also show strace -c -f (and perf stat where it works) of one run each")
    parser.add_argument("--floor-static", action="store_true",
                        help="link the floor statically (the default floor is a plain dynamic C program)")
    parser.add_argument("--csv", type=argparse.FileType("w"),
                        help="also write every run (case,program,round,kind,wall_ns,maxrss_kib) to this file")
    parser.add_argument("--keep", action="store_true", help="keep the working folder")
    args = parser.parse_args()

    tool = Path(shutil.which(args.tool) or args.tool).resolve()
    if not os.access(tool, os.X_OK) or tool.is_dir():
        parser.error(f"{args.tool} is not an executable file")
    if args.runs < 1 or args.warmup < 0 or args.levels < 1:
        parser.error("--runs and --levels must be at least 1 and --warmup at least 0")
    old = None
    if args.old:
        old = Path(shutil.which(args.old) or args.old).resolve()
        if not os.access(old, os.X_OK) or old.is_dir():
            parser.error(f"{args.old} is not an executable file")
    wanted = [case for case in args.cases.split(",") if case]
    unknown = set(wanted) - {"export", "import", "tail", "batch", "unchanged"}
    if unknown:
        parser.error(f"unknown case(s): {', '.join(sorted(unknown))}")

    work = Path(tempfile.mkdtemp(prefix="kadromix-bench-", dir=args.work)).resolve()
    (work / "bin").mkdir()
    try:
        floor, launcher, launcher_note = build_helpers(work / "bin", args.floor_static)
    except (subprocess.CalledProcessError, OSError) as error:
        print(f"cannot build the floor or the launcher: {error}", file=sys.stderr)
        shutil.rmtree(work, ignore_errors=True)
        return 2
    bench = Bench(tool, work, launcher, args.csv, old, args.levels)
    if args.csv:
        args.csv.write("case,program,round,kind,wall_ns,maxrss_kib\n")

    print(f"tool:    {tool} ({describe_binary(tool)})")
    if old:
        print(f"old:     {old} ({describe_binary(old)})")
    print(f"floor:   bench/floor.c, cc -O2 ({describe_binary(floor)}); launcher {launcher_note}")
    print(f"work:    {work}")
    print(f"machine: nproc {os.cpu_count()}, {os.uname().sysname} {os.uname().release}")

    has_batch, batch_reason = tool_mentions_export(tool)
    tail_bytes = int(args.tail_gib * (1 << 30))
    summary = []
    failed = False
    perf_probe = None
    try:
        for name in wanted:
            if name == "export":
                case = export_case(bench, floor)
            elif name == "import":
                case = import_case(bench, floor)
            elif name == "tail":
                if tail_bytes <= 0:
                    print("\n== tail: left out (--tail-gib 0)")
                    continue
                free = shutil.disk_usage(work).free
                needed = 3 * tail_bytes + (64 << 20)
                if free < needed:
                    print(f"\n== tail: skipped, needs about {needed / (1 << 30):.2f} GiB free in {work}, "
                          f"{free / (1 << 30):.2f} GiB are")
                    continue
                case = tail_case(bench, floor, tail_bytes)
            elif name == "batch":
                if has_batch:
                    print(f"\n(batch form found: {batch_reason})")
                else:
                    print(f"\n(batch form: tool --export skipped, {batch_reason}; "
                          f"the {args.levels} piped runs are still compared with the floor's batch export)")
                case = batch_case(bench, floor, has_batch)
            else:
                case = unchanged_case(bench, floor, has_batch)
            bench.case_name = case.name
            results = bench.measure(case.programs, args.runs, args.warmup)
            summary += report_case(case, results, args.runs, args.warmup)
            if name in ("export", "import", "tail"):
                tool_out = Path(case.programs[0].transcript).read_bytes()
                floor_out = Path(case.programs[1].transcript).read_bytes()
                if tool_out != floor_out:
                    print(f"   note: the floor's transcript ({len(floor_out)} bytes) differs from "
                          f"the tool's ({len(tool_out)} bytes)")
            if args.strace and case.traced is None:
                print(f"\n-- strace, perf: not for {case.name}, whose piped runs are the export case's")
            elif args.strace:
                first, second = case.traced
                strace = shutil.which("strace")
                if strace:
                    strace_case(bench, case, strace, first, second)
                else:
                    print("\n-- strace: not installed")
                if perf_probe is None:
                    perf_probe = perf_events(shutil.which("perf"))
                events, perf_note = perf_probe
                if perf_note:
                    print(f"\n-- perf stat: {perf_note}")
                if events:
                    perf_case(bench, case, shutil.which("perf"), events, first, second)
            if name == "tail":
                shutil.rmtree(work / "tail")  # the GiB files go as soon as they are done with
    except RunFailed as error:
        print(f"\nFAILED: {error}", file=sys.stderr)
        print(f"working files kept in {work}", file=sys.stderr)
        failed = True

    if summary:
        print("\n== summary (ratios of medians)")
        print(f"   {'case':<10}{'comparison':<34}{'time':>8}{'peak RSS':>10}{'runs':>6}")
        for case_name, label, time_ratio, rss_ratio, count in summary:
            print(f"   {case_name:<10}{label:<34}{time_ratio:>7.2f}x{rss_ratio:>9.2f}x{count:>6}")
    if failed:
        return 1
    if args.keep:
        print(f"\nworking files kept in {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
