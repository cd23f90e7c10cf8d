// core/layout_tree.cpp - the layout tree's JSON form and the names of
// imported layouts.
//
// Facts relied on: core/json_reader.h keeps member order, which a map's
// order needs (the order of a type's instances is the order they are
// listed in).
#include "core/layout_tree.h"

#include "core/json_reader.h"

#include <string>
#include <vector>

// Turns a layout tree into JSON and back, words a layout problem, and works out the name of an
// imported layout. Reading goes from the raw text through readJson to a JsonDocument, whose values
// convertNode then visits recursively, appending nodes to one flat vector. A parent is appended
// before its children, so the top node gets index 0, where layoutTreeToJson starts writing. The
// document, tree and problem travel through the recursion in TreeFromJson, and the first failure
// fills the problem and unwinds with false, leaving the nodes converted so far in the tree.
std::string layoutProblemWords(const LayoutProblem &problem)
{
    if (problem.line == 0) {
        return problem.layout + ": " + problem.reason;
    }
    return problem.layout + ":" + std::to_string(problem.line) + ":" + std::to_string(problem.column) + ": " +
           problem.reason;
}

namespace {

struct TreeFromJson {
    const JsonDocument *json;
    LayoutTree *tree;
    LayoutProblem *problem;
};

bool treeFail(TreeFromJson *t, const JsonValue &at, const std::string &reason)
{
    t->problem->layout = t->tree->name;
    t->problem->line = at.line;
    t->problem->column = at.column;
    t->problem->reason = "not a layout tree: " + reason;
    return false;
}

bool positionOf(TreeFromJson *t, const JsonValue &node, const char *key, std::uint32_t *out)
{
    const JsonValue *value = jsonMember(*t->json, node, key);
    if (value == nullptr || value->kind != JsonKind::Number) {
        return treeFail(t, node, std::string("\"") + key + "\" must be a number");
    }
    std::uint64_t number = 0;
    for (const char c : value->text) {
        // The bound is tested before multiplying, so the sum cannot wrap however many digits
        // follow. With 4294967295, the first nine digits give 429496729, which still passes, and
        // the tenth completes the number. 4294967299 passes here too and is caught by the range
        // check after the loop. A sign, point or exponent fails as a non-digit.
        if (c < '0' || c > '9' || number > 0xFFFFFFFFull / 10) {
            return treeFail(t, *value, std::string("\"") + key + "\" must be a whole number from 1");
        }
        number = number * 10 + static_cast<unsigned>(c - '0');
    }
    if (number == 0 || number > 0xFFFFFFFFull) {
        return treeFail(t, *value, std::string("\"") + key + "\" must be a whole number from 1");
    }
    *out = static_cast<std::uint32_t>(number);
    return true;
}

bool convertNode(TreeFromJson *t, std::uint32_t jsonIndex, std::size_t depth, std::uint32_t *treeIndex)
{
    const JsonValue &node = t->json->values[jsonIndex];
    // The depth is checked before anything else, so hostile or broken nesting ends in a refusal
    // instead of exhausting the call stack. The top node has depth 0, so a node at depth 256 is
    // still taken.
    if (depth > LAYOUT_TREE_DEPTH_MAX) {
        return treeFail(t, node, "nested too deeply");
    }
    if (node.kind != JsonKind::Object) {
        return treeFail(t, node, "a node must be an object");
    }
    TreeNode out{};
    if (!positionOf(t, node, "line", &out.line) || !positionOf(t, node, "column", &out.column)) {
        return false;
    }
    const JsonValue *body = nullptr;
    std::size_t bodies = 0;
    // An object's items alternate between key and value, hence the step of two. The positions were
    // already checked above and are skipped here.
    for (std::size_t k = 0; k + 1 < node.items.size(); k += 2) {
        const std::string &key = t->json->values[node.items[k]].text;
        const JsonValue &value = t->json->values[node.items[k + 1]];
        if (key == "line" || key == "column") {
            continue;
        }
        if (key == "map" || key == "list" || key == "scalar") {
            // Counting bodies catches none at all as well as two, such as a "map" beside a "list"
            // or the same key twice. The body pointer is used only once the count is known to be
            // 1, so it cannot be null below.
            ++bodies;
            body = &value;
            out.kind = key == "map" ? TreeKind::Map : key == "list" ? TreeKind::List : TreeKind::Scalar;
        } else if (key == "quoted") {
            if (value.kind != JsonKind::Boolean) {
                return treeFail(t, value, "\"quoted\" must be true or false");
            }
            out.quoted = value.text == "true";
        } else {
            return treeFail(t, t->json->values[node.items[k]], "unknown key \"" + key + "\"");
        }
    }
    if (bodies != 1) {
        return treeFail(t, node, "a node has exactly one of \"map\", \"list\" and \"scalar\"");
    }
    if (out.kind == TreeKind::Scalar) {
        if (body->kind != JsonKind::String) {
            return treeFail(t, *body, "\"scalar\" must be a string");
        }
        out.text = body->text;
    } else if (body->kind != JsonKind::Array) {
        return treeFail(t, *body, "\"map\" and \"list\" must be arrays");
    } else if (out.kind == TreeKind::Map && body->items.size() % 2 != 0) {
        return treeFail(t, *body, "\"map\" must hold keys and values in pairs");
    }
    *treeIndex = static_cast<std::uint32_t>(t->tree->nodes.size());
    // The node goes in before its children so that its index is fixed first. From here on it must
    // be reached by index, because each recursive call can grow the vector and move its elements.
    t->tree->nodes.push_back(std::move(out));
    if (body->kind == JsonKind::Array) {
        for (std::size_t k = 0; k < body->items.size(); ++k) {
            std::uint32_t child = 0;
            if (!convertNode(t, body->items[k], depth + 1, &child)) {
                return false;
            }
            // Even positions in a map hold keys. The child's kind is known only after its
            // conversion, so the test comes after the recursive call.
            if (t->tree->nodes[*treeIndex].kind == TreeKind::Map && k % 2 == 0 &&
                t->tree->nodes[child].kind != TreeKind::Scalar) {
                // The place reported here is the key's own line and column in the layout, taken
                // from the converted node, while treeFail reports a place in the JSON text. By now
                // the JSON has the right shape and it is the layout that is refused.
                const TreeNode &key = t->tree->nodes[child];
                t->problem->layout = t->tree->name;
                t->problem->line = key.line;
                t->problem->column = key.column;
                t->problem->reason = "a map's key must be a scalar";
                return false;
            }
            t->tree->nodes[*treeIndex].items.push_back(child);
        }
    }
    return true;
}

void appendJsonString(std::string *out, const std::string &text)
{
    static const char hex[] = "0123456789abcdef";
    *out += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '"' || byte == '\\') {
            *out += '\\';
            *out += c;
        } else if (byte < 0x20) {
            *out += "\\u00";
            *out += hex[byte >> 4];
            *out += hex[byte & 0xF];
        } else {
            *out += c;
        }
    }
    *out += '"';
}

