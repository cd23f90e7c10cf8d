// fieldsview.js - the fields table: a layout's fields, a page of them at a
// time, each row with its path, place, type, value and valid range, the
// value edited in place (a text box, or a choice list where the owner gives
// choices). It knows nothing of layouts: the rows, their choices and what
// a new value does are its owner's (app.js), through the `source` it is
// given.
//
// Facts relied on: a page of PAGE_SIZE rows is few enough to draw again at
// every key; only one row's controls are in the tab order (the arrow keys
// move between rows), so that a keyboard passes a table of thousands of
// fields with one Tab; a <select> takes the arrow keys itself.
'use strict';

const kadromixFieldsView = (function () {
    const PAGE_SIZE = 100;

    // source: {
    //   count()              fields in all (0: none to show)
    //   rows(first, count)   their records: { index, path, section, offset,
    //                        bit, bits, size, type, value, valid, flagged,
    //                        edit ('text', 'enum', 'flag', 'none') }
    //   choices(row)         [[label, value], ...] for a choice list
    //   commit(row, text)    the value typed or chosen: '' when taken (the
    //                        owner draws the table again), else the refusal
    //   selected(row)        the row was clicked or its controls focused
    // }
    // parts: { body (the <tbody>), box (its scroll box), range, previous, next }
    function create(parts, source) {
        const { body } = parts;
        const view = { first: 0, active: -1, marked: -1 };
        const pool = [];
        const refusals = new Map();  // field index -> { text, why }

        const grouped = (n) => String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
        const hex = (value, digits) => '0x' + value.toString(16).padStart(digits, '0');

        function cell(tag) {
            const element = document.createElement(tag);
            return element;
        }

        function makeSlot() {
            const row = document.createElement('tr');
            const head = cell('th');
            head.scope = 'row';
            const path = document.createElement('button');
            path.type = 'button';
            path.className = 'link field-path';
            head.append(path);
            const section = cell('td');
            const offset = cell('td');
            const size = cell('td');
            const type = cell('td');
            const value = cell('td');
            value.className = 'field-value-cell';
            const valid = cell('td');
            row.append(head, value, valid, type, section, offset, size);
            const slot = { row, path, section, offset, size, type, value, valid, control: null, kind: '', record: null,
                shown: '', texts: {} };
            path.addEventListener('click', () => slot.record && source.selected(slot.record));
            row.addEventListener('focusin', () => {
                if (slot.record) {
                    setActive(slot.record.index);
                    source.selected(slot.record);
                }
            });
            return slot;
        }

        function setText(slot, key, text) {
            if (slot.texts[key] !== text) {
                slot.texts[key] = text;
                slot[key].textContent = text;
            }
        }

        // The value's control for the record: built anew when the field or
        // its kind of control changes, else only its value set.
        function fillValue(slot, record) {
            const choices = record.edit === 'enum' || record.edit === 'flag' ? source.choices(record) : null;
            const kind = record.edit === 'none' ? 'none' : choices ? 'choice' : 'text';
            const fresh = slot.kind !== kind || slot.controlFor !== record.index;
            if (fresh) {
                slot.kind = kind;
                slot.controlFor = record.index;
                slot.shown = null;
                const cellBox = slot.value;
                cellBox.replaceChildren();
                let control;
                if (kind === 'none') {
                    control = document.createElement('span');
                    control.className = 'field-fixed';
                } else if (kind === 'choice') {
                    control = document.createElement('select');
                    control.addEventListener('change', () => commit(slot));
                } else {
                    control = document.createElement('input');
                    control.type = 'text';
                    control.spellcheck = false;
                    control.autocomplete = 'off';
                    control.addEventListener('change', () => commit(slot));
                }
                control.classList.add('field-value');
                if (kind !== 'none') {
                    control.setAttribute('aria-label', 'Value of ' + record.path);
                }
                const why = document.createElement('span');
                why.className = 'field-refusal';
                why.id = 'field-refusal-' + record.index;
                cellBox.append(control, why);
                slot.control = control;
                slot.why = why;
                slot.choicesKey = '';
            }
            const control = slot.control;
            if (kind === 'choice') {
                const known = choices.some(([, value]) => value === record.value);
                const list = known ? choices : [[record.value + ' (no name)', record.value], ...choices];
                const key = list.map(([label, value]) => label + '\u0000' + value).join('\u0001');
                if (slot.choicesKey !== key) {
                    slot.choicesKey = key;
                    control.replaceChildren(...list.map(([label, value]) => {
                        const option = document.createElement('option');
                        option.value = value;
                        option.textContent = label;
                        return option;
                    }));
                }
            }
            const refused = refusals.get(record.index);
            // What is being typed is kept when the table is drawn again for
            // another reason; a value just set shows as the field now reads.
            const typing = kind === 'text' && document.activeElement === control && control.value !== slot.shown
                && !slot.settled;
            slot.settled = false;
            if (slot.shown !== record.value || (kind === 'text' && !typing && !refused && control.value !== record.value)) {
                if (kind === 'none') {
                    control.textContent = record.value;
                } else if (!typing && !refused) {
                    control.value = record.value;
                }
                slot.shown = record.value;
            }
            if (refused && kind === 'text' && !typing && control.value !== refused.text) {
                control.value = refused.text;
            }
            const why = refused ? refused.why : '';
            if (slot.why.textContent !== why) {
                slot.why.textContent = why;
            }
            if (kind !== 'none') {
                if (refused) {
                    control.setAttribute('aria-invalid', 'true');
                    control.setAttribute('aria-describedby', slot.why.id);
                } else {
                    control.removeAttribute('aria-invalid');
                    control.removeAttribute('aria-describedby');
                }
            }
        }

        function fill(slot, record) {
            slot.record = record;
            if (slot.row.dataset.path !== record.path) {
                slot.row.dataset.path = record.path;
                slot.row.dataset.index = String(record.index);
            }
            setText(slot, 'path', record.path);
            setText(slot, 'section', record.section > 0 ? String(record.section) : 'past the level');
            setText(slot, 'offset', hex(record.offset, 5) + (record.bits ? ' bit ' + record.bit : ''));
            setText(slot, 'size', record.bits ? record.size + (record.size === 1 ? ' bit' : ' bits') : String(record.size));
            setText(slot, 'type', record.type);
            setText(slot, 'valid', record.valid + (record.flagged ? ' (not met)' : ''));
            fillValue(slot, record);
            slot.row.classList.toggle('flagged', record.flagged);
            slot.row.classList.toggle('marked', record.index === view.marked);
        }

        function setActive(index) {
            if (view.active === index) {
                return;
            }
            view.active = index;
            tabOrder();
        }

        // Only the active row's controls are Tab stops (the first row's when
        // the active one is on another page).
        function tabOrder() {
            const live = pool.filter((slot) => slot.row.parentNode === body);
            const active = live.some((slot) => slot.record.index === view.active) ? view.active
                : live.length > 0 ? live[0].record.index : -1;
            for (const slot of live) {
                const tab = slot.record.index === active ? 0 : -1;
                slot.path.tabIndex = tab;
                if (slot.control && slot.kind !== 'none') {
                    slot.control.tabIndex = tab;
                }
            }
        }

        function render() {
            const total = source.count();
            if (view.first >= total) {
                view.first = Math.max(0, Math.floor((total - 1) / PAGE_SIZE) * PAGE_SIZE);
            }
            const records = total > 0 ? source.rows(view.first, Math.min(PAGE_SIZE, total - view.first)) : [];
            while (pool.length < records.length) {
                pool.push(makeSlot());
            }
            pool.forEach((slot, i) => {
                if (i < records.length) {
                    fill(slot, records[i]);
                    if (slot.row.parentNode !== body) {
                        body.append(slot.row);
                    }
                } else if (slot.row.parentNode) {
                    slot.row.remove();
                    slot.record = null;
                }
            });
            tabOrder();
            const last = view.first + records.length;
            const range = total === 0 ? '' : 'Fields ' + grouped(view.first + 1) + ' to ' + grouped(last) + ' of ' + grouped(total);
            if (parts.range.textContent !== range) {
                parts.range.textContent = range;
            }
            parts.previous.disabled = view.first === 0;
            parts.next.disabled = last >= total;
        }

        function commit(slot) {
            const record = slot.record;
            const control = slot.control;
            if (!record || slot.kind === 'none') {
                return;
            }
            const text = control.value;
            const refused = refusals.get(record.index);
            if ((text === slot.shown && !refused) || (refused && refused.text === text)) {
                return;  // said already, or nothing new
            }
            refusals.delete(record.index);
            const why = source.commit(record, text);
            if (why) {
                refusals.set(record.index, { text, why });
            } else {
                slot.settled = true;
            }
            render();
        }

        function slotOf(index) {
            return pool.find((slot) => slot.record && slot.row.parentNode === body && slot.record.index === index);
        }

        // Brings the row of field `index` into the table's box.
        function reveal(index) {
            const slot = slotOf(index);
            if (!slot || !parts.box) {
                return;
            }
            const box = parts.box;
            const top = slot.row.offsetTop;
            const head = body.parentNode.tHead ? body.parentNode.tHead.offsetHeight : 0;
            if (top - head < box.scrollTop) {
                box.scrollTop = Math.max(0, top - head);
            } else if (top + slot.row.offsetHeight > box.scrollTop + box.clientHeight) {
                box.scrollTop = top + slot.row.offsetHeight - box.clientHeight;
            }
        }

        // Shows the page of field `index`, marks its row and, with `focus`,
        // puts the focus on its value (or its path when it has no control).
        function showField(index, { focus = false, activate = true } = {}) {
            if (index < 0 || index >= source.count()) {
                view.marked = -1;
                render();
                return;
            }
            const first = Math.floor(index / PAGE_SIZE) * PAGE_SIZE;
            view.marked = index;
            if (activate) {
                view.active = index;
            }
            if (first !== view.first) {
                view.first = first;
                if (parts.box) {
                    parts.box.scrollTop = 0;
                }
            }
            render();
            reveal(index);
            const slot = slotOf(index);
            if (focus && slot) {
                (slot.kind !== 'none' ? slot.control : slot.path).focus();
            }
        }

        function turn(step) {
            const total = source.count();
            const first = view.first + step * PAGE_SIZE;
            if (first < 0 || first >= total) {
                return;
            }
            view.first = first;
            view.active = first;
            if (parts.box) {
                parts.box.scrollTop = 0;
            }
            render();
        }

        parts.previous.addEventListener('click', () => turn(-1));
        parts.next.addEventListener('click', () => turn(1));

        body.addEventListener('keydown', (event) => {
            const slot = pool.find((s) => s.row.contains(event.target));
            if (!slot || !slot.record || event.altKey || event.ctrlKey || event.metaKey) {
                return;
            }
            const onValue = event.target === slot.control;
            if (onValue && slot.kind === 'text' && event.key === 'Enter') {
                event.preventDefault();
                commit(slot);
                return;
            }
            if (onValue && slot.kind === 'text' && event.key === 'Escape') {
                refusals.delete(slot.record.index);
                slot.control.value = slot.shown;
                render();
                return;
            }
            const step = event.key === 'ArrowDown' ? 1 : event.key === 'ArrowUp' ? -1 : 0;
            if (step === 0 || (onValue && slot.kind === 'choice')) {
                return;
            }
            event.preventDefault();
            const index = slot.record.index + step;
            if (index < 0 || index >= source.count()) {
                return;
            }
            showField(index);
            const next = slotOf(index);
            if (next) {
                const target = onValue && next.kind !== 'none' ? next.control : next.path;
                target.focus();
            }
        });

        return {
            render,
            showField,
            // A new layout or level: back to the first page, nothing refused.
            reset() {
                view.first = 0;
                view.active = -1;
                view.marked = -1;
                refusals.clear();
                if (parts.box) {
                    parts.box.scrollTop = 0;
                }
                render();
            },
            // Forgets what was refused for field `index` (its value was set another way).
            settle(index) {
                refusals.delete(index);
            },
            marked: () => view.marked,
            PAGE_SIZE,
        };
    }

    return { create, PAGE_SIZE };
})();
