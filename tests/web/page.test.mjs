// page.test.mjs - the web page in real headless Chromium, against the built
// site on a local server, compared with the native kadromix on the same
// files: the table and CRC-32s with --list, the marks and counts with
// --diff, every downloaded byte with --export, --import and the patch
// forms, the canvas's pixels with the --map BMP's indices and palette at
// the same width; refusals leave nothing to download; the page logs no
// console error and asks for nothing but its own files. A screenshot of
// two levels compared, and one of its map as shown, are left in build/web/
// for a person to look at.
//
// Facts relied on: support.mjs (the tool, the site, the browser) and
// driver.mjs (the page's helpers); the page's automation contract at the
// top of web/index.html; levels are made
// here from seeds, with a tail of bytes past the level that must survive.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startBrowser } from './driver.mjs';
import { LEVEL_FILE_SIZE, ROOT, SECTIONS, checkNativeTool, native, scratchDir, seededBytes } from './support.mjs';

const TAIL = 37;
const WIDTH = 512;

const work = scratchDir('page');
const levelA = path.join(work, 'GAME01.DAT');
const levelB = path.join(work, 'GAME02.DAT');
// Noise in the first two sections and the tail, ramps elsewhere, so that a
// person sees the sections' shapes in the screenshot and every byte value
// is drawn.
const bytesA = seededBytes(1, LEVEL_FILE_SIZE + TAIL);
SECTIONS.slice(2).forEach(({ offset, size }, row) => {
    for (let i = 0; i < size; ++i) {
        bytesA[offset + i] = ((i % 256) + (i >> 11) * 16 + row * 37) & 0xff;
    }
});
const bytesB = bytesA.slice();
// Changes in sections 2, 6 and 11 (its last byte) and one in the tail.
for (const offset of [0x8 + 5, 0x8 + 700, 0x8 + 0x7fff, ...Array.from({ length: 100 }, (_, i) => 0x11568 + 400 + i),
    LEVEL_FILE_SIZE - 1, LEVEL_FILE_SIZE + 3]) {
    bytesB[offset] ^= 0x5a;
}
fs.writeFileSync(levelA, bytesA);
fs.writeFileSync(levelB, bytesB);

let site;
let driver;
let page;
const downloads = () => driver.downloads;
const act = (step) => driver.act(step);
const messages = () => driver.messages();
const download = (selector) => driver.download(selector);
const openLevels = (...files) => driver.openLevels(...files);
const setWidth = (width) => driver.setWidth(width);
const drop = (zone, files) => driver.drop(zone, files);
const assertCanvasIsMap = (args) => driver.assertCanvasIsMap(WIDTH, args, work);
const tableRows = () => driver.tableRows();

function listLines(file) {
    return native(['--list', path.basename(file)], { cwd: path.dirname(file) }).stdout.split('\n')
        .filter((line) => /^\s+\d+\s+expr/.test(line)).map((line) => line.trim().split(/\s+/));
}

before(async () => {
    checkNativeTool();
    site = await startBrowser();
    driver = await site.open();
    page = driver.page;
});

after(async () => {
    await site?.stop();
    fs.rmSync(work, { recursive: true, force: true });
});

