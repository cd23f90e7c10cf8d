// The level code as one function, kadromixModule(), that gives the module
// factory createKadromix: the page calls it once, and hands its source text
// to the Web Worker it starts for long work (a worker started from a file
// is refused to a page opened from the disk, one started from a Blob is not).
// pack_module.mjs puts Emscripten's module and its gzipped WebAssembly here.
function kadromixModule() {
