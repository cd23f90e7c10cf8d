// app.js - the page's script: one document (the level open, with its edits
// and the level it is compared with), the actions that change it, and the
// parts that show it. It reads the files the user chooses or drops, hands
// their bytes to the level core (kadromix.js, the WebAssembly module built
// from src/core and web/kadromix_web.cpp), and shows or saves what it gives
// back. Every rule about a level - its size, the section table, the
// CRC-32s, the import rule, the differences, the map, the patches, a
// layout's fields and the values they take - and every line about one is
// the module's; this script moves bytes, keeps the edits, draws and builds
// the page.
//
// Facts relied on: createKadromix() (kadromix.js), kadromixWork (work.js),
// kadromixHexView (hexview.js), kadromixFieldsView (fieldsview.js),
// kadromixLayoutTree (layout_tree.js), YAML (yaml.js, the npm library's
// bundle) and fflate (fflate.js, its UMD build) are globals; a level's first kx_level_size() bytes are the level and the
// rest of its file (its tail) is kept as it is, read from the file when it
// is needed; a canvas side of more than 32,767 pixels is refused by the
// browsers; a File read after its file changed on the disk fails (Chromium
// and Firefox check the file's time), so a failed read means "changed".
'use strict';

(function () {
    const CANVAS_SIDE_MAX = 32767;
    const TEXT_SIZE = 16384;
    const TAIL_CHUNK = 1 << 16;
    const TAIL_CHUNKS_KEPT = 64;
    const PATCHED_SUFFIX = '-patched';

    const $ = (id) => document.getElementById(id);
    let kx = null;
    let LEVEL = 0;
    let TABLE = [];
    let hexView = null;
    let fieldsView = null;

    // ---- The document --------------------------------------------------------------------------
    //
    // One level at a time, with its edits. An asynchronous step remembers
    // the generation it started for and drops its result when the page
    // holds another since (a level opened, closed or brought back);
    // `version` counts the changes of the level's bytes, for steps whose
    // result depends on them.

    let generations = 0;
    let current = emptyDocument();
    let closed = null;  // the document replaced with its edits unsaved, to be brought back

    function emptyDocument() {
        return {
            generation: ++generations,
            comparison: 0,   // raised when the second level changes
            level: null,     // { name, file, opened, image, openedTail, tail }
            other: null,     // { name, file, size, image, tail }
            undo: [],
            redo: [],
            savedAt: 0,      // undo.length when the level was as saved (or opened); -1 when that state is gone
            version: 0,
            typing: null,    // the edit a second hex digit completes
            tails: 0,        // 0 none or alike, 1 differ, 2 not compared (stopped), 3 being compared
            patched: null,   // { name, bytes } after a patch was applied
            chunks: new Map(),
        };
    }

    const levelOpen = () => current.level !== null;
    const unsaved = (doc) => doc.level !== null && doc.undo.length !== doc.savedAt;
    const tailSize = (level) => level.tail.size;
    const fileSize = (level) => LEVEL + level.tail.size;

    function stillCurrent(generation) {
        return current.generation === generation;
    }

    // ---- The module's memory -----------------------------------------------------------------

    function alloc(size) {
        const pointer = kx._kx_alloc(size);
        if (pointer === 0) {
            throw new Error('not enough memory in the page for ' + size + ' bytes');
        }
        return pointer;
    }

    // Calls kx[fn] with `args` as the module takes them: strings and byte
    // arrays copied in (null as 0), numbers as they are; with `text`, a text
    // buffer follows them. Gives [result, text].
    function call(fn, args, text) {
        const pointers = [];
        try {
            const values = args.map((arg) => {
                if (arg === null || arg === undefined) {
                    return 0;
                }
                if (typeof arg === 'string') {
                    const size = kx.lengthBytesUTF8(arg) + 1;
                    const pointer = alloc(size);
                    pointers.push(pointer);
                    kx.stringToUTF8(arg, pointer, size);
                    return pointer;
                }
                if (arg instanceof Uint8Array) {
                    const pointer = alloc(arg.length);
                    pointers.push(pointer);
                    kx.HEAPU8.set(arg, pointer);
                    return pointer;
                }
                return arg;
            });
            let textPointer = 0;
            if (text) {
                textPointer = alloc(TEXT_SIZE);
                pointers.push(textPointer);
                kx.HEAPU8[textPointer] = 0;
                values.push(textPointer, TEXT_SIZE);
            }
            const entry = kx['_' + fn];
            // Once called, an entry is the WebAssembly function itself, whose
            // length is its count of parameters: a call with too few or too
            // many would write where no buffer is.
            if (entry.length > 0 && entry.length !== values.length) {
                throw new Error(fn + ' takes ' + entry.length + ' values, not ' + values.length);
            }
            const result = entry(...values);
            return [result, text ? kx.UTF8ToString(textPointer) : ''];
        } finally {
            pointers.forEach((pointer) => kx._kx_free(pointer));
        }
    }

    const words = (fn, ...args) => call(fn, args, true)[1];
    const shown = (name) => words('kx_shown_name', name);

    function sectionTable() {
        const rows = [];
        for (let row = 0; row < kx._kx_section_count(); ++row) {
            rows.push({
                number: row + 1,
                fileName: kx.UTF8ToString(kx._kx_section_file_name(row)),
                offset: kx._kx_section_offset(row),
                size: kx._kx_section_size(row),
            });
        }
        return rows;
    }

    const hex = (value, digits) => '0x' + value.toString(16).padStart(digits, '0');

    function crcsOf(image) {
        const pointer = alloc(LEVEL);
        const out = alloc(4 * TABLE.length);
        try {
            kx.HEAPU8.set(image, pointer);
            kx._kx_section_crcs(pointer, out);
            return Array.from(new Uint32Array(kx.HEAPU8.buffer, out, TABLE.length));
        } finally {
            kx._kx_free(pointer);
            kx._kx_free(out);
        }
    }

    // The per-section counts and --diff's lines for the level against the
    // second level; the tails as far as they are known.
    function diffOf(doc) {
        const level = doc.level;
        const other = doc.other;
        const a = alloc(LEVEL);
        const b = alloc(LEVEL);
        const out = alloc(4 * 3 * TABLE.length);
        try {
            kx.HEAPU8.set(level.image, a);
            kx.HEAPU8.set(other.image, b);
            const [total, lines] = call('kx_diff', [a, b, level.name, fileSize(level), other.name, other.size,
                doc.tails === 1 ? 1 : 0, out], true);
            const counts = Array.from(new Uint32Array(kx.HEAPU8.buffer, out, 3 * TABLE.length));
            const closing = words('kx_diff_closing_line', level.name, other.name, total, tailSize(level),
                other.size - LEVEL, doc.tails);
            return { total, lines, counts, closing };
        } finally {
            [a, b, out].forEach((pointer) => kx._kx_free(pointer));
        }
    }

    // ---- Saying what happened ----------------------------------------------------------------------
    //
    // Each part has a status line beside its controls; the log under
    // "Messages" holds every line of the last action.

    function clearMessages() {
        $('messages').replaceChildren();
    }

    function log(text, kind) {
        for (const line of String(text).split('\n')) {
            if (line === '') {
                continue;
            }
            const item = document.createElement('li');
            item.textContent = line;
            item.className = kind || 'report';
            $('messages').append(item);
        }
    }

    // Shows `lines` ([text, refusal?] pairs or texts) in the status line of
    // `place` and in the log.
    function tell(place, lines) {
        const status = $(place + '-status');
        status.replaceChildren();
        let refused = false;
        for (const entry of lines) {
            const [text, refusal] = Array.isArray(entry) ? entry : [entry, false];
            for (const line of String(text).split('\n')) {
                if (line === '') {
                    continue;
                }
                const span = document.createElement('span');
                span.className = refusal ? 'refusal' : 'report';
                span.textContent = line;
                status.append(span);
                log(line, refusal ? 'refusal' : 'report');
                refused ||= refusal;
            }
        }
        status.classList.toggle('refused', refused);
        if (status.childElementCount > 0 && typeof status.scrollIntoView === 'function') {
            status.scrollIntoView({ block: 'nearest' });
        }
    }

    const refusal = (text) => [text, true];

    function quiet(place) {
        $(place + '-status').replaceChildren();
        $(place + '-status').classList.remove('refused');
    }

    function download(name, parts) {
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

    // ---- Long work -------------------------------------------------------------------------------
    //
    // A job in a worker, shown in the part's .work box with its progress and
    // a Stop button; Stop ends the job at once for the page, while the
    // worker ends its work and goes (work.js). Gives the worker's outcome.

    const jobs = new Map();  // place -> the job running there

    const PHASES = {
        read: 'Reading the files…',
        encode: 'Making the patch…',
        apply: 'Applying the patch…',
        compare: 'Comparing the bytes past the levels…',
    };

    async function work(place, job, message, returnFocus) {
        const box = $(place + '-work');
        const bar = box.querySelector('progress');
        const what = box.querySelector('.work-what');
        const stop = box.querySelector('.stop');
        const running = kadromixWork.run(job, message, ({ phase, done, total }) => {
            // The bar's value and its share in words, which the progress
            // element gives assistive technology as its value.
            if (total > 0) {
                bar.max = total;
                bar.value = done;
                what.textContent = (PHASES[phase] || '') + ' ' + Math.floor((100 * done) / total) + '%';
            } else {
                bar.removeAttribute('value');
                what.textContent = PHASES[phase] || '';
            }
        });
        running.job = job;
        jobs.set(place, running);
        what.textContent = PHASES[job === 'compareTails' ? 'compare' : 'read'];
        bar.removeAttribute('value');
        box.hidden = false;
        const onStop = () => running.stop();
        stop.addEventListener('click', onStop);
        try {
            return await running.done;
        } finally {
            stop.removeEventListener('click', onStop);
            if (jobs.get(place) === running) {
                jobs.delete(place);
                const hadFocus = box.contains(document.activeElement);
                box.hidden = true;
                if (hadFocus && returnFocus) {
                    returnFocus.focus();
                }
            }
        }
    }

    // Stops the job running at `place` (only if it is `job`, when given).
    function stopWork(place, job) {
        const running = jobs.get(place);
        if (running && (!job || running.job === job)) {
            running.stop();
        }
    }

    // ---- Reading files ------------------------------------------------------------------------------

    async function readLevel(file) {
        const [accepted, why] = call('kx_check_level', [file.name, file.size], true);
        if (!accepted) {
            return { why };
        }
        let image;
        try {
            image = new Uint8Array(await file.slice(0, LEVEL).arrayBuffer());
        } catch (error) {
            image = null;
        }
        if (!image || image.length !== LEVEL) {
            return { why: words('kx_unreadable_line', file.name, 3) };
        }
        const tail = { blob: file.slice(LEVEL), size: file.size - LEVEL };
        return { level: { name: file.name, file, opened: image.slice(), image, openedTail: tail, tail, size: file.size } };
    }

    // Whether a Blob from a file can still be read: a file changed, cut or
    // removed since it was chosen fails at its first byte.
    async function readable(blob) {
        if (blob.size === 0) {
            return true;
        }
        try {
            await blob.slice(0, 1).arrayBuffer();
            await blob.slice(blob.size - 1).arrayBuffer();
            return true;
        } catch (error) {
            return false;
        }
    }

    // ---- Opening -------------------------------------------------------------------------------------

    let openTickets = 0;

    async function openLevels(files, asOther) {
        performance.mark('kx-level-chosen');
        clearMessages();
        const ticket = ++openTickets;
        const wanted = asOther ? 1 : 2;
        if (files.length === 0) {
            return;
        }
        if (files.length > wanted) {
            tell('open', [refusal(asOther ? 'Choose one level to compare with.' : 'Choose one level, or two to compare them.')]);
            return;
        }
        if (asOther && !levelOpen()) {
            tell('open', [refusal('Open a level first, then the one to compare it with.')]);
            return;
        }
        const read = [];
        for (const file of files) {
            read.push(await readLevel(file));
        }
        if (ticket !== openTickets) {
            return;  // a later choice wins
        }
        const refusals = read.filter((outcome) => outcome.why);
        if (refusals.length > 0) {
            const lines = refusals.map((outcome) => refusal(outcome.why));
            let closing = files.length > 1 ? 'Neither level was opened.' : 'The level was not opened.';
            if (levelOpen() && !asOther) {
                closing += ' ' + words('kx_level_line', current.level.name, fileSize(current.level), null, 0)
                    .replace(/^Level: /, 'Still open: ');
            }
            lines.push(refusal(closing));
            tell('open', lines);
            return;
        }
        if (asOther) {
            setOther(read[0].level);
        } else {
            replaceDocument(read[0].level, read.length > 1 ? read[1].level : null);
        }
        quiet('open');
        renderAll();
        performance.mark('kx-level-drawn');
        performance.measure('kx-open-to-drawn', 'kx-level-chosen', 'kx-level-drawn');
        await compareTails();
    }

    // A new document: nothing of the old one runs on.
    function endWork() {
        ['compare', 'patch', 'save'].forEach((place) => stopWork(place));
    }

    function replaceDocument(level, other) {
        endWork();
        if (unsaved(current)) {
            closed = current;
        }
        current = emptyDocument();
        current.level = level;
        current.other = other ? toOther(other) : null;
        selection = null;
        hexView.reset();
        fieldsView.reset();
        ['table', 'hex', 'import', 'map', 'patch', 'save'].forEach(quiet);
    }

    function toOther(level) {
        return { name: level.name, file: level.file, size: level.size, image: level.image, tail: level.tail };
    }

    // A new second level: what was done with the old one stops.
    function setOther(level) {
        stopWork('compare');
        stopWork('patch', 'makePatch');
        current.other = level ? toOther(level) : null;
        current.comparison += 1;
        current.tails = 0;
        current.chunks.clear();
    }

    // Brings back the document replaced while it had edits not saved.
    function reopen() {
        if (!closed) {
            return;
        }
        const back = closed;
        closed = unsaved(current) ? current : null;
        endWork();
        current = back;
        current.generation = ++generations;
        current.tails = current.other && current.tails === 3 ? 2 : current.tails;
        selection = null;
        hexView.reset();
        fieldsView.reset();
        ['open', 'table', 'hex', 'import', 'map', 'patch', 'save'].forEach(quiet);
        renderAll();
        tell('open', ['Back to ' + shown(current.level.name) + ' with its edits.']);
    }

    // Compares the two tails when both levels have one of the same length,
    // in a worker; the table and the log say the outcome.
    async function compareTails() {
        const doc = current;
        if (!doc.other) {
            return;
        }
        const comparison = doc.comparison;
        const generation = doc.generation;
        const level = doc.level;
        const other = doc.other;
        const same = tailSize(level) === other.size - LEVEL && tailSize(level) > 0;
        if (same) {
            doc.tails = 3;
            renderTable();
            const outcome = await work('compare', 'compareTails', { a: level.tail.blob, b: other.tail.blob }, $('forget-other'));
            if (!stillCurrent(generation) || doc.comparison !== comparison) {
                return;
            }
            if (outcome.result) {
                doc.tails = outcome.result.differ ? 1 : 0;
            } else {
                doc.tails = 2;
                if (outcome.unreadable) {
                    tell('table', [refusal(words('kx_unreadable_line', outcome.unreadable === 'level' ? level.name : other.name, 2))]);
                } else if (outcome.failed) {
                    tell('table', [refusal('The comparison stopped: ' + outcome.failed)]);
                }
            }
        } else {
            doc.tails = 0;
        }
        renderTable();
        const diff = diffOf(doc);
        log(diff.lines);
        log(diff.closing);
    }

    // ---- The table ------------------------------------------------------------------------------------

    let tableGeneration = -1;

    function buildRows() {
        const body = $('sections');
        body.replaceChildren();
        tableGeneration = current.generation;
        if (!levelOpen()) {
            return;
        }
        for (const section of TABLE) {
            const row = document.createElement('tr');
            const number = document.createElement('th');
            number.scope = 'row';
            number.textContent = String(section.number);
            const file = document.createElement('td');
            const show = document.createElement('button');
            show.type = 'button';
            show.className = 'link show-section';
            show.textContent = section.fileName;
            show.title = 'Show the bytes of ' + section.fileName;
            file.append(show);
            const cells = [hex(section.offset, 5), String(section.size)].map((value) => {
                const cell = document.createElement('td');
                cell.textContent = value;
                return cell;
            });
            const crc = document.createElement('td');
            crc.className = 'crc';
            const differences = document.createElement('td');
            differences.className = 'diff';
            const saveCell = document.createElement('td');
            const button = document.createElement('button');
            button.type = 'button';
            button.textContent = 'Save ' + section.fileName;
            button.className = 'save-section';
            button.addEventListener('click', () => {
                const image = current.level.image;
                download(section.fileName, [image.subarray(section.offset, section.offset + section.size)]);
            });
            saveCell.append(button);
            row.append(number, file, ...cells, crc, differences, saveCell);
            row.addEventListener('click', (event) => {
                if (!event.target.closest('.save-section')) {
                    showBytes(section.offset);
                }
            });
            body.append(row);
        }
    }

    // The table's CRC-32s and differences for the level as it now is.
    function renderTable() {
        if (tableGeneration !== current.generation) {
            buildRows();
        }
        $('tail').textContent = '';
        if (!levelOpen()) {
            return;
        }
        const crcs = crcsOf(current.level.image);
        const diff = current.other ? diffOf(current) : null;
        Array.from($('sections').rows).forEach((row, index) => {
            row.querySelector('.crc').textContent = crcs[index].toString(16).padStart(8, '0');
            const cell = row.querySelector('.diff');
            if (diff) {
                const [count, first, last] = diff.counts.slice(3 * index, 3 * index + 3);
                row.classList.toggle('differs', count > 0);
                cell.textContent = words('kx_diff_cell', count, first, last);
            } else {
                row.classList.remove('differs');
                cell.textContent = '';
            }
        });
        const lines = [words('kx_tail_line', tailSize(current.level))];
        if (diff) {
            lines.push(diff.closing + '.');
        }
        $('tail').textContent = lines.filter(Boolean).join(' ');
    }

    // ---- The map --------------------------------------------------------------------------------------

    let mapWidth = 256;
    let mapPoint = { x: 0, y: 0 };

    // Takes the width typed; false (and a refusal) for one that cannot be
    // drawn, the control then showing again the width the map has.
    function takeWidth() {
        const typed = $('map-width').value;
        const [width, why] = call('kx_parse_map_width', [typed], true);
        if (width === 0) {
            tell('map', [refusal(why)]);
            $('map-width').value = String(mapWidth);
            return false;
        }
        const height = kx._kx_map_height(width);
        if (width > CANVAS_SIDE_MAX || height > CANVAS_SIDE_MAX) {
            tell('map', [refusal(words('kx_map_too_large_line', width, height, CANVAS_SIDE_MAX))]);
            $('map-width').value = String(mapWidth);
            return false;
        }
        mapWidth = width;
        quiet('map');
        return true;
    }

    function renderMap() {
        const canvas = $('map');
        $('map-cursor').hidden = true;
        if (!levelOpen()) {
            canvas.width = 0;
            canvas.height = 0;
            canvas.style.width = '';
            canvas.style.height = '';
            canvas.removeAttribute('tabindex');
            canvas.removeAttribute('role');
            return;
        }
        const width = mapWidth;
        const height = kx._kx_map_height(width);
        const count = width * height;
        const image = alloc(LEVEL);
        const other = current.other ? alloc(LEVEL) : 0;
        const pixels = alloc(count);
        const palette = alloc(768);
        let data;
        try {
            kx.HEAPU8.set(current.level.image, image);
            if (other) {
                kx.HEAPU8.set(current.other.image, other);
            }
            kx._kx_draw_map(image, other, width, pixels);
            kx._kx_map_palette(palette);
            const heap = kx.HEAPU8;
            const colours = new Uint32Array(256);
            for (let i = 0; i < 256; ++i) {
                // ImageData is red, green, blue, alpha in memory order.
                colours[i] = (heap[palette + 3 * i] | (heap[palette + 3 * i + 1] << 8) |
                    (heap[palette + 3 * i + 2] << 16) | (255 << 24)) >>> 0;
            }
            data = new ImageData(width, height);
            const out = new Uint32Array(data.data.buffer);
            for (let i = 0; i < count; ++i) {
                out[i] = colours[heap[pixels + i]];
            }
        } finally {
            [image, other, pixels, palette].forEach((pointer) => pointer && kx._kx_free(pointer));
        }
        if (canvas.width !== width || canvas.height !== height) {
            canvas.width = width;
            canvas.height = height;
            mapPoint = { x: 0, y: 0 };
        }
        canvas.getContext('2d').putImageData(data, 0, 0);
        const scale = Math.max(1, Math.min(4, Math.floor(1024 / width)));
        canvas.style.width = width * scale + 'px';
        canvas.style.height = height * scale + 'px';
        canvas.dataset.scale = String(scale);
        canvas.tabIndex = 0;
        canvas.setAttribute('role', 'img');
    }

    function describePoint(x, y, showCursor) {
        const canvas = $('map');
        if (!levelOpen() || canvas.width === 0 || x < 0 || y < 0 || x >= canvas.width || y >= canvas.height) {
            return -1;
        }
        mapPoint = { x, y };
        const [offset, line] = call('kx_map_point_line', [current.level.image, current.other && current.other.image,
            current.other && current.other.name, canvas.width, x, y], true);
        $('map-point').textContent = line;
        const cursor = $('map-cursor');
        if (showCursor) {
            const scale = Number(canvas.dataset.scale || 1);
            cursor.style.left = (canvas.offsetLeft + x * scale - 1) + 'px';
            cursor.style.top = (canvas.offsetTop + y * scale - 1) + 'px';
            cursor.style.width = scale + 'px';
            cursor.style.height = scale + 'px';
            cursor.hidden = false;
            cursor.scrollIntoView({ block: 'nearest', inline: 'nearest' });
        }
        return offset;
    }

    function pointOf(event) {
        const canvas = $('map');
        const box = canvas.getBoundingClientRect();
        if (box.width === 0 || box.height === 0) {
            return null;
        }
        return {
            x: Math.floor((event.clientX - box.left) * canvas.width / box.width),
            y: Math.floor((event.clientY - box.top) * canvas.height / box.height),
        };
    }

    function mapKeys(event) {
        const canvas = $('map');
        if (event.key === 'Enter') {
            const offset = describePoint(mapPoint.x, mapPoint.y, true);
            if (offset >= 0) {
                event.preventDefault();
                showBytes(offset);
            }
            return;
        }
        const steps = {
            ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1],
            PageUp: [0, -16], PageDown: [0, 16], Home: [-canvas.width, 0], End: [canvas.width, 0],
        };
        const step = steps[event.key];
        if (!step || canvas.width === 0) {
            return;
        }
        event.preventDefault();
        const x = Math.min(canvas.width - 1, Math.max(0, mapPoint.x + step[0]));
        const y = Math.min(canvas.height - 1, Math.max(0, mapPoint.y + step[1]));
        describePoint(x, y, true);
    }

    // ---- The hex view -------------------------------------------------------------------------------

    // A byte past the level, from the tail's file, read a chunk at a time;
    // undefined until it is read (the view is drawn again then).
    function tailByte(doc, which, offset) {
        const level = which === 'other' ? doc.other : doc.level;
        const into = offset - LEVEL;
        if (!level || into < 0 || into >= level.tail.size) {
            return which === 'other' ? null : undefined;
        }
        const chunk = Math.floor(into / TAIL_CHUNK);
        const key = which + ':' + (which === 'other' ? doc.comparison : doc.version) + ':' + chunk;
        const known = doc.chunks.get(key);
        if (known instanceof Uint8Array) {
            return known[into - chunk * TAIL_CHUNK];
        }
        if (known === undefined) {
            doc.chunks.set(key, 'reading');
            const from = chunk * TAIL_CHUNK;
            level.tail.blob.slice(from, Math.min(level.tail.size, from + TAIL_CHUNK)).arrayBuffer().then((buffer) => {
                doc.chunks.set(key, new Uint8Array(buffer));
                while (doc.chunks.size > TAIL_CHUNKS_KEPT) {
                    doc.chunks.delete(doc.chunks.keys().next().value);
                }
                if (doc === current) {
                    hexView.render();
                    describeCursor();
                }
            }, () => {
                doc.chunks.set(key, 'failed');
                if (doc === current) {
                    tell('hex', [refusal(words('kx_unreadable_line', level.name, 4))]);
                }
            });
        }
        return undefined;
    }

    function sectionOfOffset(offset) {
        return offset < LEVEL ? kx._kx_section_at_offset(offset) : -1;
    }

    const hexSource = {
        size: () => (levelOpen() ? fileSize(current.level) : 0),
        byteAt(offset) {
            return offset < LEVEL ? current.level.image[offset] : tailByte(current, 'level', offset);
        },
        marks(offset) {
            const level = current.level;
            let marks = '';
            if (offset < LEVEL) {
                const row = sectionOfOffset(offset);
                if (TABLE[row].offset === offset) {
                    marks += ' section-start';
                }
                if (level.image[offset] !== level.opened[offset]) {
                    marks += ' edited';
                }
                if (current.other && current.other.image[offset] !== level.image[offset]) {
                    marks += ' differs';
                }
                if (selection && offset >= selection.from && offset < selection.from + selection.count) {
                    marks += ' in-field';
                }
            } else {
                if (offset === LEVEL) {
                    marks += ' section-start tail-start';
                }
                marks += ' tail';
                if (current.other) {
                    const theirs = tailByte(current, 'other', offset);
                    const ours = tailByte(current, 'level', offset);
                    if (ours !== undefined && theirs !== undefined && theirs !== ours) {
                        marks += ' differs';
                    }
                }
            }
            return marks.trim();
        },
        rowLabel(offset) {
            if (offset >= LEVEL) {
                return 'tail +' + (offset - LEVEL).toString(16).padStart(7, '0');
            }
            const row = sectionOfOffset(offset);
            return String(row + 1).padStart(2, ' ') + ' +' + (offset - TABLE[row].offset).toString(16).padStart(4, '0') + '   ';
        },
        type: typeDigit,
        moved: (offset) => {
            describeCursor();
            markFieldAt(offset);
        },
    };

    function describeCursor() {
        if (!hexView) {
            return;
        }
        if (!levelOpen()) {
            $('hex-point').textContent = 'No byte selected.';
            return;
        }
        const offset = hexView.cursor();
        const other = current.other;
        if (offset < LEVEL) {
            $('hex-point').textContent = words('kx_byte_line', current.level.image, other && other.image,
                other && other.name, offset);
            return;
        }
        const ours = tailByte(current, 'level', offset);
        const theirs = other ? tailByte(current, 'other', offset) : null;
        $('hex-point').textContent = words('kx_tail_byte_line', offset, ours === undefined ? -1 : ours,
            theirs === undefined || theirs === null ? -1 : theirs, other && other.name, tailSize(current.level));
    }

    function showBytes(offset) {
        hexView.show(offset);
        $('hex').focus({ preventScroll: true });
        $('hex').scrollIntoView({ block: 'nearest' });
    }

    // ---- Edits ----------------------------------------------------------------------------------------
    //
    // An edit is { kind, name, offset, before, after } over the level's
    // bytes (before and after the same length), and for a patch also
    // { tailBefore, tailAfter }: kind 0 a typed byte, 1 section files, 2 a
    // patch, 3 a field's value (name: the change, as the module said it).
    // Undo and redo lay them back.

    function lay(edit, forward) {
        const bytes = forward ? edit.after : edit.before;
        current.level.image.set(bytes, edit.offset);
        if (edit.tailAfter) {
            current.level.tail = forward ? edit.tailAfter : edit.tailBefore;
        }
        current.version += 1;
    }

    function record(edit) {
        if (current.savedAt > current.undo.length) {
            current.savedAt = -1;  // the saved state was undone and is now past reach
        }
        current.undo.push(edit);
        current.redo = [];
        lay(edit, true);
        current.patched = edit.kind === 2 ? current.patched : null;
    }

    function typeDigit(offset, digit, second) {
        if (!levelOpen()) {
            return false;
        }
        if (offset >= LEVEL) {
            tell('hex', [refusal(words('kx_tail_edit_line', offset))]);
            return false;
        }
        quiet('hex');
        const image = current.level.image;
        const old = image[offset];
        const value = second ? (old & 0xf0) | digit : (digit << 4) | (old & 0x0f);
        const last = current.undo[current.undo.length - 1];
        if (second && current.typing === last && last && last.offset === offset) {
            last.after = Uint8Array.of(value);
            image[offset] = value;
            current.version += 1;
            if (current.savedAt === current.undo.length) {
                current.savedAt = -1;
            }
        } else {
            const edit = { kind: 0, offset, before: Uint8Array.of(old), after: Uint8Array.of(value) };
            record(edit);
            current.typing = edit;
        }
        if (second) {
            current.typing = null;
        }
        renderAfterEdit();
        return true;
    }

    function undo() {
        const edit = current.undo.pop();
        if (!edit) {
            return;
        }
        current.typing = null;
        lay(edit, false);
        current.redo.push(edit);
        renderAfterEdit();
        tell('hex', [words('kx_edit_line', edit.kind, edit.name || '', edit.offset, 0)]);
        if (edit.kind === 0 || edit.kind === 3) {
            hexView.moveTo(edit.offset);
        }
    }

    function redo() {
        const edit = current.redo.pop();
        if (!edit) {
            return;
        }
        current.typing = null;
        lay(edit, true);
        current.undo.push(edit);
        renderAfterEdit();
        tell('hex', [words('kx_edit_line', edit.kind, edit.name || '', edit.offset, 1)]);
        if (edit.kind === 0 || edit.kind === 3) {
            hexView.moveTo(edit.offset);
        }
    }

    // After a change of the level's bytes: the table's CRC-32s and
    // differences, the map, the bytes and the save lines follow.
    function renderAfterEdit() {
        renderTable();
        renderMap();
        hexView.render();
        describeCursor();
        renderFields();
        renderControls();
    }

    // ---- Section files ------------------------------------------------------------------------------

    async function importSections(files) {
        clearMessages();
        if (files.length === 0) {
            return;
        }
        if (!levelOpen()) {
            tell('import', [refusal('Open a level first: section files are put back into it.')]);
            return;
        }
        const generation = current.generation;
        // All or nothing: a drop with a stranger, or two files for one
        // section, imports none of it.
        const rows = files.map((file) => call('kx_section_named', [file.name])[0]);
        const lines = [];
        files.forEach((file, index) => {
            if (rows[index] < 0) {
                lines.push(refusal(call('kx_import_section', [0, file.name, file.size, 0, 0], true)[1]));
            } else if (rows.indexOf(rows[index]) !== index && rows.indexOf(rows[index], rows.indexOf(rows[index]) + 1) === index) {
                // Said once, at the second file for the section.
                lines.push(refusal(words('kx_import_twice_line', file.name)));
            }
        });
        if (lines.length > 0) {
            lines.push(refusal('Nothing was imported: section files are named expr01.dat to expr11.dat, one for each section.'));
            tell('import', lines);
            return;
        }
        const wanted = files.map((file) => call('kx_section_bytes_wanted', [file.name, file.size])[0]);
        const reads = [];
        for (let i = 0; i < files.length; ++i) {
            try {
                reads.push(new Uint8Array(await files[i].slice(0, wanted[i]).arrayBuffer()));
            } catch (error) {
                reads.push(new Uint8Array(0));
            }
        }
        if (!stillCurrent(generation)) {
            return;  // another level is open now: these were for the one before
        }
        const before = current.level.image.slice();
        const image = before.slice();
        const said = [];
        let failed = false;
        const pointer = alloc(LEVEL);
        try {
            kx.HEAPU8.set(image, pointer);
            for (let i = 0; i < files.length && !failed; ++i) {
                const [changed, line] = call('kx_import_section', [pointer, files[i].name, files[i].size, reads[i],
                    reads[i].length], true);
                said.push(changed < 0 ? refusal(line) : line);
                failed = changed < 0;
            }
            image.set(kx.HEAPU8.subarray(pointer, pointer + LEVEL));
        } finally {
            kx._kx_free(pointer);
        }
        if (failed) {
            tell('import', said);
            return;
        }
        const closing = words('kx_import_closing_line', current.level.name, before, image);
        said.push(closing);
        if (!image.every((byte, i) => byte === before[i])) {
            current.typing = null;
            record({ kind: 1, offset: 0, before, after: image });
        }
        tell('import', said);
        renderAfterEdit();
        // A comparison's lines follow, for the level as it now is.
        if (current.other) {
            const diff = diffOf(current);
            log(diff.lines);
            log(diff.closing);
        }
    }

    // ---- Saving -----------------------------------------------------------------------------------

    // The level's whole file as parts for a Blob or the worker: its bytes
    // and its tail.
    function partsOf(level, which) {
        return [{ bytes: level.image.slice() }, { blob: level.tail.blob, which }];
    }

    async function saveLevel() {
        clearMessages();
        if (!levelOpen()) {
            return;
        }
        const doc = current;
        const level = doc.level;
        const version = doc.version;
        if (!(await readable(level.tail.blob))) {
            tell('save', [refusal(words('kx_unreadable_line', level.name, 0))]);
            return;
        }
        if (doc !== current || doc.version !== version) {
            return;
        }
        download(level.name, [level.image.slice(), level.tail.blob]);
        doc.savedAt = doc.undo.length;
        tell('save', [words('kx_save_level_line', level.name, level.opened, level.image, tailSize(level),
            level.tail !== level.openedTail ? 1 : 0).replace(/^/, 'Saved ')]);
        renderControls();
    }

    function saveZip() {
        const level = current.level;
        const entries = {};
        for (const section of TABLE) {
            entries[section.fileName] = level.image.slice(section.offset, section.offset + section.size);
        }
        download(words('kx_zip_name', level.name), [fflate.zipSync(entries, { level: 6 })]);
    }

    // ---- Patches ------------------------------------------------------------------------------------

    function sayOutcome(place, outcome) {
        const lines = [outcome.report];
        if (outcome.refusal) {
            lines.push(refusal(outcome.refusal));
        }
        tell(place, lines);
    }

    function workRefusal(place, outcome, names) {
        if (outcome.stopped) {
            tell(place, ['Stopped: nothing was made.']);
        } else if (outcome.unreadable) {
            tell(place, [refusal(words('kx_unreadable_line', names[outcome.unreadable] || names.level, 1))]);
        } else {
            tell(place, [refusal('The work stopped: ' + outcome.failed)]);
        }
    }

    async function makePatch() {
        clearMessages();
        if (!levelOpen() || !current.other) {
            tell('patch', [refusal('Open two levels first: the patch turns the first into the second.')]);
            return;
        }
        const doc = current;
        const { level, other } = doc;
        for (const [name, size] of [[level.name, fileSize(level)], [other.name, other.size]]) {
            const [fine, why] = call('kx_patch_level_size_ok', [name, size], true);
            if (!fine) {
                tell('patch', [refusal(why)]);
                return;
            }
        }
        const generation = doc.generation;
        const comparison = doc.comparison;
        const patchName = words('kx_patch_name', other.name);
        const outcome = await work('patch', 'makePatch', {
            source: partsOf(level, 'level'), target: partsOf(other, 'other'),
            sourceName: level.name, targetName: other.name, patchName,
        }, $('make-patch'));
        if (!stillCurrent(generation) || doc.comparison !== comparison) {
            return;
        }
        if (!outcome.result) {
            workRefusal('patch', outcome, { level: level.name, other: other.name });
            return;
        }
        sayOutcome('patch', outcome.result);
        if (outcome.result.bytes) {
            download(patchName, [outcome.result.bytes]);
        }
    }

    async function applyPatch(files) {
        clearMessages();
        if (files.length === 0) {
            return;
        }
        if (!levelOpen()) {
            tell('patch', [refusal('Open a level first: the patch is applied to it.')]);
            return;
        }
        if (files.length > 1) {
            tell('patch', [refusal('Choose one patch.')]);
            return;
        }
        const doc = current;
        const level = doc.level;
        const patchFile = files[0];
        const refused = ['kx_patch_file_size_ok', 'kx_patch_level_size_ok'].map((fn, index) => {
            const [fine, why] = call(fn, index === 0 ? [patchFile.name, patchFile.size] : [level.name, fileSize(level)], true);
            return fine ? null : why;
        }).find(Boolean);
        if (refused) {
            tell('patch', [refusal(refused)]);
            return;
        }
        const generation = doc.generation;
        const version = doc.version;
        const outcome = await work('patch', 'applyPatch', {
            patch: patchFile, source: partsOf(level, 'level'), patchName: patchFile.name, levelName: level.name,
        }, $('patch-input'));
        if (!stillCurrent(generation)) {
            return;
        }
        if (!outcome.result) {
            workRefusal('patch', outcome, { level: level.name, patch: patchFile.name });
            return;
        }
        if (doc.version !== version) {
            tell('patch', [refusal('The level changed while the patch was applied: apply it again.')]);
            return;
        }
        sayOutcome('patch', outcome.result);
        const bytes = outcome.result.bytes;
        if (!bytes) {
            return;
        }
        current.typing = null;
        record({
            kind: 2, name: patchFile.name, offset: 0, before: level.image.slice(), after: bytes.slice(0, LEVEL),
            tailBefore: level.tail, tailAfter: { blob: new Blob([bytes.subarray(LEVEL)]), size: bytes.length - LEVEL },
        });
        current.patched = { name: words('kx_derived_name', level.name, PATCHED_SUFFIX), bytes };
        renderAfterEdit();
    }

    // A BPS patch from the level as it was opened to the level as it is.
    async function savePatch() {
        clearMessages();
        if (!levelOpen()) {
            return;
        }
        const doc = current;
        const level = doc.level;
        const generation = doc.generation;
        const version = doc.version;
        const patchName = words('kx_patch_name', level.name);
        const outcome = await work('save', 'makePatch', {
            source: [{ bytes: level.opened }, { blob: level.openedTail.blob, which: 'level' }],
            target: partsOf(level, 'level'),
            sourceName: level.name, targetName: level.name, patchName,
        }, $('save-patch'));
        if (!stillCurrent(generation)) {
            return;
        }
        if (!outcome.result) {
            workRefusal('save', outcome, { level: level.name });
            return;
        }
        if (doc.version !== version) {
            tell('save', [refusal('The level changed while the patch was made: save the patch again.')]);
            return;
        }
        sayOutcome('save', outcome.result);
        if (outcome.result.bytes) {
            download(patchName, [outcome.result.bytes]);
        }
    }

    // ---- Fields -------------------------------------------------------------------------------------
    //
    // A layout is read by the module from the trees the YAML library makes
    // of the files chosen (kx_layout_read finds the layout among them and
    // its imports), and held by the pointer it gives until another layout
    // replaces it; it stays when another level is opened. The fields shown
    // are the current level's, a page at a time (fieldsview.js); a value
    // set is checked and written by the module (kx_field_set, --set's
    // checks and words) and goes into the level's edits like a typed byte.

    let layout = null;      // { pointer, line, name (as shown), count, tailBytes }
    let layoutFiles = [];   // the files of the last choice: an import asked for is added to them
    let layoutTickets = 0;
    let selection = null;   // { index, from, count }: the field whose bytes the hex view marks
    let selecting = -1;     // the field being selected, while the hex view moves to it
    let fieldTail = { tail: null, bytes: null };  // the bytes past the level the fields need
    let fieldsFit = { key: '', fits: false };
    const enumChoices = new Map();
    const ENUM_CHOICES_MAX = 512;

    // A chosen file as the module takes it: its tree, or why it has none.
    async function layoutEntry(file) {
        if (call('kx_layout_file_too_large', [0, file.name, file.size])[0]) {
            return { name: file.name, tooLarge: true, size: file.size };
        }
        let text;
        try {
            text = new TextDecoder('utf-8', { fatal: true }).decode(await file.arrayBuffer());
        } catch (error) {
            const reason = error instanceof TypeError ? 'not YAML: not UTF-8 text' : 'cannot read: the file changed or went away';
            return { name: file.name, problem: { line: 0, column: 0, reason } };
        }
        const made = kadromixLayoutTree.layoutTreeOf(YAML, text);
        return made.tree !== undefined ? { name: file.name, tree: made.tree }
            : { name: file.name, problem: { line: made.line, column: made.column, reason: made.reason } };
    }

    // The files chosen, `adding` to the last choice (a file of the same
    // name replaced) when an import it asked for is chosen.
    async function loadLayout(files, adding) {
        clearMessages();
        if (files.length === 0) {
            return;
        }
        const chosen = adding ? [...layoutFiles.filter((kept) => !files.some((file) => file.name === kept.name)), ...files]
            : files;
        const ticket = ++layoutTickets;
        const entries = [];
        for (const file of chosen) {
            entries.push(await layoutEntry(file));
        }
        if (ticket !== layoutTickets) {
            return;  // a later choice wins
        }
        const set = kx._kx_layout_files_new();
        let pointer;
        let said;
        try {
            for (const entry of entries) {
                if (entry.tooLarge) {
                    call('kx_layout_file_too_large', [set, entry.name, entry.size]);
                } else if (entry.tree !== undefined) {
                    call('kx_layout_file_tree', [set, entry.name, entry.tree, kx.lengthBytesUTF8(entry.tree)]);
                } else {
                    call('kx_layout_file_problem', [set, entry.name, entry.problem.line, entry.problem.column,
                        entry.problem.reason]);
                }
            }
            const [read, json] = call('kx_layout_read', [set], true);
            pointer = read;
            said = JSON.parse(json);
        } finally {
            kx._kx_layout_files_free(set);
        }
        layoutFiles = chosen;
        const more = $('layout-more');
        if (!pointer) {
            const lines = [refusal(said.refusal)];
            more.hidden = !said.missing;
            if (said.missing) {
                $('layout-more-label').textContent = 'Choose ' + shown(said.missing) + ', which the layout imports';
                lines.push('The layout imports ' + shown(said.missing) + ': choose it below, or choose the layout again '
                    + 'together with the layouts it imports.');
            }
            lines.push(refusal(layout ? 'The layout was not loaded; still loaded: ' + layout.name + '.'
                : 'The layout was not loaded.'));
            tell('fields', lines);
            return;
        }
        more.hidden = true;
        if (layout) {
            kx._kx_layout_free(layout.pointer);
        }
        layout = {
            pointer, line: said.line, name: said.name,
            count: kx._kx_layout_fields(pointer), tailBytes: kx._kx_layout_tail_bytes(pointer),
        };
        enumChoices.clear();
        fieldTail = { tail: null, bytes: null };
        fieldsFit = { key: '', fits: false };
        selection = null;
        tell('fields', [said.line]);
        fieldsView.reset();
        renderFields();
    }

    // Whether the current level can be read with the layout; a refusal
    // is said once for each level and layout.
    function fieldsUsable() {
        if (!layout || !levelOpen()) {
            return false;
        }
        const level = current.level;
        const key = layout.pointer + ':' + current.generation + ':' + fileSize(level);
        if (fieldsFit.key !== key) {
            const [fits, why] = call('kx_layout_fit', [layout.pointer, level.name, fileSize(level)], true);
            fieldsFit = { key, fits: fits === 1 };
            if (!fits) {
                tell('fields', [refusal(why), refusal('The fields of ' + shown(level.name) + ' cannot be shown with this layout.')]);
            }
        }
        if (!fieldsFit.fits) {
            return false;
        }
        return layout.tailBytes === 0 || tailHead() !== null;
    }

    // The first bytes past the level, read from the file once for the
    // fields that lie there; null until they are read (the fields are
    // drawn again then).
    function tailHead() {
        const level = current.level;
        if (fieldTail.tail === level.tail) {
            return fieldTail.bytes;
        }
        const doc = current;
        const tail = level.tail;
        fieldTail = { tail, bytes: null };
        tail.blob.slice(0, layout.tailBytes).arrayBuffer().then((buffer) => {
            if (fieldTail.tail === tail && buffer.byteLength === layout.tailBytes) {
                fieldTail.bytes = new Uint8Array(buffer);
                if (doc === current) {
                    renderFields();
                }
            }
        }, () => {
            if (doc === current) {
                tell('fields', [refusal(words('kx_unreadable_line', level.name, 4))]);
            }
        });
        return null;
    }

    // Calls use(pointer, size) with the level's file as the fields read it
    // in the module's memory: the level, and the bytes past it they need.
    function withFieldsFile(use) {
        const image = current.level.image;
        const head = layout.tailBytes > 0 ? fieldTail.bytes : null;
        const size = LEVEL + (head ? head.length : 0);
        const pointer = alloc(size);
        try {
            kx.HEAPU8.set(image, pointer);
            if (head) {
                kx.HEAPU8.set(head, pointer + LEVEL);
            }
            return use(pointer, size);
        } finally {
            kx._kx_free(pointer);
        }
    }

    function takeText(pointer) {
        if (pointer === 0) {
            return null;
        }
        try {
            return kx.UTF8ToString(pointer);
        } finally {
            kx._kx_free(pointer);
        }
    }

    function fieldRows(first, count) {
        if (!fieldsUsable()) {
            return [];
        }
        const json = withFieldsFile((pointer, size) => takeText(kx._kx_fields_rows(layout.pointer, pointer, size, first, count)));
        return json ? JSON.parse(json) : [];
    }

    function choicesOf(row) {
        if (row.edit === 'flag') {
            return [['false', 'false'], ['true', 'true']];
        }
        if (!enumChoices.has(row.enum_index)) {
            const entries = JSON.parse(takeText(kx._kx_layout_enum(layout.pointer, row.enum_index)) || '[]');
            enumChoices.set(row.enum_index, entries.length > ENUM_CHOICES_MAX ? null
                : entries.map(([name, number]) => [name + ' (' + number + ')', name]));
        }
        return enumChoices.get(row.enum_index);
    }

    // A value typed or chosen for a field: '' when it was taken, else the
    // refusal (said in the fields' status line and the log too).
    function setField(row, text) {
        clearMessages();
        if (!fieldsUsable()) {
            return 'Open a level first.';
        }
        const said = withFieldsFile((pointer, size) => {
            const [, json] = call('kx_field_set', [layout.pointer, pointer, size, row.index, text, current.level.name], true);
            const outcome = JSON.parse(json);
            if (outcome.changed) {
                outcome.after = kx.HEAPU8.slice(pointer + outcome.from, pointer + outcome.from + outcome.count);
            }
            return outcome;
        });
        if (said.refusal) {
            tell('fields', [refusal(said.refusal)]);
            return said.refusal;
        }
        if (said.changed) {
            const before = current.level.image.slice(said.from, said.from + said.count);
            current.typing = null;
            record({ kind: 3, name: said.change, offset: said.from, before, after: said.after });
            selection = { index: row.index, from: said.from, count: said.count };
            renderAfterEdit();
        }
        tell('fields', [said.line]);
        return '';
    }

    // A field clicked or reached: its bytes marked and shown in the hex view.
    function selectField(row) {
        selection = { index: row.index, from: row.from, count: row.count };
        if (row.from >= fileSize(current.level)) {
            return;
        }
        selecting = row.index;
        try {
            hexView.show(row.from);
        } finally {
            selecting = -1;
        }
        fieldsView.showField(row.index);
    }

    // The hex view's cursor moved: the field holding its byte is marked.
    function markFieldAt(offset) {
        if (selecting >= 0 || !fieldsUsable()) {
            return;
        }
        const index = kx._kx_field_at(layout.pointer, offset);
        if (index < 0) {
            if (selection) {
                selection = null;
                hexView.render();
            }
            if (fieldsView.marked() >= 0) {
                fieldsView.showField(-1);
            }
            return;
        }
        if (selection && selection.index === index && fieldsView.marked() === index) {
            return;
        }
        const [row] = fieldRows(index, 1);
        selection = { index, from: row.from, count: row.count };
        hexView.render();
        fieldsView.showField(index, { activate: true });
    }

    function findField() {
        if (!layout) {
            return;
        }
        const [index, why] = call('kx_field_named', [layout.pointer, $('fields-find').value.trim()], true);
        if (index < 0) {
            tell('fields', [refusal(why)]);
            return;
        }
        quiet('fields');
        if (fieldsUsable()) {
            const [row] = fieldRows(index, 1);
            selectField(row);
            fieldsView.showField(index, { focus: true });
        }
    }

    function renderFields() {
        if (!fieldsView) {
            return;
        }
        const usable = fieldsUsable();
        $('layout-line').textContent = layout ? layout.line : 'No layout loaded.';
        $('fields-nav').hidden = !usable;
        $('fields-box').hidden = !usable;
        fieldsView.render();
    }

    // ---- Drawing it all --------------------------------------------------------------------------

    function renderControls() {
        const open = levelOpen();
        const doc = current;
        $('save-level').disabled = !open;
        $('save-patch').disabled = !open || doc.undo.length === 0;
        $('download-zip').disabled = !open;
        $('forget-other').disabled = doc.other === null;
        $('make-patch').disabled = !(open && doc.other);
        $('download-patched').disabled = doc.patched === null;
        $('undo').disabled = doc.undo.length === 0;
        $('redo').disabled = doc.redo.length === 0;
        $('hex-goto').disabled = !open;
        $('hex-go').disabled = !open;
        // Empty, they would be boxes to scroll with nothing in them.
        $('table-box').hidden = !open;
        $('hex').hidden = !open;
        $('save-level').textContent = open ? 'Save the level as ' + shown(doc.level.name) : 'Save the level';
        $('download-patched').textContent = doc.patched ? 'Save the patched level as ' + shown(doc.patched.name)
            : 'Save the patched level';
        $('level-names').textContent = open
            ? words('kx_level_line', doc.level.name, fileSize(doc.level), doc.other && doc.other.name,
                doc.other ? doc.other.size : 0)
            : 'No level open.';
        if (open) {
            const tailChanged = doc.level.tail !== doc.level.openedTail ? 1 : 0;
            $('save-level-what').textContent = words('kx_save_level_line', doc.level.name, doc.level.opened,
                doc.level.image, tailSize(doc.level), tailChanged) + (unsaved(doc) ? ' Not saved yet.' : '');
            $('save-patch-what').textContent = words('kx_save_patch_line', words('kx_patch_name', doc.level.name),
                doc.level.name, doc.level.opened, doc.level.image, tailChanged);
        } else {
            $('save-level-what').textContent = '';
            $('save-patch-what').textContent = '';
        }
        const reopenLine = $('reopen-line');
        reopenLine.hidden = closed === null;
        if (closed) {
            $('reopen-level').textContent = 'Back to ' + shown(closed.level.name) + ' and its edits not saved';
        }
    }

    function renderAll() {
        renderControls();
        renderTable();
        renderMap();
        hexView.render();
        describeCursor();
        renderFields();
        $('map-point').textContent = 'No byte pointed at.';
    }

    // ---- Wiring ---------------------------------------------------------------------------------------

    // Each action ends with the count of finished actions raised, whatever
    // became of it, so that a script can wait for it.
    function action(run, place) {
        return async (...args) => {
            try {
                await run(...args);
            } catch (error) {
                tell(place || 'open', [refusal('Something went wrong in the page: ' + error.message)]);
            } finally {
                renderControls();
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
            input.value = '';
            await run(files);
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
            event.stopPropagation();
            zone.classList.remove('over');
            run(filesOf(event.dataTransfer && event.dataTransfer.files));
        });
    }

    function isTextField(element) {
        return element && (element.tagName === 'TEXTAREA' ||
            (element.tagName === 'INPUT' && ['text', 'number', 'search'].includes(element.type)));
    }

    function goTo() {
        if (!levelOpen()) {
            return;
        }
        const [offset, why] = call('kx_goto', [$('hex-goto').value.trim(), fileSize(current.level)], true);
        if (offset < 0) {
            tell('hex', [refusal(why)]);
            return;
        }
        quiet('hex');
        showBytes(offset);
    }

    function wire() {
        const open = action((files) => openLevels(files, false), 'open');
        const openOther = action((files) => openLevels(files, true), 'open');
        const sectionsIn = action(importSections, 'import');
        const patchIn = action(applyPatch, 'patch');
        onFiles($('layout-input'), action((files) => loadLayout(files, false), 'fields'));
        onFiles($('layout-more-input'), action((files) => loadLayout(files, true), 'fields'));
        $('fields-go').addEventListener('click', () => findField());
        $('fields-find').addEventListener('keydown', (event) => {
            if (event.key === 'Enter') {
                event.preventDefault();
                findField();
            }
        });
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
            setOther(null);
            renderAll();
            // The button is disabled now: the keyboard goes on from the
            // control that opens a level to compare with.
            $('other-input').focus();
        }, 'open'));
        $('reopen-level').addEventListener('click', action(async () => {
            reopen();
            $('level-input').focus();
        }, 'open'));
        $('map-width').addEventListener('change', action(async () => {
            clearMessages();
            if (takeWidth()) {
                renderMap();
            }
        }, 'map'));
        $('save-level').addEventListener('click', action(saveLevel, 'save'));
        $('save-patch').addEventListener('click', action(savePatch, 'save'));
        $('download-zip').addEventListener('click', () => saveZip());
        $('make-patch').addEventListener('click', action(makePatch, 'patch'));
        $('download-patched').addEventListener('click', () => {
            if (current.patched) {
                download(current.patched.name, [current.patched.bytes]);
            }
        });
        $('undo').addEventListener('click', () => undo());
        $('redo').addEventListener('click', () => redo());
        $('hex-go').addEventListener('click', () => goTo());
        $('hex-goto').addEventListener('keydown', (event) => {
            if (event.key === 'Enter') {
                event.preventDefault();
                goTo();
            }
        });
        document.addEventListener('keydown', (event) => {
            if (!(event.ctrlKey || event.metaKey) || event.altKey || isTextField(event.target)) {
                return;
            }
            const key = event.key.toLowerCase();
            if (key === 'z' && !event.shiftKey) {
                event.preventDefault();
                undo();
            } else if ((key === 'z' && event.shiftKey) || key === 'y') {
                event.preventDefault();
                redo();
            }
        });
        const canvas = $('map');
        canvas.addEventListener('mousemove', (event) => {
            const point = pointOf(event);
            if (point) {
                describePoint(point.x, point.y, false);
            }
        });
        canvas.addEventListener('click', (event) => {
            const point = pointOf(event);
            const offset = point ? describePoint(point.x, point.y, false) : -1;
            if (offset >= 0) {
                showBytes(offset);
            }
        });
        canvas.addEventListener('keydown', mapKeys);
        canvas.addEventListener('focus', () => describePoint(mapPoint.x, mapPoint.y, true));
        canvas.addEventListener('blur', () => { $('map-cursor').hidden = true; });
        window.addEventListener('beforeunload', (event) => {
            if (unsaved(current) || (closed && unsaved(closed))) {
                event.preventDefault();
                event.returnValue = '';
            }
        });
    }

    // Offline: the service worker keeps the site's files (served over
    // http or https only; from the disk there is nothing to keep, and the
    // manifest is not fetched there either).
    function offline() {
        if (!/^https?:$/.test(location.protocol)) {
            return;
        }
        const manifest = document.createElement('link');
        manifest.rel = 'manifest';
        manifest.href = 'manifest.webmanifest';
        document.head.append(manifest);
        if ('serviceWorker' in navigator) {
            navigator.serviceWorker.register('sw.js').catch(() => {});
        }
    }

    offline();
    createKadromix().then((module) => {
        kx = module;
        LEVEL = kx._kx_level_size();
        TABLE = sectionTable();
        hexView = kadromixHexView.create($('hex'), hexSource);
        fieldsView = kadromixFieldsView.create({
            body: $('fields'), box: $('fields-box'), range: $('fields-range'),
            previous: $('fields-previous'), next: $('fields-next'),
        }, {
            count: () => (fieldsUsable() ? layout.count : 0),
            rows: fieldRows,
            choices: choicesOf,
            commit: (row, text) => {
                try {
                    return setField(row, text);
                } catch (error) {
                    const why = 'Something went wrong in the page: ' + error.message;
                    tell('fields', [refusal(why)]);
                    return why;
                } finally {
                    document.body.dataset.actions = String(Number(document.body.dataset.actions) + 1);
                }
            },
            selected: selectField,
        });
        wire();
        for (const id of ['level-input', 'other-input', 'sections-input', 'patch-input', 'map-width', 'layout-input']) {
            $(id).disabled = false;
        }
        renderAll();
        $('loading').textContent = 'Ready.';
        document.documentElement.dataset.state = 'ready';
    }, (error) => {
        $('loading').textContent = 'The page could not start its level code: ' + error;
        document.documentElement.dataset.state = 'failed';
    });

    // For tests and scripts: the workers running now (none once a job
    // ends), how the last ones ended, and the bytes the page's own module
    // holds.
    window.kadromixPage = {
        workersRunning: () => kadromixWork.running(),
        workEndings: () => kadromixWork.endings(),
        moduleBytes: () => (kx ? kx.HEAPU8.length : 0),
    };
})();