describe('one level', () => {
    test('the table is --list\'s and the map is --map\'s at width 512', async () => {
        await setWidth(WIDTH);
        await openLevels(levelA);
        const rows = await tableRows();
        assert.equal(rows.length, 11);
        const expected = listLines(levelA);
        assert.deepEqual(rows.map((row) => row.cells), expected, 'number, file, offset, size and CRC-32 as --list');
        assert.ok(rows.every((row) => /^[0-9a-f]{8}$/.test(row.crc) && !row.differs));
        assert.match(await page.textContent('#tail'), new RegExp(`\\b${TAIL} bytes past the level`));
        await assertCanvasIsMap(['GAME01.DAT']);
    });

    test('pointing at the map, and the arrow keys, tell the offset, the section and the byte', async () => {
        // Byte 1000 of section 6: its band and rows come after those of
        // sections 1 to 5, each a band and ceil(size / width) rows.
        const rowsBefore = SECTIONS.slice(0, 5).reduce((sum, s) => sum + 1 + Math.ceil(s.size / WIDTH), 0) + 1;
        const x = 1000 % WIDTH;
        const y = rowsBefore + Math.floor(1000 / WIDTH);
        const offset = SECTIONS[5].offset + 1000;
        const box = await page.locator('#map').boundingBox();
        const scale = box.width / WIDTH;
        await page.locator('#map').hover({ position: { x: (x + 0.5) * scale, y: (y + 0.5) * scale } });
        const hex = (value, digits) => '0x' + value.toString(16).padStart(digits, '0');
        const said = await page.textContent('#map-point');
        assert.ok(said.includes(`Offset ${hex(offset, 5)} (${offset}): section 6 (expr06.dat), byte 0x03e8`), said);
        assert.ok(said.includes(`value ${hex(bytesA[offset], 2)} (${bytesA[offset]})`), said);
        // Away from the map, so that only the keys move the point.
        await page.mouse.move(0, 0);
        await page.focus('#map');
        await page.keyboard.press('ArrowRight');
        const next = await page.textContent('#map-point');
        assert.ok(next.includes(`Offset ${hex(offset + 1, 5)}`) && next.includes(`value ${hex(bytesA[offset + 1], 2)}`), next);
        await page.keyboard.press('Home');
        assert.ok((await page.textContent('#map-point')).includes(`Offset ${hex(offset + 1 - x - 1, 5)}`));
    });

    test('each section file and the zip of all eleven are --export\'s files', async () => {
        const exported = scratchDir('export');
        native(['--export', '-C', exported, levelA]);
        const rows = await page.$$('#sections tr .save-section');
        assert.equal(rows.length, 11);
        // The first and last sections, the shortest ones and a long one: all
        // eleven come in the zip. (Chromium stops a page's downloads after
        // ten or so in a row, which would only test the browser.)
        for (const section of [0, 5, 6, 9, 10].map((row) => SECTIONS[row])) {
            const saved = await download(`#sections tr:nth-child(${SECTIONS.indexOf(section) + 1}) .save-section`);
            assert.equal(saved.name, section.fileName);
            assert.ok(saved.bytes.equals(fs.readFileSync(path.join(exported, section.fileName))), section.fileName);
        }
        const zip = await download('#download-zip');
        assert.equal(zip.name, 'GAME01.zip');
        const zipFile = path.join(exported, 'all.zip');
        fs.writeFileSync(zipFile, zip.bytes);
        // Unpacked by Python's zipfile, not by the library that packed it.
        const unpacked = scratchDir('unzip');
        const run = spawnSync('python3', ['-c', 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); '
            + 'assert z.testzip() is None; print("\\n".join(z.namelist())); z.extractall(sys.argv[2])', zipFile, unpacked],
        { encoding: 'utf8' });
        assert.equal(run.status, 0, run.stderr);
        assert.deepEqual(run.stdout.trim().split('\n'), SECTIONS.map((s) => s.fileName));
        for (const section of SECTIONS) {
            assert.ok(fs.readFileSync(path.join(unpacked, section.fileName))
                .equals(fs.readFileSync(path.join(exported, section.fileName))), `${section.fileName} in the zip`);
        }
        fs.rmSync(exported, { recursive: true });
        fs.rmSync(unpacked, { recursive: true });
    });
});

