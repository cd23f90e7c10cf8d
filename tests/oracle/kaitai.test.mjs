// kaitai.test.mjs - what users run against an oracle no one here wrote:
// the Kaitai Struct compiler (npm kaitai-struct-compiler) compiles each
// layout of tests/oracle/layouts/ and the shipped layouts/ in debug mode;
// its generated parser (npm kaitai-struct's runtime) reads the same levels,
// and every leaf field's offset, size and value must agree with the records
// of `kadromix --fields --json`. Then fields are written into copies of the
// levels - with `kadromix --set`, with [*], and with `kadromix
// --import-fields` of edited JSON Lines and CSV - and the generated parser
// must read the new values while every bit outside the written fields stays
// as it was; what --fields --csv and --json wrote, imported unedited, must
// leave the level untouched (same bytes, inode and modification time).
//
// KADROMIX_TOOL is the tool (KADROMIX_TOOL_PREFIX, split at blanks, goes in
// front of it: "wine" for the Windows build). KADROMIX_LAYOUT_FIELDS is the
// core's test driver (tests/layout_fields_json), still used for the page's
// way in: a layout's tree as JSON (--tree) and fields read from such a tree
// (--tree-json), which no form of the tool reads.
//
// Facts relied on: in debug mode each parsed object keeps _debug[name] =
// {start, end, ioOffset} per attribute (arr[] per element; instances under
// _m_name), positions counting from the start of the bytes the type reads
// (ioOffset is that start in the file); a bit field's start is the byte
// after any partly read one. Node's TextDecoder has no IBM437, so the
// runtime is given one built from glibc's iconv table of code page 437.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { layoutTreeOf } from './layout_tree.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const require = createRequire(path.join(root, 'package.json'));
const compiler = require('kaitai-struct-compiler');
const YAML = require('yaml');
const KaitaiStream = require('kaitai-struct/KaitaiStream');

const tool = process.env.KADROMIX_TOOL;
const toolPrefix = (process.env.KADROMIX_TOOL_PREFIX || '').split(/\s+/).filter(Boolean);
const fieldsTool = process.env.KADROMIX_LAYOUT_FIELDS;
const demoMaker = process.env.KADROMIX_DEMO_MAKER;
if (!tool || !fieldsTool || !demoMaker) {
    throw new Error('KADROMIX_TOOL, KADROMIX_LAYOUT_FIELDS and KADROMIX_DEMO_MAKER must name the built tools (CTest sets them)');
}

// ---- The runtime's decoder for IBM437, from iconv -------------------------------
const cp437 = (() => {
    const bytes = Buffer.from(Array.from({ length: 256 }, (_, i) => i));
    const run = spawnSync('iconv', ['-f', 'CP437', '-t', 'UTF-8'], { input: bytes });
    assert.equal(run.status, 0, `iconv: ${run.stderr}`);
    const chars = Array.from(run.stdout.toString('utf8'));
    assert.equal(chars.length, 256);
    return chars;
})();
const NativeDecoder = globalThis.TextDecoder;
globalThis.TextDecoder = class extends NativeDecoder {
    constructor(label, options) {
        const dos = typeof label === 'string' && ['ibm437', 'cp437'].includes(label.toLowerCase());
        super(dos ? 'utf-8' : label, options);
        this.dos = dos;
    }
    decode(input, options) {
        if (!this.dos) {
            return super.decode(input, options);
        }
        return Array.from(input, (b) => cp437[b]).join('');
    }
};

