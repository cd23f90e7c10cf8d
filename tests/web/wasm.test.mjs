// wasm.test.mjs - the WebAssembly module's entry points under Node.js,
// case by case against the native kadromix: where the page's build differs
// from the tool's (no zlib, a 32-bit size_t, numbers crossing into
// JavaScript) a fault would show here first, and here the widths and sizes
// a browser's canvas or file picker would not reach can be tried.
//
// Facts relied on: build/web/site/kadromix.js is the very file the page
// loads (built for web and node), web/layout_tree.js the very converter it
// runs on the npm yaml library's trees; support.mjs runs the native tool
// and the native fields forms (nativeFields, nativeSet).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
    DEMO_MAKER, LEVEL_FILE_SIZE, ROOT, SECTIONS, SITE, checkFieldsTools, checkNativeTool, native, nativeFields, nativeSet,
    readBmp8, scratchDir, seededBytes,
} from './support.mjs';

let kx;
const work = scratchDir('wasm');

function inModule(bytes) {
    const pointer = kx._kx_alloc(bytes.length);
    kx.HEAPU8.set(bytes, pointer);
    return pointer;
}

function string(text) {
    const size = kx.lengthBytesUTF8(text) + 1;
    const pointer = kx._kx_alloc(size);
    kx.stringToUTF8(text, pointer, size);
    return pointer;
}

// Calls use(textPointer, size) and gives [result, text].
function withText(use) {
    const pointer = kx._kx_alloc(4096);
    try {
        return [use(pointer, 4096), kx.UTF8ToString(pointer)];
    } finally {
        kx._kx_free(pointer);
    }
}

function writeLevel(name, bytes) {
    const file = path.join(work, name);
    fs.writeFileSync(file, bytes);
    return file;
}

const LEVELS = {
    zeros: new Uint8Array(LEVEL_FILE_SIZE),
    ones: new Uint8Array(LEVEL_FILE_SIZE).fill(0xff),
    ramp: Uint8Array.from({ length: LEVEL_FILE_SIZE }, (_, i) => (i * 7) & 0xff),
    seeded: seededBytes(7, LEVEL_FILE_SIZE),
};

before(async () => {
    checkNativeTool();
    checkFieldsTools();
    const require = createRequire(import.meta.url);
    kx = await require(path.join(SITE, 'kadromix.js'))();
});

after(() => fs.rmSync(work, { recursive: true, force: true }));

describe('CRC-32s: the table form of the web build equals zlib\'s of the tool', () => {
    for (const [name, bytes] of Object.entries(LEVELS)) {
        test(name, () => {
            const listed = native(['--list', writeLevel(`${name}.dat`, bytes)]).stdout.split('\n')
                .filter((line) => /^\s+\d+\s+expr/.test(line)).map((line) => line.trim().split(/\s+/)[4]);
            const image = inModule(bytes);
            const crcs = kx._kx_alloc(44);
            kx._kx_section_crcs(image, crcs);
            const ours = Array.from(new Uint32Array(kx.HEAPU8.buffer, crcs, 11), (crc) => crc.toString(16).padStart(8, '0'));
            kx._kx_free(image);
            kx._kx_free(crcs);
            assert.deepEqual(ours, listed);
        });
    }
});