describe('two levels', () => {
    test('the sections that differ are marked with --diff\'s counts, and the map coloured as --map LEVEL OTHER', async () => {
        await openLevels(levelA, levelB);
        const diff = native(['--diff', 'GAME01.DAT', 'GAME02.DAT'], { cwd: work, codes: [1] }).stdout.trim().split('\n');
        const said = (await messages()).map((m) => m.text);
        for (const line of diff) {
            assert.ok(said.includes(line), `the page says "${line}" as --diff does; it said ${JSON.stringify(said)}`);
        }
        const rows = await tableRows();
        const marked = rows.map((row, index) => (row.differs ? index + 1 : 0)).filter(Boolean);
        // --diff names the pair first, then gives offsets in the level file
        // and in the section; the table's row has the section's own.
        const pair = 'GAME01.DAT GAME02.DAT: ';
        const sectionLines = diff.filter((line) => line.startsWith(pair + 'section '));
        const listed = sectionLines.map((line) => Number(/^[^:]*: section (\d+)/.exec(line)[1]));
        assert.deepEqual(marked, listed);
        assert.deepEqual(marked, [2, 6, 11]);
        for (const line of sectionLines) {
            const [, number, count, first, last] =
                /: section (\d+) \(expr\d+\.dat\): (\d+ bytes? differs?), first at 0x[0-9a-f]{5}, last at 0x[0-9a-f]{5} \((0x[0-9a-f]{4}) and (0x[0-9a-f]{4}) in the section\)$/.exec(line);
            assert.equal(rows[number - 1].diff, `${count}, first at ${first}, last at ${last}`);
        }
        const bmp = await assertCanvasIsMap(['GAME01.DAT', 'GAME02.DAT']);
        assert.ok(bmp.indices.some((index) => index >= 128 && index <= 253), 'the map shows differences');
        fs.mkdirSync(path.join(ROOT, 'build/web'), { recursive: true });
        await page.screenshot({ path: path.join(ROOT, 'build/web/screenshot.png'), fullPage: true });
        await page.locator('#map').screenshot({ path: path.join(ROOT, 'build/web/map.png') });
    });

    test('the second level opened on its own marks the same, and Stop comparing clears the marks', async () => {
        await openLevels(levelA);
        await act(() => page.setInputFiles('#other-input', levelB));
        assert.deepEqual((await tableRows()).map((row, index) => (row.differs ? index + 1 : 0)).filter(Boolean), [2, 6, 11]);
        await act(() => page.click('#forget-other'));
        assert.ok((await tableRows()).every((row) => !row.differs));
        await assertCanvasIsMap(['GAME01.DAT']);
    });

    test('a level dropped on the page opens as one chosen does', async () => {
        await drop('#level-drop', [{ name: 'GAME01.DAT', bytes: bytesA }]);
        const rows = await tableRows();
        assert.deepEqual(rows.map((row) => row.cells), listLines(levelA));
        assert.ok(rows.every((row) => !row.differs));
        await assertCanvasIsMap(['GAME01.DAT']);
    });
});

describe('section files', () => {
    test('dropped section files are imported as --import does, and the level saved is its rewrite', async () => {
        await openLevels(levelA);
        const sectionFiles = [
            { name: 'expr02.dat', bytes: seededBytes(2, 100) },                          // short
            { name: 'expr06.dat', bytes: seededBytes(6, SECTIONS[5].size) },             // replaced
            { name: 'expr07.dat', bytes: bytesA.slice(SECTIONS[6].offset, SECTIONS[6].offset + 12) },  // unchanged
            { name: 'expr11.dat', bytes: seededBytes(11, SECTIONS[10].size + 5) },       // too long
        ];
        const folder = scratchDir('import');
        const copy = path.join(folder, 'GAME01.DAT');
        fs.copyFileSync(levelA, copy);
        const sectionsFolder = path.join(folder, 'sections');
        fs.mkdirSync(sectionsFolder);
        sectionFiles.forEach((file) => fs.writeFileSync(path.join(sectionsFolder, file.name), file.bytes));
        const report = native(['--import', copy], { cwd: sectionsFolder }).stdout.trim().split('\n');
        await drop('#sections-drop', sectionFiles);
        const said = await messages();
        assert.ok(said.every((m) => !m.refusal), JSON.stringify(said));
        const expected = report.filter((line) => /^expr\d\d\.dat: (?!missing)/.test(line));
        assert.equal(expected.length, 4);
        assert.deepEqual(said.slice(0, 4).map((m) => m.text), expected, 'one line per file, as --import words it');
        const saved = await download('#save-level');
        assert.equal(saved.name, 'GAME01.DAT');
        assert.ok(saved.bytes.equals(fs.readFileSync(copy)), 'the saved level is the one --import rewrote, tail and all');
        // The table follows the imported level.
        assert.deepEqual((await tableRows()).map((row) => row.cells), listLines(copy));
        fs.rmSync(folder, { recursive: true });
    });
});

// What the native tool says on both streams, as the page words it: one
// line each, without the program's name.
function nativeLines(run) {
    return [...run.stdout.split('\n'), ...run.stderr.split('\n').map((line) => line.replace(/^kadromix: /, ''))]
        .filter((line) => line !== '');
}

