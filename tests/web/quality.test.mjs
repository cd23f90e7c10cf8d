// quality.test.mjs - the page for everyone and everywhere, in real headless
// Chromium: axe-core (npm) in each state finds nothing serious or critical;
// every feature can be used with the keyboard alone; at a phone's width
// nothing but the table and the hex view scrolls sideways; the page opens
// and works with no network once it has been opened (its service worker),
// can be installed (Chromium's own installability check), and works from
// the disk (file://), workers and all. Screenshots of each state at
// 1280 x 800 and 390 x 844 are left in build/web/screens/ for a person to
// look at (whole pages too with KADROMIX_SCREENSHOTS=full).
//
// Facts relied on: support.mjs and driver.mjs; axe-core's axe.min.js
// defines window.axe; Playwright hands a file chooser opened by a key to
// the test (`filechooser`), as a person's pick; the DevTools protocol's
// Page.getInstallabilityErrors is Chromium's own check.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Driver, openPage, startBrowser } from './driver.mjs';
import {
    CHROMIUM_FLAGS, LEVEL_FILE_SIZE, ROOT, SECTIONS, SITE, checkNativeTool, findChromium, native, playwright, scratchDir,
    seededBytes,
} from './support.mjs';

const chromium = () => playwright.chromium;

const work = scratchDir('quality');
const file = (name) => path.join(work, name);
const bytesA = seededBytes(31, LEVEL_FILE_SIZE + 20);
SECTIONS.slice(2).forEach(({ offset, size }, row) => {
    for (let i = 0; i < size; ++i) {
        bytesA[offset + i] = ((i % 256) + (i >> 11) * 16 + row * 37) & 0xff;
    }
});
const bytesB = bytesA.slice();
for (const offset of [0x8 + 5, 0x8 + 700, ...Array.from({ length: 60 }, (_, i) => 0x11568 + 400 + i)]) {
    bytesB[offset] ^= 0x5a;
}
fs.writeFileSync(file('GAME01.DAT'), bytesA);
fs.writeFileSync(file('GAME02.DAT'), bytesB);
fs.writeFileSync(file('SHORT.DAT'), bytesA.subarray(0, 500));
const SCREENS = path.join(ROOT, 'build/web/screens');
const layout = (name) => path.join(ROOT, 'layouts', name);
// Whole-page screenshots too (slow: the page is tall), for a person's look.
const FULL_SCREENSHOTS = process.env.KADROMIX_SCREENSHOTS === 'full';

let site;

before(async () => {
    checkNativeTool();
    site = await startBrowser();
    fs.mkdirSync(SCREENS, { recursive: true });
});

after(async () => {
    await site?.stop();
    fs.rmSync(work, { recursive: true, force: true });
});

// The states a person meets, each reached from a fresh page by `reach`.
const STATES = [
    ['start', async () => {}],
    ['one level', async (d) => d.openLevels(file('GAME01.DAT'))],
    ['two levels', async (d) => d.openLevels(file('GAME01.DAT'), file('GAME02.DAT'))],
    ['an error', async (d) => {
        await d.openLevels(file('GAME01.DAT'));
        await d.openLevels(file('SHORT.DAT'));
    }],
    ['a byte edited', async (d) => {
        await d.openLevels(file('GAME01.DAT'), file('GAME02.DAT'));
        await d.goTo(0x8 + 5);
        await d.page.keyboard.type('c3');
    }],
    // A field set, another refused beside it, the focus in the table.
    ['a layout loaded', async (d) => {
        await d.openLevels(file('GAME01.DAT'));
        await d.loadLayout(layout('demo.ksy'), layout('vehicle.ksy'));
        await d.setField('units[0].hp', '1000');
        await d.setField('units[1].kind', 'army_car');
        await d.setField('units[1].hp', '70000');
    }],
];

async function axeViolations(d) {
    await d.page.addScriptTag({ path: path.join(ROOT, 'node_modules/axe-core/axe.min.js') });
    return d.page.evaluate(async () => (await window.axe.run(document)).violations
        .map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.length, first: v.nodes[0]?.target.join(' ') })));
}

