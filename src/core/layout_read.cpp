// core/layout_read.cpp - from layout trees to a layout: the keys of the
// subset, the types and enums with Kaitai's scoping, the imports, the
// counts and limits, and one walk over the whole layout that places every
// field before the layout is used.
//
// Facts relied on: names resolve as in Kaitai Struct: a plain name is
// looked for in the type that uses it, then in each type around it, then
// among the top types of all layout files (by their meta id); "a::b" names
// b inside a. A key starting with '-' is a tool's own note, ignored. Keys
// Kaitai knows but the subset lacks are refused as "not supported here";
// other keys as unknown.
#include "core/layout.h"

#include "core/layout_expr.h"
#include "core/layout_walk.h"
#include "core/vehicle_names.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// What one layout file's meta map says, with hasEndian and hasEncoding telling a value that was
// given from one that merely has its initial value. readFile fills it through readDefaults, and
// declareType copies it into the file's top type, from where nested types inherit it. bitsLittle
// has no such flag, because bit order falls back to big-endian when meta gives none.
struct FileDefaults {
    std::string id;
    bool hasEndian;
    bool bigEndian;
    bool bitsLittle;
    bool hasEncoding;
    TextEncoding encoding;
};

// A type as it was declared, before its attributes are read. declareType adds one entry here and
// one to layout->types in the same call, so an index into decls is also the index of the finished
// type. The byte order and encoding are already resolved against the enclosing type, so whoever
// reads an attribute needs no walk outwards for them.
struct TypeDecl {
    std::string name;
    std::uint32_t file;
    std::int64_t parent;  // -1 for a file's top type
    std::uint32_t node;   // the type's map
    std::map<std::string, std::uint32_t> types;  // declared inside: name, decl
    std::map<std::string, std::uint32_t> enums;  // declared inside: name, enum
    bool hasEndian;
    bool bigEndian;
    bool bitsLittle;
    bool hasEncoding;
    TextEncoding encoding;
};

// The state shared by the whole read. File numbers index layout->files, loading, files and fileTop
// alike, with 0 for the main layout. The vectors grow while imports and nested types are read, so
// an element reached by reference must not be used across a call that can add to its vector; the
// functions below go back to indices instead.
struct Reader {
    const LayoutTree *main;
    std::vector<LayoutTree> imported;  // file k > 0 is imported[k - 1]
    std::vector<bool> loading;         // per file: its imports are being read
    std::vector<FileDefaults> files;
    std::vector<TypeDecl> decls;
    std::vector<std::uint32_t> fileTop;  // per file: its top type's decl
    LayoutImporter importer;
    void *importerContext;
    Layout *layout;
    // The caller's object, written once at the first failure and left alone while reading
    // succeeds.
    LayoutProblem *problem;
    bool failed;
    std::int64_t vehicles;  // the built-in vehicle enum once a layout names it, else -1
};

const LayoutTree &treeOf(const Reader &r, std::uint32_t file)
{
    // The main tree belongs to the caller and the imported ones to the reader, hence the shift by
    // one: file 1 is imported[0].
    return file == 0 ? *r.main : r.imported[file - 1];
}

const TreeNode &nodeOf(const Reader &r, std::uint32_t file, std::uint32_t node)
{
    return treeOf(r, file).nodes[node];
}

bool fail(Reader *r, std::uint32_t file, std::uint32_t node, const std::string &reason)
{
    // The first problem is the one reported; a later call cannot overwrite it. The return value is
    // false in either case, so a caller can write "return fail(...)". The node must exist in the
    // file's tree, since its line and column are read here.
    if (!r->failed) {
        r->failed = true;
        const TreeNode &at = nodeOf(*r, file, node);
        r->problem->layout = treeOf(*r, file).name;
        r->problem->line = at.line;
        r->problem->column = at.column;
        r->problem->reason = reason;
    }
    return false;
}