describe('patches', () => {
    const folder = scratchDir('patches');
    const write = (name, bytes) => fs.writeFileSync(path.join(folder, name), bytes);
    // A third level the patches were not made for, and patches of every
    // kind made by the native tool.
    const bytesC = bytesA.slice();
    bytesC[0x17b5c] ^= 1;
    before(() => {
        write('GAME01.DAT', bytesA);
        write('GAME02.DAT', bytesB);
        write('GAME03.DAT', bytesC);
        write('SAME.DAT', bytesA);
        native(['--make-patch', '-o', 'GAME02.bps', 'GAME01.DAT', 'GAME02.DAT'], { cwd: folder });
        native(['--make-patch', '-o', 'GAME02.ips', 'GAME01.DAT', 'GAME02.DAT'], { cwd: folder });
        const damaged = fs.readFileSync(path.join(folder, 'GAME02.bps'));
        damaged[Math.floor(damaged.length / 2)] ^= 0x10;
        write('damaged.bps', damaged);
        write('cut.bps', fs.readFileSync(path.join(folder, 'GAME02.bps')).subarray(0, 20));
        write('junk.bps', seededBytes(99, 300));
        write('empty.ips', Buffer.alloc(0));
    });

    test('the BPS patch made from two levels is --make-patch\'s, byte for byte and word for word', async () => {
        await openLevels(path.join(folder, 'GAME01.DAT'), path.join(folder, 'GAME02.DAT'));
        const made = scratchDir('made');
        fs.copyFileSync(path.join(folder, 'GAME01.DAT'), path.join(made, 'GAME01.DAT'));
        fs.copyFileSync(path.join(folder, 'GAME02.DAT'), path.join(made, 'GAME02.DAT'));
        const said = nativeLines(native(['--make-patch', 'GAME01.DAT', 'GAME02.DAT'], { cwd: made }));
        const saved = await download('#make-patch');
        assert.equal(saved.name, 'GAME02.bps');
        assert.ok(saved.bytes.equals(fs.readFileSync(path.join(made, 'GAME02.bps'))), 'the patch is --make-patch\'s');
        assert.deepEqual((await messages()).map((m) => m.text), said);
        fs.rmSync(made, { recursive: true });
    });

    test('two levels alike make no patch, as --make-patch says', async () => {
        await openLevels(path.join(folder, 'GAME01.DAT'), path.join(folder, 'SAME.DAT'));
        const count = downloads().length;
        await act(() => page.click('#make-patch'));
        const said = nativeLines(native(['--make-patch', '-o', 'none.bps', 'GAME01.DAT', 'SAME.DAT'], { cwd: folder }));
        assert.deepEqual((await messages()).map((m) => m.text), said);
        assert.equal(downloads().length, count);
    });

    // [what, level, patch, whether --apply-patch changes the level]
    const cases = [
        ['a BPS patch', 'GAME01.DAT', 'GAME02.bps', true],
        ['an IPS patch', 'GAME01.DAT', 'GAME02.ips', true],
        ['an IPS patch on another level (IPS cannot tell)', 'GAME03.DAT', 'GAME02.ips', true],
        ['a BPS patch on a level it was not made for', 'GAME03.DAT', 'GAME02.bps', false],
        ['a BPS patch on the level it makes', 'GAME02.DAT', 'GAME02.bps', false],
        ['a damaged BPS patch', 'GAME01.DAT', 'damaged.bps', false],
        ['a BPS patch cut short', 'GAME01.DAT', 'cut.bps', false],
        ['a file that is no patch', 'GAME01.DAT', 'junk.bps', false],
        ['an empty file', 'GAME01.DAT', 'empty.ips', false],
    ];
    for (const [what, levelName, patchName, changes] of cases) {
        test(`${what}: the page says and saves what --apply-patch says and writes`, async () => {
            await openLevels(path.join(folder, levelName));
            const count = downloads().length;
            await act(() => page.setInputFiles('#patch-input', path.join(folder, patchName)));
            const run = scratchDir('apply');
            fs.copyFileSync(path.join(folder, levelName), path.join(run, levelName));
            fs.copyFileSync(path.join(folder, patchName), path.join(run, patchName));
            const applied = native(['--apply-patch', patchName, levelName], { cwd: run, codes: [0, 1] });
            const said = await messages();
            assert.deepEqual(said.map((m) => m.text), nativeLines(applied));
            assert.equal(said.some((m) => m.refusal), applied.status !== 0, 'a refusal where the tool failed');
            const result = fs.readFileSync(path.join(run, levelName));
            assert.equal(!result.equals(fs.readFileSync(path.join(folder, levelName))), changes);
            if (changes) {
                // Named after the level, but not as the level itself is.
                const saved = await download('#download-patched');
                assert.equal(saved.name, levelName.replace('.DAT', '-patched.DAT'));
                assert.ok(saved.bytes.equals(result), 'the patched level is --apply-patch\'s');
            } else {
                assert.ok(await page.isDisabled('#download-patched'));
                assert.equal(downloads().length, count, 'nothing was saved');
            }
            fs.rmSync(run, { recursive: true });
        });
    }

    after(() => fs.rmSync(folder, { recursive: true, force: true }));
});

