// fuzz_layout_yaml.cpp - the layout reader on hostile YAML: libyaml's events
// into the tree, the tree into a layout, imports (every import is the same
// small layout of two types and an enum), then checkAcceptedLayout.
// Checked: no crash, leak or sanitizer report; a refusal always has a
// reason; an accepted layout is consistent (fuzz_layout_check.h).
#include "core/layout.h"
#include "fuzz_layout_check.h"
#include "layout_file.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

const char importedText[] =
    "meta:\n  id: lib\n  endian: be\n  bit-endian: le\ntypes:\n  pos:\n    seq:\n      - id: x\n        type: s2\n"
    "      - id: f\n        type: b3\n  name:\n    seq:\n      - id: t\n        type: strz\n        size: 4\n"
    "        encoding: CP437\nenums:\n  kind:\n    1: one\n    2: two\n";

bool importLib(void *, const std::string &name, LayoutTree *tree, LayoutProblem *problem)
{
    if (name != "lib.ksy") {
        problem->reason = "no such file";
        return false;
    }
    return layoutTreeFromYaml(importedText, sizeof importedText - 1, name, tree, problem);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    LayoutTree tree;
    LayoutProblem problem;
    if (!layoutTreeFromYaml(reinterpret_cast<const char *>(data), size, "fuzz.ksy", &tree, &problem)) {
        if (problem.reason.empty()) {
            abort();
        }
        return 0;
    }
    Layout layout;
    if (!readLayout(tree, importLib, nullptr, &layout, &problem)) {
        if (problem.reason.empty()) {
            abort();
        }
        return 0;
    }
    checkAcceptedLayout(layout);
    return 0;
}