describe('each state, at 1280 x 800 and 390 x 844', () => {
    for (const [name, reach] of STATES) {
        test(`${name}: axe-core finds nothing serious or critical; at 390 pixels nothing scrolls sideways`, async () => {
            const wide = await site.open({ viewport: { width: 1280, height: 800 } });
            await reach(wide);
            const found = await axeViolations(wide);
            assert.deepEqual(found.filter((v) => ['serious', 'critical'].includes(v.impact)), [], JSON.stringify(found));
            const slug = name.replace(/ /g, '-');
            await wide.page.screenshot({ path: path.join(SCREENS, `${slug}-1280.png`) });
            if (FULL_SCREENSHOTS) {
                await wide.page.screenshot({ path: path.join(SCREENS, `${slug}-1280-full.png`), fullPage: true });
            }
            assert.deepEqual(wide.problems, []);
            await wide.close();

            const phone = await site.open({ viewport: { width: 390, height: 844 } });
            await reach(phone);
            assert.deepEqual(await phone.widths(), [390, 390], 'the page is as wide as the phone');
            const phoneFound = await axeViolations(phone);
            assert.deepEqual(phoneFound.filter((v) => ['serious', 'critical'].includes(v.impact)), [], JSON.stringify(phoneFound));
            await phone.page.screenshot({ path: path.join(SCREENS, `${slug}-390.png`) });
            if (FULL_SCREENSHOTS) {
                await phone.page.screenshot({ path: path.join(SCREENS, `${slug}-390-full.png`), fullPage: true });
            }
            await phone.close();
        });
    }
});

