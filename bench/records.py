#!/usr/bin/env python3
"""records.py - the records forms against their yardsticks, whole processes
timed side by side in one run:

    python3 bench/records.py TOOL [--runs N] [--levels N] [--work DIR]

  fields  TOOL --fields --json -L LAYOUT L01.DAT ... (a layout of 5,000 leaf
          fields, 500 records of ten) beside the parser the Kaitai Struct
          compiler generates from the same layout (debug mode, which keeps
          the positions) dumping the same fields as JSON Lines under
          Node.js (bench/kaitai_dump.mjs); aim: at most 0.5x its time
  set     TOOL --set units[3].hp=V -L LAYOUT on the levels beside
          TOOL --import -s 2 -C DIR on the same levels (one section file
          each), both rewriting every level safely; aim: at most 1.1x

Medians of N runs (default 11) of the wall time and the child's peak RSS
(ru_maxrss, KiB) after one warm-up round, the programs alternating, and
their ratios. Nothing is a timed assertion: the exit status is 1 only when
a program fails or leaves wrong files (the first dump of each side is
compared field by field, every level is checked after every write), 2 for a
usage or setup problem.

Facts relied on: children are started by bench/launch.c (built here with cc
-O2), since a child forked by Python reports Python's own peak RSS; the
Kaitai compiler and runtime come from the project's node_modules (npm ci);
every run finds the levels as just written and synced (os.sync()), so no
run pays for another's dirty pages.
"""

import argparse
import json
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
ROOT = BENCH_DIR.parent
LEVEL_SIZE = 116010
SECTION2 = (8, 32768)
RECORDS = 500
LAYOUT = """\
meta:
  id: bench_level
  endian: le
seq:
  - id: units
    type: unit
    repeat: expr
    repeat-expr: %d
types:
  unit:
    seq:
      - id: kind
        type: u1
        enum: kinds
      - id: flags
        type: b3
      - id: team
        type: b5
      - id: hp
        type: u2
      - id: x
        type: s4
      - id: speed
        type: f4
      - id: name
        type: strz
        size: 6
        encoding: ASCII
      - id: tag
        size: 4
      - id: score
        type: u8
      - id: rank
        type: u1
enums:
  kinds:
    0: none
    1: car
    2: train
""" % RECORDS
UNIT_SIZE = 31
HP_AT = 2  # in a unit


class Failed(Exception):
    pass


def build_launcher(folder):
    launcher = folder / "launch"
    subprocess.run([os.environ.get("CC", "cc"), "-O2", "-o", str(launcher), str(BENCH_DIR / "launch.c")], check=True)
    return launcher


