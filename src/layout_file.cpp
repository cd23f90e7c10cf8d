// layout_file.cpp - libyaml's events into a layout tree, and layout files
// read through the platform layer.
//
// Facts relied on: libyaml's marks count lines and columns from 0, in
// characters; a plain scalar has YAML_PLAIN_SCALAR_STYLE. The event parser
// keeps its own state on the heap, so nesting costs no stack here; the
// tree's depth is bounded anyway.
#include "layout_file.h"

#include "platform.h"

#include <yaml.h>

#include <string>
#include <vector>

namespace {

// Pairs initialising libyaml's parser with deleting it, so that each early return in
// layoutTreeFromYaml frees it. `ready` keeps the destructor off a parser whose initialisation
// failed, and copying is deleted because two copies would free the same heap state twice.
struct YamlParser {
    yaml_parser_t parser;
    bool ready;
    YamlParser() : parser(), ready(yaml_parser_initialize(&parser) != 0) {}
    ~YamlParser()
    {
        if (ready) {
            yaml_parser_delete(&parser);
        }
    }
    YamlParser(const YamlParser &) = delete;
    YamlParser &operator=(const YamlParser &) = delete;
};

// Holds one event at a time. `held` is true only while the event owns memory libyaml gave it, so
// release can be called again, by the loop and then by the destructor, without freeing twice.
struct YamlEvent {
    yaml_event_t event;
    bool held;
    YamlEvent() : event(), held(false) {}
    ~YamlEvent() { release(); }
    void release()
    {
        if (held) {
            yaml_event_delete(&event);
            held = false;
        }
    }
    YamlEvent(const YamlEvent &) = delete;
    YamlEvent &operator=(const YamlEvent &) = delete;
};

bool yamlFail(LayoutProblem *problem, const std::string &name, const yaml_mark_t &mark, const std::string &reason)
{
    problem->layout = name;
    problem->line = static_cast<std::uint32_t>(mark.line + 1);
    problem->column = static_cast<std::uint32_t>(mark.column + 1);
    problem->reason = reason;
    return false;
}

// Hands back an index and not a pointer, since a later push_back may move the nodes. Nodes are
// added as their start events arrive, so the root is node 0 and a parent comes before its
// children.
std::uint32_t addNode(LayoutTree *tree, TreeKind kind, const yaml_mark_t &mark)
{
    TreeNode node{};
    node.kind = kind;
    node.line = static_cast<std::uint32_t>(mark.line + 1);
    node.column = static_cast<std::uint32_t>(mark.column + 1);
    tree->nodes.push_back(std::move(node));
    return static_cast<std::uint32_t>(tree->nodes.size() - 1);
}

}  // namespace