describe('the keyboard alone', () => {
    test('every feature, from the first Tab: open, compare, table, bytes, undo, map, import, patches, saves', async () => {
        const d = await site.open({ viewport: { width: 1280, height: 800 } });
        const page = d.page;
        const focused = () => page.evaluate(() => {
            const element = document.activeElement;
            return element === document.body ? 'body' : (element.id || element.className || element.tagName);
        });
        // Tabs until `selector` has the focus; it must be reached.
        async function tabTo(selector) {
            for (let i = 0; i < 80; ++i) {
                if (await page.evaluate((s) => document.activeElement?.matches(s), selector)) {
                    return;
                }
                await page.keyboard.press('Tab');
            }
            assert.fail(`Tab never reached ${selector}; the focus is on ${await focused()}`);
        }
        // Picks files in the chooser that a key opens.
        async function pick(selector, files, count = 1) {
            await tabTo(selector);
            // Two frames drawn first, as a person's hand gives them: here a
            // Space sent by the test at once after the Tab that reached the
            // section files' input opened no chooser in about one run of
            // three (headless Chromium 156; why, not found); after the
            // frames it opened in every run of eight.
            await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
            // Even so the chooser stayed shut once in a CI run, the focus on
            // the input: the key is pressed a second time then, as a person
            // would, and said on the test's output. Both are the keyboard
            // alone: a page whose input no key opens fails the second too.
            await d.act(async () => {
                let chooser;
                try {
                    [chooser] = await Promise.all([page.waitForEvent('filechooser', { timeout: 5000 }),
                                                   page.keyboard.press('Space')]);
                } catch (error) {
                    if (error.name !== 'TimeoutError') {
                        throw error;
                    }
                    console.log(`# Space on ${selector} opened no file chooser in 5 s (focus: ${await focused()}); pressed again`);
                    [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.keyboard.press('Space')]);
                }
                await chooser.setFiles(files);
            }, count);
        }
        async function press(selector, key = 'Enter') {
            await tabTo(selector);
            await page.keyboard.press(key);
        }

        await pick('#level-input', [file('GAME01.DAT')]);
        await pick('#other-input', [file('GAME02.DAT')]);
        assert.deepEqual((await d.tableRows()).filter((row) => row.differs).length, 2);
        // Patches: one made, one applied (the level then is GAME02's bytes).
        const made = await Promise.all([page.waitForEvent('download'), press('#make-patch')]);
        assert.equal(made[0].suggestedFilename(), 'GAME02.bps');
        native(['--make-patch', '-o', 'Q.bps', 'GAME01.DAT', 'GAME02.DAT'], { cwd: work });
        await pick('#patch-input', [file('Q.bps')]);
        const patched = await Promise.all([page.waitForEvent('download'), press('#download-patched')]);
        assert.equal(patched[0].suggestedFilename(), 'GAME01-patched.DAT');
        assert.deepEqual((await d.tableRows()).filter((row) => row.differs).length, 0);
        // A section's file name shows its bytes.
        await press('#sections tr:nth-child(6) .show-section');
        assert.equal(await d.hexCursor(), SECTIONS[5].offset);
        assert.equal(await focused(), 'hex');
        await page.keyboard.press('ArrowRight');
        await page.keyboard.type('ff');
        assert.equal(new Map(await d.hexCells()).get(SECTIONS[5].offset + 1), 'ff');
        await page.keyboard.press('Control+z');
        await press('#redo');
        assert.equal(new Map(await d.hexCells()).get(SECTIONS[5].offset + 1), 'ff');
        await tabTo('#hex-goto');
        await page.keyboard.type('s9');
        await page.keyboard.press('Enter');
        assert.equal(await d.hexCursor(), SECTIONS[8].offset);
        // Fields: a layout chosen, the table one Tab stop, its rows by the
        // arrow keys, a path's bytes shown, values typed and chosen.
        await pick('#layout-input', [layout('demo.ksy'), layout('vehicle.ksy')]);
        await tabTo('#fields .field-path');
        assert.equal(await page.evaluate(() => document.activeElement.closest('tr').dataset.path), 'magic');
        await page.keyboard.press('ArrowDown');
        await page.keyboard.press('Enter');
        assert.equal(await d.hexCursor(), 4, 'counts[0]\'s bytes shown');
        await page.keyboard.press('Tab');
        await page.keyboard.press('Control+a');
        await d.act(async () => {
            await page.keyboard.type('7');
            await page.keyboard.press('Enter');
        });
        assert.deepEqual((await d.status('fields')).lines, [`GAME01.DAT: counts[0]: ${bytesA[4] | (bytesA[5] << 8)} -> 7`]);
        await page.keyboard.press('ArrowDown');
        await page.keyboard.press('ArrowDown');
        assert.equal(await page.evaluate(() => document.activeElement.closest('tr').dataset.path), 'units[0].kind');
        // A choice list takes the arrow keys itself: the next name is set.
        const next = await page.$eval('#fields tr[data-path="units[0].kind"] select',
            (select) => select.options[select.selectedIndex + 1].value);
        await d.act(() => page.keyboard.press('ArrowDown'));
        assert.equal((await d.fieldRows()).find((row) => row.path === 'units[0].kind').value, next);
        await page.keyboard.press('Control+z');
        await page.keyboard.press('Tab');
        assert.equal(await page.evaluate(() => document.getElementById('fields').contains(document.activeElement)), false,
            'one Tab leaves the table');
        // The map: its width typed, its cursor moved, Enter shows the byte.
        await tabTo('#map-width');
        await page.keyboard.press('Control+a');
        await d.act(async () => {
            await page.keyboard.type('128');
            await page.keyboard.press('Enter');
        });
        assert.equal(await page.$eval('#map', (canvas) => canvas.width), 128);
        await tabTo('#map');
        // Row 0 is section 1's band, row 1 its eight bytes.
        await page.keyboard.press('ArrowDown');
        await page.keyboard.press('ArrowRight');
        await page.keyboard.press('Enter');
        assert.equal(await d.hexCursor(), 1);
        // Section files, patches and saves.
        const section = file('expr07.dat');
        fs.writeFileSync(section, Uint8Array.from({ length: 12 }, (_, i) => i));
        await pick('#sections-input', [section]);
        assert.match((await d.status('import')).lines.join('\n'), /^expr07\.dat: replaced, /m);
        const level = await Promise.all([page.waitForEvent('download'), press('#save-level')]);
        assert.equal(level[0].suggestedFilename(), 'GAME01.DAT');
        const patch = await Promise.all([page.waitForEvent('download'), press('#save-patch')]);
        assert.equal(patch[0].suggestedFilename(), 'GAME01.bps');
        const zip = await Promise.all([page.waitForEvent('download'), press('#download-zip')]);
        assert.equal(zip[0].suggestedFilename(), 'GAME01.zip');
        await tabTo('#forget-other');
        await d.act(() => page.keyboard.press('Enter'));
        assert.equal(await focused(), 'other-input', 'the focus stays on a control');
        assert.deepEqual(d.problems, []);
        await d.close();
    });
});

