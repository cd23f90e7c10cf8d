// kaitai_dump.mjs - the other side of the records benchmark: a parser that
// the Kaitai Struct compiler generated from a layout (in debug mode, which
// keeps each attribute's position) reads levels and dumps every leaf field
// as a JSON line, with the keys kadromix --fields --json gives: level,
// path, section, offset, offset_in_section, size, value.
//
//   node kaitai_dump.mjs GENERATED_FOLDER TOP_CLASS LEVEL... >OUT
//
// Facts relied on: the generated module of the top type is
// GENERATED_FOLDER/TOP_CLASS.js, which requires 'kaitai-struct' from a
// node_modules beside it; in debug mode each object keeps _debug[name] =
// {start, end, ioOffset} (arr[] per element of a repeat). Bit fields are
// written with the byte they start in and their width in bits.
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';

const [folder, top, ...levels] = process.argv.slice(2);
const require = createRequire(path.join(path.resolve(folder), 'index.js'));
const KaitaiStream = require('kaitai-struct/KaitaiStream');
const Top = require(`./${top}.js`)[top];

const SECTIONS = [0x0, 0x8, 0x8008, 0xdc08, 0xe688, 0x11568, 0x17b5c, 0x17b68, 0x1bb68, 0x1bd1d, 0x1bd9b];
const LEVEL_SIZE = 116010;
const snake = (id) => id.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`);
const hex = (bytes) => Buffer.from(bytes.buffer, bytes.byteOffset, bytes.length).toString('hex');

const out = [];
let pending = 0;
function flush(force) {
    if (force || pending > 1 << 20) {
        fs.writeSync(1, out.join(''));
        out.length = 0;
        pending = 0;
    }
}

function leaf(level, where, value, d) {
    const offset = d.start + d.ioOffset;
    let row = 0;
    while (row + 1 < SECTIONS.length && SECTIONS[row + 1] <= offset) {
        row++;
    }
    const inLevel = offset < LEVEL_SIZE;
    const shown = value instanceof Uint8Array ? hex(value) : typeof value === 'bigint' ? value.toString() : value;
    const line = `{"level":${JSON.stringify(level)},"path":${JSON.stringify(where)},"section":${inLevel ? row + 1 : null},` +
        `"offset":${offset},"offset_in_section":${inLevel ? offset - SECTIONS[row] : offset - LEVEL_SIZE},` +
        `"size":${d.end - d.start},"value":${JSON.stringify(shown)}}\n`;
    out.push(line);
    pending += line.length;
}

function walk(level, object, prefix) {
    for (const [id, d] of Object.entries(object._debug)) {
        const where = prefix ? `${prefix}.${snake(id)}` : snake(id);
        const value = object[id];
        if (Array.isArray(value)) {
            value.forEach((v, i) => one(level, v, d.arr[i], `${where}[${i}]`));
        } else {
            one(level, value, d, where);
        }
    }
}

function one(level, value, d, where) {
    if (value && typeof value === 'object' && value._debug) {
        walk(level, value, where);
    } else {
        leaf(level, where, value, d);
    }
}

for (const level of levels) {
    const bytes = fs.readFileSync(level);
    const parsed = new Top(new KaitaiStream(new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.length)), null, null);
    parsed._read();
    walk(level, parsed, '');
    flush(false);
}
flush(true);
