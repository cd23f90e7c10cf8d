// editor.test.mjs - the page as an editor in real headless Chromium: edits
// that are never lost, results that belong to the level they were made
// for, every failure said beside its control, long work in a worker; then
// the hex view: typing, undo and redo, moving about, and saving, each
// saved byte compared with what the native kadromix makes of the same
// bytes (--import of them as a section file, --apply-patch of the patch
// saved, and a second BPS reader in tests/e2e/patch_oracle.py).
//
// The first group has one test per fault the page had before it was an
// editor (an "edits lost" refusal, stale rows from a comparison overtaken,
// a silent save, a wrong count, a frozen tab, memory kept, a contradiction,
// feedback out of sight, the keyboard, phone widths and the small ones).
//
// Facts relied on: support.mjs and driver.mjs; levels are made here from
// seeds; a File read after its file changed on the disk fails in Chromium.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { hex, rendererMemory, startBrowser } from './driver.mjs';
import { LEVEL_FILE_SIZE, ROOT, SECTIONS, checkNativeTool, native, scratchDir, seededBytes } from './support.mjs';

const work = scratchDir('editor');
const file = (name) => path.join(work, name);
const write = (name, bytes) => {
    fs.writeFileSync(file(name), bytes);
    return file(name);
};

const TAIL = 37;
const bytesA = seededBytes(11, LEVEL_FILE_SIZE + TAIL);
const bytesB = bytesA.slice();
for (const offset of [0x8 + 3, 0x11568 + 10, LEVEL_FILE_SIZE + 1]) {
    bytesB[offset] ^= 0x33;
}
const levelA = write('GAME01.DAT', bytesA);
const levelB = write('GAME02.DAT', bytesB);
// An edited section 2: 200 bytes of it differ from GAME01.DAT's.
const editedSection2 = bytesA.slice(SECTIONS[1].offset, SECTIONS[1].offset + SECTIONS[1].size);
for (let i = 0; i < 200; ++i) {
    editedSection2[1000 + i] ^= 0xa5;
}

let site;
let driver;
let page;

function listLines(levelFile) {
    return native(['--list', path.basename(levelFile)], { cwd: path.dirname(levelFile) }).stdout.split('\n')
        .filter((line) => /^\s+\d+\s+expr/.test(line)).map((line) => line.trim().split(/\s+/));
}

// What `kadromix --import` makes of `level` with these section files.
function imported(levelBytes, sectionFiles) {
    const folder = scratchDir('import');
    fs.writeFileSync(path.join(folder, 'LEVEL.DAT'), levelBytes);
    fs.mkdirSync(path.join(folder, 's'));
    for (const [name, bytes] of sectionFiles) {
        fs.writeFileSync(path.join(folder, 's', name), bytes);
    }
    native(['--import', path.join(folder, 'LEVEL.DAT')], { cwd: path.join(folder, 's') });
    const result = fs.readFileSync(path.join(folder, 'LEVEL.DAT'));
    fs.rmSync(folder, { recursive: true });
    return result;
}

async function crcs(d = driver) {
    return (await d.tableRows()).map((row) => row.crc);
}

async function freshPage(options) {
    const fresh = await site.open(options);
    return fresh;
}

before(async () => {
    checkNativeTool();
    site = await startBrowser();
    driver = await site.open();
    page = driver.page;
    page.setDefaultTimeout(10000);
});

after(async () => {
    await site?.stop();
    fs.rmSync(work, { recursive: true, force: true });
});

