// fields.test.mjs - a layout's fields on the page, in real headless
// Chromium, against the tool's own fields forms (support.mjs: nativeFields
// runs `--fields --json`, nativeSet `--set`): the table cell for cell,
// values set in place and saved byte for byte as --set writes them, each
// change and refusal in --set's words,
// choice lists, undo and redo, imports chosen together or asked for,
// broken layouts refused at --fields' line and column, the bytes of a field
// and the field of a byte, a layout of many thousand fields, fields past
// the level.
//
// Facts relied on: support.mjs and driver.mjs; the layouts of layouts/ and
// tests/oracle/layouts/; the demo level from make_demo_level.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { hex, startBrowser } from './driver.mjs';
import {
    DEMO_MAKER, LEVEL_FILE_SIZE, ROOT, SECTIONS, checkFieldsTools, checkNativeTool, native, nativeFields, nativeSet,
    scratchDir, seededBytes,
} from './support.mjs';

const work = scratchDir('fields');
const file = (name) => path.join(work, name);
for (const from of [path.join(ROOT, 'layouts'), path.join(ROOT, 'tests/oracle/layouts')]) {
    for (const name of fs.readdirSync(from).filter((n) => n.endsWith('.ksy'))) {
        fs.copyFileSync(path.join(from, name), file(name));
    }
}
fs.writeFileSync(file('SEEDED.DAT'), seededBytes(41, LEVEL_FILE_SIZE));

let site;
let d;

before(async () => {
    checkNativeTool();
    checkFieldsTools();
    const made = spawnSync(DEMO_MAKER, [file('GAME01.DAT')]);
    assert.equal(made.status, 0, String(made.stderr));
    site = await startBrowser();
    d = await site.open({ viewport: { width: 1280, height: 800 } });
    d.page.setDefaultTimeout(10000);
});

after(async () => {
    await site?.stop();
    fs.rmSync(work, { recursive: true, force: true });
});

// A native record as the table shows it.
function cells(record) {
    const bits = record.bit !== undefined;
    const size = Number(record.size);
    return {
        path: record.path,
        value: String(record.value),
        valid: (record.valid ?? '') + (record.flagged ? ' (not met)' : ''),
        type: record.type,
        section: record.section === null ? 'past the level' : record.section,
        offset: hex(Number(record.offset), 5) + (bits ? ` bit ${record.bit}` : ''),
        size: bits ? `${size} ${size === 1 ? 'bit' : 'bits'}` : String(size),
    };
}

const shownCells = (rows) => rows.map(({ path: p, value, valid, type, section, offset, size }) => ({
    path: p, value, valid, type, section, offset, size,
}));

async function levelBytes(page = d) {
    return (await page.download('#save-level')).bytes;
}

describe('the table is --fields --json', () => {
    const cases = [
        ['demo.ksy', ['vehicle.ksy'], 'GAME01.DAT'],
        ['records.ksy', ['shapes.ksy'], 'SEEDED.DAT'],
        ['enums.ksy', ['vehicle.ksy'], 'SEEDED.DAT'],
        ['bits_be.ksy', [], 'GAME01.DAT'],
        ['strings.ksy', [], 'GAME01.DAT'],
        ['reals.ksy', [], 'SEEDED.DAT'],
    ];
    for (const [layout, imports, level] of cases) {
        test(`${layout} on ${level}: every row, cell for cell, page after page`, async () => {
            await d.openLevels(file(level));
            // The imports chosen first: the page finds the layout among them.
            await d.loadLayout(...[...imports, layout].map(file));
            const status = await d.status('fields');
            assert.ok(!status.refused, status.lines.join('\n'));
            const expected = nativeFields(layout, level, work);
            assert.equal(expected.status, 0, expected.stderr.join('\n'));
            const rows = await d.allFieldRows();
            assert.equal(rows.length, expected.records.length);
            assert.deepEqual(shownCells(rows), expected.records.map(cells));
            assert.ok(rows.every((row) => row.dataPath === row.path), 'each row carries data-path');
        });
    }
});