describe('the map at widths the page\'s canvas cannot draw equals --map\'s, and the offsets point at its bytes', () => {
    const level = LEVELS.seeded;
    const other = level.slice();
    for (const offset of [0, 9, 40000, 97120, LEVEL_FILE_SIZE - 1]) {
        other[offset] ^= 0x81;
    }
    const levelFile = writeLevel('map-level.dat', level);
    const otherFile = writeLevel('map-other.dat', other);
    for (const width of [1, 3, 255, 256, 4096, 65536]) {
        test(`width ${width}`, () => {
            const bmpFile = path.join(work, `map-${width}.bmp`);
            native(['--map', '-w', String(width), '-o', bmpFile, levelFile, otherFile]);
            const bmp = readBmp8(bmpFile);
            const height = kx._kx_map_height(width);
            assert.deepEqual([width, height], [bmp.width, bmp.height]);
            const a = inModule(level);
            const b = inModule(other);
            const pixels = kx._kx_alloc(width * height);
            const palette = kx._kx_alloc(768);
            assert.equal(kx._kx_draw_map(a, b, width, pixels), 1);
            kx._kx_map_palette(palette);
            const indices = kx.HEAPU8.slice(pixels, pixels + width * height);
            assert.ok(Buffer.from(kx.HEAPU8.subarray(palette, palette + 768)).equals(Buffer.from(bmp.palette)), 'palette');
            assert.ok(Buffer.from(indices).equals(Buffer.from(bmp.indices)), 'indices');
            // Every pixel: a byte of the level exactly where the map draws
            // one, that byte's grey or ramp colour, in the section it names.
            let bytesSeen = 0;
            for (let y = 0; y < height; ++y) {
                for (let x = 0; x < width; ++x) {
                    const offset = kx._kx_map_offset_at(width, x, y);
                    const index = indices[y * width + x];
                    if (offset < 0) {
                        assert.ok(index === 254 || index === 255, `${x},${y} is a band or unused, not ${index}`);
                        continue;
                    }
                    ++bytesSeen;
                    const row = kx._kx_section_at_offset(offset);
                    assert.ok(offset >= SECTIONS[row].offset && offset < SECTIONS[row].offset + SECTIONS[row].size);
                    const expected = level[offset] !== other[offset] ? 128 + Math.floor(level[offset] * 126 / 256) : level[offset] >> 1;
                    if (index !== expected) {
                        assert.fail(`${x},${y} (offset ${offset}) has index ${index}, not ${expected}`);
                    }
                }
            }
            assert.equal(bytesSeen, LEVEL_FILE_SIZE);
            [a, b, pixels, palette].forEach((pointer) => kx._kx_free(pointer));
        });
    }

    test('widths --map refuses are refused, and points off the map are no byte', () => {
        for (const width of [0, -1, 65537, 2 ** 31 - 1]) {
            assert.equal(kx._kx_map_height(width), 0, `height at ${width}`);
            assert.equal(kx._kx_draw_map(0, 0, width, 0), 0, `drawing at ${width}`);
            assert.equal(kx._kx_map_offset_at(width, 0, 1), -1);
        }
        for (const [x, y] of [[-1, 1], [256, 1], [0, -1], [0, kx._kx_map_height(256)]]) {
            assert.equal(kx._kx_map_offset_at(256, x, y), -1, `${x},${y}`);
        }
    });
});

describe('section files: the import rule and its report lines are --import\'s', () => {
    const level = LEVELS.seeded;
    const cases = [
        ['an empty file', 'expr01.dat', () => new Uint8Array(0)],
        ['one byte', 'expr01.dat', () => Uint8Array.of(level[0] ^ 1)],
        ['exact and changed', 'expr07.dat', () => seededBytes(70, 12)],
        ['exact and unchanged', 'expr07.dat', () => level.slice(SECTIONS[6].offset, SECTIONS[6].offset + 12)],
        ['one byte too long', 'expr10.dat', () => seededBytes(100, 127)],
        ['much too long', 'expr02.dat', () => seededBytes(20, 0x8000 + 1000)],
        ['the last section, short', 'expr11.dat', () => seededBytes(110, 1000)],
    ];
    for (const [what, name, make] of cases) {
        test(what, () => {
            const data = make();
            const folder = scratchDir('import');
            const levelFile = path.join(folder, 'LEVEL.DAT');
            fs.writeFileSync(levelFile, level);
            fs.mkdirSync(path.join(folder, 's'));
            fs.writeFileSync(path.join(folder, 's', name), data);
            const said = native(['--import', levelFile], { cwd: path.join(folder, 's') }).stdout.split('\n')
                .find((line) => line.startsWith(name + ':'));
            const image = inModule(level);
            const nameIn = string(name);
            const wanted = kx._kx_section_bytes_wanted(nameIn, data.length);
            assert.equal(wanted, Math.min(data.length, SECTIONS[Number(name.slice(4, 6)) - 1].size));
            const dataIn = inModule(data.subarray(0, wanted));
            const [changed, line] = withText((text, size) => kx._kx_import_section(image, nameIn, data.length, dataIn, wanted, text, size));
            assert.equal(line, said);
            const expected = fs.readFileSync(levelFile);
            assert.ok(Buffer.from(kx.HEAPU8.subarray(image, image + LEVEL_FILE_SIZE)).equals(expected), 'the image is --import\'s');
            assert.equal(changed, expected.reduce((n, byte, i) => n + (byte !== level[i] ? 1 : 0), 0));
            [image, nameIn, dataIn].forEach((pointer) => kx._kx_free(pointer));
            fs.rmSync(folder, { recursive: true });
        });
    }

    test('names that are no section file\'s leave the image alone', () => {
        for (const name of ['EXPR01.DAT', 'expr1.dat', 'expr12.dat', 'expr00.dat', 'expr01.dat ', 'dir/expr01.dat', '']) {
            const image = inModule(level);
            const nameIn = string(name);
            const data = inModule(new Uint8Array(8));
            assert.equal(kx._kx_section_bytes_wanted(nameIn, 8), -1, name);
            const [changed, line] = withText((text, size) => kx._kx_import_section(image, nameIn, 8, data, 8, text, size));
            assert.equal(changed, -1, name);
            assert.ok(line.startsWith(`${name}: not a section file`), line);
            assert.ok(Buffer.from(kx.HEAPU8.subarray(image, image + LEVEL_FILE_SIZE)).equals(Buffer.from(level)));
            [image, nameIn, data].forEach((pointer) => kx._kx_free(pointer));
        }
    });
});

