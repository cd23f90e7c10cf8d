// driver.mjs - the page as the browser tests drive it: a Chromium page on
// the site, with the helpers every test file uses (wait for an action, read
// the log and the table, download, drop files, read the canvas, compare it
// with --map's BMP), and what the page logged or asked for on the way.
//
// Facts relied on: support.mjs (the tool, the site, the browser); the
// page's automation contract at the top of web/index.html.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { launchChromium, native, readBmp8, serveSite } from './support.mjs';

// The site's own files: nothing else may be asked for.
export const SITE_FILES = ['/', '/index.html', '/style.css', '/fflate.js', '/yaml.js', '/kadromix.js', '/work.js',
    '/hexview.js', '/layout_tree.js', '/fieldsview.js', '/app.js', '/icon.svg', '/manifest.webmanifest', '/sw.js'];

export const hex = (value, digits) => '0x' + value.toString(16).padStart(digits, '0');

// Starts the site and a browser. Gives { server, browser, open(options) },
// open() making a new page on the site: a Driver.
export async function startBrowser() {
    const server = await serveSite();
    const browser = await launchChromium();
    return {
        server,
        browser,
        open: (options = {}) => openPage(browser, options.url || `${server.origin}/index.html`, server.origin, options),
        async stop() {
            await browser.close();
            await server.stop();
        },
    };
}

export async function openPage(browser, url, origin, { viewport = { width: 1280, height: 900 }, serviceWorkers = 'allow' } = {}) {
    const context = await browser.newContext({ acceptDownloads: true, viewport, serviceWorkers });
    const page = await context.newPage();
    const driver = new Driver(page, context, origin);
    await page.goto(url);
    await page.waitForFunction(() => document.documentElement.dataset.state !== 'loading');
    assert.equal(await page.getAttribute('html', 'data-state'), 'ready', 'the module started');
    return driver;
}

export class Driver {
    constructor(page, context, origin) {
        this.page = page;
        this.context = context;
        this.origin = origin;
        this.requests = [];
        this.problems = [];
        this.downloads = [];
        page.on('request', (request) => this.requests.push(request.url()));
        page.on('console', (message) => {
            if (message.type() === 'error' || message.type() === 'warning') {
                this.problems.push(`console ${message.type()}: ${message.text()}`);
            }
        });
        page.on('pageerror', (error) => this.problems.push(`page error: ${error.message}`));
        page.on('download', (saved) => this.downloads.push(saved.suggestedFilename()));
    }

    async close() {
        await this.context.close();
    }

    async actions() {
        return Number(await this.page.getAttribute('body', 'data-actions'));
    }

    // Runs `step` (which starts `count` actions of the page) and waits
    // until the page says they have finished.
    async act(step, count = 1) {
        const before = await this.actions();
        await step();
        await this.page.waitForFunction(([done, n]) => Number(document.body.dataset.actions) >= done + n, [before, count]);
    }

    async messages() {
        return this.page.$$eval('#messages li', (items) => items.map((item) => ({
            text: item.textContent, refusal: item.classList.contains('refusal'),
        })));
    }

    // The status line of a part ('open', 'table', 'hex', 'import', 'map',
    // 'patch', 'save'): its lines, and whether it refuses.
    async status(place) {
        return this.page.$eval(`#${place}-status`, (status) => ({
            lines: Array.from(status.children, (line) => line.textContent),
            refused: status.classList.contains('refused'),
            shown: status.offsetParent !== null,
        }));
    }

    async download(selector) {
        const [saved] = await Promise.all([this.page.waitForEvent('download'), this.page.click(selector)]);
        const file = await saved.path();
        return { name: saved.suggestedFilename(), bytes: fs.readFileSync(file) };
    }

    async openLevels(...files) {
        await this.act(() => this.page.setInputFiles('#level-input', files));
    }

    async setWidth(width) {
        if (await this.page.inputValue('#map-width') === String(width)) {
            return;
        }
        // As a person does it: type the width, then Enter.
        await this.act(async () => {
            await this.page.fill('#map-width', String(width));
            await this.page.press('#map-width', 'Enter');
        });
    }