describe('values set in place', () => {
    test('saved, the level is what --set makes of the same values, byte for byte; enums and true/false as choice lists', async () => {
        await d.openLevels(file('GAME01.DAT'));
        await d.loadLayout(file('demo.ksy'), file('vehicle.ksy'));
        const kind = await d.page.$$eval('#fields tr[data-path="units[0].kind"] select option',
            (options) => options.map((option) => [option.value, option.textContent]));
        // Code 37 has no vehicle name: it is offered as it is, then every name.
        assert.deepEqual(kind.slice(0, 4), [['37', '37 (no name)'], ['invalid_0', 'invalid_0 (0)'], ['invalid_1', 'invalid_1 (1)'],
            ['army_car', 'army_car (2)']]);
        assert.equal(kind.length, 19);
        assert.deepEqual(await d.page.$$eval('#fields tr[data-path="units[1].armed"] select option', (o) => o.map((x) => x.value)),
            ['false', 'true']);
        const assignments = [['units[0].hp', '1000'], ['units[0].kind', 'army_car'], ['units[1].armed', 'false'],
            ['units[0].team', '0x3f'], ['units[2].pos.x', '-1234'], ['units[3].name', 'Zed'], ['counts[1]', '0x10'],
            ['units[2].kind', 'on_signal_fire_car']];
        for (const [fieldPath, value] of assignments) {
            await d.setField(fieldPath, value);
            const status = await d.status('fields');
            assert.ok(!status.refused, `${fieldPath}=${value}: ${status.lines}`);
        }
        const expected = nativeSet('demo.ksy', 'GAME01.DAT', assignments.map(([p, v]) => `${p}=${v}`), work);
        assert.equal(expected.status, 0, expected.stderr.join('\n'));
        const saved = await levelBytes();
        assert.ok(saved.equals(expected.bytes), 'the saved level is --set\'s');
        // The table, the section table and the hex view follow.
        fs.writeFileSync(file('SET.DAT'), expected.bytes);
        const after = nativeFields('demo.ksy', 'SET.DAT', work).records;
        assert.deepEqual(shownCells(await d.allFieldRows()), after.map(cells));
        const listed = native(['--list', 'SET.DAT'], { cwd: work }).stdout.split('\n').filter((line) => /^\s+\d+\s+expr/.test(line))
            .map((line) => line.trim().split(/\s+/)[4]);
        assert.deepEqual((await d.tableRows()).map((row) => row.crc), listed);
        await d.goTo(10);
        const hexCells = new Map(await d.hexCells());
        assert.deepEqual([hexCells.get(10), hexCells.get(11)], ['e8', '03']);
        assert.deepEqual(d.problems, []);
    });

    test('refused values: --set\'s words beside the field and in the log, nothing changed', async () => {
        await d.openLevels(file('GAME01.DAT'));
        await d.loadLayout(file('demo.ksy'), file('vehicle.ksy'));
        const before = await levelBytes();
        const refused = [['units[1].hp', '70000'], ['units[0].team', '99'], ['units[0].name', 'TOOLONG'],
            ['units[0].pos.x', '40000'], ['counts[0]', '-1'], ['units[0].hp', 'twelve'], ['units[3].hp', '']];
        for (const [fieldPath, value] of refused) {
            const expected = nativeSet('demo.ksy', 'GAME01.DAT', [`${fieldPath}=${value}`], work);
            assert.equal(expected.status, 1, `${fieldPath}=${value} is refused natively`);
            await d.setField(fieldPath, value);
            const status = await d.status('fields');
            assert.ok(status.refused && status.shown);
            assert.deepEqual(status.lines, expected.refusals, `${fieldPath}=${value}`);
            const row = (await d.fieldRows()).find((r) => r.path === fieldPath);
            assert.equal(row.refusal, expected.refusals[0], 'said beside the field');
            assert.equal(row.value, value, 'the value typed stays to be mended');
            assert.ok((await d.messages()).some((m) => m.refusal && m.text === expected.refusals[0]), 'and in the log');
            assert.equal(await d.page.getAttribute(`#fields tr[data-path="${fieldPath}"] .field-value`, 'aria-invalid'), 'true');
        }
        assert.equal(await d.page.isDisabled('#undo'), true, 'no edit was made');
        assert.ok((await levelBytes()).equals(before));
        // Escape takes the typed value back; a good value then is taken.
        const hp = d.page.locator('#fields tr[data-path="units[1].hp"] .field-value');
        await hp.focus();
        await hp.press('Escape');
        const row = (await d.fieldRows()).find((r) => r.path === 'units[1].hp');
        assert.deepEqual([row.value, row.refusal], [nativeFields('demo.ksy', 'GAME01.DAT', work).records
            .find((r) => r.path === 'units[1].hp').value, '']);
    });

    test('a field edit is undone and done again, with the table, CRC-32s and bytes', async () => {
        await d.openLevels(file('GAME01.DAT'));
        await d.loadLayout(file('demo.ksy'), file('vehicle.ksy'));
        const original = fs.readFileSync(file('GAME01.DAT'));
        const rowsBefore = await d.fieldRows();
        const crcsBefore = (await d.tableRows()).map((row) => row.crc);
        await d.setField('units[1].hp', '48');
        const set = nativeSet('demo.ksy', 'GAME01.DAT', ['units[1].hp=48'], work);
        assert.deepEqual((await d.status('fields')).lines, set.changes);
        const rowsSet = await d.fieldRows();
        assert.equal(rowsSet.find((r) => r.path === 'units[1].hp').value, '48');
        const crcsSet = (await d.tableRows()).map((row) => row.crc);
        assert.notDeepEqual(crcsSet, crcsBefore);
        await d.page.click('#undo');
        assert.deepEqual(await d.fieldRows(), rowsBefore.map((row) => ({ ...row, marked: row.path === 'units[1].hp' })));
        assert.deepEqual((await d.tableRows()).map((row) => row.crc), crcsBefore);
        assert.ok((await levelBytes()).equals(original), 'undone, the level is as opened');
        assert.match((await d.status('hex')).lines[0], /^Undone: the field units\[1\]\.hp: \d+ -> 48\.$/);
        // Redo with the keyboard, the focus on the hex view.
        await d.page.focus('#hex');
        await d.page.keyboard.press('Control+Shift+Z');
        assert.equal((await d.fieldRows()).find((r) => r.path === 'units[1].hp').value, '48');
        assert.deepEqual((await d.tableRows()).map((row) => row.crc), crcsSet);
        assert.ok((await levelBytes()).equals(set.bytes), 'done again, the level is --set\'s');
        const cell = new Map(await d.hexCells());
        assert.deepEqual([cell.get(26), cell.get(27)], ['30', '00']);
        assert.equal(await d.hexCursor(), 26, 'the hex view shows the field undone and done again');
    });
});

