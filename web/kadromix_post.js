// The factory as the page, its worker and Node.js call it: the WebAssembly
// inlined above unpacked first (DecompressionStream: browsers, workers and
// Node.js alike), then handed to Emscripten's factory, which fetches nothing.
var kadromixUnpackedFactory = createKadromix;
createKadromix = function (options) {
    var binary = atob(kadromixPackedWasm);
    var bytes = new Uint8Array(binary.length);
    for (var i = 0; i < binary.length; ++i) {
        bytes[i] = binary.charCodeAt(i);
    }
    var unpacked = new Blob([bytes]).stream().pipeThrough(new DecompressionStream('gzip'));
    return new Response(unpacked).arrayBuffer().then(function (wasmBinary) {
        return kadromixUnpackedFactory(Object.assign({}, options, { wasmBinary: wasmBinary }));
    });
};
if (typeof exports === 'object' && typeof module === 'object') {
    module.exports = createKadromix;
}
return createKadromix;
}
var createKadromix = kadromixModule();