def launch(launcher, argv, cwd, out):
    done = subprocess.run([str(launcher), "-o", str(out), "--", *argv], cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
    fields = dict(item.split("=", 1) for item in done.stdout.split() if "=" in item)
    if done.returncode != 0 or fields.get("status") != "ok":
        raise Failed(f"{' '.join(map(str, argv[:4]))} ...: {fields.get('status', done.stderr.strip())}")
    return int(fields["wall_ns"]), int(fields["maxrss_kib"])


def compile_layout(work):
    """The generated parser's folder and its top class."""
    script = """
        const compiler = require('kaitai-struct-compiler');
        const YAML = require('yaml');
        const fs = require('fs');
        const path = require('path');
        const [layout, out] = process.argv.slice(1);
        compiler.compile('javascript', YAML.parse(fs.readFileSync(layout, 'utf8')), null, true).then((files) => {
            for (const [name, code] of Object.entries(files)) fs.writeFileSync(path.join(out, name), code);
        }).catch((e) => { console.error(e); process.exit(1); });
    """
    generated = work / "generated"
    generated.mkdir()
    subprocess.run(["node", "-e", script, str(work / "bench.ksy"), str(generated)], check=True,
                   env=dict(os.environ, NODE_PATH=str(ROOT / "node_modules")))
    (generated / "node_modules").mkdir()
    (generated / "node_modules" / "kaitai-struct").symlink_to(ROOT / "node_modules" / "kaitai-struct")
    return generated, "BenchLevel"


def write_synced(path, data):
    with open(path, "wb") as out:
        out.write(data)
        out.flush()
        os.fsync(out.fileno())


def json_records(path):
    with open(path, encoding="utf-8") as src:
        return [json.loads(line) for line in src if line.strip()]


def check_dumps(tool_out, kaitai_out, levels):
    """The two dumps hold the same fields at the same places."""
    ours = json_records(tool_out)
    theirs = json_records(kaitai_out)
    if len(ours) != len(theirs) or len(ours) != levels * RECORDS * 10:
        raise Failed(f"{len(ours)} records from the tool, {len(theirs)} from Kaitai's parser")
    for a, b in zip(ours, theirs):
        # Kaitai's parser says a bit field starts after a byte it read part of.
        place = ("offset", "offset_in_section") if "bit" not in a else ()
        if (a["level"], a["path"], a["section"]) + tuple(a[k] for k in place) != \
                (b["level"], b["path"], b["section"]) + tuple(b[k] for k in place):
            raise Failed(f"the dumps part at {a['path']} of {a['level']}: {a} and {b}")
        if a["type"] in ("u2le", "s4le", "u1") and "enum" not in a and a["value"] != b["value"]:
            raise Failed(f"{a['level']} {a['path']}: {a['value']} and {b['value']}")


def median(values):
    return statistics.median(values)


def measure(launcher, work, programs, setup, verify, runs):
    results = {name: ([], []) for name in programs}
    for round_number in range(runs + 1):
        order = list(programs)
        if round_number % 2:
            order.reverse()
        for name in order:
            setup(name)
            os.sync()
            wall, rss = launch(launcher, programs[name], work, work / f"{name.replace(' ', '_')}.out")
            verify(name, round_number)
            if round_number > 0:  # the first round warms the caches
                results[name][0].append(wall)
                results[name][1].append(rss)
    return {name: (median(w) / 1e6, median(r)) for name, (w, r) in results.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("tool")
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--levels", type=int, default=50)
    parser.add_argument("--work", default=None)
    args = parser.parse_args()
    tool = str(Path(args.tool).resolve())
    if shutil.which("node") is None or not (ROOT / "node_modules" / "kaitai-struct-compiler").is_dir():
        print("needs Node.js and the project's npm packages (npm ci)", file=sys.stderr)
        return 2
    work = Path(tempfile.mkdtemp(prefix="kadromix-records-bench-", dir=args.work))
    try:
        launcher = build_launcher(work)
        (work / "bench.ksy").write_text(LAYOUT)
        generated, top = compile_layout(work)
        names = [f"L{n:02d}.DAT" for n in range(1, args.levels + 1)]
        images = {name: random.Random(n).randbytes(LEVEL_SIZE) for n, name in enumerate(names)}
        for name in names:
            write_synced(work / name, images[name])

        # ---- fields ----
        fields = {
            "kadromix --fields --json": [tool, "--fields", "--json", "-L", "bench.ksy", *names],
            "Kaitai parser, Node.js": [shutil.which("node"), str(BENCH_DIR / "kaitai_dump.mjs"), str(generated), top, *names],
        }

        def check_fields(name, round_number):
            if round_number == 0 and name == "Kaitai parser, Node.js":
                check_dumps(work / "kadromix_--fields_--json.out", work / "Kaitai_parser,_Node.js.out", args.levels)

        fields_result = measure(launcher, work, fields, lambda name: None, check_fields, args.runs)

        # ---- set beside import ----
        hp = {name: struct.unpack_from("<H", images[name], 3 * UNIT_SIZE + HP_AT)[0] for name in names}
        new_hp = next(v for v in range(1, 65536) if v not in hp.values())
        section = {}
        for name in names:
            folder = work / "sections" / name[:-4]
            folder.mkdir(parents=True)
            piece = bytearray(images[name][SECTION2[0]:SECTION2[0] + SECTION2[1]])
            piece[100] ^= 0xFF
            section[name] = bytes(piece)
            write_synced(folder / "expr02.dat", section[name])
        writes = {
            "kadromix --set": [tool, "--set", f"units[3].hp={new_hp}", "-L", "bench.ksy", "-q", *names],
            "kadromix --import -s 2": [tool, "--import", "-s", "2", "-C", "sections", "-q", *names],
        }

        def put_back(_name):
            for name in names:
                write_synced(work / name, images[name])

        def check_written(name, _round):
            for level in names:
                data = (work / level).read_bytes()
                if name == "kadromix --set":
                    at = 3 * UNIT_SIZE + HP_AT
                    want = images[level][:at] + struct.pack("<H", new_hp) + images[level][at + 2:]
                else:
                    want = images[level][:SECTION2[0]] + section[level] + images[level][sum(SECTION2):]
                if data != want:
                    raise Failed(f"{name} left {level} other than it should be")

        writes_result = measure(launcher, work, writes, put_back, check_written, args.runs)

        print(f"tool: {tool}; {args.levels} levels, a layout of {RECORDS * 10} leaf fields; medians of {args.runs} runs")
        print()
        print("| case | comparison | time | peak RSS |")
        print("|---|---|---|---|")
        for title, result, (a, b) in (
                ("`--fields --json` of the levels", fields_result, tuple(fields)),
                ("`--set` of one field in the levels", writes_result, tuple(writes))):
            print(f"| {title} | {a} / {b} | {result[a][0] / result[b][0]:.2f}x | {result[a][1] / result[b][1]:.2f}x |")
        print()
        print("Medians, wall ms / peak RSS KiB:")
        for result in (fields_result, writes_result):
            for name, (wall, rss) in result.items():
                print(f"  {name:28} {wall:9.2f} / {rss}")
    except (Failed, subprocess.CalledProcessError) as error:
        print(f"failed: {error}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