// ---- Scratch folder: the layouts side by side, the levels -----------------------
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kadromix-oracle-'));
process.on('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));
for (const folder of [path.join(here, 'layouts'), path.join(root, 'layouts')]) {
    for (const name of fs.readdirSync(folder)) {
        if (name.endsWith('.ksy')) {
            fs.copyFileSync(path.join(folder, name), path.join(scratch, name));
        }
    }
}
fs.mkdirSync(path.join(scratch, 'node_modules'));
fs.symlinkSync(path.join(root, 'node_modules', 'kaitai-struct'), path.join(scratch, 'node_modules', 'kaitai-struct'));

const demoLevel = path.join(scratch, 'DEMO.DAT');
{
    const run = spawnSync(demoMaker, [demoLevel]);
    assert.equal(run.status, 0, `make_demo_level: ${run.stderr}`);
}
const demo = fs.readFileSync(demoLevel);

// A second level of other bytes: a fixed xorshift sequence.
const noiseLevel = path.join(scratch, 'NOISE.DAT');
{
    const bytes = Buffer.alloc(demo.length);
    let x = 0x9e3779b9;
    for (let i = 0; i < bytes.length; i++) {
        x ^= x << 13;
        x ^= x >>> 17;
        x ^= x << 5;
        bytes[i] = x & 0xff;
    }
    fs.writeFileSync(noiseLevel, bytes);
}

// The demo with text where strings.ksy reads it: letters, umlauts, box
// drawing, a short strz with padding after its zero, controls and bytes
// that are no UTF-8 (a cut sequence, a lone continuation byte, an overlong).
const textLevel = path.join(scratch, 'TEXT.DAT');
{
    const bytes = Buffer.from(demo);
    const put = (offset, data) => Buffer.from(data).copy(bytes, offset);
    put(0, Buffer.from('Grüße, Straße ½ – ok!!', 'utf8').subarray(0, 24));
    put(24, Buffer.concat([Buffer.from('naïve\\path', 'utf8'), Buffer.from([0, 0x41, 0x42])]));
    put(48, Buffer.from('PLAIN ascii\tTAB!', 'latin1'));
    put(64, Buffer.from([0x48, 0x49, 0x0a, 0x7f, 0x80, 0, 0x55]));
    put(80, Buffer.from([0xc9, 0xcd, 0xbb, 0x20, 0x80, 0x81, 0x82, 0xe1, 0xfe, 0xff, 0x01, 0x1f, ...Buffer.from('DOS text of 32 bytes')]));
    put(112, Buffer.from([0xb0, 0xb1, 0xb2, 0xdb, 0x41, 0, 0xff, 0xff]));
    put(124, Buffer.from([0xe2, 0x82, 0x41, 0x80, 0xc0, 0xaf, 0xf0, 0x9f, 0x98, 0x80, 0xed, 0xa0, 0x80, 0]));
    fs.writeFileSync(textLevel, bytes);
}

// A level breaking valid.ksy at its any-of field (offset 18).
const brokenLevel = path.join(scratch, 'BROKEN.DAT');
{
    const bytes = Buffer.from(demo);
    bytes[18] = 4;
    fs.writeFileSync(brokenLevel, bytes);
}

// ---- Kaitai's side ----------------------------------------------------------------
const importer = {
    importYaml(name) {
        return Promise.resolve(YAML.parse(fs.readFileSync(path.join(scratch, `${name}.ksy`), 'utf8')));
    },
};

const compiled = new Map();
async function parserFor(layout) {
    if (!compiled.has(layout)) {
        const ksy = YAML.parse(fs.readFileSync(path.join(scratch, `${layout}.ksy`), 'utf8'));
        const files = await compiler.compile('javascript', ksy, importer, true);
        const folder = path.join(scratch, `gen_${layout}`);
        fs.mkdirSync(folder, { recursive: true });
        for (const [name, code] of Object.entries(files)) {
            fs.writeFileSync(path.join(folder, name), code);
        }
        fs.symlinkSync(path.join(scratch, 'node_modules'), path.join(folder, 'node_modules'));
        const load = createRequire(path.join(folder, 'index.js'));
        const modules = {};
        for (const name of Object.keys(files)) {
            const id = path.basename(name, '.js');
            modules[id] = load(`./${name}`)[id];
        }
        const top = ksy.meta.id.split('_').map((w) => w[0].toUpperCase() + w.slice(1)).join('');
        compiled.set(layout, { modules, Top: modules[top] });
    }
    return compiled.get(layout);
}

function instanceNames(object) {
    const proto = Object.getPrototypeOf(object);
    return Object.getOwnPropertyNames(proto).filter((name) => {
        const d = Object.getOwnPropertyDescriptor(proto, name);
        return d && typeof d.get === 'function';
    });
}

// Every leaf the generated parser read: path -> {start, end, value, enumName}.
// A validation error stops the parse; what was read up to it is kept, with
// the path of the field that broke it.
function kaitaiLeaves(parser, bytes) {
    const leaves = new Map();
    let broken = null;
    const io = new KaitaiStream(new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.length));
    const top = new parser.Top(io, null, null);
    const one = (value, d, where) => {
        if (d && d.validationError) {
            broken = where;
        }
        if (value && typeof value === 'object' && value._debug) {
            walk(value, where);
        } else if (d && d.end !== undefined) {
            leaves.set(where, { start: d.start + d.ioOffset, end: d.end + d.ioOffset, value, enumName: d.enumName });
        }
    };
    const attribute = (value, d, where) => {
        if (Array.isArray(value)) {
            value.forEach((v, i) => one(v, d.arr[i], `${where}[${i}]`));
        } else {
            one(value, d, where);
        }
    };
    // The generated parsers name attributes in lowerCamelCase; layouts use snake_case ids.
    const snake = (id) => id.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`);
    const walk = (object, prefix) => {
        const name = (id) => (prefix ? `${prefix}.${snake(id)}` : snake(id));
        for (const [id, d] of Object.entries(object._debug)) {
            if (!id.startsWith('_m_')) {
                attribute(object[id], d, name(id));
            }
        }
        if (broken === null) {
            for (const id of instanceNames(object)) {
                const value = object[id];
                attribute(value, object._debug[`_m_${id}`], name(id));
            }
        }
    };
    try {
        top._read();
    } catch (error) {
        if (!(error instanceof KaitaiStream.ValidationNotEqualError || error.name?.startsWith('Validation'))) {
            throw error;
        }
    }
    walk(top, '');
    return { leaves, broken };
}

function enumNameOf(parser, enumPath, value) {
    const [first, ...rest] = enumPath.split('.');
    let object = parser.modules[first];
    for (const part of rest) {
        object = object[part];
    }
    const name = object[value];
    return name === undefined ? undefined : name.toLowerCase();
}

// ---- kadromix's side --------------------------------------------------------------
function run(args, expectStatus = 0) {
    const result = spawnSync(args[0], args.slice(1), { cwd: scratch, encoding: 'utf8', maxBuffer: 1 << 28 });
    assert.equal(result.status, expectStatus, `${args.join(' ')}\n${result.stdout}\n${result.stderr}`);
    return result;
}

function kadromix(args, expectStatus = 0) {
    return run([...toolPrefix, tool, ...args], expectStatus);
}

// Numbers past 2^53 stay exact as strings.
function parseRecords(out) {
    return out
        .split(/\r?\n/)
        .filter((line) => line !== '')
        .map((line) => JSON.parse(line.replace(/"(value|raw)":(-?\d{16,})/g, '"$1":"$2"')));
}

function kadromixRecords(layout, level) {
    return parseRecords(kadromix(['--fields', '--json', '-L', `${layout}.ksy`, level]).stdout);
}

// A copy of a level in the scratch folder, to be written by the tool.
function copyLevel(level, name) {
    fs.copyFileSync(path.join(scratch, level), path.join(scratch, name));
    return name;
}

function fileState(name) {
    const stat = fs.statSync(path.join(scratch, name), { bigint: true });
    return { bytes: hex(fs.readFileSync(path.join(scratch, name))), ino: stat.ino, mtime: stat.mtimeNs };
}

// Text with \\ and \xNN escapes back to bytes of its encoding.
function textToBytes(encoding, text) {
    if (encoding === 'UTF-8') {
        return unescapeBytes(text);
    }
    const out = [];
    for (let i = 0; i < text.length; ) {
        const m = /^\\\\|^\\x([0-9a-f]{2})/.exec(text.slice(i, i + 4));
        if (m) {
            out.push(m[1] ? parseInt(m[1], 16) : 0x5c);
            i += m[0].length;
            continue;
        }
        const char = String.fromCodePoint(text.codePointAt(i));
        const b = encoding === 'CP437' ? cp437.indexOf(char) : char.charCodeAt(0) < 0x80 ? char.charCodeAt(0) : -1;
        assert.ok(b >= 0, `${JSON.stringify(char)} is not ${encoding}`);
        out.push(b);
        i += char.length;
    }
    return Buffer.from(out);
}

// Text with \\ and \xNN escapes back to UTF-8 bytes.
function unescapeBytes(text) {
    const out = [];
    for (let i = 0; i < text.length; ) {
        if (text[i] === '\\') {
            if (text[i + 1] === '\\') {
                out.push(0x5c);
                i += 2;
            } else {
                assert.equal(text[i + 1], 'x', `a bad escape in ${JSON.stringify(text)}`);
                out.push(parseInt(text.slice(i + 2, i + 4), 16));
                i += 4;
            }
            continue;
        }
        const cp = text.codePointAt(i);
        const char = String.fromCodePoint(cp);
        out.push(...Buffer.from(char, 'utf8'));
        i += char.length;
    }
    return Buffer.from(out);
}

// Escapes as the characters Kaitai's ASCII and CP437 decoders give bytes.
function escapesAsCharCodes(text) {
    return text.replace(/\\\\|\\x([0-9a-f]{2})/g, (match, hex) => (hex ? String.fromCharCode(parseInt(hex, 16)) : '\\'));
}

const hex = (bytes) => Buffer.from(bytes).toString('hex');
const isBitType = (type) => /^b\d+(le|be)?$/.test(type);

// ---- The comparison ---------------------------------------------------------------
function compareLevel(parser, records, level) {
    const bytes = fs.readFileSync(path.join(scratch, level));
    const { leaves, broken } = kaitaiLeaves(parser, bytes);
    const firstFlagged = records.find((r) => r.flagged);
    if (broken !== null || firstFlagged) {
        assert.equal(firstFlagged?.path, broken, 'the field Kaitai stops at is the first one kadromix flags');
    }
    const compared = broken === null ? records : records.slice(0, records.findIndex((r) => r.path === broken) + 1);
    if (broken === null) {
        assert.deepEqual([...leaves.keys()].sort(), records.map((r) => r.path).sort(), 'the same leaf fields');
    }
    for (const r of compared) {
        const k = leaves.get(r.path);
        assert.ok(k, `Kaitai read ${r.path}`);
        const where = `${r.path} (${r.type})`;
        if (isBitType(r.type)) {
            assert.equal(k.start, r.offset + (r.bit > 0 ? 1 : 0), `${where}: start`);
            assert.equal(k.end, Math.ceil((r.offset * 8 + r.bit + r.size) / 8), `${where}: end`);
        } else {
            assert.equal(k.start, r.offset, `${where}: offset`);
            assert.equal(k.end - k.start, r.size, `${where}: size`);
        }
        const section = r.offset < 116010 ? sectionOf(r.offset) : null;
        assert.equal(r.section, section === null ? null : section.row + 1, `${where}: section`);
        if (section !== null) {
            assert.equal(r.offset_in_section, r.offset - section.offset, `${where}: offset in section`);
        }
        compareValue(parser, r, k, bytes, where);
    }
    return compared.length;
}

const sections = [0x0, 0x8, 0x8008, 0xdc08, 0xe688, 0x11568, 0x17b5c, 0x17b68, 0x1bb68, 0x1bd1d, 0x1bd9b];
function sectionOf(offset) {
    let row = 0;
    while (row + 1 < sections.length && sections[row + 1] <= offset) {
        row++;
    }
    return { row, offset: sections[row] };
}

function compareValue(parser, r, k, bytes, where) {
    if (r.enum !== undefined) {
        assert.equal(Number(r.raw), k.value, `${where}: raw`);
        const name = enumNameOf(parser, k.enumName, k.value);
        assert.equal(r.value, name === undefined ? Number(r.raw) : name, `${where}: enum name`);
        return;
    }
    if (/^b1(le)?$/.test(r.type)) {
        // The runtime gives a b1le field as the number 0 or 1.
        assert.equal(r.value, Boolean(k.value), where);
    } else if (/^[us]8/.test(r.type)) {
        // 64-bit numbers exactly, from Node's own reader at Kaitai's offset;
        // the runtime's are doubles, and its readS8* gets some negative
        // ones wrong (it complements the low word with a signed 32-bit ^).
        const read = { u8le: 'readBigUInt64LE', u8be: 'readBigUInt64BE', s8le: 'readBigInt64LE', s8be: 'readBigInt64BE' }[r.type];
        assert.equal(BigInt(rawNumber(r)), bytes[read](k.start), where);
        if (r.type.startsWith('u')) {
            assert.equal(Number(r.value), k.value, where);
        }
    } else if (/^[us][1248]|^b\d+/.test(r.type)) {
        assert.equal(Number(r.value), k.value, where);
    } else if (/^f4/.test(r.type)) {
        compareReal(Math.fround(realOf(r.value)), k.value, where);
    } else if (/^f8/.test(r.type)) {
        compareReal(realOf(r.value), k.value, where);
    } else if (r.type === 'str' || r.type === 'strz') {
        const field = bytes.subarray(r.offset, r.offset + r.size);
        const zero = r.type === 'strz' ? field.indexOf(0) : -1;
        const text = zero >= 0 ? field.subarray(0, zero) : field;
        assert.equal(hex(textToBytes(r.encoding, r.value)), hex(text), `${where}: the text gives back the field's bytes`);
        assert.doesNotMatch(r.value, /[\u0000-\u001f\u007f]/, `${where}: no control characters shown raw`);
        if (r.encoding === 'UTF-8') {
            assert.equal(KaitaiStream.bytesToStr(unescapeBytes(r.value), 'UTF-8'), k.value, where);
        } else {
            assert.equal(escapesAsCharCodes(r.value), k.value, where);
        }
    } else {
        assert.equal(r.value, hex(k.value), where);
    }
}

