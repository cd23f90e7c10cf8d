// hexview.js - the hex view: rows of sixteen bytes of a file, with only the
// rows on screen in the page, a cursor moved by the keyboard, and hex
// digits typed over bytes. It knows nothing of levels: what a byte is, how
// it is marked and what typing does are its owner's (app.js), through the
// `source` it is given.
//
// Facts relied on: a row is ROW_HEIGHT pixels high (style.css gives
// .hex-row that height); the browsers refuse elements taller than about
// 33 million pixels, and a 60 MiB file is four million rows, so past
// SCROLL_HEIGHT_MAX the scrollbar's range is scaled down to the rows'
// (the keys still move byte by byte).
'use strict';

const kadromixHexView = (function () {
    const ROW_HEIGHT = 22;
    const BYTES_PER_ROW = 16;
    const SCROLL_HEIGHT_MAX = 8000000;
    const DIGITS = '0123456789abcdef';

    // source: {
    //   size()               bytes in the file (0: nothing open)
    //   byteAt(offset)       its value, or undefined while it is being read
    //   marks(offset)        class names for the byte ('' for none)
    //   rowLabel(offset)     what stands after the offset (the section and
    //                        the offset in it)
    //   type(offset, digit, second)   a hex digit typed over the byte's
    //                        high (second false) or low half; true when taken
    //   moved(offset)        the cursor moved there
    // }
    function create(box, source) {
        const view = { cursor: 0, second: false, first: 0 };
        box.classList.add('hex');
        const header = document.createElement('div');
        header.className = 'hex-head';
        header.setAttribute('role', 'rowgroup');
        const headRow = document.createElement('div');
        headRow.className = 'hex-row';
        headRow.setAttribute('role', 'row');
        headRow.setAttribute('aria-rowindex', '1');
        const headLabel = document.createElement('span');
        headLabel.className = 'hex-label';
        headLabel.setAttribute('role', 'columnheader');
        headLabel.textContent = 'offset   section';
        headRow.append(headLabel);
        for (let column = 0; column < BYTES_PER_ROW; ++column) {
            const cell = document.createElement('span');
            cell.className = 'hex-byte';
            cell.setAttribute('role', 'columnheader');
            cell.textContent = DIGITS[column >> 4] + DIGITS[column & 15];
            headRow.append(cell);
        }
        const headChars = document.createElement('span');
        headChars.className = 'hex-chars';
        headChars.setAttribute('aria-hidden', 'true');
        headChars.textContent = 'characters';
        headRow.append(headChars);
        header.append(headRow);
        const body = document.createElement('div');
        body.className = 'hex-rows';
        body.setAttribute('role', 'rowgroup');
        box.replaceChildren(header, body);

        const rowCount = () => Math.ceil(source.size() / BYTES_PER_ROW);
        const viewHeight = () => Math.max(ROW_HEIGHT, box.clientHeight - header.offsetHeight);
        const visibleRows = () => Math.max(1, Math.floor(viewHeight() / ROW_HEIGHT));
        const realHeight = () => rowCount() * ROW_HEIGHT;
        const scrollHeight = () => Math.min(realHeight(), SCROLL_HEIGHT_MAX);
        // Real pixels per scrolled pixel (1 but for huge files).
        function scale() {
            const range = scrollHeight() - viewHeight();
            return range > 0 ? Math.max(1, (realHeight() - viewHeight()) / range) : 1;
        }

        function hex2(value) {
            return value === undefined ? '··' : DIGITS[value >> 4] + DIGITS[value & 15];
        }

        function charOf(value) {
            if (value === undefined) {
                return '·';
            }
            return value >= 0x20 && value < 0x7f ? String.fromCharCode(value) : '.';
        }

        function renderRow(row) {
            const start = row * BYTES_PER_ROW;
            const end = Math.min(source.size(), start + BYTES_PER_ROW);
            const line = document.createElement('div');
            line.className = 'hex-row';
            line.setAttribute('role', 'row');
            line.setAttribute('aria-rowindex', String(row + 2));
            const label = document.createElement('span');
            label.className = 'hex-label';
            label.setAttribute('role', 'rowheader');
            label.textContent = start.toString(16).padStart(7, '0') + ' ' + source.rowLabel(start);
            line.append(label);
            let chars = '';
            for (let offset = start; offset < end; ++offset) {
                const value = source.byteAt(offset);
                const cell = document.createElement('span');
                cell.className = 'hex-byte';
                const marks = source.marks(offset);
                if (marks) {
                    cell.className += ' ' + marks;
                }
                cell.setAttribute('role', 'gridcell');
                cell.dataset.offset = String(offset);
                cell.id = 'hex-' + offset;
                if (offset === view.cursor) {
                    cell.classList.add('cursor');
                    if (view.second) {
                        cell.classList.add('second');
                    }
                    cell.setAttribute('aria-selected', 'true');
                }
                cell.textContent = hex2(value);
                line.append(cell);
                chars += charOf(value);
            }
            const text = document.createElement('span');
            text.className = 'hex-chars';
            text.setAttribute('aria-hidden', 'true');
            text.textContent = chars;
            line.append(text);
            return line;
        }

        // Draws the rows on screen (and one more each way) where they are.
        function render() {
            const rows = rowCount();
            body.style.height = scrollHeight() + 'px';
            box.setAttribute('aria-rowcount', String(rows + 1));
            const f = scale();
            const real = box.scrollTop * f;
            const first = Math.max(0, Math.floor(real / ROW_HEIGHT) - 1);
            const last = Math.min(rows, first + visibleRows() + 3);
            view.first = first;
            const lines = [];
            for (let row = first; row < last; ++row) {
                const line = renderRow(row);
                // With f = 1 this is row * ROW_HEIGHT; else the rows follow
                // the scrolled position.
                line.style.top = (box.scrollTop + row * ROW_HEIGHT - real) + 'px';
                lines.push(line);
            }
            body.replaceChildren(...lines);
            const cursorCell = document.getElementById('hex-' + view.cursor);
            if (cursorCell && rows > 0) {
                box.setAttribute('aria-activedescendant', cursorCell.id);
            } else {
                box.removeAttribute('aria-activedescendant');
            }
            box.tabIndex = rows > 0 ? 0 : -1;
        }

        // Scrolls so that the cursor's row is on screen.
        function reveal() {
            const row = Math.floor(view.cursor / BYTES_PER_ROW);
            const f = scale();
            const top = box.scrollTop * f;
            const rowTop = row * ROW_HEIGHT;
            const height = viewHeight();
            if (rowTop < top) {
                box.scrollTop = rowTop / f;
            } else if (rowTop + ROW_HEIGHT > top + height) {
                box.scrollTop = (rowTop + ROW_HEIGHT - height) / f;
            }
        }

        function moveTo(offset, keepHalf) {
            const size = source.size();
            if (size === 0) {
                return;
            }
            view.cursor = Math.min(size - 1, Math.max(0, offset));
            if (!keepHalf) {
                view.second = false;
            }
            reveal();
            render();
            source.moved(view.cursor);
        }

        // Puts `offset` near the top of the view with the cursor on it.
        function show(offset) {
            const size = source.size();
            if (size === 0) {
                return;
            }
            view.cursor = Math.min(size - 1, Math.max(0, offset));
            view.second = false;
            const row = Math.floor(view.cursor / BYTES_PER_ROW);
            box.scrollTop = Math.max(0, (row - 2) * ROW_HEIGHT) / scale();
            render();
            source.moved(view.cursor);
        }

        box.addEventListener('keydown', (event) => {
            if (source.size() === 0 || event.altKey || event.metaKey) {
                return;
            }
            const page = visibleRows() * BYTES_PER_ROW;
            const inRow = view.cursor % BYTES_PER_ROW;
            const ctrl = event.ctrlKey;
            const steps = {
                ArrowLeft: -1,
                ArrowRight: 1,
                ArrowUp: -BYTES_PER_ROW,
                ArrowDown: BYTES_PER_ROW,
                PageUp: -page,
                PageDown: page,
                Home: ctrl ? -view.cursor : -inRow,
                End: ctrl ? source.size() : BYTES_PER_ROW - 1 - inRow,
            };
            if (event.key in steps && (!ctrl || event.key === 'Home' || event.key === 'End')) {
                event.preventDefault();
                moveTo(view.cursor + steps[event.key]);
                return;
            }
            const digit = event.key.length === 1 && !ctrl ? DIGITS.indexOf(event.key.toLowerCase()) : -1;
            if (digit < 0) {
                return;
            }
            event.preventDefault();
            if (!source.type(view.cursor, digit, view.second)) {
                return;
            }
            if (view.second) {
                view.second = false;
                moveTo(view.cursor + 1);
            } else {
                view.second = true;
                render();
                source.moved(view.cursor);
            }
        });
        box.addEventListener('scroll', () => render());
        box.addEventListener('click', (event) => {
            const cell = event.target.closest('[data-offset]');
            if (cell) {
                box.focus({ preventScroll: true });
                moveTo(Number(cell.dataset.offset));
            }
        });
        if (typeof ResizeObserver === 'function') {
            new ResizeObserver(() => render()).observe(box);
        }

        return {
            render,
            show,
            moveTo,
            cursor: () => view.cursor,
            // A new file: back to its start.
            reset() {
                view.cursor = 0;
                view.second = false;
                box.scrollTop = 0;
                render();
            },
            // The rows on screen, for the owner's reads ahead.
            visibleRange() {
                const first = view.first * BYTES_PER_ROW;
                return [first, Math.min(source.size(), first + (visibleRows() + 3) * BYTES_PER_ROW)];
            },
        };
    }

    return { create, ROW_HEIGHT, BYTES_PER_ROW };
})();