describe('refusals', () => {
    // With no level open (a refused open leaves an open level alone: see
    // editor.test.mjs), on a page of its own.
    test('a file too short for a level is refused with --list\'s reason, and nothing can be saved', async () => {
        const short = path.join(work, 'SHORT.DAT');
        fs.writeFileSync(short, bytesA.subarray(0, 1000));
        const reason = native(['--list', 'SHORT.DAT'], { cwd: work, codes: [1] }).stderr.trim().replace(/^kadromix: /, '');
        const fresh = await site.open();
        await fresh.openLevels(short);
        const said = await fresh.messages();
        assert.ok(said.some((m) => m.refusal && m.text === reason), `"${reason}" in ${JSON.stringify(said)}`);
        assert.equal((await fresh.tableRows()).length, 0);
        for (const button of ['#save-level', '#save-patch', '#download-zip', '#make-patch', '#download-patched']) {
            assert.ok(await fresh.page.isDisabled(button), `${button} is disabled`);
        }
        assert.equal(fresh.downloads.length, 0);
        assert.deepEqual(fresh.problems, []);
        await fresh.close();
    });

    test('a drop with a file of another name imports nothing', async () => {
        await openLevels(levelA);
        await drop('#sections-drop', [
            { name: 'expr03.dat', bytes: seededBytes(3, 50) },
            { name: 'expr12.dat', bytes: seededBytes(12, 50) },
            { name: 'EXPR04.DAT', bytes: seededBytes(4, 50) },
        ]);
        const said = await messages();
        const refused = said.filter((m) => m.refusal).map((m) => m.text);
        assert.ok(refused.some((text) => text.startsWith('expr12.dat: not a section file')), JSON.stringify(said));
        assert.ok(refused.some((text) => text.startsWith('EXPR04.DAT: not a section file')), JSON.stringify(said));
        assert.ok(!said.some((m) => m.text.startsWith('expr03.dat')), 'no report for a file that was not imported');
        const saved = await download('#save-level');
        assert.ok(saved.bytes.equals(Buffer.from(bytesA)), 'the level is as it was');
    });

    test('a width the canvas cannot hold, or none, is refused and the map stays', async () => {
        await setWidth(WIDTH);
        for (const width of ['1', '70000', '0', '2.5']) {
            await setWidth(width);
            const said = await messages();
            assert.ok(said.length === 1 && said[0].refusal && said[0].text.startsWith('Bytes per row'), JSON.stringify(said));
            assert.equal(await page.$eval('#map', (canvas) => canvas.width), WIDTH);
            assert.equal(await page.inputValue('#map-width'), String(WIDTH), 'the control shows the map\'s width again');
        }
        await setWidth(WIDTH);
    });
});

describe('the page itself', () => {
    test('no console error or warning, no page error, and no request but the site\'s own files', async () => {
        assert.deepEqual(driver.problems, []);
        assert.deepEqual(driver.strangers(), []);
        assert.ok(driver.requests.includes(`${site.server.origin}/kadromix.js`));
    });
});
