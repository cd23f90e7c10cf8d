// support.mjs - what the web tests share: the native kadromix they compare
// the page with, levels of their own made from a seed, an 8-bit BMP reader
// for --map's images, the built site served by python3's http.server on
// 127.0.0.1, and Debian's Chromium driven by playwright-core.
//
// Facts relied on: the native tool is KADROMIX_TOOL or build/dev/kadromix
// (the dev preset), the site is KADROMIX_SITE or build/web/site (the web
// preset); http.server, given port 0, prints the port it was given; the
// chromium on PATH (or KADROMIX_CHROMIUM) is a Chromium playwright-core can
// drive, and playwright passes --no-sandbox itself.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const TOOL = path.resolve(process.env.KADROMIX_TOOL || path.join(ROOT, 'build/dev/kadromix'));
export const SITE = path.resolve(process.env.KADROMIX_SITE || path.join(ROOT, 'build/web/site'));
export const LEVEL_FILE_SIZE = 116010;
export const SECTIONS = [
    [0x0, 0x8], [0x8, 0x8000], [0x8008, 0x5c00], [0xdc08, 0xa80], [0xe688, 0x2ee0], [0x11568, 0x65f4],
    [0x17b5c, 0xc], [0x17b68, 0x4000], [0x1bb68, 0x1b5], [0x1bd1d, 0x7e], [0x1bd9b, 0x78f],
].map(([offset, size], row) => ({ fileName: `expr${String(row + 1).padStart(2, '0')}.dat`, offset, size }));

export function scratchDir(name) {
    return fs.mkdtempSync(path.join(os.tmpdir(), `kadromix-web-${name}-`));
}

// Bytes from a seed (xorshift32), the same on every run.
export function seededBytes(seed, size) {
    const bytes = new Uint8Array(size);
    let x = seed >>> 0 || 1;
    for (let i = 0; i < size; ++i) {
        x ^= x << 13;
        x >>>= 0;
        x ^= x >>> 17;
        x ^= x << 5;
        x >>>= 0;
        bytes[i] = x & 0xff;
    }
    return bytes;
}

// Runs the native tool; throws unless it ends with one of `codes`.
export function native(args, { cwd, codes = [0] } = {}) {
    const run = spawnSync(TOOL, args, { cwd, encoding: 'buffer' });
    if (run.error) {
        throw run.error;
    }
    if (!codes.includes(run.status)) {
        throw new Error(`kadromix ${args.join(' ')} ended with ${run.status}: ${run.stderr.toString()}`);
    }
    return { status: run.status, stdout: run.stdout.toString(), stderr: run.stderr.toString() };
}

export function checkNativeTool() {
    if (!fs.existsSync(TOOL)) {
        throw new Error(`no native kadromix at ${TOOL}: build the dev preset or set KADROMIX_TOOL`);
    }
}

// An 8-bit BMP as --map writes it: its size, its palette (256 RGB triples)
// and its indices, top row first.
export function readBmp8(file) {
    const bytes = fs.readFileSync(file);
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.length);
    if (bytes.toString('latin1', 0, 2) !== 'BM' || view.getUint16(28, true) !== 8) {
        throw new Error(`${file} is no 8-bit BMP`);
    }
    const width = view.getInt32(18, true);
    const height = view.getInt32(22, true);
    const pixelsAt = view.getUint32(10, true);
    const palette = new Uint8Array(768);
    for (let i = 0; i < 256; ++i) {
        palette[3 * i] = bytes[54 + 4 * i + 2];
        palette[3 * i + 1] = bytes[54 + 4 * i + 1];
        palette[3 * i + 2] = bytes[54 + 4 * i];
    }
    const stride = (width + 3) & ~3;
    const indices = new Uint8Array(width * height);
    for (let row = 0; row < height; ++row) {
        const from = pixelsAt + (height - 1 - row) * stride;
        indices.set(bytes.subarray(from, from + width), row * width);
    }
    return { width, height, palette, indices };
}

// The chromium to drive: KADROMIX_CHROMIUM, or chromium on PATH.
export function findChromium() {
    if (process.env.KADROMIX_CHROMIUM) {
        return process.env.KADROMIX_CHROMIUM;
    }
    for (const folder of (process.env.PATH || '').split(path.delimiter)) {
        for (const name of ['chromium', 'chromium-browser']) {
            const candidate = path.join(folder, name);
            if (folder && fs.existsSync(candidate)) {
                return candidate;
            }
        }
    }
    throw new Error('no chromium on PATH (Debian: apt-get install chromium), nor KADROMIX_CHROMIUM');
}

// The flags that keep Chromium off the network and quiet on a closed machine.
export const CHROMIUM_FLAGS = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'];

export const playwright = await import('playwright-core');

export async function launchChromium() {
    return playwright.chromium.launch({ executablePath: findChromium(), headless: true, args: CHROMIUM_FLAGS });
}