bool isIdentifier(const std::string &text)
{
    // Plain character ranges keep the answer independent of the locale. "pos_2" passes; "_pos",
    // "2pos" and "Pos" do not, because the first character has to be a lowercase letter.
    if (text.empty() || text[0] < 'a' || text[0] > 'z') {
        return false;
    }
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// The entry called `name` of a map of names to indices, or -1.
std::int64_t indexNamed(const std::map<std::string, std::uint32_t> &names, const std::string &name)
{
    const auto found = names.find(name);
    // The wider signed result leaves -1 free to mean "none" beside every possible 32-bit index.
    return found == names.end() ? -1 : static_cast<std::int64_t>(found->second);
}

// The value node of `key` in map `map`, or -1.
std::int64_t member(const Reader &r, std::uint32_t file, std::uint32_t map, const char *key)
{
    // Items alternate key and value, so the loop steps by two and returns the node after the
    // matching key. With a key given twice the first would win; the maps are checked for
    // duplicates too, in some cases (an attribute's id, a file's meta) only after this lookup, and
    // the read is then refused.
    const TreeNode &node = nodeOf(r, file, map);
    for (std::size_t k = 0; k + 1 < node.items.size(); k += 2) {
        if (nodeOf(r, file, node.items[k]).text == key) {
            return node.items[k + 1];
        }
    }
    return -1;
}

bool inList(const std::string &key, const char *const *list)
{
    // The lists end in a null pointer, so a list without it would be read past its end. noKeys
    // holds just that terminator and matches nothing.
    for (std::size_t k = 0; list[k] != nullptr; ++k) {
        if (key == list[k]) {
            return true;
        }
    }
    return false;
}

// Every key of `map` is known and given once; `what` names the map in the
// words of a refusal.
// The first name given twice among `names` (each with the node that gives
// it, in file order): false with the index of its second giving in *second
// and of its first in *first. Sorting keeps this O(n log n) for maps and
// lists of any length a layout file can hold.
bool findRepeated(const std::vector<std::pair<std::string, std::size_t>> &names, std::size_t *first, std::size_t *second)
{
    // Indices are sorted rather than the names, with equal names ordered by index, so each group
    // of one name keeps its original order. For a, b, a, b the order becomes 0, 2, 1, 3; the
    // groups repeat at 2 and 3, the smaller wins, and the answer is first 0, second 2. The
    // reported repeat is thus the earliest one in the list, not the alphabetically first name.
    std::vector<std::size_t> order(names.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        order[k] = k;
    }
    std::sort(order.begin(), order.end(), [&names](std::size_t a, std::size_t b) {
        return names[a].first != names[b].first ? names[a].first < names[b].first : a < b;
    });
    // Guards *second, which holds no index of a repeat until the first group with two members has
    // been met.
    bool found = false;
    for (std::size_t k = 0; k < order.size();) {
        std::size_t end = k + 1;
        while (end < order.size() && names[order[end]].first == names[order[k]].first) {
            ++end;
        }
        // A group of one name in file order: its second giving is the repeat.
        if (end - k > 1 && (!found || order[k + 1] < *second)) {
            *first = order[k];
            *second = order[k + 1];
            found = true;
        }
        // Jumping to the end of the group means each index is looked at a bounded number of times,
        // so the sort dominates the cost.
        k = end;
    }
    return found;
}

// No key of `map` is given twice (YAML readers keep either one).
bool checkDuplicateKeys(Reader *r, std::uint32_t file, std::uint32_t map)
{
    // Gathers each key with its node, so the refusal can point at the second giving and name the
    // line of the first. Keys starting with '-' are gathered as well: a tool's note may have any
    // name but may not be repeated within one map.
    const TreeNode &node = nodeOf(*r, file, map);
    std::vector<std::pair<std::string, std::size_t>> keys;
    for (std::size_t k = 0; k + 1 < node.items.size(); k += 2) {
        keys.emplace_back(nodeOf(*r, file, node.items[k]).text, node.items[k]);
    }
    std::size_t first = 0;
    std::size_t second = 0;
    if (!findRepeated(keys, &first, &second)) {
        return true;
    }
    const auto at = static_cast<std::uint32_t>(keys[second].second);
    return fail(r, file, at,
                "a duplicate key: " + keys[second].first + " (first at line " +
                    std::to_string(nodeOf(*r, file, static_cast<std::uint32_t>(keys[first].second)).line) + ")");
}

// Checks a map's keys against two lists. Duplicates are looked for first, so they are reported
// ahead of an unknown key. `what` completes the message "unknown key in ..." and has no other use.
bool checkKeys(Reader *r, std::uint32_t file, std::uint32_t map, const char *const *allowed,
               const char *const *unsupported, const char *what)
{
    if (!checkDuplicateKeys(r, file, map)) {
        return false;
    }
    const TreeNode &node = nodeOf(*r, file, map);
    for (std::size_t k = 0; k + 1 < node.items.size(); k += 2) {
        const TreeNode &key = nodeOf(*r, file, node.items[k]);
        if (!key.text.empty() && key.text[0] == '-') {
            continue;
        }
        // The allowed list is consulted before the unsupported one, so a key standing in both is
        // accepted. declareType depends on this when it passes the file-level meta keys as the
        // unsupported list for a nested type's meta.
        if (inList(key.text, allowed)) {
            continue;
        }
        if (inList(key.text, unsupported)) {
            return fail(r, file, node.items[k], "not supported here: " + key.text);
        }
        return fail(r, file, node.items[k], std::string("unknown key in ") + what + ": " + key.text);
    }
    return true;
}

bool needKind(Reader *r, std::uint32_t file, std::uint32_t node, TreeKind kind, const std::string &what)
{
    if (nodeOf(*r, file, node).kind == kind) {
        return true;
    }
    // `what` is the subject of the sentence built here, such as "seq must be a list", so callers
    // pass it with its article where it needs one.
    const char *words = kind == TreeKind::Map ? "a map" : kind == TreeKind::List ? "a list" : "a single value";
    return fail(r, file, node, what + " must be " + words);
}

// A constant of the layout (a size, count, position or valid value).
bool constantOf(Reader *r, std::uint32_t file, std::uint32_t node, const char *what, std::int64_t *value)
{
    if (!needKind(r, file, node, TreeKind::Scalar, what)) {
        return false;
    }
    const std::string &text = nodeOf(*r, file, node).text;
    std::string why;
    // An expression that is well formed but depends on something other than constants gets the
    // "not supported here" wording, while malformed text and overflow share the "bad" wording with
    // the evaluator's own reason. The switch has no default and its two failing cases fall out to
    // the return below.
    switch (evaluateConstant(text, value, &why)) {
    case ExprStatus::Constant:
        return true;
    case ExprStatus::NotConstant:
        return fail(r, file, node, std::string("not supported here: a ") + what + " that is not a constant (" + text + ")");
    case ExprStatus::Malformed:
    case ExprStatus::OutOfRange:
        break;
    }
    return fail(r, file, node, std::string("a bad ") + what + ": " + why + " (" + text + ")");
}

bool countOf(Reader *r, std::uint32_t file, std::uint32_t node, const char *what, std::uint64_t *value)
{
    std::int64_t number = 0;
    if (!constantOf(r, file, node, what, &number)) {
        return false;
    }
    // The sign is tested before the cast, since -1 turned into an unsigned number would become the
    // largest one and be reported as too large instead of below zero. Zero itself is accepted, as
    // a size, a count or a position.
    if (number < 0) {
        return fail(r, file, node, std::string("a ") + what + " below zero: " + std::to_string(number));
    }
    // One bound serves sizes, counts and positions, so a single value cannot be larger than the
    // greatest extent a layout may have. Products and sums of such values are still checked
    // elsewhere.
    if (static_cast<std::uint64_t>(number) > LAYOUT_EXTENT_MAX) {
        return fail(r, file, node, std::string("a ") + what + " too large: " + std::to_string(number));
    }
    *value = static_cast<std::uint64_t>(number);
    return true;
}

bool endianOf(Reader *r, std::uint32_t file, std::uint32_t node, bool *big)
{
    const TreeNode &value = nodeOf(*r, file, node);
    // A map here is Kaitai's way to pick the byte order at run time. It is told apart from a
    // mistyped value so that the refusal says the construct is known but missing from the subset.
    if (value.kind == TreeKind::Map) {
        return fail(r, file, node, "not supported here: an endian chosen by switch-on");
    }
    if (value.kind == TreeKind::Scalar && (value.text == "le" || value.text == "be")) {
        *big = value.text == "be";
        return true;
    }
    return fail(r, file, node, "endian must be le or be");
}

bool encodingOf(Reader *r, std::uint32_t file, std::uint32_t node, TextEncoding *encoding)
{
    if (!needKind(r, file, node, TreeKind::Scalar, "encoding")) {
        return false;
    }
    const std::string &text = nodeOf(*r, file, node).text;
    // textEncodingNamed both recognises the name and fills in the result; on failure the message
    // lists the names that are accepted.
    if (textEncodingNamed(text, encoding)) {
        return true;
    }
    return fail(r, file, node, "not supported here: the encoding " + text + " (ASCII, UTF-8 and CP437 are)");
}

// endian, bit-endian and encoding of a meta map, over what `defaults` has.
template <typename Defaults>
bool readDefaults(Reader *r, std::uint32_t file, std::uint32_t meta, Defaults *defaults)
{
    // A template because it serves both FileDefaults and TypeDecl, which share these member names.
    // Just the keys present are written, so a nested type's meta overrides what it inherited and
    // leaves the rest: an outer "endian: le" with an inner meta giving only an encoding stays
    // little-endian.
    const std::int64_t endian = member(*r, file, meta, "endian");
    if (endian >= 0) {
        defaults->hasEndian = true;
        if (!endianOf(r, file, static_cast<std::uint32_t>(endian), &defaults->bigEndian)) {
            return false;
        }
    }
    const std::int64_t bitEndian = member(*r, file, meta, "bit-endian");
    if (bitEndian >= 0) {
        // bit-endian is stored inverted, as bitsLittle, so "be" gives false, which is also the
        // value used when the key is absent.
        bool big = true;
        if (!endianOf(r, file, static_cast<std::uint32_t>(bitEndian), &big)) {
            return false;
        }
        defaults->bitsLittle = !big;
    }
    const std::int64_t encoding = member(*r, file, meta, "encoding");
    if (encoding >= 0) {
        defaults->hasEncoding = true;
        if (!encodingOf(r, file, static_cast<std::uint32_t>(encoding), &defaults->encoding)) {
            return false;
        }
    }
    return true;
}

const char *const metaKeys[] = {"id",      "title",    "application", "file-extension", "xref",
                                "license", "ks-version", "ks-debug",  "ks-zero-copy-substream",
                                "imports", "encoding", "endian",      "bit-endian",     "tags",
                                nullptr};
// The *Unsupported lists hold keys that get the "not supported here" answer; a key in neither list
// is reported as unknown. Adding support for a key means moving it to the allowed list and reading
// it in the matching function.
const char *const metaUnsupported[] = {"ks-opaque-types", nullptr};
const char *const typeMetaKeys[] = {"endian", "bit-endian", "encoding", "xref", "tags", nullptr};
const char *const topKeys[] = {"meta", "doc", "doc-ref", "seq", "types", "enums", "instances", nullptr};
const char *const typeKeys[] = {"meta", "doc", "doc-ref", "seq", "types", "enums", "instances", nullptr};
const char *const typeUnsupported[] = {"params", "to-string", nullptr};
// The allowed keys differ between the two kinds of attribute by id and pos. A seq item carries its
// id as a key, whereas an instance is named by its key in the instances map; an instance takes
// pos, which for a seq item stands in the unsupported list.
const char *const attributeKeys[] = {"id",     "doc",  "doc-ref",     "type",  "size", "contents",
                                     "encoding", "repeat", "repeat-expr", "enum", "valid", nullptr};
const char *const instanceKeys[] = {"doc",      "doc-ref", "type",   "size",        "contents", "encoding",
                                    "repeat",   "repeat-expr", "enum", "valid", "pos", nullptr};
const char *const attributeUnsupported[] = {"if",        "size-eos",    "terminator", "consume", "include",
                                            "eos-error", "pad-right",   "process",    "io",      "value",
                                            "repeat-until", "parent",   "pos",        nullptr};
const char *const instanceUnsupported[] = {"if",        "size-eos",  "terminator", "consume", "include",
                                           "eos-error", "pad-right", "process",    "io",      "value",
                                           "repeat-until", "parent", nullptr};
const char *const validKeys[] = {"eq", "min", "max", "any-of", nullptr};
const char *const validUnsupported[] = {"expr", "in-enum", nullptr};
const char *const enumEntryKeys[] = {"id", "doc", "doc-ref", nullptr};
const char *const noKeys[] = {nullptr};

// Declared ahead because reading a file reads its imports, and each new import is read as a file
// again.
bool readFile(Reader *r, std::uint32_t file);

bool readImports(Reader *r, std::uint32_t file, std::uint32_t list)
{
    if (!needKind(r, file, list, TreeKind::List, "imports")) {
        return false;
    }
    // The item list is copied, as is the import's text below, because reading an import adds to
    // r->imported and may move the tree they come from.
    const std::vector<std::uint32_t> items = nodeOf(*r, file, list).items;
    for (const std::uint32_t item : items) {
        if (!needKind(r, file, item, TreeKind::Scalar, "an import")) {
            return false;
        }
        const std::string text = nodeOf(*r, file, item).text;
        std::string name;
        // The name is worked out from the importing file's own name, so an import inside an
        // imported layout is relative to that layout and not to the main one.
        if (!layoutImportName(treeOf(*r, file).name, text, &name)) {
            return fail(r, file, item, "not supported here: an import that is not beside the layout (" + text + ")");
        }
        // A name already listed is either still reading its imports, which makes a loop, or
        // finished. If main imports a and a imports main, file 0 is still marked as loading and
        // the import is refused. If main imports a and b, and b imports a too, a is finished and
        // is simply skipped, so its types are declared once.
        bool known = false;
        for (std::uint32_t k = 0; k < r->layout->files.size(); ++k) {
            if (r->layout->files[k] == name) {
                if (r->loading[k]) {
                    return fail(r, file, item, "an import loop: " + name + " imports this layout again");
                }
                known = true;
            }
        }
        if (known) {
            continue;
        }
        if (r->importer == nullptr) {
            return fail(r, file, item, "cannot import " + name + ": no imports here");
        }
        // The list already includes the main layout, so the limit is on files in total and not on
        // imports alone. The test comes before the file is added, which also keeps the new file
        // number inside the arrays readLayout sized beforehand.
        if (r->layout->files.size() >= LAYOUT_IMPORTS_MAX) {
            return fail(r, file, item, "more than " + std::to_string(LAYOUT_IMPORTS_MAX) + " layout files");
        }
        LayoutTree tree;
        LayoutProblem problem{name, 0, 0, std::string()};
        if (!r->importer(r->importerContext, name, &tree, &problem)) {
            if (problem.line == 0) {
                return fail(r, file, item, "cannot import " + name + ": " + problem.reason);
            }
            // Set by hand because fail takes the place from a node of a registered tree, and this
            // tree has not been added yet.
            r->failed = true;
            *r->problem = problem;
            return false;
        }
        // The tree takes the resolved name, which is the one compared in the loop search above and
        // the base for the names of its own imports.
        tree.name = name;
        // The tree, its name and its loading flag are added together to keep the file numbers in
        // step. All three have to be there before readFile, which reaches the tree through its
        // number.
        r->imported.push_back(std::move(tree));
        r->layout->files.push_back(name);
        r->loading.push_back(false);
        if (!readFile(r, static_cast<std::uint32_t>(r->layout->files.size() - 1))) {
            return false;
        }
    }
    return true;
}

bool declareType(Reader *r, std::uint32_t file, std::uint32_t node, const std::string &name, std::int64_t parent,
                 std::uint32_t *declIndex);

// Appends one enum to the layout and returns its index; the caller ties the name to the scope.
// Every value and name is checked before the enum is added, so a refused one leaves no entry
// behind.
bool readEnum(Reader *r, std::uint32_t file, std::uint32_t node, const std::string &qualified, std::uint32_t *index)
{
    if (!needKind(r, file, node, TreeKind::Map, "an enum") || !checkDuplicateKeys(r, file, node)) {
        return false;
    }
    LayoutEnum layoutEnum;
    layoutEnum.name = qualified;
    const std::vector<std::uint32_t> items = nodeOf(*r, file, node).items;
    std::vector<std::uint32_t> valueNodes;
    std::vector<std::pair<std::string, std::size_t>> nameNodes;
    for (std::size_t k = 0; k + 1 < items.size(); k += 2) {
        const TreeNode &key = nodeOf(*r, file, items[k]);
        std::int64_t value = 0;
        // The key's text is parsed as an integer, so different spellings of one number end as the
        // same value; the original node is kept for the message.
        if (!parseIntegerLiteral(key.text, &value)) {
            return fail(r, file, items[k], "an enum's keys are integers: " + key.text);
        }
        // A value is either the name itself or a map holding it under id. nameNode is moved on to
        // the id in the second case, so the checks below treat both alike and the place of a
        // refusal is that of the name.
        std::uint32_t nameNode = items[k + 1];
        if (nodeOf(*r, file, nameNode).kind == TreeKind::Map) {
            if (!checkKeys(r, file, nameNode, enumEntryKeys, noKeys, "an enum value")) {
                return false;
            }
            const std::int64_t id = member(*r, file, nameNode, "id");
            if (id < 0) {
                return fail(r, file, nameNode, "an enum value needs an id");
            }
            nameNode = static_cast<std::uint32_t>(id);
        }
        if (!needKind(r, file, nameNode, TreeKind::Scalar, "an enum value's name")) {
            return false;
        }
        const std::string &name = nodeOf(*r, file, nameNode).text;
        if (!isIdentifier(name)) {
            return fail(r, file, nameNode, "not an identifier ([a-z][a-z0-9_]*): " + name);
        }
        layoutEnum.entries.emplace_back(value, name);
        valueNodes.push_back(items[k]);
        nameNodes.emplace_back(name, nameNode);
    }
    // The shared search for repeats works on text, so the parsed numbers are written out in
    // decimal again for it.
    std::vector<std::pair<std::string, std::size_t>> values;
    for (std::size_t k = 0; k < layoutEnum.entries.size(); ++k) {
        // Equal values written differently (1 and 0x1) are one value.
        values.emplace_back(std::to_string(layoutEnum.entries[k].first), valueNodes[k]);
    }
    std::size_t first = 0;
    std::size_t second = 0;
    if (findRepeated(values, &first, &second)) {
        const auto at = static_cast<std::uint32_t>(values[second].second);
        return fail(r, file, at, "a duplicate enum value: " + nodeOf(*r, file, at).text);
    }
    if (findRepeated(nameNodes, &first, &second)) {
        return fail(r, file, static_cast<std::uint32_t>(nameNodes[second].second),
                    "a duplicate enum member ID: " + nameNodes[second].first);
    }
    // layoutEnumName searches by halving, so the entries must be ordered by value. The sort has to
    // follow the duplicate check: until then entries[k] and valueNodes[k] belong together, and
    // sorting earlier would make the refusal point at the wrong line.
    std::sort(layoutEnum.entries.begin(), layoutEnum.entries.end());
    r->layout->enums.push_back(std::move(layoutEnum));
    *index = static_cast<std::uint32_t>(r->layout->enums.size() - 1);
    return true;
}

// Declares a type, its enums and, by recursion, the types inside it. Attributes are left to
// readTypeBody, which runs once everything is declared, so a field may use a type written further
// down or in another file. A parent of -1 means the file's top type.
bool declareType(Reader *r, std::uint32_t file, std::uint32_t node, const std::string &name, std::int64_t parent,
                 std::uint32_t *declIndex)
{
    if (!needKind(r, file, node, TreeKind::Map, "a type")) {
        return false;
    }
    const bool top = parent < 0;
    if (!checkKeys(r, file, node, top ? topKeys : typeKeys, typeUnsupported, top ? "a layout" : "a type")) {
        return false;
    }
    TypeDecl decl;
    decl.name = name;
    decl.file = file;
    decl.parent = parent;
    decl.node = node;
    // A file's meta was already checked and read by readFile, so the top type just takes the
    // result. A nested type starts from its enclosing type's values and then applies its own meta,
    // if it has one.
    if (top) {
        const FileDefaults &defaults = r->files[file];
        decl.hasEndian = defaults.hasEndian;
        decl.bigEndian = defaults.bigEndian;
        decl.bitsLittle = defaults.bitsLittle;
        decl.hasEncoding = defaults.hasEncoding;
        decl.encoding = defaults.encoding;
    } else {
        // This reference is finished with before decls grows below; after that push_back it could
        // point at freed memory.
        const TypeDecl &outer = r->decls[static_cast<std::size_t>(parent)];
        decl.hasEndian = outer.hasEndian;
        decl.bigEndian = outer.bigEndian;
        decl.bitsLittle = outer.bitsLittle;
        decl.hasEncoding = outer.hasEncoding;
        decl.encoding = outer.encoding;
        const std::int64_t meta = member(*r, file, node, "meta");
        if (meta >= 0) {
            const auto metaNode = static_cast<std::uint32_t>(meta);
            // A nested type's meta takes fewer keys than a file's. Passing the file's list as the
            // unsupported one makes "id" or "imports" here read as not supported, while a key
            // unknown in both places is reported as unknown.
            if (!needKind(r, file, metaNode, TreeKind::Map, "meta") ||
                !checkKeys(r, file, metaNode, typeMetaKeys, metaKeys, "a type's meta") ||
                !readDefaults(r, file, metaNode, &decl)) {
                return false;
            }
        }
    }
    *declIndex = static_cast<std::uint32_t>(r->decls.size());
    // The entry is added before the nested types are read, because they need its index as their
    // parent. An enclosing type therefore has a lower index than the types inside it.
    r->decls.push_back(decl);
    LayoutType type;
    // The main layout's types by their own names ("unit", "unit::pos"), an
    // imported layout's after its id ("shapes::point"), as they are written.
    const bool mainTop = parent >= 0 && r->decls[static_cast<std::size_t>(parent)].parent < 0 && file == 0;
    type.name = top || mainTop ? name : r->layout->types[static_cast<std::size_t>(parent)].name + "::" + name;
    type.file = file;
    type.leaves = 0;
    type.records = 0;
    type.depth = 0;
    r->layout->types.push_back(type);
    const std::string qualified = r->layout->types.back().name;

    const std::int64_t enums = member(*r, file, node, "enums");
    if (enums >= 0) {
        const auto enumsNode = static_cast<std::uint32_t>(enums);
        if (!needKind(r, file, enumsNode, TreeKind::Map, "enums") || !checkDuplicateKeys(r, file, enumsNode)) {
            return false;
        }
        const std::vector<std::uint32_t> items = nodeOf(*r, file, enumsNode).items;
        for (std::size_t k = 0; k + 1 < items.size(); k += 2) {
            const std::string enumName = nodeOf(*r, file, items[k]).text;
            if (!isIdentifier(enumName)) {
                return fail(r, file, items[k], "not an identifier ([a-z][a-z0-9_]*): " + enumName);
            }
            if (indexNamed(r->decls[*declIndex].enums, enumName) >= 0) {
                return fail(r, file, items[k], "a duplicate enum: " + enumName);
            }
            std::uint32_t index = 0;
            std::string enumQualified = qualified;
            enumQualified += "::";
            enumQualified += enumName;
            if (!readEnum(r, file, items[k + 1], enumQualified, &index)) {
                return false;
            }
            // readEnum was given the full name, such as "level::kind"; for the main layout's top
            // type it is replaced by "kind". An enum inside a nested type keeps its path, as in
            // "unit::kind".
            if (top && file == 0) {
                // The main layout's own enums read as their plain names.
                r->layout->enums[index].name = enumName;
            }
            r->decls[*declIndex].enums.emplace(enumName, index);
        }
    }

    const std::int64_t types = member(*r, file, node, "types");
    if (types >= 0) {
        const auto typesNode = static_cast<std::uint32_t>(types);
        if (!needKind(r, file, typesNode, TreeKind::Map, "types") || !checkDuplicateKeys(r, file, typesNode)) {
            return false;
        }
        const std::vector<std::uint32_t> items = nodeOf(*r, file, typesNode).items;
        for (std::size_t k = 0; k + 1 < items.size(); k += 2) {
            const std::string typeName = nodeOf(*r, file, items[k]).text;
            if (!isIdentifier(typeName)) {
                return fail(r, file, items[k], "not an identifier ([a-z][a-z0-9_]*): " + typeName);
            }
            if (indexNamed(r->decls[*declIndex].types, typeName) >= 0) {
                return fail(r, file, items[k], "a duplicate type: " + typeName);
            }
            std::uint32_t child = 0;
            if (!declareType(r, file, items[k + 1], typeName, *declIndex, &child)) {
                return false;
            }
            // The entry is looked up by index again after the recursion, since the nested
            // declarations may have moved the whole vector.
            r->decls[*declIndex].types.emplace(typeName, child);
        }
    }
    return true;
}

// Reads one file in a fixed order: meta and its id, the defaults, the imports, then its own types.
// Since imports come before the types, their declarations have lower indices, and the main
// layout's top type is not entry 0 once it imports something. fileTop records where each file's
// top type ended up.
bool readFile(Reader *r, std::uint32_t file)
{
    const LayoutTree &tree = treeOf(*r, file);
    if (tree.nodes.empty()) {
        r->failed = true;
        r->problem->layout = tree.name;
        r->problem->line = 1;
        r->problem->column = 1;
        r->problem->reason = "not a map: the layout is empty";
        return false;
    }
    if (tree.nodes[0].kind != TreeKind::Map) {
        return fail(r, file, 0, "not a map: a layout is a map of meta, seq, types, enums and instances");
    }
    FileDefaults defaults{std::string(), false, false, false, false, TextEncoding::Ascii};
    const std::int64_t meta = member(*r, file, 0, "meta");
    if (meta < 0) {
        return fail(r, file, 0, "the layout has no meta (with its id)");
    }
    const auto metaNode = static_cast<std::uint32_t>(meta);
    if (!needKind(r, file, metaNode, TreeKind::Map, "meta") ||
        !checkKeys(r, file, metaNode, metaKeys, metaUnsupported, "meta")) {
        return false;
    }
    const std::int64_t id = member(*r, file, metaNode, "id");
    if (id < 0) {
        return fail(r, file, metaNode, "meta has no id");
    }
    const auto idNode = static_cast<std::uint32_t>(id);
    if (!needKind(r, file, idNode, TreeKind::Scalar, "meta id")) {
        return false;
    }
    defaults.id = nodeOf(*r, file, idNode).text;
    if (!isIdentifier(defaults.id)) {
        return fail(r, file, idNode, "not an identifier ([a-z][a-z0-9_]*): " + defaults.id);
    }
    // Ids are the names by which files see each other's types, so two equal ones would make a path
    // ambiguous. Every lower-numbered file has stored its id by now, including one that is still
    // reading its imports.
    for (std::uint32_t k = 0; k < file; ++k) {
        if (r->files[k].id == defaults.id) {
            return fail(r, file, idNode, "two layouts have the id " + defaults.id + " (the other is " +
                                             r->layout->files[k] + ")");
        }
    }
    if (!readDefaults(r, file, metaNode, &defaults)) {
        return false;
    }
    // Stored before the imports are read, so that an imported file with the same id is caught, and
    // before declareType, which takes the top type's byte order and encoding from here.
    r->files[file] = defaults;
    const std::int64_t imports = member(*r, file, metaNode, "imports");
    if (imports >= 0) {
        // Marks the file as open just while its imports are read; readImports takes the mark as
        // the sign of a loop. It is set by index since the vector grows during the call.
        r->loading[file] = true;
        if (!readImports(r, file, static_cast<std::uint32_t>(imports))) {
            return false;
        }
        r->loading[file] = false;
    }
    std::uint32_t top = 0;
    if (!declareType(r, file, 0, defaults.id, -1, &top)) {
        return false;
    }
    r->fileTop[file] = top;
    return true;
}

// ---- Names ----------------------------------------------------------------

std::vector<std::string> splitPath(const std::string &text)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        // Cuts at each "::" and keeps empty parts: "a::b" gives a and b, "a::" gives a and an
        // empty part, and an empty text gives one empty part. The result therefore has at least
        // one element, which resolveType needs for parts[0].
        const std::size_t cut = text.find("::", start);
        parts.push_back(text.substr(start, cut == std::string::npos ? std::string::npos : cut - start));
        if (cut == std::string::npos) {
            return parts;
        }
        start = cut + 2;
    }
}

