// layout_tree.mjs - the page's YAML-to-tree converter (web/layout_tree.js)
// with the npm `yaml` library, as the Kaitai oracle calls it: the very code
// the page runs, so that holding its trees equal to libyaml's here holds
// the page's equal too.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const YAML = require('yaml');
const { layoutTreeOf: treeOf } = require('../../web/layout_tree.js');

// {tree} with the tree as JSON text, or {line, column, reason}.
export function layoutTreeOf(text) {
    return treeOf(YAML, text);
}
