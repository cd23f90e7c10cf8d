# test_git.py - the git forms with real git in a temporary repository:
# --git-setup run twice (and its refusals), `git diff` and `git log -p` of an
# edited level through the textconv driver (the section header in the hunk,
# the changed hex lines as an independent formatter writes them, a field's
# line with a layout), the text of an unchanged level the same run after run
# and pinned by tests/golden/textconv.txt, and `git merge` through the merge
# driver: edits in different sections, in different fields of one record
# and bit fields of one byte (with a layout), a tail added beside an edit,
# all merging cleanly to the expected bytes; the same byte edited
# differently on both branches (and one field changed in different bytes)
# stopping the merge with the conflict named, `git status` showing it and
# OURS left as it was.
#
# Relies on: git on PATH; a repository of the test's own with HOME pointing
# into the test folder and GIT_CONFIG_NOSYSTEM set, so that no global or
# system config is read or touched; the identity and init.defaultBranch set
# in the test; layouts/demo.ksy of the repository (its units are 16-byte
# records from 0x08: kind u1, then the bits armed b1, damaged b1, team b6,
# then hp u2le, pos.x s2le ...). POSIX only: git for Windows is not here
# (test_windows_git.py runs the forms themselves under wine).
import hashlib
import os
import re
import shutil
import struct
import subprocess
import unittest
import zlib

from kadromix_harness import LEVEL_SIZE, SECTIONS, ToolTestCase, level_image, pattern, tool_path, tool_prefix

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO_LAYOUT = os.path.normpath(os.path.join(HERE, "..", "..", "layouts", "demo.ksy"))
GOLDEN = os.path.normpath(os.path.join(HERE, "..", "golden", "textconv.txt"))
ATTRIBUTES_LINE = "*.[Dd][Aa][Tt] -text diff=kadromix merge=kadromix"
BASE = level_image(0)
UNIT1 = 0x18  # units[1] of demo.ksy


def setUpModule():
    if os.name != "posix" or tool_prefix():
        raise unittest.SkipTest("git for Windows is not here: test_windows_git.py runs the forms under wine")
    if shutil.which("git") is None:
        raise unittest.SkipTest("git is not installed")


def edited(image, offset, data):
    return image[:offset] + data + image[offset + len(data):]


def section_at(offset):
    for row, (name, start, size) in enumerate(SECTIONS):
        if start <= offset < start + size:
            return row, name, start, size
    raise ValueError(offset)


def hex_line(image, row_start, section_start):
    """One line of the text as this test writes it, from the description in
    doc/git.md: file offset, offset in the section, 16 bytes of hex in two
    groups of eight, the bytes as characters."""
    data = image[row_start:row_start + 16]
    cells = ["%02x" % b for b in data] + ["  "] * (16 - len(data))
    chars = "".join(chr(b) if 0x20 <= b < 0x7f else "." for b in data)
    return "0x%05x +0x%04x  %s  %s  |%s|" % (row_start, row_start - section_start, " ".join(cells[:8]),
                                              " ".join(cells[8:]), chars)


def row_of(offset):
    _, _, start, _ = section_at(offset)
    return start + (offset - start) // 16 * 16, start


class GitRepo:
    """A repository in the test folder, git run with an environment of its own."""

    def __init__(self, test, name="repo"):
        self.test = test
        self.path = test.path(name)
        home = test.path("home")
        os.makedirs(home, exist_ok=True)
        os.makedirs(self.path)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("GIT_")}
        self.env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"), GIT_CONFIG_NOSYSTEM="1",
                        LC_ALL="C", GIT_PAGER="cat", PAGER="cat")
        self.git("-c", "init.defaultBranch=main", "init", "-q")
        self.git("config", "user.name", "Kadromix Test")
        self.git("config", "user.email", "test@kadromix.invalid")

    def git(self, *args, check=True):
        run = subprocess.run(["git"] + list(args), cwd=self.path, env=self.env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, timeout=120)
        if check and run.returncode != 0:
            self.test.fail("git %s failed (%d):\n%s%s" % (" ".join(args), run.returncode,
                                                         run.stdout.decode(errors="replace"),
                                                         run.stderr.decode(errors="replace")))
        return run

    def tool(self, *args, env=None):
        merged = dict(self.env)
        merged.update(env or {})
        return subprocess.run([tool_path()] + list(args), cwd=self.path, env=merged, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=120)

    def write(self, name, data):
        with open(os.path.join(self.path, name), "wb") as out:
            out.write(data)

    def read(self, name):
        with open(os.path.join(self.path, name), "rb") as src:
            return src.read()

    def commit(self, message, *names):
        self.git("add", *(names or ["-A"]))
        self.git("commit", "-q", "-m", message)

    def set_up(self, layout=None):
        run = self.tool("--git-setup", *(["-L", layout] if layout else []))
        self.test.assertEqual(run.returncode, 0, run.stderr)
        return run