describe('imports and broken layouts', () => {
    test('an import not chosen is asked for by name; chosen, the layout is read', async () => {
        const d2 = await site.open({ viewport: { width: 1280, height: 800 } });
        await d2.openLevels(file('GAME01.DAT'));
        await d2.loadLayout(file('demo.ksy'));
        const alone = path.join(work, 'alone');
        fs.mkdirSync(alone, { recursive: true });
        fs.copyFileSync(file('demo.ksy'), path.join(alone, 'demo.ksy'));
        fs.copyFileSync(file('GAME01.DAT'), path.join(alone, 'GAME01.DAT'));
        const natively = nativeFields('demo.ksy', 'GAME01.DAT', alone);
        const status = await d2.status('fields');
        assert.ok(status.refused);
        // The place is --fields' when the import is missing beside it; the
        // reason is the page's (it reads only the files chosen).
        const place = /^demo\.ksy:\d+:\d+: cannot import vehicle\.ksy: /;
        assert.match(natively.stderr[0], place);
        assert.equal(status.lines[0].match(place)[0], natively.stderr[0].match(place)[0]);
        assert.equal(status.lines[0], 'demo.ksy:10:7: cannot import vehicle.ksy: not among the files chosen - choose it too');
        assert.equal(await d2.page.isVisible('#layout-more-input'), true);
        assert.equal(await d2.page.textContent('#layout-more-label'), 'Choose vehicle.ksy, which the layout imports');
        assert.equal((await d2.fieldRows()).length, 0);
        await d2.act(() => d2.page.setInputFiles('#layout-more-input', [file('vehicle.ksy')]));
        assert.equal(await d2.page.isVisible('#layout-more-input'), false);
        assert.equal((await d2.allFieldRows()).length, nativeFields('demo.ksy', 'GAME01.DAT', work).records.length);
        // Two layouts that import neither the other: which is meant cannot
        // be told, and the layout loaded stays.
        await d2.loadLayout(file('bits_be.ksy'), file('strings.ksy'));
        assert.deepEqual((await d2.status('fields')).lines, [
            'Which is the layout? bits_be.ksy and strings.ksy import none of the others: choose one layout with the layouts it imports.',
            'The layout was not loaded; still loaded: demo.ksy.']);
        assert.equal((await d2.allFieldRows()).length, 41);
        await d2.close();
    });

    test('a broken layout is refused with --fields\' LAYOUT:LINE:COLUMN words', async () => {
        const head = 'meta:\n  id: t\n  endian: le\nseq:\n';
        const bad = [
            `${head}  - id: a\n    type: u3\n`,
            `${head}  - id: a\n    type: u1\n    if: _io.eof\n`,
            `${head}  - id: n\n    type: u1\n  - id: a\n    size: n\n`,
            `${head}  - id: a\n    type: u1\n  - id: a\n    type: u1\n`,
            `${head}  - id: a\n    contents: [1, 999]\n`,
            `${head}  - id: a\n    type: u1\n    enum: nothing\n`,
            `${head}  - id: a\n    type: u1\n    repeat: eos\n`,
            `${head}  - id: a\n    type: !!str u1\n`,
            'meta:\n  id: t\n  id: u\n',
            'seq: []\n',
        ];
        await d.openLevels(file('GAME01.DAT'));
        await d.loadLayout(file('demo.ksy'), file('vehicle.ksy'));
        for (const [n, text] of bad.entries()) {
            const name = `bad${n}.ksy`;
            fs.writeFileSync(file(name), text);
            const natively = nativeFields(name, 'GAME01.DAT', work);
            assert.equal(natively.status, 2, text);
            await d.loadLayout(file(name));
            const status = await d.status('fields');
            assert.ok(status.refused);
            assert.equal(status.lines[0], natively.stderr[0], text);
            assert.equal(status.lines.at(-1), 'The layout was not loaded; still loaded: demo.ksy.');
        }
        // A file over 8 MiB is refused unread, as the tool refuses it.
        fs.writeFileSync(file('big.ksy'), '#'.repeat((8 << 20) + 1));
        const natively = nativeFields('big.ksy', 'GAME01.DAT', work);
        await d.loadLayout(file('big.ksy'));
        assert.deepEqual((await d.status('fields')).lines, [natively.stderr[0], 'The layout was not loaded; still loaded: demo.ksy.']);
        assert.equal(natively.stderr[0], 'big.ksy: larger than 8 MiB');
    });
});