std::int64_t childType(const Reader &r, std::uint32_t decl, const std::string &name)
{
    return indexNamed(r.decls[decl].types, name);
}

// The decl the type path `parts` names, seen from `from`; -1 when none.
std::int64_t resolveType(const Reader &r, std::uint32_t from, const std::vector<std::string> &parts)
{
    // The first part is looked for outwards through the scopes and then among the ids of the
    // files; the remaining parts go strictly inwards from there. The first hit is final: if the
    // nearest "a" holds no "b", then "a::b" is not found, even where an outer "a" would hold one.
    std::int64_t found = -1;
    for (std::int64_t scope = from; scope >= 0 && found < 0; scope = r.decls[static_cast<std::size_t>(scope)].parent) {
        found = childType(r, static_cast<std::uint32_t>(scope), parts[0]);
    }
    for (std::size_t file = 0; file < r.files.size() && found < 0; ++file) {
        if (r.files[file].id == parts[0]) {
            // A file's id stands for its top type, so "shapes::point" goes on to look for point
            // among the types declared in that one.
            found = r.fileTop[file];
        }
    }
    for (std::size_t k = 1; k < parts.size() && found >= 0; ++k) {
        found = childType(r, static_cast<std::uint32_t>(found), parts[k]);
    }
    return found;
}