function rawNumber(r) {
    return r.raw !== undefined ? r.raw : r.value;
}

function realOf(text) {
    return { nan: NaN, inf: Infinity, '-inf': -Infinity }[text] ?? Number(text);
}

function compareReal(ours, theirs, where) {
    if (Number.isNaN(theirs)) {
        assert.ok(Number.isNaN(ours), `${where}: NaN`);
    } else {
        assert.equal(ours, theirs, where);
    }
}

// ---- The table ----------------------------------------------------------------------
const layouts = [
    { layout: 'integers_le', levels: ['DEMO.DAT', 'NOISE.DAT'] },
    { layout: 'integers_be', levels: ['DEMO.DAT', 'NOISE.DAT'] },
    { layout: 'reals', levels: ['DEMO.DAT', 'NOISE.DAT'] },
    { layout: 'bits_be', levels: ['DEMO.DAT', 'NOISE.DAT'] },
    { layout: 'bits_le', levels: ['DEMO.DAT', 'NOISE.DAT'] },
    { layout: 'strings', levels: ['DEMO.DAT', 'NOISE.DAT', 'TEXT.DAT'] },
    { layout: 'enums', levels: ['DEMO.DAT', 'NOISE.DAT'] },
    { layout: 'records', levels: ['DEMO.DAT', 'NOISE.DAT'], extraSets: [['units[*].hp', '7']] },
    {
        layout: 'valid',
        levels: ['DEMO.DAT', 'BROKEN.DAT'],
        extraSets: [['at_least', '100'], ['at_most', '-5'], ['between', '4000000000'], ['one_of', '2'], ['bits_between', '20'], ['real_max', '9.5']],
    },
    { layout: 'demo', levels: ['DEMO.DAT'], extraSets: [['units[*].kind', 'army_car']] },
];