// The site served on 127.0.0.1 at a port the system picks. Resolves to
// { origin, stop }.
export function serveSite() {
    if (!fs.existsSync(path.join(SITE, 'index.html'))) {
        throw new Error(`no site at ${SITE}: cmake --workflow --preset web`);
    }
    return new Promise((resolve, reject) => {
        const server = spawn('python3', ['-u', '-m', 'http.server', '--bind', '127.0.0.1', '--directory', SITE, '0'],
            { stdio: ['ignore', 'pipe', 'pipe'] });
        let said = '';
        const timer = setTimeout(() => {
            server.kill();
            reject(new Error(`http.server did not say its port: ${said}`));
        }, 10000);
        server.on('error', reject);
        server.stdout.on('data', (chunk) => {
            said += chunk;
            const match = /port (\d+)/.exec(said);
            if (match) {
                clearTimeout(timer);
                resolve({
                    origin: `http://127.0.0.1:${match[1]}`,
                    stop: () => new Promise((done) => {
                        server.once('exit', done);
                        server.kill();
                    }),
                });
            }
        });
        server.stderr.on('data', () => {});
    });
}

// ---- Fields: the native forms the page's fields are compared with -------------------
//
// `kadromix --fields --json -L LAYOUT` and `kadromix --set PATH=VALUE -L
// LAYOUT`, run as a user runs them; the demo level comes from the maker
// built beside the tool.
export const DEMO_MAKER = path.resolve(process.env.KADROMIX_DEMO_MAKER || path.join(path.dirname(TOOL), 'make_demo_level'));

export function checkFieldsTools() {
    for (const tool of [TOOL, DEMO_MAKER]) {
        if (!fs.existsSync(tool)) {
            throw new Error(`no ${tool}: build the dev preset (or set KADROMIX_TOOL, KADROMIX_DEMO_MAKER)`);
        }
    }
}

function runTool(args, cwd) {
    const run = spawnSync(TOOL, args, { cwd, encoding: 'utf8', maxBuffer: 1 << 28 });
    if (run.error) {
        throw run.error;
    }
    const lines = (text) => text.split('\n').filter(Boolean);
    return { status: run.status, stdout: lines(run.stdout), stderr: lines(run.stderr).map((line) => line.replace(/^kadromix: /, '')) };
}

// `--fields --json -L layout level`, run in `cwd` with the names as given:
// { status, records (numbers kept as their text), stderr (lines, without
// the tool's name) }.
export function nativeFields(layout, level, cwd) {
    const run = runTool(['--fields', '--json', '-L', layout, level], cwd);
    return { status: run.status, stderr: run.stderr, records: run.stdout.map(parseFlatJson) };
}

// What --set says when it closes its work on a file: the page edits no
// file (the level is saved when asked), so these are the tool's alone.
const REWRITE_LINE = /^.*: (rewritten, \d+ fields? changed|unchanged, not rewritten)$/;
const LEFT_AS_IT_WAS = '; the file was left as it was';

// `--set PATH=VALUE... -L layout` on a copy of `level` (in `cwd`): { status,
// bytes (the level as --set left it), changes (its "LEVEL: PATH: BEFORE ->
// AFTER" lines), refusals (its refusals, each without the closing words
// about the file, which every one of them has), stderr }. The lines name
// the level, not the copy.
export function nativeSet(layout, level, assignments, cwd) {
    const copy = `set-${process.hrtime.bigint()}-${path.basename(level)}`;
    fs.copyFileSync(path.join(cwd, level), path.join(cwd, copy));
    const run = runTool([...assignments.flatMap((assignment) => ['--set', assignment]), '-L', layout, copy], cwd);
    const bytes = fs.readFileSync(path.join(cwd, copy));
    fs.rmSync(path.join(cwd, copy));
    const named = (line) => line.split(copy).join(level);
    const stderr = run.stderr.map(named);
    const refusals = stderr.map((line) => {
        if (!line.endsWith(LEFT_AS_IT_WAS)) {
            throw new Error(`--set refused without saying the file was left as it was: ${line}`);
        }
        return line.slice(0, -LEFT_AS_IT_WAS.length);
    });
    const stdout = run.stdout.map(named);
    if (run.status === 0 && !REWRITE_LINE.test(stdout.at(-1) ?? '')) {
        throw new Error(`--set did not close with its rewrite line: ${stdout.join(' | ')}`);
    }
    return { status: run.status, bytes, changes: stdout.filter((line) => !REWRITE_LINE.test(line)), refusals, stderr };
}

// One JSON object of a line, its numbers kept as the text they were
// written as (a u8 passes 2^53), strings and the rest as JSON has them.
export function parseFlatJson(line) {
    const tokens = /\s*("(?:[^"\\]|\\.)*"|-?\d[\d.eE+-]*|true|false|null|[{}:,])/gy;
    const out = {};
    let key = null;
    let expectKey = true;
    for (let match = tokens.exec(line); match; match = tokens.exec(line)) {
        const token = match[1];
        if ('{},'.includes(token)) {
            expectKey = true;
            continue;
        }
        if (token === ':') {
            expectKey = false;
            continue;
        }
        if (expectKey) {
            key = JSON.parse(token);
        } else {
            out[key] = /^-?\d/.test(token) ? token : JSON.parse(token);
        }
    }
    return out;
}
