// web_page.mjs - the web page's two numbers: the size of the built site
// (target: at most 300 KiB before compression) and the time from a level
// handed to the page to its table and map drawn at width 512, measured by
// the page's own performance marks in headless Chromium, next to the
// native `kadromix --list` + `kadromix --map -w 512` on the same level, the
// two measured in turns in one run and given as a ratio (aim: at most 3x).
//
// Usage: node bench/web_page.mjs [--rounds N] [--tool PATH]
// Needs: the site (cmake --workflow --preset web), the native tool
// (default build/dev/kadromix, or KADROMIX_TOOL), npm ci, chromium.
//
// Facts relied on: the page marks kx-level-chosen when its level input
// reports the file and kx-level-drawn once the table and the map are
// drawn, and measures kx-open-to-drawn between them; a process's wall time
// includes its start, as a user of the native tool sees it.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { SITE, TOOL, launchChromium, scratchDir, seededBytes, serveSite } from '../tests/web/support.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
    const at = args.indexOf(name);
    return at >= 0 ? args[at + 1] : fallback;
};
const rounds = Number(option('--rounds', '30'));
const tool = option('--tool', TOOL);
const WIDTH = 512;

const median = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    const middle = Math.floor(sorted.length / 2);
    return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

// ---- Size ----
const files = fs.readdirSync(SITE).map((name) => ({ name, size: fs.statSync(path.join(SITE, name)).size }));
const total = files.reduce((sum, file) => sum + file.size, 0);
console.log('site files:');
for (const file of files) {
    console.log(`  ${file.name.padEnd(12)} ${String(file.size).padStart(8)} bytes`);
}
console.log(`  total        ${String(total).padStart(8)} bytes = ${(total / 1024).toFixed(1)} KiB (target <= 300 KiB: ${total <= 300 * 1024 ? 'met' : 'NOT met'})`);

// ---- Open to drawn ----
const work = scratchDir('bench');
const level = path.join(work, 'GAME01.DAT');
fs.writeFileSync(level, seededBytes(3, 116010));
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

const server = await serveSite();
const browser = await launchChromium();
try {
    const page = await browser.newPage();
    await page.goto(`${server.origin}/index.html`);
    await page.waitForFunction(() => document.documentElement.dataset.state === 'ready');
    await page.fill('#map-width', String(WIDTH));
    await page.press('#map-width', 'Enter');
    const browserTimes = [];
    const nativeTimes = [];
    for (let round = 0; round < rounds + 1; ++round) {
        const done = Number(await page.getAttribute('body', 'data-actions'));
        await page.setInputFiles('#level-input', level);
        await page.waitForFunction((count) => Number(document.body.dataset.actions) > count, done);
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
    console.log(`  page (Chromium, performance marks)        ${inPage.toFixed(2)} ms  (min ${Math.min(...browserTimes).toFixed(2)}, max ${Math.max(...browserTimes).toFixed(2)})`);
    console.log(`  native kadromix --list + --map -w ${WIDTH}    ${natively.toFixed(2)} ms  (min ${Math.min(...nativeTimes).toFixed(2)}, max ${Math.max(...nativeTimes).toFixed(2)})`);
    console.log(`  ratio page / native                       ${(inPage / natively).toFixed(2)}x (aim <= 3x)`);
} finally {
    await browser.close();
    await server.stop();
    fs.rmSync(work, { recursive: true, force: true });
}