for (const { layout, levels } of layouts) {
    for (const level of levels) {
        test(`${layout}.ksy on ${level}: offsets, sizes and values agree with Kaitai's parser`, async () => {
            const parser = await parserFor(layout);
            const records = kadromixRecords(layout, level);
            assert.ok(records.length > 0);
            const compared = compareLevel(parser, records, level);
            assert.ok(compared > 0);
        });
    }
}

// ---- The page's way in: the npm YAML library's tree as JSON -------------------------
// The tree the page makes (layout_tree.mjs) is libyaml's, node for node, and
// the core reads the same fields from it, or refuses a bad layout at the
// same line and column.
const shippedAndTest = [...layouts.map((l) => l.layout), 'shapes', 'vehicle'];
test('the npm YAML tree of every layout is libyaml\'s, node for node', () => {
    for (const layout of shippedAndTest) {
        const ours = layoutTreeOf(fs.readFileSync(path.join(scratch, `${layout}.ksy`), 'utf8'));
        assert.ok(ours.tree, `${layout}: ${ours.reason}`);
        const native = run([fieldsTool, '--tree', `${layout}.ksy`]).stdout.trim();
        assert.deepEqual(JSON.parse(ours.tree), JSON.parse(native), layout);
    }
});

test('fields read from the JSON tree are the fields read from the YAML', () => {
    const standalone = layouts.filter(({ layout }) => !/imports:/.test(fs.readFileSync(path.join(scratch, `${layout}.ksy`), 'utf8')));
    assert.ok(standalone.length >= 5);
    for (const { layout, levels } of standalone) {
        const treeFile = path.join(scratch, `${layout}.tree.json`);
        fs.writeFileSync(treeFile, layoutTreeOf(fs.readFileSync(path.join(scratch, `${layout}.ksy`), 'utf8')).tree);
        for (const level of levels) {
            const fromYaml = kadromix(['--fields', '--json', '-L', `${layout}.ksy`, level]).stdout.replace(/\r\n/g, '\n');
            const fromTree = run([fieldsTool, '--tree-json', treeFile, level]).stdout;
            assert.ok(fromYaml.length > 0);
            assert.equal(fromTree, fromYaml, `${layout} on ${level}`);
        }
    }
});