describe('installed, offline and from the disk', () => {
    test('Chromium finds the page installable; once opened, it opens and works with the server gone', async () => {
        // A server of its own, to be stopped, and a profile on the disk:
        // Chromium installs nothing from a private window.
        const own = await startBrowser();
        const profile = scratchDir('profile');
        const context = await chromium().launchPersistentContext(profile, {
            executablePath: findChromium(), headless: true, args: CHROMIUM_FLAGS, acceptDownloads: true,
        });
        const d = new Driver(context.pages()[0] || await context.newPage(), context, own.server.origin);
        await d.page.goto(`${own.server.origin}/index.html`);
        await d.page.waitForFunction(() => document.documentElement.dataset.state === 'ready');
        const cdp = await context.newCDPSession(d.page);
        await d.page.evaluate(() => navigator.serviceWorker.ready);
        await d.page.reload();
        await d.page.waitForFunction(() => navigator.serviceWorker.controller !== null);
        const { installabilityErrors } = await cdp.send('Page.getInstallabilityErrors');
        assert.deepEqual(installabilityErrors, []);
        await own.server.stop();
        await d.page.reload();
        await d.page.waitForFunction(() => document.documentElement.dataset.state !== 'loading');
        assert.equal(await d.page.getAttribute('html', 'data-state'), 'ready');
        await d.openLevels(file('GAME01.DAT'), file('GAME02.DAT'));
        assert.equal((await d.tableRows()).length, 11);
        const saved = await d.download('#make-patch');
        assert.equal(saved.name, 'GAME02.bps');
        assert.deepEqual(d.problems.filter((problem) => !problem.includes('ERR_CONNECTION_REFUSED')), []);
        await context.close();
        await own.browser.close();
        fs.rmSync(profile, { recursive: true, force: true });
    });

    test('from file:// the page works, its patches in a worker and a layout\'s fields, and asks for no service worker', async () => {
        const d = await openPage(site.browser, `file://${path.join(SITE, 'index.html')}`, 'file://');
        await d.openLevels(file('GAME01.DAT'), file('GAME02.DAT'));
        assert.deepEqual((await d.tableRows()).filter((row) => row.differs).length, 2);
        const saved = await d.download('#make-patch');
        const folder = scratchDir('file');
        fs.copyFileSync(file('GAME01.DAT'), path.join(folder, 'GAME01.DAT'));
        fs.copyFileSync(file('GAME02.DAT'), path.join(folder, 'GAME02.DAT'));
        native(['--make-patch', 'GAME01.DAT', 'GAME02.DAT'], { cwd: folder });
        assert.ok(saved.bytes.equals(fs.readFileSync(path.join(folder, 'GAME02.bps'))), 'the worker made --make-patch\'s patch');
        fs.rmSync(folder, { recursive: true });
        assert.equal(await d.page.evaluate(() => navigator.serviceWorker?.controller ?? null), null);
        // The YAML library and the fields work from the disk too.
        await d.loadLayout(layout('demo.ksy'), layout('vehicle.ksy'));
        assert.equal((await d.fieldRows()).length, 41);
        assert.deepEqual(d.problems, []);
        await d.close();
    });
});
