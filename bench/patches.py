#!/usr/bin/env python3
"""patches.py - patch sizes, time and memory of kadromix's patch forms
beside xdelta3, on a table of edit kinds of one level and of levels with
large tails.

    python3 bench/patches.py TOOL [--runs N] [--max-tail-mib M] [--rows TEXT]
                             [--xdelta3 PATH] [--work DIR]

The rows: edits of one level; levels whose tails are unrelated random bytes
(1, 4, 16 and 64 MiB), a 16 MiB tail with 40 bytes changed; new bytes that
compress (text: one section, a whole level, a 4 MiB tail), where xdelta3's
own compression of what it adds wins over BPS, which has none. With
--max-tail-mib M a tail is at most M MiB (a row that then repeats an
earlier one is left out): the smoke run's way to stay short. --rows runs
only the rows whose name holds TEXT.

For each edit kind: the size of `TOOL --make-patch -o P.bps ORIGINAL MODDED`
and of its IPS patch, beside `xdelta3 -e -9 -s ORIGINAL MODDED OUT` (VCDIFF,
which xdelta3 compresses further); then whole-process medians over N runs
(default 15), the programs alternating run by run, of the wall time and of
the child's peak RSS (ru_maxrss, KiB) for

  make   TOOL --make-patch        beside  xdelta3 -e -9 -s
  apply  TOOL --apply-patch P L   beside  xdelta3 -d -s ORIGINAL VCDIFF OUT
                                          followed by sync OUT (the tool's
                                          rewrite is flushed to disk; xdelta3's
                                          output is not until then)

and the ratios tool/xdelta3. Nothing is a timed assertion: the exit status
is 1 only when a program fails or makes a wrong file (every patch made is
applied and its result compared), 2 for a usage or setup problem.

Facts relied on: children are started by bench/launch.c (built here with
cc -O2), since a child forked by Python reports Python's own peak RSS; the
apply pair is one shell-free sequence for the tool and `sh -c 'xdelta3 ...
&& sync OUT'` for xdelta3, whose sh costs a fork+exec of its own, so each
side is measured with one launch; coreutils sync takes a file operand and
fsyncs it. The levels are the patterned bytes the end-to-end tests use.
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

BENCH_DIR = Path(__file__).resolve().parent
# The levels are the end-to-end tests' own patterned ones.
sys.path.insert(0, str(BENCH_DIR.parent / "tests" / "e2e"))
from kadromix_harness import LEVEL_SIZE, level_image as level, pattern  # noqa: E402

SECTIONS = (8, 32768, 23552, 2688, 12000, 26100, 12, 16384, 437, 126, 1935)
STARTS = [sum(SECTIONS[:i]) for i in range(len(SECTIONS))]


def replaced(image, at, data):
    return image[:at] + data + image[at + len(data):]


def few_bytes(a):
    b = bytearray(a)
    for at in (2, STARTS[5] + 77, STARTS[10] + 3):
        b[at] ^= 0x5A
    return bytes(b)


def run_moved(a):
    at, run, shift = STARTS[1] + 500, 1500, 4000
    return replaced(a, at, a[at + run:at + run + shift] + a[at:at + run])


def run_repeated(a):
    at = STARTS[4] + 100
    return replaced(a, at + 200, a[at:at + 200] * 8)


def section_zeroed(a):
    return replaced(a, STARTS[2], bytes(SECTIONS[2]))


MIB = 1 << 20

# Words for text that compresses as prose does: sentences of common words,
# so that new bytes hold repeats a compressor finds and BPS, short of
# whole phrases, does not.
WORDS = ("the of and to in is was that for it with as his on be at by had not are but from or have an they "
         "which one you were her all she there would their we him been has when who will more no if out so "
         "said what up its about into than them can only other new some could time these two may then do "
         "first any my now such like our over man me even most made after also did many before must through "
         "back years where much your way well down should because each just those people how too little "
         "state good very make world still own see men work long get here between both life being under "
         "never day same another know while last might us great old year off come since against go came "
         "right used take three level mission agent city weapon map street building door vehicle guard").split()


def text(seed, size):
    """`size` bytes of sentences made of WORDS, the same for the same seed."""
    pick = random.Random(seed)
    parts, length = [], 0
    while length < size:
        sentence = " ".join(pick.choice(WORDS) for _ in range(pick.randint(4, 18)))
        sentence = sentence[0].upper() + sentence[1:] + pick.choice((". ", ". ", ", ", ".\n"))
        parts.append(sentence)
        length += len(sentence)
    return "".join(parts).encode()[:size]


def random_bytes(seed, size):
    return random.Random(seed).randbytes(size)


def tail_changed(tail, count):
    """The tail with `count` bytes changed, spread evenly over it."""
    out = bytearray(tail)
    for i in range(count):
        out[(i * 2 + 1) * len(out) // (2 * count)] ^= 0xA5
    return bytes(out)


@dataclass
class Row:
    name: str           # "{}" stands for the tail's size in MiB
    pair: Callable      # (base level, tail MiB) -> (original, modded)
    tail_mib: int = 0   # the tail's size, 0 for the rows of one level

    def title(self, mib):
        return self.name.format(mib)


def edit(change):
    return lambda base, _mib: (base, change(base))


ROWS = [
    Row("a few bytes", edit(few_bytes)),
    Row("one section rewritten", edit(lambda a: replaced(a, STARTS[5], pattern(4242, SECTIONS[5])))),
    Row("one section cleared to zeros", edit(section_zeroed)),
    Row("a run moved within a section", edit(run_moved)),
    Row("a run repeated", edit(run_repeated)),
    Row("bytes moved across sections",
        edit(lambda a: replaced(a, STARTS[5] + 1000, a[STARTS[1] + 3000:STARTS[1] + 6000]))),
    Row("sections swapped (2 and 3 parts)", edit(lambda a: replaced(a, STARTS[1], a[STARTS[2]:STARTS[2] + 20000]
                                                                     + a[STARTS[1]:STARTS[1] + 12768]))),
    Row("two unrelated levels", edit(lambda a: level(9))),
    Row("tail of 3000 bytes added", edit(lambda a: few_bytes(a) + pattern(55, 3000))),
    *(Row("unrelated {} MiB tails", lambda a, mib: (a + random_bytes(1, mib * MIB), a + random_bytes(2, mib * MIB)),
          mib) for mib in (1, 4, 16, 64)),
    Row("{} MiB tail, 40 bytes changed",
        lambda a, mib: (a + random_bytes(3, mib * MIB), a + tail_changed(random_bytes(3, mib * MIB), 40)), 16),
    Row("text: section 6 replaced by text", edit(lambda a: replaced(a, STARTS[5], text(6, SECTIONS[5])))),
    Row("text: a level of text", edit(lambda a: text(7, LEVEL_SIZE))),
    Row("text: a {} MiB text tail added", lambda a, mib: (a, a + text(8, mib * MIB)), 4),
]


def build_launcher(folder):
    cc = os.environ.get("CC", "cc")
    launcher = folder / "launch"
    subprocess.run([cc, "-O2", "-o", str(launcher), str(BENCH_DIR / "launch.c")], check=True)
    return launcher


def launch(launcher, argv, cwd):
    done = subprocess.run([str(launcher), "--", *argv], cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
    fields = dict(item.split("=", 1) for item in done.stdout.split() if "=" in item)
    if done.returncode != 0 or fields.get("status") != "ok":
        raise RuntimeError(f"{' '.join(argv)}: {fields.get('status', done.stderr.strip())}")
    return int(fields["wall_ns"]), int(fields["maxrss_kib"])


def check(condition, what):
    if not condition:
        raise RuntimeError(what)


def sizes_row(tool, xdelta3, folder, original, modded):
    (folder / "A.DAT").write_bytes(original)
    (folder / "B.DAT").write_bytes(modded)
    subprocess.run([tool, "--make-patch", "-o", "p.bps", "A.DAT", "B.DAT"], cwd=folder, check=True,
                   stdout=subprocess.DEVNULL)
    ips = subprocess.run([tool, "--make-patch", "-o", "p.ips", "A.DAT", "B.DAT"], cwd=folder,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    subprocess.run([xdelta3, "-e", "-9", "-f", "-s", "A.DAT", "B.DAT", "p.vcdiff"], cwd=folder, check=True)
    for patch in ["p.bps", "p.ips"] if ips else ["p.bps"]:
        (folder / "L.DAT").write_bytes(original)
        subprocess.run([tool, "--apply-patch", patch, "L.DAT"], cwd=folder, check=True, stdout=subprocess.DEVNULL)
        check((folder / "L.DAT").read_bytes() == modded, f"{patch} did not make the modded level")
    subprocess.run([xdelta3, "-d", "-f", "-s", "A.DAT", "p.vcdiff", "X.DAT"], cwd=folder, check=True)
    check((folder / "X.DAT").read_bytes() == modded, "xdelta3 did not make the modded level")
    size = lambda name: (folder / name).stat().st_size
    return size("p.bps"), size("p.ips") if ips else None, size("p.vcdiff")


def median(values):
    return statistics.median(values)


def measure(launcher, folder, tool, xdelta3, original, modded, runs):
    """Medians of the timed rounds; A.DAT, B.DAT, p.bps and p.vcdiff are
    sizes_row's, in the same folder."""
    programs = {
        "make kadromix": [tool, "--make-patch", "-o", "m.bps", "A.DAT", "B.DAT"],
        "make xdelta3": [xdelta3, "-e", "-9", "-f", "-s", "A.DAT", "B.DAT", "m.vcdiff"],
        "apply kadromix": [tool, "--apply-patch", "p.bps", "L.DAT"],
        "apply xdelta3": ["/bin/sh", "-c", f"{xdelta3} -d -f -s A.DAT p.vcdiff X.DAT && sync X.DAT"],
    }
    results = {name: ([], []) for name in programs}
    for round_number in range(runs + 1):
        order = list(programs)
        if round_number % 2:
            order.reverse()
        for name in order:
            (folder / "L.DAT").write_bytes(original)
            for leftover in ("X.DAT",):
                (folder / leftover).unlink(missing_ok=True)
            os.sync()
            wall, rss = launch(launcher, programs[name], folder)
            if name.startswith("apply"):
                out = folder / ("L.DAT" if "kadromix" in name else "X.DAT")
                check(out.read_bytes() == modded, f"{name} made a wrong level")
            if round_number > 0:  # the first round warms the caches
                results[name][0].append(wall)
                results[name][1].append(rss)
    return {name: (median(w) / 1e6, median(r)) for name, (w, r) in results.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("tool")
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--max-tail-mib", type=int, default=None)
    parser.add_argument("--rows", default="")
    parser.add_argument("--xdelta3", default=shutil.which("xdelta3") or "xdelta3")
    parser.add_argument("--work", default=None)
    args = parser.parse_args()
    tool = str(Path(args.tool).resolve())
    if not shutil.which(args.xdelta3):
        print("xdelta3 not found (Debian package xdelta3)", file=sys.stderr)
        return 2
    work = Path(tempfile.mkdtemp(prefix="kadromix-patch-bench-", dir=args.work))
    try:
        launcher = build_launcher(work)
        base = level(0)
        print(f"tool: {tool}")
        print(f"xdelta3: {subprocess.run([args.xdelta3, '-V'], stderr=subprocess.PIPE, text=True).stderr.splitlines()[0]}")
        print()
        print(f"Patch sizes in bytes; whole-process ratios kadromix/xdelta3 of the medians of {args.runs} runs")
        print("(make: --make-patch vs xdelta3 -e -9 -s; apply: --apply-patch vs xdelta3 -d -s + sync OUT)")
        print()
        print(f"| {'edit kind':34} | {'BPS':>6} | {'IPS':>6} | {'xdelta3':>7} | BPS/xd | make time | make RSS "
              f"| apply time | apply RSS |")
        print(f"|{'-' * 36}|{'-' * 8}|{'-' * 8}|{'-' * 9}|{'-' * 8}|{'-' * 11}|{'-' * 10}|{'-' * 12}|{'-' * 11}|")
        absolute = []
        done = set()
        for row in ROWS:
            mib = row.tail_mib if args.max_tail_mib is None else min(row.tail_mib, args.max_tail_mib)
            name = row.title(mib)
            if name in done or args.rows not in name:
                continue
            done.add(name)
            folder = work / "sizes"
            folder.mkdir(exist_ok=True)
            original, modded = row.pair(base, mib)
            bps, ips, vcdiff = sizes_row(tool, args.xdelta3, folder, original, modded)
            m = measure(launcher, folder, tool, args.xdelta3, original, modded, args.runs)
            absolute.append((name, m))
            ratio = lambda form, field: m[f"{form} kadromix"][field] / m[f"{form} xdelta3"][field]
            print(f"| {name:34} | {bps:6d} | {ips if ips is not None else '-':>6} | {vcdiff:7d} | "
                  f"{bps / vcdiff:6.3f} | {ratio('make', 0):9.2f} | {ratio('make', 1):8.2f} | "
                  f"{ratio('apply', 0):10.2f} | {ratio('apply', 1):9.2f} |", flush=True)
        print()
        print("Medians, wall ms / peak RSS KiB:")
        for name, m in absolute:
            print(f"  {name:34} " + "  ".join(f"{key} {m[key][0]:.2f}/{m[key][1]}" for key in m))
    except (RuntimeError, subprocess.CalledProcessError) as error:
        print(f"failed: {error}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