std::int64_t enumIn(const Reader &r, std::uint32_t decl, const std::string &name)
{
    return indexNamed(r.decls[decl].enums, name);
}

std::int64_t resolveEnum(Reader *r, std::uint32_t from, const std::string &text)
{
    const std::vector<std::string> parts = splitPath(text);
    // A plain name is looked for in the using type and each type around it. Enums of other files
    // are not searched this way; they need a path that begins with the file's id.
    if (parts.size() == 1) {
        for (std::int64_t scope = from; scope >= 0; scope = r->decls[static_cast<std::size_t>(scope)].parent) {
            const std::int64_t found = enumIn(*r, static_cast<std::uint32_t>(scope), text);
            if (found >= 0) {
                return found;
            }
        }
        // The built-in enum is tried after the scopes, so a layout that declares its own enum
        // called vehicle gets that one.
        if (text != "vehicle") {
            return -1;
        }
        // The built-in enum is added to the layout at its first use and shared afterwards, so a
        // layout that does not name it carries no copy.
        if (r->vehicles >= 0) {
            return r->vehicles;
        }
        LayoutEnum vehicles;
        vehicles.name = "vehicle";
        // Codes are added in rising order, which gives the ordering by value that layoutEnumName
        // relies on, without a sort.
        for (std::size_t code = 0; code < VEHICLE_CODE_COUNT; ++code) {
            vehicles.entries.emplace_back(static_cast<std::int64_t>(code), vehicleIdentifier(code));
        }
        r->layout->enums.push_back(std::move(vehicles));
        r->vehicles = static_cast<std::int64_t>(r->layout->enums.size() - 1);
        return r->vehicles;
    }
    // In a path the last part is the enum and those before it are types. The enum must be declared
    // in the type found; the types around that one are not tried.
    const std::string &last = parts.back();
    std::vector<std::string> typeParts(parts.begin(), parts.end() - 1);
    if (std::any_of(typeParts.begin(), typeParts.end(), [](const std::string &part) { return part.empty(); })) {
        return -1;
    }
    const std::int64_t decl = resolveType(*r, from, typeParts);
    return decl < 0 ? -1 : enumIn(*r, static_cast<std::uint32_t>(decl), last);
}

