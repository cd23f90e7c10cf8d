// pack_module.mjs - makes the site's kadromix.js from what Emscripten
// linked: the module's JavaScript and its WebAssembly, gzipped and inlined
// as base64, inside the one function kadromixModule() (kadromix_pre.js,
// kadromix_post.js) whose source the page also gives its worker. Inlined,
// the module loads from any static host and from file://; gzipped, it
// takes half the room Emscripten's own inlining (SINGLE_FILE) took.
//
//   node pack_module.mjs GLUE.js MODULE.wasm PRE.js POST.js OUT.js
//
// Facts relied on: Emscripten's MODULARIZE factory takes the WebAssembly's
// bytes as the option wasmBinary and then fetches nothing.
import fs from 'node:fs';
import zlib from 'node:zlib';

const [glue, wasm, pre, post, out] = process.argv.slice(2);
if (!out) {
    console.error('usage: node pack_module.mjs GLUE.js MODULE.wasm PRE.js POST.js OUT.js');
    process.exit(2);
}
const packed = zlib.gzipSync(fs.readFileSync(wasm), { level: 9 }).toString('base64');
fs.writeFileSync(out, [
    fs.readFileSync(pre, 'utf8'),
    fs.readFileSync(glue, 'utf8'),
    `var kadromixPackedWasm = "${packed}";\n`,
    fs.readFileSync(post, 'utf8'),
].join(''));