test('a bad layout is refused at the same line and column from either tree', () => {
    const head = 'meta:\n  id: t\n  endian: le\nseq:\n';
    const bad = [
        `${head}  - id: a\n    type: u3\n`,
        `${head}  - id: a\n    type: u1\n    if: _io.eof\n`,
        `${head}  - id: n\n    type: u1\n  - id: a\n    size: n\n`,
        `${head}  - id: r\n    type: rec\n    repeat: expr\n    repeat-expr: 2\ntypes:\n  rec:\n    seq:\n      - id: x\n        type: u1\n      - id: f\n        type: b3\n`,
        `${head}  - id: a\n    type: u1\n  - id: a\n    type: u1\n`,
        `${head}  - id: a\n    contents: [1, 999]\n`,
        'meta:\n  id: t\n  id: u\n',
    ];
    for (const [n, text] of bad.entries()) {
        const name = `bad${n}.ksy`;
        fs.writeFileSync(path.join(scratch, name), text);
        const refused = kadromix(['--fields', '--json', '-L', name, 'DEMO.DAT'], 2);
        assert.equal(refused.stdout, '', 'nothing read');
        const native = refused.stderr.trim().replace(/^kadromix: /, '');
        const tree = layoutTreeOf(text);
        assert.ok(tree.tree, tree.reason);
        fs.writeFileSync(path.join(scratch, `${name}.json`), tree.tree);
        const fromTree = run([fieldsTool, '--tree-json', `${name}.json`, 'DEMO.DAT'], 2).stderr.trim();
        assert.match(native, new RegExp(`^${name}:\\d+:\\d+: `));
        assert.equal(fromTree.replace(`${name}.json`, name), native);
    }
});