// ---- Attributes -----------------------------------------------------------

bool isValidPath(const std::string &text)
{
    const std::vector<std::string> parts = splitPath(text);
    // An empty part is no identifier, so "a::" and "::a" are refused here as well.
    return std::all_of(parts.begin(), parts.end(), isIdentifier);
}

// A built-in type name: true with the kind filled in, false for a name
// that is no built-in (a user type, or unknown).
bool builtInType(const std::string &name, LayoutAttribute *a, int *suffixEndian)
{
    *suffixEndian = -1;
    // The suffix is cut off before the base is compared: "u2le" gives u2 with suffix 0, "u2be"
    // suffix 1, "u2" suffix -1. A user type called "table" also loses its "le", but "tab" matches
    // nothing below, and the caller looks at the suffix just for built-ins.
    std::string base = name;
    if (base.size() > 2 && (base.compare(base.size() - 2, 2, "le") == 0 || base.compare(base.size() - 2, 2, "be") == 0)) {
        *suffixEndian = base.compare(base.size() - 2, 2, "be") == 0 ? 1 : 0;
        base.resize(base.size() - 2);
    }
    if (base.size() == 2 && (base[0] == 'u' || base[0] == 's' || base[0] == 'f') &&
        (base[1] == '1' || base[1] == '2' || base[1] == '4' || base[1] == '8')) {
        if (base[0] == 'f' && (base[1] == '1' || base[1] == '2')) {
            return false;
        }
        // A single byte has no byte order, so "u1le" is no built-in. False is not yet an error:
        // the caller goes on to look for a user type of that name.
        if (base[1] == '1' && *suffixEndian >= 0) {
            return false;
        }
        a->kind = base[0] == 'u' ? FieldKind::Unsigned : base[0] == 's' ? FieldKind::Signed : FieldKind::Real;
        // For these kinds the width counts bytes, for the bit kinds below it counts bits.
        a->width = static_cast<unsigned>(base[1] - '0');
        return true;
    }
    // Bit fields run from b1 to b64. At most two digits follow the letter, so the sum cannot
    // overflow, and a leading zero is refused, which rules out "b0" and "b01"; "b65" fails the
    // range test. A width of one becomes a flag instead of a number.
    if (base.size() >= 2 && base.size() <= 3 && base[0] == 'b') {
        unsigned bits = 0;
        for (std::size_t k = 1; k < base.size(); ++k) {
            if (base[k] < '0' || base[k] > '9' || (k == 1 && base[k] == '0')) {
                return false;
            }
            bits = bits * 10 + static_cast<unsigned>(base[k] - '0');
        }
        if (bits < 1 || bits > 64) {
            return false;
        }
        a->kind = bits == 1 ? FieldKind::Flag : FieldKind::Bits;
        a->width = bits;
        return true;
    }
    if (*suffixEndian < 0 && (name == "str" || name == "strz")) {
        a->kind = name == "str" ? FieldKind::Text : FieldKind::TextZ;
        return true;
    }
    return false;
}

bool readContents(Reader *r, std::uint32_t file, std::uint32_t node, std::vector<unsigned char> *bytes)
{
    const TreeNode &value = nodeOf(*r, file, node);
    // An unquoted integer stands for one byte, and everything else for the bytes of its text. The
    // list [75, "12"] thus gives three bytes, 4b 31 32, because the quotes make "12" text.
    auto append = [&](const TreeNode &item, std::uint32_t at) {
        std::int64_t number = 0;
        if (!item.quoted && parseIntegerLiteral(item.text, &number)) {
            if (number < 0 || number > 255) {
                return fail(r, file, at, "a byte of contents must be 0..255: " + item.text);
            }
            bytes->push_back(static_cast<unsigned char>(number));
            return true;
        }
        bytes->insert(bytes->end(), item.text.begin(), item.text.end());
        return true;
    };
    if (value.kind == TreeKind::Scalar) {
        // A lone unquoted number is refused, as it could mean a byte or its digits. Quotes or a
        // list say which.
        std::int64_t number = 0;
        if (!value.quoted && parseIntegerLiteral(value.text, &number)) {
            return fail(r, file, node, "contents must be text or a list of bytes and text");
        }
        bytes->assign(value.text.begin(), value.text.end());
        return true;
    }
    if (value.kind != TreeKind::List) {
        return fail(r, file, node, "contents must be text or a list of bytes and text");
    }
    const std::vector<std::uint32_t> items = value.items;
    for (const std::uint32_t item : items) {
        if (!needKind(r, file, item, TreeKind::Scalar, "an element of contents") ||
            !append(nodeOf(*r, file, item), item)) {
            return false;
        }
    }
    return true;
}