class SetupTest(ToolTestCase):
    def test_twice_changes_nothing_the_second_time_and_keeps_other_lines(self):
        repo = GitRepo(self)
        # Lines of the user's own, CRLF and no line break at the end.
        repo.write(".gitattributes", b"*.png binary\r\n# notes\r\n*.txt text")
        first = repo.set_up()
        tool = os.path.abspath(tool_path())
        self.assertEqual(first.stdout.decode(),
                         "./.gitattributes: added %s\n"
                         "diff.kadromix.textconv: set to %s --textconv\n"
                         "merge.kadromix.name: set to kadromix level merge\n"
                         "merge.kadromix.driver: set to %s --merge --name %%P %%O %%A %%B\n"
                         ".: set up: git diff shows levels as text, git merge merges them with kadromix\n"
                         % (ATTRIBUTES_LINE, tool, tool))
        self.assertEqual(first.stderr, b"")
        attributes = repo.read(".gitattributes")
        self.assertEqual(attributes, b"*.png binary\r\n# notes\r\n*.txt text\r\n" + ATTRIBUTES_LINE.encode() + b"\r\n")
        self.assertEqual(repo.git("config", "--get", "diff.kadromix.textconv").stdout.decode().strip(),
                         tool + " --textconv")
        # git itself says the drivers apply, in any case of the name.
        attrs = repo.git("check-attr", "diff", "merge", "text", "--", "GAME01.DAT", "Game02.dat").stdout.decode()
        self.assertEqual(attrs, "GAME01.DAT: diff: kadromix\nGAME01.DAT: merge: kadromix\nGAME01.DAT: text: unset\n"
                                "Game02.dat: diff: kadromix\nGame02.dat: merge: kadromix\nGame02.dat: text: unset\n")
        config = repo.read(".git/config")
        second = repo.set_up()
        self.assertIn(b"./.gitattributes: already has ", second.stdout)
        self.assertIn(b"diff.kadromix.textconv: already ", second.stdout)
        self.assertTrue(second.stdout.endswith(b".: nothing changed, it was set up already\n"), second.stdout)
        self.assertEqual(repo.read(".gitattributes"), attributes)
        self.assertEqual(repo.read(".git/config"), config)

    def test_a_changed_driver_is_put_right_and_a_layout_named_by_its_absolute_path(self):
        repo = GitRepo(self)
        repo.git("config", "diff.kadromix.textconv", "old-kadromix --textconv")
        for name in ("demo.ksy", "vehicle.ksy"):
            shutil.copy(os.path.join(os.path.dirname(DEMO_LAYOUT), name), repo.path)
        run = repo.tool("--git-setup", "-L", "demo.ksy", ".")
        self.assertEqual(run.returncode, 0, run.stderr)
        layout = os.path.realpath(os.path.join(repo.path, "demo.ksy"))
        self.assertIn(("diff.kadromix.textconv: was old-kadromix --textconv, now %s --textconv -L %s\n"
                       % (os.path.abspath(tool_path()), layout)).encode(), run.stdout)
        self.assertEqual(repo.git("config", "--get-all", "diff.kadromix.textconv").stdout.decode().count("\n"), 1)

    def test_refusals(self):
        repo = GitRepo(self)
        plain = self.path("plain")
        os.makedirs(plain)
        cases = [
            ("a folder in no repository", [plain], None,
             "kadromix: %s: not in the work tree of a git repository (git: fatal: not a git repository" % plain),
            ("the .git folder", [os.path.join(repo.path, ".git")], None,
             "kadromix: %s: not in the work tree of a git repository; nothing was set up"
             % os.path.join(repo.path, ".git")),
            ("no git", [repo.path], {"PATH": self.path("nothing-here")},
             "kadromix: git: cannot run it: it is not installed or not on PATH; --git-setup needs git"),
        ]
        for name, operands, env, message in cases:
            with self.subTest(name):
                run = repo.tool("--git-setup", *operands, env=env)
                self.assertEqual(run.returncode, 1, run.stdout)
                self.assertIn(message, run.stderr.decode())
                self.assertEqual(run.stdout, b"")
        self.assertFalse(os.path.exists(os.path.join(repo.path, ".gitattributes")))
        self.assertFalse(os.path.exists(os.path.join(plain, ".gitattributes")))


