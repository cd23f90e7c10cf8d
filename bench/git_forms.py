#!/usr/bin/env python3
"""git_forms.py - whole-process benchmark of the git forms beside what they
are measured against, in one run, alternating:

    python3 bench/git_forms.py TOOL [--runs N] [--work DIR]

  textconv  `TOOL --textconv LEVEL` against `xxd LEVEL`, both to /dev/null:
            the text git reads for a diff, beside the hex dump a user would
            make by hand (aim: at most 1.0x xxd's time)
  merge     `TOOL --merge BASE OURS THEIRS` of three levels that changed in
            different sections, against `TOOL --import -C DIR LEVEL` of one
            level from its eleven section files (aim: at most 1.2x)

Reports the median wall time of each and the ratio. Nothing here is a timed
assertion: the exit status is 1 only when a run fails or leaves the wrong
bytes (the merged level and the imported level are checked after each run),
2 for a usage problem. Before each run the files it rewrites are put back,
outside the timing.

Facts relied on: xxd is on PATH (Debian: xxd, or vim's); the tool's
--import reads expr01.dat .. expr11.dat from -C DIR.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

LEVEL_SIZE = 116010
SECTIONS = ((8, 32768, 23552, 2688, 12000, 26100, 12, 16384, 437, 126, 1935))


def level(seed):
    state = seed
    out = bytearray(LEVEL_SIZE)
    for i in range(LEVEL_SIZE):
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = state >> 16 & 0xFF
    return bytes(out)


def edited(image, offset, data):
    return image[:offset] + data + image[offset + len(data):]


def timed(command, cwd):
    started = time.perf_counter()
    run = subprocess.run(command, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - started
    if run.returncode != 0:
        sys.exit("failed (%d): %s\n%s" % (run.returncode, " ".join(command), run.stderr.decode(errors="replace")))
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("tool")
    parser.add_argument("--runs", type=int, default=31)
    parser.add_argument("--work", default=None)
    args = parser.parse_args()
    tool = os.path.abspath(args.tool)
    if shutil.which("xxd") is None:
        print("xxd is not installed (Debian: xxd)", file=sys.stderr)
        return 2
    work = tempfile.mkdtemp(prefix="kadromix-bench-git-", dir=args.work)
    try:
        base = level(1)
        ours = edited(base, 100, b"ours")
        theirs = edited(base, 60000, b"theirs")
        merged = edited(ours, 60000, b"theirs")
        with open(os.path.join(work, "BASE.DAT"), "wb") as out:
            out.write(base)
        with open(os.path.join(work, "THEIRS.DAT"), "wb") as out:
            out.write(theirs)
        sections = os.path.join(work, "sections")
        os.mkdir(sections)
        imported = level(2)
        at = 0
        for number, size in enumerate(SECTIONS, 1):
            with open(os.path.join(sections, "expr%02d.dat" % number), "wb") as out:
                out.write(imported[at:at + size])
            at += size

        def put(name, data):
            with open(os.path.join(work, name), "wb") as out:
                out.write(data)

        def check(name, data):
            with open(os.path.join(work, name), "rb") as src:
                if src.read() != data:
                    sys.exit("wrong bytes in %s after a run" % name)

        cases = {
            "textconv": ([tool, "--textconv", "BASE.DAT"], None, None),
            "xxd": (["xxd", "BASE.DAT"], None, None),
            "merge": ([tool, "--merge", "BASE.DAT", "OURS.DAT", "THEIRS.DAT"], ("OURS.DAT", ours),
                      ("OURS.DAT", merged)),
            "import": ([tool, "--import", "-C", "sections", "LEVEL.DAT"], ("LEVEL.DAT", base),
                       ("LEVEL.DAT", imported)),
        }
        times = {name: [] for name in cases}
        names = list(cases)
        for round_number in range(args.runs + 1):  # the first round warms up
            order = names[round_number % len(names):] + names[:round_number % len(names)]
            for name in order:
                command, before, after = cases[name]
                if before:
                    put(*before)
                os.sync()
                elapsed = timed(command, work)
                if after:
                    check(*after)
                if round_number > 0:
                    times[name].append(elapsed)
        median = {name: statistics.median(values) for name, values in times.items()}
        print("| case | kadromix | against | kadromix / against | runs |")
        print("|---|---|---|---|---|")
        print("| `--textconv` of a level | %.2f ms | `xxd`: %.2f ms | %.2f | %d |"
              % (median["textconv"] * 1e3, median["xxd"] * 1e3, median["textconv"] / median["xxd"], args.runs))
        print("| `--merge` of three levels | %.2f ms | one `--import`: %.2f ms | %.2f | %d |"
              % (median["merge"] * 1e3, median["import"] * 1e3, median["merge"] / median["import"], args.runs))
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
