// work.js - long work off the page's thread: making and applying patches
// and comparing the bytes past two levels run in a Web Worker of their
// own, one worker a job, which says how far it is and is ended (its memory
// with it) when the job is done or stopped.
//
// Facts relied on: kadromix.js defines kadromixModule(), whose source text
// gives the module factory; a worker started from a file: URL is refused to
// a page opened from the disk, one started from a Blob URL is not, so the
// worker's script is put together from the two functions' sources (the
// module's WebAssembly is inlined in it); Files and Blobs cross into a
// worker without being read; terminate() ends a worker at once, whatever
// it is doing, and gives back its memory.
'use strict';

// The worker's side. It runs in the worker only, started as
// (kadromixWorker)(self, createKadromix): it gets no variable of this file.
function kadromixWorker(scope, createKadromix) {
    const PIECE = 1 << 20;
    const TEXT_SIZE = 16384;
    let kx = null;
    let phase = '';

    function tell(done, total) {
        scope.postMessage({ progress: { phase, done, total } });
    }

    function alloc(size) {
        const pointer = kx._kx_alloc(size);
        if (pointer === 0) {
            throw new Error('not enough memory for ' + size + ' bytes');
        }
        return pointer;
    }

    function withString(text, use) {
        const size = kx.lengthBytesUTF8(text) + 1;
        const pointer = alloc(size);
        try {
            kx.stringToUTF8(text, pointer, size);
            return use(pointer);
        } finally {
            kx._kx_free(pointer);
        }
    }

    class Unreadable extends Error {
        constructor(which) {
            super('unreadable');
            this.which = which;
        }
    }

    async function readPiece(blob, from, to, which) {
        try {
            const bytes = new Uint8Array(await blob.slice(from, to).arrayBuffer());
            if (bytes.length !== to - from) {
                throw new Error('short');
            }
            return bytes;
        } catch (error) {
            throw new Unreadable(which);
        }
    }

    function sizeOf(parts) {
        return parts.reduce((sum, part) => sum + (part.bytes ? part.bytes.length : part.blob.size), 0);
    }

    // Reads `parts` (each { bytes } or { blob, which }) one after the other
    // into one block of the module's memory; counts into progress.
    async function readInto(parts, counter) {
        const size = sizeOf(parts);
        const pointer = alloc(size);
        let at = pointer;
        for (const part of parts) {
            if (part.bytes) {
                kx.HEAPU8.set(part.bytes, at);
                at += part.bytes.length;
                counter.done += part.bytes.length;
                continue;
            }
            for (let from = 0; from < part.blob.size; from += PIECE) {
                const to = Math.min(part.blob.size, from + PIECE);
                const bytes = await readPiece(part.blob, from, to, part.which);
                kx.HEAPU8.set(bytes, at);
                at += bytes.length;
                counter.done += bytes.length;
                tell(counter.done, counter.total);
            }
        }
        return { pointer, size };
    }

    // Gives { bytes, report, refusal } from make(sizeOut, report, refusal, TEXT_SIZE).
    function bytesWithReports(make) {
        const sizeOut = alloc(4);
        const report = alloc(TEXT_SIZE);
        const refusal = alloc(TEXT_SIZE);
        try {
            const block = make(sizeOut, report, refusal, TEXT_SIZE);
            let bytes = null;
            if (block !== 0) {
                const size = new Uint32Array(kx.HEAPU8.buffer, sizeOut, 1)[0];
                bytes = kx.HEAPU8.slice(block, block + size);
                kx._kx_free(block);
            }
            return { bytes, report: kx.UTF8ToString(report), refusal: kx.UTF8ToString(refusal) };
        } finally {
            [sizeOut, report, refusal].forEach((pointer) => kx._kx_free(pointer));
        }
    }

    const jobs = {
        // { a, b }: two Blobs of the same size. Gives { differ }.
        async compareTails({ a, b }) {
            phase = 'compare';
            const size = a.size;
            const x = alloc(PIECE);
            const y = alloc(PIECE);
            try {
                for (let from = 0; from < size; from += PIECE) {
                    const to = Math.min(size, from + PIECE);
                    const [p, q] = await Promise.all([readPiece(a, from, to, 'level'), readPiece(b, from, to, 'other')]);
                    kx.HEAPU8.set(p, x);
                    kx.HEAPU8.set(q, y);
                    if (!kx._kx_bytes_equal(x, y, p.length)) {
                        return { differ: true };
                    }
                    tell(to, size);
                }
                return { differ: false };
            } finally {
                kx._kx_free(x);
                kx._kx_free(y);
            }
        },

        // { source, target: parts; sourceName, targetName, patchName }.
        async makePatch({ source, target, sourceName, targetName, patchName }) {
            phase = 'read';
            const counter = { done: 0, total: sizeOf(source) + sizeOf(target) };
            const s = await readInto(source, counter);
            const t = await readInto(target, counter);
            phase = 'encode';
            return withString(sourceName, (sn) => withString(targetName, (tn) => withString(patchName, (pn) =>
                bytesWithReports((sizeOut, report, refusal, textSize) => kx._kx_make_bps(s.pointer, s.size,
                    t.pointer, t.size, sn, tn, pn, sizeOut, report, refusal, textSize)))));
        },

        // { patch: Blob, source: parts; patchName, levelName }.
        async applyPatch({ patch, source, patchName, levelName }) {
            phase = 'read';
            const counter = { done: 0, total: patch.size + sizeOf(source) };
            const p = await readInto([{ blob: patch, which: 'patch' }], counter);
            const s = await readInto(source, counter);
            phase = 'apply';
            tell(0, 0);
            return withString(patchName, (pn) => withString(levelName, (ln) =>
                bytesWithReports((sizeOut, report, refused, textSize) => kx._kx_apply_patch(p.pointer, p.size,
                    s.pointer, s.size, pn, ln, sizeOut, report, refused, textSize))));
        },
    };

    const ready = createKadromix({ onProgress: (done, total) => tell(done, total) });
    scope.onmessage = async (event) => {
        try {
            kx = await ready;
            const result = await jobs[event.data.job](event.data);
            scope.postMessage({ result }, result.bytes ? [result.bytes.buffer] : []);
        } catch (error) {
            if (error instanceof Unreadable) {
                scope.postMessage({ unreadable: error.which });
            } else {
                scope.postMessage({ failed: String((error && error.message) || error) });
            }
        }
    };
}

