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
        // The box's height is read when it changes (a ResizeObserver), not
        // at each drawing: reading it after the rows changed would make the
        // browser lay the whole page out again at every key.
        let boxHeight = 0;
        let narrow = false;  // the rows are wider than the box (a phone)
        const measure = () => {
            boxHeight = Math.max(ROW_HEIGHT, box.clientHeight - ROW_HEIGHT - 1);
            narrow = box.scrollWidth > box.clientWidth;
        };
        const viewHeight = () => {
            if (boxHeight === 0) {
                measure();
            }
            return boxHeight;
        };
        const visibleRows = () => Math.max(1, Math.floor(viewHeight() / ROW_HEIGHT));
        const realHeight = () => rowCount() * ROW_HEIGHT;
        const scrollHeight = () => Math.min(realHeight(), SCROLL_HEIGHT_MAX);
        // Real pixels per scrolled pixel (1 but for huge files).
        function scale() {
            const range = scrollHeight() - viewHeight();
            return range > 0 ? Math.max(1, (realHeight() - viewHeight()) / range) : 1;
        }

        // The box's scrollTop as last set or scrolled to, kept here for the
        // same reason as its height.
        let scrolled = 0;
        function scrollTo(top) {
            scrolled = Math.max(0, Math.min(top, scrollHeight() - viewHeight()));
            box.scrollTop = scrolled;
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

        // The rows' elements are kept and filled again at each drawing, a
        // cell's text, class and attributes set only where they changed:
        // making them anew at every key cost more than the frame a key has.
        const pool = [];

        function makeLine() {
            const line = document.createElement('div');
            line.className = 'hex-row';
            line.setAttribute('role', 'row');
            const label = document.createElement('span');
            label.className = 'hex-label';
            label.setAttribute('role', 'rowheader');
            line.append(label);
            const cells = [];
            for (let column = 0; column < BYTES_PER_ROW; ++column) {
                const cell = document.createElement('span');
                cell.setAttribute('role', 'gridcell');
                line.append(cell);
                cells.push({ element: cell, offset: -1, text: '', className: '' });
            }
            const chars = document.createElement('span');
            chars.className = 'hex-chars';
            chars.setAttribute('aria-hidden', 'true');
            line.append(chars);
            return { line, label, cells, chars, row: -1, labelText: '', charsText: '', top: '' };
        }

        function fillLine(slot, row, top) {
            const start = row * BYTES_PER_ROW;
            const end = Math.min(source.size(), start + BYTES_PER_ROW);
            if (slot.row !== row) {
                slot.row = row;
                slot.line.setAttribute('aria-rowindex', String(row + 2));
            }
            const labelText = start.toString(16).padStart(7, '0') + ' ' + source.rowLabel(start);
            if (slot.labelText !== labelText) {
                slot.labelText = labelText;
                slot.label.textContent = labelText;
            }
            if (slot.top !== top) {
                slot.top = top;
                slot.line.style.top = top;
            }
            let chars = '';
            slot.cells.forEach((cell, column) => {
                const offset = start + column;
                const element = cell.element;
                if (offset >= end) {
                    if (cell.offset !== -1) {
                        cell.offset = -1;
                        element.hidden = true;
                        element.removeAttribute('data-offset');
                        element.removeAttribute('id');
                    }
                    return;
                }
                if (cell.offset !== offset) {
                    if (cell.offset === -1) {
                        element.hidden = false;
                    }
                    cell.offset = offset;
                    element.dataset.offset = String(offset);
                    element.id = 'hex-' + offset;
                }
                const value = source.byteAt(offset);
                const text = hex2(value);
                if (cell.text !== text) {
                    cell.text = text;
                    element.textContent = text;
                }
                let className = 'hex-byte';
                const marks = source.marks(offset);
                if (marks) {
                    className += ' ' + marks;
                }
                const atCursor = offset === view.cursor;
                if (atCursor) {
                    className += view.second ? ' cursor second' : ' cursor';
                }
                if (cell.className !== className) {
                    cell.className = className;
                    element.className = className;
                    if (atCursor) {
                        element.setAttribute('aria-selected', 'true');
                    } else {
                        element.removeAttribute('aria-selected');
                    }
                }
                chars += charOf(value);
            });
            if (slot.charsText !== chars) {
                slot.charsText = chars;
                slot.chars.textContent = chars;
            }
        }

        // Draws the rows on screen (and one more each way) where they are.
        function render() {
            const rows = rowCount();
            const height = scrollHeight() + 'px';
            if (body.style.height !== height) {
                body.style.height = height;
            }
            box.setAttribute('aria-rowcount', String(rows + 1));
            const f = scale();
            const real = scrolled * f;
            const first = Math.max(0, Math.floor(real / ROW_HEIGHT) - 1);
            const last = Math.min(rows, first + visibleRows() + 3);
            view.first = first;
            while (pool.length < last - first) {
                pool.push(makeLine());
            }
            for (let i = 0; i < pool.length; ++i) {
                const slot = pool[i];
                const row = first + i;
                if (row >= last) {
                    if (slot.line.parentNode) {
                        slot.line.remove();
                        slot.row = -1;
                    }
                    continue;
                }
                // With f = 1 this is row * ROW_HEIGHT; else the rows follow
                // the scrolled position.
                fillLine(slot, row, (scrolled + row * ROW_HEIGHT - real) + 'px');
                if (!slot.line.parentNode) {
                    body.append(slot.line);
                }
            }
            const cursorCell = rows > 0 ? document.getElementById('hex-' + view.cursor) : null;
            if (cursorCell) {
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
            const top = scrolled * f;
            const rowTop = row * ROW_HEIGHT;
            const height = viewHeight();
            if (rowTop < top) {
                scrollTo(rowTop / f);
            } else if (rowTop + ROW_HEIGHT > top + height) {
                scrollTo((rowTop + ROW_HEIGHT - height) / f);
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
            revealSideways();
            source.moved(view.cursor);
        }

        // In a box narrower than its rows, the cursor's column is scrolled
        // into sight too.
        function revealSideways() {
            const cell = narrow ? document.getElementById('hex-' + view.cursor) : null;
            if (cell) {
                const left = cell.offsetLeft;
                if (left < box.scrollLeft + header.firstChild.firstChild.offsetWidth) {
                    box.scrollLeft = Math.max(0, left - header.firstChild.firstChild.offsetWidth);
                } else if (left + cell.offsetWidth > box.scrollLeft + box.clientWidth) {
                    box.scrollLeft = left + cell.offsetWidth - box.clientWidth;
                }
            }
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
            scrollTo(Math.max(0, (row - 2) * ROW_HEIGHT) / scale());
            render();
            revealSideways();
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
        box.addEventListener('scroll', () => {
            if (box.scrollTop !== scrolled) {
                scrolled = box.scrollTop;
                render();
            }
        });
        box.addEventListener('click', (event) => {
            const cell = event.target.closest('[data-offset]');
            if (cell) {
                box.focus({ preventScroll: true });
                moveTo(Number(cell.dataset.offset));
            }
        });
        if (typeof ResizeObserver === 'function') {
            new ResizeObserver(() => {
                measure();
                render();
            }).observe(box);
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
                body.style.height = scrollHeight() + 'px';
                scrollTo(0);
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