    // Drops files on a drop zone as a person's drag would, with their bytes.
    async drop(zone, files) {
        const payload = files.map(({ name, bytes }) => ({ name, data: Buffer.from(bytes).toString('base64') }));
        await this.act(() => this.page.evaluate(([selector, items]) => {
            const transfer = new DataTransfer();
            for (const item of items) {
                const binary = atob(item.data);
                const bytes = new Uint8Array(binary.length);
                for (let i = 0; i < binary.length; ++i) {
                    bytes[i] = binary.charCodeAt(i);
                }
                transfer.items.add(new File([bytes], item.name));
            }
            document.querySelector(selector).dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
        }, [zone, payload]));
    }

    // The canvas as RGBA, read back from the page.
    async canvasPixels() {
        const { width, height, data } = await this.page.evaluate(() => {
            // Read from a copy, so that the page's own canvas is never read back.
            const canvas = document.getElementById('map');
            const copy = document.createElement('canvas');
            copy.width = canvas.width;
            copy.height = canvas.height;
            const context = copy.getContext('2d', { willReadFrequently: true });
            context.drawImage(canvas, 0, 0);
            const rgba = context.getImageData(0, 0, canvas.width, canvas.height).data;
            let binary = '';
            for (let i = 0; i < rgba.length; i += 0x8000) {
                binary += String.fromCharCode(...rgba.subarray(i, i + 0x8000));
            }
            return { width: canvas.width, height: canvas.height, data: btoa(binary) };
        });
        return { width, height, rgba: Buffer.from(data, 'base64') };
    }

    // Checks the canvas against --map -w WIDTH ARGS... run in `cwd`.
    async assertCanvasIsMap(width, args, cwd) {
        const bmpFile = path.join(cwd, `map-${process.hrtime.bigint()}.bmp`);
        native(['--map', '-w', String(width), '-o', bmpFile, ...args], { cwd });
        const bmp = readBmp8(bmpFile);
        fs.rmSync(bmpFile);
        const canvas = await this.canvasPixels();
        assert.deepEqual([canvas.width, canvas.height], [bmp.width, bmp.height], 'the canvas is the map\'s size');
        let wrong = 0;
        let first = '';
        for (let i = 0; i < bmp.indices.length; ++i) {
            const index = bmp.indices[i];
            const expected = [...bmp.palette.subarray(3 * index, 3 * index + 3), 255];
            const actual = [...canvas.rgba.subarray(4 * i, 4 * i + 4)];
            if (expected.some((value, k) => value !== actual[k])) {
                first ||= `pixel ${i % bmp.width},${Math.floor(i / bmp.width)}: ${actual} instead of ${expected} (index ${index})`;
                ++wrong;
            }
        }
        assert.equal(wrong, 0, `${wrong} pixels differ from the --map BMP; first ${first}`);
        return bmp;
    }

    async tableRows() {
        return this.page.$$eval('#sections tr', (rows) => rows.map((row) => ({
            cells: Array.from(row.children).slice(0, 5).map((cell) => cell.textContent),
            crc: row.querySelector('.crc')?.textContent,
            differs: row.classList.contains('differs'),
            diff: row.querySelector('.diff')?.textContent,
        })));
    }

    // The hex view's byte cells now in the page: [offset, text] pairs.
    async hexCells() {
        return this.page.$$eval('#hex [data-offset]', (cells) => cells.map((cell) => [Number(cell.dataset.offset), cell.textContent]));
    }

    async hexCursor() {
        return this.page.$eval('#hex .cursor', (cell) => Number(cell.dataset.offset));
    }

    // Puts the hex view's cursor on `offset` through "Go to", as a person would.
    async goTo(offset) {
        await this.page.fill('#hex-goto', typeof offset === 'number' ? hex(offset, 1) : offset);
        await this.page.press('#hex-goto', 'Enter');
    }

    // Loads a layout (with the layouts it imports) through #layout-input.
    async loadLayout(...files) {
        await this.act(() => this.page.setInputFiles('#layout-input', files));
    }

