// core/layout_tree.h - a layout file as the YAML reader saw it: a tree of
// maps, lists and scalars, each with its line and column, which the layout
// reader (core/layout.h) turns into a layout. The command line fills it with
// libyaml (src/layout_file.cpp); the page fills it with an npm YAML library
// and hands it over as JSON (layoutTreeFromJson), so that both read one
// model and refuse the same things at the same places.
//
// Facts relied on: lines and columns are 1-based; a scalar keeps the text it
// was written with and whether it was quoted (a quoted "5" is text, a plain
// 5 a number, as YAML's core schema has it). No I/O here.
#ifndef KADROMIX_CORE_LAYOUT_TREE_H
#define KADROMIX_CORE_LAYOUT_TREE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class TreeKind : unsigned char { Scalar, Map, List };

struct TreeNode {
    TreeKind kind;
    bool quoted;  // a scalar written quoted or as a block: never a number
    std::uint32_t line;
    std::uint32_t column;
    std::string text;  // a scalar's value
    // A map's key, value, key, value, ...; a list's elements. Indices into
    // LayoutTree::nodes.
    std::vector<std::uint32_t> items;
};

struct LayoutTree {
    std::string name;  // the layout's name as messages show it (a path, a file name)
    std::vector<TreeNode> nodes;  // nodes[0] is the document's top; none for an empty document
};

// A YAML document may nest this deep; layouts need far less.
constexpr std::size_t LAYOUT_TREE_DEPTH_MAX = 256;

// The largest layout file read, and the largest JSON form of one taken.
constexpr std::size_t LAYOUT_FILE_MAX = std::size_t{8} << 20;
constexpr std::size_t LAYOUT_JSON_MAX = std::size_t{64} << 20;

// Where a layout is refused and why: "LAYOUT:LINE:COLUMN: reason".
struct LayoutProblem {
    std::string layout;  // the tree's name
    std::uint32_t line;  // 0 when the problem has no place (a file that cannot be read)
    std::uint32_t column;
    std::string reason;
};

// "name:line:column: reason", or "name: reason" without a place. The name
// as given: a front end quotes it first if it must.
std::string layoutProblemWords(const LayoutProblem &problem);

// The tree from its JSON form:
//   {"line": L, "column": C, "map": [KEY, VALUE, KEY, VALUE, ...]}
//   {"line": L, "column": C, "list": [NODE, ...]}
//   {"line": L, "column": C, "scalar": "text", "quoted": false}
//   null (an empty document)
// Keys are scalar nodes. False with *problem (named `name`) when the JSON is
// not such a tree.
bool layoutTreeFromJson(const char *json, std::size_t size, const std::string &name, LayoutTree *tree,
                        LayoutProblem *problem);

// The same tree written as that JSON (tests compare the two readers with it).
std::string layoutTreeToJson(const LayoutTree &tree);

// The name of the layout `import` (as written in meta.imports, no ".ksy")
// imported by the layout named `importing`: beside it, "." and ".." folded
// ("levels/main.ksy" importing "../common/units" is "common/units.ksy").
// False for an absolute name or an empty one.
bool layoutImportName(const std::string &importing, const std::string &import, std::string *name);

#endif
