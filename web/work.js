// work.js - long work off the page's thread: making and applying patches
// and comparing the bytes past two levels run in a Web Worker of their
// own, one worker a job, which says how far it is and is ended (its memory
// with it) when the job is done or stopped. Stop is a message: the worker
// reads its messages between the pieces it reads and the slices the
// encoder runs, frees what the level code holds and says so; only work
// that cannot be asked (applying a patch, one call) or a worker that does
// not answer is ended from outside.
//
// Facts relied on: kadromix.js defines kadromixModule(), whose source text
// gives the module factory; a worker started from a file: URL is refused to
// a page opened from the disk, one started from a Blob URL is not, so the
// worker's script is put together from the two functions' sources (the
// module's WebAssembly is inlined in it); Files and Blobs cross into a
// worker without being read; a message posted on a MessageChannel is a
// task after the ones already queued, the page's Stop among them (a
// timer would be held back to 4 ms after a few); terminate() ends a worker
// at once, whatever it is doing, and gives back its memory.
'use strict';

// The worker's side. It runs in the worker only, started as
// (kadromixWorker)(self, createKadromix): it gets no variable of this file.
function kadromixWorker(scope, createKadromix) {
    const PIECE = 1 << 20;
    const TEXT_SIZE = 16384;
    // The encoder's units of work in a slice: about ten milliseconds, so
    // that Stop is read soon and progress is told often, while the pauses
    // between slices cost next to nothing.
    const SLICE = 1 << 18;
    let kx = null;
    let phase = '';
    let stopping = false;

    // Whether the page's Stop can reach the work of `phase` between its
    // steps; applying a patch is one call of the module.
    const STOPPABLE = { read: true, encode: true, compare: true, apply: false };

    function tell(done, total) {
        scope.postMessage({ progress: { phase, done, total, stoppable: STOPPABLE[phase] === true } });
    }

    class Stopped extends Error {}

    const pause = new MessageChannel();
    // Lets the messages already sent to the worker in (Stop among them),
    // then ends the job if one was Stop.
    function breathe() {
        return new Promise((resolve, reject) => {
            pause.port1.onmessage = () => (stopping ? reject(new Stopped()) : resolve());
            pause.port2.postMessage(0);
        });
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
                if (stopping) {
                    throw new Stopped();
                }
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
                    if (stopping) {
                        throw new Stopped();
                    }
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
            const texts = [alloc(TEXT_SIZE), alloc(TEXT_SIZE)];
            const progress = alloc(16);
            let made = 0;
            try {
                made = withString(sourceName, (sn) => withString(targetName, (tn) => withString(patchName, (pn) =>
                    kx._kx_bps_start(s.pointer, s.size, t.pointer, t.size, sn, tn, pn, texts[0], texts[1], TEXT_SIZE))));
                if (made === 0) {
                    return { bytes: null, report: kx.UTF8ToString(texts[0]), refusal: kx.UTF8ToString(texts[1]) };
                }
                for (;;) {
                    const finished = kx._kx_bps_run(made, SLICE);
                    kx._kx_bps_progress(made, progress);
                    const [done, total] = new Float64Array(kx.HEAPU8.buffer, progress, 2);
                    tell(done, total);
                    if (finished) {
                        break;
                    }
                    await breathe();
                }
                return withString(patchName, (pn) => bytesWithReports((sizeOut, report, refusal, textSize) =>
                    kx._kx_bps_take(made, pn, sizeOut, report, refusal, textSize)));
            } finally {
                kx._kx_bps_free(made);
                [...texts, progress, s.pointer, t.pointer].forEach((pointer) => kx._kx_free(pointer));
            }
        },

        // { patch: Blob, source: parts; patchName, levelName }.
        async applyPatch({ patch, source, patchName, levelName }) {
            phase = 'read';
            const counter = { done: 0, total: patch.size + sizeOf(source) };
            const p = await readInto([{ blob: patch, which: 'patch' }], counter);
            const s = await readInto(source, counter);
            phase = 'apply';
            tell(0, 0);
            // The module tells its progress through onProgress meanwhile.
            return withString(patchName, (pn) => withString(levelName, (ln) =>
                bytesWithReports((sizeOut, report, refused, textSize) => kx._kx_apply_patch(p.pointer, p.size,
                    s.pointer, s.size, pn, ln, sizeOut, report, refused, textSize))));
        },
    };

    const ready = createKadromix({ onProgress: (done, total) => tell(done, total) });
    scope.onmessage = async (event) => {
        if (event.data.stop) {
            stopping = true;
            return;
        }
        try {
            kx = await ready;
            const result = await jobs[event.data.job](event.data);
            scope.postMessage({ result }, result.bytes ? [result.bytes.buffer] : []);
        } catch (error) {
            if (error instanceof Stopped) {
                scope.postMessage({ cancelled: true });
            } else if (error instanceof Unreadable) {
                scope.postMessage({ unreadable: error.which });
            } else {
                scope.postMessage({ failed: String((error && error.message) || error) });
            }
        }
    };
}

// The page's side: kadromixWork.run(job, message, onProgress) starts a
// worker for one job and gives { done, stop }: `done` resolves to
// { result }, { unreadable: which }, { failed: reason } or { stopped: true }
// (at once on Stop: what the worker says after it is not listened to).
const kadromixWork = (function () {
    let url = null;
    // How long a worker asked to stop has to end its work itself before it
    // is ended from outside: a slice takes milliseconds.
    const STOP_GRACE_MS = 2000;

    function scriptUrl() {
        if (url === null) {
            const source = 'var createKadromix = (' + kadromixModule.toString() + ')();\n(' +
                kadromixWorker.toString() + ')(self, createKadromix);\n';
            url = URL.createObjectURL(new Blob([source], { type: 'text/javascript' }));
        }
        return url;
    }

    // How many workers run now, and how the last ones ended ("done",
    // "failed", or after Stop "cancelled" when the worker ended its work
    // itself, "terminated" when it was ended from outside): a test or a script can
    // see that none is left behind and how Stop went.
    let running = 0;
    const endings = [];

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
        let over = false;      // the outcome is given
        let gone = false;      // the worker is ended
        let stoppable = true;  // the worker reads Stop at its present step
        let grace = null;
        const release = (how) => {
            if (gone) {
                return;
            }
            gone = true;
            clearTimeout(grace);
            worker.terminate();
            --running;
            endings.push(how);
            endings.splice(0, endings.length - 16);
        };
        const end = (outcome) => {
            if (!over) {
                over = true;
                finish(outcome);
            }
        };
        worker.onmessage = (event) => {
            const data = event.data;
            if (data.progress) {
                stoppable = data.progress.stoppable;
                if (!over && onProgress) {
                    onProgress(data.progress);
                }
                return;
            }
            release(data.cancelled ? 'cancelled' : data.failed ? 'failed' : 'done');
            end(data.cancelled ? { stopped: true } : data);
        };
        worker.onerror = (event) => {
            event.preventDefault();
            release('failed');
            end({ failed: event.message || 'the worker stopped' });
        };
        worker.postMessage(Object.assign({ job }, message));
        const stop = () => {
            if (over) {
                return;
            }
            end({ stopped: true });
            if (!stoppable) {
                release('terminated');
                return;
            }
            worker.postMessage({ stop: true });
            grace = setTimeout(() => release('terminated'), STOP_GRACE_MS);
        };
        return { done, stop };
    }

    return { run, running: () => running, endings: () => endings.slice() };
})();