// ---- Writing back -------------------------------------------------------------------
function bitsOfType(type) {
    const m = /^[us]([1248])/.exec(type);
    return m ? Number(m[1]) * 8 : Number(/^b(\d+)/.exec(type)[1]);
}

// A new value for a field, different from its own, or null to leave it.
function newValueFor(r, n) {
    if (r.type === 'contents' || r.valid !== undefined) {
        return null;
    }
    if (r.type === 'bytes') {
        return hex(Buffer.from(r.value, 'hex').map((b) => b ^ 0xa5));
    }
    if (r.enum !== undefined) {
        if (r.enum === 'vehicle::vehicle' && Number(r.raw) !== 2) {
            return 'army_car';
        }
        return String(Number(r.raw) === 0 ? 1 : Number(r.raw) - 1);
    }
    if (/^b1(le)?$/.test(r.type)) {
        return r.value ? 'false' : 'true';
    }
    if (r.type === 'str') {
        return 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-'.repeat(4).slice(0, r.size);
    }
    if (r.type === 'strz') {
        return r.size >= 4 ? (r.encoding === 'CP437' ? 'Zé░' : 'Zed') : '';
    }
    if (/^u|^b/.test(r.type)) {
        const bits = bitsOfType(r.type);
        if (bits > 48) {
            return '0x0123456789abcdef';
        }
        const max = 2 ** bits - 1;
        return String(Number(r.value) === max ? 0 : Number(r.value) + 1);
    }
    if (/^s/.test(r.type)) {
        const bits = bitsOfType(r.type);
        if (bits > 48) {
            return '-81985529216486895';
        }
        return String(Number(r.value) === 2 ** (bits - 1) - 1 ? -(2 ** (bits - 1)) : Number(r.value) + 1);
    }
    if (/^f/.test(r.type)) {
        return n % 2 === 0 ? '1.5' : '-2.25e-3';
    }
    if (r.type === 'str') {
        return 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-'.repeat(4).slice(0, r.size);
    }
    if (r.type === 'strz') {
        return r.size >= 4 ? (r.encoding === 'CP437' ? 'Zé░' : 'Zed') : '';
    }
    if (r.type === 'bytes') {
        return hex(Buffer.from(r.value, 'hex').map((b) => b ^ 0xa5));
    }
    return null;
}