bool readValid(Reader *r, std::uint32_t file, std::uint32_t node, LayoutValid *valid)
{
    const TreeNode &value = nodeOf(*r, file, node);
    if (value.kind == TreeKind::Scalar) {
        // A bare value is short for eq. Equality is stored with min and max both set to the value,
        // here and in the eq branch, so both spellings produce the same rule.
        valid->kind = ValidKind::Equal;
        if (!constantOf(r, file, node, "valid value", &valid->min)) {
            return false;
        }
        valid->max = valid->min;
        valid->hasMin = valid->hasMax = true;
        return true;
    }
    if (!needKind(r, file, node, TreeKind::Map, "valid") ||
        !checkKeys(r, file, node, validKeys, validUnsupported, "valid")) {
        return false;
    }
    const std::int64_t eq = member(*r, file, node, "eq");
    const std::int64_t min = member(*r, file, node, "min");
    const std::int64_t max = member(*r, file, node, "max");
    const std::int64_t anyOf = member(*r, file, node, "any-of");
    // min and max form one group, so the sum counts the groups in use. min with max gives 1 and
    // passes; eq with min gives 2, and an empty map or one holding just tool notes gives 0, both
    // refused.
    if ((eq >= 0 ? 1 : 0) + (min >= 0 || max >= 0 ? 1 : 0) + (anyOf >= 0 ? 1 : 0) != 1) {
        return fail(r, file, node, "valid takes one of: eq, min and max, any-of");
    }
    if (eq >= 0) {
        valid->kind = ValidKind::Equal;
        valid->hasMin = valid->hasMax = true;
        if (!constantOf(r, file, static_cast<std::uint32_t>(eq), "valid value", &valid->min)) {
            return false;
        }
        valid->max = valid->min;
        return true;
    }
    if (anyOf >= 0) {
        valid->kind = ValidKind::AnyOf;
        const auto list = static_cast<std::uint32_t>(anyOf);
        if (!needKind(r, file, list, TreeKind::List, "any-of")) {
            return false;
        }
        const std::vector<std::uint32_t> items = nodeOf(*r, file, list).items;
        if (items.empty()) {
            return fail(r, file, list, "any-of lists no value");
        }
        for (const std::uint32_t item : items) {
            std::int64_t number = 0;
            if (!constantOf(r, file, item, "valid value", &number)) {
                return false;
            }
            valid->anyOf.push_back(number);
        }
        return true;
    }
    valid->kind = ValidKind::Range;
    // Either end may be missing. hasMin and hasMax have to be asked before min and max are used,
    // since a missing end keeps the 0 it was initialised with.
    valid->hasMin = min >= 0;
    valid->hasMax = max >= 0;
    if ((min >= 0 && !constantOf(r, file, static_cast<std::uint32_t>(min), "valid value", &valid->min)) ||
        (max >= 0 && !constantOf(r, file, static_cast<std::uint32_t>(max), "valid value", &valid->max))) {
        return false;
    }
    // Equal ends are allowed and leave one permitted value.
    if (valid->hasMin && valid->hasMax && valid->min > valid->max) {
        return fail(r, file, node, "valid's min is above its max");
    }
    return true;
}

// Fills one attribute from its map: the defaults first, then the kind from contents, type or size,
// then enum, valid and repeat, which depend on that kind. The id and its node come from the
// caller, because a seq item has them under a key and an instance has them as the key itself.
bool readAttribute(Reader *r, std::uint32_t declIndex, std::uint32_t node, bool instance, const std::string &id,
                   std::uint32_t idNode, LayoutAttribute *a)
{
    const std::uint32_t file = r->decls[declIndex].file;
    if (!needKind(r, file, node, TreeKind::Map, instance ? "an instance" : "an attribute") ||
        !checkKeys(r, file, node, instance ? instanceKeys : attributeKeys,
                   instance ? instanceUnsupported : attributeUnsupported, instance ? "an instance" : "an attribute")) {
        return false;
    }
    if (!isIdentifier(id)) {
        return fail(r, file, idNode, "not an identifier ([a-z][a-z0-9_]*): " + id);
    }
    const TreeNode &idAt = nodeOf(*r, file, idNode);
    a->id = id;
    a->file = file;
    // The place of the id is kept in the attribute, since countType and the final walk can still
    // refuse it when no tree node is at hand.
    a->line = idAt.line;
    a->column = idAt.column;
    a->kind = FieldKind::Bytes;
    a->width = 0;
    a->bigEndian = false;
    // The bit order of the enclosing type is the starting value; a suffix on the type replaces it
    // further down.
    a->bitsLittle = r->decls[declIndex].bitsLittle;
    a->size = 0;
    a->sized = false;
    a->encoding = TextEncoding::Ascii;
    a->record = 0;
    a->enumIndex = LAYOUT_NO_ENUM;
    a->repeated = false;
    a->count = 1;
    a->instance = instance;
    a->pos = 0;
    a->valid = LayoutValid{ValidKind::None, false, false, 0, 0, {}};
    const std::int64_t doc = member(*r, file, node, "doc");
    if (doc >= 0) {
        if (!needKind(r, file, static_cast<std::uint32_t>(doc), TreeKind::Scalar, "doc")) {
            return false;
        }
        a->doc = nodeOf(*r, file, static_cast<std::uint32_t>(doc)).text;
    }
    const std::int64_t type = member(*r, file, node, "type");
    const std::int64_t size = member(*r, file, node, "size");
    const std::int64_t contents = member(*r, file, node, "contents");
    const std::int64_t encoding = member(*r, file, node, "encoding");
    const std::int64_t enumKey = member(*r, file, node, "enum");
    const std::int64_t valid = member(*r, file, node, "valid");
    const std::int64_t repeat = member(*r, file, node, "repeat");
    const std::int64_t repeatExpr = member(*r, file, node, "repeat-expr");
    const std::int64_t pos = member(*r, file, node, "pos");

    // An instance is placed by its own position. For a seq item the key check has already refused
    // pos, so its value stays 0.
    if (instance) {
        if (pos < 0) {
            return fail(r, file, node, "an instance needs pos");
        }
        if (!countOf(r, file, static_cast<std::uint32_t>(pos), "position", &a->pos)) {
            return false;
        }
    }
    // Three ways to give a field its kind, in this order: fixed contents, which set their own
    // size; a type; or a size alone, which means raw bytes. With none of them the field has no
    // extent and is refused.
    if (contents >= 0) {
        if (type >= 0 || size >= 0) {
            return fail(r, file, static_cast<std::uint32_t>(type >= 0 ? type : size), "contents takes no type or size");
        }
        a->kind = FieldKind::Contents;
        if (!readContents(r, file, static_cast<std::uint32_t>(contents), &a->contents)) {
            return false;
        }
        if (a->contents.empty()) {
            return fail(r, file, static_cast<std::uint32_t>(contents), "contents of no bytes");
        }
        a->size = a->contents.size();
        a->typeName = "contents";
    } else if (type >= 0) {
        const auto typeNode = static_cast<std::uint32_t>(type);
        const TreeNode &typeValue = nodeOf(*r, file, typeNode);
        if (typeValue.kind == TreeKind::Map) {
            return fail(r, file, typeNode, "not supported here: switch-on");
        }
        if (!needKind(r, file, typeNode, TreeKind::Scalar, "type")) {
            return false;
        }
        const std::string name = typeValue.text;
        int suffix = -1;
        // Built-in names are tried first, so a user type that happens to be called "u2" or "str"
        // cannot be reached by that plain name.
        if (builtInType(name, a, &suffix)) {
            const TypeDecl &decl = r->decls[declIndex];
            if (a->kind == FieldKind::Bits || a->kind == FieldKind::Flag) {
                if (suffix >= 0) {
                    a->bitsLittle = suffix == 0;
                }
                // Kaitai's default order unmarked, the other one marked, as
                // the order is resolved: "b3" and "b3le" are always what
                // they say.
                a->typeName = "b" + std::to_string(a->width) + (a->bitsLittle ? "le" : "");
            } else if (a->kind == FieldKind::Text || a->kind == FieldKind::TextZ) {
                a->typeName = name;
                // The subset has no strings read up to a terminator alone, so a fixed size is
                // required for strz as well as str.
                if (size < 0) {
                    return fail(r, file, typeNode, "not supported here: " + name + " without a size");
                }
                // The field's own encoding comes before the inherited one, and with neither the
                // field is refused instead of being read as ASCII.
                if (encoding >= 0) {
                    if (!encodingOf(r, file, static_cast<std::uint32_t>(encoding), &a->encoding)) {
                        return false;
                    }
                } else if (decl.hasEncoding) {
                    a->encoding = decl.encoding;
                } else {
                    return fail(r, file, typeNode, "a string needs an encoding (here or in meta)");
                }
            } else {
                // A one-byte number needs no order. For wider ones a suffix beats the inherited
                // order, and the type name is completed with the order in use: "u2" under "endian:
                // le" is reported as "u2le".
                if (a->width == 1) {
                    a->typeName = name;
                } else if (suffix >= 0) {
                    a->bigEndian = suffix == 1;
                    a->typeName = name;
                } else if (decl.hasEndian) {
                    a->bigEndian = decl.bigEndian;
                    a->typeName = name + (a->bigEndian ? "be" : "le");
                } else {
                    return fail(r, file, typeNode,
                                "no byte order for " + name + ": write " + name + "le or " + name +
                                    "be, or give meta an endian");
                }
            }
            // Numbers and bit fields have their size from the type name, so a size key beside them
            // is refused; strings reach the shared reading of the size further down.
            if (size >= 0 && a->kind != FieldKind::Text && a->kind != FieldKind::TextZ) {
                return fail(r, file, static_cast<std::uint32_t>(size),
                            "size is for str, strz, raw bytes and user types, not " + name);
            }
        } else {
            // Tested before the path check, which would refuse the parenthesis too, but with the
            // less helpful "unknown type".
            if (name.find('(') != std::string::npos) {
                return fail(r, file, typeNode, "not supported here: a type with parameters (" + name + ")");
            }
            if (!isValidPath(name)) {
                return fail(r, file, typeNode, "unknown type " + name);
            }
            // Resolved from the type that holds the attribute, which works for any order of
            // declaration because all types of all files were declared before the first body is
            // read.
            const std::int64_t decl = resolveType(*r, declIndex, splitPath(name));
            if (decl < 0) {
                return fail(r, file, typeNode, "unknown type " + name);
            }
            a->kind = FieldKind::Record;
            a->record = static_cast<std::uint32_t>(decl);
            a->typeName = r->layout->types[static_cast<std::size_t>(decl)].name;
            // Remembers that a size was written, since the size alone cannot tell "size: 0" from
            // no size at all.
            a->sized = size >= 0;
        }
        if (size >= 0 && !countOf(r, file, static_cast<std::uint32_t>(size), "size", &a->size)) {
            return false;
        }
    } else if (size >= 0) {
        a->kind = FieldKind::Bytes;
        a->typeName = "bytes";
        if (!countOf(r, file, static_cast<std::uint32_t>(size), "size", &a->size)) {
            return false;
        }
    } else {
        return fail(r, file, node, "an attribute needs a type, a size or contents");
    }
    if (encoding >= 0 && a->kind != FieldKind::Text && a->kind != FieldKind::TextZ) {
        return fail(r, file, static_cast<std::uint32_t>(encoding), "encoding is for str and strz");
    }
    // A b1 flag is not counted as an integer, so it takes neither enum nor valid. A real takes
    // valid but no enum.
    const bool integer = a->kind == FieldKind::Unsigned || a->kind == FieldKind::Signed || a->kind == FieldKind::Bits;
    if (enumKey >= 0) {
        const auto enumNode = static_cast<std::uint32_t>(enumKey);
        if (!needKind(r, file, enumNode, TreeKind::Scalar, "enum")) {
            return false;
        }
        if (!integer) {
            return fail(r, file, enumNode, "an enum names integers, not " + a->typeName);
        }
        const std::string &name = nodeOf(*r, file, enumNode).text;
        // The path is checked first because resolveEnum may add the built-in enum to the layout,
        // and because it expects parts that are not empty.
        const std::int64_t found = isValidPath(name) ? resolveEnum(r, declIndex, name) : -1;
        if (found < 0) {
            return fail(r, file, enumNode, "unknown enum " + name);
        }
        a->enumIndex = static_cast<std::uint32_t>(found);
    }
    if (valid >= 0) {
        const auto validNode = static_cast<std::uint32_t>(valid);
        if (!integer && a->kind != FieldKind::Real) {
            return fail(r, file, validNode, "not supported here: valid on " + a->typeName);
        }
        // An enum already limits what the number means, and the two are not combined in this
        // subset.
        if (a->enumIndex != LAYOUT_NO_ENUM) {
            return fail(r, file, validNode, "not supported here: valid on an enum");
        }
        if (!readValid(r, file, validNode, &a->valid)) {
            return false;
        }
    }
    if (repeat >= 0) {
        const auto repeatNode = static_cast<std::uint32_t>(repeat);
        if (!needKind(r, file, repeatNode, TreeKind::Scalar, "repeat")) {
            return false;
        }
        const std::string &how = nodeOf(*r, file, repeatNode).text;
        if (how == "eos" || how == "until") {
            return fail(r, file, repeatNode, "not supported here: repeat: " + how);
        }
        if (how != "expr") {
            return fail(r, file, repeatNode, "repeat must be expr");
        }
        if (repeatExpr < 0) {
            return fail(r, file, repeatNode, "repeat: expr needs repeat-expr");
        }
        // Kept apart from the count, so a repeat of one, or of none, is still marked as repeated.
        a->repeated = true;
        if (!countOf(r, file, static_cast<std::uint32_t>(repeatExpr), "count", &a->count)) {
            return false;
        }
    } else if (repeatExpr >= 0) {
        return fail(r, file, static_cast<std::uint32_t>(repeatExpr), "repeat-expr needs repeat: expr");
    }
    return true;
}