describe('bytes and fields', () => {
    test('a field\'s path selects its bytes; the hex cursor marks its field; a typed byte changes the field', async () => {
        await d.openLevels(file('GAME01.DAT'));
        await d.loadLayout(file('demo.ksy'), file('vehicle.ksy'));
        await d.page.click('#fields tr[data-path="units[1].hp"] .field-path');
        assert.equal(await d.hexCursor(), 26);
        assert.deepEqual(await d.page.$$eval('#hex .in-field', (c) => c.map((cell) => Number(cell.dataset.offset))), [26, 27]);
        // A bit field's byte: the first field holding it is marked.
        await d.goTo(9);
        assert.deepEqual((await d.fieldRows()).filter((r) => r.marked).map((r) => r.path), ['units[0].armed']);
        assert.deepEqual(await d.page.$$eval('#hex .in-field', (c) => c.map((cell) => Number(cell.dataset.offset))), [9]);
        await d.goTo(11);
        await d.page.keyboard.type('ab');
        const bytes = fs.readFileSync(file('GAME01.DAT'));
        bytes[11] = 0xab;
        fs.writeFileSync(file('TYPED.DAT'), bytes);
        const expected = nativeFields('demo.ksy', 'TYPED.DAT', work).records.find((r) => r.path === 'units[0].hp');
        const row = (await d.fieldRows()).find((r) => r.path === 'units[0].hp');
        assert.deepEqual([row.value, row.valid], [expected.value, cells(expected).valid]);
        // Typed, the cursor went on to the next byte and its field.
        assert.deepEqual((await d.fieldRows()).filter((r) => r.marked).map((r) => r.path), ['units[0].pos.x']);
        // Bytes no field holds mark none.
        await d.goTo(SECTIONS[4].offset);
        assert.deepEqual((await d.fieldRows()).filter((r) => r.marked), []);
        assert.deepEqual(await d.page.$$eval('#hex .in-field', (c) => c.length), 0);
    });

    test('20,000 fields a hundred a page: found by path, set far down, saved as --set', async () => {
        fs.writeFileSync(file('many.ksy'), 'meta:\n  id: many\n  endian: be\nseq:\n  - id: a\n    type: u1\n'
            + '    repeat: expr\n    repeat-expr: 16000\n  - id: w\n    type: u2\n    repeat: expr\n    repeat-expr: 4000\n');
        await d.openLevels(file('SEEDED.DAT'));
        await d.loadLayout(file('many.ksy'));
        assert.equal((await d.fieldRows()).length, 100);
        assert.equal(await d.page.textContent('#fields-range'), 'Fields 1 to 100 of 20,000');
        await d.page.fill('#fields-find', 'w[3999]');
        await d.page.press('#fields-find', 'Enter');
        assert.equal(await d.page.textContent('#fields-range'), 'Fields 19,901 to 20,000 of 20,000');
        const expected = nativeFields('many.ksy', 'SEEDED.DAT', work).records;
        assert.deepEqual(shownCells(await d.fieldRows()), expected.slice(19900).map(cells));
        assert.equal(await d.page.evaluate(() => document.activeElement.closest('tr').dataset.path), 'w[3999]');
        assert.equal(await d.hexCursor(), 16000 + 2 * 3999);
        await d.act(async () => {
            await d.page.keyboard.press('Control+a');
            await d.page.keyboard.type('65535');
            await d.page.keyboard.press('Enter');
        });
        // The arrow keys go on from row to row, and across pages.
        await d.page.keyboard.press('ArrowUp');
        assert.equal(await d.page.evaluate(() => document.activeElement.closest('tr').dataset.path), 'w[3998]');
        await d.page.fill('#fields-find', 'a[99]');
        await d.page.press('#fields-find', 'Enter');
        await d.page.keyboard.press('ArrowDown');
        assert.equal(await d.page.evaluate(() => document.activeElement.closest('tr').dataset.path), 'a[100]');
        assert.equal(await d.page.textContent('#fields-range'), 'Fields 101 to 200 of 20,000');
        await d.setField('a[100]', '7');
        await d.page.fill('#fields-find', 'b[1]');
        await d.page.press('#fields-find', 'Enter');
        assert.deepEqual((await d.status('fields')).lines, ['Find: no field b[1] in the layout.']);
        const set = nativeSet('many.ksy', 'SEEDED.DAT', ['w[3999]=65535', 'a[100]=7'], work);
        assert.ok((await levelBytes()).equals(set.bytes));
    });

    test('fields past the level are read from the file and kept; a layout longer than the file is refused as --fields refuses it', async () => {
        const tailed = Buffer.concat([fs.readFileSync(file('SEEDED.DAT')), Buffer.from([1, 2, 3, 4, 5, 6, 7, 8])]);
        fs.writeFileSync(file('TAILED.DAT'), tailed);
        fs.writeFileSync(file('tail.ksy'), 'meta:\n  id: tail\n  endian: le\nseq:\n  - id: head\n    type: u2\n'
            + 'instances:\n  past:\n    pos: 116010 + 2\n    type: u4\n');
        fs.writeFileSync(file('long.ksy'), 'meta:\n  id: long\nseq:\n  - id: all\n    size: 116014\n');
        await d.openLevels(file('TAILED.DAT'));
        await d.loadLayout(file('tail.ksy'));
        const expected = nativeFields('tail.ksy', 'TAILED.DAT', work).records;
        // The bytes past the level come as they are read.
        await d.page.waitForFunction(() => document.querySelectorAll('#fields tr').length === 2);
        const rows = await d.fieldRows();
        assert.deepEqual(shownCells(rows), expected.map(cells));
        assert.equal(rows[1].control, 'span', 'past the level: shown, not edited');
        await d.loadLayout(file('long.ksy'));
        await d.openLevels(file('SEEDED.DAT'));
        const natively = nativeFields('long.ksy', 'SEEDED.DAT', work);
        assert.equal(natively.status, 1, 'the level is refused, the layout is not');
        const status = await d.status('fields');
        assert.equal(status.lines[0], natively.stderr[0]);
        assert.equal((await d.fieldRows()).length, 0);
        await d.openLevels(file('TAILED.DAT'));
        // Its last bytes are past the level: shown once they are read.
        await d.page.waitForFunction(() => document.querySelectorAll('#fields tr').length === 1);
        assert.deepEqual(shownCells(await d.fieldRows()), nativeFields('long.ksy', 'TAILED.DAT', work).records.map(cells),
            'a longer level is read with it');
        assert.deepEqual(d.problems, []);
    });
});