    // The fields table's rows on the page shown, cell by cell as a person
    // reads them, with the value as its control holds it.
    async fieldRows() {
        return this.page.$$eval('#fields tr', (rows) => rows.map((row) => {
            const [path, value, valid, type, section, offset, size] = Array.from(row.children);
            const control = value.querySelector('.field-value');
            return {
                path: path.textContent, value: 'value' in control && control.tagName !== 'SPAN' ? control.value : control.textContent,
                valid: valid.textContent, type: type.textContent, section: section.textContent, offset: offset.textContent,
                size: size.textContent, control: control.tagName.toLowerCase(),
                refusal: value.querySelector('.field-refusal').textContent, marked: row.classList.contains('marked'),
                dataPath: row.dataset.path,
            };
        }));
    }

    // Every field, page after page (back on the first page after).
    async allFieldRows() {
        const rows = [];
        while (await this.page.isDisabled('#fields-previous') === false) {
            await this.page.click('#fields-previous');
        }
        for (;;) {
            rows.push(...await this.fieldRows());
            if (await this.page.isDisabled('#fields-next')) {
                break;
            }
            await this.page.click('#fields-next');
        }
        while (await this.page.isDisabled('#fields-previous') === false) {
            await this.page.click('#fields-previous');
        }
        return rows;
    }

    // Sets a field on the page shown as a person does: types the value and
    // presses Enter, or picks it from the choice list.
    async setField(fieldPath, value) {
        const control = this.page.locator(`#fields tr[data-path="${fieldPath}"] .field-value`);
        if (await control.evaluate((element) => element.tagName) === 'SELECT') {
            await this.act(() => control.selectOption(value));
        } else {
            await control.fill(value);
            await this.act(() => control.press('Enter'));
        }
    }

    // Starts noting what the .work box of a part ('patch', 'save',
    // 'compare') shows each time its bar changes: { what, value, max }.
    async watchProgress(place) {
        await this.page.evaluate((where) => {
            const box = document.getElementById(`${where}-work`);
            const bar = box.querySelector('progress');
            const what = box.querySelector('.work-what');
            const seen = [];
            (window.progressSeen ||= {})[where] = seen;
            new MutationObserver(() => {
                if (bar.hasAttribute('value')) {
                    seen.push({ what: what.textContent, value: bar.value, max: bar.max });
                }
            }).observe(bar, { attributes: true, attributeFilter: ['value', 'max'] });
        }, place);
    }

    // What watchProgress noted since it started or was last asked.
    async progressSeen(place) {
        return this.page.evaluate((where) => window.progressSeen[where].splice(0), place);
    }

    // What the page asked for that is not one of the site's files.
    strangers() {
        return this.requests.filter((url) => !SITE_FILES.some((file) => url === this.origin + file)
            && !url.startsWith(`blob:${this.origin}/`));
    }

    // The page's document is as wide as its window: nothing scrolls sideways
    // but inside its own box.
    async widths() {
        return this.page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
    }
}

// The resident memory of the browser's renderer processes, in bytes, from
// /proc (Linux): the page and its workers live there.
// With `page`, its heap is collected first, so that garbage not yet
// collected is not counted as memory kept.
export async function rendererMemory(browser, page = null) {
    if (page !== null) {
        const session = await page.context().newCDPSession(page);
        try {
            await session.send('HeapProfiler.collectGarbage');
        } finally {
            await session.detach();
        }
    }
    const cdp = await browser.newBrowserCDPSession();
    try {
        const { processInfo } = await cdp.send('SystemInfo.getProcessInfo');
        let total = 0;
        for (const info of processInfo.filter((process) => process.type === 'renderer')) {
            try {
                const status = fs.readFileSync(`/proc/${info.id}/status`, 'utf8');
                total += Number(/^VmRSS:\s+(\d+) kB/m.exec(status)[1]) * 1024;
            } catch (error) {
                // A renderer that has just ended holds nothing.
            }
        }
        return total;
    } finally {
        await cdp.detach();
    }
}