describe('the faults of the viewer, one test each', () => {
    test('1. a refused open leaves the open level and its edits as they are; leaving with edits asks first', async () => {
        const d = await freshPage();
        await d.openLevels(levelA);
        await d.drop('#sections-drop', [{ name: 'expr02.dat', bytes: editedSection2 }]);
        const expected = imported(bytesA, [['expr02.dat', editedSection2]]);
        const expectedCrcs = listLines(write('EXPECTED1.DAT', expected)).map((row) => row[4]);
        assert.deepEqual(await crcs(d), expectedCrcs, 'the import is in the table');
        const empty = write('EMPTY.DAT', new Uint8Array(0));
        const refusals = [
            ['a 0-byte file', () => d.openLevels(empty)],
            ['a section file dropped on "1. Open a level"', () => d.drop('#level-drop', [{ name: 'expr03.dat', bytes: new Uint8Array(50) }])],
            ['a good level chosen with a bad one', () => d.openLevels(levelB, empty)],
        ];
        for (const [what, refuse] of refusals) {
            await refuse();
            assert.deepEqual(await crcs(d), expectedCrcs, `${what}: the edited level is still open`);
            const status = await d.status('open');
            assert.ok(status.refused && status.shown, `${what}: refused beside the control: ${JSON.stringify(status)}`);
            assert.ok(status.lines.some((line) => line.includes('Still open: GAME01.DAT')), `${what}: ${status.lines}`);
        }
        // Leaving asks while the edits are not saved...
        const asked = [];
        d.page.on('dialog', (dialog) => {
            asked.push(dialog.type());
            dialog.dismiss();
        });
        await d.page.close({ runBeforeUnload: true });
        await new Promise((resolve) => setTimeout(resolve, 300));
        assert.deepEqual(asked, ['beforeunload']);
        assert.ok(!d.page.isClosed(), 'dismissing the question keeps the page');
        // ...and saving keeps them: the level saved is --import's.
        const saved = await d.download('#save-level');
        assert.ok(saved.bytes.equals(expected), 'the saved level is the one --import makes');
        asked.length = 0;
        await d.page.close({ runBeforeUnload: true });
        await new Promise((resolve) => setTimeout(resolve, 300));
        assert.deepEqual(asked, [], 'nothing to ask once saved');
        await d.close();
    });

    test('2. a comparison overtaken by another choice leaves no stale row, line or save', async () => {
        const d = await freshPage();
        const bigTail = 24 << 20;
        const old1 = seededBytes(21, LEVEL_FILE_SIZE + bigTail);
        const old2 = old1.slice();
        old2[0x8 + 7] ^= 1;
        old2[LEVEL_FILE_SIZE + bigTail - 1] ^= 1;
        write('OLD1.DAT', old1);
        write('OLD2.DAT', old2);
        const oldSection2 = Buffer.from(old1.subarray(SECTIONS[1].offset, SECTIONS[1].offset + SECTIONS[1].size));
        // Two levels with long tails, and before their comparison ends two
        // others; then, in the same window, one level alone.
        for (const second of [[levelA, levelB], [levelA]]) {
            await d.act(async () => {
                await d.page.setInputFiles('#level-input', [file('OLD1.DAT'), file('OLD2.DAT')]);
                await d.page.setInputFiles('#level-input', second);
            }, 2);
            const rows = await d.tableRows();
            assert.equal(rows.length, 11, 'one row a section');
            assert.deepEqual(rows.map((row) => row.cells), listLines(levelA));
            const said = (await d.messages()).map((m) => m.text);
            assert.ok(!said.some((line) => line.includes('OLD')), `no line of the old pair: ${said}`);
            assert.ok(!said.some((line) => line.startsWith('Something went wrong')), said.join('\n'));
            const saved = await d.download('#sections tr:nth-child(2) .save-section');
            assert.ok(!saved.bytes.equals(oldSection2));
            assert.ok(saved.bytes.equals(Buffer.from(bytesA.subarray(SECTIONS[1].offset, SECTIONS[1].offset + SECTIONS[1].size))));
            assert.equal(await d.page.evaluate(() => window.kadromixPage.workersRunning()), 0, 'the old comparison was ended');
        }
        assert.deepEqual(d.problems, []);
        await d.close();
    });

    test('3. a level whose file changed or vanished after opening: saving and patching say so beside the control', async () => {
        const d = await freshPage();
        const name = write('CHANGING.DAT', bytesA);
        await d.openLevels(name);
        // The same size, other bytes, another time.
        const changed = bytesA.slice();
        changed[LEVEL_FILE_SIZE + 2] ^= 1;
        fs.writeFileSync(name, changed);
        fs.utimesSync(name, new Date(2001, 1, 1), new Date(2001, 1, 1));
        native(['--make-patch', '-o', 'P3.bps', 'GAME01.DAT', 'GAME02.DAT'], { cwd: work });
        for (const round of ['changed', 'removed']) {
            await d.act(() => d.page.setInputFiles('#patch-input', file('P3.bps')));
            const said = (await d.messages()).map((m) => m.text);
            assert.ok(said.some((line) => line.startsWith('CHANGING.DAT: cannot read the file again - it was changed, moved or removed after it was opened')),
                `${round}: ${said}`);
            const patched = await d.status('patch');
            assert.ok(patched.refused && patched.shown, `${round}: ${JSON.stringify(patched)}`);
            const count = d.downloads.length;
            await d.act(() => d.page.click('#save-level'));
            const status = await d.status('save');
            assert.ok(status.refused && status.shown, `${round}: ${JSON.stringify(status)}`);
            assert.match(status.lines.join('\n'), /^CHANGING\.DAT: cannot read the file again - it was changed, moved or removed after it was opened; nothing was saved/);
            assert.equal(d.downloads.length, count, `${round}: nothing was downloaded`);
            fs.rmSync(name, { force: true });
        }
        assert.deepEqual(d.problems, []);
        await d.close();
    });

    test('4. two files for one section in one drop are refused, and the level stays as it was', async () => {
        await driver.openLevels(levelA);
        const before = await crcs();
        const original = bytesA.subarray(SECTIONS[1].offset, SECTIONS[1].offset + SECTIONS[1].size);
        await driver.drop('#sections-drop', [{ name: 'expr02.dat', bytes: editedSection2 }, { name: 'expr02.dat', bytes: original }]);
        const said = (await driver.messages()).map((m) => m.text);
        assert.ok(!said.some((line) => /bytes changed/.test(line)), said.join('\n'));
        assert.ok(said.includes('expr02.dat: chosen twice - give each section one file; nothing was imported'), said.join('\n'));
        assert.deepEqual(await crcs(), before);
        assert.ok((await driver.status('import')).refused);
        const saved = await driver.download('#save-level');
        assert.ok(saved.bytes.equals(Buffer.from(bytesA)));
    });

    test('5. a long patch runs in a worker: the page answers meanwhile, shows progress, and Stop ends it in the encoder', async () => {
        const d = await freshPage();
        // Unrelated tails of 16 MiB: the encoder works on them for a second
        // or more, in a hundred slices and more.
        write('R1.DAT', seededBytes(51, LEVEL_FILE_SIZE + (16 << 20)));
        write('R2.DAT', seededBytes(52, LEVEL_FILE_SIZE + (16 << 20)));
        await d.openLevels(file('R1.DAT'), file('R2.DAT'));
        await d.watchProgress('patch');
        await d.page.waitForFunction(() => window.kadromixPage.workersRunning() === 0);
        const endedBefore = (await d.page.evaluate(() => window.kadromixPage.workEndings())).length;
        const count = d.downloads.length;
        const before = await d.actions();
        await d.page.click('#make-patch');
        // The page answers before the patch is made (on its own thread, the
        // patch would be made, and the action over, before any answer).
        assert.equal(await d.actions(), before, 'the page answered while the patch was being made');
        await d.page.waitForSelector('#patch-work:not([hidden])');
        // Stop once the encoder has told some of its progress, not all.
        await d.page.waitForFunction(() => (window.progressSeen.patch || [])
            .some((seen) => seen.what.startsWith('Making the patch') && seen.value > 0));
        // The page's thread is free while the worker works.
        const meanwhile = await d.page.evaluate(() => ({
            working: !document.getElementById('patch-work').hidden,
            workers: window.kadromixPage.workersRunning(),
            hexMoves: (() => {
                document.getElementById('hex').dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight', bubbles: true }));
                return document.querySelector('#hex .cursor').dataset.offset;
            })(),
        }));
        assert.deepEqual(meanwhile, { working: true, workers: 1, hexMoves: '1' });
        assert.ok(await d.page.isVisible('#patch-work progress'));
        await d.page.click('#patch-work .stop');
        await d.page.waitForFunction((n) => Number(document.body.dataset.actions) > n, before);
        assert.deepEqual((await d.status('patch')).lines, ['Stopped: nothing was made.']);
        assert.ok(await d.page.isHidden('#patch-work'));
        // The worker heard Stop between two slices, freed the encoder and
        // went by itself: not ended from outside.
        await d.page.waitForFunction(() => window.kadromixPage.workersRunning() === 0);
        assert.deepEqual((await d.page.evaluate(() => window.kadromixPage.workEndings())).slice(endedBefore), ['cancelled']);
        const encoded = (await d.progressSeen('patch')).filter((seen) => seen.what.startsWith('Making the patch'));
        const last = encoded[encoded.length - 1];
        assert.ok(last.value < last.max, `stopped before the end: ${JSON.stringify(last)}`);
        // Nothing of the stopped patch comes later, and the page goes on.
        await new Promise((resolve) => setTimeout(resolve, 300));
        assert.equal(d.downloads.length, count, 'nothing saved');
        assert.deepEqual((await d.status('patch')).lines, ['Stopped: nothing was made.']);
        assert.equal(await d.actions(), before + 1, 'no action after Stop');
        await d.close();
    });

    test('6. the memory of a patch goes with its worker: the page\'s module does not grow', async () => {
        const d = await freshPage();
        const big = seededBytes(61, LEVEL_FILE_SIZE + (16 << 20));
        const big2 = big.slice();
        big2[LEVEL_FILE_SIZE + 12345] ^= 1;
        write('M1.DAT', big);
        write('M2.DAT', big2);
        await d.openLevels(file('M1.DAT'), file('M2.DAT'));
        const memoryBefore = await rendererMemory(site.browser, d.page);
        const saved = await d.download('#make-patch');
        assert.ok(saved.bytes.length < 200, `a small patch: ${saved.bytes.length} bytes`);
        // The encoder held both files and its tables (over 100 MiB); none of
        // it may stay once its worker has gone (which takes the browser a
        // moment: looked at for up to five seconds). 32 MiB of room for what
        // a browser keeps anyway.
        let memoryAfter;
        for (let look = 0; look < 20; ++look) {
            memoryAfter = await rendererMemory(site.browser, d.page);
            if (memoryAfter < memoryBefore + (32 << 20)) {
                break;
            }
            await new Promise((resolve) => setTimeout(resolve, 250));
        }
        assert.ok(memoryAfter < memoryBefore + (32 << 20),
            `the renderers held ${Math.round(memoryBefore / 2 ** 20)} MiB before the patch and ${Math.round(memoryAfter / 2 ** 20)} MiB after`);
        assert.equal(await d.page.evaluate(() => window.kadromixPage.workersRunning()), 0);
        const moduleNow = await d.page.evaluate(() => window.kadromixPage.moduleBytes());
        assert.ok(moduleNow <= 16 << 20, `the page's module holds ${moduleNow} bytes`);
        await d.close();
    });

    test('7. levels that differ only past the level say so, and no "0 bytes differ"', async () => {
        const tailOnly = bytesA.slice();
        tailOnly[LEVEL_FILE_SIZE + 5] ^= 1;
        write('TAILONLY.DAT', tailOnly);
        await driver.openLevels(levelA, file('TAILONLY.DAT'));
        const said = (await driver.messages()).map((m) => m.text);
        const diff = native(['--diff', 'GAME01.DAT', 'TAILONLY.DAT'], { cwd: work, codes: [1] }).stdout.trim().split('\n');
        for (const line of diff) {
            assert.ok(said.includes(line), `"${line}" in ${said}`);
        }
        assert.ok(!said.some((line) => /\b0 bytes differ/.test(line)), said.join('\n'));
        assert.ok(said.includes('GAME01.DAT and TAILONLY.DAT: the levels are the same; only the bytes past them differ'), said.join('\n'));
    });

    test('8. a refused patch or import chosen further down is said beside its control, in sight', async () => {
        await driver.openLevels(levelA);
        write('JUNK.bps', seededBytes(8, 300));
        const cases = [
            ['patch', () => driver.page.setInputFiles('#patch-input', file('JUNK.bps')), /^JUNK\.bps: not a patch/],
            ['import', () => driver.page.setInputFiles('#sections-input', write('expr12.dat', new Uint8Array(4))), /^expr12\.dat: not a section file/],
        ];
        for (const [place, choose, words] of cases) {
            // As a person does: scrolled down to the control, then chosen.
            await driver.page.locator(place === 'patch' ? '#patch-input' : '#sections-input').scrollIntoViewIfNeeded();
            await driver.act(choose);
            const inSight = await driver.page.evaluate((pattern) => Array.from(document.querySelectorAll('li, span, p'))
                .filter((element) => new RegExp(pattern).test(element.textContent))
                .some((element) => {
                    const box = element.getBoundingClientRect();
                    return box.height > 0 && box.top >= 0 && box.bottom <= window.innerHeight;
                }), words.source);
            assert.ok(inSight, `${place}: the refusal is in sight`);
            const status = await driver.status(place);
            assert.ok(status.refused, JSON.stringify(status));
            assert.match(status.lines[0], words);
            const box = await driver.page.locator(`#${place}-status`).boundingBox();
            const viewport = driver.page.viewportSize();
            assert.ok(box && box.y >= 0 && box.y + box.height <= viewport.height, `${place}: in sight at ${JSON.stringify(box)}`);
        }
    });

    test('9. the keyboard: the map\'s frame follows the cursor, focus survives Stop comparing, no empty tab stop', async () => {
        const d = await freshPage({ viewport: { width: 1280, height: 800 } });
        assert.equal(await d.page.getAttribute('#map', 'tabindex'), null, 'an empty map is no tab stop');
        await d.openLevels(levelA);
        await d.setWidth(256);
        await d.page.focus('#map');
        for (let i = 0; i < 40; ++i) {
            await d.page.keyboard.press('PageDown');
        }
        const seen = await d.page.evaluate(() => {
            const frame = document.getElementById('map-frame').getBoundingClientRect();
            const cursor = document.getElementById('map-cursor').getBoundingClientRect();
            return {
                inFrame: cursor.top >= frame.top && cursor.bottom <= frame.bottom,
                inWindow: cursor.top >= 0 && cursor.bottom <= window.innerHeight,
            };
        });
        assert.deepEqual(seen, { inFrame: true, inWindow: true });
        assert.match(await d.page.textContent('#map-point'), /^Offset /);
        await d.act(() => d.page.setInputFiles('#other-input', levelB));
        await d.page.focus('#forget-other');
        await d.act(() => d.page.keyboard.press('Enter'));
        assert.equal(await d.page.evaluate(() => document.activeElement.id), 'other-input');
        await d.close();
    });

    test('10. axe-core finds no listitem or aria-allowed-role fault, nor any serious one, with a level open', async () => {
        await driver.openLevels(levelA, levelB);
        await driver.page.addScriptTag({ path: path.join(ROOT, 'node_modules/axe-core/axe.min.js') });
        const found = await driver.page.evaluate(async () => (await window.axe.run(document)).violations
            .map((v) => ({ id: v.id, impact: v.impact })));
        assert.deepEqual(found.filter((v) => ['listitem', 'aria-allowed-role'].includes(v.id)), []);
        assert.deepEqual(found.filter((v) => ['serious', 'critical'].includes(v.impact)), []);
    });

    test('11. at 390 pixels only the table and the hex view scroll sideways, each in its box; long names wrap', async () => {
        const d = await freshPage({ viewport: { width: 390, height: 844 } });
        const longName = `${'A-very-long-level-name-'.repeat(10)}.DAT`;
        await d.drop('#level-drop', [{ name: longName, bytes: bytesA }, { name: 'GAME02.DAT', bytes: bytesB }]);
        assert.deepEqual(await d.widths(), [390, 390]);
        const boxes = await d.page.evaluate(() => ['table-box', 'hex'].map((id) => {
            const box = document.getElementById(id);
            return { id, scrolls: box.scrollWidth > box.clientWidth, fits: box.getBoundingClientRect().right <= window.innerWidth };
        }));
        assert.deepEqual(boxes, [{ id: 'table-box', scrolls: true, fits: true }, { id: 'hex', scrolls: true, fits: true }]);
        // The table's last column can be reached inside its box.
        await d.page.locator('#sections tr:nth-child(2) .save-section').scrollIntoViewIfNeeded();
        assert.ok(await d.page.locator('#sections tr:nth-child(2) .save-section').isVisible());
        await d.close();
    });

    describe('12. the small ones', () => {
        test('sizes are written 116,010, as the page writes them elsewhere', async () => {
            const exact = write('EXACT.DAT', bytesA.subarray(0, LEVEL_FILE_SIZE));
            await driver.openLevels(exact);
            assert.equal(await driver.page.textContent('#level-names'), 'Level: EXACT.DAT (116,010 bytes).');
        });

        test('a width of 1e3, or any -w refuses, is refused', async () => {
            await driver.openLevels(levelA);
            await driver.setWidth(512);
            for (const width of ['1e3', '0x100', ' 64', '+64']) {
                const cli = native(['--map', '-w', width, '-o', file('w.bmp'), levelA], { codes: [0, 2] });
                assert.equal(cli.status, 2, `--map -w ${width} is refused`);
                await driver.setWidth(width);
                assert.equal(await driver.page.$eval('#map', (canvas) => canvas.width), 512, `${width}: the map stays`);
                const said = await driver.messages();
                assert.ok(said.length === 1 && said[0].refusal && said[0].text.startsWith('Bytes per row'), JSON.stringify(said));
                assert.ok((await driver.status('map')).refused);
            }
        });

        test('names with control or bidirectional characters are quoted as the command line quotes them', async () => {
            for (const name of ['new\nline.DAT', 'evil\u202eTAD.exe', 'tab\there.DAT']) {
                write(name, bytesA);
                const shown = native(['--list', name], { cwd: work }).stdout.split('\n')[0].replace(/:$/, '');
                assert.notEqual(shown, name, 'the command line quotes it');
                await driver.drop('#level-drop', [{ name, bytes: bytesA }]);
                assert.equal(await driver.page.textContent('#level-names'), `Level: ${shown} (116,047 bytes).`);
                assert.equal(await driver.page.textContent('#save-level'), `Save the level as ${shown}`);
            }
        });

        test('after a patch the table and map show the patched level', async () => {
            native(['--make-patch', '-o', 'AB.bps', 'GAME01.DAT', 'GAME02.DAT'], { cwd: work });
            await driver.setWidth(512);
            await driver.openLevels(levelA);
            await driver.act(() => driver.page.setInputFiles('#patch-input', file('AB.bps')));
            assert.deepEqual((await driver.tableRows()).map((row) => row.cells), listLines(levelB));
            await driver.assertCanvasIsMap(512, ['GAME02.DAT'], work);
        });

        test('the patched level is offered under a name of its own, not the level\'s', async () => {
            await driver.openLevels(levelA);
            await driver.act(() => driver.page.setInputFiles('#patch-input', file('AB.bps')));
            const patched = await driver.download('#download-patched');
            assert.equal(patched.name, 'GAME01-patched.DAT');
            const level = await driver.download('#save-level');
            assert.equal(level.name, 'GAME01.DAT');
            assert.ok(patched.bytes.equals(Buffer.from(bytesB)) && level.bytes.equals(Buffer.from(bytesB)));
        });
    });
});