class DiffTest(ToolTestCase):
    def test_git_diff_and_log_show_the_section_header_and_the_changed_lines(self):
        repo = GitRepo(self)
        repo.set_up()
        repo.write("GAME01.DAT", BASE)
        repo.commit("original")
        offset = SECTIONS[2][1] + 0x1c38 + 8  # section 3
        modded = edited(BASE, offset, b"XY")
        repo.write("GAME01.DAT", modded)
        diff = repo.git("diff").stdout.decode()
        row, start = row_of(offset)
        self.assertIn("@@ section 3 (expr03.dat) 0x08008..0x0dc07\n", re.sub(r"@@ [-+0-9, ]+ @@ ", "@@ ", diff))
        changed = [line for line in diff.splitlines() if line[:1] in "+-" and not line.startswith(("+++", "---"))]
        self.assertEqual(changed, ["-" + hex_line(BASE, row, start), "+" + hex_line(modded, row, start)])
        repo.commit("XY in section 3")
        log = repo.git("log", "-p", "-1").stdout.decode()
        self.assertIn("-" + hex_line(BASE, row, start) + "\n", log)
        self.assertIn("+" + hex_line(modded, row, start) + "\n", log)
        self.assertNotIn("Binary files", log)

    def test_with_a_layout_a_changed_field_is_its_line(self):
        repo = GitRepo(self)
        shutil.copy(DEMO_LAYOUT, self.path())
        shutil.copy(os.path.join(os.path.dirname(DEMO_LAYOUT), "vehicle.ksy"), self.path())
        repo.set_up(self.path("demo.ksy"))
        repo.write("GAME01.DAT", BASE)
        repo.commit("original")
        hp = UNIT1 + 2
        before = struct.unpack_from("<H", BASE, hp)[0]
        repo.write("GAME01.DAT", edited(BASE, hp, struct.pack("<H", 100)))
        diff = repo.git("diff").stdout.decode()
        changed = [line for line in diff.splitlines() if line[:1] in "+-" and not line.startswith(("+++", "---"))]
        self.assertEqual(changed, ["-0x0001a +0x0012  units[1].hp = %d" % before, "+0x0001a +0x0012  units[1].hp = 100"])
        self.assertIn(" section 2 (expr02.dat) 0x00008..0x08007\n", diff)

    def test_the_text_of_an_unchanged_level_is_the_same_every_run_and_as_pinned(self):
        cases = golden_cases(self)
        expected = read_golden()
        for name, args in cases:
            with self.subTest(name):
                first = subprocess.run([tool_path(), "--textconv"] + args, stdout=subprocess.PIPE, cwd=self.dir)
                second = subprocess.run([tool_path(), "--textconv"] + args, stdout=subprocess.PIPE, cwd=self.dir)
                self.assertEqual(first.returncode, 0)
                self.assertEqual(first.stdout, second.stdout)
                digest, excerpt = expected[name]
                text = first.stdout.decode("ascii")
                self.assertIn(excerpt, text)
                self.assertEqual(hashlib.sha256(first.stdout).hexdigest(), digest,
                                 "the text of %s changed: a change of the format needs a note in CHANGELOG.md "
                                 "and the golden file written again (KADROMIX_WRITE_GOLDEN=1)" % name)


    def test_a_long_tail_is_one_line_per_block_with_its_crc32(self):
        tail = pattern(32, (1 << 20) + 100000)
        self.write("LONGTAIL.DAT", BASE + tail)
        run = subprocess.run([tool_path(), "--textconv", "LONGTAIL.DAT"], stdout=subprocess.PIPE, cwd=self.dir)
        self.assertEqual(run.returncode, 0)
        lines = run.stdout.decode().splitlines()
        start = lines.index("tail 0x01c52a..0x%06x: %d bytes past the level, in blocks of 65536 bytes with their CRC-32"
                            % (LEVEL_SIZE + len(tail) - 1, len(tail)))
        expected = ["0x%06x +0x%06x  %d bytes, CRC-32 %08x" % (LEVEL_SIZE + at, at, len(tail[at:at + 65536]),
                                                                zlib.crc32(tail[at:at + 65536]))
                    for at in range(0, len(tail), 65536)]
        self.assertEqual(lines[start + 1:], expected)