// Reads the attributes of a declared type. It must not run before every file is declared, as the
// types and enums it names are resolved on the spot. The lists are built locally and moved into
// the layout once the whole body has passed.
bool readTypeBody(Reader *r, std::uint32_t declIndex)
{
    const std::uint32_t file = r->decls[declIndex].file;
    const std::uint32_t node = r->decls[declIndex].node;
    std::vector<LayoutAttribute> seq;
    std::vector<LayoutAttribute> instances;
    std::vector<std::pair<std::string, std::size_t>> ids;  // id, its node
    // Just gathers the ids. Repeats are searched for once at the end, over seq and instances
    // together, because both share one set of names.
    auto checkId = [&](const std::string &id, std::uint32_t idNode) {
        ids.emplace_back(id, idNode);
        return true;
    };
    const std::int64_t seqKey = member(*r, file, node, "seq");
    if (seqKey >= 0) {
        const auto seqNode = static_cast<std::uint32_t>(seqKey);
        if (!needKind(r, file, seqNode, TreeKind::List, "seq")) {
            return false;
        }
        const std::vector<std::uint32_t> items = nodeOf(*r, file, seqNode).items;
        for (const std::uint32_t item : items) {
            if (!needKind(r, file, item, TreeKind::Map, "an attribute")) {
                return false;
            }
            // The id is fetched before readAttribute checks the keys, as that function needs it to
            // record the field's place.
            const std::int64_t id = member(*r, file, item, "id");
            if (id < 0) {
                return fail(r, file, item, "an attribute needs an id");
            }
            const auto idNode = static_cast<std::uint32_t>(id);
            if (!needKind(r, file, idNode, TreeKind::Scalar, "id")) {
                return false;
            }
            LayoutAttribute a;
            if (!readAttribute(r, declIndex, item, false, nodeOf(*r, file, idNode).text, idNode, &a) ||
                !checkId(a.id, idNode)) {
                return false;
            }
            seq.push_back(std::move(a));
        }
    }
    const std::int64_t instancesKey = member(*r, file, node, "instances");
    if (instancesKey >= 0) {
        const auto instancesNode = static_cast<std::uint32_t>(instancesKey);
        if (!needKind(r, file, instancesNode, TreeKind::Map, "instances") ||
            !checkDuplicateKeys(r, file, instancesNode)) {
            return false;
        }
        const std::vector<std::uint32_t> items = nodeOf(*r, file, instancesNode).items;
        for (std::size_t k = 0; k + 1 < items.size(); k += 2) {
            LayoutAttribute a;
            if (!readAttribute(r, declIndex, items[k + 1], true, nodeOf(*r, file, items[k]).text, items[k], &a) ||
                !checkId(a.id, items[k])) {
                return false;
            }
            instances.push_back(std::move(a));
        }
    }
    std::size_t first = 0;
    std::size_t second = 0;
    // Ids were gathered with seq first, so when a seq item and an instance share one, the refusal
    // points at the instance, wherever the two maps stand in the file.
    if (findRepeated(ids, &first, &second)) {
        return fail(r, file, static_cast<std::uint32_t>(ids[second].second),
                    "a duplicate id: " + ids[second].first + " (first at line " +
                        std::to_string(nodeOf(*r, file, static_cast<std::uint32_t>(ids[first].second)).line) + ")");
    }
    r->layout->types[declIndex].seq = std::move(seq);
    r->layout->types[declIndex].instances = std::move(instances);
    return true;
}

// ---- Counts -----------------------------------------------------------------

std::uint64_t timesCapped(std::uint64_t a, std::uint64_t b, std::uint64_t cap)
{
    // The zero test also protects the division. Comparing with cap / b avoids a product that could
    // overflow: with a cap of 100, 30 times 4 is seen as too large because 30 exceeds 25, and
    // yields 101, while 25 times 4 yields 100. cap + 1 stands for "too many", whatever the true
    // amount.
    if (a == 0 || b == 0) {
        return 0;
    }
    return a > cap / b ? cap + 1 : a * b;
}