// ---- The hex view ------------------------------------------------------------------------------

async function typeAt(d, offset, digits) {
    await d.goTo(offset);
    assert.equal(await d.hexCursor(), offset);
    await d.page.keyboard.type(digits);
}

function bpsApplyByOracle(patchBytes, sourceBytes) {
    const folder = scratchDir('oracle');
    fs.writeFileSync(path.join(folder, 'p.bps'), patchBytes);
    fs.writeFileSync(path.join(folder, 's'), sourceBytes);
    const run = spawnSync('python3', ['-c', `
import sys
sys.path.insert(0, ${JSON.stringify(path.join(ROOT, 'tests/e2e'))})
import patch_oracle
sys.stdout.buffer.write(patch_oracle.bps_apply(open(sys.argv[1], 'rb').read(), open(sys.argv[2], 'rb').read()))
`, path.join(folder, 'p.bps'), path.join(folder, 's')], { encoding: 'buffer' });
    fs.rmSync(folder, { recursive: true });
    assert.equal(run.status, 0, run.stderr.toString());
    return run.stdout;
}

describe('long work tells its progress', () => {
    // Each job's bar as the page showed it: the encoder's and the applier's
    // progress only grows, and reaches its whole before the result.
    function assertRises(t, seen, phase, atLeast) {
        const values = seen.filter((one) => one.what.startsWith(phase));
        t.diagnostic(`${phase} ${values.length} values shown`);
        assert.ok(values.length >= atLeast, `${phase}: ${values.length} values shown, at least ${atLeast} wanted`);
        for (let k = 1; k < values.length; ++k) {
            assert.equal(values[k].max, values[0].max, `${phase}: one whole`);
            assert.ok(values[k].value >= values[k - 1].value, `${phase}: ${JSON.stringify(values.slice(k - 1, k + 1))}`);
        }
        const last = values[values.length - 1];
        assert.equal(last.value, last.max, `${phase}: reaches its whole`);
        assert.equal(last.what, `${phase} 100%`);
    }

    test('a patch made and applied between levels with unrelated 4 MiB tails, after a stopped one, equals the tool\'s', async (t) => {
        const d = await freshPage();
        const source = write('U1.DAT', seededBytes(71, LEVEL_FILE_SIZE + (4 << 20)));
        const targetBytes = seededBytes(72, LEVEL_FILE_SIZE + (4 << 20) + 4321);
        const target = write('U2.DAT', targetBytes);
        await d.openLevels(source, target);
        await d.watchProgress('patch');
        await d.page.waitForFunction(() => window.kadromixPage.workersRunning() === 0);
        const endedBefore = (await d.page.evaluate(() => window.kadromixPage.workEndings())).length;
        // A patch stopped first: the next one is made from the start.
        await d.page.click('#make-patch');
        await d.page.waitForFunction(() => (window.progressSeen.patch || []).length > 0);
        await d.act(() => d.page.click('#patch-work .stop'));
        await d.progressSeen('patch');
        const saved = await d.download('#make-patch');
        assertRises(t, await d.progressSeen('patch'), 'Making the patch…', 8);
        native(['--make-patch', '-o', 'U.bps', 'U1.DAT', 'U2.DAT'], { cwd: work });
        assert.equal(saved.name, 'U2.bps');
        assert.ok(saved.bytes.equals(fs.readFileSync(file('U.bps'))), 'the patch is --make-patch\'s, byte for byte');
        // The patch applied to the first level on the page: the patched
        // level is the second one.
        await d.act(() => d.page.setInputFiles('#patch-input', file('U.bps')));
        assertRises(t, await d.progressSeen('patch'), 'Applying the patch…', 4);
        const patched = await d.download('#download-patched');
        assert.ok(patched.bytes.equals(Buffer.from(targetBytes)), 'the patched level is U2.DAT');
        await d.page.waitForFunction(() => window.kadromixPage.workersRunning() === 0);
        assert.deepEqual((await d.page.evaluate(() => window.kadromixPage.workEndings())).slice(endedBefore),
            ['cancelled', 'done', 'done']);
        await d.close();
    });
});

