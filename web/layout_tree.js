// layout_tree.js - a layout's YAML read with the npm `yaml` library into the
// layout tree the core reads from JSON (core/layout_tree.h's
// layoutTreeFromJson): maps, lists and scalars with their lines and
// columns, a plain scalar's text as written (0x41, not 65). The page hands
// this tree to the WebAssembly module; the Kaitai oracle
// (tests/oracle/layout_tree.mjs loads this very file) holds it equal to
// libyaml's tree node for node, so that the page and the command line read
// one layout alike and refuse a bad one at the same line and column.
//
// Facts relied on: `yaml` keeps each node's range (offsets into the text)
// and a plain scalar's source; a LineCounter turns offsets into 1-based
// lines and columns. Aliases, tags and second documents are refused here,
// as the native reader refuses them. The library is handed in (the page's
// bundle sets the global YAML; Node.js requires the package), so this file
// is a plain script in the page and a CommonJS module under Node.js.
'use strict';

const kadromixLayoutTree = (function () {
    function placeOf({ line, col }) {
        return { line, column: col };
    }

    // {tree} with the tree as JSON text, or {line, column, reason}.
    function layoutTreeOf(YAML, text) {
        const lineCounter = new YAML.LineCounter();
        const documents = YAML.parseAllDocuments(text, { lineCounter, keepSourceTokens: false, uniqueKeys: false });
        const place = (offset) => lineCounter.linePos(offset);
        const refuse = (offset, reason) => ({ ...placeOf(place(offset)), reason });
        if (!Array.isArray(documents)) {
            return refuse(0, 'not YAML');
        }
        if (documents.length > 1) {
            return refuse(documents[1].range[0], 'not supported here: more than one YAML document');
        }
        if (documents.length === 0 || documents[0].contents === null) {
            return { tree: 'null' };
        }
        const document = documents[0];
        if (document.errors.length > 0) {
            const error = document.errors[0];
            return refuse(error.pos[0], `not YAML: ${error.message.split('\n')[0]}`);
        }
        let problem = null;
        const convert = (node) => {
            if (problem) {
                return null;
            }
            if (YAML.isAlias(node)) {
                problem = refuse(node.range[0], 'not supported here: YAML aliases');
                return null;
            }
            if (node.tag) {
                // The library sets a tag only where the text gives one; the
                // node's range starts after it, libyaml's place at its
                // first character: back over the space, then over the tag
                // (`!t`, `!!str`, `!e!t`, `!<...>`) to the space or flow
                // indicator before it.
                let tagAt = node.range[0];
                while (tagAt > 0 && /\s/.test(text[tagAt - 1])) {
                    --tagAt;
                }
                while (tagAt > 0 && !/[\s[\]{},]/.test(text[tagAt - 1])) {
                    --tagAt;
                }
                if (text[tagAt] !== '!') {
                    tagAt = Math.max(0, text.lastIndexOf('!', node.range[0]));
                }
                problem = refuse(tagAt, 'not supported here: YAML tags');
                return null;
            }
            const at = placeOf(place(node.range[0]));
            if (YAML.isMap(node)) {
                const map = [];
                for (const pair of node.items) {
                    if (!YAML.isScalar(pair.key)) {
                        problem = refuse(pair.key ? pair.key.range[0] : node.range[0], "a map's key must be a scalar");
                        return null;
                    }
                    map.push(convert(pair.key));
                    map.push(pair.value === null ? emptyScalar(pair.key) : convert(pair.value));
                }
                return { ...at, map };
            }
            if (YAML.isSeq(node)) {
                return { ...at, list: node.items.map(convert) };
            }
            const plain = node.type === 'PLAIN';
            const scalar = plain ? node.source ?? '' : String(node.value ?? '');
            return { ...at, scalar, quoted: !plain };
        };
        // `key:` with nothing after it: an empty plain scalar after the colon.
        const emptyScalar = (key) => ({ ...placeOf(place(key.range[1] + 1)), scalar: '', quoted: false });
        const tree = convert(document.contents);
        return problem ?? { tree: JSON.stringify(tree) };
    }

    return { layoutTreeOf };
})();

if (typeof module === 'object' && module.exports) {
    module.exports = kadromixLayoutTree;
}