std::uint64_t plusCapped(std::uint64_t a, std::uint64_t b, std::uint64_t cap)
{
    // a is tested first so that cap - a cannot wrap. With a cap of 100, 60 plus 50 gives 101,
    // since 50 exceeds the 40 left; a sum already over the cap stays at 101 however much is added.
    return a > cap || b > cap - a ? cap + 1 : a + b;
}

// Leaves, records and depth of every type, refusing a type that contains
// itself. `state`: 0 not counted, 1 being counted, 2 counted.
bool countType(Reader *r, std::uint32_t index, std::vector<unsigned char> *state, std::size_t depth)
{
    // A type used in many places is counted once, which keeps the work in proportion to the
    // attributes and not to the expanded layout.
    if ((*state)[index] == 2) {
        return true;
    }
    (*state)[index] = 1;
    const LayoutType &type = r->layout->types[index];
    std::uint64_t leaves = 0;
    std::uint64_t records = 0;
    std::size_t nested = 0;
    for (int list = 0; list < 2; ++list) {
        const std::vector<LayoutAttribute> &attributes = list == 0 ? type.seq : type.instances;
        for (const LayoutAttribute &a : attributes) {
            const std::uint64_t count = a.repeated ? a.count : 1;
            if (a.kind != FieldKind::Record) {
                leaves = plusCapped(leaves, count, LAYOUT_LEAVES_MAX);
                continue;
            }
            // Meeting a type that is still being counted means the path has come back to it: with
            // a holding b and b holding a, counting a reaches b and then a again. Without this
            // test the recursion would not end. A repeat count of zero does not excuse it.
            if ((*state)[a.record] == 1) {
                r->failed = true;
                r->problem->layout = r->layout->files[a.file];
                r->problem->line = a.line;
                r->problem->column = a.column;
                r->problem->reason = "the type " + r->layout->types[a.record].name + " contains itself";
                return false;
            }
            // Checked before going deeper, so a long chain of types cannot use up the stack.
            if (depth + 1 > LAYOUT_NESTING_MAX) {
                r->failed = true;
                r->problem->layout = r->layout->files[a.file];
                r->problem->line = a.line;
                r->problem->column = a.column;
                r->problem->reason = "nesting beyond " + std::to_string(LAYOUT_NESTING_MAX) + " levels of types";
                return false;
            }
            if (!countType(r, a.record, state, depth + 1)) {
                return false;
            }
            const LayoutType &inner = r->layout->types[a.record];
            // Each repetition adds the inner leaves, and one record for itself besides the inner
            // ones. Ten units with three leaves and one nested record each add 30 leaves and 10 *
            // (1 + 1) = 20 records.
            leaves = plusCapped(leaves, timesCapped(count, inner.leaves, LAYOUT_LEAVES_MAX), LAYOUT_LEAVES_MAX);
            records = plusCapped(records, timesCapped(count, plusCapped(inner.records, 1, LAYOUT_RECORDS_MAX),
                                                      LAYOUT_RECORDS_MAX),
                                 LAYOUT_RECORDS_MAX);
            nested = std::max(nested, inner.depth + 1);
        }
    }
    LayoutType &done = r->layout->types[index];
    done.leaves = leaves;
    done.records = records;
    done.depth = nested;
    // Needed besides the test on the way down: a type counted earlier returns at once, without
    // following its inner types, so a chain built on top of it shows its full length just in the
    // depth added up here.
    if (nested > LAYOUT_NESTING_MAX) {
        return fail(r, done.file, r->decls[index].node,
                    "nesting beyond " + std::to_string(LAYOUT_NESTING_MAX) + " levels of types");
    }
    (*state)[index] = 2;
    return true;
}

}  // namespace

// Runs the phases in the order they depend on each other: all files and declarations, then every
// type's attributes, then the counts and limits, and last the walk that places the fields. On
// false *problem holds the reason and the layout may be half filled, so it is not to be used.
bool readLayout(const LayoutTree &main, LayoutImporter importer, void *importerContext, Layout *layout,
                LayoutProblem *problem)
{
    *layout = Layout{};
    Reader r;
    r.main = &main;
    r.importer = importer;
    r.importerContext = importerContext;
    r.layout = layout;
    r.problem = problem;
    r.failed = false;
    r.vehicles = -1;
    layout->files.push_back(main.name);
    r.loading.push_back(false);
    // Files are added as imports are met; their defaults and top types are
    // filled as each is read.
    r.files.resize(LAYOUT_IMPORTS_MAX + 1, FileDefaults{std::string(), false, false, false, false, TextEncoding::Ascii});
    r.fileTop.resize(LAYOUT_IMPORTS_MAX + 1, 0);
    if (!readFile(&r, 0)) {
        return false;
    }
    // The arrays were sized for the largest number of files, so that readFile could store by file
    // number. They are cut to the files actually read before names are resolved, as resolveType
    // goes through all of r.files.
    r.files.resize(layout->files.size());
    r.fileTop.resize(layout->files.size());
    for (std::uint32_t decl = 0; decl < r.decls.size(); ++decl) {
        if (!readTypeBody(&r, decl)) {
            return false;
        }
    }
    std::vector<unsigned char> state(r.decls.size(), 0);
    // Every declared type is counted, also one the top type does not use, so a type containing
    // itself is refused wherever it stands.
    for (std::uint32_t decl = 0; decl < r.decls.size(); ++decl) {
        if (!countType(&r, decl, &state, 0)) {
            return false;
        }
    }
    // Taken from fileTop because the types of imported files come earlier in the list.
    layout->top = r.fileTop[0];
    const LayoutType &top = layout->types[layout->top];
    // The capped sums show an excess as the limit plus one. The test covers the main top type
    // alone and comes before the walk, which it keeps to a bounded number of fields.
    if (top.leaves > LAYOUT_LEAVES_MAX) {
        return fail(&r, 0, 0, "more than " + std::to_string(LAYOUT_LEAVES_MAX) + " leaf fields");
    }
    if (top.records > LAYOUT_RECORDS_MAX) {
        return fail(&r, 0, 0, "more than " + std::to_string(LAYOUT_RECORDS_MAX) + " values of user types");
    }
    layout->leaves = top.leaves;
    // One walk places every field, refusing what cannot be read right.
    LayoutWalk walk;
    startLayoutWalk(*layout, false, &walk);
    FieldPlace place;
    // The body is empty because the places are not needed here; the walk is run to its end for its
    // extent and for a possible refusal.
    while (nextLayoutField(&walk, &place)) {
    }
    if (walk.refusedAt != nullptr) {
        // A refusal in the walk names an attribute, whose stored file, line and column lead back
        // to the layout text, also for a type from an import.
        problem->layout = layout->files[walk.refusedAt->file];
        problem->line = walk.refusedAt->line;
        problem->column = walk.refusedAt->column;
        problem->reason = walk.refusal;
        return false;
    }
    layout->extent = walk.extent;
    return true;
}

std::string layoutFitRefusal(const Layout &layout, std::uint64_t fileSize)
{
    // A layout reading exactly to the end of the file fits. An empty result means no refusal.
    if (layout.extent <= fileSize) {
        return std::string();
    }
    return "the layout reads " + std::to_string(layout.extent) + " bytes, the level file has " +
           std::to_string(fileSize);
}

const char *layoutEnumName(const LayoutEnum &layoutEnum, std::int64_t value)
{
    // Depends on the entries being ordered by value, as readEnum leaves them. The search stops at
    // the first entry not below the value, so the comparison after it decides whether the value
    // has a name. The pointer returned belongs to the enum's own string and lasts as long as that
    // stays unchanged; a value without a name gives null.
    const auto found = std::lower_bound(layoutEnum.entries.begin(), layoutEnum.entries.end(), value,
                                        [](const std::pair<std::int64_t, std::string> &entry, std::int64_t v) {
                                            return entry.first < v;
                                        });
    return found != layoutEnum.entries.end() && found->first == value ? found->second.c_str() : nullptr;
}

bool layoutEnumValue(const LayoutEnum &layoutEnum, const std::string &name, std::int64_t *value)
{
    // The entries are ordered by value and not by name, so this goes through them one by one.
    // readEnum refuses a name given twice, so for a layout's own enum the first match is the
    // single one. On false *value is left as it was.
    const auto found = std::find_if(layoutEnum.entries.begin(), layoutEnum.entries.end(),
                                    [&name](const std::pair<std::int64_t, std::string> &entry) { return entry.second == name; });
    if (found == layoutEnum.entries.end()) {
        return false;
    }
    *value = found->first;
    return true;
}