# ---- The pinned text -----------------------------------------------------------------
# tests/golden/textconv.txt holds, per case, the SHA-256 of the whole text and
# an excerpt a reader can look at. KADROMIX_WRITE_GOLDEN=1 writes it again.

GOLDEN_EXCERPT_LINES = 24


def golden_cases(test):
    test.write("LEVEL.DAT", BASE)
    test.write("TAIL.DAT", BASE + pattern(31, 3000))
    test.write("LONGTAIL.DAT", BASE + pattern(32, (1 << 20) + 100000))
    test.write("SHORT.DAT", pattern(33, 40))
    test.write("EMPTY.DAT", b"")
    return [
        ("level", ["LEVEL.DAT"]),
        ("tail", ["TAIL.DAT"]),
        ("tail in blocks", ["LONGTAIL.DAT"]),
        ("not a level", ["SHORT.DAT"]),
        ("empty file", ["EMPTY.DAT"]),
        ("layout", ["-L", DEMO_LAYOUT, "LEVEL.DAT"]),
    ]


def excerpt_of(name, text):
    lines = text.splitlines(keepends=True)
    if name == "tail":
        start = next(i for i, line in enumerate(lines) if line.startswith("tail "))
        return "".join(lines[start - 2:start + 4])
    if name == "tail in blocks":
        return "".join(lines[-(GOLDEN_EXCERPT_LINES // 2):])
    return "".join(lines[:GOLDEN_EXCERPT_LINES])


def read_golden():
    cases = {}
    name = None
    with open(GOLDEN, encoding="ascii") as src:
        for line in src:
            match = re.match(r"^== (.+): sha256 ([0-9a-f]{64})$", line.rstrip("\n"))
            if match:
                name = match.group(1)
                cases[name] = [match.group(2), ""]
            elif name is not None and not line.startswith("#"):
                cases[name][1] += line
    return cases


class GoldenWriter(ToolTestCase):
    @unittest.skipUnless(os.environ.get("KADROMIX_WRITE_GOLDEN"), "set KADROMIX_WRITE_GOLDEN=1 to write it again")
    def test_write(self):
        out = ["# textconv.txt - the text of --textconv pinned: per case the SHA-256 of the whole\n",
               "# text, then the first lines of it (for a tail, the lines around its start; in\n",
               "# blocks, the last lines). Written by KADROMIX_WRITE_GOLDEN=1 (test_git.py).\n"]
        for name, args in golden_cases(self):
            run = subprocess.run([tool_path(), "--textconv"] + args, stdout=subprocess.PIPE, cwd=self.dir, check=True)
            out.append("== %s: sha256 %s\n" % (name, hashlib.sha256(run.stdout).hexdigest()))
            out.append(excerpt_of(name, run.stdout.decode("ascii")))
        with open(GOLDEN, "w", encoding="ascii") as dst:
            dst.writelines(out)


class MergeTest(ToolTestCase):
    def branches(self, ours_edits, theirs_edits, layout=None, base=BASE):
        """A repository with the base on main, `ours` and `theirs` branched
        from it with their edits, and `ours` checked out."""
        repo = GitRepo(self)
        if layout:
            shutil.copy(DEMO_LAYOUT, self.path())
            shutil.copy(os.path.join(os.path.dirname(DEMO_LAYOUT), "vehicle.ksy"), self.path())
            repo.set_up(self.path("demo.ksy"))
        else:
            repo.set_up()
        repo.write("GAME01.DAT", base)
        repo.commit("original")
        images = {}
        for branch, edits in (("theirs", theirs_edits), ("ours", ours_edits)):
            repo.git("checkout", "-q", "-b", branch, "main")
            image = base
            for edit in edits:
                image = edit(image)
            repo.write("GAME01.DAT", image)
            repo.commit(branch)
            images[branch] = image
        return repo, images

    def test_clean_merges_give_the_expected_bytes(self):
        hp, x, flags = UNIT1 + 2, UNIT1 + 4, UNIT1 + 1
        tail = pattern(41, 5000)
        cases = [
            # name, ours' edits, theirs' edits, layout, the merged level
            ("different sections", [lambda a: edited(a, 100, b"AA")], [lambda a: edited(a, 60000, b"BB")], False,
             edited(edited(BASE, 100, b"AA"), 60000, b"BB")),
            ("different fields of one record", [lambda a: edited(a, hp, struct.pack("<H", 100))],
             [lambda a: edited(a, x, struct.pack("<h", -5))], True,
             edited(edited(BASE, hp, struct.pack("<H", 100)), x, struct.pack("<h", -5))),
            # units[1].armed is the top bit of its byte, .damaged the next one.
            ("two flags of one byte", [lambda a: edited(a, flags, bytes([a[flags] ^ 0x80]))],
             [lambda a: edited(a, flags, bytes([a[flags] ^ 0x40]))], True,
             edited(BASE, flags, bytes([BASE[flags] ^ 0xC0]))),
            ("a tail added beside an edit", [lambda a: edited(a, 70000, b"C")], [lambda a: a + tail], False,
             edited(BASE, 70000, b"C") + tail),
            ("the same edit on both sides", [lambda a: edited(a, 5, b"S")], [lambda a: edited(a, 5, b"S")], False,
             edited(BASE, 5, b"S")),
        ]
        for name, ours, theirs, layout, expected in cases:
            with self.subTest(name):
                repo, _ = self.branches(ours, theirs, layout)
                merged = repo.git("merge", "--no-edit", "theirs", check=False)
                self.assertEqual(merged.returncode, 0, merged.stdout + merged.stderr)
                self.assertEqual(repo.read("GAME01.DAT"), expected)
                self.assertEqual(repo.git("status", "--porcelain").stdout, b"")
                shutil.rmtree(repo.path)

    def test_conflicts_stop_the_merge_and_leave_ours(self):
        hp = UNIT1 + 2
        cases = [
            ("one byte edited differently", [lambda a: edited(a, 100, b"C")], [lambda a: edited(a, 100, b"D")], None,
             "section 2 (expr02.dat): conflict at 0x00064..0x00064 (0x005c..0x005c in the section): "
             "1 byte changed differently in ours and theirs\n"),
            # Each side changed another byte of one u2: bytes alone would merge
            # them into a number neither wrote.
            ("one field, different bytes", [lambda a: edited(a, hp, b"\x01")], [lambda a: edited(a, hp + 1, b"\x02")],
             DEMO_LAYOUT, "section 2 (expr02.dat): conflict in units[1].hp at 0x0001a..0x0001b "
             "(0x0012..0x0013 in the section): %d in the base, %d in ours, %d in theirs\n"
             % (struct.unpack_from("<H", BASE, hp)[0], struct.unpack_from("<H", edited(BASE, hp, b"\x01"), hp)[0],
                struct.unpack_from("<H", edited(BASE, hp + 1, b"\x02"), hp)[0])),
        ]
        for name, ours, theirs, layout, line in cases:
            with self.subTest(name):
                repo, images = self.branches(ours, theirs, layout)
                merged = repo.git("merge", "--no-edit", "theirs", check=False)
                self.assertEqual(merged.returncode, 1, merged.stdout + merged.stderr)
                out = merged.stdout.decode()
                self.assertIn(line, out)
                self.assertIn("CONFLICT (content): Merge conflict in GAME01.DAT", out)
                self.assertIn("kadromix: GAME01.DAT: not merged: 1 conflict", merged.stderr.decode())
                self.assertEqual(repo.git("status", "--porcelain").stdout, b"UU GAME01.DAT\n")
                self.assertEqual(repo.read("GAME01.DAT"), images["ours"])
                shutil.rmtree(repo.path)


if __name__ == "__main__":
    unittest.main()