describe('level sizes: refused as --list refuses them, tails counted past 4 GiB', () => {
    for (const size of [0, 1, LEVEL_FILE_SIZE - 1]) {
        test(`${size} bytes`, () => {
            const file = writeLevel('SIZE.DAT', new Uint8Array(size));
            const reason = native(['--list', 'SIZE.DAT'], { cwd: work, codes: [1] }).stderr.trim().replace(/^kadromix: /, '');
            const name = string('SIZE.DAT');
            const [accepted, line] = withText((text, textSize) => kx._kx_check_level(name, size, text, textSize));
            kx._kx_free(name);
            assert.equal(accepted, 0);
            assert.equal(line, reason);
            fs.rmSync(file);
        });
    }
    test('a level and longer files are taken, their tails as --list counts them', () => {
        const name = string('BIG.DAT');
        for (const size of [LEVEL_FILE_SIZE, LEVEL_FILE_SIZE + 1, 2 ** 32 + 5, 5e12]) {
            assert.equal(withText((text, textSize) => kx._kx_check_level(name, size, text, textSize))[0], 1, `${size}`);
            assert.equal(kx._kx_level_tail(size), size - LEVEL_FILE_SIZE);
        }
        kx._kx_free(name);
        const tail = native(['--list', writeLevel('TAIL.DAT', new Uint8Array(LEVEL_FILE_SIZE + 3))]).stdout;
        assert.match(tail, new RegExp(`tail  ${kx._kx_level_tail(LEVEL_FILE_SIZE + 3)} bytes past the level`));
    });
});

describe('the page\'s words take the command line\'s rules', () => {
    test('a map width is read as --map -w reads it', () => {
        const levelFile = writeLevel('width.dat', LEVELS.ramp);
        const cases = ['1', '256', '0512', '65536', '65537', '0', '', '1e3', '2.5', ' 8', '8 ', '+8', '-8', '0x10', '٣',
            '99999999999999999999'];
        for (const typed of cases) {
            const bmpFile = path.join(work, 'width.bmp');
            const run = native(['--map', '-w', typed, '-o', bmpFile, levelFile], { codes: [0, 2] });
            const text = string(typed);
            const [width, why] = withText((out, size) => kx._kx_parse_map_width(text, out, size));
            kx._kx_free(text);
            if (run.status === 0) {
                assert.equal(width, readBmp8(bmpFile).width, `"${typed}"`);
                assert.equal(why, '');
            } else {
                assert.equal(width, 0, `"${typed}" is refused by -w, and by the page`);
                assert.match(why, /^Bytes per row: .* - a whole number from 1 to 65536, please\.$/);
            }
        }
    });

    test('a name is shown as the command line shows it: control and bidirectional characters quoted', () => {
        const names = ['GAME01.DAT', 'two words.DAT', 'a\nb.DAT', 'tab\there', 'del\x7f', 'c1\u0085x', 'evil\u202eTAD.exe',
            'iso\u2066late\u2069', 'mark\u200f', 'q\'uote\n', 'Уровень.DAT', 'emoji\u200d.DAT'];
        const folder = scratchDir('names');
        for (const name of names) {
            fs.writeFileSync(path.join(folder, name), LEVELS.zeros);
            const heading = native(['--list', name], { cwd: folder }).stdout.split('\n')[0];
            const text = string(name);
            const [, shown] = withText((out, size) => kx._kx_shown_name(text, out, size));
            kx._kx_free(text);
            assert.equal(`${shown}:`, heading, JSON.stringify(name));
        }
        fs.rmSync(folder, { recursive: true });
    });

    test('names made from a level\'s: the patched level, the patch, the zip', () => {
        const cases = [['GAME01.DAT', 'GAME01-patched.DAT', 'GAME01.bps', 'GAME01.zip'],
            ['level', 'level-patched', 'level.bps', 'level.zip'], ['.hidden', '.hidden-patched', '.hidden.bps', '.hidden.zip'],
            ['a.b.DAT', 'a.b-patched.DAT', 'a.b.bps', 'a.b.zip'], ['end.', 'end-patched.', 'end.bps', 'end.zip'],
            // A chosen file's name has no folder: a backslash in it is part of it.
            ['back\\slash.DAT', 'back\\slash-patched.DAT', 'back\\slash.bps', 'back\\slash.zip']];
        for (const [name, patched, patch, zip] of cases) {
            const text = string(name);
            const suffix = string('-patched');
            assert.equal(withText((out, size) => kx._kx_derived_name(text, suffix, out, size))[1], patched);
            assert.equal(withText((out, size) => kx._kx_patch_name(text, out, size))[1], patch);
            assert.equal(withText((out, size) => kx._kx_zip_name(text, out, size))[1], zip);
            kx._kx_free(text);
            kx._kx_free(suffix);
        }
        // --make-patch names its patch the same way.
        const folder = scratchDir('patchname');
        fs.writeFileSync(path.join(folder, 'a.b.DAT'), LEVELS.zeros);
        fs.writeFileSync(path.join(folder, 'c.d.DAT'), LEVELS.ones);
        native(['--make-patch', 'a.b.DAT', 'c.d.DAT'], { cwd: folder });
        assert.ok(fs.existsSync(path.join(folder, 'c.d.bps')));
        fs.rmSync(folder, { recursive: true });
    });
});