describe('the hex view', () => {
    test('typed digits change bytes; undo and redo by keys and buttons; the table and map follow; the saves are the tool\'s', async () => {
        const d = await freshPage();
        await d.openLevels(levelA);
        await d.setWidth(512);
        const edits = [[0x11568 + 0x20, '3c'], [0x11568 + 0x21, 'f'], [0x8 + 2, 'A0'], [0x1bd9b, '7e']];
        for (const [offset, digits] of edits) {
            await typeAt(d, offset, digits);
        }
        // One digit leaves the low half as it was.
        const expected = Buffer.from(bytesA);
        expected[0x11588] = 0x3c;
        expected[0x11589] = 0xf0 | (bytesA[0x11589] & 0x0f);
        expected[0xa] = 0xa0;
        expected[0x1bd9b] = 0x7e;
        const cells = new Map(await d.hexCells());
        assert.equal(cells.get(0x1bd9b), '7e');
        // The table's CRC-32s and the map follow each edit.
        const sectionFiles = [1, 5, 10].map((row) => [SECTIONS[row].fileName,
            expected.subarray(SECTIONS[row].offset, SECTIONS[row].offset + SECTIONS[row].size)]);
        const byTool = imported(bytesA, sectionFiles);
        assert.ok(byTool.equals(expected), 'the native import of the same bytes');
        write('EDITED.DAT', byTool);
        assert.deepEqual((await d.tableRows()).map((row) => row.cells), listLines(file('EDITED.DAT')));
        await d.assertCanvasIsMap(512, ['EDITED.DAT'], work);
        // Undo twice (Ctrl+Z, the button), redo twice (Ctrl+Shift+Z, Ctrl+Y).
        await d.page.focus('#hex');
        await d.page.keyboard.press('Control+z');
        assert.equal(new Map(await d.hexCells()).get(0x1bd9b), bytesA[0x1bd9b].toString(16).padStart(2, '0'));
        await d.page.click('#undo');
        assert.equal((await d.tableRows())[1].crc, listLines(levelA)[1][4], 'section 2 as it was');
        await d.page.focus('#hex');
        await d.page.keyboard.press('Control+Shift+Z');
        await d.page.keyboard.press('Control+y');
        assert.ok(await d.page.isDisabled('#redo'));
        assert.deepEqual((await d.tableRows()).map((row) => row.cells), listLines(file('EDITED.DAT')));
        // The level saved is --import's; the patch saved turns the level as
        // opened into it, for the tool and for a second BPS reader.
        const saved = await d.download('#save-level');
        assert.equal(saved.name, 'GAME01.DAT');
        assert.ok(saved.bytes.equals(byTool));
        const patch = await d.download('#save-patch');
        assert.equal(patch.name, 'GAME01.bps');
        const folder = scratchDir('applied');
        fs.writeFileSync(path.join(folder, 'GAME01.DAT'), bytesA);
        fs.writeFileSync(path.join(folder, 'GAME01.bps'), patch.bytes);
        native(['--apply-patch', 'GAME01.bps', 'GAME01.DAT'], { cwd: folder });
        assert.ok(fs.readFileSync(path.join(folder, 'GAME01.DAT')).equals(byTool), '--apply-patch of the saved patch');
        fs.rmSync(folder, { recursive: true });
        assert.ok(bpsApplyByOracle(patch.bytes, bytesA).equals(byTool), 'the second reader agrees');
        assert.match((await d.status('save')).lines.join('\n'), /^GAME01\.bps: BPS patch of \d+ bytes, 4 bytes changed in 3 sections$/m);
        assert.deepEqual(d.problems, []);
        await d.close();
    });

    test('moving about: keys, Go to, a table row, a map pixel; only the rows on screen are in the page', async () => {
        await driver.openLevels(levelA, levelB);
        await driver.setWidth(512);
        await driver.goTo('0');
        const keys = [['ArrowRight', 1], ['ArrowDown', 17], ['End', 31], ['Home', 16], ['ArrowLeft', 15], ['ArrowUp', 0]];
        for (const [key, offset] of keys) {
            await driver.page.keyboard.press(key);
            assert.equal(await driver.hexCursor(), offset, key);
        }
        await driver.page.keyboard.press('PageDown');
        const paged = await driver.hexCursor();
        assert.ok(paged > 16 * 10 && paged % 16 === 0, `PageDown goes a screen: ${paged}`);
        await driver.page.keyboard.press('Control+End');
        assert.equal(await driver.hexCursor(), LEVEL_FILE_SIZE + TAIL - 1);
        // The tail's bytes are read from the file, marked where they differ.
        // (Both files' bytes there are read before the mark can be made.)
        await driver.page.waitForFunction((offset) => document.querySelector(`[data-offset="${offset}"]`)?.classList.contains('differs'),
            LEVEL_FILE_SIZE + 1);
        const tailCell = await driver.page.$eval(`[data-offset="${LEVEL_FILE_SIZE + 1}"]`, (cell) => [cell.textContent, cell.classList.contains('differs')]);
        assert.deepEqual(tailCell, [bytesA[LEVEL_FILE_SIZE + 1].toString(16).padStart(2, '0'), true]);
        await driver.page.keyboard.press('Control+Home');
        assert.equal(await driver.hexCursor(), 0);
        const count = (await driver.hexCells()).length;
        assert.ok(count > 16 * 5 && count < 16 * 60, `${count} byte cells in the page`);
        // Go to a section, by name and by number; a bad offset is refused.
        for (const [text, offset] of [['expr06.dat', 0x11568], ['s11', 0x1bd9b], ['0x8008', 0x8008], ['97116', 97116]]) {
            await driver.goTo(text);
            assert.equal(await driver.hexCursor(), offset, text);
        }
        await driver.goTo('0x9999999');
        assert.ok((await driver.status('hex')).refused);
        // A differing byte is marked; the point line names both values.
        await driver.goTo(0x8 + 3);
        assert.ok(await driver.page.$eval('#hex .cursor', (cell) => cell.classList.contains('differs')));
        assert.match(await driver.page.textContent('#hex-point'), new RegExp(`^Offset 0x0000b \\(11\\): section 2 \\(expr02\\.dat\\), byte 0x0003 of it; value ${hex(bytesA[11], 2)} \\(${bytesA[11]}\\), ${hex(bytesB[11], 2)} \\(${bytesB[11]}\\) in GAME02\\.DAT\\.$`));
        // A table row shows its section's first byte.
        await driver.page.click('#sections tr:nth-child(8) td:nth-child(3)');
        assert.equal(await driver.hexCursor(), SECTIONS[7].offset);
        // A map pixel shows its byte: section 6's byte 1000.
        const rowsBefore = SECTIONS.slice(0, 5).reduce((sum, s) => sum + 1 + Math.ceil(s.size / 512), 0) + 1;
        const box = await driver.page.locator('#map').boundingBox();
        const scale = box.width / 512;
        await driver.page.locator('#map').click({ position: { x: (1000 % 512 + 0.5) * scale, y: (rowsBefore + 1 + 0.5) * scale } });
        assert.equal(await driver.hexCursor(), SECTIONS[5].offset + 1000);
        // Typing past the level is refused, the byte left alone.
        await driver.goTo(LEVEL_FILE_SIZE + 2);
        await driver.page.keyboard.type('00');
        assert.ok((await driver.status('hex')).refused);
        assert.ok(await driver.page.isDisabled('#undo'));
    });

    test('a level opened over edits not saved keeps them: one button brings them back', async () => {
        const d = await freshPage();
        await d.openLevels(levelA);
        await typeAt(d, 0x20, '5a');
        const edited = await crcs(d);
        assert.ok(await d.page.isHidden('#reopen-level'));
        await d.openLevels(levelB);
        assert.deepEqual((await d.tableRows()).map((row) => row.cells), listLines(levelB));
        assert.equal(await d.page.textContent('#reopen-level'), 'Back to GAME01.DAT and its edits not saved');
        await d.act(() => d.page.click('#reopen-level'));
        assert.deepEqual(await crcs(d), edited);
        assert.ok(await d.page.isEnabled('#undo'), 'its undo history with it');
        // GAME02.DAT had no edit: nothing to bring back now.
        assert.ok(await d.page.isHidden('#reopen-level'));
        await d.close();
    });

    test('a 60 MiB tail: the view reaches its last byte, read from the file, and the page stays small', async () => {
        const d = await freshPage();
        const tail = 60 << 20;
        const huge = seededBytes(71, LEVEL_FILE_SIZE + tail);
        write('HUGE.DAT', huge);
        await d.openLevels(file('HUGE.DAT'));
        await d.page.focus('#hex');
        await d.page.keyboard.press('Control+End');
        const last = LEVEL_FILE_SIZE + tail - 1;
        assert.equal(await d.hexCursor(), last);
        await d.page.waitForFunction((offset) => document.querySelector(`[data-offset="${offset}"]`)?.textContent !== '··', last);
        assert.equal(await d.page.textContent(`[data-offset="${last}"]`), huge[last].toString(16).padStart(2, '0'));
        await d.page.keyboard.press('PageUp');
        await d.page.keyboard.press('ArrowUp');
        const cursor = await d.hexCursor();
        assert.ok(cursor < last && cursor > last - 16 * 60, `${cursor}`);
        assert.ok((await d.hexCells()).length < 16 * 60);
        assert.deepEqual(d.problems, []);
        await d.close();
    });
});
