// yaml_entry.js - what the page takes of the npm `yaml` library: esbuild
// bundles this file with the library into the site's yaml.js (see
// CMakeLists.txt), a plain script that sets the global YAML. Only these
// names are kept, so the bundle holds the parser and not the writer. The
// library's licence goes with it (esbuild keeps the comment below).
/*! yaml (npm) - Copyright Eemeli Aro <eemeli@gmail.com>
Permission to use, copy, modify, and/or distribute this software for any purpose
with or without fee is hereby granted, provided that the above copyright notice
and this permission notice appear in all copies.
THE SOFTWARE IS PROVIDED "AS IS" AND THE AUTHOR DISCLAIMS ALL WARRANTIES WITH
REGARD TO THIS SOFTWARE INCLUDING ALL IMPLIED WARRANTIES OF MERCHANTABILITY AND
FITNESS. IN NO EVENT SHALL THE AUTHOR BE LIABLE FOR ANY SPECIAL, DIRECT,
INDIRECT, OR CONSEQUENTIAL DAMAGES OR ANY DAMAGES WHATSOEVER RESULTING FROM LOSS
OF USE, DATA OR PROFITS, WHETHER IN AN ACTION OF CONTRACT, NEGLIGENCE OR OTHER
TORTIOUS ACTION, ARISING OUT OF OR IN CONNECTION WITH THE USE OR PERFORMANCE OF
THIS SOFTWARE. */
export { LineCounter, isAlias, isMap, isScalar, isSeq, parseAllDocuments } from 'yaml';