// The page's side: kadromixWork.run(job, message, onProgress) starts a
// worker for one job and gives { done, stop }: `done` resolves to
// { result }, { unreadable: which }, { failed: reason } or { stopped: true }.
const kadromixWork = (function () {
    let url = null;

    function scriptUrl() {
        if (url === null) {
            const source = 'var createKadromix = (' + kadromixModule.toString() + ')();\n(' +
                kadromixWorker.toString() + ')(self, createKadromix);\n';
            url = URL.createObjectURL(new Blob([source], { type: 'text/javascript' }));
        }
        return url;
    }

    // How many workers run now: a test or a script can see that none is
    // left behind.
    let running = 0;

    function run(job, message, onProgress) {
        let finish;
        const done = new Promise((resolve) => { finish = resolve; });
        let worker;
        try {
            worker = new Worker(scriptUrl());
        } catch (error) {
            finish({ failed: 'this browser cannot start a worker: ' + error.message });
            return { done, stop: () => {} };
        }
        ++running;
        let over = false;
        const end = (outcome) => {
            if (over) {
                return;
            }
            over = true;
            worker.terminate();
            --running;
            finish(outcome);
        };
        worker.onmessage = (event) => {
            const data = event.data;
            if (data.progress) {
                if (!over && onProgress) {
                    onProgress(data.progress);
                }
                return;
            }
            end(data);
        };
        worker.onerror = (event) => {
            event.preventDefault();
            end({ failed: event.message || 'the worker stopped' });
        };
        worker.postMessage(Object.assign({ job }, message));
        return { done, stop: () => end({ stopped: true }) };
    }

    return { run, running: () => running };
})();