bool layoutTreeFromYaml(const char *text, std::size_t size, const std::string &name, LayoutTree *tree,
                        LayoutProblem *problem)
{
    tree->name = name;
    tree->nodes.clear();
    problem->layout = name;
    // Zero means no position: yamlFail's lines and columns start at 1, so the failures by size or
    // memory below stay distinguishable from those at a place in the text.
    problem->line = 0;
    problem->column = 0;
    if (size > LAYOUT_FILE_MAX) {
        problem->reason = "larger than " + std::to_string(LAYOUT_FILE_MAX >> 20) + " MiB";
        return false;
    }
    YamlParser yaml;
    if (!yaml.ready) {
        problem->reason = "out of memory";
        return false;
    }
    // libyaml keeps the pointer and does not copy the text, so the buffer has to outlive the loop.
    yaml_parser_set_input_string(&yaml.parser, reinterpret_cast<const unsigned char *>(text), size);
    // Used as a stack of node indices: the innermost open map or list is at the back, and it is
    // empty before the root and after it closes.
    std::vector<std::uint32_t> open;  // maps and lists not yet closed
    std::size_t documents = 0;
    YamlEvent event;
    while (true) {
        // The previous event must be freed before the parser overwrites it; if the parse then
        // fails, `held` is already false and nothing is deleted.
        event.release();
        if (yaml_parser_parse(&yaml.parser, &event.event) == 0) {
            std::string reason = "not YAML: ";
            reason += yaml.parser.problem != nullptr ? yaml.parser.problem : "unreadable";
            if (yaml.parser.context != nullptr) {
                reason += std::string(" ") + yaml.parser.context;
            }
            return yamlFail(problem, name, yaml.parser.problem_mark, reason);
        }
        event.held = true;
        const yaml_event_t &e = event.event;
        // Input without any document also ends here, with true and a tree that has no nodes.
        if (e.type == YAML_STREAM_END_EVENT) {
            return true;
        }
        if (e.type == YAML_DOCUMENT_START_EVENT) {
            if (++documents > 1) {
                return yamlFail(problem, name, e.start_mark, "not supported here: more than one YAML document");
            }
            continue;
        }
        if (e.type == YAML_ALIAS_EVENT) {
            return yamlFail(problem, name, e.start_mark, "not supported here: YAML aliases");
        }
        if (e.type == YAML_MAPPING_END_EVENT || e.type == YAML_SEQUENCE_END_EVENT) {
            open.pop_back();
            continue;
        }
        if (e.type != YAML_SCALAR_EVENT && e.type != YAML_MAPPING_START_EVENT && e.type != YAML_SEQUENCE_START_EVENT) {
            continue;  // stream and document ends, empty events
        }
        const yaml_char_t *tag = e.type == YAML_SCALAR_EVENT         ? e.data.scalar.tag
                                 : e.type == YAML_MAPPING_START_EVENT ? e.data.mapping_start.tag
                                                                      : e.data.sequence_start.tag;
        // A scalar has two flags, for the plain and the quoted style, and either one is enough to
        // pass; a map or list has one.
        const bool implicit = e.type == YAML_SCALAR_EVENT ? e.data.scalar.plain_implicit != 0 || e.data.scalar.quoted_implicit != 0
                              : e.type == YAML_MAPPING_START_EVENT ? e.data.mapping_start.implicit != 0
                                                                   : e.data.sequence_start.implicit != 0;
        if (tag != nullptr && !implicit) {
            return yamlFail(problem, name, e.start_mark, "not supported here: YAML tags");
        }
        if (!open.empty()) {
            // This reference is used only before addNode, whose push_back could leave it dangling.
            const TreeNode &parent = tree->nodes[open.back()];
            // A map's items alternate key and value, so an even count means a key comes next: with
            // 0 items the first key is due, with 1 its value, with 2 the second key.
            if (parent.kind == TreeKind::Map && parent.items.size() % 2 == 0 && e.type != YAML_SCALAR_EVENT) {
                return yamlFail(problem, name, e.start_mark, "a map's key must be a scalar");
            }
        } else if (!tree->nodes.empty()) {
            return yamlFail(problem, name, e.start_mark, "not supported here: more than one YAML document");
        }
        const TreeKind kind = e.type == YAML_SCALAR_EVENT         ? TreeKind::Scalar
                              : e.type == YAML_MAPPING_START_EVENT ? TreeKind::Map
                                                                   : TreeKind::List;
        const std::uint32_t index = addNode(tree, kind, e.start_mark);
        if (kind == TreeKind::Scalar) {
            TreeNode &node = tree->nodes[index];
            // Copied by length, so a NUL inside the scalar does not cut the text short.
            node.text.assign(reinterpret_cast<const char *>(e.data.scalar.value), e.data.scalar.length);
            // Block scalars (| and >) count as quoted too, since any style but plain does.
            node.quoted = e.data.scalar.style != YAML_PLAIN_SCALAR_STYLE;
        }
        if (!open.empty()) {
            tree->nodes[open.back()].items.push_back(index);
        }
        if (kind != TreeKind::Scalar) {
            // Tested before the push, so at most LAYOUT_TREE_DEPTH_MAX maps and lists are open at
            // once; a scalar inside the deepest one is still accepted.
            if (open.size() >= LAYOUT_TREE_DEPTH_MAX) {
                return yamlFail(problem, name, e.start_mark, "nested too deeply");
            }
            open.push_back(index);
        }
    }
}

bool readLayoutTreeFile(const std::string &path, LayoutTree *tree, LayoutProblem *problem)
{
    tree->name = path;
    tree->nodes.clear();
    *problem = LayoutProblem{path, 0, 0, std::string()};
    FileHandle file = NO_FILE;
    FileState state{};
    ErrorText why{};
    const FileResult opened = openFileForReading(path.c_str(), &file, &state, &why);
    if (opened == FileResult::missing) {
        problem->reason = "no such file";
        return false;
    }
    if (opened != FileResult::done) {
        problem->reason = why.text;
        return false;
    }
    // Decided on the opened file's own state, before any byte is read. From here on the handle is
    // open, so each return has to close it first.
    if (state.kind != FILE_KIND_REGULAR) {
        closeFile(file);
        problem->reason = state.kind == FILE_KIND_FOLDER ? "a folder, not a layout file" : "not a regular file";
        return false;
    }
    // Checked before the buffer is allocated, so an oversized file costs no memory.
    if (state.size > LAYOUT_FILE_MAX) {
        closeFile(file);
        problem->reason = "larger than " + std::to_string(LAYOUT_FILE_MAX >> 20) + " MiB";
        return false;
    }
    // One byte more than the file had: one that grew since is caught.
    std::vector<unsigned char> text(static_cast<std::size_t>(state.size) + 1);
    const long long got = readFromFile(file, text.data(), text.size(), &why);
    // Closed before the result is judged, so none of the returns below can leak the handle.
    closeFile(file);
    if (got < 0) {
        problem->reason = why.text;
        return false;
    }
    // A file that shrank is caught as well: of 100 bytes expected, the buffer takes 101, and a
    // count of 60 or 101 is refused alike.
    if (static_cast<std::uint64_t>(got) != state.size) {
        problem->reason = "it changed size while it was read";
        return false;
    }
    return layoutTreeFromYaml(reinterpret_cast<const char *>(text.data()), static_cast<std::size_t>(got), path, tree,
                              problem);
}

namespace {

// The callback readLayout is given for imports. The name is opened as it stands, with no folder
// added here, so it must already be a usable path; the context pointer is not used.
bool importBeside(void *, const std::string &name, LayoutTree *tree, LayoutProblem *problem)
{
    return readLayoutTreeFile(name, tree, problem);
}

}  // namespace

bool readLayoutFile(const std::string &path, Layout *layout, LayoutProblem *problem)
{
    LayoutTree tree;
    // On failure the problem is already filled in, and *layout has not been touched.
    if (!readLayoutTreeFile(path, &tree, problem)) {
        return false;
    }
    return readLayout(tree, importBeside, nullptr, layout, problem);
}