// The bits a record covers, as (byte, mask) pairs.
function coveredBits(r, mask) {
    if (isBitType(r.type)) {
        const little = r.type.endsWith('le');
        for (let k = 0; k < r.size; k++) {
            const at = r.bit + k;
            const byte = r.offset + Math.floor(at / 8);
            const shift = little ? at % 8 : 7 - (at % 8);
            mask[byte] |= 1 << shift;
        }
    } else {
        for (let k = 0; k < r.size; k++) {
            mask[r.offset + k] = 0xff;
        }
    }
}

function expectedKaitaiValue(r, text) {
    if (/^b1(le)?$/.test(r.type)) {
        return text === 'true';
    }
    if (r.enum !== undefined) {
        return text === 'army_car' ? 2 : Number(text);
    }
    if (/^[usb]/.test(r.type)) {
        return Number(BigInt(text));
    }
    if (/^f4/.test(r.type)) {
        return Math.fround(Number(text));
    }
    if (/^f8/.test(r.type)) {
        return Number(text);
    }
    if (r.type === 'bytes') {
        return text;
    }
    return text;
}

function csvOf(records) {
    const columns = ['level', 'path', 'section', 'offset', 'offset_in_section', 'size', 'bit', 'type', 'encoding', 'enum', 'value', 'raw', 'valid'];
    const quote = (v) => {
        const s = v === undefined || v === null ? '' : String(v);
        return /[",\r\n]/.test(s) ? `"${s.replace(/"/g, '""')}"` : s;
    };
    return [columns.join(','), ...records.map((r) => columns.map((c) => quote(r[c])).join(','))].join('\r\n') + '\r\n';
}

for (const { layout, levels, extraSets = [] } of layouts) {
    const level = levels[0];
    test(`${layout}.ksy on ${level}: fields written by --set and by importing rows read back in Kaitai's parser, nothing else changed`, async () => {
        const parser = await parserFor(layout);
        const records = kadromixRecords(layout, level);
        const sets = [];
        records.forEach((r, n) => {
            const value = n % 3 === 0 ? newValueFor(r, n) : null;
            if (value !== null) {
                sets.push([r.path, value]);
            }
        });
        assert.ok(sets.length + extraSets.length > 0, 'some fields to write');
        const original = fs.readFileSync(path.join(scratch, level));
        const edited = copyLevel(level, `${layout}.set.DAT`);
        const setArgs = [...sets, ...extraSets].flatMap(([p, v]) => ['--set', `${p}=${v}`]);
        const setRun = kadromix([...setArgs, '-L', `${layout}.ksy`, edited]);
        assert.match(setRun.stdout, new RegExp(`^${edited.replace(/\./g, '\\.')}: rewritten, \\d+ fields? changed$`, 'm'));
        const after = kadromixRecords(layout, edited);
        const editedBytes = fs.readFileSync(path.join(scratch, edited));

        // What Kaitai's parser reads now: each value written, as asked.
        const { leaves } = kaitaiLeaves(parser, editedBytes);
        const byPath = new Map(records.map((r) => [r.path, r]));
        const wanted = new Map(sets);
        for (const [pattern, value] of extraSets) {
            const re = new RegExp(`^${pattern.replace(/[.[\]]/g, '\\$&').replace(/\\\[\*\\\]/g, '\\[\\d+\\]')}$`);
            for (const r of records) {
                if (re.test(r.path)) {
                    wanted.set(r.path, value);
                }
            }
        }
        for (const [p, text] of wanted) {
            const r = byPath.get(p);
            const k = leaves.get(p);
            if (r.type === 'str' || r.type === 'strz') {
                const bytes = editedBytes.subarray(r.offset, r.offset + r.size);
                const zero = r.type === 'strz' ? bytes.indexOf(0) : -1;
                assert.equal(hex(zero >= 0 ? bytes.subarray(0, zero) : bytes), hex(textToBytes(r.encoding, text)), p);
                if (r.type === 'strz') {
                    assert.ok(bytes.subarray(zero).every((b) => b === 0), `${p}: zero-filled after the text`);
                }
            } else if (r.type === 'bytes') {
                assert.equal(hex(k.value), text, p);
            } else if (/^[us]8/.test(r.type)) {
                const read = { u8le: 'readBigUInt64LE', u8be: 'readBigUInt64BE', s8le: 'readBigInt64LE', s8be: 'readBigInt64BE' }[r.type];
                assert.equal(editedBytes[read](k.start), BigInt(text), p);
            } else if (/^b1(le)?$/.test(r.type)) {
                assert.equal(Boolean(k.value), expectedKaitaiValue(r, text), p);
            } else {
                assert.equal(k.value, expectedKaitaiValue(r, text), p);
            }
        }
        // And kadromix's records of the edited level agree with Kaitai's.
        compareLevel(parser, after, edited);

        // Every bit outside the written fields is as it was.
        const mask = new Uint8Array(Math.max(original.length, editedBytes.length));
        for (const p of wanted.keys()) {
            coveredBits(byPath.get(p), mask);
        }
        assert.equal(editedBytes.length, original.length);
        for (let i = 0; i < original.length; i++) {
            if (((original[i] ^ editedBytes[i]) & ~mask[i] & 0xff) !== 0) {
                assert.fail(`byte ${i} changed outside the written fields: ${original[i]} -> ${editedBytes[i]}`);
            }
        }

        // The same values imported as edited rows, JSON Lines and CSV (a
        // writer of this test's own), make the very same file.
        const out = `${layout}.imported.DAT`;
        const rows = records.map((r) => ({ ...r, level: out }));
        const editedRows = rows.map((r) => (wanted.has(r.path) ? { ...r, value: rowValue(r, wanted.get(r.path)) } : r));
        for (const [name, text] of [
            [`${layout}.rows.jsonl`, editedRows.map((r) => JSON.stringify(r)).join('\n') + '\n'],
            [`${layout}.rows.csv`, csvOf(editedRows)],
        ]) {
            fs.writeFileSync(path.join(scratch, name), text);
            copyLevel(level, out);
            kadromix(['--import-fields', '-L', `${layout}.ksy`, name, out]);
            assert.equal(hex(fs.readFileSync(path.join(scratch, out))), hex(editedBytes), `${name} writes what --set wrote`);
        }
        // What --fields wrote, and this test's rows, imported unedited leave
        // the level untouched: not even rewritten.
        const same = copyLevel(level, `${layout}.same.DAT`);
        const sameRows = records.map((r) => ({ ...r, level: same }));
        fs.writeFileSync(path.join(scratch, `${layout}.same.jsonl`), sameRows.map((r) => JSON.stringify(r)).join('\n') + '\n');
        fs.writeFileSync(path.join(scratch, `${layout}.same.csv`), csvOf(sameRows));
        fs.writeFileSync(path.join(scratch, `${layout}.tool.csv`), kadromix(['--fields', '--csv', '-L', `${layout}.ksy`, same]).stdout);
        fs.writeFileSync(path.join(scratch, `${layout}.tool.jsonl`), kadromix(['--fields', '--json', '-L', `${layout}.ksy`, same]).stdout);
        const before = fileState(same);
        for (const name of [`${layout}.same.jsonl`, `${layout}.same.csv`, `${layout}.tool.csv`, `${layout}.tool.jsonl`]) {
            const result = kadromix(['--import-fields', '-L', `${layout}.ksy`, name, same]);
            assert.equal(result.stdout.trim(), `${same}: unchanged, not rewritten`, `${name} imported unedited`);
            assert.deepEqual(fileState(same), before, `${name} leaves the level untouched`);
        }
    });
}

function rowValue(r, text) {
    if (/^b1(le)?$/.test(r.type)) {
        return text === 'true';
    }
    return text;
}