// ---- Layouts and fields -----------------------------------------------------------------
//
// The layouts of tests/oracle/layouts/ and layouts/ side by side, as the
// user would choose them; levels: the demo level and seeded bytes.
describe('layouts: the module\'s fields are --fields --json\'s, its values set as --set sets them', () => {
    const require = createRequire(import.meta.url);
    const YAML = require('yaml');
    const { layoutTreeOf } = require(path.join(ROOT, 'web/layout_tree.js'));
    const folder = path.join(work, 'layouts');
    fs.mkdirSync(folder);
    for (const from of [path.join(ROOT, 'tests/oracle/layouts'), path.join(ROOT, 'layouts')]) {
        for (const name of fs.readdirSync(from).filter((n) => n.endsWith('.ksy'))) {
            fs.copyFileSync(path.join(from, name), path.join(folder, name));
        }
    }
    const layoutNames = fs.readdirSync(folder).filter((n) => n.endsWith('.ksy')).sort();

    // The layout read from `names` (the first the layout), as the page hands them.
    function readLayout(names) {
        const set = kx._kx_layout_files_new();
        for (const name of names) {
            const made = layoutTreeOf(YAML, fs.readFileSync(path.join(folder, name), 'utf8'));
            const nameText = string(name);
            if (made.tree) {
                const tree = string(made.tree);
                kx._kx_layout_file_tree(set, nameText, tree, kx.lengthBytesUTF8(made.tree));
                kx._kx_free(tree);
            } else {
                const reason = string(made.reason);
                kx._kx_layout_file_problem(set, nameText, made.line, made.column, reason);
                kx._kx_free(reason);
            }
            kx._kx_free(nameText);
        }
        const [pointer, json] = withText((out, size) => kx._kx_layout_read(set, out, size));
        kx._kx_layout_files_free(set);
        return { pointer, said: JSON.parse(json) };
    }

    function moduleRows(pointer, bytes, first, count) {
        const file = inModule(bytes);
        const json = kx._kx_fields_rows(pointer, file, bytes.length, first, count);
        assert.notEqual(json, 0, `rows ${first} +${count} of ${bytes.length} bytes`);
        kx._kx_free(file);
        const rows = JSON.parse(kx.UTF8ToString(json));
        kx._kx_free(json);
        return rows;
    }

    // A module row in --fields --json's words, for comparing.
    function asRecord(row, level) {
        const record = { level, path: row.path, section: row.section > 0 ? String(row.section) : null,
            offset: String(row.offset), offset_in_section: String(row.offset_in_section), size: String(row.size) };
        if (row.bits) {
            record.bit = String(row.bit);
        }
        record.type = row.type;
        if (row.encoding) {
            record.encoding = row.encoding;
        }
        if (row.enum) {
            record.enum = row.enum;
        }
        record.value = row.form === 'boolean' ? row.value === 'true' : row.value;
        if (row.raw) {
            record.raw = row.raw;
        }
        if (row.valid) {
            record.valid = row.valid;
        }
        if (row.flagged) {
            record.flagged = true;
        }
        return record;
    }

    const demoLevel = path.join(folder, 'DEMO.DAT');
    const levels = () => {
        if (!fs.existsSync(demoLevel)) {
            native([], { codes: [0, 1, 2] });  // the tool is there
            const made = spawnSync(DEMO_MAKER, [demoLevel]);
            assert.equal(made.status, 0, String(made.stderr));
            fs.writeFileSync(path.join(folder, 'SEEDED.DAT'), LEVELS.seeded);
        }
        return ['DEMO.DAT', 'SEEDED.DAT'];
    };

    test('every test layout on two levels: each record, key for key, in one call and a page at a time', () => {
        let compared = 0;
        for (const layoutName of layoutNames) {
            // Imports are chosen with the layout, in any order.
            const imported = (fs.readFileSync(path.join(folder, layoutName), 'utf8').match(/imports:\s*\n((?:\s+- .*\n)+)/) || ['', ''])[1]
                .split('\n').map((line) => line.replace(/^\s+- /, '').trim()).filter(Boolean).map((name) => `${name}.ksy`);
            const { pointer, said } = readLayout([...imported, layoutName]);
            for (const level of levels()) {
                const expected = nativeFields(layoutName, level, folder);
                if (expected.status !== 0) {
                    // A layout the level is too short for: the same words.
                    assert.ok(pointer, `${layoutName}: ${said.refusal}`);
                    const name = string(level);
                    const [fits, why] = withText((out, size) => kx._kx_layout_fit(pointer, name, LEVEL_FILE_SIZE, out, size));
                    kx._kx_free(name);
                    assert.equal(fits, 0);
                    assert.deepEqual([why], expected.stderr);
                    continue;
                }
                assert.ok(pointer, `${layoutName}: ${said.refusal}`);
                const bytes = fs.readFileSync(path.join(folder, level));
                const count = kx._kx_layout_fields(pointer);
                assert.equal(count, expected.records.length, layoutName);
                const all = moduleRows(pointer, bytes, 0, count).map((row) => asRecord(row, level));
                assert.deepEqual(all, expected.records, `${layoutName} on ${level}`);
                // Pages from anywhere give the same rows.
                for (const first of [1, Math.floor(count / 2), count - 1].filter((k) => k >= 0 && k < count)) {
                    assert.deepEqual(moduleRows(pointer, bytes, first, 3).map((row) => asRecord(row, level)),
                        expected.records.slice(first, first + 3));
                }
                compared += count;
            }
            if (pointer) {
                kx._kx_layout_free(pointer);
            }
        }
        assert.ok(compared > 500, `${compared} records compared`);
    });

    test('a layout of 60,000 fields: pages from checkpoints, the field of each byte, a value set far down', () => {
        const name = 'many.ksy';
        fs.writeFileSync(path.join(folder, name), 'meta:\n  id: many\n  endian: be\nseq:\n  - id: a\n    type: u1\n'
            + '    repeat: expr\n    repeat-expr: 40000\n  - id: b\n    type: u2\n    repeat: expr\n    repeat-expr: 20000\n'
            + 'instances:\n  over:\n    pos: 3\n    type: u4\n');
        const { pointer } = readLayout([name]);
        const bytes = LEVELS.seeded;
        levels();
        const expected = nativeFields(name, 'SEEDED.DAT', folder).records;
        assert.equal(kx._kx_layout_fields(pointer), 60001);
        for (const first of [0, 4095, 4096, 39999, 40000, 59990]) {
            assert.deepEqual(moduleRows(pointer, bytes, first, 11).map((row) => asRecord(row, 'SEEDED.DAT')),
                expected.slice(first, first + 11), `from ${first}`);
        }
        // The first field in file order holds a byte; the instance lies
        // over a[3..6] and is found for no byte of theirs.
        for (const [offset, index] of [[0, 0], [3, 3], [39999, 39999], [40000, 40000], [40001, 40000], [79999, 59999],
            [80000, -1], [LEVEL_FILE_SIZE - 1, -1]]) {
            assert.equal(kx._kx_field_at(pointer, offset), index, `byte ${offset}`);
        }
        const file = inModule(bytes);
        const [, json] = withText((out, size) => kx._kx_field_set(pointer, file, bytes.length, 59000, string('0xbeef'),
            string('SEEDED.DAT'), out, size));
        const said = JSON.parse(json);
        const edited = Buffer.from(kx.HEAPU8.subarray(file, file + bytes.length));
        kx._kx_free(file);
        const set = nativeSet(name, 'SEEDED.DAT', ['b[19000]=0xbeef'], folder);
        assert.equal(set.status, 0);
        assert.ok(edited.equals(set.bytes), 'the bytes --set writes');
        assert.deepEqual([said.from, said.count, said.changed], [78000, 2, true]);
        assert.deepEqual([said.line], set.changes);
        kx._kx_layout_free(pointer);
    });
});
