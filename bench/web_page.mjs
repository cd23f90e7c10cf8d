// web_page.mjs - the web page's numbers, measured in headless Chromium in
// one run:
//   1. the size of the built site (target: at most 400 KiB before
//      compression, the YAML library for layouts included; the headroom is
//      printed);
//   2. the time from a level handed to the page to its table and map drawn
//      at width 512, by the page's own performance marks, next to the
//      native `kadromix --list` + `kadromix --map -w 512` on the same
//      level, measured in turns and given as a ratio (aim: at most 2x);
//   3. a typed hex digit: the time its key takes on the page's thread, the
//      table's CRC-32s, the map and the hex view all drawn again (aim:
//      within one frame, 16 ms, for a plain level, with a second level
//      compared); then the same with the demo layout's fields shown (the
//      fields drawn again too), and a field's value set by Enter in its
//      cell (the same four drawn again; aim: one frame too);
//   4. the renderers' memory around a patch made between two levels with
//      60 MiB tails: before, at its peak, and after its worker has gone
//      (aim: after within 2x before).
//
// Usage: node bench/web_page.mjs [--rounds N] [--tool PATH] [--skip-memory]
// (layouts/demo.ksy and vehicle.ksy for the fields)
// Needs: the site (cmake --workflow --preset web), the native tool
// (default build/dev/kadromix, or KADROMIX_TOOL), npm ci, chromium.
//
// Facts relied on: the page marks kx-level-chosen when its level input
// reports the file and kx-level-drawn once the table and the map are
// drawn, and measures kx-open-to-drawn between them; a key's handlers all
// run in one task, between a capturing listener on the document and a
// listener on the window; a process's wall time includes its start, as a
// user of the native tool sees it; the renderers' memory is what /proc
// says of Chromium's renderer processes (tests/web/driver.mjs).
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { rendererMemory, startBrowser } from '../tests/web/driver.mjs';
import { ROOT, SITE, TOOL, scratchDir, seededBytes } from '../tests/web/support.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
    const at = args.indexOf(name);
    return at >= 0 ? args[at + 1] : fallback;
};
const rounds = Number(option('--rounds', '30'));
const tool = option('--tool', TOOL);
const WIDTH = 512;
const LEVEL = 116010;

const median = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    const middle = Math.floor(sorted.length / 2);
    return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const spread = (values) => `min ${Math.min(...values).toFixed(2)}, max ${Math.max(...values).toFixed(2)}`;
const mib = (bytes) => `${(bytes / 2 ** 20).toFixed(0)} MiB`;

// ---- 1. Size ----
const files = fs.readdirSync(SITE).map((name) => ({ name, size: fs.statSync(path.join(SITE, name)).size }));
const total = files.reduce((sum, file) => sum + file.size, 0);
const budget = 400 * 1024;
console.log('site files:');
for (const file of files) {
    console.log(`  ${file.name.padEnd(22)} ${String(file.size).padStart(8)} bytes`);
}
console.log(`  total                  ${String(total).padStart(8)} bytes = ${(total / 1024).toFixed(1)} KiB `
    + `(target <= 400 KiB: ${total <= budget ? 'met' : 'NOT met'}; headroom ${((budget - total) / 1024).toFixed(1)} KiB)`);

const work = scratchDir('bench');
const level = path.join(work, 'GAME01.DAT');
const other = path.join(work, 'GAME02.DAT');
const plain = seededBytes(3, LEVEL);
fs.writeFileSync(level, plain);
const changed = plain.slice();
for (let i = 0; i < 300; ++i) {
    changed[(i * 389) % LEVEL] ^= 0x11;
}
fs.writeFileSync(other, changed);
const bmp = path.join(work, 'GAME01.map.bmp');

function nativeOnce() {
    const started = process.hrtime.bigint();
    for (const command of [['--list', level], ['--map', '-w', String(WIDTH), '-o', bmp, level]]) {
        const run = spawnSync(tool, command, { stdio: ['ignore', 'ignore', 'pipe'] });
        if (run.status !== 0) {
            throw new Error(`kadromix ${command.join(' ')}: ${run.stderr}`);
        }
    }
    return Number(process.hrtime.bigint() - started) / 1e6;
}