// Writes a node and then its items in stored order, so a map's keys and values stay paired. Only
// scalars carry "quoted"; convertNode leaves it false when the key is absent.
void nodeToJson(const LayoutTree &tree, std::uint32_t index, std::string *out)
{
    const TreeNode &node = tree.nodes[index];
    *out += "{\"line\":" + std::to_string(node.line) + ",\"column\":" + std::to_string(node.column);
    if (node.kind == TreeKind::Scalar) {
        *out += ",\"scalar\":";
        appendJsonString(out, node.text);
        *out += node.quoted ? ",\"quoted\":true}" : ",\"quoted\":false}";
        return;
    }
    *out += node.kind == TreeKind::Map ? ",\"map\":[" : ",\"list\":[";
    for (std::size_t k = 0; k < node.items.size(); ++k) {
        if (k > 0) {
            *out += ',';
        }
        nodeToJson(tree, node.items[k], out);
    }
    *out += "]}";
}

}  // namespace

bool layoutTreeFromJson(const char *json, std::size_t size, const std::string &name, LayoutTree *tree,
                        LayoutProblem *problem)
{
    tree->name = name;
    tree->nodes.clear();
    problem->layout = name;
    if (size > LAYOUT_JSON_MAX) {
        problem->line = 0;
        problem->column = 0;
        problem->reason = "the layout tree is larger than " + std::to_string(LAYOUT_JSON_MAX >> 20) + " MiB";
        return false;
    }
    JsonDocument document;
    JsonProblem jsonProblem;
    if (!readJson(json, size, &document, &jsonProblem)) {
        problem->line = jsonProblem.line;
        problem->column = jsonProblem.column;
        problem->reason = "not a layout tree: " + jsonProblem.reason;
        return false;
    }
    // An empty document succeeds with no nodes, so callers must test for that before using
    // nodes[0]. layoutTreeToJson writes such a tree as null again.
    if (document.values[0].kind == JsonKind::Null) {
        return true;
    }
    TreeFromJson t{&document, tree, problem};
    std::uint32_t top = 0;
    return convertNode(&t, 0, 0, &top);
}

std::string layoutTreeToJson(const LayoutTree &tree)
{
    if (tree.nodes.empty()) {
        return "null";
    }
    std::string out;
    nodeToJson(tree, 0, &out);
    return out;
}

bool layoutImportName(const std::string &importing, const std::string &import, std::string *name)
{
    // Besides a leading slash or backslash, a colon in second place is refused, as in a drive name
    // like "C:x". Only the import is tested; the importing name may be absolute, and the result
    // then is too.
    if (import.empty() || import[0] == '/' || import[0] == '\\' || (import.size() > 1 && import[1] == ':')) {
        return false;
    }
    const std::size_t cut = importing.find_last_of("/\\");
    const std::string joined = (cut == std::string::npos ? std::string() : importing.substr(0, cut + 1)) + import + ".ksy";
    // Fold "." and ".." segment by segment; a ".." that reaches above the
    // start stays, as it names a folder above the importing one.
    std::vector<std::string> parts;
    std::size_t start = 0;
    const bool absolute = !joined.empty() && (joined[0] == '/' || joined[0] == '\\');
    while (start <= joined.size()) {
        const std::size_t end = joined.find_first_of("/\\", start);
        const std::string part = joined.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part == "..") {
            // A ".." removes the folder before it, but never another "..": "main.ksy" importing
            // "../../x" gives "../../x.ksy". Under an absolute name there is nothing above the
            // root, so "/main.ksy" importing "../x" gives "/x.ksy".
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!absolute) {
                parts.push_back(part);
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    // Both kinds of separator come out as '/', and empty segments are gone, so different spellings
    // of one path fold to the same name.
    name->assign(absolute ? "/" : "");
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) {
            *name += '/';
        }
        *name += parts[k];
    }
    return true;
}
