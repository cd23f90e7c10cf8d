// app.js - the page's script: reads the files the user chooses or drops,
// hands their bytes to the level core (kadromix.js, the WebAssembly module
// built from src/core and web/kadromix_web.cpp), and shows or saves what it
// gives back. Every rule about a level - its size, the section table, the
// CRC-32s, the import rule, the differences, the map, the patches - and
// every report line is the module's; this script only moves bytes, draws
// and builds the page.
//
// Facts relied on: createKadromix() (kadromix.js) and fflate (fflate.js,
// its UMD build) are globals; a level's first kx_level_size() bytes are the
// level and the rest of its file is kept as it is; a canvas side of more
// than 32,767 pixels is refused by the browsers.
'use strict';

(function () {
    const CANVAS_SIDE_MAX = 32767;
    const TEXT_SIZE = 16384;
    const TAIL_PIECE = 1 << 20;

    const $ = (id) => document.getElementById(id);
    const page = {
        kx: null,
        level: null,    // { name, size, file, image }: image is the level as it now is
        other: null,    // the level compared with, or null
        patched: null,  // { name, blob } after a patch was applied
        point: { x: 0, y: 0 },
    };

    // ---- The module's memory -------------------------------------------------------------------

    function alloc(size) {
        const pointer = page.kx._kx_alloc(size);
        if (pointer === 0) {
            throw new Error('not enough memory in the page for ' + size + ' bytes');
        }
        return pointer;
    }

    // Runs use(pointers...) with each byte array copied into the module's
    // memory; frees them whatever happens.
    function withBytes(arrays, use) {
        const pointers = [];
        try {
            for (const bytes of arrays) {
                const pointer = alloc(bytes.length);
                page.kx.HEAPU8.set(bytes, pointer);
                pointers.push(pointer);
            }
            return use(...pointers);
        } finally {
            pointers.forEach((pointer) => page.kx._kx_free(pointer));
        }
    }

    function withString(text, use) {
        const size = page.kx.lengthBytesUTF8(text) + 1;
        const pointer = alloc(size);
        try {
            page.kx.stringToUTF8(text, pointer, size);
            return use(pointer);
        } finally {
            page.kx._kx_free(pointer);
        }
    }

    // use(textPointer, TEXT_SIZE) returns a result; gives [result, text].
    function withText(use) {
        const pointer = alloc(TEXT_SIZE);
        try {
            page.kx.HEAPU8[pointer] = 0;
            const result = use(pointer, TEXT_SIZE);
            return [result, page.kx.UTF8ToString(pointer)];
        } finally {
            page.kx._kx_free(pointer);
        }
    }

    function copyOut(pointer, size) {
        return page.kx.HEAPU8.slice(pointer, pointer + size);
    }

    function sections() {
        const rows = [];
        for (let row = 0; row < page.kx._kx_section_count(); ++row) {
            rows.push({
                number: row + 1,
                fileName: page.kx.UTF8ToString(page.kx._kx_section_file_name(row)),
                offset: page.kx._kx_section_offset(row),
                size: page.kx._kx_section_size(row),
            });
        }
        return rows;
    }

    function stemOf(name) {
        return withString(name, (namePointer) => withText((text, size) => page.kx._kx_level_stem(namePointer, text, size)))[1];
    }

    const hex = (value, digits) => '0x' + value.toString(16).padStart(digits, '0');

    // ---- Messages and downloads --------------------------------------------------------------

    function clearMessages() {
        $('messages').replaceChildren();
    }

    function say(text, kind) {
        for (const line of text.split('\n')) {
            if (line === '') {
                continue;
            }
            const item = document.createElement('li');
            item.textContent = line;
            item.className = kind || 'report';
            $('messages').append(item);
        }
    }

    const refuse = (text) => say(text, 'refusal');

    function save(name, parts) {
        const url = URL.createObjectURL(new Blob(parts, { type: 'application/octet-stream' }));
        const link = document.createElement('a');
        link.href = url;
        link.download = name;
        link.hidden = true;
        document.body.append(link);
        link.click();
        link.remove();
        setTimeout(() => URL.revokeObjectURL(url), 60000);
    }

    // ---- Levels --------------------------------------------------------------------------------------

    async function readLevel(file) {
        const levelSize = page.kx._kx_level_size();
        const [accepted, why] = withString(file.name, (name) =>
            withText((text, size) => page.kx._kx_check_level(name, file.size, text, size)));
        if (!accepted) {
            return { why };
        }
        const image = new Uint8Array(await file.slice(0, levelSize).arrayBuffer());
        if (image.length !== levelSize) {
            return { why: file.name + ': cannot read: the file changed while it was read' };
        }
        return { level: { name: file.name, size: file.size, file, image } };
    }

    async function openLevels(files, asOther) {
        performance.mark('kx-level-chosen');
        clearMessages();
        const wanted = asOther ? 1 : 2;
        if (files.length === 0) {
            return;
        }
        if (files.length > wanted) {
            refuse(asOther ? 'Choose one level to compare with.' : 'Choose one level, or two to compare them.');
            return;
        }
        if (asOther && !page.level) {
            refuse('Open a level first, then the one to compare it with.');
            return;
        }
        const read = [];
        for (const file of files) {
            read.push(await readLevel(file));
        }
        const refusals = read.filter((outcome) => outcome.why);
        if (refusals.length > 0) {
            refusals.forEach((outcome) => refuse(outcome.why));
            refuse(files.length > 1 ? 'Neither level was opened.' : 'The level was not opened.');
            if (!asOther) {
                page.level = null;
                page.other = null;
                page.patched = null;
                await render();
            }
            return;
        }
        if (asOther) {
            page.other = read[0].level;
        } else {
            page.level = read[0].level;
            page.other = read.length > 1 ? read[1].level : null;
        }
        page.patched = null;
        await render();
        performance.mark('kx-level-drawn');
        performance.measure('kx-open-to-drawn', 'kx-level-chosen', 'kx-level-drawn');
    }

    // Whether the two levels' tails (same length) differ, read piece by piece.
    async function tailsDiffer(a, b) {
        const levelSize = page.kx._kx_level_size();
        for (let at = levelSize; at < a.size; at += TAIL_PIECE) {
            const end = Math.min(a.size, at + TAIL_PIECE);
            const x = new Uint8Array(await a.file.slice(at, end).arrayBuffer());
            const y = new Uint8Array(await b.file.slice(at, end).arrayBuffer());
            if (x.length !== end - at || y.length !== end - at) {
                return true;
            }
            if (!withBytes([x, y], (px, py) => page.kx._kx_bytes_equal(px, py, x.length))) {
                return true;
            }
        }
        return false;
    }

    // ---- The table ---------------------------------------------------------------------------------

    async function renderTable() {
        const body = $('sections');
        body.replaceChildren();
        $('tail').textContent = '';
        const level = page.level;
        if (!level) {
            return;
        }
        const crcs = withBytes([level.image], (image) => {
            const out = alloc(4 * 11);
            try {
                page.kx._kx_section_crcs(image, out);
                return Array.from(new Uint32Array(page.kx.HEAPU8.buffer, out, 11));
            } finally {
                page.kx._kx_free(out);
            }
        });
        let counts = null;
        if (page.other) {
            const differ = page.level.size === page.other.size && page.kx._kx_level_tail(page.level.size) > 0
                ? await tailsDiffer(page.level, page.other) : false;
            const other = page.other;
            withBytes([level.image, other.image], (a, b) => {
                const out = alloc(4 * 33);
                try {
                    const [total, lines] = withString(level.name, (nameA) => withString(other.name, (nameB) =>
                        withText((text, size) => page.kx._kx_diff(a, b, nameA, level.size, nameB, other.size,
                            differ ? 1 : 0, out, text, size))));
                    counts = Array.from(new Uint32Array(page.kx.HEAPU8.buffer, out, 33));
                    if (lines === '') {
                        say(level.name + ' and ' + other.name + ' are the same');
                    } else {
                        say(lines);
                        say(total + (total === 1 ? ' byte differs' : ' bytes differ') + ' in all');
                    }
                } finally {
                    page.kx._kx_free(out);
                }
            });
        }
        for (const section of sections()) {
            const row = document.createElement('tr');
            const cells = [
                String(section.number),
                section.fileName,
                hex(section.offset, 5),
                String(section.size),
                crcs[section.number - 1].toString(16).padStart(8, '0'),
            ];
            cells.forEach((value, index) => {
                const cell = document.createElement(index === 0 ? 'th' : 'td');
                if (index === 0) {
                    cell.scope = 'row';
                }
                cell.textContent = value;
                if (index === 4) {
                    cell.className = 'crc';
                }
                row.append(cell);
            });
            const differences = document.createElement('td');
            differences.className = 'diff';
            if (counts) {
                const [count, first, last] = counts.slice(3 * (section.number - 1), 3 * section.number);
                if (count > 0) {
                    row.classList.add('differs');
                    differences.textContent = count + (count === 1 ? ' byte differs' : ' bytes differ') +
                        ', first at ' + hex(first, 4) + ', last at ' + hex(last, 4);
                } else {
                    differences.textContent = 'same';
                }
            }
            row.append(differences);
            const saveCell = document.createElement('td');
            const button = document.createElement('button');
            button.type = 'button';
            button.textContent = 'Save ' + section.fileName;
            button.className = 'save-section';
            button.addEventListener('click', () => {
                save(section.fileName, [level.image.subarray(section.offset, section.offset + section.size)]);
            });
            saveCell.append(button);
            row.append(saveCell);
            body.append(row);
        }
        const tail = page.kx._kx_level_tail(level.size);
        if (tail > 0) {
            $('tail').textContent = 'The file holds ' + tail + ' bytes past the level; they are kept when the level is saved.';
        }
    }

    // ---- The map -----------------------------------------------------------------------------------

    function mapWidth() {
        const width = Number($('map-width').value);
        return Number.isInteger(width) ? width : 0;
    }

    // Draws the map; false (and a refusal) for a width that cannot be drawn,
    // the control then showing again the width the map has.
    function renderMap() {
        const drawn = drawMap();
        if (!drawn && $('map').width > 0) {
            $('map-width').value = String($('map').width);
        }
        return drawn;
    }

    function drawMap() {
        const canvas = $('map');
        const width = mapWidth();
        $('map-cursor').hidden = true;
        if (!page.level) {
            canvas.width = 0;
            canvas.height = 0;
            return true;
        }
        const height = page.kx._kx_map_height(width);
        if (height === 0) {
            refuse('Bytes per row: ' + $('map-width').value + ' - a whole number from 1 to 65536, please.');
            return false;
        }
        if (width > CANVAS_SIDE_MAX || height > CANVAS_SIDE_MAX) {
            refuse('Bytes per row: at ' + width + ' the map would be ' + width + ' x ' + height +
                ' pixels, more than the browser can draw (' + CANVAS_SIDE_MAX + ' a side); kadromix --map draws it.');
            return false;
        }
        const count = width * height;
        const images = page.other ? [page.level.image, page.other.image] : [page.level.image];
        const rgba = withBytes(images, (image, other) => {
            const pixels = alloc(count);
            const palette = alloc(768);
            try {
                page.kx._kx_draw_map(image, other || 0, width, pixels);
                page.kx._kx_map_palette(palette);
                const heap = page.kx.HEAPU8;
                const colours = new Uint32Array(256);
                const view = new DataView(heap.buffer, palette, 768);
                for (let i = 0; i < 256; ++i) {
                    // ImageData is red, green, blue, alpha in memory order.
                    colours[i] = (view.getUint8(3 * i) | (view.getUint8(3 * i + 1) << 8) |
                        (view.getUint8(3 * i + 2) << 16) | (255 << 24)) >>> 0;
                }
                const data = new ImageData(width, height);
                const words = new Uint32Array(data.data.buffer);
                const indices = heap.subarray(pixels, pixels + count);
                for (let i = 0; i < count; ++i) {
                    words[i] = colours[indices[i]];
                }
                return data;
            } finally {
                page.kx._kx_free(pixels);
                page.kx._kx_free(palette);
            }
        });
        canvas.width = width;
        canvas.height = height;
        canvas.getContext('2d').putImageData(rgba, 0, 0);
        const scale = Math.max(1, Math.min(4, Math.floor(1024 / width)));
        canvas.style.width = width * scale + 'px';
        canvas.style.height = height * scale + 'px';
        canvas.dataset.scale = String(scale);
        page.point = { x: 0, y: 0 };
        return true;
    }

    function describePoint(x, y, showCursor) {
        const canvas = $('map');
        const width = canvas.width;
        if (!page.level || width === 0 || x < 0 || y < 0 || x >= width || y >= canvas.height) {
            return;
        }
        page.point = { x, y };
        const offset = page.kx._kx_map_offset_at(width, x, y);
        let text;
        if (offset < 0) {
            text = 'Row ' + y + ', column ' + x + ': ' +
                (page.kx._kx_map_offset_at(width, 0, y) < 0 ? 'the band before a section.' : 'past the end of the section.');
        } else {
            const row = page.kx._kx_section_at_offset(offset);
            const name = page.kx.UTF8ToString(page.kx._kx_section_file_name(row));
            const within = offset - page.kx._kx_section_offset(row);
            const byte = page.level.image[offset];
            text = 'Offset ' + hex(offset, 5) + ' (' + offset + '): section ' + (row + 1) + ' (' + name + '), byte ' +
                hex(within, 4) + ' of it; value ' + hex(byte, 2) + ' (' + byte + ')';
            if (page.other) {
                const theirs = page.other.image[offset];
                text += theirs === byte ? ', the same in ' + page.other.name
                    : ', ' + hex(theirs, 2) + ' (' + theirs + ') in ' + page.other.name;
            }
            text += '.';
        }
        $('map-point').textContent = text;
        const cursor = $('map-cursor');
        if (showCursor) {
            const scale = Number(canvas.dataset.scale || 1);
            cursor.style.left = (canvas.offsetLeft + x * scale - 1) + 'px';
            cursor.style.top = (canvas.offsetTop + y * scale - 1) + 'px';
            cursor.style.width = scale + 'px';
            cursor.style.height = scale + 'px';
            cursor.hidden = false;
        }
    }

    function pointAt(event) {
        const canvas = $('map');
        const box = canvas.getBoundingClientRect();
        if (box.width === 0 || box.height === 0) {
            return;
        }
        const x = Math.floor((event.clientX - box.left) * canvas.width / box.width);
        const y = Math.floor((event.clientY - box.top) * canvas.height / box.height);
        describePoint(x, y, false);
    }

    function moveWithKeys(event) {
        const canvas = $('map');
        const steps = {
            ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1],
            PageUp: [0, -16], PageDown: [0, 16], Home: [-canvas.width, 0], End: [canvas.width, 0],
        };
        const step = steps[event.key];
        if (!step || canvas.width === 0) {
            return;
        }
        event.preventDefault();
        const x = Math.min(canvas.width - 1, Math.max(0, page.point.x + step[0]));
        const y = Math.min(canvas.height - 1, Math.max(0, page.point.y + step[1]));
        describePoint(x, y, true);
    }

    // ---- Drawing it all --------------------------------------------------------------------------

    function renderControls() {
        const open = page.level !== null;
        $('download-level').disabled = !open;
        $('download-zip').disabled = !open;
        $('forget-other').disabled = page.other === null;
        $('make-patch').disabled = !(open && page.other);
        $('download-patched').disabled = page.patched === null;
        $('download-level').textContent = open ? 'Save the level as ' + page.level.name : 'Save the level';
        $('download-patched').textContent = page.patched ? 'Save the patched level as ' + page.patched.name
            : 'Save the patched level';
        let names = 'No level open.';
        if (open) {
            names = 'Level: ' + page.level.name + ' (' + page.level.size + ' bytes)';
            if (page.other) {
                names += '; compared with ' + page.other.name + ' (' + page.other.size + ' bytes)';
            }
            names += '.';
        }
        $('level-names').textContent = names;
        $('map-point').textContent = 'No byte pointed at.';
    }

    async function render() {
        renderControls();
        await renderTable();
        renderMap();
    }

    // ---- Section files -------------------------------------------------------------------------

    async function importSections(files) {
        clearMessages();
        if (files.length === 0) {
            return;
        }
        if (!page.level) {
            refuse('Open a level first: section files are put back into it.');
            return;
        }
        // All or nothing: a drop with a stranger in it imports none of it.
        const wanted = files.map((file) => withString(file.name, (name) => page.kx._kx_section_bytes_wanted(name, file.size)));
        const strangers = files.filter((file, index) => wanted[index] < 0);
        if (strangers.length > 0) {
            for (const file of strangers) {
                const [, line] = withString(file.name, (name) => withText((text, size) =>
                    page.kx._kx_import_section(0, name, file.size, 0, 0, text, size)));
                refuse(line);
            }
            refuse('Nothing was imported: section files are named expr01.dat to expr11.dat.');
            return;
        }
        const reads = [];
        for (let i = 0; i < files.length; ++i) {
            reads.push(new Uint8Array(await files[i].slice(0, wanted[i]).arrayBuffer()));
        }
        const image = page.level.image.slice();
        const lines = [];
        let bytesChanged = 0;
        const sectionsChanged = new Set();
        let failed = false;
        withBytes([image], (imagePointer) => {
            for (let i = 0; i < files.length && !failed; ++i) {
                const [changed, line] = withString(files[i].name, (name) => withBytes([reads[i]], (data) =>
                    withText((text, size) => page.kx._kx_import_section(imagePointer, name, files[i].size, data,
                        reads[i].length, text, size))));
                lines.push(line);
                if (changed < 0) {
                    failed = true;
                } else if (changed > 0) {
                    bytesChanged += changed;
                    sectionsChanged.add(withString(files[i].name, (name) => page.kx._kx_section_named(name)));
                }
            }
            image.set(page.kx.HEAPU8.subarray(imagePointer, imagePointer + image.length));
        });
        if (failed) {
            lines.slice(0, -1).forEach((line) => say(line));
            refuse(lines[lines.length - 1]);
            return;
        }
        lines.forEach((line) => say(line));
        page.level.image = image;
        page.patched = null;
        const summary = withString(page.level.name, (name) => withText((text, size) =>
            page.kx._kx_import_summary(name, bytesChanged, sectionsChanged.size, text, size)))[1];
        say(summary + (bytesChanged > 0 ? '; save the level to keep it' : ''));
        // A comparison's lines follow, for the level as it now is.
        await render();
    }

    // ---- Saving -----------------------------------------------------------------------------------

    function saveLevel() {
        const level = page.level;
        save(level.name, [level.image, level.file.slice(page.kx._kx_level_size())]);
    }

    function saveZip() {
        const level = page.level;
        const entries = {};
        for (const section of sections()) {
            entries[section.fileName] = level.image.slice(section.offset, section.offset + section.size);
        }
        save(stemOf(level.name) + '.zip', [fflate.zipSync(entries, { level: 6 })]);
    }

    // ---- Patches ------------------------------------------------------------------------------------

    async function wholeFile(level) {
        const rest = new Uint8Array(await level.file.slice(page.kx._kx_level_size()).arrayBuffer());
        const whole = new Uint8Array(level.image.length + rest.length);
        whole.set(level.image);
        whole.set(rest, level.image.length);
        return whole;
    }

    // The size checks a file must pass before it is read whole for a patch.
    function sizeRefusal(check, name, size) {
        const [fine, text] = withString(name, (namePointer) => withText((textPointer, textSize) =>
            check(namePointer, size, textPointer, textSize)));
        return fine ? null : text;
    }

    // Runs make(sizeOut, report, refusal, textSize), which gives a block of
    // bytes or 0, and gives { bytes (or null), report, refusal }.
    function bytesWithReports(make) {
        const sizeOut = alloc(4);
        const report = alloc(TEXT_SIZE);
        const refusal = alloc(TEXT_SIZE);
        try {
            const block = make(sizeOut, report, refusal, TEXT_SIZE);
            let bytes = null;
            if (block !== 0) {
                bytes = copyOut(block, new Uint32Array(page.kx.HEAPU8.buffer, sizeOut, 1)[0]);
                page.kx._kx_free(block);
            }
            return { bytes, report: page.kx.UTF8ToString(report), refusal: page.kx.UTF8ToString(refusal) };
        } finally {
            [sizeOut, report, refusal].forEach((pointer) => page.kx._kx_free(pointer));
        }
    }

    function sayOutcome(outcome) {
        say(outcome.report);
        if (outcome.refusal) {
            refuse(outcome.refusal);
        }
    }

    async function makePatch() {
        clearMessages();
        if (!page.level || !page.other) {
            refuse('Open two levels first: the patch turns the first into the second.');
            return;
        }
        for (const level of [page.level, page.other]) {
            const refusal = sizeRefusal(page.kx._kx_patch_level_size_ok, level.name, level.size);
            if (refusal) {
                refuse(refusal);
                return;
            }
        }
        const source = await wholeFile(page.level);
        const target = await wholeFile(page.other);
        const patchName = withString(page.other.name, (name) => withText((text, size) =>
            page.kx._kx_patch_name(name, text, size)))[1];
        const outcome = withBytes([source, target], (s, t) => withString(page.level.name, (sourceName) =>
            withString(page.other.name, (targetName) => withString(patchName, (patchNamePointer) =>
                bytesWithReports((sizeOut, report, refusal, textSize) => page.kx._kx_make_bps(s, source.length, t,
                    target.length, sourceName, targetName, patchNamePointer, sizeOut, report, refusal, textSize))))));
        sayOutcome(outcome);
        if (outcome.bytes) {
            save(patchName, [outcome.bytes]);
        }
    }

    async function applyPatch(files) {
        clearMessages();
        page.patched = null;
        renderControls();
        if (files.length === 0) {
            return;
        }
        if (!page.level) {
            refuse('Open a level first: the patch is applied to it.');
            return;
        }
        if (files.length > 1) {
            refuse('Choose one patch.');
            return;
        }
        const patchFile = files[0];
        const refusal = sizeRefusal(page.kx._kx_patch_file_size_ok, patchFile.name, patchFile.size) ||
            sizeRefusal(page.kx._kx_patch_level_size_ok, page.level.name, page.level.size);
        if (refusal) {
            refuse(refusal);
            return;
        }
        const patch = new Uint8Array(await patchFile.arrayBuffer());
        const source = await wholeFile(page.level);
        const outcome = withBytes([patch, source], (p, s) => withString(patchFile.name, (patchName) =>
            withString(page.level.name, (levelName) => bytesWithReports((sizeOut, report, refused, textSize) =>
                page.kx._kx_apply_patch(p, patch.length, s, source.length, patchName, levelName, sizeOut, report,
                    refused, textSize)))));
        sayOutcome(outcome);
        if (outcome.bytes) {
            page.patched = { name: page.level.name, blob: new Blob([outcome.bytes]) };
            renderControls();
        }
    }

    // ---- Wiring ---------------------------------------------------------------------------------------

    // Each action ends with the count of finished actions raised, whatever
    // became of it, so that a script can wait for it.
    function action(run) {
        return async (...args) => {
            try {
                await run(...args);
            } catch (error) {
                refuse('Something went wrong in the page: ' + error.message);
            } finally {
                document.body.dataset.actions = String(Number(document.body.dataset.actions) + 1);
            }
        };
    }

    function filesOf(list) {
        return Array.from(list || []);
    }

    function onFiles(input, run) {
        input.addEventListener('change', async () => {
            const files = filesOf(input.files);
            await run(files);
            input.value = '';
        });
    }

    function onDrop(zone, run) {
        zone.addEventListener('dragover', (event) => {
            event.preventDefault();
            zone.classList.add('over');
        });
        zone.addEventListener('dragleave', () => zone.classList.remove('over'));
        zone.addEventListener('drop', (event) => {
            event.preventDefault();
            zone.classList.remove('over');
            run(filesOf(event.dataTransfer && event.dataTransfer.files));
        });
    }

    function wire() {
        const open = action((files) => openLevels(files, false));
        const openOther = action((files) => openLevels(files, true));
        const sectionsIn = action(importSections);
        const patchIn = action(applyPatch);
        onFiles($('level-input'), open);
        onFiles($('other-input'), openOther);
        onFiles($('sections-input'), sectionsIn);
        onFiles($('patch-input'), patchIn);
        onDrop($('level-drop'), open);
        onDrop($('sections-drop'), sectionsIn);
        onDrop($('patch-drop'), patchIn);
        // A file dropped anywhere else must not make the browser leave the page.
        window.addEventListener('dragover', (event) => event.preventDefault());
        window.addEventListener('drop', (event) => event.preventDefault());
        $('forget-other').addEventListener('click', action(async () => {
            clearMessages();
            page.other = null;
            await render();
        }));
        $('map-width').addEventListener('change', action(() => {
            clearMessages();
            renderMap();
        }));
        $('download-level').addEventListener('click', () => saveLevel());
        $('download-zip').addEventListener('click', () => saveZip());
        $('make-patch').addEventListener('click', action(makePatch));
        $('download-patched').addEventListener('click', () => {
            if (page.patched) {
                save(page.patched.name, [page.patched.blob]);
            }
        });
        const canvas = $('map');
        canvas.addEventListener('mousemove', pointAt);
        canvas.addEventListener('keydown', moveWithKeys);
        canvas.addEventListener('focus', () => describePoint(page.point.x, page.point.y, true));
        canvas.addEventListener('blur', () => { $('map-cursor').hidden = true; });
    }

    createKadromix().then((module) => {
        page.kx = module;
        wire();
        for (const id of ['level-input', 'other-input', 'sections-input', 'patch-input', 'map-width']) {
            $(id).disabled = false;
        }
        renderControls();
        $('loading').textContent = 'Ready.';
        document.documentElement.dataset.state = 'ready';
    }, (error) => {
        $('loading').textContent = 'The page could not start its level code: ' + error;
        document.documentElement.dataset.state = 'failed';
    });
})();