const site = await startBrowser();
try {
    // ---- 2. Open to drawn ----
    const d = await site.open({ viewport: { width: 1280, height: 800 } });
    const page = d.page;
    await d.setWidth(WIDTH);
    const browserTimes = [];
    const nativeTimes = [];
    for (let round = 0; round < rounds + 1; ++round) {
        await d.openLevels(level);
        const [width, measured] = await page.evaluate(() => [document.getElementById('map').width,
            performance.getEntriesByName('kx-open-to-drawn').pop().duration]);
        if (width !== WIDTH) {
            throw new Error(`the map is ${width} wide, not ${WIDTH}`);
        }
        const nativeTime = nativeOnce();
        if (round > 0) {  // the first round warms both up
            browserTimes.push(measured);
            nativeTimes.push(nativeTime);
        }
    }
    const inPage = median(browserTimes);
    const natively = median(nativeTimes);
    console.log(`\nlevel handed to the page -> table and map drawn at width ${WIDTH}, ${rounds} rounds, medians:`);
    console.log(`  page (Chromium, performance marks)        ${inPage.toFixed(2)} ms  (${spread(browserTimes)})`);
    console.log(`  native kadromix --list + --map -w ${WIDTH}    ${natively.toFixed(2)} ms  (${spread(nativeTimes)})`);
    console.log(`  ratio page / native                       ${(inPage / natively).toFixed(2)}x (aim <= 2x)`);

    // ---- 3. A typed digit ----
    await d.openLevels(level, other);
    await page.evaluate(() => {
        window.kxKeyTimes = [];
        let started = 0;
        document.addEventListener('keydown', () => { started = performance.now(); }, true);
        window.addEventListener('keydown', () => window.kxKeyTimes.push(performance.now() - started));
    });
    await d.goTo(0x11568);
    const keys = Math.max(40, rounds * 2);
    for (let i = 0; i < keys; ++i) {
        await page.keyboard.press('0123456789abcdef'[i % 16]);
    }
    const keyTimes = await page.evaluate(() => window.kxKeyTimes.slice(1));
    const edited = await page.evaluate(() => document.getElementById('undo').disabled === false);
    if (!edited) {
        throw new Error('the typed digits changed nothing');
    }
    const verdict = (times) => `${Math.max(...times) <= 16 ? 'met by every key' : median(times) <= 16 ? 'met by the median' : 'NOT met'}`;
    console.log(`\na hex digit typed (two levels compared, width ${WIDTH}): table, map and hex view drawn again, ${keyTimes.length} keys:`);
    console.log(`  median ${median(keyTimes).toFixed(2)} ms  (${spread(keyTimes)}); aim <= 16 ms: ${verdict(keyTimes)}`);
    await d.close();

    // ---- 3b. The same with the demo layout's fields, and a field set ----
    const f = await site.open({ viewport: { width: 1280, height: 800 } });
    const fp = f.page;
    await f.setWidth(WIDTH);
    await f.loadLayout(path.join(ROOT, 'layouts/demo.ksy'), path.join(ROOT, 'layouts/vehicle.ksy'));
    const withLayout = [];
    for (let round = 0; round < rounds + 1; ++round) {
        await f.openLevels(level);
        if (round > 0) {
            withLayout.push(await fp.evaluate(() => performance.getEntriesByName('kx-open-to-drawn').pop().duration));
        }
    }
    if (await fp.$$eval('#fields tr', (rows) => rows.length) !== 41) {
        throw new Error('the demo layout\'s 41 fields are not shown');
    }
    await fp.evaluate(() => {
        window.kxKeyTimes = [];
        let started = 0;
        document.addEventListener('keydown', () => { started = performance.now(); }, true);
        window.addEventListener('keydown', (event) => {
            if (!window.kxOnlyEnter || event.key === 'Enter') {
                window.kxKeyTimes.push(performance.now() - started);
            }
        });
    });
    await f.goTo(8);
    for (let i = 0; i < keys; ++i) {
        await fp.keyboard.press('0123456789abcdef'[i % 16]);
    }
    const fieldKeyTimes = await fp.evaluate(() => window.kxKeyTimes.slice(1));
    await fp.evaluate(() => {
        window.kxKeyTimes = [];
        window.kxOnlyEnter = true;
    });
    const hp = fp.locator('#fields tr[data-path="units[0].hp"] .field-value');
    for (let i = 0; i < keys; ++i) {
        await hp.fill(String(1000 + i));
        await hp.press('Enter');
    }
    const setTimes = await fp.evaluate(() => window.kxKeyTimes.slice(1));
    const setValue = await hp.inputValue();
    if (setValue !== String(1000 + keys - 1)) {
        throw new Error(`the field shows ${setValue}, not the last value set`);
    }
    // A layout of 100,000 fields, its last page shown: a page of a
    // hundred is drawn, whatever the layout's length.
    const many = path.join(work, 'many.ksy');
    fs.writeFileSync(many, 'meta:\n  id: many\nseq:\n  - id: a\n    type: u1\n    repeat: expr\n    repeat-expr: 100000\n');
    await f.loadLayout(many);
    await fp.fill('#fields-find', 'a[99950]');
    await fp.press('#fields-find', 'Enter');
    await fp.evaluate(() => {
        window.kxKeyTimes = [];
        window.kxOnlyEnter = false;
    });
    await f.goTo(99950);
    for (let i = 0; i < keys; ++i) {
        await fp.keyboard.press('0123456789abcdef'[i % 16]);
    }
    const manyKeyTimes = await fp.evaluate(() => window.kxKeyTimes.slice(1));
    await fp.evaluate(() => {
        window.kxKeyTimes = [];
        window.kxOnlyEnter = true;
    });
    const far = fp.locator('#fields tr[data-path="a[99990]"] .field-value');
    for (let i = 0; i < keys; ++i) {
        await far.fill(String(i % 256));
        await far.press('Enter');
    }
    const manySetTimes = await fp.evaluate(() => window.kxKeyTimes.slice(1));
    console.log(`\nwith the demo layout's 41 fields shown (one level, width ${WIDTH}):`);
    console.log(`  open to drawn, fields too   median ${median(withLayout).toFixed(2)} ms  (${spread(withLayout)})`);
    console.log(`  a hex digit typed           median ${median(fieldKeyTimes).toFixed(2)} ms  (${spread(fieldKeyTimes)}), `
        + `${fieldKeyTimes.length} keys; aim <= 16 ms: ${verdict(fieldKeyTimes)}`);
    console.log(`  a field's value set (Enter) median ${median(setTimes).toFixed(2)} ms  (${spread(setTimes)}), `
        + `${setTimes.length} values; aim <= 16 ms: ${verdict(setTimes)}`);
    console.log('with a layout of 100,000 fields, its last page shown:');
    console.log(`  a hex digit typed           median ${median(manyKeyTimes).toFixed(2)} ms  (${spread(manyKeyTimes)}), `
        + `${manyKeyTimes.length} keys; aim <= 16 ms: ${verdict(manyKeyTimes)}`);
    console.log(`  a field's value set (Enter) median ${median(manySetTimes).toFixed(2)} ms  (${spread(manySetTimes)}), `
        + `${manySetTimes.length} values; aim <= 16 ms: ${verdict(manySetTimes)}`);
    await f.close();

    // ---- 4. Memory around a 60 MiB-tail patch ----
    if (!args.includes('--skip-memory')) {
        const tail = 60 << 20;
        const bigA = seededBytes(5, LEVEL + tail);
        const bigB = bigA.slice();
        for (const offset of [9, 40000, LEVEL + 1, LEVEL + (tail >> 1), LEVEL + tail - 1]) {
            bigB[offset] ^= 0x20;
        }
        fs.writeFileSync(path.join(work, 'BIG1.DAT'), bigA);
        fs.writeFileSync(path.join(work, 'BIG2.DAT'), bigB);
        const m = await site.open({ viewport: { width: 1280, height: 800 } });
        await m.openLevels(path.join(work, 'BIG1.DAT'), path.join(work, 'BIG2.DAT'));
        await new Promise((resolve) => setTimeout(resolve, 1000));
        const before = await rendererMemory(site.browser);
        let peak = before;
        let sampling = true;
        const sampler = (async () => {
            while (sampling) {
                peak = Math.max(peak, await rendererMemory(site.browser));
                await new Promise((resolve) => setTimeout(resolve, 50));
            }
        })();
        const started = Date.now();
        const saved = await m.download('#make-patch');
        const took = Date.now() - started;
        await m.page.waitForFunction(() => window.kadromixPage.workersRunning() === 0);
        await new Promise((resolve) => setTimeout(resolve, 1500));
        sampling = false;
        await sampler;
        const after = await rendererMemory(site.browser);
        // The native tool on the same files, for the time.
        const nativeStarted = Date.now();
        spawnSync(tool, ['--make-patch', '-o', path.join(work, 'big.bps'), path.join(work, 'BIG1.DAT'), path.join(work, 'BIG2.DAT')],
            { stdio: 'ignore' });
        const nativeTook = Date.now() - nativeStarted;
        console.log(`\na BPS patch between two levels with 60 MiB tails (${saved.bytes.length} bytes), in the page's worker:`);
        console.log(`  made in ${took} ms (native --make-patch ${nativeTook} ms, ${(took / nativeTook).toFixed(1)}x)`);
        console.log(`  renderers' memory: before ${mib(before)}, peak ${mib(peak)}, after the worker ended ${mib(after)}`
            + ` = ${(after / before).toFixed(2)}x before (aim <= 2x: ${after <= 2 * before ? 'met' : 'NOT met'})`);
        await m.close();
    }
} finally {
    await site.stop();
    fs.rmSync(work, { recursive: true, force: true });
}
